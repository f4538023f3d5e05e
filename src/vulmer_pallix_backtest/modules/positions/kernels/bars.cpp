// Bucket starts and the folding of ticks into bars.
#include "bars.hpp"

#include "calendar.hpp"

#include <cmath>

namespace pos::bars {

namespace cal = pos::calendar;

std::optional<Unit> parse_unit(std::string_view text) {
  if (text == "m")
    return Unit::minute;
  if (text == "h")
    return Unit::hour;
  if (text == "d")
    return Unit::day;
  if (text == "w")
    return Unit::week;
  if (text == "mo")
    return Unit::month;
  if (text == "q")
    return Unit::quarter;
  if (text == "y")
    return Unit::year;
  return std::nullopt;
}

std::optional<Interval> make_interval(Unit unit, int64_t freq) {
  if (freq < 1)
    return std::nullopt;
  int64_t length = 0;
  bool by_months = false;
  int64_t origin = 0;
  switch (unit) {
  case Unit::minute:
    length = cal::us_per_minute;
    break;
  case Unit::hour:
    length = cal::us_per_hour;
    break;
  case Unit::day:
    length = cal::us_per_day;
    break;
  case Unit::week:
    length = 7 * cal::us_per_day;
    origin = 4 * cal::us_per_day; // Monday 1970-01-05
    break;
  case Unit::month:
    length = 1;
    by_months = true;
    break;
  case Unit::quarter:
    length = 3;
    by_months = true;
    break;
  case Unit::year:
    length = 12;
    by_months = true;
    break;
  }
  int64_t every = 0;
  if (__builtin_mul_overflow(length, freq, &every))
    return std::nullopt;
  return Interval{by_months, every, origin};
}

std::optional<int64_t> bucket_start(const Interval &interval, int64_t us) {
  constexpr int64_t first_month = (1 - 1970) * 12; // January of year 1
  const int64_t first_us = cal::days_from_civil(1, 1, 1) * cal::us_per_day;
  int64_t start = 0;
  if (!interval.by_months) {
    int64_t offset = 0;
    if (__builtin_sub_overflow(us, interval.origin, &offset) ||
        __builtin_mul_overflow(cal::floor_div(offset, interval.every), interval.every, &start) ||
        __builtin_add_overflow(start, interval.origin, &start) || start < first_us)
      return std::nullopt;
    return start;
  }
  const cal::Date date = cal::civil_from_days(cal::day_of(us));
  const int64_t month = (date.year - 1970) * 12 + (date.month - 1);
  if (__builtin_mul_overflow(cal::floor_div(month, interval.every), interval.every, &start) ||
      start < first_month)
    return std::nullopt;
  const int64_t year = 1970 + cal::floor_div(start, 12);
  const int first = static_cast<int>(cal::floor_mod(start, 12)) + 1;
  return cal::days_from_civil(year, first, 1) * cal::us_per_day;
}

bool fold_ticks(std::vector<Bar> &tail, const Interval &interval, const TickPoint *ticks,
                size_t n_ticks) {
  for (const Bar &bar : tail)
    if (std::isnan(bar.open) || std::isnan(bar.high) || std::isnan(bar.low) ||
        std::isnan(bar.close))
      return false;
  const bool skip_earlier = !tail.empty();
  const int64_t first_bucket = skip_earlier ? tail.front().dt : 0;
  for (size_t i = 0; i < n_ticks; ++i) {
    const TickPoint &t = ticks[i];
    if (std::isnan(t.close))
      return false;
    const std::optional<int64_t> start = bucket_start(interval, t.dt);
    if (!start)
      return false;
    const int64_t bucket = *start;
    if (skip_earlier && bucket < first_bucket)
      continue;
    if (!tail.empty() && bucket == tail.back().dt) {
      Bar &last = tail.back();
      last.high = std::max(last.high, t.close);
      last.low = std::min(last.low, t.close);
      last.close = t.close;
      if (__builtin_add_overflow(last.volume, t.qty, &last.volume))
        return false;
    } else {
      // Ticks come in time order, so a new bucket lies after every bar of the tail.
      tail.push_back(Bar{bucket, t.close, t.close, t.close, t.close, t.qty});
    }
  }
  return true;
}

} // namespace pos::bars
