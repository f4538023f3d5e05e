// K-bars from tick tables, shared by aggregate_kbar and the K-bar cache: polars' aggregation,
// and the same bars made natively from the stored maps for one code without NaN prices.
#pragma once

#include "kernels/bars.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace nb = nanobind;

namespace pos::quotes {

// The bars of a tick table that has "kbar_time": one row per bar start and code.
nb::object aggregate(nb::handle tick_df);

// "dt" as a microsecond date-time, and "kbar_time", the start of the bar holding each tick.
nb::object with_bar_time(nb::handle tick_df, nb::handle every);

// The cached bars with the new ticks merged into the last bar and new bars appended. Ticks of
// earlier bars and simulated ticks are left out: the earlier bars are final.
nb::object update_bars(nb::handle cached, nb::handle tick_df);

// ---------------------------------------------------------------------------------------------
// Native bars, for one code without NaN prices

// A run of finished rows already made into a table: rows [previous level's end, end).
struct Level {
  size_t end = 0;
  nb::object table;
};

// The finished rows of one key, shared by the states that grew from one another. Rows are only
// ever appended, so a state that holds the first `finished` of them sees them as it made them,
// whatever a newer state added after.
struct RowStore {
  std::vector<bars::Bar> rows;
};

// The rows of a cached table as native bars, and the one code they carry: the finished rows in
// the shared store, then the open bar, the only one a later tick can change. The finished rows
// are also kept as tables in levels of halving size (at most about log2 of the rows), so an
// update renders only the rows after them.
// A state is never changed once a cursor holds it: another thread's query may be reading it
// while this one waits on polars, so an update makes the next state beside it.
struct BarState {
  std::shared_ptr<RowStore> store;
  size_t finished = 0;
  bars::Bar open{};
  nb::object code;
  std::vector<Level> levels;
  nb::object stacked; // the levels stacked; invalid while there are none

  size_t frozen() const { return levels.empty() ? 0 : levels.back().end; }
  size_t size() const { return finished + 1; }
  const bars::Bar &row(size_t i) const { return i < finished ? store->rows[i] : open; }
};

// A table with its native bars, or nothing where polars has to compute the table.
struct NativeResult {
  nb::object table;
  std::unique_ptr<BarState> state;
};

// The unit and count as a native interval; nothing when polars has to read them.
std::optional<bars::Interval> native_interval(nb::handle unit, nb::handle freq);

// A bucket start before the year 1 (or past 64 bits) is no date-time a table can hold; the start
// only grows with the tick's time, so the earliest tick decides, on either path.
void check_first_bucket(const bars::Interval &interval, int64_t earliest_us, nb::handle every);

// The same check from a tick table's earliest "dt".
void check_first_bucket(const std::optional<bars::Interval> &interval, nb::handle tick_table,
                        nb::handle every);

// A full build from the whole history.
NativeResult native_full_build(nb::handle history, const bars::Interval &interval,
                               nb::handle every);

// The native bars of a cached table polars made: one code, no nulls, ascending "dt".
std::unique_ptr<BarState> state_from_table(nb::handle table);

// The table of `from` updated by the ticks of `rows` (the open bar merged, new bars appended),
// with the state that holds it; nothing, when polars has to do it. `from` stays as it was.
NativeResult native_update(const BarState &from, nb::handle rows, const bars::Interval &interval,
                           nb::handle every);

// Whether `unit` is one of the units get_kbar takes.
bool known_unit(nb::handle unit);

// A count get_kbar can make bars of; ValueError otherwise.
void check_freq(nb::handle unit, nb::handle freq);

} // namespace pos::quotes
