// K-bars from tick tables: polars' aggregation, and the same bars made natively from the stored
// maps, with their rendered tables.
#include "quotes/kbars.hpp"

#include "frame/method.hpp"
#include "host/host.hpp"
#include "host/local_time.hpp"
#include "quotes/frames.hpp"
#include "quotes/quotes.hpp"

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <string_view>

namespace pos::quotes {

namespace {

const char *const kUnits[] = {"m", "h", "d", "w", "mo", "q", "y"};

nb::object both(nb::handle a, nb::handle b) { return checked(PyNumber_And(a.ptr(), b.ptr())); }

nb::list names(const char *a, const char *b) {
  nb::list out;
  out.append(a);
  out.append(b);
  return out;
}

} // namespace

nb::object aggregate(nb::handle tick_df) {
  nb::object col = global(state().pl).attr("col");
  nb::list aggs;
  aggs.append(col("close").attr("first")().attr("alias")("Open"));
  aggs.append(col("close").attr("max")().attr("alias")("High"));
  aggs.append(col("close").attr("min")().attr("alias")("Low"));
  aggs.append(col("close").attr("last")().attr("alias")("Close"));
  aggs.append(col("qty").attr("sum")().attr("alias")("Volume"));
  nb::dict renames;
  renames["kbar_time"] = "dt";
  return tick_df.attr("group_by")(names("kbar_time", "code"))
      .attr("agg")(aggs)
      .attr("rename")(renames);
}

nb::object with_bar_time(nb::handle tick_df, nb::handle every) {
  nb::object pl = global(state().pl);
  nb::object dt = pl.attr("col")("dt");
  return tick_df.attr("with_columns")(
      dt.attr("cast")(pl.attr("Datetime")("us")),
      dt.attr("dt").attr("truncate")(every).attr("alias")("kbar_time"));
}

nb::object update_bars(nb::handle cached, nb::handle tick_df) {
  nb::object col = global(state().pl).attr("col");
  nb::object last_dt = cached[nb::str("dt")].attr("max")();
  nb::object completed = cached.attr("filter")(compare(col("dt"), last_dt, Py_LT));
  nb::object last_bar = cached.attr("filter")(compare(col("dt"), last_dt, Py_EQ));
  nb::object keep =
      both(compare(col("kbar_time"), last_dt, Py_GE), col("is_simulate").attr("ne")(true));
  nb::object bars = aggregate(tick_df.attr("filter")(keep));
  nb::list aggs;
  aggs.append(col("Open").attr("first")());
  aggs.append(col("High").attr("max")());
  aggs.append(col("Low").attr("min")());
  aggs.append(col("Close").attr("last")());
  aggs.append(col("Volume").attr("sum")());
  // The cached row comes first in its group, so the merged bar keeps its "Open".
  nb::object merged =
      last_bar.attr("vstack")(bars).attr("group_by")(names("dt", "code")).attr("agg")(aggs);
  return completed.attr("vstack")(merged);
}

// ---------------------------------------------------------------------------------------------
// Native bars: the same tables computed from the stored maps, for one code without NaN prices

namespace {

// Fewer finished rows than this are rendered again by each update rather than made a level.
constexpr size_t kLevelRows = 64;

// A state holding `rows`, all but the last finished.
std::unique_ptr<BarState> state_of_rows(std::vector<bars::Bar> rows, nb::object code) {
  auto state = std::make_unique<BarState>();
  state->open = rows.back();
  rows.pop_back();
  state->finished = rows.size();
  state->store = std::make_shared<RowStore>(RowStore{std::move(rows)});
  state->code = std::move(code);
  return state;
}

} // namespace

std::optional<bars::Interval> native_interval(nb::handle unit, nb::handle freq) {
  if (!PyUnicode_CheckExact(unit.ptr()))
    return std::nullopt;
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(unit.ptr(), &size);
  if (!text)
    throw nb::python_error();
  const std::optional<bars::Unit> parsed =
      bars::parse_unit(std::string_view(text, static_cast<size_t>(size)));
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(freq.ptr(), &overflow);
  if (!parsed || overflow)
    return std::nullopt;
  return bars::make_interval(*parsed, count);
}

void check_first_bucket(const bars::Interval &interval, int64_t earliest_us, nb::handle every) {
  if (!bars::bucket_start(interval, earliest_us))
    raise(PyExc_ValueError, "K 線頻率過大, K 棒起點超出可表示的時間範圍: %S", every.ptr());
}

void check_first_bucket(const std::optional<bars::Interval> &interval, nb::handle tick_table,
                        nb::handle every) {
  if (!interval)
    return;
  nb::object earliest = tick_table.attr("get_column")("dt").attr("min")();
  if (!earliest.is_none())
    check_first_bucket(*interval, datetime_us(earliest), every);
}

namespace {

bool same_text(PyObject *a, PyObject *b) {
  if (a == b)
    return true;
  const int cmp = PyUnicode_Compare(a, b);
  if (cmp == -1 && PyErr_Occurred())
    throw nb::python_error();
  return cmp == 0;
}

// Whether the text has a UTF-8 form, which a rendered table needs.
bool encodable(PyObject *text) {
  if (PyUnicode_AsUTF8AndSize(text, nullptr))
    return true;
  PyErr_Clear();
  return false;
}

// The ticks of `cols` in the order of polars' stable sort by time, simulated ones left out
// when asked; false when some tick carries another code.
bool sorted_points(const quotes::TickColumns &cols, PyObject *code, bool skip_simulated,
                   std::vector<bars::TickPoint> &points) {
  const size_t n = cols.dt.size();
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  if (!std::is_sorted(cols.dt.begin(), cols.dt.end()))
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return cols.dt[a] < cols.dt[b]; });
  points.reserve(n);
  for (size_t i : order) {
    if (skip_simulated && cols.is_simulate[i])
      continue;
    if (!same_text(cols.code[i], code))
      return false;
    points.push_back(bars::TickPoint{cols.dt[i], cols.close[i], cols.qty[i]});
  }
  return true;
}

