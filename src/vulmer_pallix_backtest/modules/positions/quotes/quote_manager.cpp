// QuoteManager: the trading calendar, the per-code tick store, tick intake and tick tables.
#include "frame/method.hpp"
#include "frame/params.hpp"
#include "host/few_items.hpp"
#include "host/host.hpp"
#include "host/local_time.hpp"
#include "host/refusals.hpp"
#include "host/zone_notice.hpp"
#include "quotes/frames.hpp"
#include "quotes/quotes.hpp"

#include "kernels/calendar.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <numeric>
#include <vector>

namespace pos {
namespace quotes {

const char *const kbar_positions_attr = "_kbar_positions";

} // namespace quotes

namespace {

namespace cal = calendar;

struct Stamp {
  nb::object dt;
  int64_t us = 0;
};

// The local date-time of an epoch timestamp, exactly as Python's datetime.fromtimestamp gives
// it (rounding and errors included).
Stamp local_stamp(nb::handle timestamp) {
  Stamp stamp;
  stamp.dt = local_datetime(timestamp, &stamp.us);
  return stamp;
}

// ---------------------------------------------------------------------------------------------
// The calendar as the instance holds it now

nb::object fast_sequence(nb::handle value, const char *message) {
  PyObject *seq = PySequence_Fast(value.ptr(), message);
  if (!seq)
    throw nb::python_error();
  return nb::steal(seq);
}

// The windows of one market; the stock and futures calendars have two.
using Windows = FewItems<cal::Window, 4>;

// not_trade_times.get(market_type, []) as windows of microseconds of the day.
Windows read_windows(nb::handle self, nb::handle market_type) {
  nb::object table = attr(self, state().not_trade_times);
  nb::object listed;
  if (PyDict_CheckExact(table.ptr())) {
    PyObject *found = PyDict_GetItemWithError(table.ptr(), market_type.ptr());
    if (!found) {
      if (PyErr_Occurred())
        throw nb::python_error();
      return {};
    }
    listed = nb::borrow(found);
  } else {
    listed = table.attr("get")(market_type, nb::list());
  }
  Windows windows;
  auto read_pair = [&](PyObject *pair) {
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(pair);
    if (size != 2) {
      PyErr_Format(PyExc_ValueError,
                   size > 2 ? "too many values to unpack (expected 2)"
                            : "not enough values to unpack (expected 2, got %zd)",
                   size);
      throw nb::python_error();
    }
    windows.push_back(cal::Window{time_of_day_us(PySequence_Fast_GET_ITEM(pair, 0)),
                                  time_of_day_us(PySequence_Fast_GET_ITEM(pair, 1))});
  };
  auto is_pair_object = [](PyObject *item) {
    return PyList_CheckExact(item) || PyTuple_CheckExact(item);
  };
  // Reading the fields of lists and tuples runs no Python code, so such a table is read in place
  // (every tick reads it). Anything else is read through Python, which may change the table.
  PyObject *list = listed.ptr();
  if (PyList_CheckExact(list) || PyTuple_CheckExact(list)) {
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(list);
    bool in_place = true;
    for (Py_ssize_t i = 0; i < n && in_place; ++i)
      in_place = is_pair_object(PySequence_Fast_GET_ITEM(list, i));
    if (in_place) {
      for (Py_ssize_t i = 0; i < n; ++i)
        read_pair(PySequence_Fast_GET_ITEM(list, i));
      return windows;
    }
  }
  nb::tuple seq = held_items(listed, "not-trade windows must be a sequence");
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *item = PyTuple_GET_ITEM(seq.ptr(), i);
    nb::object pair = is_pair_object(item)
                          ? nb::borrow(item)
                          : fast_sequence(item, "a not-trade window must be a pair");
    read_pair(pair.ptr());
  }
  return windows;
}

// Whether the session day, written "%Y-%m-%d", is in the holiday set.
bool is_holiday(nb::handle holidays, int64_t day) {
  nb::object key = date_text(day);
  // A subclass may define its own membership, which PySet_Contains would skip.
  PyObject *h = holidays.ptr();
  const int found = PySet_CheckExact(h) || PyFrozenSet_CheckExact(h)
                        ? PySet_Contains(h, key.ptr())
                        : PySequence_Contains(h, key.ptr());
  if (found < 0)
    throw nb::python_error();
  return found == 1;
}

// ---------------------------------------------------------------------------------------------
// Tick intake

// A real tick's record. Records are copies of the text-keyed `tick_shape`: the history holds
// millions of them, and a copy takes the shape's key table in one block, in the smaller layout of
// a table whose keys are all text. A code's ticks mostly carry the very same market type, code,
// tick type and simulation flag objects, so the copy is taken from a shape that already holds
// them and only the time, price and quantity are set: a value set costs about as much as the
// whole copy.
nb::object real_tick_record(nb::handle dt, nb::handle market_type, nb::handle code,
                            nb::handle close, nb::handle qty, nb::handle tick_type,
                            nb::handle is_simulate) {
  State &h = state();
  PyObject *const held[4] = {market_type.ptr(), code.ptr(), tick_type.ptr(), is_simulate.ptr()};
  const auto bits = [](PyObject *p) { return reinterpret_cast<std::uintptr_t>(p) >> 4; };
  const std::uintptr_t mixed =
      bits(held[1]) * 31 + bits(held[0]) * 7 + bits(held[2]) * 3 + bits(held[3]);
  State::TickShape &slot = h.tick_shapes[mixed % std::size(h.tick_shapes)];
  if (!slot.shape.is_valid() || !std::equal(held, held + 4, slot.held)) {
    slot.shape = shaped_record(h.tick_shape, {{h.market_type, market_type},
                                              {h.code, code},
                                              {h.tick_type, tick_type},
                                              {h.is_simulate, is_simulate},
                                              {h.is_virtual, Py_False}});
    std::copy(held, held + 4, slot.held);
  }
  return shaped_record(slot.shape, {{h.dt, dt}, {h.close, close}, {h.qty, qty}});
}

// The code's Ticks info, made by get_init_ticks_info() when the code is new.
nb::object entry_for(nb::handle self, nb::handle store, nb::handle code) {
  nb::object entry = quotes::find_entry(store, code);
  if (entry.is_valid())
    return entry;
  nb::object fresh = sibling(self, quote_manager::get_init_ticks_info_method)();
  set_item(store, code, fresh);
  return store[code];
}

// Virtual ticks: copies of a shape holding what they take from the last tick and their fixed
// values, made when the first one is, so each copy only gets its minute.
class VirtualSource {
public:
  explicit VirtualSource(nb::handle last_tick) : last_tick(last_tick) {}

