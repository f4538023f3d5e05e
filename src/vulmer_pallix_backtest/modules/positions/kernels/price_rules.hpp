// Tick-size ladder, slippage and trade-cost arithmetic, bit-for-bit equal to Python's float and
// int arithmetic for the same rules.
#pragma once

#include <cstdint>
#include <string_view>

namespace pos::price {

// Errors Python's math.ceil raises on a price that has no integer ceiling.
enum class Status {
  ok,
  nan_price, // ValueError "cannot convert float NaN to integer"
  inf_price, // OverflowError "cannot convert float infinity to integer"
};

// Python's exception message for a failed status; empty for Status::ok.
std::string_view status_message(Status status);

// A price raised to its band's grid.
//
// In the bands of step 0.01, 0.05, 0.1 and 0.5, `price` is ceil(p * f) / f for the band's factor f
// (100, 20, 10, 2): p * f rounded to double, its exact ceiling, then a correctly rounded division.
// That equals Python's int / int true division for every finite p, so these bands are exact with no
// range limit. `ceiling` is the integer ceil(p * f).
//
// In the bands of step 1 and 5 (`integral`) Python returns ints: `ceiling` is that int for step 1
// (ceil(p), at most 1000) and the quotient ceil(p / 5.0) for step 5, whose int is `ceiling` * 5 in
// exact integer arithmetic. `ceiling` is always an exact integer-valued double. `price` is the
// double nearest to the int (what float() of it gives, always finite); beyond 2^53 it may differ
// from the int, so a binding that returns the int must build it from `ceiling`.
struct Grid {
  double price;
  double step;
  bool integral;
  double ceiling;
};

// Raises `price` to the tick grid of the band it falls in. Codes starting with "00" use steps 0.01
// below 50 and 0.05 below 1000; every other price uses 0.01 / 0.05 / 0.1 / 0.5 / 1 / 5 below
// 10 / 50 / 100 / 500 / 1000 / above. No epsilon: a price a hair above the grid in binary rises a
// full step. Negative zero is never produced (Python's int 0 has no sign). NaN fails with
// nan_price; infinities, and prices whose product p * f overflows, with inf_price.
Status ceil_price_by_tick(std::string_view code, double price, Grid &out);

// Moves `price` by `tick_count` steps up or down; zero or negative counts return it unchanged (not
// even raised to the grid). Each step raises the price to its grid, adds or subtracts that band's
// step and raises the result to the grid of the band it lands in. In the integral bands the sum is
// taken on exact integers and rounded once to double, as Python converts the int sum on entry.
// Stops at a fixed point, so a huge count on a price where a step no longer moves it returns at
// once. `out` is set only on Status::ok.
Status slippage_price(std::string_view code, double price, int64_t tick_count, bool up,
                      double &out);

// The minimum price fluctuation of an index future: prices are whole multiples of `step` index
// points, `factor` = 1 / `step` exactly (1, 5 or 20). A step of 1 gives integral grids.
struct FutureTick {
  double factor;
  double step;
};

// The tick of the index future a code names: its product symbol (TX, MTX, TE, ...), its quote-feed
// code (TXF, MXF, EXF, ...) or the feed's rolling near-month and next-month codes (TXFR1, TXFR2).
// False for every other code, delivery-month codes included.
bool future_tick(std::string_view code, FutureTick &out);

// Raises `price` to the future's grid: ceil(p * factor) / factor, with p * factor rounded to
// double, its exact ceiling and one correctly rounded division; for a step of 1 the ceiling itself
// (`integral`). Fails as ceil_price_by_tick does.
Status ceil_price_by_future_tick(const FutureTick &tick, double price, Grid &out);

// Moves `price` by `tick_count` of the future's ticks: the price is raised to the grid once, the
// count is added to or taken from its tick index in exact integer steps, and the index is divided
// by `factor` once at the end, so no step drifts off the grid however many are taken. Zero or
// negative counts return the price unchanged.
Status future_slippage_price(const FutureTick &tick, double price, int64_t tick_count, bool up,
                             double &out);

// ((rate * quantity) * unit_value) * price, left to right in doubles: the fee or the tax of one
// fill for a float rate. Python turns an int operand of float * int into the nearest double, as the
// conversion of `quantity` here does for every int64; pass `unit_value` converted likewise.
// No rounding to money units.
double rate_amount(double rate, int64_t quantity, double unit_value, double price);

} // namespace pos::price
