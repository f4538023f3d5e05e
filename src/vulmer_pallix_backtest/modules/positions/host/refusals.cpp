// Deals and ticks that cannot mean anything, refused before they change anything.
#include "host/refusals.hpp"

#include "host/host.hpp"

namespace pos::refusals {
namespace {

// d[key] of an exact dict, borrowed, or null when the key is missing.
PyObject *lookup(nb::handle d, nb::handle key) {
  if (!PyDict_CheckExact(d.ptr()))
    return nullptr;
  PyObject *value = PyDict_GetItemWithError(d.ptr(), key.ptr());
  if (!value && PyErr_Occurred())
    throw nb::python_error();
  return value;
}

bool equals_text(PyObject *value, const char *text) {
  return PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, text) == 0;
}

[[noreturn]] void refuse_tick_value(const char *key, const char *wanted, PyObject *value) {
  PyErr_Format(PyExc_TypeError, "tick '%s' must be %s, not %s: %R", key, wanted,
               Py_TYPE(value)->tp_name, value);
  throw nb::python_error();
}

} // namespace

void check_deal_action(nb::handle trade) {
  PyObject *action = lookup(trade, state().action);
  if (!action || equals_text(action, "Buy") || equals_text(action, "Sell"))
    return;
  raise(PyExc_ValueError, "不支援的買賣方向 (只接受 Buy 或 Sell): %S", action);
}

TickValues check_tick_values(nb::handle tick) {
  const State &s = state();
  PyObject *close = lookup(tick, s.close);
  if (close && close != Py_None && !PyFloat_Check(close) && !PyLong_Check(close))
    refuse_tick_value("close", "int, float or None", close);
  PyObject *qty = lookup(tick, s.qty);
  if (qty && qty != Py_None && !PyLong_Check(qty))
    refuse_tick_value("qty", "int or None", qty);
  TickValues values;
  if (close)
    values.close = nb::borrow(close);
  if (qty)
    values.qty = nb::borrow(qty);
  return values;
}

void warn_unknown_market_type(nb::handle quote_manager, nb::handle code, nb::handle market_type,
                              nb::handle last_tick) {
  if (!last_tick.is_none()) {
    nb::object before = item(last_tick, state().market_type);
    const int same = PyObject_RichCompareBool(before.ptr(), market_type.ptr(), Py_EQ);
    if (same < 0)
      throw nb::python_error();
    if (same)
      return;
  }
  nb::object windows = attr(quote_manager, state().not_trade_times);
  if (contains(windows, market_type))
    return;
  nb::object known = checked(PySequence_List(windows.ptr()));
  nb::object text = nb::str("market_type {!r} of code {!r} has no session windows (known: {}): "
                            "its ticks get virtual ticks around the clock and are never moved out "
                            "of closed hours")
                        .format(market_type, code, known);
  warn(PyExc_UserWarning, text);
}

} // namespace pos::refusals