// The table of the rows [begin, end) of `state` followed by `tail`, without the sorted flag.
nb::object render_rows(const BarState &state, size_t begin, size_t end,
                       const std::vector<bars::Bar> &tail) {
  using Kind = quotes::Column::Kind;
  const size_t head = end - begin;
  const size_t n = head + tail.size();
  Py_ssize_t size = 0;
  const char *code = PyUnicode_AsUTF8AndSize(state.code.ptr(), &size);
  if (!code)
    throw nb::python_error();
  quotes::FrameBuilder frame(n);
  int64_t *dt = frame.add("dt", Kind::timestamp_us).values<int64_t>();
  quotes::Column &codes = frame.add("code", Kind::text);
  double *open = frame.add("Open", Kind::float64).values<double>();
  double *high = frame.add("High", Kind::float64).values<double>();
  double *low = frame.add("Low", Kind::float64).values<double>();
  double *close = frame.add("Close", Kind::float64).values<double>();
  int64_t *volume = frame.add("Volume", Kind::int64).values<int64_t>();
  // The rows are copied out before polars runs: the store may grow once other threads can run.
  for (size_t i = 0; i < n; ++i) {
    const bars::Bar &bar = i < head ? state.row(begin + i) : tail[i - head];
    dt[i] = bar.dt;
    codes.add_text(code, static_cast<size_t>(size));
    open[i] = bar.open;
    high[i] = bar.high;
    low[i] = bar.low;
    close[i] = bar.close;
    volume[i] = bar.volume;
  }
  return frame.build();
}

// The table flagged as sorted by "dt", as polars' sort leaves it. The flag goes on the series:
// DataFrame.set_sorted takes a trip through the lazy engine that costs more than the update.
nb::object sorted_by_dt(nb::handle table) {
  nb::object dt = table.attr("get_column")("dt").attr("set_sorted")();
  nb::object out = table.attr("clone")();
  out.attr("replace_column")(0, dt);
  return out;
}

// Makes the finished rows levels once enough of them wait, merging each level into the one
// below while that one is no larger, so every row is rendered about log2(rows) times over the
// life of the key and the stacked table keeps few chunks.
void freeze(BarState &state) {
  const size_t start = state.frozen(), limit = state.finished;
  if (limit < start + kLevelRows)
    return;
  state.levels.push_back(Level{limit, render_rows(state, start, limit, {})});
  while (state.levels.size() >= 2) {
    const size_t n = state.levels.size();
    const size_t below = n >= 3 ? state.levels[n - 3].end : 0;
    const size_t lower = state.levels[n - 2].end - below;
    const size_t upper = state.levels[n - 1].end - state.levels[n - 2].end;
    if (lower > upper)
      break;
    state.levels.pop_back();
    state.levels.back() = Level{limit, render_rows(state, below, limit, {})};
  }
  nb::object stacked = state.levels.front().table;
  for (size_t i = 1; i < state.levels.size(); ++i)
    stacked = stacked.attr("vstack")(state.levels[i].table);
  state.stacked = stacked;
}

