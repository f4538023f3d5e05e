// Typed columns handed to polars in one step, through the Arrow C data interface.
#include "quotes/frames.hpp"

#include "host/host.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace pos::quotes {
namespace {

// The structures of the Arrow C data interface, laid out as that interface defines them.
struct ArrowSchema {
  const char *format;
  const char *name;
  const char *metadata;
  int64_t flags;
  int64_t n_children;
  ArrowSchema **children;
  ArrowSchema *dictionary;
  void (*release)(ArrowSchema *);
  void *private_data;
};

struct ArrowArray {
  int64_t length;
  int64_t null_count;
  int64_t offset;
  int64_t n_buffers;
  int64_t n_children;
  const void **buffers;
  ArrowArray **children;
  ArrowArray *dictionary;
  void (*release)(ArrowArray *);
  void *private_data;
};

constexpr int64_t kNullable = 2;

// Everything one export points at. Each exported structure holds a share of it, so that a
// consumer may move a child out and release the parent first.
struct Export {
  std::vector<std::unique_ptr<Column>> columns;
  const void *root_validity = nullptr;
  std::vector<ArrowArray> arrays;
  std::vector<ArrowArray *> array_children;
  std::vector<ArrowSchema> schemas;
  std::vector<ArrowSchema *> schema_children;
  ArrowArray root_array{};
  ArrowSchema root_schema{};
  size_t rows = 0;
};

using Share = std::shared_ptr<Export>;

void release_array(ArrowArray *array) {
  if (!array->release)
    return;
  for (int64_t i = 0; i < array->n_children; ++i)
    if (array->children[i]->release)
      array->children[i]->release(array->children[i]);
  delete static_cast<Share *>(array->private_data);
  array->release = nullptr;
}

void release_schema(ArrowSchema *schema) {
  if (!schema->release)
    return;
  for (int64_t i = 0; i < schema->n_children; ++i)
    if (schema->children[i]->release)
      schema->children[i]->release(schema->children[i]);
  delete static_cast<Share *>(schema->private_data);
  schema->release = nullptr;
}

const char *format_of(Column::Kind kind) {
  switch (kind) {
  case Column::Kind::timestamp_us:
    return "tsu:";
  case Column::Kind::text:
    return "vu";
  case Column::Kind::float64:
    return "g";
  case Column::Kind::int64:
    return "l";
  case Column::Kind::int8:
    return "c";
  case Column::Kind::boolean:
    return "b";
  }
  return "n";
}

void capsule_schema(PyObject *capsule) noexcept {
  auto *schema = static_cast<ArrowSchema *>(PyCapsule_GetPointer(capsule, "arrow_schema"));
  if (schema) {
    release_schema(schema);
    delete schema;
  } else {
    PyErr_Clear();
  }
}

void capsule_array(PyObject *capsule) noexcept {
  auto *array = static_cast<ArrowArray *>(PyCapsule_GetPointer(capsule, "arrow_array"));
  if (array) {
    release_array(array);
    delete array;
  } else {
    PyErr_Clear();
  }
}

const int64_t kNoVariadic = 0;

// Lays out the Arrow structures of a finished export; the struct's children are the columns.
void lay_out(const Share &share) {
  Export &e = *share;
  const size_t n = e.columns.size();
  e.arrays.assign(n, ArrowArray{});
  e.schemas.assign(n, ArrowSchema{});
  e.array_children.resize(n);
  e.schema_children.resize(n);
  for (size_t c = 0; c < n; ++c) {
    Column &col = *e.columns[c];
    if (col.kind == Column::Kind::text) {
      // Views, then the data buffers (none or one), then their sizes.
      col.slots = {nullptr, col.views.data()};
      col.chars_size = static_cast<int64_t>(col.chars.size());
      if (col.chars_size > 0) {
        col.slots.push_back(col.chars.data());
        col.slots.push_back(&col.chars_size);
      } else {
        col.slots.push_back(&kNoVariadic);
      }
    } else {
      col.slots = {nullptr, col.data.data()};
    }
    ArrowArray &a = e.arrays[c];
    a.length = static_cast<int64_t>(e.rows);
    a.n_buffers = static_cast<int64_t>(col.slots.size());
    a.buffers = col.slots.data();
    a.release = release_array;
    a.private_data = new Share(share);
    e.array_children[c] = &a;

    ArrowSchema &s = e.schemas[c];
    s.format = format_of(col.kind);
    s.name = col.name.c_str();
    s.flags = kNullable;
    s.release = release_schema;
    s.private_data = new Share(share);
    e.schema_children[c] = &s;
  }
  e.root_array.length = static_cast<int64_t>(e.rows);
  e.root_array.n_buffers = 1;
  e.root_array.buffers = &e.root_validity;
  e.root_array.n_children = static_cast<int64_t>(n);
  e.root_array.children = e.array_children.data();
  e.root_array.release = release_array;
  e.root_array.private_data = new Share(share);
  e.root_schema.format = "+s";
  e.root_schema.name = "";
  e.root_schema.n_children = static_cast<int64_t>(n);
  e.root_schema.children = e.schema_children.data();
  e.root_schema.release = release_schema;
  e.root_schema.private_data = new Share(share);
}

} // namespace