  nb::object make(int64_t minute_us) {
    const State &h = state();
    if (!shape.is_valid())
      shape = shaped_record(h.tick_shape, {{h.market_type, item(last_tick, h.market_type)},
                                           {h.code, item(last_tick, h.code)},
                                           {h.close, item(last_tick, h.close)},
                                           {h.qty, h.zero},
                                           {h.tick_type, h.zero},
                                           {h.is_simulate, Py_False},
                                           {h.is_virtual, Py_True}});
    return shaped_record(shape, {{h.dt, make_datetime(minute_us)}});
  }

private:
  nb::handle last_tick;
  nb::object shape;
};

// ---------------------------------------------------------------------------------------------
// Tick tables

// The eight typed columns of a Tick table, as (name, type) pairs of the current `pl`.
nb::list tick_schema() {
  nb::object pl = global(state().pl);
  nb::list schema;
  schema.append(nb::make_tuple("dt", pl.attr("Datetime")("us")));
  schema.append(nb::make_tuple("market_type", pl.attr("Utf8")));
  schema.append(nb::make_tuple("code", pl.attr("Utf8")));
  schema.append(nb::make_tuple("close", pl.attr("Float64")));
  schema.append(nb::make_tuple("qty", pl.attr("Int64")));
  schema.append(nb::make_tuple("tick_type", pl.attr("Int8")));
  schema.append(nb::make_tuple("is_simulate", pl.attr("Boolean")));
  schema.append(nb::make_tuple("is_virtual", pl.attr("Boolean")));
  return schema;
}

// Polars' own reading of the maps; it decides every type and every error.
nb::object build_tick_table_generic(nb::handle rows) {
  nb::object pl = global(state().pl);
  nb::object col = pl.attr("col");
  nb::list casts;
  for (nb::handle pair : tick_schema())
    casts.append(col(pair[0]).attr("cast")(pair[1]));
  // Typed from every row, not the first hundred: a float close after whole ones must not be cut.
  return pl.attr("DataFrame")(rows, nb::arg("infer_schema_length") = nb::none())
      .attr("select")(casts)
      .attr("sort")("dt", nb::arg("maintain_order") = true);
}

// The same table as polars' reading, built from typed columns in one step; an empty handle
// when a value needs polars' own conversion.
nb::object build_tick_table_direct(nb::handle rows) {
  using Kind = quotes::Column::Kind;
  if (!PyList_CheckExact(rows.ptr()))
    return nb::object();
  quotes::TickColumns cols;
  if (!cols.read(rows.ptr()))
    return nb::object();

  const size_t n = cols.dt.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(cols.dt.begin(), cols.dt.end()))
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cols.dt[a] < cols.dt[b]; });

  quotes::FrameBuilder frame(n);
  int64_t *dt = frame.add("dt", Kind::timestamp_us).values<int64_t>();
  for (size_t i = 0; i < n; ++i)
    dt[i] = cols.dt[order[i]];
  for (auto [name, texts] :
       {std::pair{"market_type", &cols.market_type}, std::pair{"code", &cols.code}}) {
    quotes::Column &column = frame.add(name, Kind::text);
    for (size_t i = 0; i < n; ++i)
      if (!column.add_text((*texts)[order[i]]))
        return nb::object();
  }
  double *close = frame.add("close", Kind::float64).values<double>();
  int64_t *qty = frame.add("qty", Kind::int64).values<int64_t>();
  int8_t *tick_type = frame.add("tick_type", Kind::int8).values<int8_t>();
  for (size_t i = 0; i < n; ++i) {
    close[i] = cols.close[order[i]];
    qty[i] = cols.qty[order[i]];
    tick_type[i] = cols.tick_type[order[i]];
  }
  for (auto [name, flags] :
       {std::pair{"is_simulate", &cols.is_simulate}, std::pair{"is_virtual", &cols.is_virtual}}) {
    quotes::Column &column = frame.add(name, Kind::boolean);
    for (size_t i = 0; i < n; ++i)
      if ((*flags)[order[i]])
        column.set_bit(i);
  }
  // Polars' sort marks "dt" as sorted; later steps may rely on the flag.
  return frame.build().attr("set_sorted")("dt");
}

