// Typed columns handed to polars in one step (the Arrow C data interface).
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace pos::quotes {

// One column without nulls: fixed-width values, packed booleans, or texts as string views.
struct Column {
  enum class Kind : uint8_t { timestamp_us, text, float64, int64, int8, boolean };

  std::string name;
  Kind kind = Kind::int64;
  std::vector<uint8_t> data;       // fixed-width values, or booleans one bit per row
  std::vector<uint8_t> views;      // 16 bytes per text
  size_t texts = 0;                // views written so far
  std::vector<char> chars;         // texts longer than 12 bytes
  int64_t chars_size = 0;          // the one variadic buffer size of a text column
  std::vector<const void *> slots; // the buffers as exported

  template <class T> T *values() { return reinterpret_cast<T *>(data.data()); }
  void set_bit(size_t row) { data[row / 8] |= static_cast<uint8_t>(1u << (row % 8)); }
  void add_text(const char *text, size_t size);
  // False (and no error set) for a text polars must read itself.
  bool add_text(PyObject *text);
};

// Columns of equal length, made into one table of the current `pl`.
class FrameBuilder {
public:
  explicit FrameBuilder(size_t rows);
  Column &add(const char *name, Column::Kind kind);
  nb::object build();

private:
  size_t rows_;
  std::vector<std::unique_ptr<Column>> columns_;
};

} // namespace pos::quotes
