// Table-driven tests of the pure kernels: tick ladder, slippage, trade cost and the calendar walk.
//
// Expected values of the differential tables were computed once with Python from the float
// expressions the kernels replace, and are compared bit for bit (so 0.0 and -0.0 differ).
#include "calendar.hpp"
#include "price_rules.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace cal = pos::calendar;
namespace price = pos::price;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string &what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL %s\n", what.c_str());
  }
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

const double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();
const double dbl_max = std::numeric_limits<double>::max();

// ---------------------------------------------------------------------------------------------
// Price rules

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
  struct Row {
    const char *code;
    double price;
    double grid;
    double step;
    bool integral;
    int64_t ticks;
    bool up;
    double slipped;
  };
  // Every band, both code families, band edges and a few ulps around them, negative prices, and
  // 5-band prices past 2^53 where the step's int sum must be rounded once (some are midpoints).
  const Row rows[] = {
      {"0050", 5e-324, 0.01, 0.01, false, 2, false, -0.01},
      {"2330", -5e-324, 0.0, 0.01, false, 1, false, -0.01},
      {"1101", 1e-323, 0.01, 0.01, false, 1, true, 0.02},
      {"0050", -1e-323, 0.0, 0.01, false, 4, true, 0.04},
      {"00631L", -1e-323, 0.0, 0.01, false, 3, true, 0.03},
      {"0050", 1.5e-323, 0.01, 0.01, false, 0, true, 1.5e-323},
      {"1101", 1.5e-323, 0.01, 0.01, false, 1, false, 0.0},
      {"1101", -1.5e-323, 0.0, 0.01, false, 2, true, 0.02},
      {"0050", 0.0, 0.0, 0.01, false, 1, true, 0.01},
      {"0050", 0.01, 0.01, 0.01, false, 1, true, 0.02},
      {"00631L", 0.01, 0.01, 0.01, false, 2, false, -0.01},
      {"1101", 0.01, 0.01, 0.01, false, 3, true, 0.04},
      {"0050", -0.01, -0.01, 0.01, false, 1, false, -0.02},
      {"00631L", -0.01, -0.01, 0.01, false, 4, false, -0.05},
      {"1101", -0.01, -0.01, 0.01, false, 3, true, 0.02},
      {"00631L", 0.05, 0.05, 0.01, false, 4, false, 0.01},
      {"0050", 9.999999999999998, 10.0, 0.01, false, 1, true, 10.01},
      {"1101", 9.999999999999998, 10.0, 0.01, false, 4, true, 10.3},
      {"1101", 10.000000000000004, 10.05, 0.05, false, 0, true, 10.000000000000004},
      {"1101", 9.999999999999996, 10.0, 0.01, false, 4, true, 10.3},
      {"2330", 10.000000000000005, 10.05, 0.05, false, 7, true, 10.65},
      {"0050", 10.000000000000005, 10.01, 0.01, false, 1, true, 10.02},
      {"1101", 10.000000000000005, 10.05, 0.05, false, 1, true, 10.15},
      {"00631L", 9.999999999999995, 10.0, 0.01, false, 7, true, 10.08},
      {"1101", 9.999999999999995, 10.0, 0.01, false, 1, true, 10.05},
      {"2330", 10.01, 10.05, 0.05, false, 1, true, 10.15},
      {"0050", 10.01, 10.01, 0.01, false, 4, false, 9.98},
      {"00631L", 10.01, 10.01, 0.01, false, 2, true, 10.03},
      {"1101", 10.01, 10.05, 0.05, false, 3, true, 10.3},
      {"2330", 9.99, 9.99, 0.01, false, 7, true, 10.5},
      {"0050", 9.99, 9.99, 0.01, false, 1, true, 10.0},
      {"00631L", 9.99, 9.99, 0.01, false, 4, true, 10.03},
      {"1101", 9.99, 9.99, 0.01, false, 4, false, 9.98},
      {"0050", 10.05, 10.06, 0.01, false, 1, false, 10.06},
      {"00631L", 10.05, 10.06, 0.01, false, 2, true, 10.08},
      {"2330", 9.95, 9.95, 0.01, false, 2, false, 9.93},
      {"00631L", 9.95, 9.95, 0.01, false, 1, false, 9.94},
      {"00631L", 50.00000000000001, 50.05, 0.05, false, 1, true, 50.1},
      {"00631L", 50.000000000000014, 50.05, 0.05, false, 0, false, 50.000000000000014},
      {"1101", 50.000000000000014, 50.1, 0.1, false, 4, false, 49.85},
      {"2330", 49.999999999999986, 50.0, 0.05, false, 1, true, 50.1},
      {"00631L", 49.999999999999986, 50.0, 0.01, false, 1, true, 50.05},
      {"2330", 50.00000000000002, 50.1, 0.1, false, 0, true, 50.00000000000002},
      {"1101", 50.00000000000002, 50.1, 0.1, false, 0, false, 50.00000000000002},
      {"0050", 49.99999999999998, 50.0, 0.01, false, 1, false, 49.99},
      {"00631L", 49.99999999999998, 50.0, 0.01, false, 1, true, 50.05},
      {"2330", 50.0, 50.0, 0.1, false, 7, false, 49.85},
      {"0050", 50.01, 50.05, 0.05, false, 2, false, 49.95},
      {"00631L", 50.01, 50.05, 0.05, false, 1, true, 50.1},
      {"0050", 49.99, 49.99, 0.01, false, 4, true, 50.15},
      {"2330", 50.05, 50.1, 0.1, false, 0, false, 50.05},
      {"0050", 50.05, 50.05, 0.05, false, 4, false, 49.95},
      {"00631L", 50.05, 50.05, 0.05, false, 3, false, 49.95},
      {"1101", 50.05, 50.1, 0.1, false, 3, false, 49.85},
      {"0050", 49.95, 49.95, 0.01, false, 7, true, 50.1},
      {"00631L", 49.95, 49.95, 0.01, false, 4, true, 49.99},
      {"00631L", 100.00000000000001, 100.05, 0.05, false, 2, true, 100.15},
      {"2330", 100.00000000000003, 100.5, 0.5, false, 4, true, 102.5},
      {"0050", 100.00000000000003, 100.05, 0.05, false, 1, false, 100.0},
      {"00631L", 100.00000000000003, 100.05, 0.05, false, 0, true, 100.00000000000003},
      {"2330", 99.99999999999997, 100.0, 0.1, false, 1, true, 100.5},
      {"1101", 99.99999999999997, 100.0, 0.1, false, 1, false, 99.9},
      {"0050", 100.00000000000004, 100.05, 0.05, false, 7, true, 100.4},
      {"0050", 99.99999999999996, 100.0, 0.05, false, 1, true, 100.05},
      {"00631L", 99.99999999999996, 100.0, 0.05, false, 0, true, 99.99999999999996},
      {"1101", 99.99999999999996, 100.0, 0.1, false, 1, false, 99.9},
      {"0050", 100.0, 100.0, 0.05, false, 1, false, 99.95},
      {"0050", 100.01, 100.05, 0.05, false, 2, true, 100.15},
      {"00631L", 100.01, 100.05, 0.05, false, 1, false, 100.0},
      {"1101", 100.01, 100.5, 0.5, false, 1, true, 101.0},
      {"2330", 99.99, 100.0, 0.1, false, 4, true, 102.0},
      {"0050", 99.99, 100.0, 0.05, false, 3, true, 100.15},
      {"00631L", 99.99, 100.0, 0.05, false, 3, false, 99.9},
      {"0050", 100.05, 100.05, 0.05, false, 2, true, 100.15},
      {"00631L", 100.05, 100.05, 0.05, false, 2, true, 100.15},
      {"1101", 100.05, 100.5, 0.5, false, 7, true, 104.0},
      {"2330", 99.95, 100.0, 0.1, false, 2, false, 99.9},
      {"0050", 99.95, 99.95, 0.05, false, 1, false, 99.9},
      {"00631L", 99.95, 99.95, 0.05, false, 2, true, 100.05},
      {"0050", 500.00000000000006, 500.05, 0.05, false, 4, false, 499.85},
      {"2330", 499.99999999999994, 500.0, 0.5, false, 3, false, 498.5},
      {"0050", 499.99999999999994, 500.0, 0.05, false, 4, false, 499.8},
      {"0050", 500.0000000000001, 500.05, 0.05, false, 0, true, 500.0000000000001},
      {"00631L", 500.0000000000001, 500.05, 0.05, false, 2, true, 500.15},
      {"1101", 500.0000000000001, 501.0, 1.0, true, 4, false, 498.0},
      {"0050", 499.9999999999999, 500.0, 0.05, false, 1, true, 500.05},
      {"00631L", 499.9999999999999, 500.0, 0.05, false, 1, true, 500.05},
      {"0050", 500.00000000000017, 500.05, 0.05, false, 3, true, 500.2},
      {"0050", 499.99999999999983, 500.0, 0.05, false, 4, false, 499.8},
      {"00631L", 499.99999999999983, 500.0, 0.05, false, 1, false, 499.95},
      {"1101", 499.99999999999983, 500.0, 0.5, false, 1, false, 499.5},
      {"0050", 500.0, 500.0, 0.05, false, 0, true, 500.0},
      {"00631L", 500.0, 500.0, 0.05, false, 0, false, 500.0},
      {"1101", 500.0, 500.0, 1.0, true, 3, true, 503.0},
      {"2330", 500.01, 501.0, 1.0, true, 1, true, 502.0},
      {"2330", 499.99, 500.0, 0.5, false, 7, true, 507.0},
      {"2330", 500.05, 501.0, 1.0, true, 1, true, 502.0},
      {"00631L", 500.05, 500.05, 0.05, false, 7, false, 499.7},
      {"2330", 1000.0000000000001, 1005.0, 5.0, true, 0, true, 1000.0000000000001},
      {"0050", 999.9999999999999, 1000.0, 0.05, false, 1, false, 999.95},
      {"00631L", 999.9999999999999, 1000.0, 0.05, false, 4, false, 999.8},
      {"2330", 1000.0000000000002, 1005.0, 5.0, true, 1, true, 1010.0},
      {"0050", 1000.0000000000002, 1005.0, 5.0, true, 4, true, 1025.0},
      {"1101", 1000.0000000000002, 1005.0, 5.0, true, 1, true, 1010.0},
      {"2330", 999.9999999999998, 1000.0, 1.0, true, 1, false, 999.0},
      {"2330", 1000.0000000000003, 1005.0, 5.0, true, 1, false, 1000.0},
      {"0050", 1000.0000000000003, 1005.0, 5.0, true, 1, true, 1010.0},
      {"00631L", 1000.0000000000003, 1005.0, 5.0, true, 1, true, 1010.0},
      {"00631L", 1000.0, 1000.0, 5.0, true, 3, true, 1015.0},
      {"0050", 1000.01, 1005.0, 5.0, true, 7, false, 994.75},
      {"1101", 1000.01, 1005.0, 5.0, true, 2, false, 995.0},
      {"0050", 999.99, 1000.0, 0.05, false, 0, false, 999.99},
      {"1101", 999.99, 1000.0, 1.0, true, 4, true, 1020.0},
      {"2330", 1000.05, 1005.0, 5.0, true, 7, false, 990.0},
      {"1101", 1000.05, 1005.0, 5.0, true, 4, true, 1025.0},
      {"2330", 999.95, 1000.0, 1.0, true, 1, false, 999.0},
      {"0050", 7.8, 7.8, 0.01, false, 1, true, 7.81},
      {"1101", 8.5, 8.5, 0.01, false, 0, false, 8.5},
      {"0050", 2.0, 2.0, 0.01, false, 7, false, 1.93},
      {"1101", 2.0, 2.0, 0.01, false, 2, true, 2.02},
      {"2330", 3.78, 3.78, 0.01, false, 3, true, 3.81},
      {"0050", 3.78, 3.78, 0.01, false, 1, true, 3.79},
      {"2330", 9.751493663749674, 9.76, 0.01, false, 1, false, 9.75},
      {"1101", 9.751493663749674, 9.76, 0.01, false, 1, true, 9.77},
      {"0050", 8.3, 8.31, 0.01, false, 1, false, 8.31},
      {"0050", 3.37, 3.37, 0.01, false, 1, false, 3.37},
      {"1101", 3.37, 3.37, 0.01, false, 1, false, 3.37},
      {"2330", 1.2647771016096099, 1.27, 0.01, false, 1, false, 1.26},
      {"0050", 9.0, 9.0, 0.01, false, 4, false, 8.98},
      {"1101", 9.0, 9.0, 0.01, false, 7, false, 8.98},
      {"2330", 5.5426970925631025, 5.55, 0.01, false, 0, true, 5.5426970925631025},
      {"0050", 6.54, 6.54, 0.01, false, 4, false, 6.5},
      {"00631L", 6.54, 6.54, 0.01, false, 1, false, 6.53},
      {"2330", 0.45968557994312986, 0.46, 0.01, false, 4, true, 0.5},
      {"1101", 0.45968557994312986, 0.46, 0.01, false, 1, false, 0.45},
      {"00631L", 5.63, 5.63, 0.01, false, 4, false, 5.59},
      {"2330", 0.5038848209683577, 0.51, 0.01, false, 4, true, 0.56},
      {"1101", 0.5038848209683577, 0.51, 0.01, false, 4, false, 0.47},
      {"2330", 2.63, 2.63, 0.01, false, 3, false, 2.62},
      {"1101", 2.66, 2.66, 0.01, false, 1, true, 2.67},
      {"2330", 8.49, 8.49, 0.01, false, 1, true, 8.5},
      {"0050", 8.49, 8.49, 0.01, false, 3, true, 8.52},
      {"1101", 9.4, 9.4, 0.01, false, 7, false, 9.39},
      {"0050", 9.71, 9.72, 0.01, false, 4, true, 9.76},
      {"00631L", 9.71, 9.72, 0.01, false, 3, true, 9.75},
      {"2330", 2.82, 2.82, 0.01, false, 3, false, 2.79},
      {"2330", 27.27, 27.3, 0.05, false, 7, false, 26.95},
      {"0050", 27.27, 27.27, 0.01, false, 7, false, 27.2},
      {"00631L", 18.31, 18.31, 0.01, false, 3, true, 18.36},
      {"2330", 17.86, 17.9, 0.05, false, 0, true, 17.86},
      {"0050", 17.86, 17.86, 0.01, false, 0, true, 17.86},
      {"2330", 44.53021002607696, 44.55, 0.05, false, 7, true, 44.9},
      {"00631L", 44.53021002607696, 44.54, 0.01, false, 3, true, 44.57},
      {"1101", 44.53021002607696, 44.55, 0.05, false, 1, false, 44.5},
      {"2330", 19.116588693435567, 19.15, 0.05, false, 3, true, 19.3},
      {"0050", 19.116588693435567, 19.12, 0.01, false, 0, false, 19.116588693435567},
      {"00631L", 19.116588693435567, 19.12, 0.01, false, 3, false, 19.1},
      {"2330", 41.42421164429299, 41.45, 0.05, false, 4, false, 41.45},
      {"0050", 41.42421164429299, 41.43, 0.01, false, 1, false, 41.42},
      {"2330", 41.39, 41.4, 0.05, false, 1, false, 41.35},
      {"0050", 41.39, 41.39, 0.01, false, 3, true, 41.42},
      {"1101", 41.39, 41.4, 0.05, false, 7, false, 41.35},
      {"2330", 43.3, 43.3, 0.05, false, 1, true, 43.35},
      {"0050", 43.3, 43.3, 0.01, false, 2, false, 43.28},
      {"00631L", 43.3, 43.3, 0.01, false, 2, true, 43.32},
      {"1101", 12.617257335486855, 12.65, 0.05, false, 4, false, 12.45},
      {"0050", 47.402559980568064, 47.41, 0.01, false, 7, false, 47.34},
      {"2330", 26.51680477078186, 26.55, 0.05, false, 2, true, 26.65},
      {"1101", 26.51680477078186, 26.55, 0.05, false, 0, true, 26.51680477078186},
      {"0050", 23.73, 23.73, 0.01, false, 4, true, 23.78},
      {"00631L", 23.73, 23.73, 0.01, false, 7, true, 23.82},
      {"1101", 23.73, 23.75, 0.05, false, 1, true, 23.8},
      {"2330", 25.49, 25.5, 0.05, false, 1, true, 25.55},
      {"0050", 25.49, 25.49, 0.01, false, 2, false, 25.47},
      {"00631L", 37.13, 37.14, 0.01, false, 3, true, 37.17},
      {"2330", 31.994144661074696, 32.0, 0.05, false, 1, false, 31.95},
      {"0050", 41.86261965729318, 41.87, 0.01, false, 2, true, 41.89},
      {"00631L", 29.59, 29.59, 0.01, false, 2, false, 29.57},
      {"1101", 29.59, 29.6, 0.05, false, 3, false, 29.45},
      {"0050", 32.329846858503004, 32.33, 0.01, false, 0, false, 32.329846858503004},
      {"0050", 17.919042126855103, 17.92, 0.01, false, 7, false, 17.85},
      {"00631L", 17.919042126855103, 17.92, 0.01, false, 4, false, 17.88},
      {"1101", 17.919042126855103, 17.95, 0.05, false, 0, true, 17.919042126855103},
      {"0050", 20.9, 20.9, 0.01, false, 0, false, 20.9},
      {"0050", 73.25, 73.25, 0.05, false, 1, true, 73.3},
      {"00631L", 63.91, 63.95, 0.05, false, 7, true, 64.3},
      {"00631L", 54.6, 54.6, 0.05, false, 7, false, 54.25},
      {"1101", 54.6, 54.6, 0.1, false, 4, false, 54.2},
      {"2330", 72.7, 72.7, 0.1, false, 3, true, 73.0},
      {"0050", 72.7, 72.7, 0.05, false, 7, true, 73.05},
      {"00631L", 72.7, 72.7, 0.05, false, 0, true, 72.7},
      {"2330", 98.8, 98.8, 0.1, false, 1, true, 98.9},
      {"0050", 98.8, 98.8, 0.05, false, 1, true, 98.85},
      {"0050", 83.61, 83.65, 0.05, false, 3, true, 83.8},
      {"00631L", 83.61, 83.65, 0.05, false, 1, true, 83.7},
      {"0050", 76.55, 76.55, 0.05, false, 7, true, 76.9},
      {"2330", 76.57848787845536, 76.6, 0.1, false, 2, false, 76.4},
      {"2330", 81.84389598194278, 81.9, 0.1, false, 1, false, 81.9},
      {"00631L", 78.77, 78.8, 0.05, false, 4, false, 78.65},
      {"1101", 78.77, 78.8, 0.1, false, 7, false, 78.7},
      {"2330", 73.54, 73.6, 0.1, false, 0, false, 73.54},
      {"0050", 66.0, 66.0, 0.05, false, 0, true, 66.0},
      {"1101", 66.0, 66.0, 0.1, false, 0, true, 66.0},
      {"00631L", 87.0, 87.0, 0.05, false, 4, false, 86.9},
      {"00631L", 94.38, 94.4, 0.05, false, 4, false, 94.4},
      {"2330", 61.48, 61.5, 0.1, false, 4, false, 61.1},
      {"1101", 61.48, 61.5, 0.1, false, 1, true, 61.6},
      {"1101", 83.30134003981715, 83.4, 0.1, false, 1, false, 83.4},
      {"0050", 64.8, 64.8, 0.05, false, 7, true, 65.15},
      {"00631L", 64.8, 64.8, 0.05, false, 1, true, 64.85},
      {"2330", 55.0, 55.0, 0.1, false, 1, false, 54.9},
      {"1101", 86.38137987317378, 86.4, 0.1, false, 4, true, 86.8},
      {"2330", 79.94, 80.0, 0.1, false, 1, false, 79.9},
      {"00631L", 79.94, 79.95, 0.05, false, 7, false, 79.9},
      {"1101", 79.94, 80.0, 0.1, false, 3, false, 79.9},
      {"2330", 487.52, 488.0, 0.5, false, 2, false, 487.0},
      {"2330", 168.75936196953884, 169.0, 0.5, false, 1, false, 168.5},
      {"0050", 139.51617489967305, 139.55, 0.05, false, 1, false, 139.5},
      {"2330", 188.24, 188.5, 0.5, false, 2, false, 187.5},
      {"0050", 188.24, 188.25, 0.05, false, 4, false, 188.05},
      {"2330", 370.91, 371.0, 0.5, false, 3, false, 369.5},
      {"1101", 370.91, 371.0, 0.5, false, 3, true, 372.5},
      {"2330", 324.2, 324.5, 0.5, false, 3, true, 326.0},
      {"1101", 324.2, 324.5, 0.5, false, 7, false, 321.0},
      {"2330", 352.8048292677567, 353.0, 0.5, false, 3, false, 351.5},
      {"1101", 352.8048292677567, 353.0, 0.5, false, 1, false, 352.5},
      {"00631L", 454.68, 454.7, 0.05, false, 1, false, 454.65},
      {"1101", 454.68, 455.0, 0.5, false, 1, false, 454.5},
      {"00631L", 283.0, 283.0, 0.05, false, 4, false, 282.8},
      {"0050", 166.8, 166.8, 0.05, false, 2, true, 167.0},
      {"00631L", 416.7, 416.7, 0.05, false, 2, false, 416.6},
      {"1101", 416.7, 417.0, 0.5, false, 0, false, 416.7},
      {"2330", 466.11, 466.5, 0.5, false, 1, false, 466.0},
      {"0050", 466.11, 466.15, 0.05, false, 4, true, 466.35},
      {"2330", 205.6177813122613, 206.0, 0.5, false, 1, false, 205.5},
      {"0050", 130.34, 130.35, 0.05, false, 2, true, 130.5},
      {"1101", 130.34, 130.5, 0.5, false, 2, true, 131.5},
      {"2330", 243.8, 244.0, 0.5, false, 7, true, 247.5},
      {"0050", 243.8, 243.8, 0.05, false, 1, true, 243.85},
      {"2330", 492.3, 492.5, 0.5, false, 0, false, 492.3},
      {"0050", 492.3, 492.3, 0.05, false, 7, true, 492.65},
      {"2330", 222.6182448580318, 223.0, 0.5, false, 0, true, 222.6182448580318},
      {"00631L", 222.6182448580318, 222.65, 0.05, false, 7, true, 223.0},
      {"00631L", 187.3, 187.3, 0.05, false, 4, false, 187.1},
      {"1101", 187.3, 187.5, 0.5, false, 7, true, 191.0},
      {"00631L", 211.2, 211.2, 0.05, false, 3, true, 211.35},
      {"0050", 409.3, 409.3, 0.05, false, 1, true, 409.35},
      {"1101", 409.3, 409.5, 0.5, false, 1, true, 410.0},
      {"0050", 961.8877127042622, 961.9, 0.05, false, 0, true, 961.8877127042622},
      {"2330", 576.9275512865889, 577.0, 1.0, true, 1, true, 578.0},
      {"0050", 576.9275512865889, 576.95, 0.05, false, 0, false, 576.9275512865889},
      {"2330", 794.3, 795.0, 1.0, true, 3, false, 792.0},
      {"00631L", 794.3, 794.3, 0.05, false, 7, true, 794.65},
      {"2330", 542.2151436481835, 543.0, 1.0, true, 2, true, 545.0},
      {"0050", 542.2151436481835, 542.25, 0.05, false, 0, true, 542.2151436481835},
      {"1101", 542.2151436481835, 543.0, 1.0, true, 0, false, 542.2151436481835},
      {"0050", 846.3, 846.3, 0.05, false, 2, true, 846.4},
      {"00631L", 846.3, 846.3, 0.05, false, 7, false, 845.95},
      {"00631L", 863.4694480031599, 863.5, 0.05, false, 2, true, 863.6},
      {"0050", 863.059776496707, 863.1, 0.05, false, 3, true, 863.25},
      {"1101", 863.059776496707, 864.0, 1.0, true, 2, false, 862.0},
      {"0050", 944.2973375136758, 944.3, 0.05, false, 2, false, 944.2},
      {"1101", 881.9, 882.0, 1.0, true, 1, true, 883.0},
      {"00631L", 526.2, 526.2, 0.05, false, 0, false, 526.2},
      {"1101", 526.2, 527.0, 1.0, true, 1, true, 528.0},
      {"00631L", 971.7690397351615, 971.8, 0.05, false, 1, false, 971.75},
      {"2330", 652.5171294474055, 653.0, 1.0, true, 1, true, 654.0},
      {"0050", 652.5171294474055, 652.55, 0.05, false, 4, false, 652.45},
      {"00631L", 652.5171294474055, 652.55, 0.05, false, 3, false, 652.45},
      {"00631L", 869.5703845867952, 869.6, 0.05, false, 1, false, 869.55},
      {"1101", 869.5703845867952, 870.0, 1.0, true, 7, false, 863.0},
      {"0050", 543.1349456425988, 543.15, 0.05, false, 1, false, 543.1},
      {"0050", 944.1, 944.1, 0.05, false, 1, true, 944.15},
      {"00631L", 944.1, 944.1, 0.05, false, 1, true, 944.15},
      {"1101", 944.1, 945.0, 1.0, true, 0, true, 944.1},
      {"00631L", 908.416653526574, 908.45, 0.05, false, 1, false, 908.4},
      {"1101", 908.416653526574, 909.0, 1.0, true, 4, true, 913.0},
      {"2330", 924.21, 925.0, 1.0, true, 2, true, 927.0},
      {"0050", 646.6093509726113, 646.65, 0.05, false, 3, true, 646.8},
      {"0050", 884.19, 884.2, 0.05, false, 1, false, 884.15},
      {"0050", 885.15, 885.15, 0.05, false, 4, false, 884.95},
      {"2330", 1403.9, 1405.0, 5.0, true, 1, true, 1410.0},
      {"00631L", 1403.9, 1405.0, 5.0, true, 2, false, 1395.0},
      {"1101", 1403.9, 1405.0, 5.0, true, 2, true, 1415.0},
      {"2330", 2133.9, 2135.0, 5.0, true, 1, true, 2140.0},
      {"1101", 2133.9, 2135.0, 5.0, true, 1, false, 2130.0},
      {"2330", 6173.23, 6175.0, 5.0, true, 4, true, 6195.0},
      {"2330", 15749.2, 15750.0, 5.0, true, 7, true, 15785.0},
      {"1101", 15749.2, 15750.0, 5.0, true, 4, false, 15730.0},
      {"0050", 3481.6, 3485.0, 5.0, true, 2, true, 3495.0},
      {"2330", 14764.469804144945, 14765.0, 5.0, true, 7, true, 14800.0},
      {"0050", 14764.469804144945, 14765.0, 5.0, true, 4, false, 14745.0},
      {"1101", 14764.469804144945, 14765.0, 5.0, true, 3, false, 14750.0},
      {"00631L", 8723.21, 8725.0, 5.0, true, 7, true, 8760.0},
      {"0050", 11529.378579577698, 11530.0, 5.0, true, 1, true, 11535.0},
      {"00631L", 11529.378579577698, 11530.0, 5.0, true, 1, false, 11525.0},
      {"00631L", 12126.2, 12130.0, 5.0, true, 4, true, 12150.0},
      {"2330", 13228.737191026627, 13230.0, 5.0, true, 7, false, 13195.0},
      {"0050", 19882.51, 19885.0, 5.0, true, 3, false, 19870.0},
      {"1101", 8924.81, 8925.0, 5.0, true, 1, false, 8920.0},
      {"0050", 5566.4, 5570.0, 5.0, true, 1, false, 5565.0},
      {"00631L", 5566.4, 5570.0, 5.0, true, 7, false, 5535.0},
      {"2330", 7223.854822952372, 7225.0, 5.0, true, 2, true, 7235.0},
      {"0050", 7223.854822952372, 7225.0, 5.0, true, 3, false, 7210.0},
      {"00631L", 7223.854822952372, 7225.0, 5.0, true, 1, true, 7230.0},
      {"2330", 17129.0, 17130.0, 5.0, true, 1, true, 17135.0},
      {"00631L", 12272.546924399316, 12275.0, 5.0, true, 1, false, 12270.0},
      {"1101", 12272.546924399316, 12275.0, 5.0, true, 1, true, 12280.0},
      {"00631L", 16121.38, 16125.0, 5.0, true, 3, true, 16140.0},
      {"0050", 6372.14, 6375.0, 5.0, true, 3, false, 6360.0},
      {"0050", 18719.47, 18720.0, 5.0, true, 4, true, 18740.0},
      {"2330", 16911.55116854851, 16915.0, 5.0, true, 4, true, 16935.0},
      {"0050", 16911.55116854851, 16915.0, 5.0, true, 2, false, 16905.0},
      {"1101", 16911.55116854851, 16915.0, 5.0, true, 1, true, 16920.0},
      {"00631L", -57.496763470996186, -57.49, 0.01, false, 0, false, -57.496763470996186},
      {"2330", -7.6, -7.6, 0.01, false, 4, true, -7.56},
      {"0050", -7.6, -7.6, 0.01, false, 1, false, -7.61},
      {"00631L", -7.6, -7.6, 0.01, false, 4, true, -7.56},
      {"1101", -7.6, -7.6, 0.01, false, 1, false, -7.61},
      {"0050", -34.47, -34.47, 0.01, false, 7, true, -34.39},
      {"2330", -8.546763596746011, -8.54, 0.01, false, 7, false, -8.52},
      {"1101", -8.546763596746011, -8.54, 0.01, false, 4, true, -8.49},
      {"0050", -49.70279606996995, -49.7, 0.01, false, 1, false, -49.71},
      {"00631L", -49.70279606996995, -49.7, 0.01, false, 1, true, -49.69},
      {"00631L", -10.65, -10.65, 0.01, false, 2, false, -10.67},
      {"00631L", -15.41, -15.41, 0.01, false, 1, true, -15.4},
      {"00631L", -31.63, -31.63, 0.01, false, 7, true, -31.52},
      {"2330", -48.933324090893144, -48.93, 0.01, false, 4, true, -48.89},
      {"00631L", -48.933324090893144, -48.93, 0.01, false, 1, false, -48.94},
      {"1101", -48.933324090893144, -48.93, 0.01, false, 3, true, -48.9},
      {"0050", -32.98845965979642, -32.98, 0.01, false, 1, true, -32.97},
      {"00631L", -32.98845965979642, -32.98, 0.01, false, 2, true, -32.96},
      {"1101", -32.98845965979642, -32.98, 0.01, false, 7, true, -32.91},
      {"0050", -1.82, -1.82, 0.01, false, 4, true, -1.78},
      {"00631L", -1.82, -1.82, 0.01, false, 0, false, -1.82},
      {"1101", -1.82, -1.82, 0.01, false, 0, true, -1.82},
      {"1101", -5.36130889781721, -5.36, 0.01, false, 4, true, -5.32},
      {"0050", -4.2728673390742244, -4.27, 0.01, false, 7, false, -4.26},
      {"00631L", -4.2728673390742244, -4.27, 0.01, false, 3, false, -4.26},
      {"1101", -4.2728673390742244, -4.27, 0.01, false, 4, false, -4.26},
      {"2330", -52.84, -52.84, 0.01, false, 0, false, -52.84},
      {"0050", -52.84, -52.84, 0.01, false, 7, true, -52.77},
      {"00631L", -52.84, -52.84, 0.01, false, 7, true, -52.77},
      {"00631L", -40.942563586302136, -40.94, 0.01, false, 1, true, -40.93},
      {"1101", -57.51332936367686, -57.51, 0.01, false, 1, false, -57.52},
      {"0050", -44.79545157110278, -44.79, 0.01, false, 1, true, -44.78},
      {"1101", -44.79545157110278, -44.79, 0.01, false, 1, false, -44.8},
      {"1101", -47.044948402249396, -47.04, 0.01, false, 2, false, -47.05},
      {"00631L", -3.5555562724708523, -3.55, 0.01, false, 2, false, -3.55},
      {"1101", -3.5555562724708523, -3.55, 0.01, false, 4, true, -3.51},
      {"2330", 1000000000.5, 1000000005.0, 5.0, true, 7, true, 1000000040.0},
      {"00631L", 1000000000.5, 1000000005.0, 5.0, true, 7, true, 1000000040.0},
      {"2330", 123456789012.3, 123456789015.0, 5.0, true, 4, false, 123456788995.0},
      {"00631L", 9007199254741000.0, 9007199254741000.0, 5.0, true, 1, false, 9007199254741000.0},
      {"2330", 1e+17, 1e+17, 5.0, true, 7, true, 1e+17},
      {"1101", 1e+17, 1e+17, 5.0, true, 3, false, 1e+17},
      {"0050", 1e+300, 1e+300, 5.0, true, 4, true, 1e+300},
      {"1101", 1e+300, 1e+300, 5.0, true, 1, false, 1e+300},
      {"2330", 1.7976931348623157e+308, 1.7976931348623157e+308, 5.0, true, 1, false,
       1.7976931348623157e+308},
      {"00631L", 1.7976931348623157e+308, 1.7976931348623157e+308, 5.0, true, 1, true,
       1.7976931348623157e+308},
      {"00631L", 1.7976931348623155e+308, 1.7976931348623155e+308, 5.0, true, 1, false,
       1.7976931348623155e+308},
      {"1101", 1.7976931348623155e+308, 1.7976931348623155e+308, 5.0, true, 1, false,
       1.7976931348623155e+308},
      {"00631L", 1e-300, 0.01, 0.01, false, 4, true, 0.05},
      {"1101", 1e-300, 0.01, 0.01, false, 3, false, -0.02},
      {"00631L", -0.001, 0.0, 0.01, false, 0, false, -0.001},
      {"2330", -0.0049, 0.0, 0.01, false, 0, true, -0.0049},
      {"2330", 5.764607523034237e+18, 5.764607523034237e+18, 5.0, true, 1, true,
       5.764607523034237e+18},
      {"2330", 5.764607523034237e+18, 5.764607523034237e+18, 5.0, true, 1, false,
       5.764607523034237e+18},
      {"2330", 5.764607523034237e+18, 5.764607523034237e+18, 5.0, true, 3, true,
       5.764607523034237e+18},
      {"2330", 5.764607523034237e+18, 5.764607523034237e+18, 5.0, true, 3, false,
       5.764607523034237e+18},
      {"2330", 7.378697629483823e+20, 7.378697629483823e+20, 5.0, true, 1, true,
       7.378697629483823e+20},
      {"2330", 7.378697629483823e+20, 7.378697629483823e+20, 5.0, true, 1, false,
       7.378697629483823e+20},
      {"2330", 7.378697629483823e+20, 7.378697629483823e+20, 5.0, true, 3, true,
       7.378697629483823e+20},
      {"2330", 7.378697629483823e+20, 7.378697629483823e+20, 5.0, true, 3, false,
       7.378697629483823e+20},
      {"2330", 1.980704062856609e+29, 1.980704062856609e+29, 5.0, true, 1, true,
       1.980704062856609e+29},
      {"2330", 1.980704062856609e+29, 1.980704062856609e+29, 5.0, true, 1, false,
       1.980704062856609e+29},
      {"2330", 1.980704062856609e+29, 1.980704062856609e+29, 5.0, true, 3, true,
       1.980704062856609e+29},
      {"2330", 1.980704062856609e+29, 1.980704062856609e+29, 5.0, true, 3, false,
       1.980704062856609e+29},
      {"2330", 1.0185179881672434e+91, 1.0185179881672434e+91, 5.0, true, 1, true,
       1.0185179881672434e+91},
      {"2330", 1.0185179881672434e+91, 1.0185179881672434e+91, 5.0, true, 1, false,
       1.0185179881672434e+91},
      {"2330", 1.0185179881672434e+91, 1.0185179881672434e+91, 5.0, true, 3, true,
       1.0185179881672434e+91},
      {"2330", 1.0185179881672434e+91, 1.0185179881672434e+91, 5.0, true, 3, false,
       1.0185179881672434e+91},
  };
  for (const Row &row : rows) {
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
  const price::Cost cost = price::trade_cost(0.001425, 0.003, 1, 1000.0, 603.0);
  check(same(cost.fee, 859.275) && same(cost.tax, 1809.0),
        "trade_cost stock buy 600 gave fee " + num(cost.fee) + " tax " + num(cost.tax));
}

