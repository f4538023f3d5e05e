// Date-time conversions; epoch time stamps learnt from Python's own conversion by the hour.
#include "host/local_time.hpp"

#include "host/host.hpp"
#include "kernels/calendar.hpp"

#include <datetime.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace pos {
namespace {

namespace cal = calendar;

// One hour of the zone. `plain`: local time is UTC plus `offset` seconds all through the hour and
// no moment of it is a repeated (fold) local time, checked with Python's conversion of the
// hour's first and last second. Zones change offset at most once within any hour, so equal
// offsets at both ends mean one offset throughout.
struct HourSlot {
  int64_t hour = INT64_MIN;
  int64_t offset = 0;
  bool plain = false;
};

constexpr size_t kSlots = 512;
constexpr double kNativeRange = 1e11; // seconds; beyond (about year 5000) Python decides

struct ZoneCache {
  long timezone_seconds = 0;
  int daylight_flag = 0;
  std::string names[2];
  bool tz_set = false;
  std::string tz;
  PyObject *python_names = nullptr; // strong: its identity must not be reused by another object
  HourSlot slots[kSlots];
};

ZoneCache *zone = nullptr;

// time.tzname as the time module holds it, borrowed, or null when it is gone.
PyObject *python_zone_names() {
  const State &s = state();
  PyObject *names = PyDict_GetItemWithError(s.time_globals.ptr(), s.tzname.ptr());
  if (!names)
    PyErr_Clear();
  return names;
}

// time.tzset() changes the zone; the names and offsets it sets, and the TZ it read, tell when the
// hours are stale. Zones of one region often share names and offsets (Shanghai and Taipei, Paris
// and Berlin) while their past rules differ, so the names alone would keep the old zone's hours.
// Python's conversion reads TZ only when time.tzset() runs, and that rebinds time.tzname to a new
// tuple: while the tuple is the one seen last, TZ need not be read again (every call would).
ZoneCache &current_zone() {
  if (!zone)
    zone = new ZoneCache();
  ZoneCache &z = *zone;
  const char *name0 = tzname[0] ? tzname[0] : "";
  const char *name1 = tzname[1] ? tzname[1] : "";
  const bool same_globals = z.timezone_seconds == timezone && z.daylight_flag == daylight &&
                            std::strcmp(z.names[0].c_str(), name0) == 0 &&
                            std::strcmp(z.names[1].c_str(), name1) == 0;
  PyObject *python_names = python_zone_names();
  if (same_globals && python_names && python_names == z.python_names)
    return z;
  const char *tz = std::getenv("TZ");
  if (!same_globals || z.tz_set != (tz != nullptr) || (tz && z.tz != tz)) {
    z.timezone_seconds = timezone;
    z.daylight_flag = daylight;
    z.names[0] = name0;
    z.names[1] = name1;
    z.tz_set = tz != nullptr;
    z.tz = tz ? tz : "";
    for (HourSlot &slot : z.slots)
      slot = HourSlot{};
  }
  Py_XINCREF(python_names);
  Py_XSETREF(z.python_names, python_names);
  return z;
}

int64_t naive_seconds(PyObject *dt) {
  const int64_t day = cal::days_from_civil(PyDateTime_GET_YEAR(dt), PyDateTime_GET_MONTH(dt),
                                           PyDateTime_GET_DAY(dt));
  return day * 86400 + PyDateTime_DATE_GET_HOUR(dt) * 3600 + PyDateTime_DATE_GET_MINUTE(dt) * 60 +
         PyDateTime_DATE_GET_SECOND(dt);
}

// Python's conversion of a whole second: its offset and fold, false when it fails.
bool probe(nb::handle fromtimestamp, int64_t second, int64_t &offset, bool &fold) {
  nb::object arg = checked(PyLong_FromLongLong(second));
  nb::object dt = nb::steal(PyObject_CallOneArg(fromtimestamp.ptr(), arg.ptr()));
  if (!dt.is_valid()) {
    PyErr_Clear(); // the C++ path steps aside; Python's call reports the error itself
    return false;
  }
  offset = naive_seconds(dt.ptr()) - second;
  fold = PyDateTime_DATE_GET_FOLD(dt.ptr()) != 0;
  return true;
}

void learn(HourSlot &slot, int64_t hour, nb::handle fromtimestamp) {
  slot.hour = hour;
  slot.plain = false;
  int64_t first_offset = 0, last_offset = 0;
  bool first_fold = false, last_fold = false;
  if (!probe(fromtimestamp, hour * 3600, first_offset, first_fold) ||
      !probe(fromtimestamp, hour * 3600 + 3599, last_offset, last_fold))
    return;
  slot.offset = first_offset;
  slot.plain = first_offset == last_offset && !first_fold && !last_fold;
}

// CPython's half-to-even rounding of the microseconds of a float time stamp.
double round_half_even(double x) {
  double rounded = std::round(x);
  if (std::fabs(x - rounded) == 0.5)
    rounded = 2.0 * std::round(x / 2.0);
  return rounded;
}

// Whole seconds and microseconds of the time stamp as Python splits it; false to step aside.
bool split(PyObject *value, int64_t &seconds, int &micro) {
  if (PyFloat_CheckExact(value)) {
    const double d = PyFloat_AS_DOUBLE(value);
    if (!(std::fabs(d) < kNativeRange))
      return false; // NaN, infinities and far years
    double whole = 0.0;
    volatile double fraction = std::modf(d, &whole);
    fraction = fraction * 1e6;
    fraction = round_half_even(fraction);
    if (fraction >= 1e6) {
      fraction = fraction - 1e6;
      whole += 1.0;
    } else if (fraction < 0) {
      fraction = fraction + 1e6;
      whole -= 1.0;
    }
    seconds = static_cast<int64_t>(whole);
    micro = static_cast<int>(fraction);
    return true;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if (static_cast<double>(v) >= kNativeRange || static_cast<double>(v) <= -kNativeRange)
      return false;
    seconds = v;
    micro = 0;
    return true;
  }
  return false;
}

} // namespace

