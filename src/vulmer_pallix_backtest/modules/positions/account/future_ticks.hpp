// Which codes move by an index future's own tick instead of the stock ladder.
#pragma once

#include "kernels/price_rules.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace pos::future_ticks {

// The tick of `code` (an exact str) when it is a key of the module's current
// FutureIndexContractValue and names a product whose tick is known; false otherwise, and the
// code keeps the stock ladder. A code added to the table by hand for an unknown product keeps the
// ladder too: its tick cannot be guessed from its contract value.
bool of(nb::handle code, price::FutureTick &out);

} // namespace pos::future_ticks