// ---------------------------------------------------------------------------------------------
// Calendar

// Time of day as "HH:MM:SS[.ffffff]".
int64_t tod(const char *text) {
  int h = 0, m = 0, s = 0, us = 0;
  std::sscanf(text, "%d:%d:%d.%d", &h, &m, &s, &us);
  return h * cal::us_per_hour + m * cal::us_per_minute + s * cal::us_per_second + us;
}

std::string stamp(int64_t us) {
  const cal::Date d = cal::civil_from_days(cal::day_of(us));
  const cal::Clock c = cal::clock_of(cal::time_of_day(us));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d.%06d", d.year, d.month,
                d.day, c.hour, c.minute, c.second, c.microsecond);
  return buf;
}

const cal::Window stock_windows[] = {{tod("13:30:00"), tod("23:59:59")},
                                     {tod("00:00:00"), tod("08:59:59")}};
const cal::Window future_windows[] = {{tod("13:45:00"), tod("14:59:59")},
                                      {tod("05:00:00"), tod("08:44:59")}};

void test_civil() {
  struct Anchor {
    int64_t y;
    int m;
    int d;
    int64_t days;
    int weekday;
  };
  const Anchor anchors[] = {
      {1970, 1, 1, 0, 3},      {1969, 12, 31, -1, 2},  {2000, 2, 29, 11016, 1},
      {2024, 3, 6, 19788, 2},  {1, 1, 1, -719162, 0},  {9999, 12, 31, 2932896, 4},
      {1900, 3, 1, -25508, 3}, {0, 2, 29, -719469, 1}, {-1, 12, 31, -719529, 4},
  };
  for (const Anchor &a : anchors) {
    const cal::Date got = cal::civil_from_days(a.days);
    check(cal::days_from_civil(a.y, a.m, a.d) == a.days && got.year == a.y && got.month == a.m &&
              got.day == a.d && cal::weekday(a.days) == a.weekday,
          "civil anchor " + std::to_string(a.y) + "-" + std::to_string(a.m) + "-" +
              std::to_string(a.d));
  }
  // Day by day over years -400 to 10000 against a naive successor rule.
  const auto month_length = [](int64_t y, int m) {
    static const int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : lengths[m - 1];
  };
  int64_t y = -400;
  int m = 1, d = 1;
  int64_t bad = 0;
  const int64_t first = cal::days_from_civil(y, m, d);
  const int64_t last = cal::days_from_civil(10000, 12, 31);
  int expected_weekday = cal::weekday(first);
  for (int64_t day = first; day <= last; ++day) {
    const cal::Date got = cal::civil_from_days(day);
    if (got.year != y || got.month != m || got.day != d || cal::days_from_civil(y, m, d) != day ||
        cal::weekday(day) != expected_weekday)
      ++bad;
    expected_weekday = (expected_weekday + 1) % 7;
    if (++d > month_length(y, m)) {
      d = 1;
      if (++m > 12) {
        m = 1;
        ++y;
      }
    }
  }
  check(bad == 0, "civil sweep: " + std::to_string(bad) + " days wrong");

  const cal::Clock c = cal::clock_of(tod("13:45:07.000123"));
  check(c.hour == 13 && c.minute == 45 && c.second == 7 && c.microsecond == 123, "clock_of");
  check(cal::day_of(-1) == -1 && cal::time_of_day(-1) == cal::us_per_day - 1 &&
            cal::floor_to_minute(-1) == -cal::us_per_minute && cal::minute_of_hour(-1) == 59,
        "negative stamps floor");

  struct DateText {
    int64_t day;
    const char *text;
  };
  const DateText texts[] = {{cal::days_from_civil(2024, 3, 6), "2024-03-06"},
                            {cal::days_from_civil(1000, 1, 1), "1000-01-01"},
                            {cal::days_from_civil(9999, 12, 31), "9999-12-31"},
                            {cal::days_from_civil(999, 12, 31), ""},
                            {cal::days_from_civil(10000, 1, 1), ""}};
  for (const DateText &t : texts) {
    char buf[10];
    const size_t n = cal::format_date(t.day, buf);
    check(std::string(buf, n) == t.text, std::string("format_date ") + t.text);
  }
}