// The table of all rows of `state`: its levels and the rows after them.
nb::object render_update(BarState &state) {
  freeze(state);
  nb::object recent = render_rows(state, state.frozen(), state.finished, {state.open});
  return sorted_by_dt(state.stacked.is_valid() ? state.stacked.attr("vstack")(recent) : recent);
}

} // namespace

NativeResult native_full_build(nb::handle history, const bars::Interval &interval,
                               nb::handle every) {
  if (!PyList_CheckExact(history.ptr()) || PyList_GET_SIZE(history.ptr()) == 0)
    return {};
  quotes::TickColumns cols;
  if (!cols.read(history.ptr()))
    return {};
  if (!encodable(cols.code[0]))
    return {};
  nb::object code = nb::borrow(cols.code[0]);
  check_first_bucket(interval, *std::min_element(cols.dt.begin(), cols.dt.end()), every);
  std::vector<bars::TickPoint> points;
  std::vector<bars::Bar> rows;
  if (!sorted_points(cols, code.ptr(), false, points) ||
      !bars::fold_ticks(rows, interval, points.data(), points.size()))
    return {};
  std::unique_ptr<BarState> state = state_of_rows(std::move(rows), std::move(code));
  nb::object table = sorted_by_dt(render_rows(*state, 0, state->size(), {}));
  // All rows but the last are final, and the table already holds them.
  if (const size_t done = state->finished; done > 0) {
    state->levels.push_back(Level{done, table.attr("slice")(0, done)});
    state->stacked = state->levels.back().table;
  }
  return {table, std::move(state)};
}

std::unique_ptr<BarState> state_from_table(nb::handle table) {
  nb::object pl = global(state().pl);
  // A frame subclass may answer with anything: only exact lists are read, as owned copies, since
  // the comparisons and conversions below can run Python code.
  auto owned_list = [](nb::object value) -> nb::tuple {
    if (!PyList_CheckExact(value.ptr()))
      return nb::tuple();
    return nb::steal<nb::tuple>(checked(PyList_AsTuple(value.ptr())).release());
  };
  nb::tuple columns = owned_list(table.attr("columns"));
  const char *expected[] = {"dt", "code", "Open", "High", "Low", "Close", "Volume"};
  if (!columns.is_valid() || columns.size() != 7)
    return nullptr;
  for (size_t i = 0; i < 7; ++i)
    if (!PyUnicode_Check(columns[i].ptr()) ||
        PyUnicode_CompareWithASCIIString(columns[i].ptr(), expected[i]) != 0)
      return nullptr;
  nb::tuple types = owned_list(table.attr("dtypes"));
  if (!types.is_valid() || types.size() != 7)
    return nullptr;
  nb::object want[] = {pl.attr("Datetime")("us"), pl.attr("Utf8"),    pl.attr("Float64"),
                       pl.attr("Float64"),        pl.attr("Float64"), pl.attr("Float64"),
                       pl.attr("Int64")};
  for (size_t i = 0; i < 7; ++i) {
    if (!same_or_equal(types[i], want[i]))
      return nullptr;
  }
  nb::object nulls = table.attr("null_count")().attr("row")(0);
  for (nb::handle count : nulls)
    if (!PyLong_CheckExact(count.ptr()) || nb::cast<long long>(count) != 0)
      return nullptr;
  nb::object codes = table[nb::str("code")];
  nb::object unique = codes.attr("n_unique")();
  if (!PyLong_CheckExact(unique.ptr()) || nb::cast<long long>(unique) != 1)
    return nullptr;
  nb::object code = codes.attr("__getitem__")(0);
  if (!PyUnicode_CheckExact(code.ptr()) || !encodable(code.ptr()))
    return nullptr;
  nb::object int64 = pl.attr("Int64");
  auto values = [&](const char *name, bool as_int) {
    nb::object series = table[nb::str(name)];
    return owned_list((as_int ? series.attr("cast")(int64) : series).attr("to_list")());
  };
  nb::tuple dt = values("dt", true), open = values("Open", false), high = values("High", false),
            low = values("Low", false), close = values("Close", false),
            volume = values("Volume", false);
  for (const nb::tuple *column : {&dt, &open, &high, &low, &close, &volume})
    if (!column->is_valid() || column->size() != dt.size())
      return nullptr;
  const size_t n = dt.size();
  std::vector<bars::Bar> rows(n);
  auto exact_int = [](nb::handle v) { return PyLong_CheckExact(v.ptr()); };
  auto exact_float = [](nb::handle v) { return PyFloat_CheckExact(v.ptr()); };
  for (size_t i = 0; i < n; ++i) {
    if (!exact_int(dt[i]) || !exact_float(open[i]) || !exact_float(high[i]) ||
        !exact_float(low[i]) || !exact_float(close[i]) || !exact_int(volume[i]))
      return nullptr;
    bars::Bar &bar = rows[i];
    bar.dt = nb::cast<int64_t>(dt[i]);
    bar.open = PyFloat_AS_DOUBLE(open[i].ptr());
    bar.high = PyFloat_AS_DOUBLE(high[i].ptr());
    bar.low = PyFloat_AS_DOUBLE(low[i].ptr());
    bar.close = PyFloat_AS_DOUBLE(close[i].ptr());
    bar.volume = nb::cast<int64_t>(volume[i]);
    if (i > 0 && bar.dt <= rows[i - 1].dt)
      return nullptr;
  }
  return n > 0 ? state_of_rows(std::move(rows), std::move(code)) : nullptr;
}

