// The least work the benchmarks' floors must do, with nothing of the module's bookkeeping.
// Tick intake: build the stored Tick dict of every input tick and append it to a list, with the
// local date-time made natively; no gap filling, clamping or per-code store. Two forms: key by key
// into a new dict, and as cheaply as the C API allows (copies of a template, date-times written
// directly). Detail view: one row per lot, copied from a template, the list put on a queue. A
// one-lot cover: the first item of the book's list deleted and one appended. The order book's
// floors are in order_floor.cpp.
#include "order_floor.hpp"

#include <nanobind/nanobind.h>

#include <datetime.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <limits>

namespace nb = nanobind;

namespace {

// Interned, as the keys of dict literals are, so that lookups match by pointer.
struct Keys {
  nb::object timestamp = key("timestamp"), dt = key("dt"), market_type = key("market_type"),
             code = key("code"), close = key("close"), qty = key("qty"),
             tick_type = key("tick_type"), is_simulate = key("is_simulate"),
             is_virtual = key("is_virtual"), date = key("date"), quantity = key("quantity"),
             cost = key("cost"), pnl = key("pnl"), trade_id = key("trade_id"),
             exchange_ts = key("exchange_ts"), price = key("price");

  static nb::object key(const char *text) {
    PyObject *interned = PyUnicode_InternFromString(text);
    if (!interned)
      throw nb::python_error();
    return nb::steal(interned);
  }
};

// Made once when the module starts and never freed: the interpreter may be gone at exit.
const Keys *made_keys = nullptr;

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Local UTC offset in seconds; zone rules change on whole hours, so one lookup serves an hour.
class LocalOffset {
public:
  long at(int64_t seconds) {
    const int64_t hour = floor_div(seconds, 3600);
    if (hour != hour_) {
      const std::time_t t = static_cast<std::time_t>(seconds);
      std::tm local{};
      localtime_r(&t, &local);
      offset_ = local.tm_gmtoff;
      hour_ = hour;
    }
    return offset_;
  }

private:
  int64_t hour_ = std::numeric_limits<int64_t>::min();
  long offset_ = 0;
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t days, int &year, int &month, int &day) {
  days += 719468;
  const int64_t era = floor_div(days, 146097);
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// A local wall-clock time split into its fields, as datetime.fromtimestamp would give it.
struct Civil {
  int year, month, day, hour, minute, second, micros;
};

// Microseconds rounded half to even, as the host does.
Civil local_civil(double seconds, LocalOffset &offset) {
  double whole;
  double micros = std::nearbyint(std::modf(seconds, &whole) * 1e6);
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1.0;
  } else if (micros < 0) {
    micros += 1e6;
    whole -= 1.0;
  }
  const int64_t utc = static_cast<int64_t>(whole);
  const int64_t local = utc + offset.at(utc);
  const int64_t days = floor_div(local, 86400);
  const int64_t in_day = local - days * 86400;
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(in_day / 3600);
  c.minute = static_cast<int>(in_day / 60 % 60);
  c.second = static_cast<int>(in_day % 60);
  c.micros = static_cast<int>(micros);
  return c;
}

nb::object local_datetime(double seconds, LocalOffset &offset) {
  const Civil c = local_civil(seconds, offset);
  PyObject *dt =
      PyDateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second, c.micros);
  if (!dt)
    throw nb::python_error();
  return nb::steal(dt);
}

nb::handle item(const nb::handle &tick, const nb::object &key) {
  PyObject *value = PyDict_GetItemWithError(tick.ptr(), key.ptr());
  if (!value) {
    if (!PyErr_Occurred())
      PyErr_SetObject(PyExc_KeyError, key.ptr());
    throw nb::python_error();
  }
  return value;
}

void set(const nb::dict &target, const nb::object &key, const nb::handle &value) {
  if (PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()) != 0)
    throw nb::python_error();
}

nb::list build_ticks(const nb::list &ticks) {
  const Keys &keys = *made_keys;
  LocalOffset offset;
  nb::list out;
  for (nb::handle tick : ticks) {
    if (!PyDict_Check(tick.ptr()))
      throw nb::type_error("every tick must be a dict");
    const double seconds = PyFloat_AsDouble(item(tick, keys.timestamp).ptr());
    if (seconds == -1.0 && PyErr_Occurred())
      throw nb::python_error();
    nb::dict stored;
    set(stored, keys.dt, local_datetime(seconds, offset));
    set(stored, keys.market_type, item(tick, keys.market_type));
    set(stored, keys.code, item(tick, keys.code));
    set(stored, keys.close, item(tick, keys.close));
    set(stored, keys.qty, item(tick, keys.qty));
    set(stored, keys.tick_type, item(tick, keys.tick_type));
    set(stored, keys.is_simulate, item(tick, keys.is_simulate));
    set(stored, keys.is_virtual, Py_False);
    out.append(stored);
  }
  return out;
}