void test_py_division() {
  struct Span {
    int64_t us;
    double seconds;
  };
  // Spans past 2^53 microseconds, where us / 1e6 in doubles would round twice.
  const Span spans[] = {
      {1, 1e-06},
      {-1, -1e-06},
      {9007199254740991LL, 9007199254.740992},
      {std::numeric_limits<int64_t>::min(), -9223372036854.775},
      {48722438758842341LL, 48722438758.84234},
      {-93322346332409370LL, -93322346332.40936},
      {-81160530903739861LL, -81160530903.73987},
      {91286912431012675LL, 91286912431.01268},
      {208718610614690511LL, 208718610614.69052},
      {250566245700986480LL, 250566245700.98648},
      {-288227855256969039LL, -288227855256.96906},
      {25453349067452338LL, 25453349067.45234},
      {-35449619002666739LL, -35449619002.66674},
      {-303362804764560141LL, -303362804764.5601},
      {92299654204922766LL, 92299654204.92276},
      {204200587091025772LL, 204200587091.02576},
  };
  for (const Span &s : spans)
    check(same(cal::total_seconds(s.us), s.seconds),
          "total_seconds(" + std::to_string(s.us) + ") gave " + num(cal::total_seconds(s.us)));

  struct Div {
    double x;
    double quotient;
    double remainder;
  };
  // By 60, as Python's // and % give them: floored quotient, remainder with the divisor's sign.
  const Div divs[] = {
      {-0.5, -1.0, 59.5},   {120.0, 2.0, 0.0},     {-120.0, -2.0, 0.0}, {-0.0, -0.0, 0.0},
      {-1e-20, -1.0, 60.0}, {1e-300, 0.0, 1e-300}, {160.0, 2.0, 40.0},  {-160.5, -3.0, 19.5},
  };
  for (const Div &d : divs)
    check(same(cal::py_floor_div(d.x, 60.0), d.quotient) &&
              same(cal::py_mod(d.x, 60.0), d.remainder),
          "divmod(" + num(d.x) + ", 60) gave " + num(cal::py_floor_div(d.x, 60.0)) + ", " +
              num(cal::py_mod(d.x, 60.0)));
}

