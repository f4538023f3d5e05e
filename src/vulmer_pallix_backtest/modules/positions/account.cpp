// Positions: account members, fee settings, the trade journal, latest ticks and the capital.
#include "host.hpp"
#include "local_time.hpp"
#include "method.hpp"

namespace pos {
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

nb::object init_account_info(const Call &) {
  nb::dict info;
  for (const char *key : {"entry_times", "cover_times", "receive_amount", "payable_amount",
                          "net_profit", "extra_fee", "profit"})
    info[key] = 0;
  return info;
}

nb::object positions_init(const Call &c) {
  nb::handle self = c.self;
  nb::object queue_type = global("queue").attr("Queue");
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

bool is_text(nb::handle value, const char *a, const char *b) {
  if (!PyUnicode_Check(value.ptr()))
    return false;
  return PyUnicode_CompareWithASCIIString(value.ptr(), a) == 0 ||
         PyUnicode_CompareWithASCIIString(value.ptr(), b) == 0;
}

nb::object update_fee_settings(const Call &c) {
  nb::handle setting_type = c[0], action = c[1], direction = c[6];
  nb::object settings = c.self.attr("_fee_settings");
  int known = PySequence_Contains(settings.ptr(), setting_type.ptr());
  if (known < 0)
    throw nb::python_error();
  if (!known)
    raise_with_value(PyExc_ValueError, "不支援的商品類型: ", setting_type);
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
  nb::object code = c[0][host().code];
  c.self.attr("current_tick_infos")[code] = c[0];
  return nb::none();
}

nb::object add_trade_record(const Call &c) {
  nb::object record = c.self.attr("_Positions__make_trade_record")(c[0], c[1], c[2], c[3], c[4],
                                                                  c[5], c[6]);
  nb::list records = nb::borrow<nb::list>(c.self.attr("trade_records"));
  records.append(record);
  return nb::none();
}

nb::object set_initial_capital(const Call &c) {
  c.self.attr("initial_capital") = c[0];
  c.self.attr("current_capital") = c[0];
  return nb::none();
}

nb::object current_capital(const Call &c) { return c.self.attr("current_capital"); }

#define TRADE_RECORD_PARAMS                                                                        \
  {                                                                                                \
    {"trade_id", "str", Check::str, Default::required, "交易編號"},                                \
        {"code", "str", Check::str, Default::required, "商品代號"},                                \
        {"action", "Literal['Buy', 'Sell']", Check::none, Default::required, "買賣方向"},          \
        {"quantity", "int", Check::int_, Default::required, "數量"},                               \
        {"price", "float", Check::float_, Default::required, "價格"},                              \
        {"timestamp", "float", Check::float_, Default::required, "時間戳記"},                      \
        {"trade_status", "Literal['Order', 'Deal', 'Cancel']", Check::none, Default::required,     \
         "交易狀態"},                                                                              \
  }

const MethodDef kInit{"Positions", "__init__", "Position Module", {}, nullptr, nullptr,
                      nullptr,     positions_init, false, false};
const MethodDef kInitAccountInfo{"Positions", "__init_account_info", nullptr, {}, nullptr, nullptr,
                                 nullptr,     init_account_info};
const MethodDef kMakeTradeRecord{"Positions",       "__make_trade_record", "建立交易紀錄",
                                 TRADE_RECORD_PARAMS, nullptr,             "Dict[str, Any]",
                                 "交易紀錄",            make_trade_record};
const MethodDef kFeeSettings{"Positions",      "fee_settings", "取得手續費設定", {}, nullptr,
                             "Dict[str, Any]", "手續費設定",       fee_settings, true};
const MethodDef kResetFeeSettings{"Positions", "reset_fee_settings", "重置手續費設定", {}, nullptr,
                                  nullptr,     nullptr,              reset_fee_settings};
const MethodDef kUpdateFeeSettings{
    "Positions",
    "update_fee_settings",
    "設定手續費設定",
    {
        {"setting_type", "Literal['stock', 'future']", Check::none, Default::required,
         "設定的商品類型"},
        {"action", "Literal['buy', 'sell']", Check::none, Default::none, "買賣方向"},
        {"fee", "float", Check::float_or_none, Default::none, "手續費率"},
        {"tax", "float", Check::float_or_none, Default::none, "交易稅率"},
        {"per_trade_cost", "int", Check::int_or_none, Default::none, "每筆交易的固定成本"},
        {"tick_count", "int", Check::int_or_none, Default::none, "滑價的 tick 數"},
        {"direction", "Literal['up', 'down']", Check::none, Default::none, "滑價方向"},
    },
    nullptr,
    nullptr,
    nullptr,
    update_fee_settings};
const MethodDef kSetCurrentTick{
    "Positions",
    "set_current_tick",
    "設定目前的 Tick 資訊",
    {{"tick", "Dict[str, Any]", Check::dict, Default::required, "Tick 資訊"}},
    nullptr,
    nullptr,
    nullptr,
    set_current_tick};
const MethodDef kAddTradeRecord{"Positions", "add_trade_record", "加入交易紀錄",
                                TRADE_RECORD_PARAMS, nullptr,       nullptr,
                                nullptr,     add_trade_record};
const MethodDef kSetInitialCapital{
    "Positions",
    "set_initial_capital",
    "設定初始資金",
    {{"capital", "int", Check::int_, Default::required, "初始資金"}},
    nullptr,
    nullptr,
    nullptr,
    set_initial_capital};
const MethodDef kFetchAccountBalance{"Positions", "fetch_account_balance", "取得帳戶餘額", {},
                                     nullptr,     nullptr,                 nullptr,
                                     current_capital};
const MethodDef kFetchMargin{"Positions", "fetch_margin", "取得保證金", {}, nullptr, "float",
                             "保證金",       current_capital};

const Register r1{kInit}, r2{kInitAccountInfo}, r3{kMakeTradeRecord}, r4{kFeeSettings},
    r5{kResetFeeSettings}, r6{kUpdateFeeSettings}, r7{kSetCurrentTick}, r8{kAddTradeRecord},
    r9{kSetInitialCapital}, r10{kFetchAccountBalance}, r11{kFetchMargin};

} // namespace
} // namespace pos
