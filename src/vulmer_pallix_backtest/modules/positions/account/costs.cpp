// Positions: the tick-size ladder, slippage, the contract value and the trade cost of a fill.
#include "account/future_ticks.hpp"
#include "account/positions.hpp"
#include "frame/method.hpp"
#include "frame/params.hpp"
#include "host/host.hpp"

#include "kernels/price_rules.hpp"

#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace pos::positions {
namespace {

// Attribute look-ups of the instance run no Python code, so one look-up stands for a run of them
// with nothing in between.
bool plain_lookup(nb::handle self) {
  // A class that defines `__getattr__` or `__getattribute__` in Python has another function in
  // this slot, so the comparison fails for it and callers look each attribute up again.
  return Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr;
}

// The only part of a code the ladder reads: whether it starts with "00".
std::string_view ladder_prefix(nb::handle code) {
  PyObject *s = code.ptr();
  // The length is tested first, so a code of one character or none never has a character read past
  // its end and counts as one without the prefix.
  bool zero_zero = PyUnicode_GET_LENGTH(s) >= 2 && PyUnicode_READ_CHAR(s, 0) == '0' &&
                   PyUnicode_READ_CHAR(s, 1) == '0';
  return zero_zero ? "00" : "";
}

// A NaN price becomes a ValueError and every other status an OverflowError, so this must not be
// called with `ok`. The message goes through "%s" so that a percent sign in it is not read as a
// format.
[[noreturn]] void raise_status(price::Status status) {
  PyObject *type = status == price::Status::nan_price ? PyExc_ValueError : PyExc_OverflowError;
  raise(type, "%s", std::string(price::status_message(status)).c_str());
}

// (grid price, step) with Python's types: ints in the bands of step 1 and 5, floats elsewhere.
nb::object grid_pair(const price::Grid &grid) {
  const State &s = state();
  if (!grid.integral)
    return nb::make_tuple(nb::float_(grid.price), nb::float_(grid.step));
  // Going through a Python int keeps the result an int of any size, where a cast to a C integer
  // would be limited to its range.
  nb::object ceiling = checked(PyLong_FromDouble(grid.ceiling));
  if (grid.step == 1.0)
    return nb::make_tuple(ceiling, s.one);
  // In this band `ceiling` counts steps, not price: a ceiling of 203 stands for a price of 1015.
  nb::object price = checked(PyNumber_Multiply(ceiling.ptr(), s.five.ptr()));
  return nb::make_tuple(price, s.five);
}

// A code that is not in the table is no error: it gets the default contract value.
nb::object contract_value(nb::handle code) {
  nb::object table = global(state().FutureIndexContractValue);
  if (contains(table, code))
    return item(table, code);
  return state().default_contract_value;
}

// `price, step = pair`
std::pair<nb::object, nb::object> unpack_pair(nb::handle pair) {
  // Any iterable of exactly two items will do, since an overriding method written in Python need
  // not return a tuple.
  nb::object it = checked(PyObject_GetIter(pair.ptr()));
  nb::object values[2];
  for (int i = 0; i < 2; ++i) {
    PyObject *value = PyIter_Next(it.ptr());
    if (!value) {
      // PyIter_Next returns null both at the end and on failure; only the error indicator tells
      // them apart, and an exception from the iterator must go on unchanged.
      if (!PyErr_Occurred())
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      throw nb::python_error();
    }
    values[i] = nb::steal(value);
  }
  // A third item is asked for only to prove that there is none, as Python's own unpacking does.
  PyObject *extra = PyIter_Next(it.ptr());
  if (extra) {
    // Owns the surplus item, so that it is released when the raise leaves the function.
    nb::object drop = nb::steal(extra);
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
  }
  if (PyErr_Occurred())
    throw nb::python_error();
  return {std::move(values[0]), std::move(values[1])};
}

// `price` (a Python float) moved `tick_count` (a Python int) steps in `direction`.
nb::object slipped_price(nb::handle self, nb::handle code, nb::handle price, nb::handle tick_count,
                         nb::handle direction) {
  // For an int outside 64 bits the call returns -1, sets `overflow` to the sign and leaves no
  // exception, so -1 alone does not mean failure.
  int overflow = 0;
  long long count = PyLong_AsLongLongAndOverflow(tick_count.ptr(), &overflow);
  if (count == -1 && PyErr_Occurred())
    throw nb::python_error();
  // A count too large is held at the largest 64-bit value, and one too far below zero becomes 0,
  // which the next test treats like any other negative count.
  if (overflow)
    count = overflow > 0 ? std::numeric_limits<long long>::max() : 0;
  // With no step to take the price goes back as it came, not even rounded up to the grid.
  if (count <= 0)
    return nb::borrow(price);

  const State &s = state();
  Sibling ceil = sibling(self, ceil_price_by_tick_method);
  // All the steps may run in the kernel only when nothing in them could reach Python code: plain
  // attribute look-ups, the native rounding method, and an exact str as direction, whose
  // comparison cannot be overridden.
  if (plain_lookup(self) && ceil.native && PyUnicode_CheckExact(direction.ptr())) {
    double moved = 0.0;
    price::FutureTick tick{};
    price::Status status =
        future_ticks::of(code, tick)
            ? price::future_slippage_price(tick, PyFloat_AS_DOUBLE(price.ptr()), count,
                                           equal(direction, s.up), moved)
            : price::slippage_price(ladder_prefix(code), PyFloat_AS_DOUBLE(price.ptr()), count,
                                    equal(direction, s.up), moved);
    if (status != price::Status::ok)
      raise_status(status);
    return nb::float_(moved);
  }

  // Some step is Python's: walk the repetitions through the instance one call at a time.
  nb::object current = nb::borrow(price);
  for (long long i = 0; i < count; ++i) {
    // The first round uses the method found above; later rounds look it up again, because Python
    // code run in the round before may have replaced it.
    if (i > 0)
      ceil = sibling(self, ceil_price_by_tick_method);
    // Each round rounds the price up to the grid, moves it by the step of that band, then rounds
    // again, as the move may land in a band with another step. If the method answers (100.0, 0.5)
    // and the direction is up, it is next asked about 100.5, and the first item of that answer
    // starts the next round.
    auto [grid, step] = unpack_pair(ceil(code, current));
    bool up = equal(direction, s.up);
    // Fetched before the sum is worked out, since Python evaluates the called method before its
    // arguments.
    nb::object ceil_moved = sibling(self, ceil_price_by_tick_method).method();
    nb::object moved = checked(up ? PyNumber_Add(grid.ptr(), step.ptr())
                                  : PyNumber_Subtract(grid.ptr(), step.ptr()));
    nb::object landed = item(ceil_moved(code, moved), s.zero);
    // The method may hand back an int, so the price is made a float again before the next round.
    current = checked(PyNumber_Float(landed.ptr()));
  }
  return checked(PyNumber_Float(current.ptr()));
}

// The side key of an action: its lower-case form.
nb::object side_key(nb::handle action) {
  const State &s = state();
  // Only an exact str takes the shortcut; a subclass may have its own `lower()`, which the call
  // below respects.
  if (PyUnicode_CheckExact(action.ptr())) {
    if (equal(action, s.Buy))
      return s.buy;
    if (equal(action, s.Sell))
      return s.sell;
  }
  return attr(action, s.lower)();
}

// ((rate × quantity) × unit value) × price, left to right.
nb::object rate_amount(nb::handle rate, const Number &quantity, const Number &unit,
                       const Number &price) {
  // The shortcut needs every factor to have the expected native type; any other mix goes through
  // Number. The order of the factors matters in both, because floating-point products round
  // differently when regrouped.
  if (PyFloat_CheckExact(rate.ptr()) && quantity.is_int() && unit.is_native() && price.is_float())
    return nb::float_(price::rate_amount(PyFloat_AS_DOUBLE(rate.ptr()), quantity.int_value(),
                                         unit.as_double(), price.as_double()));
  return (Number(rate) * quantity * unit * price).object();
}

// The fill of the trade-cost rules: `price` is a Python float, `quantity` a Python int, the flags
// any objects taken by their truth.
Fill priced_fill(nb::handle self, nb::handle code, nb::handle action, nb::handle price,
                 nb::handle quantity, nb::handle product_type, nb::handle ignore_tax,
                 nb::handle is_cover) {
  const State &s = state();
  bool stock = equal(product_type, s.Stock);
  nb::object settings;
  if (stock)
    settings = item(attr(self, s.fee_settings), s.stock);
  else if (equal(product_type, s.Future))
    settings = item(attr(self, s.fee_settings), s.future);
  else
    raise(PyExc_Exception, "不支援的商品類型: %S", product_type.ptr());

  nb::object sides = item(settings, s.slippage);
  nb::object side_name = side_key(action);
  nb::object side = item(sides, side_name);
  nb::object direction;
  if (truth(is_cover)) {
    direction = item(side, s.direction);
  } else {
    // For an opening fill the configured direction is turned round: down becomes up, and any other
    // value becomes down. A cover uses the setting as it stands.
    nb::object set = item(side, s.direction);
    direction = equal(set, s.down) ? s.up : s.down;
  }

  Sibling slippage = sibling(self, calculate_slippage_price_method);
  nb::object tick_count = item(side, s.tick_count);
  Fill fill;
  // A direct call skips the binding and its argument checks, so it is taken only for an exact int;
  // other counts go through the method, which deals with them itself.
  if (slippage.native && PyLong_CheckExact(tick_count.ptr()))
    fill.price = slipped_price(self, code, price, tick_count, direction);
  else
    fill.price = slippage(code, price, tick_count, direction);

  // Looked up after the slippage, and the type compared again, as the rules are written.
  nb::object unit = unit_value(
      self, code, PyUnicode_CheckExact(product_type.ptr()) ? stock : equal(product_type, s.Stock));

  Number qty(quantity), unit_number(unit), slipped(fill.price);
  // Fee and tax are both charged on the slipped price, not on the price passed in.
  fill.fee = rate_amount(item(settings, s.fee), qty, unit_number, slipped);
  // Worked out even when the tax is ignored, so the tax setting is still read and multiplied; only
  // the result is then replaced by zero.
  nb::object tax = rate_amount(item(settings, s.tax), qty, unit_number, slipped);
  fill.tax = truth(ignore_tax) ? nb::object(s.zero) : tax;
  fill.fixed_cost = item(settings, s.per_trade_cost);
  fill.qty = nb::borrow(quantity);
  // The quantity in base units: 2 contracts with a unit value of 50 give 100.
  fill.min_qty = (qty * unit_number).object();
  fill.origin_price = nb::borrow(price);
  return fill;
}

} // namespace

