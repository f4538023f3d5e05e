// Tick-size ladder, slippage and trade-cost arithmetic.
#include "price_rules.hpp"

#include <cmath>
#include <limits>

namespace pos::price {
namespace {

// math.ceil: the exact integer, as an integer-valued double (every finite double's ceiling is one).
Status py_ceil(double x, double &out) {
  if (std::isnan(x))
    return Status::nan_price;
  if (std::isinf(x))
    return Status::inf_price;
  const double c = std::ceil(x);
  out = c == 0 ? 0.0 : c; // ceil(-0.3) is -0.0 in C, 0 in Python
  return Status::ok;
}

// ceil(price * factor) / factor with a float step.
Status scaled_band(double price, double factor, double step, Grid &out) {
  double c;
  const Status status = py_ceil(price * factor, c);
  if (status == Status::ok)
    out = Grid{c / factor, step, false, c};
  return status;
}

// The double nearest to 5 * q + add for an integer-valued q >= 200 and add = +-5: float() of the
// int sum Python forms when it moves a price of the 5 band by one step.
double nearest_five_multiple(double q, int64_t add) {
  if (q < 0x1p60) // 5 * q + 5 < 2^63
    return static_cast<double>(static_cast<int64_t>(q) * 5 + add);
  // Here ulp(q) >= 256. 5q and every rounding midpoint near it are multiples of ulp(q), so unless
  // 5q is itself a midpoint, adding +-5 cannot cross one; at a midpoint the sign of add decides.
  const double hi = 5.0 * q;
  const double lo = std::fma(5.0, q, -hi); // 5q == hi + lo exactly
  if (lo == 0 || (lo > 0) != (add > 0))
    return hi;
  const double away = std::nextafter(hi, lo > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  return 2 * std::fabs(lo) == std::fabs(away - hi) ? away : hi;
}

} // namespace

std::string_view status_message(Status status) {
  switch (status) {
  case Status::ok:
    return {};
  case Status::nan_price:
    return "cannot convert float NaN to integer";
  case Status::inf_price:
    return "cannot convert float infinity to integer";
  }
  return {};
}

Status ceil_price_by_tick(std::string_view code, double price, Grid &out) {
  // NaN fails every comparison and so falls through to the last band, as in Python.
  if (code.substr(0, 2) == "00") {
    if (price < 50)
      return scaled_band(price, 100.0, 0.01, out);
    if (price < 1000)
      return scaled_band(price, 20.0, 0.05, out);
  }
  if (price < 10)
    return scaled_band(price, 100.0, 0.01, out);
  if (price < 50)
    return scaled_band(price, 20.0, 0.05, out);
  if (price < 100)
    return scaled_band(price, 10.0, 0.1, out);
  if (price < 500)
    return scaled_band(price, 2.0, 0.5, out);
  double c;
  if (price < 1000) {
    const Status status = py_ceil(price, c);
    if (status == Status::ok)
      out = Grid{c, 1.0, true, c};
    return status;
  }
  const Status status = py_ceil(price / 5.0, c);
  if (status == Status::ok)
    out = Grid{c * 5.0, 5.0, true, c};
  return status;
}

Status slippage_price(std::string_view code, double price, int64_t tick_count, bool up,
                      double &out) {
  double current = price;
  for (int64_t i = 0; i < tick_count; ++i) {
    Grid grid;
    Status status = ceil_price_by_tick(code, current, grid);
    if (status != Status::ok)
      return status;
    double moved;
    if (!grid.integral)
      moved = up ? grid.price + grid.step : grid.price - grid.step;
    else if (grid.step == 1.0)
      moved = grid.ceiling + (up ? 1.0 : -1.0);
    else
      moved = nearest_five_multiple(grid.ceiling, up ? 5 : -5);
    Grid landed;
    status = ceil_price_by_tick(code, moved, landed);
    if (status != Status::ok)
      return status;
    // Each repetition depends only on the double it starts from.
    if (landed.price == current && std::signbit(landed.price) == std::signbit(current))
      break;
    current = landed.price;
  }
  out = current;
  return Status::ok;
}

double rate_amount(double rate, int64_t quantity, double unit_value, double price) {
  return ((rate * static_cast<double>(quantity)) * unit_value) * price;
}

} // namespace pos::price
