// The module state and the one vocabulary of Python operations shared by every subsystem.
//
// Words used across the sources: "Python" is the interpreter that loads the module and whose
// objects and operators every body works with; "polars" is the table library reached as the
// module-level name `pl`, which every tick and K-bar table belongs to.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <utility>

namespace nb = nanobind;

namespace pos {

namespace lot_charges {
struct Ledgers;
} // namespace lot_charges

// ---------------------------------------------------------------------------------------------
// Module state: made once at module start, under the interpreter lock and before any call can
// arrive, and never freed (the module cannot be unloaded). Nothing is made on first use: a lazy
// constructor that allocates Python objects can let the garbage collector run Python code, and
// with it another thread, in the middle of the construction.

// Interned texts: N(name) interns the name itself, T(name, text) a text that is not an identifier.
#define POS_INTERNED(N, T)                                                                         \
  /* Tick and Ticks-info keys, QuoteManager members */                                             \
  N(dt)                                                                                            \
  N(market_type)                                                                                   \
  N(code)                                                                                          \
  N(close)                                                                                         \
  N(qty)                                                                                           \
  N(tick_type)                                                                                     \
  N(is_simulate)                                                                                   \
  N(is_virtual)                                                                                    \
  N(timestamp)                                                                                     \
  N(tzname) /* time.tzname */                                                                      \
  N(ticks)                                                                                         \
  N(old_ticks)                                                                                     \
  N(last_tick)                                                                                     \
  N(cached_kbars)                                                                                  \
  N(not_trade_times)                                                                               \
  N(holiday_search_set)                                                                            \
  /* Deal, lot and fee-settings keys */                                                            \
  N(action)                                                                                        \
  N(price)                                                                                         \
  N(quantity)                                                                                      \
  N(exchange_ts)                                                                                   \
  N(trade_id)                                                                                      \
  N(product_type)                                                                                  \
  N(buy)                                                                                           \
  N(sell)                                                                                          \
  N(up)                                                                                            \
  N(down)                                                                                          \
  N(Buy)                                                                                           \
  N(Sell)                                                                                          \
  N(stock)                                                                                         \
  N(future)                                                                                        \
  N(Stock)                                                                                         \
  N(Future)                                                                                        \
  N(fee)                                                                                           \
  N(tax)                                                                                           \
  N(per_trade_cost)                                                                                \
  N(slippage)                                                                                      \
  N(tick_count)                                                                                    \
  N(direction)                                                                                     \
  /* Trade cost record */                                                                          \
  N(fixed_cost)                                                                                    \
  N(min_qty)                                                                                       \
  N(origin_price)                                                                                  \
  /* Positions members */                                                                          \
  N(positions)                                                                                     \
  N(product_type_mapper)                                                                           \
  N(current_tick_infos)                                                                            \
  N(current_capital)                                                                               \
  N(rows)                                                                                          \
  N(profit)                                                                                        \
  N(fetch_position_queue)                                                                          \
  N(finish_fetch_position_queue)                                                                   \
  N(day_trade_tax)                                                                                 \
  T(account_infos, "_account_infos")                                                               \
  T(fee_settings, "_fee_settings")                                                                 \
  T(profit_report, "_profit_report")                                                               \
  T(wait_flag, "wait_fetch_position_response_flag")                                                \
  /* Account info */                                                                               \
  N(entry_times)                                                                                   \
  N(cover_times)                                                                                   \
  N(receive_amount)                                                                                \
  N(payable_amount)                                                                                \
  N(net_profit)                                                                                    \
  N(extra_fee)                                                                                     \
  /* Cover result */                                                                               \
  N(receivable_total)                                                                              \
  N(payable_total)                                                                                 \
  N(origin_profit)                                                                                 \
  N(cover_cost_total)                                                                              \
  N(trade_cost_total)                                                                              \
  N(cost)                                                                                          \
  N(is_covered)                                                                                    \
  N(un_cover_qty)                                                                                  \
  /* Profit row */                                                                                 \
  N(entry_dt)                                                                                      \
  N(entry_price)                                                                                   \
  N(entry_origin_price)                                                                            \
  N(exit_dt)                                                                                       \
  N(exit_price)                                                                                    \
  N(exit_origin_price)                                                                             \
  N(trade_cost)                                                                                    \
  N(cover_cost)                                                                                    \
  N(profit_ratio)                                                                                  \
  /* Position views */                                                                             \
  N(avg_price)                                                                                     \
  N(pnl)                                                                                           \
  N(cond)                                                                                          \
  N(margin_purchase_amount)                                                                        \
  N(collateral)                                                                                    \
  N(short_sale_margin)                                                                             \
  N(interest)                                                                                      \
  N(date)                                                                                          \
  /* Attribute and method names of other objects */                                                \
  N(deepcopy)                                                                                      \
  N(lower)                                                                                         \
  N(BUY)                                                                                           \
  N(value)                                                                                         \
  N(CASH)                                                                                          \
  N(put)                                                                                           \
  N(get)                                                                                           \
  N(print)                                                                                         \
  N(append)                                                                                        \
  /* Module-level names, looked up at call time */                                                 \
  N(console)                                                                                       \
  N(copy)                                                                                          \
  N(os)                                                                                            \
  N(pl)                                                                                            \
  N(queue)                                                                                         \
  N(datetime)                                                                                      \
  N(static_dir)                                                                                    \
  N(Action)                                                                                        \
  N(OrderCond)                                                                                     \
  N(FutureIndexContractValue)

// Cached objects, each with the expression that makes it at start-up (`s`: the state being filled,
// its names already set).
#define POS_OBJECTS(X)                                                                             \
  X(zero, nb::int_(0))                                                                             \
  X(one, nb::int_(1))                                                                              \
  X(two, nb::int_(2))                                                                              \
  X(five, nb::int_(5))                                                                             \
  X(board_lot, nb::int_(1000)) /* shares in one stock lot */                                       \
  X(default_contract_value, nb::int_(2000))                                                        \
  /* Python's own types and functions: a user cannot replace these, so they may be kept */         \
  X(datetime_type, nb::module_::import_("datetime").attr("datetime"))                              \
  X(time_globals, nb::borrow(PyModule_GetDict(nb::module_::import_("time").ptr())))                \
  X(deepcopy_function, nb::module_::import_("copy").attr("deepcopy"))                              \
  X(enum_type, nb::module_::import_("enum").attr("EnumMeta"))                                      \
  X(round_function, nb::module_::import_("builtins").attr("round"))                                \
  /* The console's own markup escape: caller text in a console line must print as it is */         \
  X(markup_escape, nb::module_::import_("rich.markup").attr("escape"))                             \
  /* Key orders of the records the account builds, every value None: copies of these are filled */ \
  /* in, so a record never grows its table key by key */                                           \
  X(trade_cost_shape,                                                                              \
    key_shape({s->fee, s->tax, s->fixed_cost, s->qty, s->min_qty, s->price, s->origin_price}))     \
  X(profit_row_shape,                                                                              \
    key_shape({s->code, s->entry_dt, s->entry_price, s->entry_origin_price, s->exit_dt,            \
               s->exit_price, s->exit_origin_price, s->qty, s->min_qty, s->trade_cost,             \
               s->cover_cost, s->profit, s->profit_ratio}))                                        \
  X(tick_shape, key_shape({s->dt, s->market_type, s->code, s->close, s->qty, s->tick_type,         \
                           s->is_simulate, s->is_virtual}))                                        \
  X(cover_result_shape,                                                                            \
    key_shape({s->receivable_total, s->payable_total, s->origin_profit, s->cover_cost_total,       \
               s->trade_cost_total, s->cost, s->profit, s->is_covered, s->un_cover_qty}))          \
  /* The detail view's rows in key order, with their fixed values: each row is a copy; a stock */  \
  /* row is a future row with the two margin keys after it */                                      \
  X(future_detail_row, shaped_record(key_shape({s->date, s->code, s->quantity, s->cost, s->pnl,    \
                                                s->fee, s->trade_id}),                             \
                                     {{s->fee, s->zero}}))                                         \
  X(stock_detail_row, shaped_record(s->future_detail_row, {{s->margin_purchase_amount, s->zero},   \
                                                           {s->collateral, s->zero}}))

struct State {
  nb::handle module; // borrowed: the module outlives every call
  nb::dict globals;
#define POS_DECLARE_NAME(name) nb::str name;
#define POS_DECLARE_TEXT(name, text) nb::str name;
  POS_INTERNED(POS_DECLARE_NAME, POS_DECLARE_TEXT)
#undef POS_DECLARE_NAME
#undef POS_DECLARE_TEXT
#define POS_DECLARE_OBJECT(name, make) nb::object name;
  POS_OBJECTS(POS_DECLARE_OBJECT)
#undef POS_DECLARE_OBJECT

