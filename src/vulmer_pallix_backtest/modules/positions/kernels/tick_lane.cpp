// The intake of one code's ticks and the folding of its declared bars.
#include "tick_lane.hpp"

#include <algorithm>

namespace pos::tick_lane {

namespace cal = pos::calendar;

namespace {

// 9999-12-31 23:59:59.999999, the last date-time a bar can end after.
const int64_t last_us = cal::days_from_civil(9999, 12, 31) * cal::us_per_day + cal::us_per_day - 1;

} // namespace

void Intake::take(int64_t local_us, double close, int64_t qty, const Rules &rules,
                  std::vector<Stored> &out) {
  if (has_last_) {
    const double last_close = last_close_;
    const std::vector<int64_t> *holidays = rules.holidays;
    cal::fill_gap(
        last_dt_, local_us, rules.is_future, rules.windows, rules.n_windows,
        [holidays](int64_t day) {
          return holidays != nullptr && std::binary_search(holidays->begin(), holidays->end(), day);
        },
        [&out, last_close](int64_t minute_us) { out.push_back(Stored{minute_us, last_close, 0}); });
  }
  const int64_t stored = cal::clamp(local_us, rules.windows, rules.n_windows);
  out.push_back(Stored{stored, close, qty});
  has_last_ = true;
  last_dt_ = stored;
  last_close_ = close;
}

int64_t bucket_end(const bars::Interval &interval, int64_t start) {
  if (!interval.by_months) {
    int64_t end = 0;
    if (__builtin_add_overflow(start, interval.every, &end) || end > last_us)
      return no_end;
    return end;
  }
  const cal::Date date = cal::civil_from_days(cal::day_of(start));
  const int64_t month = (date.year - 1970) * 12 + (date.month - 1);
  int64_t next = 0;
  if (__builtin_add_overflow(month, interval.every, &next))
    return no_end;
  const int64_t year = 1970 + cal::floor_div(next, 12);
  if (year > 9999)
    return no_end;
  return cal::days_from_civil(year, static_cast<int>(cal::floor_mod(next, 12)) + 1, 1) *
         cal::us_per_day;
}

CodeBars::CodeBars(const std::vector<bars::Interval> &keys) {
  for (const bars::Interval &interval : keys)
    keys_.push_back(Key{interval});
}

bool CodeBars::take(const Stored &tick, std::vector<Closed> &closed) {
  const int64_t index = base_ + static_cast<int64_t>(ticks_.size());
  const size_t before = closed.size();
  for (size_t k = 0; k < keys_.size(); ++k) {
    Key &key = keys_[k];
    if (tick.dt < key.end)
      continue;
    const std::optional<int64_t> start = bars::bucket_start(key.interval, tick.dt);
    bars::Bar bar{};
    if (!start || (key.first >= 0 && !fold(key, index, bar))) {
      closed.resize(before);
      return false;
    }
    if (key.first >= 0)
      closed.push_back(Closed{k, bar});
    key.start = *start;
    key.end = bucket_end(key.interval, *start);
    key.first = index;
  }
  ticks_.push_back(tick);
  if (closed.size() > before)
    trim();
  return true;
}

bool CodeBars::fold(const Key &key, int64_t until, bars::Bar &out) {
  const auto begin = ticks_.begin() + (key.first - base_);
  const auto end = ticks_.begin() + (until - base_);
  const Stored *first = &*begin;
  const Stored *last = first + (end - begin) - 1;
  const bool sorted =
      std::is_sorted(begin, end, [](const Stored &a, const Stored &b) { return a.dt < b.dt; });
  if (!sorted) {
    scratch_.assign(begin, end);
    std::stable_sort(scratch_.begin(), scratch_.end(),
                     [](const Stored &a, const Stored &b) { return a.dt < b.dt; });
    first = scratch_.data();
    last = first + scratch_.size() - 1;
  }
  out = bars::Bar{key.start, first->close, first->close, first->close, last->close, 0};
  for (const Stored *t = first; t <= last; ++t) {
    // The first of equal extremes stays, as Python's max and min keep it.
    if (out.high < t->close)
      out.high = t->close;
    if (t->close < out.low)
      out.low = t->close;
    if (__builtin_add_overflow(out.volume, t->qty, &out.volume))
      return false;
  }
  return true;
}

void CodeBars::trim() {
  int64_t keep = base_ + static_cast<int64_t>(ticks_.size());
  for (const Key &key : keys_)
    if (key.first >= 0)
      keep = std::min(keep, key.first);
  // Dropped in blocks, so that the history's front moves rarely.
  const int64_t drop = keep - base_;
  if (drop < 4096 && drop * 2 < static_cast<int64_t>(ticks_.size()))
    return;
  ticks_.erase(ticks_.begin(), ticks_.begin() + drop);
  base_ = keep;
}

} // namespace pos::tick_lane
