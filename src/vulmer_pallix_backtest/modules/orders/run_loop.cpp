// The native lane of the run loop: per tick the minute marks, the declared bars' intake and closes
// and the order book's matching, calling Python only where a tick does more than be remembered.
//
// Python's side (engine/run_loop.py) is one object, `lane`, whose `call(kind, index, real, any,
// now, done, payload)` first publishes what the ticks walked natively left behind (the latest real
// tick per code to the broker, the latest tick per code to the account, the broker's clock, the
// ticks taken in) and then does the work `kind` names for tick `index`. It answers with the
// broker's state the loop decides from: (rewatch, [(known_from, known_to, session_end, markets,
// book or None) per code]), or None when none of it changed since the last answer. The first
// tick of a minute that closes bars goes to `mark_and_bars(index, real, any, now, batches, code,
// is_real, moment)` instead, which answers the pair (that answer, whether Python took the tick).
#include "run_loop.hpp"

#include "book_events.hpp"
#include "calendar.hpp"
#include "order_book.hpp"
#include "tick_lane.hpp"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace pos::orders {
namespace {

namespace cal = pos::calendar;
namespace lane = pos::tick_lane;

template <class T> using Column = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// What the loop knows of one code's broker state between two calls into Python.
struct CodeState {
  double known_from = 0, known_to = 0; // open span of stamps whose trading day is known
  double session_end = INFINITY;       // the earliest end of a resting ROD order's session
  bool markets = false;                // market orders wait for a trade
  nb::object book;                     // owned: the pointer below lives as long as it
  OrderBook *kernel = nullptr;
};

// One code's declared bars: their global key numbers, its intake and its folding.
struct CodeFeed {
  std::vector<int64_t> keys;
  lane::Intake intake;
  std::optional<lane::CodeBars> bars;
};

struct Rules {
  std::vector<cal::Window> windows;
  bool is_future = false;
};

// The ticks whose effects are not yet published, per code in the order the codes first became
// pending, so that the dicts Python fills keep the insertion order of a tick-by-tick run.
class Pending {
public:
  explicit Pending(size_t codes) : index_(codes, -1) {}
  void set(int32_t code, int64_t tick) {
    if (index_[static_cast<size_t>(code)] < 0)
      order_.push_back(code);
    index_[static_cast<size_t>(code)] = tick;
  }
  nb::list take() {
    nb::list out;
    for (int32_t code : order_) {
      out.append(index_[static_cast<size_t>(code)]);
      index_[static_cast<size_t>(code)] = -1;
    }
    order_.clear();
    return out;
  }

private:
  std::vector<int64_t> index_;
  std::vector<int32_t> order_;
};

enum Kind : size_t { mark, tick, events, bars_closed, progress_step, end, state_only };

class Loop {
public:
  Loop(nb::handle lane, size_t n_codes)
      : lane_(lane), codes_(n_codes), real_(n_codes), any_(n_codes), feeds_(n_codes) {
    call_ = lane_.attr("call");
    mark_and_bars_ = lane_.attr("mark_and_bars");
    for (const char *name : {"mark", "tick", "events", "bars", "progress", "end", "state"})
      kinds_.push_back(nb::str(name));
  }

  void set_rules(nb::handle rules, nb::handle holidays) {
    for (nb::handle item : rules) {
      Rules r;
      for (nb::handle pair : item[0])
        r.windows.push_back(cal::Window{nb::cast<int64_t>(pair[0]), nb::cast<int64_t>(pair[1])});
      r.is_future = nb::cast<bool>(item[1]);
      rules_.push_back(std::move(r));
    }
    for (nb::handle day : holidays)
      holidays_.push_back(nb::cast<int64_t>(day));
    std::sort(holidays_.begin(), holidays_.end());
  }

  void set_keys(nb::handle keys) {
    size_t code = 0;
    for (nb::handle per_code : keys) {
      if (code >= feeds_.size())
        throw nb::value_error("more key lists than codes");
      std::vector<bars::Interval> intervals;
      for (nb::handle key : per_code) {
        const std::string unit = nb::cast<std::string>(key[0]);
        const std::optional<bars::Unit> parsed = bars::parse_unit(unit);
        const std::optional<bars::Interval> interval =
            parsed ? bars::make_interval(*parsed, nb::cast<int64_t>(key[1])) : std::nullopt;
        if (!interval)
          throw nb::value_error(("no bars of unit " + unit + " and that frequency").c_str());
        intervals.push_back(*interval);
        feeds_[code].keys.push_back(nb::cast<int64_t>(key[2]));
      }
      if (!intervals.empty())
        feeds_[code].bars.emplace(intervals);
      ++code;
    }
  }

