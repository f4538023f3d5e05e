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

namespace {

// Minimum price fluctuations from the futures exchange's contract specifications of each product
// (index points; the money value of a tick is the tick times the contract value per point):
// TAIEX Futures TX 1 point (NT$200), Mini-TAIEX MTX 1 point (NT$50), Micro TAIEX TMF 1 point
// (NT$10), Electronics Sector TE 0.05 point (NT$200), Finance Sector TF 0.2 point (NT$200),
// Mini Electronics Sector ZEF 0.05 point (NT$25), Mini Finance Sector ZFF 0.2 point (NT$50),
// Non-Finance Non-Electronics Sub-Index XIF 1 point (NT$100), TPEx Futures GTF 0.05 point
// (NT$200), TPEx 200 Futures G2F 1 point (NT$50).
// Checked against the exchange's published texts: TX, TE, ZFF, XIF and G2F. Not checked against
// a text, so to be confirmed before relying on them: MTX, TMF, TF and ZEF, and least surely GTF.
struct Product {
  std::string_view symbol, feed;
  FutureTick tick;
};

constexpr FutureTick kOnePoint{1.0, 1.0}, kTwentieth{20.0, 0.05}, kFifth{5.0, 0.2};

constexpr Product kProducts[] = {
    {"TX", "TXF", kOnePoint},  {"MTX", "MXF", kOnePoint}, {"TMF", "TMF", kOnePoint},
    {"TE", "EXF", kTwentieth}, {"TF", "FXF", kFifth},     {"ZEF", "ZEF", kTwentieth},
    {"ZFF", "ZFF", kFifth},    {"XIF", "XIF", kOnePoint}, {"GTF", "GTF", kTwentieth},
    {"G2F", "G2F", kOnePoint},
};

Grid future_grid(const FutureTick &tick, double ceiling) {
  if (tick.factor == 1.0)
    return Grid{ceiling, 1.0, true, ceiling};
  return Grid{ceiling / tick.factor, tick.step, false, ceiling};
}

} // namespace

bool future_tick(std::string_view code, FutureTick &out) {
  std::string_view feed = code;
  if (code.size() > 2 && code[code.size() - 2] == 'R' && (code.back() == '1' || code.back() == '2'))
    feed = code.substr(0, code.size() - 2);
  for (const Product &product : kProducts) {
    if (code == product.symbol || feed == product.feed) {
      out = product.tick;
      return true;
    }
  }
  return false;
}

Status ceil_price_by_future_tick(const FutureTick &tick, double price, Grid &out) {
  double c;
  const Status status = py_ceil(price * tick.factor, c);
  if (status == Status::ok)
    out = future_grid(tick, c);
  return status;
}

Status future_slippage_price(const FutureTick &tick, double price, int64_t tick_count, bool up,
                             double &out) {
  if (tick_count <= 0) {
    out = price;
    return Status::ok;
  }
  double c;
  const Status status = py_ceil(price * tick.factor, c);
  if (status != Status::ok)
    return status;
  const double count = static_cast<double>(tick_count);
  const double index = up ? c + count : c - count;
  out = future_grid(tick, index == 0 ? 0.0 : index).price;
  return Status::ok;
}

double rate_amount(double rate, int64_t quantity, double unit_value, double price) {
  return ((rate * static_cast<double>(quantity)) * unit_value) * price;
}

} // namespace pos::price
