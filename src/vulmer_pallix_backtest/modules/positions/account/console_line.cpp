// Console lines of the account, written as Python's str() and repr() would write their parts.
#include "account/console_line.hpp"

#include "host/host.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace pos {

namespace {

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// Python's text of a non-negative x that is m / 10^k for the fewest decimals k up to 8, or null.
// Prices and amounts mostly are, and the general digit search costs several times this. The
// first k whose nearest integer m reads back as x gives the shortest digits: a shorter text would
// be a multiple of a larger power of ten, found at a smaller k (m below 2^51 rounds back to it
// from x). It is the only text of that length: with m below 2^52 / 10, one unit of the digit
// after the last (10^-(k+1)) is more than a unit in the last place of x, so no other text of k
// decimals, nor one of k + 1 that is as short, reads back as x. From 1e-4 on, Python writes x
// positionally, as here.
char *write_few_decimals(char *out, double x) {
  if (x != 0.0 && !(x >= 1e-4 && x < 1e14))
    return nullptr;
  for (int k = 0; k < static_cast<int>(std::size(kPowersOfTen)); ++k) {
    const double scaled = x * kPowersOfTen[k];
    if (scaled >= 4e14)
      return nullptr;
    // The nearest integer: below 2^52 the half is added exactly.
    const double m = static_cast<double>(static_cast<std::uint64_t>(scaled + 0.5));
    if (m / kPowersOfTen[k] != x)
      continue;
    char digits[24];
    const int n = static_cast<int>(
        std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(m)).ptr - digits);
    if (k == 0) {
      out = std::copy_n(digits, n, out);
      *out++ = '.';
      *out++ = '0';
      return out;
    }
    if (n <= k) {
      *out++ = '0';
      *out++ = '.';
      out = std::fill_n(out, k - n, '0');
      return std::copy_n(digits, n, out);
    }
    out = std::copy_n(digits, n - k, out);
    *out++ = '.';
    return std::copy_n(digits + n - k, k, out);
  }
  return nullptr;
}

} // namespace

// The shortest digits that read back to the same double (nearest the value when several are as
// short), laid out as Python does: positional for decimal exponents from -4 to 16 with ".0" added
// to whole numbers, otherwise d.ddde+XX.
char *write_float(char *out, double x) {
  if (std::isnan(x))
    return std::copy_n("nan", 3, out);
  if (std::signbit(x)) {
    *out++ = '-';
    x = -x;
  }
  if (std::isinf(x))
    return std::copy_n("inf", 3, out);
  if (char *end = write_few_decimals(out, x))
    return end;
  char sci[32];
  const char *end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
  const char *e =
      static_cast<const char *>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  char digits[24];
  int n = 0;
  for (const char *q = sci; q < e; ++q)
    if (*q != '.')
      digits[n++] = *q;
  int exponent = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
  const int point = exponent + 1; // digits before the decimal point
  if (point <= -4 || point > 16) {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      out = std::copy_n(digits + 1, n - 1, out);
    }
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10)
      *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
  }
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -point, '0');
    return std::copy_n(digits, n, out);
  }
  if (point < n) {
    out = std::copy_n(digits, point, out);
    *out++ = '.';
    return std::copy_n(digits + point, n - point, out);
  }
  out = std::copy_n(digits, n, out);
  out = std::fill_n(out, point - n, '0');
  *out++ = '.';
  *out++ = '0';
  return out;
}

namespace {

// A key whose repr() is the key between single quotes.
bool plain_key(PyObject *key) {
  if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key))
    return false;
  const char *chars = static_cast<const char *>(PyUnicode_DATA(key));
  for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(key); i < n; ++i)
    if (chars[i] < 0x20 || chars[i] > 0x7e || chars[i] == '\\' || chars[i] == '\'')
      return false;
  return true;
}

// A value whose repr() cannot hold console markup: a number, a bool, None, or a text without "[".
bool markup_free(PyObject *value) {
  if (!PyUnicode_CheckExact(value))
    return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyBool_Check(value) ||
           value == Py_None;
  return PyUnicode_FindChar(value, '[', 0, PyUnicode_GET_LENGTH(value), 1) == -1;
}

bool markup_free_dict(PyObject *d) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(d, &pos, &key, &value))
    if (!markup_free(key) || !markup_free(value))
      return false;
  return true;
}

bool plain_value(PyObject *value) {
  return PyFloat_CheckExact(value) || PyLong_CheckExact(value) || PyUnicode_CheckExact(value) ||
         PyBool_Check(value) || value == Py_None;
}

} // namespace

ConsoleLine::Segment &ConsoleLine::push_segment() {
  ++count_;
  if (count_ <= kSegments)
    return segments_[count_ - 1];
  return more_segments_.emplace_back();
}

void ConsoleLine::add_text(nb::object text) {
  // `finish` reads it as a text without asking Python again; the escape is the console's own and
  // may hand back anything.
  if (!PyUnicode_Check(text.ptr()))
    raise(PyExc_TypeError, "console text must be str, not %s", Py_TYPE(text.ptr())->tp_name);
  push_segment().text = std::move(text);
}

ConsoleLine &ConsoleLine::add(const char16_t *label) {
  std::size_t n = 0;
  char16_t widest = widest_;
  for (; label[n]; ++n)
    widest = std::max(widest, label[n]);
  widest_ = widest;
  add_chars(label, n);
  return *this;
}

ConsoleLine &ConsoleLine::add(nb::handle value) {
  PyObject *v = value.ptr();
  if (PyUnicode_CheckExact(v))
    add_text(escaped(value));
  else if (PyFloat_CheckExact(v))
    add_float(PyFloat_AS_DOUBLE(v));
  else if (!add_integer(v) && !(PyDict_CheckExact(v) && markup_free_dict(v) && add_plain_dict(v)))
    add_text(escaped(checked(PyObject_Str(v))));
  return *this;
}

