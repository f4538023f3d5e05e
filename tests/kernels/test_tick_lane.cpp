// The tick lane kernel: the store's intake of one code (virtual ticks, clamping) and the bars
// folded from the stored ticks, as tables of ticks and the bars they close.
#include "harness.hpp"
#include "tick_lane.hpp"

#include <string>
#include <vector>

namespace kernel_tests {
namespace {

namespace lane = pos::tick_lane;
namespace bars = pos::bars;

// The futures day session's closed windows of the store.
const cal::Window future_windows[] = {{tod("13:45:00"), tod("14:59:59")},
                                      {tod("05:00:00"), tod("08:44:59")}};

void test_intake() {
  const std::vector<int64_t> holidays = {cal::day_of(at("2024-09-17 00:00:00"))};
  const lane::Rules rules{future_windows, 2, true, &holidays};
  struct Case {
    const char *what;
    std::vector<const char *> ticks; // local times of real ticks at closes 1, 2, 3, ... qty 5
    std::string stored;              // time of day (from the 12th character), close and qty
  };
  const Case cases[] = {
      {"a code's first tick brings no virtual tick", {"2024-09-16 10:00:30"}, "10:00:30 1 5;"},
      {"quiet minutes get virtual ticks at the last close",
       {"2024-09-16 10:00:30", "2024-09-16 10:03:10"},
       "10:00:30 1 5;10:01:00 1 0;10:02:00 1 0;10:03:00 1 0;10:03:10 2 5;"},
      {"a tick of closed hours moves to one second before the window, its fraction kept",
       {"2024-09-16 13:44:59", "2024-09-16 14:10:05.25"},
       "13:44:59 1 5;13:44:59.250000 2 5;"},
  };
  for (const Case &c : cases) {
    lane::Intake intake;
    std::vector<lane::Stored> out;
    double close = 1;
    for (const char *t : c.ticks)
      intake.take(at(t), close++, 5, rules, out);
    std::string got;
    for (const lane::Stored &t : out) {
      std::string time = stamp(t.dt).substr(11);
      if (time.substr(8) == ".000000")
        time.resize(8);
      got += time + " " + num(t.close) + " " + std::to_string(t.qty) + ";";
    }
    check(got == c.stored, std::string("intake: ") + c.what + ": " + got);
  }
  // Stock hours over a holiday Tuesday: Monday's close, then Wednesday's open.
  const cal::Window stock_windows[] = {{tod("13:30:00"), tod("23:59:59")},
                                       {tod("00:00:00"), tod("08:59:59")}};
  const lane::Rules stock{stock_windows, 2, false, &holidays};
  lane::Intake intake;
  std::vector<lane::Stored> out;
  intake.take(at("2024-09-16 13:29:10"), 1, 5, stock, out);
  intake.take(at("2024-09-18 09:01:30"), 2, 5, stock, out);
  check(out.size() == 4 && out[1].dt == at("2024-09-18 09:00:00") && out[1].qty == 0 &&
            out[2].dt == at("2024-09-18 09:01:00") && out[3].dt == at("2024-09-18 09:01:30"),
        "intake: a holiday gets no virtual tick");
}

struct BarCase {
  const char *what;
  std::vector<lane::Stored> ticks;
  // The bars closed, as "key start open high low close volume", in the order they closed.
  std::vector<std::string> closed;
};

std::string describe(const lane::Closed &c) {
  return std::to_string(c.key) + " " + stamp(c.bar.dt).substr(11, 8) + " " + num(c.bar.open) + " " +
         num(c.bar.high) + " " + num(c.bar.low) + " " + num(c.bar.close) + " " +
         std::to_string(c.bar.volume);
}

void test_bars() {
  const std::vector<bars::Interval> keys = {*bars::make_interval(bars::Unit::minute, 1),
                                            *bars::make_interval(bars::Unit::minute, 5)};
  const BarCase cases[] = {
      {"a bar closes at the first tick at or past its end, keys in declaration order",
       {{at("2024-09-16 10:04:00"), 5, 1},
        {at("2024-09-16 10:04:30"), 7, 2},
        {at("2024-09-16 10:04:59"), 6, 3},
        {at("2024-09-16 10:05:00"), 4, 4}},
       {"0 10:04:00 5 7 5 6 6", "1 10:00:00 5 7 5 6 6"}},
      {"ticks out of order within a second are folded in time order, ties kept",
       {{at("2024-09-16 13:44:59.5"), 2, 1},
        {at("2024-09-16 13:44:59.25"), 3, 1},
        {at("2024-09-16 13:44:59.25"), 1, 1},
        {at("2024-09-16 13:46:00"), 9, 1}},
       {"0 13:44:00 3 3 1 2 3", "1 13:40:00 3 3 1 2 3"}},
      {"the first of equal extremes stays: -0.0 before 0.0",
       {{at("2024-09-16 10:00:00"), -0.0, 0},
        {at("2024-09-16 10:00:01"), 0.0, 0},
        {at("2024-09-16 10:01:00"), 1, 0}},
       {"0 10:00:00 -0 -0 -0 0 0"}},
  };
  for (const BarCase &c : cases) {
    lane::CodeBars feed(keys);
    std::vector<lane::Closed> closed;
    bool ok = true;
    for (const lane::Stored &t : c.ticks)
      ok = feed.take(t, closed) && ok;
    std::string got, want;
    for (const lane::Closed &b : closed)
      got += "[" + describe(b) + "]";
    for (const std::string &b : c.closed)
      want += "[" + b + "]";
    check(ok && got == want, std::string("bars: ") + c.what + ": " + got + " want " + want);
  }
  // A bar past 9999 never ends; a month bar ends at the next first of the month.
  const bars::Interval months = *bars::make_interval(bars::Unit::month, 1);
  check(lane::bucket_end(months, at("2024-12-01 00:00:00")) == at("2025-01-01 00:00:00"),
        "bars: a December bar ends on the first of January");
  check(lane::bucket_end(months, at("9999-12-01 00:00:00")) == lane::no_end,
        "bars: the bar of December 9999 never ends");
}

} // namespace

void run_tick_lane() {
  test_intake();
  test_bars();
}

} // namespace kernel_tests