void test_missing_kbar_count() {
  const int64_t day = cal::days_from_civil(2024, 3, 6) * cal::us_per_day;
  struct Row {
    int64_t last;
    int64_t ts;
    int64_t count;
  };
  const Row rows[] = {
      {day + tod("09:00:30"), day + tod("09:03:10"), 3},
      {day + tod("09:00:10"), day + tod("09:02:50"), 3},
      {day + tod("09:58:30"), day + tod("10:01:10"), 2}, // minute-of-hour difference -57
      {day + tod("09:00:30"), day + tod("09:01:50"), 1},
      {day + tod("09:00:30"), day + tod("09:02:30"), 2}, // remainder 0
      {day + tod("09:00:30"), day + tod("09:00:10"), -1},
      {day + tod("09:05:00"), day + tod("09:01:00"), -4},
      {day + tod("09:00:00"), day + tod("09:00:00"), 0},
      {day + tod("09:00:00.000001"), day + tod("09:02:00"), 2},
      {day + tod("09:00:59.999999"), day + tod("09:02:00.000001"), 2},
      // From Python datetimes: random spans, and spans past 2^53 microseconds where rounding the
      // span to double before dividing by 10^6 would change the count.
      {-51328208325659188LL, -20172574905659186LL, 519260558LL},
      {74513942842375553LL, 100271509222375551LL, 429292772LL},
      {111012248807408021LL, 133568079527408019LL, 375930511LL},
      {17680315313926232LL, 37562085473926230LL, 331362835LL},
      {68655714188034730LL, 80638379768034731LL, 199711094LL},
      {37880637768938534LL, 51568433208938535LL, 228129925LL},
      {-20669293489400799LL, -924601729400801LL, 329078195LL},
      {4140304003804437LL, 35075469883804435LL, 515586097LL},
      {-9406951189280498LL, 1843555030719503LL, 187508438LL},
      {71579000062126258LL, 90126990442126256LL, 309133172LL},
      {84908370295836583LL, 104421092635836581LL, 325212038LL},
      {124147664392316254LL, 137520797872316255LL, 222885559LL},
      {126171190887104375LL, 126171193516123680LL, 44LL},
      {35603631019016930LL, 68867245515349013LL, 554393574LL},
      {71040939125684311LL, 71040936960434262LL, -36LL},
      {75027712957628905LL, 75027710506458717LL, -40LL},
      {26981970766315491LL, 26981971352909335LL, 9LL},
      {126114910243733922LL, 126114393404102744LL, -8613LL},
      {86987974927481062LL, 86987974851665946LL, -2LL},
      {50960775999478432LL, 50960776050735115LL, 0LL},
      {-529398035518278LL, -527908148674253LL, 24831LL},
      {19613758540069547LL, 19611215522940517LL, -42383LL},
      {69622935344072834LL, 69622934662917682LL, -12LL},
      {-5719222672814232LL, -5437970362419269LL, 4687539LL},
      {236616493207326694LL, 236616495311273375LL, 35LL},
      {251090068459251781LL, 251090069845032825LL, 24LL},
      {53047905335810881LL, 53049331597951175LL, 23772LL},
      {151105250924470734LL, 151106678790403901LL, 23797LL},
      {142780637013836054LL, 142780636961604657LL, -1LL},
      {90717283824606597LL, 90717283764850842LL, -1LL},
      {241703287306499302LL, 241703287833325146LL, 9LL},
      {60081449098904873LL, 60081450349207941LL, 21LL},
      {-62135596800000000LL, 253402300799999999LL, 5258964960LL},
      {253402300799999999LL, -62135596800000000LL, -5258964960LL},
      {0LL, 1LL, 0LL},
      {1LL, 0LL, -1LL},
      {59999999LL, 180000001LL, 3LL},
      {-1LL, 180000001LL, 3LL},
  };
  for (const Row &r : rows) {
    const int64_t got = cal::missing_kbar_count(r.last, r.ts);
    check(got == r.count, "missing_kbar_count(" + stamp(r.last) + ", " + stamp(r.ts) + ") gave " +
                              std::to_string(got) + ", want " + std::to_string(r.count));
  }
}

