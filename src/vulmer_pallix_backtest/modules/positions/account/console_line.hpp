// Console lines of the account: labels, str() of values and records, joined into one text.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pos {

// Writes repr() of a float at `out` (room for 32 chars) and returns the end.
char *write_float(char *out, double x);

// One console line. Labels (UTF-16 literals of characters in the Basic Multilingual Plane, so the
// compiler has decoded them) and the texts this file writes for numbers and records are kept as
// UCS-2 characters; Python texts are kept as owned objects.
// `finish()` joins everything once into a text of the widest kind among the parts, so a line costs
// one Python text, and a line of the usual size lives on the stack.
class ConsoleLine {
public:
  // A label, written as it stands: our own markup.
  ConsoleLine &add(const char16_t *label);
  // str(value), escaped: it comes from the caller, so any markup in it prints as it is.
  ConsoleLine &add(nb::handle value);
  // str() of a dict of these keys (plain ASCII) and values, as Python writes it, escaped.
  ConsoleLine &add_dict(std::initializer_list<std::pair<const char *, nb::handle>> entries);

  nb::object finish() const;

private:
  struct Segment {
    nb::object text;                // a Python text, or
    std::size_t begin = 0, end = 0; // a stretch of the UCS-2 characters
  };

  const Segment &segment(std::size_t i) const {
    return i < kSegments ? segments_[i] : more_segments_[i - kSegments];
  }
  Segment &push_segment();
  Segment &last_segment() {
    return count_ <= kSegments ? segments_[count_ - 1] : more_segments_.back();
  }
  const char16_t *chars() const { return more_chars_.empty() ? chars_ : more_chars_.data(); }

  void add_text(nb::object text);
  template <class Char> void add_chars(const Char *from, std::size_t n);
  void add_float(double x);
  bool add_integer(PyObject *v);
  void add_repr(PyObject *v);
  bool add_plain_dict(PyObject *d);
  void write_dict(std::initializer_list<std::pair<const char *, nb::handle>> entries);

  static constexpr std::size_t kSegments = 24, kChars = 480;
  Segment segments_[kSegments];
  std::vector<Segment> more_segments_;
  std::size_t count_ = 0;
  char16_t chars_[kChars];
  std::u16string more_chars_;
  std::size_t size_ = 0;
  char16_t widest_ = 127; // the widest character among them
};

} // namespace pos