  void run(const Column<double> &timestamp, const Column<int32_t> &code,
           const Column<double> &close, const Column<int64_t> &qty, const Column<bool> &simulate,
           const Column<int64_t> &local_us, const Column<int32_t> &rules_of, bool progress);

private:
  // Publishes every pending tick and does `kind` in Python; reads the broker's state after.
  void call(size_t kind, int64_t index, int64_t done, nb::handle payload) {
    nb::list real = real_.take();
    nb::list any = any_.take();
    const int64_t now = now_;
    now_ = -1;
    refresh(call_(kinds_[kind], index, real, any, now, done, payload));
  }

  // A minute's mark and the bars its tick closed in one call, for a tick the loop would hand
  // Python nothing else: Python marks, then decides from the broker's state after the mark
  // whether the tick still needs nothing; only then it publishes the tick and hands the bars
  // over. True when it did; false leaves the tick to the loop, which reads the new state.
  bool mark_and_bars(int64_t index, int32_t code, bool real, double moment, nb::handle batches) {
    nb::list real_ticks = real_.take();
    nb::list any = any_.take();
    const int64_t now = now_;
    now_ = -1;
    nb::object answer = mark_and_bars_(index, real_ticks, any, now, batches, code, real, moment);
    refresh(answer[0]);
    return nb::cast<bool>(answer[1]);
  }

  // Whether the broker must see the tick whole: its trading day is not known yet, a resting
  // order's session ends, or a real tick meets waiting market orders or a margin call to place.
  bool needs_broker(const CodeState &state, double moment, bool real) const {
    if (!(state.known_from < moment && moment < state.known_to) || moment >= state.session_end)
      return true;
    const bool booked = state.kernel != nullptr && state.kernel->size() > 0;
    return real && (rewatch_ || (booked && state.markets));
  }

  // None: nothing of the state changed since the last answer.
  void refresh(nb::handle answer) {
    if (answer.is_none())
      return;
    rewatch_ = nb::cast<bool>(answer[0]);
    nb::handle rows = answer[1];
    if (nb::len(rows) != codes_.size())
      throw nb::value_error("the lane's state has a row per code");
    size_t c = 0;
    for (nb::handle row : rows) {
      CodeState &s = codes_[c++];
      s.known_from = nb::cast<double>(row[0]);
      s.known_to = nb::cast<double>(row[1]);
      s.session_end = nb::cast<double>(row[2]);
      s.markets = nb::cast<bool>(row[3]);
      s.book = nb::borrow(row[4]);
      s.kernel = s.book.is_none() ? nullptr : nb::cast<OrderBook *>(s.book);
    }
  }

  nb::object closed_batches(int32_t code, int64_t local, double close, int64_t qty,
                            int32_t rules_index);