void ensure_datetime_api() {
  if (!PyDateTimeAPI) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
      throw nb::python_error();
  }
}

int64_t datetime_us(nb::handle value) {
  PyObject *o = value.ptr();
  if (!PyDateTime_Check(o))
    raise(PyExc_TypeError, "a tick's \"dt\" must be a datetime.datetime");
  const int64_t day =
      cal::days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
  return day * cal::us_per_day + PyDateTime_DATE_GET_HOUR(o) * cal::us_per_hour +
         PyDateTime_DATE_GET_MINUTE(o) * cal::us_per_minute +
         PyDateTime_DATE_GET_SECOND(o) * cal::us_per_second + PyDateTime_DATE_GET_MICROSECOND(o);
}

bool is_naive_datetime(PyObject *value) {
  return PyDateTime_CheckExact(value) && !_PyDateTime_HAS_TZINFO(value);
}

nb::object make_datetime(int64_t us) {
  const cal::Date date = cal::civil_from_days(cal::day_of(us));
  if (date.year < 1 || date.year > 9999)
    raise(PyExc_OverflowError, "date value out of range");
  const cal::Clock clock = cal::clock_of(cal::time_of_day(us));
  return checked(PyDateTime_FromDateAndTime(static_cast<int>(date.year), date.month, date.day,
                                            clock.hour, clock.minute, clock.second,
                                            clock.microsecond));
}

int64_t time_of_day_us(PyObject *t) {
  if (!PyTime_Check(t))
    raise(PyExc_TypeError, "a not-trade window bound must be a datetime.time");
  if (_PyDateTime_HAS_TZINFO(t))
    raise(PyExc_TypeError, "can't compare offset-naive and offset-aware times");
  return PyDateTime_TIME_GET_HOUR(t) * cal::us_per_hour +
         PyDateTime_TIME_GET_MINUTE(t) * cal::us_per_minute +
         PyDateTime_TIME_GET_SECOND(t) * cal::us_per_second + PyDateTime_TIME_GET_MICROSECOND(t);
}

nb::object parse_time_of_day(const char *text) {
  return global(state().datetime).attr("strptime")(text, "%H:%M:%S").attr("time")();
}

nb::object date_text(int64_t day) {
  char text[16];
  const size_t len = cal::format_date(day, text);
  if (len > 0)
    return checked(PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(len)));
  // Years the kernel does not format: Python's own strftime decides the text.
  ensure_datetime_api();
  const cal::Date date = cal::civil_from_days(day);
  nb::object d = checked(PyDate_FromDate(static_cast<int>(date.year), date.month, date.day));
  return d.attr("strftime")("%Y-%m-%d");
}

nb::object stored_datetime(nb::handle value) {
  nb::object datetime = global(state().datetime);
  if (PyUnicode_Check(value.ptr()))
    return datetime.attr("strptime")(value, "%Y-%m-%d %H:%M:%S");
  return datetime.attr("fromtimestamp")(value);
}

nb::object local_datetime(nb::handle timestamp, int64_t *local_us) {
  const State &h = state();
  nb::object cls = global(h.datetime);
  auto python_call = [&] {
    nb::object dt = cls.attr("fromtimestamp")(timestamp);
    if (local_us)
      *local_us = datetime_us(dt);
    return dt;
  };
  int64_t seconds = 0;
  int micro = 0;
  if (!cls.is(h.datetime_type) || !split(timestamp.ptr(), seconds, micro))
    return python_call();

  ensure_datetime_api();
  const int64_t hour = cal::floor_div(seconds, 3600);
  HourSlot &slot = current_zone().slots[static_cast<uint64_t>(hour) % kSlots];
  if (slot.hour != hour)
    learn(slot, hour, cls.attr("fromtimestamp"));
  if (!slot.plain)
    return python_call();

  const int64_t local = seconds + slot.offset;
  const cal::Date date = cal::civil_from_days(cal::floor_div(local, 86400));
  if (date.year < 1 || date.year > 9999)
    return python_call();
  const int64_t of_day = cal::floor_mod(local, 86400);
  if (local_us)
    *local_us = local * cal::us_per_second + micro;
  return checked(PyDateTimeAPI->DateTime_FromDateAndTime(
      static_cast<int>(date.year), date.month, date.day, static_cast<int>(of_day / 3600),
      static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60), micro, Py_None,
      PyDateTimeAPI->DateTimeType));
}

} // namespace pos
