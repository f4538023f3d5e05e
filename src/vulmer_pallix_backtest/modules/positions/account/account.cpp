// Positions: account members, fee settings, the trade journal, latest ticks and the capital.
#include "account/positions.hpp"
#include "frame/method.hpp"
#include "frame/params.hpp"
#include "host/host.hpp"
#include "host/local_time.hpp"

#include <vector>

namespace pos::positions {
namespace {

nb::dict slippage_side(const char *direction) {
  nb::dict side;
  side["tick_count"] = 3;
  side["direction"] = direction;
  return side;
}

nb::dict fee_family(double fee, double tax) {
  nb::dict family;
  family["fee"] = fee;
  family["tax"] = tax;
  family["per_trade_cost"] = 10;
  nb::dict slippage;
  slippage["buy"] = slippage_side("up");
  slippage["sell"] = slippage_side("down");
  family["slippage"] = slippage;
  return family;
}

nb::dict default_fee_settings() {
  nb::dict settings;
  settings["stock"] = fee_family(0.001425, 0.003);
  settings["future"] = fee_family(0.00002, 0.00002);
  return settings;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Method bodies

nb::object init_account_info(const Call &) {
  nb::dict info;
  for (const char *key : {"entry_times", "cover_times", "receive_amount", "payable_amount",
                          "net_profit", "extra_fee", "profit"})
    info[key] = 0;
  return info;
}

nb::object init(const Call &c) {
  nb::handle self = c.self;
  nb::object queue_type = global(state().queue).attr("Queue");
  self.attr("positions") = nb::dict();
  self.attr("trade_records") = nb::list();
  self.attr("product_type_mapper") = nb::dict();
  self.attr("current_tick_infos") = nb::dict();
  self.attr("fetch_position_queue") = queue_type();
  self.attr("finish_fetch_position_queue") = queue_type();
  self.attr("wait_fetch_position_response_flag") = false;
  nb::object capital = nb::int_(100000);
  self.attr("initial_capital") = capital;
  self.attr("current_capital") = capital;
  nb::dict report;
  report["profit"] = 0;
  report["rows"] = nb::list();
  self.attr("_profit_report") = report;
  self.attr("_fee_settings") = default_fee_settings();
  self.attr("_account_infos") = nb::dict();
  return nb::none();
}

nb::object make_trade_record(const Call &c) {
  nb::object dt = local_datetime(c[5]);
  nb::dict record;
  record["trade_id"] = c[0];
  record["code"] = c[1];
  record["action"] = c[2];
  record["quantity"] = c[3];
  record["price"] = c[4];
  record["dt"] = dt.attr("strftime")("%Y-%m-%d %H:%M:%S.%f");
  record["trade_status"] = c[6];
  return record;
}

nb::object fee_settings(const Call &c) { return c.self.attr("_fee_settings"); }

nb::object reset_fee_settings(const Call &c) {
  c.self.attr("_fee_settings") = default_fee_settings();
  return nb::none();
}

namespace {

bool is_text(nb::handle value, const char *a, const char *b) {
  if (!PyUnicode_Check(value.ptr()))
    return false;
  return PyUnicode_CompareWithASCIIString(value.ptr(), a) == 0 ||
         PyUnicode_CompareWithASCIIString(value.ptr(), b) == 0;
}

} // namespace

nb::object update_fee_settings(const Call &c) {
  nb::handle setting_type = c[0], action = c[1], direction = c[6];
  nb::object settings = c.self.attr("_fee_settings");
  if (!contains(settings, setting_type))
    raise(PyExc_ValueError, "不支援的商品類型: %S", setting_type.ptr());
  nb::object entry = settings[setting_type];
  if (!c[2].is_none())
    entry["fee"] = c[2];
  if (!c[3].is_none())
    entry["tax"] = c[3];
  if (!c[4].is_none())
    entry["per_trade_cost"] = c[4];
  if (is_text(action, "buy", "sell")) {
    nb::object side = entry["slippage"][action];
    if (!c[5].is_none())
      side["tick_count"] = c[5];
    if (is_text(direction, "up", "down"))
      side["direction"] = direction;
  }
  return nb::none();
}

nb::object set_current_tick(const Call &c) {
  nb::object code = c[0][state().code];
  c.self.attr("current_tick_infos")[code] = c[0];
  return nb::none();
}

nb::object add_trade_record(const Call &c) {
  nb::object record =
      sibling(c.self, make_trade_record_method)(c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
  append(c.self.attr("trade_records"), record);
  return nb::none();
}

nb::object set_initial_capital(const Call &c) {
  c.self.attr("initial_capital") = c[0];
  c.self.attr("current_capital") = c[0];
  return nb::none();
}

nb::object fetch_account_balance(const Call &c) { return attr(c.self, state().current_capital); }

nb::object fetch_margin(const Call &c) { return attr(c.self, state().current_capital); }

namespace {
// Defined before the records that copy it.
const std::vector<Param> kTradeRecordParams = {
    {"trade_id", "str", Check::str, Default::required, "交易編號"},
    params::code,
    params::action,
    params::quantity,
    params::price,
    {"timestamp", "float", Check::float_, Default::required, "時間戳記"},
    {"trade_status", "Literal['Order', 'Deal', 'Cancel']", Check::none, Default::required,
     "交易狀態", "str"},
};
} // namespace

const MethodDef init_method{
    .cls = "Positions",
    .name = "__init__",
    .summary = "Position Module",
    .body = init,
    .args_doc = false,
};
const MethodDef init_account_info_method{
    .cls = "Positions",
    .name = "__init_account_info",
    .body = init_account_info,
};
const MethodDef make_trade_record_method{
    .cls = "Positions",
    .name = "__make_trade_record",
    .summary = "建立交易紀錄",
    .params = kTradeRecordParams,
    .returns = "Dict[str, Any]",
    .returns_doc = "交易紀錄",
    .body = make_trade_record,
};
const MethodDef fee_settings_method{
    .cls = "Positions",
    .name = "fee_settings",
    .summary = "取得手續費設定",
    .returns = "Dict[str, Any]",
    .returns_doc = "手續費設定",
    .body = fee_settings,
    .property = true,
};
const MethodDef reset_fee_settings_method{
    .cls = "Positions",
    .name = "reset_fee_settings",
    .summary = "重置手續費設定",
    .body = reset_fee_settings,
};
const MethodDef update_fee_settings_method{
    .cls = "Positions",
    .name = "update_fee_settings",
    .summary = "設定手續費設定",
    .params =
        {
            {"setting_type", "Literal['stock', 'future']", Check::none, Default::required,
             "設定的商品類型", "str"},
            {"action", "Literal['buy', 'sell']", Check::none, Default::none, "買賣方向", "str"},
            {"fee", "float", Check::float_or_none, Default::none, "手續費率"},
            {"tax", "float", Check::float_or_none, Default::none, "交易稅率"},
            {"per_trade_cost", "int", Check::int_or_none, Default::none, "每筆交易的固定成本"},
            {"tick_count", "int", Check::int_or_none, Default::none, "滑價的 tick 數"},
            {"direction", "Literal['up', 'down']", Check::none, Default::none, "滑價方向", "str"},
        },
    .body = update_fee_settings,
};
const MethodDef set_current_tick_method{
    .cls = "Positions",
    .name = "set_current_tick",
    .summary = "設定目前的 Tick 資訊",
    .params = {{"tick", "Dict[str, Any]", Check::dict, Default::required, "Tick 資訊", "dict"}},
    .body = set_current_tick,
};
const MethodDef add_trade_record_method{
    .cls = "Positions",
    .name = "add_trade_record",
    .summary = "加入交易紀錄",
    .params = kTradeRecordParams,
    .body = add_trade_record,
};
const MethodDef set_initial_capital_method{
    .cls = "Positions",
    .name = "set_initial_capital",
    .summary = "設定初始資金",
    .params = {{"capital", "int", Check::int_, Default::required, "初始資金"}},
    .body = set_initial_capital,
};
const MethodDef fetch_account_balance_method{
    .cls = "Positions",
    .name = "fetch_account_balance",
    .summary = "取得帳戶餘額",
    .body = fetch_account_balance,
};
const MethodDef fetch_margin_method{
    .cls = "Positions",
    .name = "fetch_margin",
    .summary = "取得保證金",
    .returns = "float",
    .returns_doc = "保證金",
    .body = fetch_margin,
};

} // namespace pos::positions
