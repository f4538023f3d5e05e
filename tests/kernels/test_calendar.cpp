// The calendar kernel: civil dates, Python's division, the gap count, clamping and the gap walk
// against a minute-by-minute reference.
#include "calendar.hpp"
#include "harness.hpp"
#include "missing_kbar_count_table.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kernel_tests {
namespace {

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
  };
  const auto check_count = [](int64_t last, int64_t ts, int64_t count) {
    const int64_t got = cal::missing_kbar_count(last, ts);
    check(got == count, "missing_kbar_count(" + stamp(last) + ", " + stamp(ts) + ") gave " +
                            std::to_string(got) + ", want " + std::to_string(count));
  };
  for (const Row &r : rows)
    check_count(r.last, r.ts, r.count);
  for (const MissingCountRow &r : missing_count_rows)
    check_count(r.last, r.ts, r.count);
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

void run_calendar() {
  test_civil();
  test_py_division();
  test_missing_kbar_count();
  test_clamp();
  test_fill_gap_examples();
  test_futures_weekend();
  test_fill_gap_random();
}

} // namespace kernel_tests
