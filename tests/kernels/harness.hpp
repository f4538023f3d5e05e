// What the kernel test files share: one pass/fail tally that main() reports, bit-exact double
// comparison, and the date-time texts the tables are written in.
//
// Expected values of the differential tables were computed once with Python from the expressions
// the kernels replace, and are compared bit for bit (so 0.0 and -0.0 differ).
#pragma once

#include "calendar.hpp"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace kernel_tests {

namespace cal = pos::calendar;

inline int passed = 0;
inline int failed = 0;

inline void check(bool ok, const std::string &what) {
  if (ok) {
    ++passed;
  } else {
    ++failed;
    std::printf("FAIL %s\n", what.c_str());
  }
}

inline std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

inline bool same(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline constexpr double inf = std::numeric_limits<double>::infinity();
inline constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Time of day as "HH:MM:SS[.f...]"; the fraction is read as decimal digits of a second, so ".25"
// is 250000 microseconds (up to six digits).
inline int64_t tod(const char *text) {
  int h = 0, m = 0, s = 0, n = 0;
  std::sscanf(text, "%d:%d:%d%n", &h, &m, &s, &n);
  int64_t us = 0;
  if (text[n] == '.') {
    int64_t scale = 100000;
    for (const char *p = text + n + 1; *p >= '0' && *p <= '9' && scale > 0; ++p, scale /= 10)
      us += (*p - '0') * scale;
  }
  return h * cal::us_per_hour + m * cal::us_per_minute + s * cal::us_per_second + us;
}

// A naive date-time "YYYY-MM-DD HH:MM:SS[.f...]" as microseconds since 1970-01-01.
inline int64_t at(const char *text) {
  int64_t y = 0;
  int m = 0, d = 0, n = 0;
  std::sscanf(text, "%" SCNd64 "-%d-%d %n", &y, &m, &d, &n);
  return cal::days_from_civil(y, m, d) * cal::us_per_day + tod(text + n);
}

inline std::string stamp(int64_t us) {
  const cal::Date d = cal::civil_from_days(cal::day_of(us));
  const cal::Clock c = cal::clock_of(cal::time_of_day(us));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02d-%02d %02d:%02d:%02d.%06d", d.year, d.month,
                d.day, c.hour, c.minute, c.second, c.microsecond);
  return buf;
}

// One per test file, called in turn by main().
void run_price_rules();
void run_calendar();
void run_bars();
void run_orders();
void run_tick_lane();

} // namespace kernel_tests
