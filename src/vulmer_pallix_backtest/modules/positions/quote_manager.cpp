// QuoteManager: the trading calendar and the per-code tick store.
#include "host.hpp"
#include "method.hpp"

namespace pos {
namespace {

// The eight typed columns of a Tick table, as (name, type) pairs of the current `pl`.
nb::list tick_schema() {
  nb::object pl = global("pl");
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

nb::object parse_time_of_day(const char *text) {
  return global("datetime").attr("strptime")(text, "%H:%M:%S").attr("time")();
}

nb::list window(const char *start, const char *end) {
  nb::list pair;
  pair.append(parse_time_of_day(start));
  pair.append(parse_time_of_day(end));
  return pair;
}

nb::object qm_init(const Call &c) {
  nb::object path = global("os").attr("path");
  nb::object file = path.attr("join")(global("static_dir"), "holidays_search_from_2017.csv");
  nb::object holidays = global("pl").attr("read_csv")(file, nb::arg("has_header") = true);
  nb::object dates = holidays[nb::str("Date")];
  PyObject *set = PySet_New(dates.ptr());
  if (!set)
    throw nb::python_error();
  c.self.attr("holiday_search_set") = nb::steal(set);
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
  return nb::none();
}

nb::object qm_get_init_ticks_info(const Call &) {
  Host &h = host();
  nb::dict info;
  info[h.ticks] = nb::list();
  info[h.old_ticks] = nb::list();
  info[h.last_tick] = nb::none();
  info[h.cached_kbars] = nb::dict();
  return info;
}

nb::object qm_get_empty_tick_df(const Call &) {
  return global("pl").attr("DataFrame")(nb::list(), nb::arg("schema") = tick_schema());
}

nb::object qm_clear_ticks(const Call &c) {
  c.self.attr("ticks") = nb::dict();
  return nb::none();
}

const MethodDef kInit{"QuoteManager", "__init__", nullptr, {}, nullptr, nullptr, nullptr, qm_init};
const MethodDef kGetInitTicksInfo{
    "QuoteManager", "get_init_ticks_info",   "取得 ticks 的初始資訊", {}, nullptr, nullptr,
    nullptr,        qm_get_init_ticks_info};
const MethodDef kGetEmptyTickDf{"QuoteManager",       "get_empty_tick_df",
                                "取得空的 Tick DataFrame", {},
                                nullptr,              "pl.DataFrame",
                                "空的 Tick DataFrame",     qm_get_empty_tick_df};
const MethodDef kClearTicks{
    "QuoteManager", "clear_ticks", "清空 ticks", {}, nullptr, nullptr, nullptr, qm_clear_ticks};

const Register r1{kInit}, r2{kGetInitTicksInfo}, r3{kGetEmptyTickDf}, r4{kClearTicks};

} // namespace
} // namespace pos