void test_clamp() {
  const int64_t day = cal::days_from_civil(2024, 3, 6) * cal::us_per_day;
  struct Row {
    const char *market;
    const char *tick;
    int64_t expected; // relative to the tick's day
  };
  const Row rows[] = {
      {"Stock", "13:30:00.250", tod("13:29:59.250")},
      {"Stock", "08:30:00", tod("23:59:59") - cal::us_per_day},
      {"Stock", "00:00:00.999999", tod("23:59:59.999999") - cal::us_per_day},
      {"Stock", "23:59:59", tod("13:29:59")},
      {"Stock", "08:59:59", tod("23:59:59") - cal::us_per_day},
      {"Stock", "23:59:59.500", tod("23:59:59.500")}, // windows end on whole seconds
      {"Stock", "08:59:59.500", tod("08:59:59.500")},
      {"Stock", "09:00:00", tod("09:00:00")},
      {"Stock", "13:29:59", tod("13:29:59")},
      {"Future", "13:45:00", tod("13:44:59")},
      {"Future", "14:59:59", tod("13:44:59")},
      {"Future", "05:00:00", tod("04:59:59")},
      {"Future", "08:44:00", tod("04:59:59")},
      {"Future", "08:44:59", tod("04:59:59")},
      {"Future", "08:45:00", tod("08:45:00")},
      {"Future", "13:44:59", tod("13:44:59")},
      {"Future", "15:00:00", tod("15:00:00")},
      {"Future", "04:59:59", tod("04:59:59")},
      {"Other", "13:30:00", tod("13:30:00")},
  };
  for (const Row &r : rows) {
    const bool stock = std::strcmp(r.market, "Stock") == 0;
    const bool future = std::strcmp(r.market, "Future") == 0;
    const cal::Window *w = stock ? stock_windows : future_windows;
    const size_t n = stock || future ? 2 : 0;
    const int64_t got = cal::clamp(day + tod(r.tick), w, n);
    check(got == day + r.expected, std::string("clamp ") + r.market + " " + r.tick + " gave " +
                                       stamp(got) + ", want " + stamp(day + r.expected));
  }
  // Overlapping windows: the first in the given order decides.
  const cal::Window a[] = {{tod("10:00:00"), tod("12:00:00")}, {tod("09:00:00"), tod("11:00:00")}};
  const cal::Window b[] = {a[1], a[0]};
  check(cal::clamp(day + tod("10:30:00.5"), a, 2) == day + tod("09:59:59.5"), "clamp first of a");
  check(cal::clamp(day + tod("10:30:00.5"), b, 2) == day + tod("08:59:59.5"), "clamp first of b");
  // A window start's microseconds are not used, only its hour, minute and second.
  const cal::Window c[] = {{tod("10:00:00.750"), tod("11:00:00")}};
  check(cal::clamp(day + tod("10:30:00.25"), c, 1) == day + tod("09:59:59.25"), "clamp start us");
}