// ---------------------------------------------------------------------------------------------
// Construction and the small operations

nb::list window(const char *start, const char *end) {
  nb::list pair;
  pair.append(parse_time_of_day(start));
  pair.append(parse_time_of_day(end));
  return pair;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Shared with the K-bar cache

namespace quotes {

namespace {

// The values of the eight keys of a map of eight exact-text keys in any order. Matching the keys
// here rather than by lookup runs no Python code (a key of another type could compare itself by
// its own __eq__, free the values read so far or change the list), so the borrowed values stay
// good; a map with any other key is false and goes polars' way.
bool find_keys(PyObject *row, PyObject *const keys[8], PyObject *v[8]) {
  std::fill(v, v + 8, nullptr);
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(row, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key))
      return false;
    int k = 0;
    while (k < 8 && key != keys[k] && PyUnicode_Compare(key, keys[k]) != 0)
      ++k;
    if (k == 8 || v[k])
      return false;
    v[k] = value;
  }
  return true;
}

} // namespace

bool TickColumns::read(PyObject *rows) {
  ensure_datetime_api();
  const State &h = state();
  const Py_ssize_t n = PyList_GET_SIZE(rows);
  const size_t size = static_cast<size_t>(n);
  dt.resize(size);
  market_type.resize(size);
  code.resize(size);
  close.resize(size);
  qty.resize(size);
  tick_type.resize(size);
  is_simulate.resize(size);
  is_virtual.resize(size);
  PyObject *keys[8] = {h.dt.ptr(),  h.market_type.ptr(), h.code.ptr(),        h.close.ptr(),
                       h.qty.ptr(), h.tick_type.ptr(),   h.is_simulate.ptr(), h.is_virtual.ptr()};
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *row = PyList_GET_ITEM(rows, i);
    // A map with other keys makes other columns, whose reading is polars' business.
    if (!PyDict_CheckExact(row) || PyDict_GET_SIZE(row) != 8)
      return false;
    // Maps stored by add_tick hold the interned keys in table order: walk them in place.
    PyObject *v[8];
    Py_ssize_t pos = 0;
    PyObject *key = nullptr;
    bool in_order = true;
    for (int k = 0; k < 8 && in_order; ++k)
      in_order = PyDict_Next(row, &pos, &key, &v[k]) && key == keys[k];
    if (!in_order && !find_keys(row, keys, v))
      return false;
    const size_t r = static_cast<size_t>(i);
    if (!is_naive_datetime(v[0]))
      return false;
    dt[r] = datetime_us(v[0]);
    if (!PyUnicode_CheckExact(v[1]) || !PyUnicode_CheckExact(v[2]))
      return false;
    market_type[r] = v[1];
    code[r] = v[2];
    // Floats and ints in range alike: the column is a float column whatever mix of the two it
    // holds, as polars types it from every value.
    if (PyFloat_CheckExact(v[3])) {
      close[r] = PyFloat_AS_DOUBLE(v[3]);
    } else {
      if (!PyLong_CheckExact(v[3]))
        return false;
      int overflow = 0;
      const long long c = PyLong_AsLongLongAndOverflow(v[3], &overflow);
      if (overflow)
        return false;
      close[r] = static_cast<double>(c);
    }
    if (!PyLong_CheckExact(v[4]) || !PyLong_CheckExact(v[5]))
      return false;
    int overflow = 0;
    const long long q = PyLong_AsLongLongAndOverflow(v[4], &overflow);
    if (overflow)
      return false;
    qty[r] = q;
    const long t = PyLong_AsLongAndOverflow(v[5], &overflow);
    if (overflow || t < -128 || t > 127)
      return false;
    tick_type[r] = static_cast<int8_t>(t);
    if (!PyBool_Check(v[6]) || !PyBool_Check(v[7]))
      return false;
    is_simulate[r] = v[6] == Py_True;
    is_virtual[r] = v[7] == Py_True;
  }
  return true;
}