namespace {

// The store the next state of `from` appends its newly finished rows to: the shared one while
// no other state has grown it past `from`, else a copy of the rows `from` holds.
std::shared_ptr<RowStore> store_to_extend(const BarState &from) {
  if (from.store->rows.size() == from.finished)
    return from.store;
  const auto begin = from.store->rows.begin();
  return std::make_shared<RowStore>(
      RowStore{std::vector<bars::Bar>(begin, begin + static_cast<std::ptrdiff_t>(from.finished))});
}

} // namespace

NativeResult native_update(const BarState &from, nb::handle rows, const bars::Interval &interval,
                           nb::handle every) {
  if (!PyList_CheckExact(rows.ptr()))
    return {};
  quotes::TickColumns cols;
  if (!cols.read(rows.ptr()))
    return {};
  if (!cols.dt.empty())
    check_first_bucket(interval, *std::min_element(cols.dt.begin(), cols.dt.end()), every);
  std::vector<bars::TickPoint> points;
  if (!sorted_points(cols, from.code.ptr(), true, points))
    return {};
  std::vector<bars::Bar> tail{from.open};
  if (!bars::fold_ticks(tail, interval, points.data(), points.size()))
    return {};
  auto next = std::make_unique<BarState>(from);
  next->open = tail.back();
  tail.pop_back();
  if (!tail.empty()) {
    next->store = store_to_extend(from);
    next->store->rows.insert(next->store->rows.end(), tail.begin(), tail.end());
    next->finished += tail.size();
  }
  try {
    nb::object table = render_update(*next);
    return {table, std::move(next)};
  } catch (...) {
    // The rows this state added go again, unless another state has grown the store since.
    if (next->store->rows.size() == next->finished)
      next->store->rows.resize(from.finished);
    throw;
  }
}

bool known_unit(nb::handle unit) {
  if (PyUnicode_CheckExact(unit.ptr())) {
    for (const char *u : kUnits)
      if (PyUnicode_CompareWithASCIIString(unit.ptr(), u) == 0)
        return true;
    return false;
  }
  for (const char *u : kUnits)
    if (same_or_equal(nb::str(u), unit))
      return true;
  return false;
}

void check_freq(nb::handle unit, nb::handle freq) {
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(freq.ptr(), &overflow);
  if (value == -1 && PyErr_Occurred())
    throw nb::python_error();
  // A count below one would make polars' truncation a no-op or an error.
  if (overflow < 0 || (overflow == 0 && value < 1))
    raise(PyExc_ValueError, "K 線頻率必須為正整數: %S", freq.ptr());
  // A bucket whose length does not fit 64 bits of microseconds or months truncates nothing, and
  // polars would answer with one bar per tick.
  if (overflow > 0 || (PyUnicode_CheckExact(unit.ptr()) && !native_interval(unit, freq)))
    raise(PyExc_ValueError, "K 線頻率過大: %S", freq.ptr());
}

} // namespace pos::quotes

namespace pos::quote_manager {

nb::object aggregate_kbar(const Call &c) { return quotes::aggregate(c[0]); }

const MethodDef aggregate_kbar_method{
    .cls = "QuoteManager",
    .name = "aggregate_kbar",
    .summary = "將 Tick 資料聚合成 K 棒資料 (tick_df 已包含 kbar_time 欄位)",
    .params = {{"tick_df", "pl.DataFrame", Check::none, Default::required,
                "含 kbar_time 欄位的 Tick DataFrame"}},
    .returns = "pl.DataFrame",
    .returns_doc = "K 棒資料",
    .body = aggregate_kbar,
};

} // namespace pos::quote_manager