ConsoleLine &
ConsoleLine::add_dict(std::initializer_list<std::pair<const char *, nb::handle>> entries) {
  for (const auto &entry : entries) {
    if (!markup_free(entry.second.ptr())) {
      ConsoleLine piece;
      piece.write_dict(entries);
      add_text(escaped(piece.finish()));
      return *this;
    }
  }
  write_dict(entries);
  return *this;
}

void ConsoleLine::write_dict(std::initializer_list<std::pair<const char *, nb::handle>> entries) {
  // The record's text is gathered here and added in one piece, but for a value Python writes.
  char text[256];
  std::size_t n = 0;
  auto flush = [&] {
    if (n > 0)
      add_chars(text, n);
    n = 0;
  };
  auto put = [&](const char *chars, std::size_t count) {
    if (n + count > sizeof text)
      flush();
    if (count > sizeof text)
      add_chars(chars, count);
    else
      n = static_cast<std::size_t>(std::copy_n(chars, count, text + n) - text);
  };
  constexpr std::size_t kNumber = 32; // room for any float or 64-bit integer
  bool first = true;
  put("{", 1);
  for (const auto &[key, value] : entries) {
    if (!first)
      put(", ", 2);
    first = false;
    put("'", 1);
    put(key, std::strlen(key));
    put("': ", 3);
    PyObject *v = value.ptr();
    if (n + kNumber > sizeof text)
      flush();
    if (PyFloat_CheckExact(v)) {
      n = static_cast<std::size_t>(write_float(text + n, PyFloat_AS_DOUBLE(v)) - text);
      continue;
    }
    if (PyLong_CheckExact(v)) {
      int overflow = 0;
      const long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
      if (!overflow) {
        n = static_cast<std::size_t>(std::to_chars(text + n, text + n + kNumber, i).ptr - text);
        continue;
      }
    }
    flush();
    add_repr(v);
  }
  put("}", 1);
  flush();
}

template <class Char> void ConsoleLine::add_chars(const Char *from, std::size_t n) {
  if (count_ == 0 || last_segment().text.is_valid()) {
    Segment &s = push_segment();
    s.begin = s.end = size_;
  }
  if (more_chars_.empty() && size_ + n <= kChars) {
    std::copy(from, from + n, chars_ + size_);
  } else {
    if (more_chars_.empty())
      more_chars_.assign(chars_, size_);
    more_chars_.append(from, from + n);
  }
  size_ += n;
  last_segment().end = size_;
}

void ConsoleLine::add_float(double x) {
  char chars[32];
  add_chars(chars, static_cast<std::size_t>(write_float(chars, x) - chars));
}

bool ConsoleLine::add_integer(PyObject *v) {
  if (!PyLong_CheckExact(v))
    return false;
  int overflow = 0;
  long long i = PyLong_AsLongLongAndOverflow(v, &overflow);
  if (overflow)
    return false;
  char digits[24];
  add_chars(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, i).ptr -
                                             digits));
  return true;
}

// repr(value)
void ConsoleLine::add_repr(PyObject *v) {
  if (PyFloat_CheckExact(v))
    add_float(PyFloat_AS_DOUBLE(v));
  else if (!add_integer(v))
    add_text(checked(PyObject_Repr(v)));
}

// Python's text of a dict of plain keys and values; false for any other dict, which Python then
// writes itself.
bool ConsoleLine::add_plain_dict(PyObject *d) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(d, &pos, &key, &value))
    if (!plain_key(key) || !plain_value(value))
      return false;
  add_chars("{", 1);
  pos = 0;
  bool first = true;
  while (PyDict_Next(d, &pos, &key, &value)) {
    if (!first)
      add_chars(", ", 2);
    first = false;
    add_chars("'", 1);
    add_chars(static_cast<const char *>(PyUnicode_DATA(key)),
              static_cast<std::size_t>(PyUnicode_GET_LENGTH(key)));
    add_chars("': ", 3);
    add_repr(value);
  }
  add_chars("}", 1);
  return true;
}

nb::object ConsoleLine::finish() const {
  const char16_t *all = chars();
  Py_ssize_t length = static_cast<Py_ssize_t>(size_);
  Py_UCS4 widest = widest_;
  for (std::size_t i = 0; i < count_; ++i) {
    const Segment &s = segment(i);
    if (s.text.is_valid()) {
      length += PyUnicode_GET_LENGTH(s.text.ptr());
      widest = std::max(widest, static_cast<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(s.text.ptr())));
    }
  }
  nb::object out = checked(PyUnicode_New(length, widest));
  const int kind = PyUnicode_KIND(out.ptr());
  void *data = PyUnicode_DATA(out.ptr());
  Py_ssize_t at = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Segment &s = segment(i);
    if (s.text.is_valid()) {
      Py_ssize_t n = PyUnicode_GET_LENGTH(s.text.ptr());
      if (PyUnicode_CopyCharacters(out.ptr(), at, s.text.ptr(), 0, n) < 0)
        throw nb::python_error();
      at += n;
      continue;
    }
    const char16_t *from = all + s.begin, *to = all + s.end;
    if (kind == PyUnicode_1BYTE_KIND)
      std::copy(from, to, static_cast<Py_UCS1 *>(data) + at);
    else if (kind == PyUnicode_2BYTE_KIND)
      std::copy(from, to, static_cast<Py_UCS2 *>(data) + at);
    else
      std::copy(from, to, static_cast<Py_UCS4 *>(data) + at);
    at += to - from;
  }
  return out;
}

} // namespace pos
