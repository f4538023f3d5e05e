// The bars kernel: bucket starts against the table facility's truncation, and the folding of
// ticks into bars, including the inputs it refuses.
#include "bars.hpp"
#include "harness.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace kernel_tests {
namespace {

namespace bars = pos::bars;

const int64_t int64_max = std::numeric_limits<int64_t>::max();
const int64_t int64_min = std::numeric_limits<int64_t>::min();

bars::Interval interval_of(const char *unit, int64_t freq) {
  return *bars::make_interval(*bars::parse_unit(unit), freq);
}

std::string describe(const std::vector<bars::Bar> &tail) {
  std::string s;
  for (const bars::Bar &b : tail)
    s += "[" + stamp(b.dt) + " " + num(b.open) + " " + num(b.high) + " " + num(b.low) + " " +
         num(b.close) + " " + std::to_string(b.volume) + "]";
  return s.empty() ? "no bars" : s;
}

bool same_bars(const std::vector<bars::Bar> &a, const std::vector<bars::Bar> &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].dt != b[i].dt || !same(a[i].open, b[i].open) || !same(a[i].high, b[i].high) ||
        !same(a[i].low, b[i].low) || !same(a[i].close, b[i].close) || a[i].volume != b[i].volume)
      return false;
  return true;
}

void test_units_and_intervals() {
  for (const char *text : {"m", "h", "d", "w", "mo", "q", "y"})
    check(bars::parse_unit(text).has_value(), std::string("unit ") + text + " is read");
  for (const char *text : {"", "M", "min", "1m", "mo ", "s", "H"})
    check(!bars::parse_unit(text).has_value(), std::string("unit '") + text + "' is refused");

  struct Row {
    const char *unit;
    int64_t freq;
    bool made;
  };
  const Row rows[] = {
      {"m", 1, true},
      {"m", 0, false},
      {"y", -1, false},
      {"mo", int64_min, false},
      {"m", int64_max / cal::us_per_minute, true},
      {"m", int64_max / cal::us_per_minute + 1, false}, // the length overflows 64 bits
      {"w", int64_max / (7 * cal::us_per_day) + 1, false},
      {"mo", int64_max, true},
      {"q", int64_max / 3 + 1, false},
      {"y", int64_max / 12 + 1, false},
  };
  for (const Row &r : rows) {
    const bool made = bars::make_interval(*bars::parse_unit(r.unit), r.freq).has_value();
    check(made == r.made, "make_interval(" + std::to_string(r.freq) + r.unit + ") " +
                              (made ? "made" : "refused") + ", want " +
                              (r.made ? "made" : "refused"));
  }
}

void test_bucket_starts() {
  struct Row {
    const char *unit;
    int64_t freq;
    const char *tick;
    const char *start;
  };
  // Expected starts are what the facility's truncation gives for the same naive date-times.
  const Row rows[] = {
      // Fixed lengths count from 1970-01-01 00:00, so 7m bars do not restart at the hour.
      {"m", 7, "2024-03-06 09:00:30", "2024-03-06 08:57:00"},
      {"m", 7, "2024-03-06 08:59:59.999999", "2024-03-06 08:57:00"},
      {"m", 7, "1970-01-01 00:07:00", "1970-01-01 00:07:00"},
      {"m", 7, "1969-12-31 23:59:00", "1969-12-31 23:53:00"},
      {"m", 45, "2024-03-06 09:00:00", "2024-03-06 09:00:00"},
      {"h", 2, "2024-03-06 09:30:00", "2024-03-06 08:00:00"},
      {"h", 2, "2024-03-06 10:00:00", "2024-03-06 10:00:00"},
      {"h", 2, "2024-03-06 23:59:59.999999", "2024-03-06 22:00:00"},
      {"h", 2, "1969-12-31 23:00:00", "1969-12-31 22:00:00"},
      {"d", 1, "2024-03-07 00:30:00", "2024-03-07 00:00:00"}, // a night session's next day
      // Weeks from Monday 1970-01-05.
      {"w", 1, "2024-03-06 09:00:00", "2024-03-04 00:00:00"},
      {"w", 1, "2024-03-04 00:00:00", "2024-03-04 00:00:00"},
      {"w", 1, "2024-03-10 23:59:59.999999", "2024-03-04 00:00:00"},
      {"w", 1, "1970-01-01 00:00:00", "1969-12-29 00:00:00"},
      {"w", 2, "2024-02-18 12:00:00", "2024-02-05 00:00:00"},
      {"w", 2, "2024-02-19 00:00:00", "2024-02-19 00:00:00"},
      // Months, quarters and years in multiples of months from January 1970.
      {"mo", 2, "2024-02-15 10:00:00", "2024-01-01 00:00:00"},
      {"mo", 2, "2024-03-01 00:00:00", "2024-03-01 00:00:00"},
      {"mo", 2, "2024-12-31 23:59:59", "2024-11-01 00:00:00"},
      {"mo", 2, "1969-12-15 00:00:00", "1969-11-01 00:00:00"},
      {"mo", 5, "2024-03-06 09:00:00", "2024-03-01 00:00:00"},
      {"q", 1, "2024-05-20 09:00:00", "2024-04-01 00:00:00"},
      {"q", 1, "2024-04-01 00:00:00", "2024-04-01 00:00:00"},
      {"q", 1, "2024-12-31 23:59:59.999999", "2024-10-01 00:00:00"},
      {"q", 1, "1969-11-30 00:00:00", "1969-10-01 00:00:00"},
      {"q", 2, "2024-09-30 13:30:00", "2024-07-01 00:00:00"},
      {"y", 2, "2025-06-30 13:30:00", "2024-01-01 00:00:00"},
      {"y", 2, "2024-01-01 00:00:00", "2024-01-01 00:00:00"},
      {"y", 2, "1971-12-31 23:59:59", "1970-01-01 00:00:00"},
      {"y", 2, "1969-07-01 00:00:00", "1968-01-01 00:00:00"},
  };
  for (const Row &r : rows) {
    const std::optional<int64_t> got = bars::bucket_start(interval_of(r.unit, r.freq), at(r.tick));
    check(got && *got == at(r.start), "bucket_start(" + std::to_string(r.freq) + r.unit + ", " +
                                          r.tick + ") gave " + (got ? stamp(*got) : "none") +
                                          ", want " + r.start);
  }
  // Starts before 1970 that a huge length would put before the year 1, or past 64 bits.
  const Row refused[] = {
      {"mo", 1000000000, "1969-12-31 23:59:00", ""},
      {"y", 100000, "1969-12-31 23:59:00", ""},
      {"q", 3000000000000000000 / 3, "1969-12-31 23:59:00", ""},
      {"m", 100000000000, "1969-12-31 23:59:00", ""},
      {"w", 15000000, "1970-01-01 00:00:00", ""},
  };
  for (const Row &r : refused) {
    const std::optional<int64_t> got = bars::bucket_start(interval_of(r.unit, r.freq), at(r.tick));
    check(!got, "bucket_start(" + std::to_string(r.freq) + r.unit + ", " + r.tick + ") gave " +
                    (got ? stamp(*got) : "none") + ", want none");
  }
}

