// A run's list of tick dicts read into the columns the run loop's native lane walks.
#pragma once

#include <nanobind/nanobind.h>

namespace pos::orders {

// Adds `read_tick_columns` to the extension's module.
void bind_tick_columns(nanobind::module_ &m);

} // namespace pos::orders