// A naive datetime written field by field into a fresh object: the host's constructor adds only
// range checks, which the fields of a timestamp in range cannot fail. The fold flag lies in the
// padding of the naive layout, where the host itself writes it.
PyObject *direct_datetime(const Civil &c) {
  PyTypeObject *type = PyDateTimeAPI->DateTimeType;
  PyObject *object = type->tp_alloc(type, 0);
  if (!object)
    throw nb::python_error();
  auto *dt = reinterpret_cast<PyDateTime_DateTime *>(object);
  dt->hashcode = -1;
  dt->hastzinfo = 0;
  dt->data[0] = static_cast<unsigned char>(c.year >> 8);
  dt->data[1] = static_cast<unsigned char>(c.year & 0xff);
  dt->data[2] = static_cast<unsigned char>(c.month);
  dt->data[3] = static_cast<unsigned char>(c.day);
  dt->data[4] = static_cast<unsigned char>(c.hour);
  dt->data[5] = static_cast<unsigned char>(c.minute);
  dt->data[6] = static_cast<unsigned char>(c.second);
  dt->data[7] = static_cast<unsigned char>(c.micros >> 16);
  dt->data[8] = static_cast<unsigned char>((c.micros >> 8) & 0xff);
  dt->data[9] = static_cast<unsigned char>(c.micros & 0xff);
  dt->fold = 0;
  return object;
}

// Sets a key the template already holds, so the copy keeps the template's key order and table.
void set_stolen(PyObject *target, const nb::object &key, PyObject *value) {
  if (!value)
    throw nb::python_error();
  const int failed = PyDict_SetItem(target, key.ptr(), value);
  Py_DECREF(value);
  if (failed)
    throw nb::python_error();
}

void set_borrowed(PyObject *target, const nb::object &key, PyObject *value) {
  if (PyDict_SetItem(target, key.ptr(), value) != 0)
    throw nb::python_error();
}

// The stored Tick dicts as copies of one text-keyed template: a copy of a dict without deletions
// duplicates its key table in one block instead of inserting key by key, and text-only keys keep
// the smaller table layout.
nb::list build_ticks_from_template(const nb::list &ticks) {
  const Keys &keys = *made_keys;
  nb::dict templ;
  for (const nb::object *key : {&keys.dt, &keys.market_type, &keys.code, &keys.close, &keys.qty,
                                &keys.tick_type, &keys.is_simulate})
    set(templ, *key, Py_None);
  set(templ, keys.is_virtual, Py_False);
  LocalOffset offset;
  const Py_ssize_t count = PyList_GET_SIZE(ticks.ptr());
  nb::list out = nb::steal<nb::list>(PyList_New(count));
  if (!out.ptr())
    throw nb::python_error();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *tick = PyList_GET_ITEM(ticks.ptr(), i);
    if (!PyDict_Check(tick))
      throw nb::type_error("every tick must be a dict");
    const double seconds = PyFloat_AsDouble(item(tick, keys.timestamp).ptr());
    if (seconds == -1.0 && PyErr_Occurred())
      throw nb::python_error();
    PyObject *stored = PyDict_Copy(templ.ptr());
    if (!stored)
      throw nb::python_error();
    PyList_SET_ITEM(out.ptr(), i, stored); // the list owns it from here, also on a throw below
    set_stolen(stored, keys.dt, direct_datetime(local_civil(seconds, offset)));
    for (const nb::object *key : {&keys.market_type, &keys.code, &keys.close, &keys.qty,
                                  &keys.tick_type, &keys.is_simulate})
      set_borrowed(stored, *key, item(tick, *key).ptr());
  }
  return out;
}

// One view of the detail kind: a copy of `row_template` per lot with its own values set, the
// list handed to `put`. A lot is (date, code, quantity, cost, trade_id, unit value, close); the
// unrealised profit is (close - cost) * quantity * unit value, signed by the unit value.
void detail_view(const nb::handle &put, const nb::dict &row_template, const nb::list &lots) {
  const Keys &keys = *made_keys;
  const Py_ssize_t count = PyList_GET_SIZE(lots.ptr());
  nb::list rows = nb::steal<nb::list>(PyList_New(count));
  if (!rows.ptr())
    throw nb::python_error();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *lot = PyList_GET_ITEM(lots.ptr(), i);
    if (!PyTuple_Check(lot) || PyTuple_GET_SIZE(lot) != 7)
      throw nb::type_error("every lot must be a tuple of seven");
    PyObject *row = PyDict_Copy(row_template.ptr());
    if (!row)
      throw nb::python_error();
    PyList_SET_ITEM(rows.ptr(), i, row);
    const double lot_cost = PyFloat_AsDouble(PyTuple_GET_ITEM(lot, 3));
    const double lot_quantity = PyFloat_AsDouble(PyTuple_GET_ITEM(lot, 2));
    const double unit_value = PyFloat_AsDouble(PyTuple_GET_ITEM(lot, 5));
    const double close = PyFloat_AsDouble(PyTuple_GET_ITEM(lot, 6));
    if (PyErr_Occurred())
      throw nb::python_error();
    set_borrowed(row, keys.date, PyTuple_GET_ITEM(lot, 0));
    set_borrowed(row, keys.code, PyTuple_GET_ITEM(lot, 1));
    set_borrowed(row, keys.quantity, PyTuple_GET_ITEM(lot, 2));
    set_borrowed(row, keys.cost, PyTuple_GET_ITEM(lot, 3));
    set_stolen(row, keys.pnl, PyFloat_FromDouble((close - lot_cost) * lot_quantity * unit_value));
    set_borrowed(row, keys.trade_id, PyTuple_GET_ITEM(lot, 4));
  }
  PyObject *done = PyObject_CallOneArg(put.ptr(), rows.ptr());
  if (!done)
    throw nb::python_error();
  Py_DECREF(done);
}

