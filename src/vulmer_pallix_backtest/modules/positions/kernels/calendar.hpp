// Trading calendar: civil date-time arithmetic on naive microsecond stamps, the gap count and walk
// that place virtual ticks, and the clamping of ticks in closed hours.
//
// A date-time is int64 microseconds since 1970-01-01T00:00:00 with no time zone, on the proleptic
// Gregorian calendar; earlier moments are negative. A day number counts days since 1970-01-01 and
// a time of day is microseconds in [0, 86400e6). All division here floors. Stamps are meant to lie
// in Python's datetime range (years 1 to 9999); results that leave it (a clamp or a session day
// before 0001-01-01) are returned as they are, and a span must not overflow int64.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace pos::calendar {

inline constexpr int64_t us_per_second = 1'000'000;
inline constexpr int64_t us_per_minute = 60 * us_per_second;
inline constexpr int64_t us_per_hour = 60 * us_per_minute;
inline constexpr int64_t us_per_day = 24 * us_per_hour;
// Minutes up to and including 05:00:00 belong to the previous day's night session.
inline constexpr int64_t session_cut_us = 5 * us_per_hour;

constexpr int64_t floor_div(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a % b < 0) != (b < 0)));
}
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

constexpr int64_t day_of(int64_t us) { return floor_div(us, us_per_day); }
constexpr int64_t time_of_day(int64_t us) { return floor_mod(us, us_per_day); }
// Monday = 0 ... Sunday = 6; day 0 was a Thursday.
constexpr int weekday(int64_t day) { return static_cast<int>(floor_mod(day + 3, 7)); }
// The stamp with its seconds and microseconds set to 0.
constexpr int64_t floor_to_minute(int64_t us) { return us - floor_mod(us, us_per_minute); }
constexpr int minute_of_hour(int64_t us) {
  return static_cast<int>(floor_mod(us, us_per_hour) / us_per_minute);
}

struct Date {
  int64_t year;
  int month; // 1..12
  int day;   // 1..31
};
struct Clock {
  int hour;
  int minute;
  int second;
  int microsecond;
};

// Day number of a proleptic Gregorian date; month 1..12, day 1..31 (not checked).
int64_t days_from_civil(int64_t year, int month, int day);
Date civil_from_days(int64_t day);
// Splits a time of day in [0, 86400e6).
Clock clock_of(int64_t tod_us);
// Writes the day as "YYYY-MM-DD" (10 characters, no terminator) into buf and returns 10, for years
// 1000..9999 only, where it equals strftime("%Y-%m-%d"); other years return 0 and write nothing,
// since the width strftime gives them varies between platforms.
size_t format_date(int64_t day, char *buf);

// timedelta.total_seconds() of a span of microseconds: the nearest double to us / 10^6, exact
// rounding for every int64 (not only below 2^53).
double total_seconds(int64_t us);
// Python's float // and % (CPython's fmod-based divmod): the quotient is floored and snapped to an
// integer, the remainder takes the divisor's sign.
double py_floor_div(double x, double y);
double py_mod(double x, double y);

// A not-trade window: times of day, both ends inclusive.
struct Window {
  int64_t start_us;
  int64_t end_us;
};

// Number of candidate minutes of the gap between the last tick and a new one:
//   diff_seconds = total_seconds(ts - last), diff_minute = int(diff_seconds // 60),
//   rest = 1 if diff_seconds % 60 > 0 and minute_of_hour(ts) - minute_of_hour(last) > 1 else 0,
// and the count is diff_minute + rest; 0 or negative when the new tick is not later.
int64_t missing_kbar_count(int64_t last_us, int64_t ts_us);

// The tick's stamp moved out of the first window (in the given order) whose start <= tod <= end:
// to the window start's hour, minute and second on the same date, the tick's microseconds kept,
// minus one second (so possibly onto the previous day). Unchanged when no window holds it.
int64_t clamp(int64_t ts_us, const Window *windows, size_t n_windows);

// Calls emit(minute_us), ascending, for each minute that gets a virtual tick in the gap from the
// last tick to a new tick at ts_us. Only when missing_kbar_count > 1; candidates are the last
// tick's minute plus 1, 2, ... count minutes, and none later than ts_us. A candidate is dropped:
//  - on Saturday and Sunday, unless is_future and its time of day is at most 05:00:00;
//  - when start <= tod <= end for any window;
//  - when is_holiday(session day) is true, the session day being the day before for times of day
//    up to 05:00:00 and the day itself after.
// is_holiday(int64_t day) is called at most once per session day. Runs of minutes that one rule
// drops are skipped arithmetically, so a long gap costs per emitted minute, per window per day and
// per day, not per minute. Exceptions from the callables pass through.
template <class IsHoliday, class Emit>
void fill_gap(int64_t last_us, int64_t ts_us, bool is_future, const Window *windows,
              size_t n_windows, IsHoliday &&is_holiday, Emit &&emit) {
  const int64_t count = missing_kbar_count(last_us, ts_us);
  if (count <= 1)
    return;
  const int64_t base = floor_to_minute(last_us);
  const int64_t last_candidate = std::min(base + count * us_per_minute, ts_us);
  bool asked = false;
  int64_t asked_day = 0;
  bool asked_answer = false;
  int64_t t = base + us_per_minute;
  while (t <= last_candidate) {
    const int64_t day = day_of(t);
    const int64_t day_start = day * us_per_day;
    const int64_t tod = t - day_start;
    if (weekday(day) >= 5 && !(is_future && tod <= session_cut_us)) {
      t = day_start + us_per_day;
      continue;
    }
    const Window *hit = nullptr;
    for (size_t w = 0; w < n_windows && hit == nullptr; ++w)
      if (windows[w].start_us <= tod && tod <= windows[w].end_us)
        hit = &windows[w];
    if (hit != nullptr) {
      // Every later minute of the day up to the window's end lies in it as well.
      t = day_start + (hit->end_us >= us_per_day
                           ? us_per_day
                           : (floor_div(hit->end_us, us_per_minute) + 1) * us_per_minute);
      continue;
    }
    const int64_t session = tod <= session_cut_us ? day - 1 : day;
    if (!asked || asked_day != session) {
      asked_answer = static_cast<bool>(is_holiday(session));
      asked = true;
      asked_day = session;
    }
    if (asked_answer) {
      // The session runs from its day's 05:01 to the next day's 05:00.
      t = (session + 1) * us_per_day + session_cut_us + us_per_minute;
      continue;
    }
    emit(t);
    t += us_per_minute;
  }
}

} // namespace pos::calendar