nb::object empty_tick_table() {
  return global(state().pl).attr("DataFrame")(nb::list(), nb::arg("schema") = tick_schema());
}

nb::object build_tick_table(nb::handle rows) {
  ensure_datetime_api();
  nb::object direct = build_tick_table_direct(rows);
  return direct.is_valid() ? direct : build_tick_table_generic(rows);
}

nb::object find_entry(nb::handle store, nb::handle code) {
  if (PyDict_CheckExact(store.ptr())) {
    PyObject *found = PyDict_GetItemWithError(store.ptr(), code.ptr());
    if (!found) {
      if (PyErr_Occurred())
        throw nb::python_error();
      return nb::object();
    }
    return nb::borrow(found);
  }
  return contains(store, code) ? nb::object(store[code]) : nb::object();
}

nb::object move_pending_ticks(nb::handle self, nb::handle code) {
  const State &h = state();
  nb::object entry = find_entry(self.attr(h.ticks), code);
  if (!entry.is_valid())
    return nb::object();
  nb::object poped = entry[h.ticks];
  if (!truth(poped))
    return nb::object();
  nb::object old_ticks = entry[h.old_ticks];
  if (!PyList_CheckExact(old_ticks.ptr()) || !PyList_CheckExact(poped.ptr())) {
    old_ticks.attr("extend")(poped);
    entry[h.ticks] = nb::list();
    return poped;
  }
  // The empty list takes the place of the pending one before the ticks move: making it may run a
  // collection and so another thread's add_tick, whose tick must land in a list that is kept.
  entry[h.ticks] = nb::list();
  const Py_ssize_t end = PyList_GET_SIZE(old_ticks.ptr());
  if (PyList_SetSlice(old_ticks.ptr(), end, end, poped.ptr()) < 0) {
    nb::python_error failed; // no Python ran since the swap: the ticks go back as they were
    entry[h.ticks] = poped;
    throw failed;
  }
  return poped;
}

} // namespace quotes