nb::object unit_value(nb::handle self, nb::handle code, bool stock) {
  if (stock)
    return state().board_lot;
  Sibling contract = sibling(self, apply_future_contract_value_method);
  // The binding refuses a code that is not exactly a str; only a checked code may skip it.
  return contract.native && PyUnicode_CheckExact(code.ptr()) ? contract_value(code)
                                                             : contract(code);
}

// Each operand is read in its own statement because C++ does not fix the order in which the two
// sides of `+` are evaluated; this way the reads run fee, tax, fixed cost.
Number Fill::cost() const {
  const State &s = state();
  Number fee_number(get(s.fee, fee));
  Number fee_and_tax = fee_number + Number(get(s.tax, tax));
  return fee_and_tax + Number(get(s.fixed_cost, fixed_cost));
}

Number Fill::value() const {
  const State &s = state();
  Number price_number(get(s.price, price));
  return price_number * Number(get(s.min_qty, min_qty));
}

// Reads the fields and not `record`, so it suits a fill from `priced_fill`; the fallback in
// `price_fill` sets only `record`.
nb::object Fill::dict() const {
  const State &s = state();
  return shaped_record(s.trade_cost_shape, {{s.fee, fee},
                                            {s.tax, tax},
                                            {s.fixed_cost, fixed_cost},
                                            {s.qty, qty},
                                            {s.min_qty, min_qty},
                                            {s.price, price},
                                            {s.origin_price, origin_price}});
}