// The minute-by-minute rule, written as directly as possible.
std::vector<int64_t> reference_walk(int64_t last, int64_t ts, bool is_future,
                                    const std::vector<cal::Window> &windows,
                                    const std::set<int64_t> &holidays) {
  std::vector<int64_t> out;
  const int64_t count = cal::missing_kbar_count(last, ts);
  if (count <= 1)
    return out;
  const int64_t base = cal::floor_to_minute(last);
  for (int64_t i = 0; i < count; ++i) {
    const int64_t t = base + (i + 1) * cal::us_per_minute;
    if (t > ts)
      break;
    const int64_t day = cal::day_of(t);
    const int64_t time = cal::time_of_day(t);
    if (cal::weekday(day) >= 5 && !(is_future && 0 <= time && time <= tod("05:00:00")))
      continue;
    bool closed = false;
    for (const cal::Window &w : windows)
      closed = closed || (w.start_us <= time && time <= w.end_us);
    if (closed)
      continue;
    const int64_t session = time <= tod("05:00:00") ? day - 1 : day;
    if (holidays.count(session) != 0)
      continue;
    out.push_back(t);
  }
  return out;
}

struct Walk {
  std::vector<int64_t> minutes;
  std::map<int64_t, int> asked; // is_holiday calls per session day
};