// ---------------------------------------------------------------------------------------------
// Method bodies

namespace quote_manager {

nb::object add_tick(const Call &c) {
  const State &h = state();
  ensure_datetime_api();
  PyObject *tick = c[0].ptr();
  const refusals::TickValues checked_values = refusals::check_tick_values(c[0]);
  const Stamp ts = local_stamp(item(tick, h.timestamp));
  nb::object code = item(tick, h.code);
  nb::object entry = entry_for(c.self, attr(c.self, h.ticks), code);
  nb::object last_tick = item(entry, h.last_tick);

  // Nothing reaches the entry before every key has been read, so a failure stores nothing.
  std::vector<nb::object> virtual_ticks;
  nb::object market_type;
  Windows windows;
  bool have_windows = false;
  if (!last_tick.is_none()) {
    const int64_t last_us = datetime_us(item(last_tick, h.dt));
    if (cal::missing_kbar_count(last_us, ts.us) > 1) {
      market_type = item(tick, h.market_type);
      windows = read_windows(c.self, market_type);
      have_windows = true;
      const bool is_future = same_or_equal(market_type, h.Future);
      nb::object holidays = attr(c.self, h.holiday_search_set);
      VirtualSource source(last_tick);
      cal::fill_gap(
          last_us, ts.us, is_future, windows.data(), windows.size(),
          [&](int64_t day) { return is_holiday(holidays, day); },
          [&](int64_t minute_us) { virtual_ticks.push_back(source.make(minute_us)); });
    }
  }

  if (!market_type.is_valid())
    market_type = item(tick, h.market_type);
  nb::object close = checked_values.close.is_valid() ? checked_values.close : item(tick, h.close);
  nb::object qty = checked_values.qty.is_valid() ? checked_values.qty : item(tick, h.qty);
  nb::object tick_type = item(tick, h.tick_type);
  nb::object is_simulate = item(tick, h.is_simulate);
  if (!have_windows)
    windows = read_windows(c.self, market_type);
  const int64_t stored_us = cal::clamp(ts.us, windows.data(), windows.size());
  nb::object dt = stored_us == ts.us ? ts.dt : make_datetime(stored_us);
  nb::object real = real_tick_record(dt, market_type, code, close, qty, tick_type, is_simulate);

  refusals::warn_unknown_market_type(c.self, code, market_type, last_tick);
  set_item(entry, h.last_tick, real);
  nb::object pending = item(entry, h.ticks);
  if (PyList_CheckExact(pending.ptr())) {
    for (const nb::object &t : virtual_ticks)
      append(pending, t);
    append(pending, real);
  } else {
    nb::list batch;
    for (const nb::object &t : virtual_ticks)
      batch.append(t);
    batch.append(real);
    pending.attr("extend")(batch);
  }
  return nb::none();
}

nb::object poped_tick_to_df(const Call &c) {
  nb::object moved = quotes::move_pending_ticks(c.self, c[0]);
  return moved.is_valid() ? quotes::build_tick_table(moved) : quotes::empty_tick_table();
}

nb::object poped_old_ticks_to_df(const Call &c) {
  nb::object entry = quotes::find_entry(attr(c.self, state().ticks), c[0]);
  if (!entry.is_valid())
    return quotes::empty_tick_table();
  nb::object old_ticks = entry[state().old_ticks];
  return truth(old_ticks) ? quotes::build_tick_table(old_ticks) : quotes::empty_tick_table();
}

nb::object init(const Call &c) {
  zone_notice::warn_once_if_not_taipei();
  const State &s = state();
  nb::object path = global(s.os).attr("path");
  nb::object file = path.attr("join")(global(s.static_dir), "holidays_search_from_2017.csv");
  nb::object holidays = global(s.pl).attr("read_csv")(file, nb::arg("has_header") = true);
  nb::object dates = holidays[nb::str("Date")];
  c.self.attr("holiday_search_set") = checked(PySet_New(dates.ptr()));
  c.self.attr("ticks") = nb::dict();

  nb::list stock, future;
  stock.append(window("13:30:00", "23:59:59"));
  stock.append(window("00:00:00", "08:59:59"));
  future.append(window("13:45:00", "14:59:59"));
  future.append(window("05:00:00", "08:44:59"));
  nb::dict not_trade_times;
  not_trade_times["Stock"] = stock;
  not_trade_times["Future"] = future;
  c.self.attr("not_trade_times") = not_trade_times;
  c.self.attr(quotes::kbar_positions_attr) = nb::dict();
  return nb::none();
}

nb::object get_init_ticks_info(const Call &) {
  const State &h = state();
  nb::dict info;
  info[h.ticks] = nb::list();
  info[h.old_ticks] = nb::list();
  info[h.last_tick] = nb::none();
  info[h.cached_kbars] = nb::dict();
  return info;
}

nb::object get_empty_tick_df(const Call &) { return quotes::empty_tick_table(); }

nb::object clear_ticks(const Call &c) {
  c.self.attr("ticks") = nb::dict();
  c.self.attr(quotes::kbar_positions_attr) = nb::dict();
  return nb::none();
}

const MethodDef init_method{.cls = "QuoteManager", .name = "__init__", .body = init};
const MethodDef get_init_ticks_info_method{
    .cls = "QuoteManager",
    .name = "get_init_ticks_info",
    .summary = "取得 ticks 的初始資訊",
    .body = get_init_ticks_info,
};
const MethodDef get_empty_tick_df_method{
    .cls = "QuoteManager",
    .name = "get_empty_tick_df",
    .summary = "取得空的 Tick DataFrame",
    .returns = "pl.DataFrame",
    .returns_doc = "空的 Tick DataFrame",
    .body = get_empty_tick_df,
};
const MethodDef clear_ticks_method{
    .cls = "QuoteManager",
    .name = "clear_ticks",
    .summary = "清空 ticks",
    .body = clear_ticks,
};
const MethodDef add_tick_method{
    .cls = "QuoteManager",
    .name = "add_tick",
    .summary = "將 Tick 資料加入到 ticks 中",
    .params = {{"tick", "Dict[str, Any]", Check::dict, Default::required, "Tick 資料", "dict"}},
    .body = add_tick,
};
const MethodDef poped_tick_to_df_method{
    .cls = "QuoteManager",
    .name = "poped_tick_to_df",
    .summary = "將 ticks 中的資料轉換為 DataFrame 並清空 ticks",
    .params = {params::code},
    .returns = "pl.DataFrame",
    .returns_doc = "Tick DataFrame",
    .body = poped_tick_to_df,
};
const MethodDef poped_old_ticks_to_df_method{
    .cls = "QuoteManager",
    .name = "poped_old_ticks_to_df",
    .summary = "將 old_ticks 中的資料轉為 DataFrame",
    .params = {params::code},
    .returns = "pl.DataFrame",
    .returns_doc = "Tick DataFrame",
    .body = poped_old_ticks_to_df,
};

} // namespace quote_manager
} // namespace pos
