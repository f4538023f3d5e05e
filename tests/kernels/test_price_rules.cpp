// The price kernel: tick ladder, slippage and fee amounts, compared bit for bit (so 0.0 and -0.0
// differ).
#include "harness.hpp"
#include "price_differential_table.hpp"
#include "price_rules.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace kernel_tests {
namespace {

namespace price = pos::price;

struct LadderRow {
  const char *code;
  double price;
  double grid;
  double step;
  bool integral;
};

void check_ladder(const LadderRow &row, const char *table) {
  price::Grid g{};
  const price::Status status = price::ceil_price_by_tick(row.code, row.price, g);
  check(status == price::Status::ok && same(g.price, row.grid) && same(g.step, row.step) &&
            g.integral == row.integral,
        std::string(table) + ": ceil_price_by_tick(" + row.code + ", " + num(row.price) +
            ") gave " + num(g.price) + " step " + num(g.step) + (g.integral ? " int" : "") +
            ", want " + num(row.grid) + " step " + num(row.step) + (row.integral ? " int" : ""));
}

struct SlipRow {
  const char *code;
  double price;
  int64_t ticks;
  bool up;
  double expected;
};

void check_slip(const SlipRow &row, const char *table) {
  double out = nan;
  const price::Status status = price::slippage_price(row.code, row.price, row.ticks, row.up, out);
  check(status == price::Status::ok && same(out, row.expected),
        std::string(table) + ": slippage_price(" + row.code + ", " + num(row.price) + ", " +
            std::to_string(row.ticks) + (row.up ? " up" : " down") + ") gave " + num(out) +
            ", want " + num(row.expected));
}

void test_ladder_examples() {
  const LadderRow rows[] = {
      {"2330", 9.99, 9.99, 0.01, false},
      {"2330", 10.0, 10.0, 0.05, false},
      {"2330", 12.34, 12.35, 0.05, false},
      {"2330", 49.95, 49.95, 0.05, false},
      {"2330", 50.0, 50.0, 0.1, false},
      {"2330", 100.0, 100.0, 0.5, false},
      {"2330", 500.0, 500.0, 1.0, true},
      {"2330", 999.0, 999.0, 1.0, true},
      {"2330", 1000.0, 1000.0, 5.0, true},
      {"2330", 1001.0, 1005.0, 5.0, true},
      {"0050", 49.99, 49.99, 0.01, false},
      {"0050", 50.0, 50.0, 0.05, false},
      {"0050", 600.0, 600.0, 0.05, false},
      {"0050", 1000.0, 1000.0, 5.0, true},
      // Only the first two characters count; "0" alone is a general code.
      {"00", 75.3, 75.3, 0.05, false},
      {"0", 75.33, 75.4, 0.1, false},
      {"", 75.33, 75.4, 0.1, false},
      {"2330", -0.001, 0.0, 0.01, false},
  };
  for (const LadderRow &row : rows)
    check_ladder(row, "ladder");
}

void test_slippage_examples() {
  const SlipRow rows[] = {
      {"2330", 600.0, 3, true, 603.0},
      {"2330", 600.0, 3, false, 597.0},
      {"2330", 600.0, 0, true, 600.0},
      {"2330", 600.3, 0, true, 600.3},
      {"2330", 600.3, -2, true, 600.3},
      {"2330", 600.3, 1, true, 602.0},
      {"2330", 500.0, 3, false, 498.0},
      {"2330", 10.0, 1, false, 9.95},
      {"2330", 50.0, 1, false, 49.9},
      {"2330", 9.99, 1, true, 10.0},
      {"2330", 9.99, 3, true, 10.15},
      {"0050", 49.99, 2, true, 50.05},
      {"0050", 1000.0, 1, true, 1005.0},
      {"2330", 1000.0, 3, true, 1015.0},
      {"TXF", 17255.0, 3, true, 17270.0},
      {"2330", 1000.0, 1, false, 995.0},
      {"2330", 999.0, 1, true, 1000.0},
      {"2330", 900.0, 3, true, 903.0},
      // Past 2^53 a step of 5 no longer moves the double: the walk stops at the fixed point.
      {"2330", 1e300, int64_t{1} << 62, true, 1e300},
  };
  for (const SlipRow &row : rows)
    check_slip(row, "slippage");
}

void test_price_errors() {
  struct Row {
    const char *code;
    double price;
    price::Status status;
  };
  const Row rows[] = {
      {"2330", nan, price::Status::nan_price},    {"0050", nan, price::Status::nan_price},
      {"2330", inf, price::Status::inf_price},    {"0050", inf, price::Status::inf_price},
      {"2330", -inf, price::Status::inf_price},   {"0050", -inf, price::Status::inf_price},
      {"2330", -1e307, price::Status::inf_price}, // price * 100 overflows
      {"0050", -2e306, price::Status::inf_price},
  };
  for (const Row &row : rows) {
    price::Grid g{};
    check(price::ceil_price_by_tick(row.code, row.price, g) == row.status,
          std::string("ceil_price_by_tick(") + row.code + ", " + num(row.price) + ") status");
    double out = 1.5;
    check(price::slippage_price(row.code, row.price, 2, true, out) == row.status && out == 1.5,
          std::string("slippage_price(") + row.code + ", " + num(row.price) +
              ") fails and leaves out alone");
    check(price::slippage_price(row.code, row.price, 0, true, out) == price::Status::ok &&
              same(out, row.price),
          std::string("slippage_price(") + row.code + ", " + num(row.price) +
              ", 0 ticks) returns the price");
  }
  check(price::status_message(price::Status::nan_price) == "cannot convert float NaN to integer",
        "nan message");
  check(price::status_message(price::Status::inf_price) ==
            "cannot convert float infinity to integer",
        "inf message");
  check(price::status_message(price::Status::ok).empty(), "ok message");
}

// The integer Python returns in the integral bands is `ceiling` (step 1) or `ceiling` * 5.
void test_integral_ceiling() {
  const double rows[][2] = {
      {1001.0, 201.0},
      {999.5, 1000.0},
      {9007199254741000.0, 1801439850948200.0},
      {7.77e+22, 1.5540000000000001e+22},
      {1.7976931348623157e+308, 3.5953862697246315e+307},
  };
  for (const auto &row : rows) {
    price::Grid g{};
    check(price::ceil_price_by_tick("2330", row[0], g) == price::Status::ok && g.integral &&
              same(g.ceiling, row[1]),
          "ceiling of " + num(row[0]) + " gave " + num(g.ceiling) + ", want " + num(row[1]));
  }
}

void test_price_differential() {
  for (const DifferentialRow &row : differential_rows) {
    check_ladder({row.code, row.price, row.grid, row.step, row.integral}, "differential");
    check_slip({row.code, row.price, row.ticks, row.up, row.slipped}, "differential");
  }
}

void test_rate_amount() {
  struct Row {
    double rate;
    int64_t quantity;
    double unit_value;
    double price;
    double expected;
  };
  // Python's fee * quantity * unit_value * price; quantities past 2^53 round on conversion.
  const Row rows[] = {
      {0.001425, 1LL, 1000.0, 603.0, 859.275},
      {0.001425, 1LL, 1000.0, 597.0, 850.725},
      {0.003, 1LL, 1000.0, 603.0, 1809.0},
      {0.001425, 2LL, 1000.0, 597.0, 1701.45},
      {2e-05, 1LL, 2000.0, 903.0, 36.12},
      {0.001425, 0LL, 1000.0, 597.0, 0.0},
      {2e-05, 3LL, 200.0, 17255.0, 207.06000000000003},
      {2e-05, 5LL, 2000.0, -12.5, -2.5},
      {0.0023796462709189136, -4611686018427393966LL, 10.0, 1877.54, -2.060446461409778e+20},
      {0.0006552885923981311, 9007199254741923LL, 200.5, 703.76, 8.328395363475983e+17},
      {0.009956448355104628, 9007199254741546LL, 10.0, 1917.57, 1.7196712956610885e+18},
      {0.0015061642402352394, 9007199254741148LL, 1000.0, 2014.56, 2.733016848423595e+19},
      {0.0006403143822699731, 389LL, 50.0, 2340.45, 29148.2328318841},
      {0.008235705112332644, -4611686018427397649LL, 10.0, 2142.67, -8.137964819138821e+20},
      {0.009210986675838745, 9007199254741738LL, 2000.0, 2636.72, 4.375119637987957e+20},
      {0.0009745430973087721, 9007199254741499LL, 10.0, 2337.14, 2.0515190226876717e+17},
  };
  for (const Row &row : rows) {
    const double got = price::rate_amount(row.rate, row.quantity, row.unit_value, row.price);
    check(same(got, row.expected), "rate_amount(" + num(row.rate) + ", " +
                                       std::to_string(row.quantity) + ", " + num(row.unit_value) +
                                       ", " + num(row.price) + ") gave " + num(got) + ", want " +
                                       num(row.expected));
  }
}

void test_future_ticks() {
  // Every name of each product, with its tick, a price raised to that tick and a slippage.
  struct Row {
    const char *names[4];
    double step;
    double price, raised;     // an off-grid price and where it is raised to
    double from, to_up_three; // a grid price and where three ticks up take it
  };
  const Row rows[] = {
      {{"TX", "TXF", "TXFR1", "TXFR2"}, 1.0, 23057.2, 23058.0, 23057.0, 23060.0},
      {{"MTX", "MXF", "MXFR1", "MXFR2"}, 1.0, 21896.5, 21897.0, 21896.0, 21899.0},
      {{"TMF", "TMF", "TMFR1", "TMFR2"}, 1.0, 999.01, 1000.0, 999.0, 1002.0},
      {{"TE", "EXF", "EXFR1", "EXFR2"}, 0.05, 1100.01, 1100.05, 1100.05, 1100.2},
      {{"TF", "FXF", "FXFR1", "FXFR2"}, 0.2, 2100.1, 2100.2, 2100.2, 2100.8},
      {{"ZEF", "ZEF", "ZEFR1", "ZEFR2"}, 0.05, 1100.01, 1100.05, 1100.05, 1100.2},
      {{"ZFF", "ZFF", "ZFFR1", "ZFFR2"}, 0.2, 2100.1, 2100.2, 2100.2, 2100.8},
      {{"XIF", "XIF", "XIFR1", "XIFR2"}, 1.0, 25000.5, 25001.0, 25000.0, 25003.0},
      {{"GTF", "GTF", "GTFR1", "GTFR2"}, 0.05, 250.01, 250.05, 250.05, 250.2},
      {{"G2F", "G2F", "G2FR1", "G2FR2"}, 1.0, 150.01, 151.0, 150.0, 153.0},
  };
  for (const Row &row : rows) {
    for (const char *name : row.names) {
      price::FutureTick tick{};
      check(price::future_tick(name, tick) && same(tick.step, row.step),
            std::string("future_tick(") + name + ") gave " + num(tick.step));
      price::Grid g{};
      check(price::ceil_price_by_future_tick(tick, row.price, g) == price::Status::ok &&
                same(g.price, row.raised) && same(g.step, row.step) &&
                g.integral == (row.step == 1.0),
            std::string("ceil_price_by_future_tick(") + name + ", " + num(row.price) + ") gave " +
                num(g.price));
      check(price::ceil_price_by_future_tick(tick, row.from, g) == price::Status::ok &&
                same(g.price, row.from),
            std::string(name) + ": a grid price stays");
      double out = nan;
      check(price::future_slippage_price(tick, row.from, 3, true, out) == price::Status::ok &&
                same(out, row.to_up_three),
            std::string("future_slippage_price(") + name + ", " + num(row.from) + ", 3 up) gave " +
                num(out));
      check(price::future_slippage_price(tick, row.to_up_three, 3, false, out) ==
                    price::Status::ok &&
                same(out, row.from),
            std::string(name) + ": three ticks down come back");
    }
  }
  // No product: stocks, delivery-month codes, a rolling suffix on a product symbol, fragments.
  for (const char *code : {"2330", "0050", "TXFL4", "TXF202412", "TXR1", "TXFR3", "R1", "", "T"}) {
    price::FutureTick tick{};
    check(!price::future_tick(code, tick), std::string("future_tick(") + code + ") is no product");
  }

  const price::FutureTick fifth{5.0, 0.2}, point{1.0, 1.0};
  double out = nan;
  // Many ticks of 0.2 never drift off the grid (repeated float steps of 0.2 would).
  check(price::future_slippage_price(fifth, 0.2, 1000, true, out) == price::Status::ok &&
            same(out, 200.2),
        "a thousand ticks of 0.2 from 0.2 gave " + num(out));
  check(price::future_slippage_price(point, 23057.4, 0, true, out) == price::Status::ok &&
            same(out, 23057.4),
        "zero ticks leave the price off the grid");
  check(price::future_slippage_price(point, 23057.4, 1, false, out) == price::Status::ok &&
            same(out, 23057.0),
        "one tick down from an off-grid price starts at its raised price");
  check(price::future_slippage_price(point, 0.5, 1, false, out) == price::Status::ok &&
            same(out, 0.0) && !std::signbit(out),
        "a tick down to zero gives +0.0");
  price::Grid g{};
  check(price::ceil_price_by_future_tick(point, nan, g) == price::Status::nan_price &&
            price::ceil_price_by_future_tick(fifth, inf, g) == price::Status::inf_price &&
            price::future_slippage_price(point, nan, 1, true, out) == price::Status::nan_price,
        "a future's non-finite prices fail as the ladder's do");
}

} // namespace

void run_price_rules() {
  test_future_ticks();
  test_ladder_examples();
  test_slippage_examples();
  test_price_errors();
  test_integral_ceiling();
  test_price_differential();
  test_rate_amount();
}

} // namespace kernel_tests
