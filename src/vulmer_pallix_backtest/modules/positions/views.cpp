// Positions: summary and detail views of the open lots, and the two position-request queues.
#include "host.hpp"
#include "method.hpp"

#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace pos {
namespace {

constexpr const char *kNoTickMessage = "[red]尚未訂閱回測 Tick, 無法計算回測時的即時庫存損益[/red]";

// Keys and names used by the views and queues, interned on first use and never freed
// (the module cannot be unloaded).
struct Names {
  nb::str buy, sell, quantity, price, product_type, exchange_ts, trade_id;
  nb::str avg_price, pnl, cond, margin_purchase_amount, collateral, short_sale_margin, interest;
  nb::str date, cost, fee;
  nb::str positions, product_type_mapper, current_tick_infos;
  nb::str fetch_position_queue, finish_fetch_position_queue, wait_flag;
  nb::str apply_future_contract_value, format_summary, format_detail, add_positions_to_queue;
  nb::str put, get, CASH;
  nb::str no_tick_message;
  nb::object zero, two, board_lot, round_;
};

nb::str intern(const char *text) {
  PyObject *s = PyUnicode_InternFromString(text);
  if (!s)
    throw nb::python_error();
  return nb::steal<nb::str>(s);
}

Names *make_names() {
  auto m = std::make_unique<Names>();
  m->buy = intern("buy");
  m->sell = intern("sell");
  m->quantity = intern("quantity");
  m->price = intern("price");
  m->product_type = intern("product_type");
  m->exchange_ts = intern("exchange_ts");
  m->trade_id = intern("trade_id");
  m->avg_price = intern("avg_price");
  m->pnl = intern("pnl");
  m->cond = intern("cond");
  m->margin_purchase_amount = intern("margin_purchase_amount");
  m->collateral = intern("collateral");
  m->short_sale_margin = intern("short_sale_margin");
  m->interest = intern("interest");
  m->date = intern("date");
  m->cost = intern("cost");
  m->fee = intern("fee");
  m->positions = intern("positions");
  m->product_type_mapper = intern("product_type_mapper");
  m->current_tick_infos = intern("current_tick_infos");
  m->fetch_position_queue = intern("fetch_position_queue");
  m->finish_fetch_position_queue = intern("finish_fetch_position_queue");
  m->wait_flag = intern("wait_fetch_position_response_flag");
  m->apply_future_contract_value = intern("_Positions__apply_future_contract_value");
  m->format_summary = intern("_Positions__format_position_summary");
  m->format_detail = intern("_Positions__format_position_detail");
  m->add_positions_to_queue = intern("add_positions_to_queue");
  m->put = intern("put");
  m->get = intern("get");
  m->CASH = intern("CASH");
  m->no_tick_message = nb::str(kNoTickMessage);
  m->zero = nb::int_(0);
  m->two = nb::int_(2);
  m->board_lot = nb::int_(1000);
  PyObject *round_ = PyDict_GetItemString(PyEval_GetBuiltins(), "round");
  if (!round_)
    throw std::runtime_error("the host's builtins have no round()");
  m->round_ = nb::borrow(round_);
  return m.release();
}

// Made under the interpreter lock by the first call that needs them; no C++ guard, so a thread
// that waits for the lock can never wait for the guard as well.
const Names &names() {
  static Names *state = nullptr;
  if (!state)
    state = make_names();
  return *state;
}


bool truth(int result) {
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

bool equals(nb::handle a, nb::handle b) {
  return truth(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
}


void set_item(PyObject *row, nb::handle key, nb::handle value) {
  if (PyDict_SetItem(row, key.ptr(), value.ptr()) < 0)
    throw nb::python_error();
}

nb::object call_method(nb::handle self, nb::handle name) {
  PyObject *args[] = {self.ptr()};
  return checked(PyObject_VectorcallMethod(name.ptr(), args, 1, nullptr));
}

nb::object call_method(nb::handle self, nb::handle name, nb::handle arg) {
  PyObject *args[] = {self.ptr(), arg.ptr()};
  return checked(PyObject_VectorcallMethod(name.ptr(), args, 2, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Host arithmetic in C++
//
// The views add and multiply numbers read from lots and ticks. An exact float, or an exact int
// that fits 64 bits, is a Scalar, and Scalar arithmetic follows the host's own rules: int with int
// stays an exact int, a float operand turns the other into the nearest double and gives a double.
// When an operand is anything else (bool, big int, Decimal, numpy scalar), an int result would
// overflow, or the host's int true division is asked for, the host computes the whole expression
// instead, so every result is the one the host would give.

struct Scalar {
  bool is_float;
  union {
    long long i;
    double d;
  };
};

bool scalar_of(PyObject *value, Scalar &out) {
  if (PyFloat_CheckExact(value)) {
    out.is_float = true;
    out.d = PyFloat_AS_DOUBLE(value);
    return true;
  }
  if (PyLong_CheckExact(value)) {
    int overflow = 0;
    long long i = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (!overflow) {
      out.is_float = false;
      out.i = i;
      return true;
    }
  }
  return false;
}

double as_double(const Scalar &s) { return s.is_float ? s.d : static_cast<double>(s.i); }

nb::object object_of(const Scalar &s) {
  return checked(s.is_float ? PyFloat_FromDouble(s.d) : PyLong_FromLongLong(s.i));
}

enum class Op : std::uint8_t { add, sub, mul, div };

// `a op b` by the host's rules; false where the host has to compute it.
bool combine(Op op, const Scalar &a, const Scalar &b, Scalar &out) {
  if (!a.is_float && !b.is_float) {
    out.is_float = false;
    switch (op) {
    case Op::add:
      return !__builtin_add_overflow(a.i, b.i, &out.i);
    case Op::sub:
      return !__builtin_sub_overflow(a.i, b.i, &out.i);
    case Op::mul:
      return !__builtin_mul_overflow(a.i, b.i, &out.i);
    case Op::div:
      return false;
    }
  }
  double x = as_double(a), y = as_double(b);
  out.is_float = true;
  switch (op) {
  case Op::add:
    out.d = x + y;
    return true;
  case Op::sub:
    out.d = x - y;
    return true;
  case Op::mul:
    out.d = x * y;
    return true;
  case Op::div:
    out.d = x / y;
    return y != 0.0; // the host raises its own ZeroDivisionError
  }
  return false;
}

bool negated(const Scalar &a, Scalar &out) {
  out.is_float = a.is_float;
  if (a.is_float)
    out.d = -a.d;
  else if (a.i != LLONG_MIN)
    out.i = -a.i;
  else
    return false;
  return true;
}

nb::object host_op(Op op, nb::handle a, nb::handle b) {
  switch (op) {
  case Op::add:
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
  case Op::sub:
    return checked(PyNumber_Subtract(a.ptr(), b.ptr()));
  case Op::mul:
    return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
  case Op::div:
    break;
  }
  return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

// A host number and, when it is one, its Scalar; the object is owned by the caller.
struct Number {
  nb::handle obj;
  Scalar s;
  bool is_scalar;
};

Number number(nb::handle obj) {
  Number n;
  n.obj = obj;
  n.is_scalar = scalar_of(obj.ptr(), n.s);
  return n;
}

// `a <op> 0` as the host compares it, for op Py_EQ, Py_NE or Py_GT.
bool compare_zero(const Number &a, int op) {
  if (!a.is_scalar)
    return truth(PyObject_RichCompareBool(a.obj.ptr(), names().zero.ptr(), op));
  if (!a.s.is_float)
    return op == Py_EQ ? a.s.i == 0 : op == Py_NE ? a.s.i != 0 : a.s.i > 0;
  return op == Py_EQ ? a.s.d == 0.0 : op == Py_NE ? a.s.d != 0.0 : a.s.d > 0.0;
}

// `a * b` of two host numbers.
class Product {
public:
  Product(const Number &a, const Number &b) {
    is_scalar_ = a.is_scalar && b.is_scalar && combine(Op::mul, a.s, b.s, s_);
    if (!is_scalar_)
      obj_ = host_op(Op::mul, a.obj, b.obj);
  }
  bool is_scalar() const { return is_scalar_; }
  const Scalar &scalar() const { return s_; }
  nb::object object() const { return is_scalar_ ? object_of(s_) : obj_; }

protected:
  Product() = default;
  Scalar s_;
  bool is_scalar_ = false;
  nb::object obj_;
};

// The unrealised profit of a lot, (close - price) * quantity * unit, negated for a short lot:
// a rise gains on a long lot, a fall on a short one.
class LotProfit : public Product {
public:
  LotProfit(bool is_buy, const Number &close, const Number &price, const Number &quantity,
            const Number &unit) {
    Scalar diff, scaled, value;
    is_scalar_ = close.is_scalar && price.is_scalar && quantity.is_scalar && unit.is_scalar &&
                 combine(Op::sub, close.s, price.s, diff) &&
                 combine(Op::mul, diff, quantity.s, scaled) &&
                 combine(Op::mul, scaled, unit.s, value) &&
                 (is_buy ? (s_ = value, true) : negated(value, s_));
    if (!is_scalar_) {
      obj_ =
          host_op(Op::mul, host_op(Op::mul, host_op(Op::sub, close.obj, price.obj), quantity.obj),
                  unit.obj);
      if (!is_buy)
        obj_ = checked(PyNumber_Negative(obj_.ptr()));
    }
  }
};

// A running total (`total += value`) that starts at the int 0, kept as a Scalar while it is one.
class Sum {
public:
  Sum() {
    total_.is_float = false;
    total_.i = 0;
  }
  void add(const Number &value) {
    Scalar r;
    if (is_scalar_ && value.is_scalar && combine(Op::add, total_, value.s, r))
      total_ = r;
    else
      add_object(value.obj);
  }
  void add(const Product &value) {
    Scalar r;
    if (is_scalar_ && value.is_scalar() && combine(Op::add, total_, value.scalar(), r))
      total_ = r;
    else
      add_object(value.object());
  }
  nb::object object() const { return is_scalar_ ? object_of(total_) : obj_; }
  bool compare_zero(int op) const {
    if (is_scalar_)
      return pos::compare_zero(Number{nb::handle(), total_, true}, op);
    return pos::compare_zero(Number{obj_, total_, false}, op);
  }
  bool is_scalar() const { return is_scalar_; }
  const Scalar &scalar() const { return total_; }

private:
  void add_object(nb::handle value) {
    nb::object total = object();
    obj_ = checked(PyNumber_InPlaceAdd(total.ptr(), value.ptr()));
    is_scalar_ = false;
  }
  Scalar total_;
  bool is_scalar_ = true;
  nb::object obj_;
};

// `round(total / quantity, 2)` by the host's round(): to the nearest 2-decimal value of the exact
// binary quotient, an exact tie to the even digit.
nb::object rounded_average(const Sum &total, const Sum &quantity) {
  const Names &n = names();
  Scalar average;
  nb::object value;
  if (total.is_scalar() && quantity.is_scalar() &&
      combine(Op::div, total.scalar(), quantity.scalar(), average))
    value = object_of(average);
  else
    value = host_op(Op::div, total.object(), quantity.object());
  PyObject *args[] = {value.ptr(), n.two.ptr()};
  return checked(PyObject_Vectorcall(n.round_.ptr(), args, 2, nullptr));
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
  const Names &n = names();
  Book book;
  book.positions = self.attr(n.positions);
  nb::object mapper = self.attr(n.product_type_mapper);
  book.tick_infos = self.attr(n.current_tick_infos);
  nb::object it = checked(PyObject_GetIter(book.positions.ptr()));
  while (PyObject *key = PyIter_Next(it.ptr())) {
    nb::object code = nb::steal(key);
    if (equals(item(mapper, code), product_type))
      book.codes.push_back(std::move(code));
  }
  if (PyErr_Occurred())
    throw nb::python_error();
  return book;
}

// Give a code without a tick a None entry, so that later look-ups find one.
void enter_missing_tick(const Book &book, nb::handle code) {
  if (!truth(PySequence_Contains(book.tick_infos.ptr(), code.ptr())))
    if (PyObject_SetItem(book.tick_infos.ptr(), code.ptr(), Py_None) < 0)
      throw nb::python_error();
}

// The latest tick of one code, read once per code: nothing a view calls sets ticks (views must not
// run beside the tick setter). An empty tick or None values no lot.
class CodeTick {
public:
  CodeTick(const Book &book, nb::handle code) : tick_(item(book.tick_infos, code)) {
    usable_ = truth(PyObject_IsTrue(tick_.ptr()));
  }
  bool usable() const { return usable_; }
  // The close, read when the first lot needs it, so a tick without one fails only then.
  const Number &close() {
    if (!close_obj_.is_valid()) {
      close_obj_ = item(tick_, host().close);
      close_ = number(close_obj_);
    }
    return close_;
  }

private:
  nb::object tick_, close_obj_;
  bool usable_ = false;
  Number close_{};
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

// Call `visit(is_buy, lot, quantity)` for every lot of the code with a non-zero quantity: the
// "buy" list, then the "sell" list, each oldest first; a missing list counts as empty.
template <class Visit> void for_each_open_lot(const Book &book, nb::handle code, Visit &&visit) {
  const Names &n = names();
  nb::object lots_by_side = item(book.positions, code);
  for (bool is_buy : {true, false}) {
    nb::object lots = side_lots(lots_by_side, is_buy ? n.buy : n.sell);
    if (!lots.is_valid())
      continue;
    nb::object it = checked(PyObject_GetIter(lots.ptr()));
    while (PyObject *next = PyIter_Next(it.ptr())) {
      nb::object lot = nb::steal(next);
      nb::object quantity_obj = item(lot, n.quantity);
      Number quantity = number(quantity_obj);
      if (compare_zero(quantity, Py_NE))
        visit(is_buy, lot, quantity);
    }
    if (PyErr_Occurred())
      throw nb::python_error();
  }
}

// Money value of one price point for one unit of the lot.
nb::object unit_value(nb::handle self, nb::handle code, nb::handle lot) {
  const Host &h = host();
  const Names &n = names();
  nb::object type = item(lot, n.product_type);
  if (equals(type, h.Stock))
    return n.board_lot;
  if (equals(type, h.Future))
    return call_method(self, n.apply_future_contract_value, code);
  raise_with_value(PyExc_Exception, "不支援的商品類型: ", type);
}

bool is_stock(nb::handle product_type) { return equals(product_type, host().Stock); }

// ---------------------------------------------------------------------------------------------
// Views
//
// Rows are copies of a template row whose keys are already in order and whose fixed values are
// set, so that each row costs one table copy and a value store per key that changes.

nb::object new_row(nb::handle row_template) { return checked(PyDict_Copy(row_template.ptr())); }

nb::object summary_template(bool stock) {
  const Names &n = names();
  const Host &h = host();
  nb::dict row;
  for (const nb::str *key : {&h.code, &n.quantity, &n.avg_price, &n.pnl})
    set_item(row.ptr(), *key, Py_None);
  if (stock) {
    set_item(row.ptr(), n.cond, global("OrderCond").attr(n.CASH));
    for (const nb::str *key :
         {&n.margin_purchase_amount, &n.collateral, &n.short_sale_margin, &n.interest})
      set_item(row.ptr(), *key, n.zero);
  }
  return std::move(row);
}

nb::object detail_template(bool stock) {
  const Names &n = names();
  const Host &h = host();
  nb::dict row;
  for (const nb::str *key : {&n.date, &h.code, &n.quantity, &n.cost, &n.pnl})
    set_item(row.ptr(), *key, Py_None);
  set_item(row.ptr(), n.fee, n.zero);
  set_item(row.ptr(), n.trade_id, Py_None);
  if (stock) {
    set_item(row.ptr(), n.margin_purchase_amount, n.zero);
    set_item(row.ptr(), n.collateral, n.zero);
  }
  return std::move(row);
}

void append(const nb::list &result, nb::handle row) {
  if (PyList_Append(result.ptr(), row.ptr()) < 0)
    throw nb::python_error();
}

nb::object format_position_summary(const Call &c) {
  const Names &n = names();
  nb::handle self = c.self, product_type = c[0];
  const bool stock = is_stock(product_type);
  Book book = open_book(self, product_type);
  nb::list result;
  nb::object row_template; // made at the first row: OrderCond.CASH is read only when a row needs it
  for (const nb::object &code : book.codes) {
    enter_missing_tick(book, code);
    CodeTick tick(book, code);
    Sum quantity, price_total, pnl;
    for_each_open_lot(book, code, [&](bool is_buy, nb::handle lot, const Number &lot_quantity) {
      quantity.add(lot_quantity);
      nb::object price_obj = item(lot, n.price);
      Number price = number(price_obj);
      // avg_price weighs each lot's price by its quantity
      price_total.add(Product(price, lot_quantity));
      if (!tick.usable()) {
        pos::print(n.no_tick_message);
        return;
      }
      nb::object unit = unit_value(self, code, lot);
      pnl.add(LotProfit(is_buy, tick.close(), price, lot_quantity, number(unit)));
    });
    if (quantity.compare_zero(Py_EQ))
      continue;

    nb::object avg_price =
        quantity.compare_zero(Py_GT) ? rounded_average(price_total, quantity) : n.zero;
    if (!row_template.is_valid())
      row_template = summary_template(stock);
    nb::object row = new_row(row_template);
    set_item(row.ptr(), host().code, code);
    set_item(row.ptr(), n.quantity, quantity.object());
    set_item(row.ptr(), n.avg_price, avg_price);
    set_item(row.ptr(), n.pnl, pnl.object());
    append(result, row);
  }
  return std::move(result);
}

nb::object format_position_detail(const Call &c) {
  const Names &n = names();
  nb::handle self = c.self, product_type = c[0];
  const bool stock = is_stock(product_type);
  Book book = open_book(self, product_type);
  nb::list result;
  nb::object row_template = detail_template(stock);
  for (const nb::object &code : book.codes) {
    enter_missing_tick(book, code);
    CodeTick tick(book, code);
    nb::object code_template; // the template with the code filled in, made at its first lot
    for_each_open_lot(book, code, [&](bool is_buy, nb::handle lot, const Number &quantity) {
      nb::object unit = unit_value(self, code, lot);
      nb::object price, pnl;
      if (tick.usable()) {
        const Number &close = tick.close();
        price = item(lot, n.price);
        pnl = LotProfit(is_buy, close, number(price), quantity, number(unit)).object();
      } else {
        pnl = n.zero;
        pos::print(n.no_tick_message);
      }
      nb::object date = item(lot, n.exchange_ts);
      if (!price.is_valid())
        price = item(lot, n.price);
      nb::object trade_id = item(lot, n.trade_id);

      if (!code_template.is_valid()) {
        code_template = new_row(row_template);
        set_item(code_template.ptr(), host().code, code);
      }
      nb::object row = new_row(code_template);
      set_item(row.ptr(), n.date, date);
      set_item(row.ptr(), n.quantity, quantity.obj);
      set_item(row.ptr(), n.cost, price);
      set_item(row.ptr(), n.pnl, pnl);
      set_item(row.ptr(), n.trade_id, trade_id);
      append(result, row);
    });
  }
  return std::move(result);
}

// ---------------------------------------------------------------------------------------------
// Position fetch and the request queues

nb::object fetch_positions(const Call &c) {
  const Host &h = host();
  nb::handle account_type = c[0];
  nb::handle product_type;
  if (equals(account_type, h.Stock))
    product_type = h.Stock;
  else if (equals(account_type, h.Future))
    product_type = h.Future;
  else
    raise_with_value(PyExc_Exception, "不支援的帳戶類型: ", account_type);
  const Names &n = names();
  bool detail = truth(PyObject_IsTrue(c[1].ptr()));
  nb::object view = call_method(c.self, detail ? n.format_detail : n.format_summary, product_type);
  call_method(c.self, n.add_positions_to_queue, view);
  return nb::none();
}

bool is_list_or_dict(PyObject *value) {
  if (PyList_Check(value) || PyDict_Check(value))
    return true;
  // isinstance() also honours a __class__ that claims either type
  return truth(PyObject_IsInstance(value, reinterpret_cast<PyObject *>(&PyList_Type))) ||
         truth(PyObject_IsInstance(value, reinterpret_cast<PyObject *>(&PyDict_Type)));
}

nb::object add_positions_to_queue(const Call &c) {
  PyObject *positions = c[0].ptr();
  if (!is_list_or_dict(positions))
    raise_with_value(PyExc_Exception,
                     "不支援的持有部位格式: ", reinterpret_cast<PyObject *>(Py_TYPE(positions)));
  const Names &n = names();
  call_method(c.self.attr(n.fetch_position_queue), n.put, c[0]);
  return nb::none();
}

// Queue.get of the host waits on a host lock, which releases the interpreter lock meanwhile, so
// the thread that will put the item can run.
nb::object pop_positions(const Call &c) {
  const Names &n = names();
  return call_method(c.self.attr(n.fetch_position_queue), n.get);
}

nb::object add_finish_notify_to_queue(const Call &c) {
  const Names &n = names();
  call_method(c.self.attr(n.finish_fetch_position_queue), n.put, Py_True);
  return nb::none();
}

nb::object pop_finish_notify(const Call &c) {
  const Names &n = names();
  nb::object notice = call_method(c.self.attr(n.finish_fetch_position_queue), n.get);
  c.self.attr(n.wait_flag) = nb::bool_(false);
  return notice;
}

// ---------------------------------------------------------------------------------------------
// Method tables

const MethodDef kFormatSummary{"Positions",
                               "__format_position_summary",
                               "格式化庫存資訊(總計)：股票或期貨",
                               {{"product_type", "str", Check::str, Default::required, "商品類型"}},
                               nullptr,
                               "List[Dict[str, Any]]",
                               "每個商品一筆的庫存總計",
                               format_position_summary};
const MethodDef kFormatDetail{"Positions",
                              "__format_position_detail",
                              "格式化庫存資訊(明細)：股票或期貨",
                              {{"product_type", "str", Check::str, Default::required, "商品類型"}},
                              nullptr,
                              "List[Dict[str, Any]]",
                              "每筆持有部位一筆的庫存明細",
                              format_position_detail};
const MethodDef kFetchPositions{
    "Positions",
    "fetch_positions",
    "取得持有部位",
    {
        {"account_type", "Literal['Stock', 'Future']", Check::none, Default::required, "帳戶類型"},
        {"fetch_detail", "bool", Check::none, Default::false_, "是否取得明細庫存"},
    },
    nullptr,
    "Dict[str, Any]",
    nullptr, // the view travels through the position queue, not as the return value
    fetch_positions};
const MethodDef kAddPositionsToQueue{"Positions",
                                     "add_positions_to_queue",
                                     "將持有部位加入 Queue",
                                     {{"positions", "object", Check::none, Default::required,
                                       "持有部位 (多筆紀錄的 list 或單筆紀錄)"}},
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     add_positions_to_queue};
const MethodDef kPopPositions{"Positions", "pop_positions", "取得盤中未實現損益的請求",
                              {},          nullptr,         nullptr,
                              nullptr,     pop_positions};
const MethodDef kAddFinishNotifyToQueue{"Positions",
                                        "add_finish_notify_to_queue",
                                        "將盤中未實現損益計算完成的通知加入 Queue",
                                        {},
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        add_finish_notify_to_queue};
const MethodDef kPopFinishNotify{
    "Positions", "pop_finish_notify", "取得盤中未實現損益計算完成的通知", {}, nullptr, nullptr,
    nullptr,     pop_finish_notify};

const Register r1{kFormatSummary}, r2{kFormatDetail}, r3{kFetchPositions}, r4{kAddPositionsToQueue},
    r5{kPopPositions}, r6{kAddFinishNotifyToQueue}, r7{kPopFinishNotify};

} // namespace
} // namespace pos