  nb::handle lane_;
  nb::object call_, mark_and_bars_;
  std::vector<nb::object> kinds_;
  std::vector<CodeState> codes_;
  Pending real_, any_;
  int64_t now_ = -1;
  bool rewatch_ = false;
  std::vector<CodeFeed> feeds_;
  std::vector<Rules> rules_;
  std::vector<int64_t> holidays_;
  std::vector<lane::Stored> stored_;
  std::vector<lane::Closed> closed_;
};

constexpr int64_t progress_step_ticks = 1000; // as the tick-by-tick loop calls it

// The bars the stored ticks of one tick closed: one list per stored tick that closed any, each
// (key, start microseconds, open, high, low, close, volume) in declaration order; no object when
// none closed, which is most ticks.
nb::object Loop::closed_batches(int32_t code, int64_t local, double close, int64_t qty,
                                int32_t rules_index) {
  CodeFeed &feed = feeds_[static_cast<size_t>(code)];
  if (rules_index < 0 || static_cast<size_t>(rules_index) >= rules_.size())
    throw nb::index_error("a tick's rules index is out of range");
  const Rules &r = rules_[static_cast<size_t>(rules_index)];
  const lane::Rules rules{r.windows.data(), r.windows.size(), r.is_future, &holidays_};
  stored_.clear();
  feed.intake.take(local, close, qty, rules, stored_);
  nb::object batches;
  for (const lane::Stored &stored : stored_) {
    closed_.clear();
    if (!feed.bars->take(stored, closed_))
      throw nb::value_error("a bar's start lies before year 1 or its volume overflows");
    if (closed_.empty())
      continue;
    nb::list batch;
    for (const lane::Closed &c : closed_)
      batch.append(nb::make_tuple(feed.keys[c.key], c.bar.dt, c.bar.open, c.bar.high, c.bar.low,
                                  c.bar.close, c.bar.volume));
    if (!batches.is_valid())
      batches = nb::list();
    nb::borrow<nb::list>(batches).append(batch);
  }
  return batches;
}

void Loop::run(const Column<double> &timestamp, const Column<int32_t> &code,
               const Column<double> &close, const Column<int64_t> &qty,
               const Column<bool> &simulate, const Column<int64_t> &local_us,
               const Column<int32_t> &rules_of, bool progress) {
  const size_t n = timestamp.shape(0);
  for (size_t len : {code.shape(0), close.shape(0), qty.shape(0), simulate.shape(0),
                     local_us.shape(0), rules_of.shape(0)})
    if (len != n)
      throw nb::value_error("the tick columns differ in length");
  const double *ts = timestamp.data();
  const int32_t *codes = code.data();
  const double *closes = close.data();
  const int64_t *qtys = qty.data();
  const bool *simulated = simulate.data();
  const int64_t *local = local_us.data();
  const int32_t *rules_index = rules_of.data();
  for (size_t i = 0; i < n; ++i)
    if (codes[i] < 0 || static_cast<size_t>(codes[i]) >= codes_.size())
      throw nb::index_error("a tick's code index is out of range");

  refresh(call_(kinds_[state_only], -1, nb::list(), nb::list(), -1, 0, nb::none()));
  bool has_minute = false;
  double minute = 0;
  // The last tick's minute as the seconds [start, end): a tick inside it is of the same minute,
  // which spares the division Python's // makes. Exact while the minute is below 2^40, where
  // minute * 60 is exact and // gives the exact floor; empty otherwise.
  double minute_start = 0, minute_end = -1;
  for (size_t at = 0; at < n; ++at) {
    const int64_t i = static_cast<int64_t>(at);
    const double moment = ts[at];
    const int32_t c = codes[at];
    CodeState &state = codes_[static_cast<size_t>(c)];
    bool due = false;
    if (!(minute_start <= moment && moment < minute_end)) {
      const double this_minute = cal::py_floor_div(moment, 60.0);
      due = !has_minute || this_minute != minute;
      has_minute = true;
      minute = this_minute;
      const bool exact = std::fabs(this_minute) < 0x1p40;
      minute_start = exact ? this_minute * 60.0 : 0;
      minute_end = exact ? minute_start + 60.0 : -1;
    }
    // The bars fold in C++ alone, so they can be known before the mark's call into Python.
    nb::object batches;
    if (feeds_[static_cast<size_t>(c)].bars)
      batches = closed_batches(c, local[at], closes[at], qtys[at], rules_index[at]);
    const bool real = !simulated[at];
    if (due) {
      // Merged only when the tick needs nothing of the broker as its state stands before the
      // mark, no match included; Python asks again only if the mark changed that state.
      const bool merge = batches.is_valid() && !needs_broker(state, moment, real) &&
                         !(real && state.kernel != nullptr && state.kernel->size() > 0);
      if (merge && mark_and_bars(i, c, real, moment, batches)) {
        if (progress && i % progress_step_ticks == 0)
          call(progress_step, i, i + 1, nb::none());
        continue;
      }
      if (!merge)
        call(mark, i, i, nb::none());
    }
    any_.set(c, i);
    const bool python = needs_broker(state, moment, real);
    const bool booked = state.kernel != nullptr && state.kernel->size() > 0;
    if (python) {
      // The broker's on_tick sets its clock and its last real tick itself.
      call(tick, i, i + 1, nb::none());
    } else {
      now_ = i;
      if (real) {
        real_.set(c, i);
        if (booked && state.kernel->match(closes[at], qtys[at])) {
          nb::list found = event_list(*state.kernel);
          call(events, i, i + 1, found);
        }
      }
    }
    if (batches.is_valid())
      call(bars_closed, i, i + 1, batches);
    if (progress && i % progress_step_ticks == 0)
      call(progress_step, i, i + 1, nb::none());
  }
  call(end, static_cast<int64_t>(n) - 1, static_cast<int64_t>(n), nb::none());
}

void run_lane(nb::handle lane, size_t n_codes, nb::handle rules, nb::handle holidays,
              nb::handle keys, const Column<double> &timestamp, const Column<int32_t> &code,
              const Column<double> &close, const Column<int64_t> &qty, const Column<bool> &simulate,
              const Column<int64_t> &local_us, const Column<int32_t> &rules_of, bool progress) {
  Loop loop(lane, n_codes);
  loop.set_rules(rules, holidays);
  loop.set_keys(keys);
  loop.run(timestamp, code, close, qty, simulate, local_us, rules_of, progress);
}

} // namespace

void bind_run_loop(nb::module_ &m) {
  m.def("run_lane", &run_lane, nb::arg("lane"), nb::arg("n_codes"), nb::arg("rules"),
        nb::arg("holidays"), nb::arg("keys"), nb::arg("timestamp"), nb::arg("code"),
        nb::arg("close"), nb::arg("qty"), nb::arg("is_simulate"), nb::arg("local_us"),
        nb::arg("rules_of"), nb::arg("progress"),
        "Walks the ticks of a run in C++, calling lane.call(...) where Python has work.");
}

} // namespace pos::orders
