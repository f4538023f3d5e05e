// The per-key K-bar cache behind get_kbar: what each key's table has taken in, its native bars,
// and the query that brings a table up to date.
#include "frame/method.hpp"
#include "frame/params.hpp"
#include "host/host.hpp"
#include "quotes/kbars.hpp"
#include "quotes/quotes.hpp"

#include <memory>
#include <optional>
#include <tuple>

#include <nanobind/stl/tuple.h>

namespace pos {
namespace {

using quotes::aggregate;
using quotes::BarState;
using quotes::check_first_bucket;
using quotes::check_freq;
using quotes::known_unit;
using quotes::native_full_build;
using quotes::native_interval;
using quotes::native_update;
using quotes::NativeResult;
using quotes::state_from_table;
using quotes::update_bars;
using quotes::with_bar_time;

Py_ssize_t length(nb::handle value) {
  const Py_ssize_t n = PyObject_Length(value.ptr());
  if (n < 0)
    throw nb::python_error();
  return n;
}

nb::object slice_from(nb::handle rows, Py_ssize_t start) {
  if (PyList_CheckExact(rows.ptr()))
    return list_items(rows, start);
  return checked(PySequence_GetSlice(rows.ptr(), start, PY_SSIZE_T_MAX));
}

nb::object converted(nb::handle table, nb::handle to_pandas_df) {
  return truth(to_pandas_df) ? table.attr("to_pandas")() : nb::borrow(table);
}

bool has_rows(nb::handle table) { return !truth(table.attr("is_empty")()); }

// What the cache knows of one key, kept in the instance's per-key record: how much of the code's
// history its table has taken in, that table (the record is good only while it is the one
// cached), and the table's rows as native bars when they are known.
// A copy or a pickle of the store keeps `taken` and the table, and rebuilds the native bars from
// the table when it is next updated.
// A record is never changed once it is in the store: a query holds its own reference to the
// record it found for as long as it reads it, and publishes its answer as a new record, so a
// query of another thread sees the old record or the new one, never a mix or a freed one.
struct KeyCursor {
  Py_ssize_t taken = 0;
  nb::object table;
  std::shared_ptr<const BarState> bars;
};

// The per-key records; made anew when the instance lacks them.
nb::object key_cursors(nb::handle self) {
  PyObject *found = PyObject_GetAttrString(self.ptr(), quotes::kbar_positions_attr);
  if (found)
    return nb::steal(found);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError))
    throw nb::python_error();
  PyErr_Clear();
  nb::dict fresh;
  self.attr(quotes::kbar_positions_attr) = fresh;
  return std::move(fresh);
}

// One query after its pending ticks moved into the history.
struct KbarQuery {
  nb::object every, cache, history, key, cursors;
  Py_ssize_t history_len = 0, moved = 0;
  std::optional<bars::Interval> interval;
};

// Every query takes the code's pending ticks into its history, whatever the key.
KbarQuery take_pending_ticks(nb::handle self, nb::handle code, nb::handle unit, nb::handle freq,
                             nb::object every) {
  const State &s = state();
  KbarQuery q;
  q.every = std::move(every);
  nb::object moved = quotes::move_pending_ticks(self, code);
  q.moved = moved.is_valid() ? length(moved) : 0;
  nb::object entry = quotes::find_entry(attr(self, s.ticks), code);
  if (!entry.is_valid()) {
    PyErr_SetObject(PyExc_KeyError, code.ptr());
    throw nb::python_error();
  }
  q.cache = entry[s.cached_kbars];
  q.history = entry[s.old_ticks];
  q.history_len = length(q.history);
  q.key = nb::make_tuple(code, unit, freq);
  q.cursors = key_cursors(self);
  return q;
}

// The key's record, held for the whole query, and its cursor while that belongs to `cached`.
struct Found {
  nb::object record;
  const KeyCursor *cursor = nullptr;
};

Found find_cursor(const KbarQuery &q, nb::handle cached) {
  if (!PyDict_CheckExact(q.cursors.ptr()))
    return {};
  Found found;
  // The lookup may run a key's own __eq__, so the record is owned before anything else runs.
  found.record = nb::borrow(PyDict_GetItemWithError(q.cursors.ptr(), q.key.ptr()));
  if (!found.record.is_valid()) {
    if (PyErr_Occurred())
      throw nb::python_error();
    return {};
  }
  KeyCursor *cursor = nullptr;
  if (nb::try_cast(nb::handle(found.record), cursor, false) && cursor && cursor->table.is(cached) &&
      cursor->taken <= q.history_len)
    found.cursor = cursor;
  return found;
}

// The answer of full_build() or update(): a table to cache with its native bars when they are
// known, or, when `final`, a table handed back as it is.
struct Built {
  nb::object table;
  std::shared_ptr<const BarState> bars;
  bool final = false;

  bool native() const { return bars != nullptr; }

  static Built fresh(nb::object table, std::shared_ptr<const BarState> bars = nullptr) {
    Built b;
    b.table = std::move(table);
    b.bars = std::move(bars);
    return b;
  }
  static Built as_is(nb::handle table) {
    Built b;
    b.table = nb::borrow(table);
    b.final = true;
    return b;
  }
};

// The whole history aggregated: native, else polars.
Built full_build(const KbarQuery &q) {
  if (q.interval) {
    NativeResult native = native_full_build(q.history, *q.interval, q.every);
    if (native.table.is_valid())
      return Built::fresh(native.table, std::move(native.state));
  }
  nb::object table =
      q.history_len > 0 ? quotes::build_tick_table(q.history) : quotes::empty_tick_table();
  check_first_bucket(q.interval, table, q.every);
  return Built::fresh(aggregate(with_bar_time(table, q.every)));
}

