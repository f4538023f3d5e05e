// Module start-up: Python packages, warning filters, the template environment and both classes.
// Above every folder: the one file that assembles the subsystems into the module.
#include "account/console_line.hpp"
#include "account/lot_charges.hpp"
#include "account/positions.hpp"
#include "frame/method.hpp"
#include "host/host.hpp"
#include "host/number.hpp"
#include "quotes/quotes.hpp"
#include "reports/reports.hpp"

#include <dlfcn.h>

#include <string>

namespace pos {
namespace {

constexpr const char *kModuleName = "vulmer_pallix_backtest.modules.positions.positions";

// The class surfaces, each method in its class's order.
const MethodDef *const kQuoteManagerMethods[] = {
    &quote_manager::init_method,
    &quote_manager::get_init_ticks_info_method,
    &quote_manager::get_empty_tick_df_method,
    &quote_manager::clear_ticks_method,
    &quote_manager::add_tick_method,
    &quote_manager::aggregate_kbar_method,
    &quote_manager::poped_tick_to_df_method,
    &quote_manager::poped_old_ticks_to_df_method,
    &quote_manager::get_kbar_method,
};

const MethodDef *const kPositionsMethods[] = {
    &positions::init_method,
    &positions::init_account_info_method,
    &positions::generate_save_path_method,
    &positions::make_trade_record_method,
    &positions::apply_future_contract_value_method,
    &positions::ceil_price_by_tick_method,
    &positions::calculate_slippage_price_method,
    &positions::calculate_trade_cost_method,
    &positions::calculate_profit_method,
    &positions::format_position_summary_method,
    &positions::format_position_detail_method,
    &positions::fee_settings_method,
    &positions::reset_fee_settings_method,
    &positions::update_fee_settings_method,
    &positions::set_current_tick_method,
    &positions::add_trade_record_method,
    &positions::set_positions_method,
    &positions::fetch_positions_method,
    &positions::add_positions_to_queue_method,
    &positions::pop_positions_method,
    &positions::add_finish_notify_to_queue_method,
    &positions::pop_finish_notify_method,
    &positions::export_trade_records_method,
    &positions::get_profit_rows_by_code_method,
    &positions::generate_standard_report_method,
    &positions::generate_qs_profit_report_method,
    &positions::set_initial_capital_method,
    &positions::fetch_account_balance_method,
    &positions::fetch_margin_method,
};

template <std::size_t N>
nb::object make_class_of(const char *cls, const char *doc, const MethodDef *const (&defs)[N]) {
  return make_class(cls, doc, defs, N, nb::str(kModuleName));
}

// Path of this shared object: the module's own file, known before the import machinery
// sets `__file__`.
std::string own_file() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void *>(&own_file), &info) && info.dli_fname)
    return info.dli_fname;
  throw std::runtime_error("cannot locate the positions module's own file");
}

nb::object tojson(nb::handle value) {
  // The text form as Python prints it, single quotes turned into double quotes; nothing else.
  nb::str text = PyUnicode_CheckExact(value.ptr()) ? nb::borrow<nb::str>(value) : nb::str(value);
  return text.attr("replace")("'", "\"");
}

void initialise(nb::module_ &m) {
  auto bind = [&m](const char *name, nb::handle value) { m.attr(name) = value; };
  auto import_ = [](const char *name) { return nb::module_::import_(name); };

  for (const char *name : {"copy", "json", "math", "os"})
    bind(name, import_(name));
  bind("pd", import_("pandas"));
  bind("pl", import_("polars"));
  bind("queue", import_("queue"));
  bind("warnings", import_("warnings"));
  nb::module_ matplotlib = import_("matplotlib");
  bind("matplotlib", matplotlib);
  matplotlib.attr("use")("Agg"); // no display needed for the report charts
  nb::module_ qs = import_("quantstats_lumi");
  bind("qs", qs);

  nb::module_ datetime_mod = import_("datetime");
  bind("datetime", datetime_mod.attr("datetime"));
  bind("timedelta", datetime_mod.attr("timedelta"));
  nb::module_ jinja2 = import_("jinja2");
  bind("Environment", jinja2.attr("Environment"));
  bind("FileSystemLoader", jinja2.attr("FileSystemLoader"));
  nb::module_ typing = import_("typing");
  for (const char *name : {"Any", "Dict", "List", "Literal"})
    bind(name, typing.attr(name));
  nb::module_ constant = import_("vulmer_pallix_backtest.constant");
  for (const char *name : {"Action", "BASIC_INFO", "FutureIndexContractValue", "OrderCond"})
    bind(name, constant.attr(name));
  nb::module_ utils = import_("vulmer_pallix_backtest.utils");
  for (const char *name : {"console", "make_dir"})
    bind(name, utils.attr(name));

  nb::object warnings = m.attr("warnings");
  nb::object builtins = import_("builtins");
  warnings.attr("simplefilter")(nb::arg("action") = "ignore",
                                nb::arg("category") = builtins.attr("FutureWarning"));
  warnings.attr("simplefilter")(nb::arg("action") = "ignore",
                                nb::arg("category") = builtins.attr("RuntimeWarning"));

  qs.attr("extend_pandas")();

  nb::object path = m.attr("os").attr("path");
  nb::object base_dir = path.attr("dirname")(path.attr("abspath")(nb::str(own_file().c_str())));
  bind("base_dir", base_dir);
  nb::object static_dir = path.attr("join")(base_dir, "../../static");
  bind("static_dir", static_dir);
  nb::object loader = m.attr("FileSystemLoader")(path.attr("join")(static_dir, "templates"));
  nb::object env = m.attr("Environment")(nb::arg("loader") = loader);
  bind("env", env);

  env.attr("filters")["tojson"] = nb::cpp_function(tojson, nb::arg("value"), nb::name("tojson"));
  bind("template", env.attr("get_template")("profit_report.html"));

  // Not part of either class: the test of the number type against Python's own operators.
  m.def("_number_eval", number_eval, nb::arg("op"), nb::arg("a"), nb::arg("b") = nb::none());
  // Nor this: the test of the console lines' float text against Python's repr().
  m.def(
      "_float_text",
      [](double x) {
        char text[32];
        return nb::str(text, static_cast<std::size_t>(write_float(text, x) - text));
      },
      nb::arg("x"));

  init_method_type();
  init_state(m);
  state().ledgers = lot_charges::make_ledgers();
  state().drop_ledger = lot_charges::drop_ledger_callback();
  quotes::bind_kbar_cursor(m);
  bind("QuoteManager", make_class_of("QuoteManager", "報價管理", kQuoteManagerMethods));
  bind("Positions", make_class_of("Positions", nullptr, kPositionsMethods));
}

} // namespace
} // namespace pos

NB_MODULE(positions, m) { pos::initialise(m); }
