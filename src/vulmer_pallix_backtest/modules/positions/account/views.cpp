// Positions: summary and detail views of the open lots, and the two position-request queues.
#include "account/positions.hpp"
#include "frame/method.hpp"
#include "host/host.hpp"
#include "host/number.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pos::positions {
namespace {

constexpr const char *kNoTickMessage = "[red]尚未訂閱回測 Tick, 無法計算回測時的即時庫存損益[/red]";

nb::object call_method(nb::handle self, nb::handle name, nb::handle arg) {
  PyObject *args[] = {self.ptr(), arg.ptr()};
  return checked(PyObject_VectorcallMethod(name.ptr(), args, 2, nullptr));
}

nb::object call_method(nb::handle self, nb::handle name) {
  PyObject *args[] = {self.ptr()};
  return checked(PyObject_VectorcallMethod(name.ptr(), args, 1, nullptr));
}

// The unrealised profit of a lot, (close - price) * quantity * unit, negated for a short lot:
// a rise gains on a long lot, a fall on a short one.
Number lot_profit(bool is_buy, const Number &close, const Number &price, const Number &quantity,
                  const Number &unit) {
  // Where the first difference is a float's, every step is a double's (each native int turns
  // into its correctly rounded double, as Python's mixed arithmetic does): one expression, as the
  // steps below would give it, without their temporaries.
  if (close.is_native() && price.is_native() && quantity.is_native() && unit.is_native() &&
      (close.is_float() || price.is_float())) {
    const double value =
        (close.as_double() - price.as_double()) * quantity.as_double() * unit.as_double();
    return Number::of_float(is_buy ? value : -value);
  }
  Number value = (close - price) * quantity * unit;
  return is_buy ? value : -value;
}

// `round(total / quantity, 2)` by Python's round(): to the nearest 2-decimal value of the exact
// binary quotient, an exact tie to the even digit.
nb::object rounded_average(const Number &total, const Number &quantity) {
  const State &s = state();
  const Number average = total / quantity;
  if (average.is_float())
    return checked(PyFloat_FromDouble(round_to_cents(average.as_double())));
  nb::object value = average.object();
  PyObject *args[] = {value.ptr(), s.two.ptr()};
  return checked(PyObject_Vectorcall(s.round_function.ptr(), args, 2, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Shared steps of both views

// The members a view reads, and its target codes: the codes of `positions` in their order whose
// product type equals the requested one.
struct Book {
  nb::object positions, tick_infos;
  std::vector<nb::object> codes;
};

Book open_book(nb::handle self, nb::handle product_type) {
  const State &s = state();
  Book book;
  book.positions = attr(self, s.positions);
  nb::object mapper = attr(self, s.product_type_mapper);
  book.tick_infos = attr(self, s.current_tick_infos);
  nb::object codes = items_now(book.positions);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(codes.ptr()); ++i) {
    nb::object code = nb::borrow(PyList_GET_ITEM(codes.ptr(), i));
    if (same_or_equal(item(mapper, code), product_type))
      book.codes.push_back(std::move(code));
  }
  return book;
}

// Give a code without a tick a None entry, so that later look-ups find one.
void enter_missing_tick(const Book &book, nb::handle code) {
  if (!contains(book.tick_infos, code))
    set_item(book.tick_infos, code, Py_None);
}

// The latest tick of one code, read once per code: nothing a view calls sets ticks (views must not
// run beside the tick setter). An empty tick or None values no lot.
class CodeTick {
public:
  CodeTick(const Book &book, nb::handle code) : tick_(item(book.tick_infos, code)) {
    usable_ = truth(tick_);
  }
  bool usable() const { return usable_; }
  // The close, read when the first lot needs it, so a tick without one fails only then.
  const Number &close() {
    if (!close_obj_.is_valid()) {
      close_obj_ = item(tick_, state().close);
      close_ = Number(close_obj_);
    }
    return close_;
  }

private:
  nb::object tick_, close_obj_;
  bool usable_ = false;
  Number close_;
};

nb::object side_lots(nb::handle lots_by_side, nb::handle side) {
  if (PyDict_CheckExact(lots_by_side.ptr())) {
    PyObject *lots = PyDict_GetItemWithError(lots_by_side.ptr(), side.ptr());
    if (!lots && PyErr_Occurred())
      throw nb::python_error();
    return lots ? nb::borrow(lots) : nb::object();
  }
  return lots_by_side.attr("get")(side, nb::list());
}

// Call `visit(is_buy, lot, quantity object, quantity)` for every lot of the code with a non-zero
// quantity: the "buy" list, then the "sell" list, each oldest first; a missing list counts as
// empty.
//
// Every lot and its quantity are read before the first visit. Reading a plain dict's two plain
// lists of plain dicts makes no Python object, so no collection, finalizer or other thread runs
// while they are read, and a deal that another thread books is seen wholly or not at all; the
// visits, which do allocate, only look at what was read.
template <class Visit> void for_each_open_lot(const Book &book, nb::handle code, Visit &&visit) {
  const State &s = state();
  struct Held {
    bool is_buy;
    nb::object lot, quantity;
  };
  nb::object lots_by_side = item(book.positions, code);
  nb::object sides[] = {side_lots(lots_by_side, s.buy), side_lots(lots_by_side, s.sell)};
  std::vector<Held> held;
  for (int side = 0; side < 2; ++side) {
    nb::object lots = sides[side];
    if (!lots.is_valid())
      continue;
    if (!PyList_CheckExact(lots.ptr()))
      lots = items_now(lots);
    // The length is read at every step: a lot that is not a plain dict may run Python code.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lots.ptr()); ++i) {
      nb::object lot = nb::borrow(PyList_GET_ITEM(lots.ptr(), i));
      nb::object quantity = item(lot, s.quantity);
      held.push_back(Held{side == 0, std::move(lot), std::move(quantity)});
    }
  }
  for (const Held &h : held) {
    Number quantity(h.quantity);
    if (quantity.compare_zero(Py_NE))
      visit(h.is_buy, h.lot, h.quantity, quantity);
  }
}

// The money value of one price point for one unit of a lot of product type `type`.
nb::object type_unit_value(nb::handle self, nb::handle code, nb::handle type) {
  const State &s = state();
  if (same_or_equal(type, s.Stock))
    return unit_value(self, code, true);
  if (same_or_equal(type, s.Future))
    return unit_value(self, code, false);
  raise(PyExc_Exception, "不支援的商品類型: %S", type.ptr());
}

// The units of one code's lots. A lot's unit is fixed by its product type and the code unless a
// Python override of the contract value answers, so then it is asked once per type object met;
// an override is asked for each lot, as it always was.
class CodeUnits {
public:
  CodeUnits(nb::handle self, nb::handle code) : self_(self), code_(code) {}

  nb::object of(nb::handle lot) { return of_type(item(lot, state().product_type)); }

  // The unit of a lot whose product type is `type`.
  nb::object of_type(nb::handle type) {
    if (known(type))
      return unit_;
    nb::object unit = type_unit_value(self_, code_, type);
    if (same_or_equal(type, state().Stock) || fixed_contract_value()) {
      type_ = nb::borrow(type);
      unit_ = unit;
    }
    return unit;
  }

private:
  bool known(nb::handle type) const { return type_.is_valid() && type.is(type_); }

  bool fixed_contract_value() {
    if (!fixed_)
      fixed_ = PyUnicode_CheckExact(code_.ptr()) &&
               sibling(self_, apply_future_contract_value_method).native;
    return *fixed_;
  }

  nb::handle self_, code_;
  std::optional<bool> fixed_;
  nb::object type_, unit_;
};

bool is_stock(nb::handle product_type) { return same_or_equal(product_type, state().Stock); }

// ---------------------------------------------------------------------------------------------
// Views
//
// Rows are copies of a template row whose keys are already in order and whose fixed values are
// set, so that each row costs one table copy and a value store per key that changes.

nb::object new_row(nb::handle row_template) { return checked(PyDict_Copy(row_template.ptr())); }

nb::object summary_template(bool stock) {
  const State &s = state();
  nb::dict row;
  for (const nb::str *key : {&s.code, &s.quantity, &s.avg_price, &s.pnl})
    set_item(row, *key, Py_None);
  if (stock) {
    set_item(row, s.cond, attr(global(s.OrderCond), s.CASH));
    for (const nb::str *key :
         {&s.margin_purchase_amount, &s.collateral, &s.short_sale_margin, &s.interest})
      set_item(row, *key, s.zero);
  }
  return std::move(row);
}

bool is_instance(PyObject *value, PyTypeObject *type) {
  int result = PyObject_IsInstance(value, reinterpret_cast<PyObject *>(type));
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

bool is_list_or_dict(PyObject *value) {
  if (PyList_Check(value) || PyDict_Check(value))
    return true;
  // isinstance() also honours a __class__ that claims either type
  return is_instance(value, &PyList_Type) || is_instance(value, &PyDict_Type);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Views

nb::object format_position_summary(const Call &c) {
  const State &s = state();
  nb::handle self = c.self, product_type = c[0];
  const bool stock = is_stock(product_type);
  Book book = open_book(self, product_type);
  nb::list result;
  nb::object row_template; // made at the first row: OrderCond.CASH is read only when a row needs it
  for (const nb::object &code : book.codes) {
    enter_missing_tick(book, code);
    CodeTick tick(book, code);
    Number quantity, price_total, pnl;
    CodeUnits units(self, code);
    auto add_lot = [&](bool is_buy, nb::handle lot, nb::handle, const Number &lot_quantity) {
      quantity += lot_quantity;
      Number price(item(lot, s.price));
      // avg_price weighs each lot's price by its quantity
      price_total += price * lot_quantity;
      if (!tick.usable()) {
        pos::print(kNoTickMessage);
        return;
      }
      pnl += lot_profit(is_buy, tick.close(), price, lot_quantity, Number(units.of(lot)));
    };
    for_each_open_lot(book, code, add_lot);
    if (quantity.compare_zero(Py_EQ))
      continue;

    nb::object avg_price =
        quantity.compare_zero(Py_GT) ? rounded_average(price_total, quantity) : s.zero;
    if (!row_template.is_valid())
      row_template = summary_template(stock);
    nb::object row = new_row(row_template);
    set_item(row, s.code, code);
    set_item(row, s.quantity, quantity.object());
    set_item(row, s.avg_price, avg_price);
    set_item(row, s.pnl, pnl.object());
    append(result, row);
  }
  return std::move(result);
}

nb::object format_position_detail(const Call &c) {
  const State &s = state();
  nb::handle self = c.self, product_type = c[0];
  const bool stock = is_stock(product_type);
  Book book = open_book(self, product_type);
  nb::list result;
  const nb::object &row_template = stock ? s.stock_detail_row : s.future_detail_row;
  for (const nb::object &code : book.codes) {
    enter_missing_tick(book, code);
    CodeTick tick(book, code);
    CodeUnits units(self, code);
    nb::object code_template; // the template with the code filled in, made at its first lot
    auto add_lot = [&](bool is_buy, nb::handle lot, nb::handle quantity_obj,
                       const Number &quantity) {
      nb::object unit = units.of_type(item(lot, s.product_type));
      nb::object price, pnl;
      if (tick.usable()) {
        const Number &close = tick.close();
        price = item(lot, s.price);
        pnl = lot_profit(is_buy, close, Number(price), quantity, Number(unit)).object();
      } else {
        pnl = s.zero;
        pos::print(kNoTickMessage);
      }
      nb::object date = item(lot, s.exchange_ts);
      if (!price.is_valid())
        price = item(lot, s.price);
      nb::object trade_id = item(lot, s.trade_id);

      // Copies allocate, and a collection they start may run finalizers: the lot is read first.
      if (!code_template.is_valid()) {
        code_template = new_row(row_template);
        set_item(code_template, s.code, code);
      }
      nb::object row = new_row(code_template);
      set_item(row, s.date, date);
      set_item(row, s.quantity, quantity_obj);
      set_item(row, s.cost, price);
      set_item(row, s.pnl, pnl);
      set_item(row, s.trade_id, trade_id);
      append(result, row);
    };
    for_each_open_lot(book, code, add_lot);
  }
  return std::move(result);
}

// ---------------------------------------------------------------------------------------------
// Position fetch and the request queues

nb::object fetch_positions(const Call &c) {
  const State &s = state();
  nb::handle account_type = c[0];
  nb::handle product_type;
  if (same_or_equal(account_type, s.Stock))
    product_type = s.Stock;
  else if (same_or_equal(account_type, s.Future))
    product_type = s.Future;
  else
    raise(PyExc_Exception, "不支援的帳戶類型: %S", account_type.ptr());
  bool detail = truth(c[1]);
  nb::object view = sibling(c.self, detail ? format_position_detail_method
                                           : format_position_summary_method)(product_type);
  sibling(c.self, add_positions_to_queue_method)(view);
  return nb::none();
}

nb::object add_positions_to_queue(const Call &c) {
  PyObject *positions = c[0].ptr();
  if (!is_list_or_dict(positions))
    raise(PyExc_Exception, "不支援的持有部位格式: %S",
          reinterpret_cast<PyObject *>(Py_TYPE(positions)));
  const State &s = state();
  call_method(attr(c.self, s.fetch_position_queue), s.put, c[0]);
  return nb::none();
}

// Queue.get waits on a Python lock, which releases the interpreter lock meanwhile, so the thread
// that will put the item can run.
nb::object pop_positions(const Call &c) {
  const State &s = state();
  return call_method(attr(c.self, s.fetch_position_queue), s.get);
}

nb::object add_finish_notify_to_queue(const Call &c) {
  const State &s = state();
  call_method(attr(c.self, s.finish_fetch_position_queue), s.put, Py_True);
  return nb::none();
}

nb::object pop_finish_notify(const Call &c) {
  const State &s = state();
  nb::object notice = call_method(attr(c.self, s.finish_fetch_position_queue), s.get);
  set_attr(c.self, s.wait_flag, Py_False);
  return notice;
}

namespace {
const Param kProductTypeText{"product_type", "str", Check::str, Default::required, "商品類型"};
} // namespace

const MethodDef format_position_summary_method{
    .cls = "Positions",
    .name = "__format_position_summary",
    .summary = "格式化庫存資訊(總計)：股票或期貨",
    .params = {kProductTypeText},
    .returns = "List[Dict[str, Any]]",
    .returns_doc = "每個商品一筆的庫存總計",
    .body = format_position_summary,
};
const MethodDef format_position_detail_method{
    .cls = "Positions",
    .name = "__format_position_detail",
    .summary = "格式化庫存資訊(明細)：股票或期貨",
    .params = {kProductTypeText},
    .returns = "List[Dict[str, Any]]",
    .returns_doc = "每筆持有部位一筆的庫存明細",
    .body = format_position_detail,
};
const MethodDef fetch_positions_method{
    .cls = "Positions",
    .name = "fetch_positions",
    .summary = "取得持有部位",
    .params = {{"account_type", "Literal['Stock', 'Future']", Check::none, Default::required,
                "帳戶類型", "str"},
               {"fetch_detail", "bool", Check::none, Default::false_, "是否取得明細庫存"}},
    .returns = "Dict[str, Any]",
    // no returns_doc: the view travels through the position queue, not as the return value
    .body = fetch_positions,
};
const MethodDef add_positions_to_queue_method{
    .cls = "Positions",
    .name = "add_positions_to_queue",
    .summary = "將持有部位加入 Queue",
    .params = {{"positions", "object", Check::none, Default::required,
                "持有部位 (多筆紀錄的 list 或單筆紀錄)", "list | dict"}},
    .body = add_positions_to_queue,
};
const MethodDef pop_positions_method{
    .cls = "Positions",
    .name = "pop_positions",
    .summary = "取得盤中未實現損益的請求",
    .body = pop_positions,
};
const MethodDef add_finish_notify_to_queue_method{
    .cls = "Positions",
    .name = "add_finish_notify_to_queue",
    .summary = "將盤中未實現損益計算完成的通知加入 Queue",
    .body = add_finish_notify_to_queue,
};
const MethodDef pop_finish_notify_method{
    .cls = "Positions",
    .name = "pop_finish_notify",
    .summary = "取得盤中未實現損益計算完成的通知",
    .body = pop_finish_notify,
};

} // namespace pos::positions
