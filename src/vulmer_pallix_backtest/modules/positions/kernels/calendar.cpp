// Civil date arithmetic, Python-exact float division of spans, gap count and clamping.
#include "calendar.hpp"

#include <cmath>

namespace pos::calendar {

// Eras of 400 years (146097 days) from 0000-03-01, so that leap days fall at the end of a year.
int64_t days_from_civil(int64_t year, int month, int day) {
  const int64_t y = year - (month <= 2);
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Date civil_from_days(int64_t day) {
  const int64_t z = day + 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return Date{yoe + era * 400 + (m <= 2), m, d};
}

Clock clock_of(int64_t tod_us) {
  return Clock{static_cast<int>(tod_us / us_per_hour),
               static_cast<int>(tod_us % us_per_hour / us_per_minute),
               static_cast<int>(tod_us % us_per_minute / us_per_second),
               static_cast<int>(tod_us % us_per_second)};
}

size_t format_date(int64_t day, char *buf) {
  const Date date = civil_from_days(day);
  if (date.year < 1000 || date.year > 9999)
    return 0;
  const int64_t fields[] = {date.year, date.month, date.day};
  const int widths[] = {4, 2, 2};
  char *p = buf;
  for (int f = 0; f < 3; ++f) {
    if (f > 0)
      *p++ = '-';
    int64_t v = fields[f];
    for (int i = widths[f] - 1; i >= 0; --i, v /= 10)
      p[i] = static_cast<char>('0' + v % 10);
    p += widths[f];
  }
  return static_cast<size_t>(p - buf);
}

double total_seconds(int64_t us) {
  constexpr int64_t exact = int64_t{1} << 53;
  if (-exact < us && us < exact)
    return static_cast<double>(us) / 1e6;
  // Converting us to double would round once before the division rounds again; divide the exact
  // integer, scaled so that the quotient carries 53 significant bits, and round half to even.
  __extension__ typedef unsigned __int128 u128;
  constexpr uint64_t million = 1'000'000;
  const uint64_t n = us < 0 ? 0 - static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  int shift = 0;
  while ((static_cast<u128>(n) << shift) / million < (u128{1} << 52))
    ++shift;
  const u128 scaled = static_cast<u128>(n) << shift;
  uint64_t q = static_cast<uint64_t>(scaled / million);
  const uint64_t r = static_cast<uint64_t>(scaled % million);
  if (2 * r > million || (2 * r == million && (q & 1) != 0))
    ++q;
  const double magnitude = std::ldexp(static_cast<double>(q), -shift);
  return us < 0 ? -magnitude : magnitude;
}

namespace {

struct DivMod {
  double div;
  double mod;
};

// CPython's float divmod, step for step.
DivMod py_divmod(double x, double y) {
  double mod = std::fmod(x, y);
  double div = (x - mod) / y;
  if (mod != 0) {
    if ((y < 0) != (mod < 0)) {
      mod += y;
      div -= 1.0;
    }
  } else {
    mod = std::copysign(0.0, y);
  }
  double floordiv;
  if (div != 0) {
    floordiv = std::floor(div);
    if (div - floordiv > 0.5)
      floordiv += 1.0;
  } else {
    floordiv = std::copysign(0.0, x / y);
  }
  return DivMod{floordiv, mod};
}

} // namespace

double py_floor_div(double x, double y) { return py_divmod(x, y).div; }
double py_mod(double x, double y) { return py_divmod(x, y).mod; }

int64_t missing_kbar_count(int64_t last_us, int64_t ts_us) {
  const double diff_seconds = total_seconds(ts_us - last_us);
  const DivMod dm = py_divmod(diff_seconds, 60.0);
  const bool rest = dm.mod > 0 && minute_of_hour(ts_us) - minute_of_hour(last_us) > 1;
  return static_cast<int64_t>(dm.div) + (rest ? 1 : 0);
}

int64_t clamp(int64_t ts_us, const Window *windows, size_t n_windows) {
  const int64_t tod = time_of_day(ts_us);
  for (size_t w = 0; w < n_windows; ++w) {
    if (windows[w].start_us <= tod && tod <= windows[w].end_us) {
      const int64_t start_second = floor_div(windows[w].start_us, us_per_second) * us_per_second;
      return ts_us - tod + start_second + tod % us_per_second - us_per_second;
    }
  }
  return ts_us;
}

} // namespace pos::calendar