// What a one-lot cover must do to its book however little else it does: the oldest lot leaves the
// front of the list, and the next entry joins at the end. `count` times over the same list, which
// keeps its size and its items.
void rotate_front(const nb::list &items, std::size_t count) {
  PyObject *list = items.ptr();
  if (PyList_GET_SIZE(list) == 0)
    throw nb::value_error("rotate_front needs a list with an item");
  for (std::size_t i = 0; i < count; ++i) {
    PyObject *first = PyList_GET_ITEM(list, 0);
    Py_INCREF(first);
    const bool failed = PyList_SetSlice(list, 0, 1, nullptr) < 0 || PyList_Append(list, first) < 0;
    Py_DECREF(first);
    if (failed)
      throw nb::python_error();
  }
}

// The detail view reading each lot from its own dict, as the module must: per code a group of
// (code, lots, unit value signed by the side, close), each lot a dict holding exchange_ts,
// quantity, price and trade_id.
void detail_view_from_lots(const nb::handle &put, const nb::dict &row_template,
                           const nb::list &groups) {
  const Keys &keys = *made_keys;
  nb::list rows;
  for (nb::handle group : groups) {
    if (!PyTuple_Check(group.ptr()) || PyTuple_GET_SIZE(group.ptr()) != 4)
      throw nb::type_error("every group must be a tuple of four");
    PyObject *code = PyTuple_GET_ITEM(group.ptr(), 0);
    PyObject *lots = PyTuple_GET_ITEM(group.ptr(), 1);
    const double unit_value = PyFloat_AsDouble(PyTuple_GET_ITEM(group.ptr(), 2));
    const double close = PyFloat_AsDouble(PyTuple_GET_ITEM(group.ptr(), 3));
    if (PyErr_Occurred())
      throw nb::python_error();
    const Py_ssize_t count = PyList_GET_SIZE(lots);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *lot = PyList_GET_ITEM(lots, i);
      PyObject *lot_date = item(lot, keys.exchange_ts).ptr();
      PyObject *lot_quantity = item(lot, keys.quantity).ptr();
      PyObject *lot_price = item(lot, keys.price).ptr();
      PyObject *lot_trade = item(lot, keys.trade_id).ptr();
      const double q = PyFloat_AsDouble(lot_quantity), c = PyFloat_AsDouble(lot_price);
      if (PyErr_Occurred())
        throw nb::python_error();
      PyObject *row = PyDict_Copy(row_template.ptr());
      if (!row)
        throw nb::python_error();
      const int failed = PyList_Append(rows.ptr(), row);
      Py_DECREF(row);
      if (failed)
        throw nb::python_error();
      set_borrowed(row, keys.date, lot_date);
      set_borrowed(row, keys.code, code);
      set_borrowed(row, keys.quantity, lot_quantity);
      set_borrowed(row, keys.cost, lot_price);
      set_stolen(row, keys.pnl, PyFloat_FromDouble((close - c) * q * unit_value));
      set_borrowed(row, keys.trade_id, lot_trade);
    }
  }
  PyObject *done = PyObject_CallOneArg(put.ptr(), rows.ptr());
  if (!done)
    throw nb::python_error();
  Py_DECREF(done);
}

} // namespace

NB_MODULE(tick_floor, m) {
  made_keys = new Keys();
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI)
    throw nb::python_error();
  m.def("build_ticks", &build_ticks, nb::arg("ticks"),
        "The stored Tick dicts of `ticks` (dt a local datetime, is_virtual False), in order.");
  m.def("build_ticks_from_template", &build_ticks_from_template, nb::arg("ticks"),
        "build_ticks, each dict a copy of one template and each date-time written directly.");
  m.def("detail_view", &detail_view, nb::arg("put"), nb::arg("row_template"), nb::arg("lots"),
        "Put one list of detail rows, a copy of `row_template` per lot, through `put`.");
  m.def("rotate_front", &rotate_front, nb::arg("items"), nb::arg("count"),
        "`count` times: delete items[0], then append it again.");
  m.def("detail_view_from_lots", &detail_view_from_lots, nb::arg("put"), nb::arg("row_template"),
        nb::arg("groups"), "detail_view reading each lot's values from the lot dict itself.");
  add_order_floor(m);
}
