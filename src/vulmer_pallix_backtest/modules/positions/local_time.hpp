// Epoch time stamps as naive local date-times, identical to the host's datetime.fromtimestamp.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace pos {

// `datetime.fromtimestamp(timestamp)` of the module-level `datetime`, computed natively when that
// name is still the standard class and the value is an exact int or float; otherwise (or for any
// value the native path does not vouch for) the host's own call, so results and errors are the
// host's.
nb::object local_datetime(nb::handle timestamp);

} // namespace pos