Fill price_fill(const Sibling &method, nb::handle self, nb::handle code, nb::handle action,
                nb::handle price, nb::handle quantity, nb::handle product_type, int ignore_tax,
                bool is_cover) {
  // `priced_fill` reads the price and quantity without checking their types, so all three exact
  // types must be established here.
  if (method.native && PyUnicode_CheckExact(code.ptr()) && PyFloat_CheckExact(price.ptr()) &&
      PyLong_CheckExact(quantity.ptr()))
    return priced_fill(self, code, action, price, quantity, product_type,
                       ignore_tax > 0 ? Py_True : Py_False, is_cover ? Py_True : Py_False);
  // The binding converts or refuses the arguments.
  Fill fill;
  // A negative `ignore_tax` means the caller gave none. The argument is then left out, so that an
  // overriding method applies its own default; the native path above takes it as false, which is
  // the default declared for the method.
  if (ignore_tax < 0)
    fill.record = method.method()(code, action, price, quantity, product_type,
                                  nb::arg("is_cover") = nb::bool_(is_cover));
  else
    fill.record = method.method()(code, action, price, quantity, product_type,
                                  nb::arg("ignore_tax") = nb::bool_(ignore_tax > 0),
                                  nb::arg("is_cover") = nb::bool_(is_cover));
  return fill;
}