  // Tick intake's copies of `tick_shape` that already hold the values a code's ticks repeat, by
  // slot; `held` are those values, alive for as long as `shape` holds them. A shape is never
  // handed out, only copied, so its values stay the ones recorded.
  struct TickShape {
    nb::object shape;
    PyObject *held[4] = {};
  };
  TickShape tick_shapes[64];

  // What every account paid to open each of its lots; never freed, like the state itself, since
  // it holds references the interpreter may have outlived at exit. The account fills both slots
  // at module start, right after the state is made: host code never calls into the account.
  lot_charges::Ledgers *ledgers = nullptr;
  nb::object drop_ledger; // drops an account's record of entry charges when the account goes

  // Action.BUY.value while `Action` is still the enumeration `buy_of` (members of an enumeration
  // cannot be reassigned, so the value stays right for as long as the name does).
  nb::object buy_of, buy_value;
};

State &state();

// Fill `state()`; called once at module start, after the module-level names are bound.
void init_state(nb::module_ &module);

// ---------------------------------------------------------------------------------------------
// Python operations that raise as Python does. Each failure leaves the Python error pending and
// throws `nb::python_error`.

// A new reference returned by a C-API call, or its pending error thrown.
nb::object checked(PyObject *result);

// Raise `type` with a message from a UTF-8 format: `%S` is str() and `%R` repr() of a PyObject *,
// `%U` a Python text, `%s` a UTF-8 C text, `%d` an int, `%%` a percent sign.
[[noreturn]] void raise(PyObject *type, const char *format, ...);

// Issue a warning of `category` with the text `message` at the caller's line. Characters the text
// cannot carry in UTF-8 (lone surrogates, as a str subclass may hold) are written escaped.
void warn(PyObject *category, nb::handle message);

// A module-level name, looked up in the module's dict at call time so that users can replace it
// (console, template, BASIC_INFO, pl, ...). A missing name raises NameError. The text form is
// for cold paths; hot ones pass an interned name from the state.
nb::object global(nb::handle name);
nb::object global(const char *name);

// console.print(text) of the module's current console.
void print(nb::handle text);
void print(const char *text);

nb::object attr(nb::handle obj, nb::handle name);
void set_attr(nb::handle obj, nb::handle name, nb::handle value);

// obj[key]; exact dicts are read without a Python call, and a missing key raises KeyError(key).
nb::object item(nb::handle obj, nb::handle key);
void set_item(nb::handle obj, nb::handle key, nb::handle value);
void del_item(nb::handle obj, nb::handle key);

// A new dict with the key order of `shape` (a dict of those keys), filled with `values`.
nb::object shaped_record(const nb::object &shape,
                         std::initializer_list<std::pair<nb::handle, nb::handle>> values);

// The items of a sequence in a tuple that no Python code can change: a list is copied, with a
// reference to each item, so a loop that runs Python code between items cannot read past the end
// of a list that code shrank, nor an item it freed. Anything not iterable raises
// TypeError(message).
nb::tuple held_items(nb::handle value, const char *message);

// A new list of the items an exact list holds now, from index `start` on. PyList_GetSlice and
// PyList_AsTuple read the length before they allocate, and before Python 3.12 that allocation
// may run a collection whose finalizers let another thread shorten the list: the copy then reads
// slots past its end. This one allocates first and copies once no Python code can run.
nb::object list_items(nb::handle list, Py_ssize_t start = 0);

// `text` as the console's markup shows it as it is: unchanged unless it holds a "[" or ends with
// a backslash, else escaped by the console's own escape.
nb::object escaped(nb::handle text);

// `key in container`.
bool contains(nb::handle container, nb::handle key);

// list.append(value); exact lists without a Python call, anything else through its own append,
// and TypeError when it has none.
void append(nb::handle list, nb::handle value);

// The truth of `value` as an `if` sees it.
bool truth(nb::handle value);

// The result of `a <op> b` (op is Py_EQ, Py_LT, ...).
nb::object compare(nb::handle a, nb::handle b, int op);

// The truth of `a == b` as an `if` sees it (no identity shortcut).
bool equal(nb::handle a, nb::handle b);

// `a == b` as containers compare members: the same object is equal to itself.
bool same_or_equal(nb::handle a, nb::handle b);

// Turn a C++ exception that left a body into the pending Python error.
void translate_cpp_exception(const std::exception &e) noexcept;

} // namespace pos