Walk fast_walk(int64_t last, int64_t ts, bool is_future, const std::vector<cal::Window> &windows,
               const std::set<int64_t> &holidays) {
  Walk walk;
  cal::fill_gap(
      last, ts, is_future, windows.data(), windows.size(),
      [&](int64_t day) {
        ++walk.asked[day];
        return holidays.count(day) != 0;
      },
      [&](int64_t minute) { walk.minutes.push_back(minute); });
  return walk;
}

std::string describe(const std::vector<int64_t> &minutes) {
  std::string s = std::to_string(minutes.size()) + " minutes";
  for (size_t i = 0; i < minutes.size() && i < 6; ++i)
    s += (i == 0 ? ": " : ", ") + stamp(minutes[i]).substr(5, 11);
  if (minutes.size() > 6)
    s += " ... " + stamp(minutes.back()).substr(5, 11);
  return s;
}

void test_fill_gap_examples() {
  // 2024-03-06 is a Wednesday; 2024-03-08 a Friday.
  const int64_t wed = cal::days_from_civil(2024, 3, 6);
  const int64_t fri = cal::days_from_civil(2024, 3, 8);
  const std::vector<cal::Window> stock(std::begin(stock_windows), std::end(stock_windows));
  const std::vector<cal::Window> future(std::begin(future_windows), std::end(future_windows));
  const std::vector<cal::Window> none;
  struct Row {
    const char *what;
    int64_t last;
    int64_t ts;
    bool is_future;
    const std::vector<cal::Window> *windows;
    std::set<int64_t> holidays;
    std::vector<int64_t> expected;
  };
  const auto on = [](int64_t day, const char *time) { return day * cal::us_per_day + tod(time); };
  const Row rows[] = {
      {"count 3",
       on(wed, "09:00:30"),
       on(wed, "09:03:10"),
       false,
       &stock,
       {},
       {on(wed, "09:01"), on(wed, "09:02"), on(wed, "09:03")}},
      {"no tick after the real one",
       on(wed, "09:00:10"),
       on(wed, "09:02:50"),
       false,
       &stock,
       {},
       {on(wed, "09:01"), on(wed, "09:02")}},
      {"hour change",
       on(wed, "09:58:30"),
       on(wed, "10:01:10"),
       false,
       &stock,
       {},
       {on(wed, "09:59"), on(wed, "10:00")}},
      {"count 1", on(wed, "09:00:30"), on(wed, "09:01:50"), false, &stock, {}, {}},
      {"remainder 0",
       on(wed, "09:00:30"),
       on(wed, "09:02:30"),
       false,
       &stock,
       {},
       {on(wed, "09:01"), on(wed, "09:02")}},
      {"on the minute",
       on(wed, "09:00:00"),
       on(wed, "09:03:00"),
       false,
       &stock,
       {},
       {on(wed, "09:01"), on(wed, "09:02"), on(wed, "09:03")}},
      {"earlier tick", on(wed, "09:05:00"), on(wed, "09:01:00"), false, &stock, {}, {}},
      {"closed overnight", on(wed, "13:29:59"), on(wed + 1, "09:00:05"), false, &stock, {}, {}},
      {"stock holiday", on(wed, "09:00:30"), on(wed, "09:03:10"), false, &stock, {wed}, {}},
      {"other holiday",
       on(wed, "09:00:30"),
       on(wed, "09:03:10"),
       false,
       &stock,
       {wed + 1},
       {on(wed, "09:01"), on(wed, "09:02"), on(wed, "09:03")}},
      {"night session, next day holiday",
       on(wed, "23:58:30"),
       on(wed + 1, "00:02:10"),
       true,
       &future,
       {wed + 1},
       {on(wed, "23:59"), on(wed + 1, "00:00"), on(wed + 1, "00:01")}},
      {"night session, own day holiday",
       on(wed, "23:58:30"),
       on(wed + 1, "00:02:10"),
       true,
       &future,
       {wed},
       {}},
      {"05:00 belongs to the day before",
       on(wed, "04:58:30"),
       on(wed, "05:02:10"),
       false,
       &none,
       {wed - 1},
       {on(wed, "05:01")}},
      {"05:01 belongs to its day",
       on(wed, "04:58:30"),
       on(wed, "05:02:10"),
       false,
       &none,
       {wed},
       {on(wed, "04:59"), on(wed, "05:00")}},
      {"weekend drops Saturday",
       on(fri, "23:58:30"),
       on(fri + 1, "00:02:10"),
       false,
       &none,
       {},
       {on(fri, "23:59")}},
      {"futures trade early Saturday",
       on(fri, "23:58:30"),
       on(fri + 1, "00:02:10"),
       true,
       &none,
       {},
       {on(fri, "23:59"), on(fri + 1, "00:00"), on(fri + 1, "00:01")}},
      {"futures Saturday 05:00 passes the weekend rule",
       on(fri + 1, "04:58:30"),
       on(fri + 1, "05:02:10"),
       true,
       &none,
       {},
       {on(fri + 1, "04:59"), on(fri + 1, "05:00")}},
  };
  for (const Row &r : rows) {
    const Walk walk = fast_walk(r.last, r.ts, r.is_future, *r.windows, r.holidays);
    check(walk.minutes == r.expected, std::string("fill_gap ") + r.what + ": " +
                                          describe(walk.minutes) + ", want " +
                                          describe(r.expected));
  }
}

