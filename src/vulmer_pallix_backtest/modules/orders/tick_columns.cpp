// The tick dicts of a run read into columns in one pass: a million dicts cost a fraction of what
// six Python passes over them do.
#include "tick_columns.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace pos::orders {
namespace {

template <class T> using Out = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Texts of one column (codes, market types) numbered in order of first appearance. The ticks of a
// code mostly share one text object, so the identity is tried before the comparison.
class Numbering {
public:
  // -1 when the value is not an exact str.
  int64_t number(PyObject *text) {
    if (!PyUnicode_CheckExact(text))
      return -1;
    if (last_ >= 0 && texts_[static_cast<size_t>(last_)].ptr() == text)
      return last_;
    for (size_t i = 0; i < texts_.size(); ++i) {
      // Comparing two exact str runs no Python code; -1 is "less" unless an error is set.
      const int order = texts_[i].ptr() == text ? 0 : PyUnicode_Compare(texts_[i].ptr(), text);
      if (order == -1 && PyErr_Occurred())
        throw nb::python_error();
      if (order == 0) {
        last_ = static_cast<int64_t>(i);
        return last_;
      }
    }
    texts_.push_back(nb::borrow(text));
    last_ = static_cast<int64_t>(texts_.size() - 1);
    return last_;
  }
  nb::list texts() const {
    nb::list out;
    for (const nb::object &text : texts_)
      out.append(text);
    return out;
  }

private:
  std::vector<nb::object> texts_;
  int64_t last_ = -1;
};

nb::object interned(const char *text) {
  PyObject *key = PyUnicode_InternFromString(text);
  if (!key)
    throw nb::python_error();
  return nb::steal(key);
}

PyObject *value_of(PyObject *tick, PyObject *key) {
  PyObject *value = PyDict_GetItemWithError(tick, key);
  if (!value && PyErr_Occurred())
    throw nb::python_error();
  return value;
}

std::string odd(const char *name, PyObject *value) {
  return std::string("a tick's ") + name + " is " +
         (value ? std::string("of type ") + Py_TYPE(value)->tp_name : std::string("missing"));
}

// Fills the columns from a list of exact dicts; answers (codes, market_types), a text saying why
// the ticks have no such columns, or None for ticks that are not a list of exact dicts (their
// columns are read in Python).
nb::object read_tick_columns(nb::handle ticks, Out<double> timestamp, Out<int32_t> code,
                             Out<int8_t> market_type, Out<double> close, Out<int64_t> qty,
                             Out<bool> is_simulate) {
  if (!PyList_CheckExact(ticks.ptr()))
    return nb::none();
  const Py_ssize_t n = PyList_GET_SIZE(ticks.ptr());
  const size_t size = static_cast<size_t>(n);
  for (size_t len : {timestamp.shape(0), code.shape(0), market_type.shape(0), close.shape(0),
                     qty.shape(0), is_simulate.shape(0)})
    if (len != size)
      throw nb::value_error("every column must have a row per tick");
  // Interned, as the keys of dicts written in Python source are: a look-up then matches the
  // key by identity instead of comparing the texts.
  nb::object k_timestamp = interned("timestamp"), k_code = interned("code"),
             k_market_type = interned("market_type"), k_close = interned("close"),
             k_qty = interned("qty"), k_is_simulate = interned("is_simulate");
  Numbering codes, market_types;
  double *ts = timestamp.data();
  int32_t *codes_out = code.data();
  int8_t *kinds_out = market_type.data();
  double *closes = close.data();
  int64_t *qtys = qty.data();
  bool *simulated = is_simulate.data();
  // A look-up can run Python code: a key of another type whose hash equals ours is compared
  // with its own __eq__, which may change the list or drop the dict. So each tick is held while
  // it is read, the list's length is checked before each item, and every value is used up before
  // the next look-up.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyList_GET_SIZE(ticks.ptr()) != n)
      throw nb::value_error("the list of ticks changed while it was read");
    nb::object held = nb::borrow(PyList_GET_ITEM(ticks.ptr(), i));
    PyObject *tick = held.ptr();
    if (!PyDict_CheckExact(tick))
      return nb::none();
    const size_t r = static_cast<size_t>(i);
    PyObject *t = value_of(tick, k_timestamp.ptr());
    if (t && PyFloat_CheckExact(t)) {
      ts[r] = PyFloat_AS_DOUBLE(t);
    } else if (t && PyLong_CheckExact(t)) {
      ts[r] = PyLong_AsDouble(t);
      if (ts[r] == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    } else {
      return nb::str(odd("timestamp", t).c_str());
    }
    PyObject *c = value_of(tick, k_code.ptr());
    const int64_t c_number = c ? codes.number(c) : -1;
    if (c_number < 0 || c_number > INT32_MAX)
      return nb::str(odd("code", c).c_str());
    codes_out[r] = static_cast<int32_t>(c_number);
    PyObject *m = value_of(tick, k_market_type.ptr());
    const int64_t m_number = m ? market_types.number(m) : -1;
    if (m_number < 0 || m_number > INT8_MAX)
      return nb::str(odd("market_type", m).c_str());
    kinds_out[r] = static_cast<int8_t>(m_number);
    PyObject *p = value_of(tick, k_close.ptr());
    if (!p || !PyFloat_CheckExact(p))
      return nb::str(odd("close", p).c_str());
    closes[r] = PyFloat_AS_DOUBLE(p);
    if (!std::isfinite(closes[r]))
      return nb::str("a tick's close is not a finite number");
    PyObject *q = value_of(tick, k_qty.ptr());
    if (!q || !PyLong_CheckExact(q))
      return nb::str(odd("qty", q).c_str());
    int overflow = 0;
    qtys[r] = PyLong_AsLongLongAndOverflow(q, &overflow);
    if (overflow)
      return nb::str("a tick's qty does not fit in 64 bits");
    PyObject *s = value_of(tick, k_is_simulate.ptr());
    if (s != Py_True && s != Py_False)
      return nb::str(odd("is_simulate", s).c_str());
    simulated[r] = s == Py_True;
  }
  return nb::make_tuple(codes.texts(), market_types.texts());
}

} // namespace

void bind_tick_columns(nb::module_ &m) {
  m.def("read_tick_columns", &read_tick_columns, nb::arg("ticks"), nb::arg("timestamp"),
        nb::arg("code"), nb::arg("market_type"), nb::arg("close"), nb::arg("qty"),
        nb::arg("is_simulate"),
        "Fills the columns from a list of tick dicts: (codes, market_types), why not, or None.");
}

} // namespace pos::orders
