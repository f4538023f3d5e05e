// Module start-up: host packages, warning filters, the template environment and both classes.
#include "host.hpp"
#include "method.hpp"

#include <dlfcn.h>

#include <map>
#include <string>

namespace pos {
namespace {

constexpr const char *kModuleName = "vulmer_pallix_backtest.modules.positions.positions";

// Class order of the methods; a name joins its class once a subsystem registers it.
const char *const kQuoteManagerOrder[] = {
    "__init__",       "get_init_ticks_info", "get_empty_tick_df",     "clear_ticks", "add_tick",
    "aggregate_kbar", "poped_tick_to_df",    "poped_old_ticks_to_df", "get_kbar",
};

const char *const kPositionsOrder[] = {
    "__init__",
    "__init_account_info",
    "__generate_save_path",
    "__make_trade_record",
    "__apply_future_contract_value",
    "__ceil_price_by_tick",
    "__calculate_slippage_price",
    "__calculate_trade_cost",
    "__calculate_profit",
    "__format_position_summary",
    "__format_position_detail",
    "fee_settings",
    "reset_fee_settings",
    "update_fee_settings",
    "set_current_tick",
    "add_trade_record",
    "set_positions",
    "fetch_positions",
    "add_positions_to_queue",
    "pop_positions",
    "add_finish_notify_to_queue",
    "pop_finish_notify",
    "export_trade_records",
    "get_profit_rows_by_code",
    "generate_standard_report",
    "generate_qs_profit_report",
    "set_initial_capital",
    "fetch_account_balance",
    "fetch_margin",
};

template <std::size_t N>
nb::object make_class(const char *cls, const char *doc, const char *const (&order)[N]) {
  std::map<std::string, const MethodDef *> defs;
  for (const MethodDef *def : method_registry())
    if (std::string(def->cls) == cls)
      defs[def->name] = def;

  nb::str module_name(kModuleName);
  nb::dict ns;
  ns["__module__"] = module_name;
  ns["__qualname__"] = nb::str(cls);
  ns["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
  std::size_t placed = 0;
  for (const char *name : order) {
    auto it = defs.find(name);
    if (it == defs.end())
      continue;
    const MethodDef &def = *it->second;
    nb::object method = make_method(def, module_name);
    if (def.property)
      method = nb::borrow(reinterpret_cast<PyObject *>(&PyProperty_Type))(method);
    ns[stored_name(def).c_str()] = method;
    ++placed;
  }
  if (placed != defs.size())
    throw std::runtime_error(std::string("a method of ") + cls + " is missing from its order");
  nb::object type_type = nb::borrow(reinterpret_cast<PyObject *>(&PyType_Type));
  nb::tuple bases = nb::make_tuple(nb::borrow(reinterpret_cast<PyObject *>(&PyBaseObject_Type)));
  return type_type(nb::str(cls), bases, ns);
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
  // The text form as the host prints it, single quotes turned into double quotes; nothing else.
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

  init_method_type();
  init_host(m);
  bind("QuoteManager", make_class("QuoteManager", "報價管理", kQuoteManagerOrder));
  bind("Positions", make_class("Positions", nullptr, kPositionsOrder));
}

} // namespace
} // namespace pos

NB_MODULE(positions, m) { pos::initialise(m); }
