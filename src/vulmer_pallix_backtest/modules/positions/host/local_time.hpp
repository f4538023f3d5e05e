// Every conversion between Python date-times, epoch time stamps, texts and microsecond stamps.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

namespace nb = nanobind;

namespace pos {

// `datetime.fromtimestamp(timestamp)` of the module-level `datetime`, computed in C++ when that
// name is still the standard class and the value is an exact int or float; otherwise (or for any
// value the C++ path does not vouch for) Python's own call, so results and errors are Python's.
// `local_us`, when given, receives the result as datetime_us() reads it.
nb::object local_datetime(nb::handle timestamp, int64_t *local_us = nullptr);

// Ready the C-API of Python's datetime module (idempotent).
void ensure_datetime_api();

// A date-time as naive microseconds since 1970-01-01; any tzinfo is ignored, as every date-time of
// the tick store is naive local time. A value that is no datetime raises TypeError.
int64_t datetime_us(nb::handle value);

// Whether `value` is an exact, naive datetime.datetime.
bool is_naive_datetime(PyObject *value);

// The naive datetime.datetime of microseconds since 1970-01-01.
nb::object make_datetime(int64_t us);

// A datetime.time as microseconds of the day; an aware time raises TypeError, as comparing it
// with a naive one would.
int64_t time_of_day_us(PyObject *value);

// The datetime.time of a text "%H:%M:%S", parsed by the module-level `datetime`.
nb::object parse_time_of_day(const char *text);

// The text "%Y-%m-%d" of a day counted from 1970-01-01.
nb::object date_text(int64_t day);

// A stored time as a local date-time: seconds since the epoch, or the text "%Y-%m-%d %H:%M:%S"
// that an earlier standard report wrote back into a profit row.
nb::object stored_datetime(nb::handle value);

} // namespace pos