// ---------------------------------------------------------------------------------------------
// Method bodies

nb::object apply_future_contract_value(const Call &c) { return contract_value(c[0]); }

nb::object ceil_price_by_tick(const Call &c) {
  price::Grid grid{};
  price::FutureTick tick{};
  price::Status status =
      future_ticks::of(c[0], tick)
          ? price::ceil_price_by_future_tick(tick, PyFloat_AS_DOUBLE(c[1].ptr()), grid)
          : price::ceil_price_by_tick(ladder_prefix(c[0]), PyFloat_AS_DOUBLE(c[1].ptr()), grid);
  if (status != price::Status::ok)
    raise_status(status);
  return grid_pair(grid);
}

nb::object calculate_slippage_price(const Call &c) {
  return slipped_price(c.self, c[0], c[1], c[2], c[3]);
}

// The arguments are taken by position, so these indexes must follow the order of `.params` in
// `calculate_trade_cost_method`.
nb::object calculate_trade_cost(const Call &c) {
  return priced_fill(c.self, c[0], c[1], c[2], c[3], c[4], c[5], c[6]).dict();
}

const MethodDef apply_future_contract_value_method{
    .cls = "Positions",
    .name = "__apply_future_contract_value",
    .summary = "套用期貨合約價值",
    .params = {params::code},
    .returns = "float",
    .returns_doc = "合約價值",
    .body = apply_future_contract_value,
};
const MethodDef ceil_price_by_tick_method{
    .cls = "Positions",
    .name = "__ceil_price_by_tick",
    .summary = "依照股票的價格區間, 將價格向上取整",
    .params = {params::code, params::price},
    .returns = "tuple",
    .returns_doc = "(向上取整後的價格, 價格跳動單位)",
    .body = ceil_price_by_tick,
};
// The direction is declared without a check, so any object can reach `slipped_price`, which
// therefore tests for a str itself.
const MethodDef calculate_slippage_price_method{
    .cls = "Positions",
    .name = "__calculate_slippage_price",
    .summary = "計算滑價後的價格",
    .params = {params::code,
               params::price,
               {"tick_count", "int", Check::int_, Default::required, "滑價的 tick 數"},
               {"direction", "Literal['up', 'down']", Check::none, Default::required, "滑價方向",
                "str"}},
    .returns = "float",
    .returns_doc = "滑價後的價格",
    .body = calculate_slippage_price,
};
const MethodDef calculate_trade_cost_method{
    .cls = "Positions",
    .name = "__calculate_trade_cost",
    .summary = "計算交易成本",
    .params = {params::code,
               params::action,
               params::price,
               params::quantity,
               params::product_type,
               {"ignore_tax", "bool", Check::none, Default::false_, "是否忽略交易稅"},
               {"is_cover", "bool", Check::none, Default::true_,
                "是否為平倉的成本 (若否, 滑價設定會反轉)"}},
    .returns = "Dict[str, float]",
    .returns_doc = "交易成本",
    .body = calculate_trade_cost,
};

} // namespace pos::positions