// The cached table brought up to date: native, else polars. Every tick that reached the history
// since this key last took ticks in counts, whichever query moved it there, so no key misses ticks
// another key's query took; without a cursor of its own table the key takes the ticks this query
// moved.
Built update(const KbarQuery &q, nb::handle cached) {
  const Found found = find_cursor(q, cached);
  const Py_ssize_t start = found.cursor ? found.cursor->taken : q.history_len - q.moved;
  if (start >= q.history_len)
    return Built::as_is(cached);
  nb::object rows = slice_from(q.history, start);
  if (q.interval) {
    std::shared_ptr<const BarState> known = found.cursor ? found.cursor->bars : nullptr;
    if (!known)
      known = state_from_table(cached);
    if (known) {
      NativeResult native = native_update(*known, rows, *q.interval, q.every);
      if (native.table.is_valid())
        return Built::fresh(native.table, std::move(native.state));
    }
  }
  nb::object ticks = quotes::build_tick_table(rows);
  check_first_bucket(q.interval, ticks, q.every);
  nb::object tick_df = with_bar_time(ticks, q.every);
  if (!has_rows(tick_df))
    return Built::as_is(cached);
  return Built::fresh(update_bars(cached, tick_df));
}

// The value `mapping` holds for `key` now, owned, or an empty handle.
nb::object held_value(nb::handle mapping, nb::handle key) {
  if (!PyDict_CheckExact(mapping.ptr()))
    return {};
  nb::object value = nb::borrow(PyDict_GetItemWithError(mapping.ptr(), key.ptr()));
  if (!value.is_valid() && PyErr_Occurred())
    throw nb::python_error();
  return value;
}

// The key's cached table, owned, or an empty handle when the key has none.
nb::object cached_table(const KbarQuery &q) {
  if (PyDict_CheckExact(q.cache.ptr()))
    return held_value(q.cache, q.key);
  return contains(q.cache, q.key) ? nb::object(q.cache[q.key]) : nb::object();
}

// The built table becomes the key's cached table, and a new record holding it the key's record.
// The values they replace are released only after both are in, so no finalizer runs between the
// two and lets another query see a table without its record.
void remember(const KbarQuery &q, Built &built) {
  auto cursor = std::make_unique<KeyCursor>();
  cursor->taken = q.history_len;
  cursor->table = built.table;
  cursor->bars = std::move(built.bars);
  nb::object record = nb::cast(cursor.release(), nb::rv_policy::take_ownership);
  nb::object old_table = held_value(q.cache, q.key), old_record = held_value(q.cursors, q.key);
  set_item(q.cache, q.key, built.table);
  set_item(q.cursors, q.key, record);
}

} // namespace

namespace quotes {

void bind_kbar_cursor(nb::module_ &module) {
  nb::class_<KeyCursor>(module, "_KbarCursor")
      .def("__getstate__",
           [](const KeyCursor &cursor) { return nb::make_tuple(cursor.taken, cursor.table); })
      .def("__setstate__", [](KeyCursor &cursor, const std::tuple<Py_ssize_t, nb::object> &saved) {
        new (&cursor) KeyCursor{std::get<0>(saved), std::get<1>(saved), nullptr};
      });
}

} // namespace quotes

namespace quote_manager {

nb::object get_kbar(const Call &c) {
  nb::handle self = c.self, code = c[0], unit = c[1], freq = c[2], exprs = c[3];
  nb::handle to_pandas_df = c[4];
  if (!known_unit(unit))
    raise(PyExc_TypeError, "'unit' must be one of ['m', 'h', 'd', 'w', 'mo', 'q', 'y']");
  check_freq(unit, freq);
  nb::object every = checked(PyUnicode_Concat(nb::str(freq).ptr(), nb::str(unit).ptr()));

  KbarQuery q = take_pending_ticks(self, code, unit, freq, std::move(every));
  q.interval = native_interval(unit, freq);
  nb::object cached = cached_table(q);
  Built built = cached.is_valid() ? update(q, cached) : full_build(q);
  if (built.final)
    return converted(built.table, to_pandas_df);
  if (!built.native()) {
    // polars leaves an empty aggregate uncached, and sorts the bars it made
    if (!has_rows(built.table))
      return converted(built.table, to_pandas_df);
    built.table = built.table.attr("sort")("dt");
  }
  remember(q, built);
  nb::object kbar_df = built.table;
  if (truth(exprs))
    kbar_df = kbar_df.attr("with_columns")(exprs);
  return converted(kbar_df, to_pandas_df);
}

const MethodDef get_kbar_method{
    .cls = "QuoteManager",
    .name = "get_kbar",
    .summary = "取得 K 線資料",
    .params = {params::code,
               {"unit", "Literal['m', 'h', 'd', 'w', 'mo', 'q', 'y']", Check::none,
                Default::required, "K 線頻率單位", "str"},
               {"freq", "int", Check::int_, Default::required, "K 線頻率"},
               {"exprs", "List[pl.Expr]", Check::list, Default::shared_list,
                "給予使用者自定義的運算式"},
               {"to_pandas_df", "bool", Check::none, Default::false_,
                "是否轉換為 pandas DataFrame"}},
    .returns = "pl.DataFrame",
    .returns_doc = "K 線資料",
    .body = get_kbar,
};

} // namespace quote_manager
} // namespace pos
