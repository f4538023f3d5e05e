// QuoteManager: the tick-store helpers that tick intake, tick tables and the K-bar cache share,
// and the class's method records.
#pragma once

#include "frame/method.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nb = nanobind;

namespace pos::quotes {

// The columns of a list of Tick maps read straight from the maps. Only values whose table type is
// beyond doubt are taken: exact naive datetimes, texts, floats (or only ints) as "close", ints in
// range and bools. Reading runs no Python code, so the borrowed texts are good until the caller
// runs Python code (or lets the list go); copy them out before that.
struct TickColumns {
  std::vector<int64_t> dt;                   // naive microseconds since 1970-01-01
  std::vector<PyObject *> market_type, code; // borrowed from the maps, which the list holds
  std::vector<double> close;
  std::vector<int64_t> qty;
  std::vector<int8_t> tick_type;
  std::vector<uint8_t> is_simulate, is_virtual;

  // False when some map or value needs polars' own reading; `rows` is an exact list.
  bool read(PyObject *rows);
};

// A new Tick table with zero rows and the eight typed columns.
nb::object empty_tick_table();

// A Tick table from a non-empty list of Tick maps: typed columns, rows stably sorted by "dt".
nb::object build_tick_table(nb::handle rows);

// Moves the code's pending ticks into its tick history and returns them; an empty handle when the
// code has no entry or nothing is pending.
nb::object move_pending_ticks(nb::handle self, nb::handle code);

// The entry of `code` in the store, or an empty handle.
nb::object find_entry(nb::handle store, nb::handle code);

// The store attribute that keeps, per K-bar cache key, how much of the tick history the key's
// cached table has taken in.
extern const char *const kbar_positions_attr;

// The type of those records, which copy and pickle with the store.
void bind_kbar_cursor(nb::module_ &module);

} // namespace pos::quotes

namespace pos::quote_manager {

// The method records of the class, in the order the class lists them.
extern const MethodDef init_method, get_init_ticks_info_method, get_empty_tick_df_method,
    clear_ticks_method, add_tick_method, aggregate_kbar_method, poped_tick_to_df_method,
    poped_old_ticks_to_df_method, get_kbar_method;

} // namespace pos::quote_manager
