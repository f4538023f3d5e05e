// Positions: first-in first-out matching of deals, the profit rows, the entry charge and the
// capital.
#include "account/console_line.hpp"
#include "account/cover_journal.hpp"
#include "account/lot_charges.hpp"
#include "account/positions.hpp"
#include "frame/method.hpp"
#include "frame/params.hpp"
#include "host/host.hpp"
#include "host/local_time.hpp"
#include "host/refusals.hpp"

#include "kernels/calendar.hpp"

#include <cstdint>
#include <utility>

namespace pos::positions {
namespace {

// The running totals of a Cover result, in its key order.
enum Total : std::size_t {
  receivable_total,
  payable_total,
  origin_profit,
  cover_cost_total,
  trade_cost_total,
  cost,
  profit,
  kTotals
};

nb::str State::*const kTotalKeys[kTotals] = {&State::receivable_total,
                                             &State::payable_total,
                                             &State::origin_profit,
                                             &State::cover_cost_total,
                                             &State::trade_cost_total,
                                             &State::cost,
                                             &State::profit};

// The totals of one cover (a Cover result). Computed here, they are held directly; computed by a
// replaced method, `result` is what it returned and each total is read from it by key.
struct Cover {
  nb::object result;
  Number totals[kTotals];
  nb::object is_covered, un_cover_qty;

  nb::object get(Total total) const {
    return result.is_valid() ? item(result, state().*kTotalKeys[total]) : totals[total].object();
  }
  nb::object get(nb::handle key, const nb::object &held) const {
    return result.is_valid() ? item(result, key) : held;
  }

