// The order book's floors, added to the floor module at its start.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

void add_order_floor(nb::module_ &m);
