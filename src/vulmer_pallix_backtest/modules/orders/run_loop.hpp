// The run loop's native lane: the ticks of a run that calls no strategy per tick, walked in C++.
#pragma once

#include <nanobind/nanobind.h>

namespace pos::orders {

// Adds `run_lane` to the extension's module.
void bind_run_loop(nanobind::module_ &m);

} // namespace pos::orders
