// The least work tick intake must do: build the stored Tick dict of every input tick and append
// it to a list, with the local date-time made natively. No gap filling, clamping or per-code store.
#include <nanobind/nanobind.h>

#include <datetime.h>

#include <cmath>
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
             is_virtual = key("is_virtual");

  static nb::object key(const char *text) {
    PyObject *interned = PyUnicode_InternFromString(text);
    if (!interned)
      throw nb::python_error();
    return nb::steal(interned);
  }
};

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

// datetime.fromtimestamp(seconds): microseconds rounded half to even, as the host does.
nb::object local_datetime(double seconds, LocalOffset &offset) {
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
  int year, month, day;
  civil_from_days(days, year, month, day);
  PyObject *dt = PyDateTime_FromDateAndTime(
      year, month, day, static_cast<int>(in_day / 3600), static_cast<int>(in_day / 60 % 60),
      static_cast<int>(in_day % 60), static_cast<int>(micros));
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
  static const Keys &keys = *new Keys(); // never freed: the interpreter may be gone at exit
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

} // namespace

NB_MODULE(tick_floor, m) {
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI)
    throw nb::python_error();
  m.def("build_ticks", &build_ticks, nb::arg("ticks"),
        "The stored Tick dicts of `ticks` (dt a local datetime, is_virtual False), in order.");
}