// Future, last tick Saturday 04:59:58 (end of Friday's night session), next Monday 08:45:01.
void test_futures_weekend() {
  const int64_t sat = cal::days_from_civil(2024, 3, 9);
  const int64_t last = sat * cal::us_per_day + tod("04:59:58");
  const int64_t ts = (sat + 2) * cal::us_per_day + tod("08:45:01");
  const std::vector<cal::Window> future(std::begin(future_windows), std::end(future_windows));
  std::vector<int64_t> sunday_night, monday_night;
  for (int64_t i = 0; i < 300; ++i) {
    sunday_night.push_back((sat + 1) * cal::us_per_day + i * cal::us_per_minute);
    monday_night.push_back((sat + 2) * cal::us_per_day + i * cal::us_per_minute);
  }
  std::vector<int64_t> both = sunday_night;
  both.insert(both.end(), monday_night.begin(), monday_night.end());
  struct Row {
    const char *what;
    std::set<int64_t> holidays;
    std::vector<int64_t> expected;
  };
  const Row rows[] = {
      {"no holiday", {}, both},
      {"Saturday holiday", {sat}, monday_night},
      {"Sunday holiday", {sat + 1}, sunday_night},
      {"both holidays", {sat, sat + 1}, {}},
  };
  check(cal::missing_kbar_count(last, ts) == 3105, "futures weekend count");
  for (const Row &r : rows) {
    const Walk walk = fast_walk(last, ts, true, future, r.holidays);
    check(walk.minutes == r.expected, std::string("futures weekend, ") + r.what + ": " +
                                          describe(walk.minutes) + ", want " +
                                          describe(r.expected));
    check(walk.asked.size() <= 2, std::string("futures weekend asks about ") +
                                      std::to_string(walk.asked.size()) + " days, " + r.what);
  }
}

// The fast walk against the reference walk on random gaps, windows and holiday sets.
void test_fill_gap_random() {
  std::mt19937_64 rng(20240306);
  const auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  const int64_t origin = cal::days_from_civil(2023, 12, 28) * cal::us_per_day;
  const int cases = 3000;
  int mismatches = 0, repeated_questions = 0;
  int64_t minutes_compared = 0;
  for (int n = 0; n < cases; ++n) {
    const bool is_future = uniform(0, 1) == 1;
    std::vector<cal::Window> windows;
    switch (uniform(0, 4)) {
    case 0:
      for (const cal::Window &w : stock_windows)
        windows.push_back(w);
      break;
    case 1:
      for (const cal::Window &w : future_windows)
        windows.push_back(w);
      break;
    case 2:
      break;
    default:
      // Unsorted, overlapping, empty (start after end) and whole-day windows, with seconds.
      for (int64_t k = uniform(1, 4); k > 0; --k) {
        const int64_t start = uniform(0, cal::us_per_day / cal::us_per_second - 1);
        const int64_t length = uniform(-600, 6 * 3600);
        windows.push_back({start * cal::us_per_second,
                           std::min(start + length, int64_t{86399}) * cal::us_per_second});
      }
      if (uniform(0, 20) == 0)
        windows.push_back({0, tod("23:59:59")});
    }
    const int64_t last = origin + uniform(0, 40 * cal::us_per_day);
    int64_t span;
    switch (uniform(0, 3)) {
    case 0:
      span = uniform(-2 * cal::us_per_hour, 20 * cal::us_per_minute);
      break;
    case 1:
      span = uniform(0, 2 * cal::us_per_day);
      break;
    case 2:
      span = uniform(0, 12 * cal::us_per_day);
      break;
    default:
      // Whole minutes, give or take a microsecond.
      span = uniform(0, 3000) * cal::us_per_minute + uniform(-1, 1);
    }
    const int64_t ts = last + span;
    std::set<int64_t> holidays;
    const int density = static_cast<int>(uniform(0, 3));
    for (int64_t d = cal::day_of(last) - 1; d <= cal::day_of(ts) + 1; ++d)
      if (density > 0 && uniform(0, 9) < density * 3 - 1)
        holidays.insert(d);
    const std::vector<int64_t> expected = reference_walk(last, ts, is_future, windows, holidays);
    const Walk walk = fast_walk(last, ts, is_future, windows, holidays);
    minutes_compared += static_cast<int64_t>(expected.size());
    for (const auto &entry : walk.asked)
      repeated_questions += entry.second > 1;
    if (walk.minutes != expected && ++mismatches <= 5)
      std::printf("FAIL fill_gap random case %d: %s to %s, future %d, %zu windows: %s, want %s\n",
                  n, stamp(last).c_str(), stamp(ts).c_str(), is_future, windows.size(),
                  describe(walk.minutes).c_str(), describe(expected).c_str());
  }
  // One check for the whole run, so the figures stay readable; failures are printed above.
  passed += mismatches == 0 && repeated_questions == 0;
  failed += mismatches != 0 || repeated_questions != 0;
  if (repeated_questions != 0)
    std::printf("FAIL fill_gap random: is_holiday asked twice for a day %d times\n",
                repeated_questions);
  std::printf("fill_gap random: %d cases, %" PRId64 " minutes, %d mismatches\n", cases,
              minutes_compared, mismatches);
}

} // namespace

int main() {
  test_ladder_examples();
  test_slippage_examples();
  test_price_errors();
  test_integral_ceiling();
  test_price_differential();
  test_rate_amount();
  test_civil();
  test_py_division();
  test_missing_kbar_count();
  test_clamp();
  test_fill_gap_examples();
  test_futures_weekend();
  test_fill_gap_random();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
