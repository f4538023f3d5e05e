// K-bar arithmetic: bucket starts as the table facility's truncation gives them, and the folding
// of ticks into the last cached bar and the bars after it.
//
// Date-times are naive microseconds since 1970-01-01T00:00:00 (the calendar kernel's stamps).
// Buckets count from that moment: minutes, hours and days in multiples of their length, weeks
// from Monday 1970-01-05, months, quarters and years in multiples of months from January 1970.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pos::bars {

enum class Unit : uint8_t { minute, hour, day, week, month, quarter, year };

// The unit texts "m", "h", "d", "w", "mo", "q", "y".
std::optional<Unit> parse_unit(std::string_view text);

struct Interval {
  bool by_months; // calendar months, else a fixed length
  int64_t every;  // microseconds, or months
  int64_t origin; // microseconds of a bucket start (fixed lengths only)
};

// The interval of `freq` units; none when freq < 1 or the length does not fit in 64 bits.
std::optional<Interval> make_interval(Unit unit, int64_t freq);

// Start of the bucket that holds `us`; for calendar months always a first of the month 00:00.
// None when the start lies before 0001-01-01 00:00 (the first date-time a table can hand back), as
// a huge length puts the bucket of a tick before 1970.
std::optional<int64_t> bucket_start(const Interval &interval, int64_t us);

struct Bar {
  int64_t dt;
  double open, high, low, close;
  int64_t volume;
};

struct TickPoint {
  int64_t dt;
  double close;
  int64_t qty;
};

// Folds ticks, in ascending time, into `tail`: a tick of the last bar's bucket updates it, a tick
// of a later bucket opens a bar after it (open: first close, high and low: extremes, close: last
// close, volume: sum), a tick before the first bar of a non-empty tail is skipped. Returns false,
// leaving `tail` unspecified, when a price is NaN (whose ordering the facility defines), a
// volume overflows or a bucket start has no value.
bool fold_ticks(std::vector<Bar> &tail, const Interval &interval, const TickPoint *ticks,
                size_t n_ticks);

} // namespace pos::bars
