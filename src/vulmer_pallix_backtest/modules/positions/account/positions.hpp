// Positions: what its source files share (the priced fill, the money value of a price point and
// the method records that sibling calls and the class surface name).
#pragma once

#include "frame/method.hpp"
#include "host/host.hpp"
#include "host/number.hpp"

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace pos::positions {

// The items of `iterable` as they are now (the keys of a dict), in a new list of their own. A loop
// that runs Python code between items walks this copy, so the code can neither shift the loop
// within the account's own list or dict nor free an item the loop is at.
inline nb::object items_now(nb::handle iterable) {
  if (PyDict_CheckExact(iterable.ptr()))
    return checked(PyDict_Keys(iterable.ptr()));
  if (PyList_CheckExact(iterable.ptr()))
    return list_items(iterable);
  return checked(PySequence_List(iterable.ptr()));
}

// One priced fill, a Trade cost record. Priced here, its values are held directly and the record
// is made only when it leaves the module; priced by a replaced method, `record` is whatever that
// returned and every value is read from it by key where it is used.
struct Fill {
  nb::object record;
  nb::object fee, tax, fixed_cost, qty, min_qty, price, origin_price;

  nb::object get(nb::handle key, const nb::object &held) const {
    return record.is_valid() ? item(record, key) : held;
  }
  // fee + tax + fixed_cost
  Number cost() const;
  // price × min_qty: the fill's money amount
  Number value() const;
  // The Trade cost record as Python sees it.
  nb::object dict() const;
};

// method(code, action, price, quantity, product_type, [ignore_tax=...,] is_cover=...) for the
// instance's trade-cost method, looked up by the caller before it read the arguments;
// `ignore_tax` < 0 leaves it at its default. A valid `tax_rate` replaces the settings' tax rate
// where the account prices the fill itself.
Fill price_fill(const Sibling &method, nb::handle self, nb::handle code, nb::handle action,
                nb::handle price, nb::handle quantity, nb::handle product_type, int ignore_tax,
                bool is_cover, nb::handle tax_rate = nb::handle());

// The money value of one price point for one unit: a board lot of shares for stock, the contract
// value of the code (through the instance's method) otherwise.
nb::object unit_value(nb::handle self, nb::handle code, bool stock);

// The method records of the account's files; the report records are in reports/reports.hpp, and
// module start lists them all in the class's order.
extern const MethodDef init_method, init_account_info_method, make_trade_record_method,
    apply_future_contract_value_method, ceil_price_by_tick_method, calculate_slippage_price_method,
    calculate_trade_cost_method, calculate_profit_method, format_position_summary_method,
    format_position_detail_method, fee_settings_method, reset_fee_settings_method,
    update_fee_settings_method, set_current_tick_method, add_trade_record_method,
    set_positions_method, fetch_positions_method, add_positions_to_queue_method,
    pop_positions_method, add_finish_notify_to_queue_method, pop_finish_notify_method,
    set_initial_capital_method, fetch_account_balance_method, fetch_margin_method,
    realised_profit_method, account_totals_method;

} // namespace pos::positions