// A view is the length, then up to 12 bytes in place, or a 4-byte prefix, the buffer index and
// the offset into that buffer.
void Column::add_text(const char *text, size_t size) {
  uint8_t view[16] = {};
  const int32_t length = static_cast<int32_t>(size);
  std::memcpy(view, &length, 4);
  if (size <= 12) {
    std::memcpy(view + 4, text, size);
  } else {
    const int32_t buffer = 0, offset = static_cast<int32_t>(chars.size());
    std::memcpy(view + 4, text, 4);
    std::memcpy(view + 8, &buffer, 4);
    std::memcpy(view + 12, &offset, 4);
    chars.insert(chars.end(), text, text + size);
  }
  std::memcpy(views.data() + 16 * texts++, view, 16);
}

bool Column::add_text(PyObject *text) {
  Py_ssize_t size = 0;
  const char *utf8 = PyUnicode_AsUTF8AndSize(text, &size);
  if (!utf8) {
    PyErr_Clear(); // not encodable: polars' reading reports it
    return false;
  }
  // View offsets are 32-bit; a larger column goes polars' way.
  if (chars.size() + static_cast<size_t>(size) > 0x7fffffff)
    return false;
  add_text(utf8, static_cast<size_t>(size));
  return true;
}

FrameBuilder::FrameBuilder(size_t rows) : rows_(rows) {}

Column &FrameBuilder::add(const char *name, Column::Kind kind) {
  auto column = std::make_unique<Column>();
  column->name = name;
  column->kind = kind;
  switch (kind) {
  case Column::Kind::timestamp_us:
  case Column::Kind::int64:
  case Column::Kind::float64:
    column->data.resize(rows_ * 8);
    break;
  case Column::Kind::int8:
    column->data.resize(rows_);
    break;
  case Column::Kind::boolean:
    column->data.assign((rows_ + 7) / 8, 0);
    break;
  case Column::Kind::text:
    column->views.resize(rows_ * 16);
    break;
  }
  columns_.push_back(std::move(column));
  return *columns_.back();
}

nb::object FrameBuilder::build() {
  auto share = std::make_shared<Export>();
  share->columns = std::move(columns_);
  share->rows = rows_;
  lay_out(share);

  // The capsules own their structures from here on; the consumer moves what it keeps.
  auto *schema = new ArrowSchema(share->root_schema);
  share->root_schema.release = nullptr;
  nb::object schema_capsule = nb::steal(PyCapsule_New(schema, "arrow_schema", capsule_schema));
  if (!schema_capsule.is_valid()) {
    release_schema(schema);
    delete schema;
    throw nb::python_error();
  }
  auto *array = new ArrowArray(share->root_array);
  share->root_array.release = nullptr;
  nb::object array_capsule = nb::steal(PyCapsule_New(array, "arrow_array", capsule_array));
  if (!array_capsule.is_valid()) {
    release_array(array);
    delete array;
    throw nb::python_error();
  }
  nb::object capsules = nb::make_tuple(schema_capsule, array_capsule);
  auto export_fn = nb::cpp_function([capsules](nb::args, nb::kwargs) { return capsules; });
  nb::object holder = nb::module_::import_("types").attr("SimpleNamespace")(
      nb::arg("__arrow_c_array__") = export_fn);
  return global("pl").attr("DataFrame")(holder);
}

} // namespace pos::quotes
