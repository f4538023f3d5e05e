// Deals and ticks that cannot mean anything, refused before they change anything.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace pos::refusals {

// A Deal's "action" other than the texts "Buy" and "Sell" raises ValueError naming it: any other
// text used to book a short without a word. A Deal without "action" is left to fail where the key
// is read.
void check_deal_action(nb::handle trade);

// A tick "close" that is no int, float or None, or a "qty" that is no int or None, raises TypeError
// naming the key and the value: such a value can never enter the tick table, and storing it only
// made a later table fail without naming the key. Missing keys are left to fail where read.
// Returns the values it checked (an invalid object for a missing key), so that the values stored
// are the ones checked.
struct TickValues {
  nb::object close, qty;
};
TickValues check_tick_values(nb::handle tick);

// One UserWarning for a code whose ticks carry a market type without session windows (not a key of
// `not_trade_times`): its ticks are kept as given, with virtual ticks around the clock. Warns at
// the code's first tick and whenever its market type changes, so a steady feed warns once per code.
void warn_unknown_market_type(nb::handle quote_manager, nb::handle code, nb::handle market_type,
                              nb::handle last_tick);

} // namespace pos::refusals