  nb::object dict() const {
    const State &s = state();
    return shaped_record(s.cover_result_shape, {{s.receivable_total, get(receivable_total)},
                                                {s.payable_total, get(payable_total)},
                                                {s.origin_profit, get(origin_profit)},
                                                {s.cover_cost_total, get(cover_cost_total)},
                                                {s.trade_cost_total, get(trade_cost_total)},
                                                {s.cost, get(cost)},
                                                {s.profit, get(profit)},
                                                {s.is_covered, is_covered},
                                                {s.un_cover_qty, un_cover_qty}});
  }
};

// Action.BUY.value. The members of an enumeration and their values cannot be reassigned, so the
// value is kept for as long as `Action` is the same enumeration; anything else is asked each time.
nb::object buy_value() {
  State &s = state();
  nb::object action = global(s.Action);
  if (s.buy_of.is_valid() && action.is(s.buy_of))
    return s.buy_value;
  nb::object value = attr(attr(action, s.BUY), s.value);
  int is_enum = PyObject_IsInstance(action.ptr(), s.enum_type.ptr());
  if (is_enum < 0)
    throw nb::python_error();
  if (is_enum) {
    // The pair changes together: the old ones are freed (which may run Python code, and with it
    // another thread's look-up) only once both new ones are in.
    nb::object old_of = std::move(s.buy_of), old_value = std::move(s.buy_value);
    s.buy_of = action;
    s.buy_value = value;
  }
  return value;
}

// str() of a fill's Trade cost record, as Python writes the record.
ConsoleLine &add_fill(ConsoleLine &line, const Fill &fill) {
  if (fill.record.is_valid())
    return line.add(fill.record);
  return line.add_dict({{"fee", fill.fee},
                        {"tax", fill.tax},
                        {"fixed_cost", fill.fixed_cost},
                        {"qty", fill.qty},
                        {"min_qty", fill.min_qty},
                        {"price", fill.price},
                        {"origin_price", fill.origin_price}});
}

// One side of a matched piece (the covering deal, or the lot it covers) priced by the instance's
// trade-cost method, with its cost line said between `open` and `close`.
Fill price_side(nb::handle self, nb::handle side, nb::handle matched, nb::handle product_type,
                int ignore_tax, const char16_t *open, const char16_t *close, CoverJournal &journal,
                nb::handle tax_rate = nb::handle()) {
  const State &s = state();
  Sibling method = sibling(self, calculate_trade_cost_method);
  nb::object code = item(side, s.code);
  nb::object action = item(side, s.action);
  nb::object price = item(side, s.price);
  Fill fill = price_fill(method, self, code, action, price, matched, product_type, ignore_tax, true,
                         tax_rate);
  ConsoleLine line;
  line.add(open);
  add_fill(line, fill).add(u", 沖銷部位方向: ").add(item(side, s.action)).add(close);
  journal.say(line.finish());
  return fill;
}

// One piece of the cover: the oldest lot `head` against what is `remaining` of the deal, priced
// on both sides (the cover at `tax_rate` when valid) and written as a Profit row; the piece goes to
// the journal, the totals to `t`.
void cover_piece(nb::handle self, nb::handle cover, nb::handle head, nb::handle product_type,
                 bool buy_cover, nb::handle tax_rate, nb::object &remaining, Number *t,
                 CoverJournal &journal) {
  const State &s = state();
  nb::object before = item(head, s.quantity);
  nb::object matched = truth(compare(before, remaining, Py_LT)) ? before : remaining;

  Fill exit =
      price_side(self, cover, matched, product_type, -1, u"[blue]", u"[/blue]", journal, tax_rate);
  Number cover_cost = exit.cost();
  t[cover_cost_total] += cover_cost;
  Number exit_value = exit.value();
  Fill entry = price_side(self, head, matched, product_type, 1, u"[yellow]被沖銷的成本資訊: ",
                          u"[/yellow]", journal);
  Number trade_cost = entry.cost();
  t[trade_cost_total] += trade_cost;
  Number entry_value = entry.value();

  Number gross = buy_cover ? entry_value - exit_value : exit_value - entry_value;
  t[origin_profit] += gross;
  Number piece_cost = cover_cost + trade_cost;
  Number piece_profit = gross - piece_cost;
  // A piece with neither entry value nor cost has no ratio; it must not stop the cover.
  Number denominator = entry_value + trade_cost;
  Number ratio = denominator.is_zero() ? Number::of_float(0.0) : piece_profit / denominator;
  t[profit] += piece_profit;
  t[cost] += piece_cost;

  nb::object row = shaped_record(
      s.profit_row_shape, {{s.code, item(cover, s.code)},
                           {s.entry_dt, item(head, s.exchange_ts)},
                           {s.entry_price, entry.get(s.price, entry.price)},
                           {s.entry_origin_price, entry.get(s.origin_price, entry.origin_price)},
                           {s.exit_dt, item(cover, s.exchange_ts)},
                           {s.exit_price, exit.get(s.price, exit.price)},
                           {s.exit_origin_price, exit.get(s.origin_price, exit.origin_price)},
                           {s.qty, entry.get(s.qty, entry.qty)},
                           {s.min_qty, entry.get(s.min_qty, entry.min_qty)},
                           {s.trade_cost, trade_cost.object()},
                           {s.cover_cost, cover_cost.object()},
                           {s.profit, piece_profit.object()},
                           {s.profit_ratio, ratio.object()}});

  remaining = checked(PyNumber_InPlaceSubtract(remaining.ptr(), matched.ptr()));
  nb::object left = checked(PyNumber_InPlaceSubtract(before.ptr(), matched.ptr()));
  const bool used_up = equal(left, s.zero);
  journal.take(head, std::move(before), std::move(left), used_up, std::move(row));
  t[receivable_total] += exit_value;
  t[payable_total] += entry_value;
}

// The local calendar day of a time stamp, as `datetime.fromtimestamp(timestamp).date()` has it.
int64_t local_day(nb::handle timestamp) {
  int64_t us = 0;
  local_datetime(timestamp, &us); // the date-time itself is not needed
  return calendar::day_of(us);
}

// The account's day-trade rate when `cover` is a Stock cover and every lot it will match (the
// oldest of `lots`, up to its quantity) opened on the cover's own local day; else invalid, and the
// stock tax applies. Decided before any piece is taken, on the book as the cover finds it.
nb::object day_trade_rate(nb::handle self, nb::handle cover, nb::handle lots,
                          nb::handle product_type) {
  const State &s = state();
  nb::object rate = attr(self, s.day_trade_tax);
  if (rate.is_none())
    return {};
  PyObject *r = rate.ptr();
  if (PyBool_Check(r) || !(PyFloat_Check(r) || PyLong_Check(r)))
    raise(PyExc_TypeError, "Positions.day_trade_tax must be a float or None, not %s",
          Py_TYPE(r)->tp_name);
  if (!equal(product_type, s.Stock))
    return {};
  const int64_t day = local_day(item(cover, s.exchange_ts));
  nb::object left = item(cover, s.quantity);
  const bool list = PyList_CheckExact(lots.ptr());
  for (Py_ssize_t i = 0; truth(compare(left, s.zero, Py_GT)); ++i) {
    // Local times and quantities may run Python code, so each lot is taken by index afresh and
    // held owned; nothing of the list is kept across them.
    const Py_ssize_t n = list ? PyList_GET_SIZE(lots.ptr()) : PySequence_Size(lots.ptr());
    if (n < 0)
      throw nb::python_error();
    if (i >= n)
      break;
    nb::object lot = list ? nb::borrow(PyList_GET_ITEM(lots.ptr(), i))
                          : checked(PySequence_GetItem(lots.ptr(), i));
    if (local_day(item(lot, s.exchange_ts)) != day)
      return {};
    left = checked(PyNumber_Subtract(left.ptr(), item(lot, s.quantity).ptr()));
  }
  return rate;
}

// The cover of the lots opposite to `cover`, oldest first.
Cover cover_lots(nb::handle self, nb::handle cover, nb::handle product_type) {
  const State &s = state();
  Cover c;
  nb::object remaining = item(cover, s.quantity);
  nb::object cover_action = item(cover, s.action);
  const bool buy_cover = equal(cover_action, buy_value());
  nb::object positions = attr(self, s.positions);
  nb::object code = item(cover, s.code);
  nb::object matched_list = item(item(positions, code), buy_cover ? s.sell : s.buy);
  nb::object tax_rate = day_trade_rate(self, cover, matched_list, product_type);
  CoverJournal journal(self, matched_list, code, sibling(self, calculate_trade_cost_method).native);
  try {
    while (truth(compare(remaining, s.zero, Py_GT))) {
      nb::object head = journal.next_lot();
      if (!head.is_valid())
        break;
      cover_piece(self, cover, head, product_type, buy_cover, tax_rate, remaining, c.totals,
                  journal);
    }
  } catch (nb::python_error &failure) {
    journal.finish_after(failure);
    throw;
  }
  journal.flush();
  c.is_covered = compare(remaining, s.zero, Py_EQ);
  c.un_cover_qty = remaining;
  return c;
}

bool is_atomic(PyObject *value) {
  return value == Py_None || PyUnicode_CheckExact(value) || PyLong_CheckExact(value) ||
         PyFloat_CheckExact(value) || PyBool_Check(value);
}

// copy.deepcopy(deal) through the module's current `copy`. The standard deepcopy of a dict of
// plain texts and numbers is a new dict holding the very same objects, so that case is built
// directly.
nb::object deep_copy(nb::handle deal) {
  const State &s = state();
  nb::object deepcopy = attr(global(s.copy), s.deepcopy);
  if (deepcopy.is(s.deepcopy_function) && PyDict_CheckExact(deal.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    bool atomic = true;
    while (atomic && PyDict_Next(deal.ptr(), &pos, &key, &value))
      atomic = is_atomic(key) && is_atomic(value);
    if (atomic)
      return checked(PyDict_Copy(deal.ptr()));
  }
  return deepcopy(deal);
}

// Charges the opening of `lot` (its whole quantity, tax-free, slippage against the trade) to the
// capital, sets `charged` to what was taken, counts the entry and prints its summary line with
// `shown_capital`.
Fill charge_entry(nb::handle self, nb::handle account_info, nb::handle lot, nb::handle product_type,
                  bool is_buy, nb::handle shown_capital, nb::object &charged) {
  const State &s = state();
  add_to_item(account_info, s.entry_times, s.one);
  Sibling method = sibling(self, calculate_trade_cost_method);
  nb::object code = item(lot, s.code);
  nb::object action = item(lot, s.action);
  nb::object price = item(lot, s.price);
  nb::object quantity = item(lot, s.quantity);
  Fill fill = price_fill(method, self, code, action, price, quantity, product_type, 1, false);
  Number payable = fill.value();
  Number paid = payable + Number(fill.get(s.fee, fill.fee));
  paid = paid + Number(fill.get(s.fixed_cost, fill.fixed_cost));
  Number capital(attr(self, s.current_capital));
  capital -= paid;
  set_attr(self, s.current_capital, capital.object());
  charged = paid.object();
  Number fee(fill.get(s.fee, fill.fee));
  Number entry_cost = fee + Number(fill.get(s.fixed_cost, fill.fixed_cost));
  pos::print(ConsoleLine()
                 .add(is_buy ? u"[bold pink1][做多進場]本金: " : u"[bold pink1][做空進場]本金: ")
                 .add(shown_capital)
                 .add(u", 應付金額: ")
                 .add(payable.object())
                 .add(u", 進場成本: ")
                 .add(entry_cost.object())
                 .add(u"[/bold pink1]")
                 .finish());
  return fill;
}

// What a cover adds to the account totals of its code: (account key, cover total).
const std::pair<nb::str State::*, Total> kAccountTotals[] = {
    {&State::receive_amount, receivable_total},
    {&State::payable_amount, payable_total},
    {&State::extra_fee, cost},
    {&State::profit, profit},
    {&State::net_profit, origin_profit},
};

// The opposite lots (`opposite`, the code's list the deal covers) cover the deal; the totals go to
// the account and the capital.
nb::object settle_cover(nb::handle self, nb::handle account_info, nb::handle lot,
                        nb::handle opposite, nb::handle product_type, bool stock, bool is_buy,
                        nb::handle code, nb::handle capital, bool &is_covered) {
  const State &s = state();
  Sibling method = sibling(self, calculate_profit_method);
  Cover result;
  const bool own = method.native && PyDict_CheckExact(lot.ptr());
  lot_charges::Cover charges(self, opposite, lot, own);
  if (own)
    result = cover_lots(self, lot, product_type);
  else
    result.result = method(lot, product_type);
  add_to_item(attr(self, s.profit_report), s.profit, result.get(profit));
  is_covered = truth(result.get(s.is_covered, result.is_covered));
  if (!is_covered)
    set_item(lot, s.quantity, result.get(s.un_cover_qty, result.un_cover_qty));
  for (const auto &[account_key, total] : kAccountTotals)
    add_to_item(account_info, s.*account_key, result.get(total));
  add_to_item(account_info, s.cover_times, s.one);

  // What the consumed lots paid at their entry comes back with the realised profit, so the
  // capital moves by exactly the profit rows whatever the entry was charged.
  Number back = charges.returned() + Number(result.get(profit));
  Number now(attr(self, s.current_capital));
  now += back;
  set_attr(self, s.current_capital, now.object());

  pos::print(ConsoleLine()
                 .add(is_buy ? u"[bold yellow][做空沖銷]本金: " : u"[bold yellow][做多沖銷]本金: ")
                 .add(capital)
                 .add(u", 應收金額: ")
                 .add(result.get(receivable_total))
                 .add(u", 沖銷成本: ")
                 .add(result.get(cover_cost_total))
                 .add(u"[/bold yellow]")
                 .finish());
  return ConsoleLine()
      .add(u"[bold red][回測] 沖銷 ")
      .add(code)
      .add(u" ")
      .add(item(lot, s.quantity))
      .add(u" ")
      .add(stock ? u"張" : u"口")
      .add(u", 損益: ")
      .add(result.get(profit))
      .add(is_buy ? u"[/bold red]" : u" [/bold red]")
      .finish();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Method bodies

nb::object calculate_profit(const Call &c) { return cover_lots(c.self, c[0], c[1]).dict(); }

nb::object set_positions(const Call &c) {
  const State &s = state();
  nb::handle self = c.self, trade = c[0], product_type = c[1];
  refusals::check_deal_action(trade);
  nb::object code = item(trade, s.code);
  const bool stock = equal(product_type, s.Stock);
  if (!contains(attr(self, s.positions), code)) {
    nb::dict book;
    book[s.buy] = nb::list();
    book[s.sell] = nb::list();
    set_item(attr(self, s.positions), code, book);
  }
  if (!contains(attr(self, s.product_type_mapper), code))
    set_item(attr(self, s.product_type_mapper), code, product_type);
  if (!contains(attr(self, s.account_infos), code)) {
    nb::object info = sibling(self, init_account_info_method)();
    set_item(attr(self, s.account_infos), code, info);
  }
  nb::object account_info = item(attr(self, s.account_infos), code);
  nb::object book = item(attr(self, s.positions), code);

  nb::object lot = deep_copy(trade);
  nb::object capital = attr(self, s.current_capital);
  bool is_covered = false;
  const bool is_buy = equal(item(lot, s.action), s.Buy);
  nb::object trade_line;
  nb::object charged;

  nb::object opposite = item(book, is_buy ? s.sell : s.buy);
  if (truth(opposite)) {
    trade_line = settle_cover(self, account_info, lot, opposite, product_type, stock, is_buy, code,
                              capital, is_covered);
    // What the opposite lots could not absorb opens a position of its own and pays for it.
    if (!is_covered)
      charge_entry(self, account_info, lot, product_type, is_buy, attr(self, s.current_capital),
                   charged);
  } else {
    Fill cost = charge_entry(self, account_info, lot, product_type, is_buy, capital, charged);
    trade_line = ConsoleLine()
                     .add(u"[bold red][回測] 進場 ")
                     .add(code)
                     .add(u" ")
                     .add(item(lot, s.quantity))
                     .add(u" ")
                     .add(stock ? u"張" : u"口")
                     .add(u", 價格: ")
                     .add(item(lot, s.price))
                     .add(u", 手續費: ")
                     .add(cost.get(s.fee, cost.fee))
                     .add(u", 交易稅: ")
                     .add(cost.get(s.tax, cost.tax))
                     .add(u", 固定成本: ")
                     .add(cost.get(s.fixed_cost, cost.fixed_cost))
                     .add(is_buy ? u"[/bold red]" : u" [/bold red]")
                     .finish();
  }

  if (!is_covered) {
    append(item(book, is_buy ? s.buy : s.sell), lot);
    // Kept only once the lot is in the book: a lot that never got there can never be covered.
    lot_charges::remember(self, lot, charged);
  }
  pos::print(trade_line);
  return nb::none();
}

const MethodDef calculate_profit_method{
    .cls = "Positions",
    .name = "__calculate_profit",
    .summary = "計算損益",
    .params = {{"cover_position", "Dict[str, Any]", Check::dict, Default::required, "要沖銷的部位",
                "dict"},
               params::product_type},
    .returns = "Dict[str, Any]",
    .returns_doc = "沖銷結果",
    .body = calculate_profit,
};
const MethodDef set_positions_method{
    .cls = "Positions",
    .name = "set_positions",
    .summary = "設定持有部位",
    .params = {{"trade", "dict", Check::dict, Default::required, "交易紀錄"}, params::product_type},
    .body = set_positions,
};

} // namespace pos::positions