void test_fold_ticks() {
  const int64_t t0 = at("2024-03-06 09:00:00");
  const int64_t minute = cal::us_per_minute;
  struct Row {
    const char *what;
    std::vector<bars::Bar> tail;
    std::vector<bars::TickPoint> ticks;
    bool folded;
    std::vector<bars::Bar> expected; // compared only when folded
  };
  const Row rows[] = {
      {"an empty tail opens a bar per bucket",
       {},
       {{t0 + 5, 10.0, 1}, {t0 + 20, 12.0, 2}, {t0 + 40, 9.0, 3}, {t0 + minute, 11.0, 4}},
       true,
       {{t0, 10.0, 12.0, 9.0, 9.0, 6}, {t0 + minute, 11.0, 11.0, 11.0, 11.0, 4}}},
      {"a tick of the last bucket updates the last bar, not its open",
       {{t0, 10.0, 10.5, 9.5, 10.0, 5}},
       {{t0 + 30, 11.0, 2}, {t0 + 50, 9.0, 1}},
       true,
       {{t0, 10.0, 11.0, 9.0, 9.0, 8}}},
      {"a tick before the first bar is skipped",
       {{t0, 10.0, 10.0, 10.0, 10.0, 5}},
       {{t0 - 1, 99.0, 7}, {t0 + 1, 10.5, 1}},
       true,
       {{t0, 10.0, 10.5, 10.0, 10.5, 6}}},
      {"infinite prices are ordered like any other",
       {},
       {{t0, inf, 1}, {t0 + 1, -inf, 1}, {t0 + 2, 5.0, 1}},
       true,
       {{t0, inf, inf, -inf, 5.0, 3}}},
      {"a volume summing to exactly the int64 maximum",
       {{t0, 10.0, 10.0, 10.0, 10.0, int64_max - 2}},
       {{t0 + 1, 10.0, 2}},
       true,
       {{t0, 10.0, 10.0, 10.0, 10.0, int64_max}}},
      {"a new bar takes any single volume",
       {{t0, 10.0, 10.0, 10.0, 10.0, int64_max}},
       {{t0 + minute, 10.0, int64_min}},
       true,
       {{t0, 10.0, 10.0, 10.0, 10.0, int64_max}, {t0 + minute, 10.0, 10.0, 10.0, 10.0, int64_min}}},
      {"a NaN close in a tick", {}, {{t0, 10.0, 1}, {t0 + 1, nan, 1}}, false, {}},
      {"a NaN close in a tick that would be skipped",
       {{t0, 10.0, 10.0, 10.0, 10.0, 1}},
       {{t0 - minute, nan, 1}},
       false,
       {}},
      {"a NaN in a tail bar, with no tick", {{t0, 10.0, nan, 10.0, 10.0, 1}}, {}, false, {}},
      {"a volume overflowing upwards",
       {{t0, 10.0, 10.0, 10.0, 10.0, int64_max - 1}},
       {{t0 + 1, 10.0, 2}},
       false,
       {}},
      {"a volume overflowing downwards",
       {},
       {{t0, 10.0, int64_min}, {t0 + 1, 10.0, -1}},
       false,
       {}},
  };
  const bars::Interval one_minute = interval_of("m", 1);
  for (const Row &r : rows) {
    std::vector<bars::Bar> tail = r.tail;
    const bool folded = bars::fold_ticks(tail, one_minute, r.ticks.data(), r.ticks.size());
    check(folded == r.folded && (!folded || same_bars(tail, r.expected)),
          std::string("fold_ticks, ") + r.what + ": " + (folded ? describe(tail) : "refused") +
              ", want " + (r.folded ? describe(r.expected) : "refused"));
  }
}

} // namespace

void run_bars() {
  test_units_and_intervals();
  test_bucket_starts();
  test_fold_ticks();
}

} // namespace kernel_tests
