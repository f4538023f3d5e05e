// The quote store's intake of one code and the declared bars folded from it, without the store:
// what the run loop needs to close bars at the ticks the store would close them at.
//
// Date-times are naive local microseconds since 1970-01-01 (the calendar kernel's stamps); prices
// are the ticks' own doubles and quantities whole units, folded without rounding. A bar's end of
// `no_end` stands for a bucket reaching past 9999-12-31, which no tick reaches.
#pragma once

#include "bars.hpp"
#include "calendar.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace pos::tick_lane {

inline constexpr int64_t no_end = std::numeric_limits<int64_t>::max();

// One tick as the store keeps it: its stored date-time, close and quantity.
struct Stored {
  int64_t dt;
  double close;
  int64_t qty;
};

// The closed windows and calendar that one tick is taken under.
struct Rules {
  const calendar::Window *windows = nullptr;
  size_t n_windows = 0;
  bool is_future = false;
  const std::vector<int64_t> *holidays = nullptr; // session day numbers, ascending
};

// The store's add_tick for one code: the virtual ticks filling the quiet minutes since the code's
// last stored tick (at its close, quantity 0), then the tick itself moved out of a closed window.
class Intake {
public:
  // Appends the stored ticks of a tick at local time `local_us` to `out`, in store order.
  void take(int64_t local_us, double close, int64_t qty, const Rules &rules,
            std::vector<Stored> &out);

private:
  bool has_last_ = false;
  int64_t last_dt_ = 0;
  double last_close_ = 0;
};

struct Closed {
  size_t key; // index among the code's keys, in declaration order
  bars::Bar bar;
};

// The declared keys of one code, fed with the code's stored ticks in store order. A stored tick
// at or past a key's open bar's end closes that bar, folded from its stored ticks sorted stably
// by date-time (ticks moved out of a closed window may stand out of order within one second),
// then opens the bucket that holds it.
class CodeBars {
public:
  explicit CodeBars(const std::vector<bars::Interval> &keys);

  // Takes one stored tick; appends the bars it closed to `closed`, in declaration order. False,
  // taking nothing, when the tick's bucket start lies before year 1 or a volume overflows.
  bool take(const Stored &tick, std::vector<Closed> &closed);

private:
  struct Key {
    bars::Interval interval;
    int64_t start = 0;
    int64_t end = std::numeric_limits<int64_t>::min(); // no bar yet: the first tick opens one
    int64_t first = -1; // where the open bar's ticks start in the code's history
  };
  bool fold(const Key &key, int64_t until, bars::Bar &out);
  void trim();

  std::vector<Key> keys_;
  std::vector<Stored> ticks_; // the code's history from index `base_` on
  int64_t base_ = 0;
  std::vector<Stored> scratch_;
};

// The end of the bucket of `interval` that starts at `start`: `no_end` past 9999-12-31.
int64_t bucket_end(const bars::Interval &interval, int64_t start);

} // namespace pos::tick_lane
