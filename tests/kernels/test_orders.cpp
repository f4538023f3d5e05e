// The order book kernel: paths of ticks and caller actions per order kind and rule, each written
// as the events every step produced, and the faults add and modify refuse.
#include "harness.hpp"
#include "order_book.hpp"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kernel_tests {
namespace {

namespace ob = pos::orders;

constexpr int buy = 1, sell = -1;

// --- building orders
// ------------------------------------------------------------------------------

ob::OrderSpec order(int64_t id, int side, int64_t quantity) {
  ob::OrderSpec spec;
  spec.id = id;
  spec.side = side == buy ? ob::Side::buy : ob::Side::sell;
  spec.quantity = quantity;
  return spec;
}

ob::OrderSpec limit(ob::OrderSpec spec, double price) {
  spec.has_limit = true;
  spec.limit = price;
  return spec;
}

ob::OrderSpec stop(ob::OrderSpec spec, double price) {
  spec.has_stop = true;
  spec.stop = price;
  return spec;
}

ob::OrderSpec trail(ob::OrderSpec spec, double points) {
  spec.has_trail = true;
  spec.trail = points;
  return spec;
}

ob::OrderSpec tif(ob::OrderSpec spec, ob::Tif value) {
  spec.tif = value;
  return spec;
}

ob::OrderSpec oco(ob::OrderSpec spec, int64_t group) {
  spec.group = group;
  return spec;
}

ob::OrderSpec child_of(ob::OrderSpec spec, int64_t parent) {
  spec.parent = parent;
  return spec;
}

// --- paths
// ----------------------------------------------------------------------------------------

// One thing the caller does: place, tick, cancel, modify, expire the session or set the limits.
struct Step {
  enum Kind { place, tick, cancel, modify, expire, limits } kind;
  ob::OrderSpec spec{};
  double price = 0, upper = 0;
  int64_t quantity = 0;
  ob::OrderBook::Change change{};
};

Step P(const ob::OrderSpec &spec) { return {Step::place, spec}; }
Step T(double price, int64_t quantity = 1) {
  Step s{Step::tick};
  s.price = price;
  s.quantity = quantity;
  return s;
}
Step C(int64_t id) {
  Step s{Step::cancel};
  s.spec.id = id;
  return s;
}
Step X() { return {Step::expire}; }
Step L(double lower, double upper) {
  Step s{Step::limits};
  s.price = lower;
  s.upper = upper;
  return s;
}
Step M_limit(int64_t id, double price) {
  Step s{Step::modify};
  s.spec.id = id;
  s.change.has_limit = true;
  s.change.limit = price;
  return s;
}
Step M_stop(int64_t id, double price) {
  Step s{Step::modify};
  s.spec.id = id;
  s.change.has_stop = true;
  s.change.stop = price;
  return s;
}
Step M_quantity(int64_t id, int64_t quantity) {
  Step s{Step::modify};
  s.spec.id = id;
  s.change.has_quantity = true;
  s.change.quantity = quantity;
  return s;
}

std::string price_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string reject_text(int64_t id, ob::Reject reason) {
  return "reject " + std::to_string(id) +
         (reason == ob::Reject::limit_outside ? " limit" : " stop");
}

std::string events_text(const std::vector<ob::Event> &events) {
  std::string out;
  for (const ob::Event &e : events) {
    if (!out.empty())
      out += ", ";
    const std::string id = std::to_string(e.id);
    switch (e.kind) {
    case ob::EventKind::fill:
      out += "fill " + id + " " + price_text(e.price) + " " + std::to_string(e.quantity);
      break;
    case ob::EventKind::trigger:
      out += "trigger " + id + " " + price_text(e.price);
      break;
    case ob::EventKind::cancel:
      out += "cancel " + id;
      break;
    case ob::EventKind::expire:
      out += "expire " + id + " " + std::to_string(e.quantity);
      break;
    case ob::EventKind::reject:
      out += reject_text(e.id, e.reason);
      break;
    }
  }
  return out.empty() ? "-" : out;
}

// A step's result as text: "+" for an accepted order or a change, "-" for a quiet tick.
std::string apply(ob::OrderBook &book, const Step &step) {
  ob::Reject reject = ob::Reject::none;
  switch (step.kind) {
  case Step::place: {
    const ob::Fault fault = book.add(step.spec, reject);
    if (fault != ob::Fault::none)
      return "fault";
    return reject == ob::Reject::none ? "+" : reject_text(step.spec.id, reject);
  }
  case Step::tick: {
    const bool happened = book.match(step.price, step.quantity);
    const std::string text = events_text(book.events());
    if (happened != (text != "-"))
      return "match said " + std::string(happened ? "true" : "false") + " with " + text;
    return text;
  }
  case Step::cancel:
    return book.cancel(step.spec.id) ? events_text(book.events()) : "not open";
  case Step::modify: {
    const ob::Fault fault = book.modify(step.spec.id, step.change, reject);
    if (fault != ob::Fault::none)
      return "fault";
    return reject == ob::Reject::none ? "+" : reject_text(step.spec.id, reject);
  }
  case Step::expire:
    book.expire_session();
    return events_text(book.events());
  case Step::limits:
    book.set_limits(step.price, step.upper);
    return "+";
  }
  return "?";
}

struct Path {
  const char *name;
  bool through, volume_limit;
  std::vector<Step> steps;
  const char *want; // each step's result, joined by " | "
};

void check_paths(const char *table, const std::vector<Path> &paths) {
  for (const Path &path : paths) {
    ob::OrderBook book(path.through, path.volume_limit);
    std::string got;
    for (const Step &step : path.steps)
      got += (got.empty() ? "" : " | ") + apply(book, step);
    check(got == path.want, std::string(table) + ": " + path.name + ": got \"" + got +
                                "\", want \"" + path.want + "\"");
  }
}

constexpr bool plain = false, through = true, volume = true;

// --- tables
// ---------------------------------------------------------------------------------------

void test_market_and_limit() {
  check_paths("market and limit",
              {
                  {"market buy fills at the next print",
                   plain,
                   plain,
                   {T(99), P(order(1, buy, 2)), T(100)},
                   "- | + | fill 1 100 2"},
                  {"marketable buy limit fills at the print, not its limit",
                   plain,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), T(99.5)},
                   "+ | fill 1 99.5 1"},
                  {"resting buy limit fills at its limit when the print is at or through it",
                   plain,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), P(limit(order(2, buy, 1), 100)), T(101),
                    T(100.5), T(99)},
                   "+ | + | - | - | fill 1 100 1, fill 2 100 1"},
                  {"resting sell limit at the print",
                   plain,
                   plain,
                   {P(limit(order(1, sell, 1), 100)), T(99), T(100)},
                   "+ | - | fill 1 100 1"},
                  {"through: a print at the limit does not fill a resting buy",
                   through,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), T(101), T(100), T(99.9)},
                   "+ | - | - | fill 1 100 1"},
                  {"through: a print at the limit does not fill a resting sell",
                   through,
                   plain,
                   {P(limit(order(1, sell, 1), 100)), T(99), T(100), T(101)},
                   "+ | - | - | fill 1 100 1"},
                  {"through leaves a fresh limit's marketability as it is",
                   through,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), T(100)},
                   "+ | fill 1 100 1"},
              });
}

void test_stops() {
  check_paths("stops",
              {
                  {"buy stop triggers at the stop and fills at the print",
                   plain,
                   plain,
                   {P(stop(order(1, buy, 1), 105)), T(104), T(105)},
                   "+ | - | trigger 1 105, fill 1 105 1"},
                  {"sell stop gapped through fills at the print",
                   plain,
                   plain,
                   {P(stop(order(1, sell, 1), 95)), T(96), T(93)},
                   "+ | - | trigger 1 93, fill 1 93 1"},
                  {"a stop can trigger on its first eligible tick",
                   plain,
                   plain,
                   {P(stop(order(1, buy, 1), 105)), T(106)},
                   "+ | trigger 1 106, fill 1 106 1"},
                  {"stop-limit triggered with a marketable print fills at the print",
                   plain,
                   plain,
                   {P(limit(stop(order(1, buy, 1), 105), 106)), T(104), T(105.5)},
                   "+ | - | trigger 1 105.5, fill 1 105.5 1"},
                  {"stop-limit triggered above its limit rests, then fills at the limit",
                   plain,
                   plain,
                   {P(limit(stop(order(1, buy, 1), 105), 106)), T(104), T(107), T(106.5), T(105)},
                   "+ | - | trigger 1 107 | - | fill 1 106 1"},
                  {"sell stop-limit below its limit rests as a sell limit",
                   plain,
                   plain,
                   {P(limit(stop(order(1, sell, 1), 95), 94)), T(93), T(94.5)},
                   "+ | trigger 1 93 | fill 1 94 1"},
              });
}

void test_trailing_stops() {
  check_paths(
      "trailing stops",
      {
          {"sell trail follows the highest print and fires at high - trail",
           plain,
           plain,
           {P(trail(order(1, sell, 1), 3)), T(100), T(102), T(99.5), T(101), T(99)},
           "+ | - | - | - | - | trigger 1 99, fill 1 99 1"},
          {"buy trail (short cover) follows the lowest print",
           plain,
           plain,
           {P(trail(order(1, buy, 1), 2)), T(100), T(98), T(97), T(99)},
           "+ | - | - | - | trigger 1 99, fill 1 99 1"},
          {"the first eligible print only seeds the extreme",
           plain,
           plain,
           {T(110), P(trail(order(1, sell, 1), 3)), T(100), T(97)},
           "- | + | - | trigger 1 97, fill 1 97 1"},
          {"a child's extreme starts at its parent's fill",
           plain,
           plain,
           {P(order(1, buy, 1)), P(child_of(trail(order(2, sell, 1), 3), 1)), T(100), T(97)},
           "+ | + | fill 1 100 1 | trigger 2 97, fill 2 97 1"},
          {"a daily limit clips a triggered trail's fill",
           plain,
           plain,
           {L(95, 110), P(trail(order(1, sell, 1), 3)), T(100), T(90)},
           "+ | + | - | trigger 1 90, fill 1 95 1"},
      });
}

void test_oco_and_brackets() {
  const ob::OrderSpec take_profit = oco(limit(order(2, sell, 1), 110), 7);
  const ob::OrderSpec stop_loss = oco(stop(order(3, sell, 1), 95), 7);
  check_paths(
      "oco and brackets",
      {
          {"take-profit fill cancels the stop-loss",
           plain,
           plain,
           {P(take_profit), P(stop_loss), T(100), T(111), T(90)},
           "+ | + | - | fill 2 110 1, cancel 3 | -"},
          {"stop-loss fill cancels the take-profit",
           plain,
           plain,
           {P(take_profit), P(stop_loss), T(100), T(94)},
           "+ | + | - | trigger 3 94, fill 3 94 1, cancel 2"},
          {"a partial fill cancels the partner and the rest keeps going",
           plain,
           volume,
           {P(oco(limit(order(2, sell, 5), 110), 7)), P(stop_loss), T(100), T(111, 2), T(112, 9)},
           "+ | + | - | fill 2 110 2, cancel 3 | fill 2 110 3"},
          {"bracket children wait for the parent, then start on the next tick",
           plain,
           plain,
           {P(limit(order(1, buy, 2), 100)), P(child_of(take_profit, 1)), P(child_of(stop_loss, 1)),
            T(101), T(94), T(94)},
           "+ | + | + | - | fill 1 100 2 | trigger 3 94, fill 3 94 2, cancel 2"},
          {"a fresh child limit is marketable on its activation tick",
           plain,
           plain,
           {P(order(1, buy, 1)), P(child_of(take_profit, 1)), P(child_of(stop_loss, 1)), T(100),
            T(111)},
           "+ | + | + | fill 1 100 1 | fill 2 111 1, cancel 3"},
          {"a partly filled parent keeps its children dormant; they take its quantity",
           plain,
           volume,
           {P(order(1, buy, 3)), P(child_of(limit(order(2, sell, 9), 110), 1)), T(100, 1),
            T(111, 5), T(111, 5)},
           "+ | + | fill 1 100 1 | fill 1 111 2 | fill 2 111 3"},
          {"cancelling the parent cancels its dormant children",
           plain,
           plain,
           {P(limit(order(1, buy, 1), 100)), P(child_of(take_profit, 1)), P(child_of(stop_loss, 1)),
            T(101), C(1), T(90)},
           "+ | + | + | - | cancel 1, cancel 2, cancel 3 | -"},
          {"an OCO partner's dormant children go with it",
           plain,
           plain,
           {P(oco(limit(order(1, buy, 1), 100), 4)), P(oco(limit(order(5, buy, 1), 90), 4)),
            P(child_of(limit(order(6, sell, 1), 120), 5)), T(99)},
           "+ | + | + | fill 1 99 1, cancel 5, cancel 6"},
          {"an expired IOC parent takes its children",
           plain,
           plain,
           {P(tif(limit(order(1, buy, 1), 100), ob::Tif::ioc)), P(child_of(take_profit, 1)),
            T(101)},
           "+ | + | expire 1 1, cancel 2"},
          {"a woken child queues behind orders accepted before it",
           plain,
           volume,
           {P(order(1, buy, 1)), P(child_of(limit(order(2, sell, 1), 100), 1)),
            P(limit(order(3, sell, 1), 100)), T(99, 1), T(100, 1), T(100, 1)},
           "+ | + | + | fill 1 99 1 | fill 3 100 1 | fill 2 100 1"},
      });
}

void test_volume_rule() {
  check_paths("volume rule", {
                                 {"one tick fills at most its quantity, in time priority",
                                  plain,
                                  volume,
                                  {P(limit(order(9, buy, 3), 100)), P(limit(order(2, buy, 2), 100)),
                                   T(101), T(100, 4), T(100, 4)},
                                  "+ | + | - | fill 9 100 3, fill 2 100 1 | fill 2 100 1"},
                                 {"without the rule every reached order fills whole",
                                  plain,
                                  plain,
                                  {P(limit(order(9, buy, 3), 100)), P(limit(order(2, buy, 2), 100)),
                                   T(101), T(100, 1)},
                                  "+ | + | - | fill 9 100 3, fill 2 100 2"},
                                 {"a market order's rest fills at later prints",
                                  plain,
                                  volume,
                                  {P(order(1, sell, 3)), T(100, 2), T(99, 2)},
                                  "+ | fill 1 100 2 | fill 1 99 1"},
                                 {"a zero-quantity tick fills nothing",
                                  plain,
                                  volume,
                                  {P(order(1, sell, 1)), T(100, 0), T(99, 1)},
                                  "+ | - | fill 1 99 1"},
                             });
}

void test_ioc_and_fok() {
  const ob::OrderSpec ioc = tif(limit(order(1, buy, 5), 100), ob::Tif::ioc);
  const ob::OrderSpec fok = tif(limit(order(1, buy, 5), 100), ob::Tif::fok);
  check_paths(
      "ioc and fok",
      {
          {"IOC fills what the tick holds, the rest expires",
           plain,
           volume,
           {P(ioc), T(99, 2)},
           "+ | fill 1 99 2, expire 1 3"},
          {"IOC not marketable expires whole",
           plain,
           volume,
           {P(ioc), T(101, 9)},
           "+ | expire 1 5"},
          {"IOC without the volume rule fills whole",
           plain,
           plain,
           {P(ioc), T(99, 1)},
           "+ | fill 1 99 5"},
          {"FOK short of quantity expires whole",
           plain,
           volume,
           {P(fok), T(99, 4)},
           "+ | expire 1 5"},
          {"FOK with enough quantity fills", plain, volume, {P(fok), T(99, 5)}, "+ | fill 1 99 5"},
          {"FOK counts only what earlier orders left of the tick",
           plain,
           volume,
           {P(limit(order(7, buy, 3), 100)), T(101),
            P(tif(limit(order(8, buy, 3), 100), ob::Tif::fok)), T(100, 5)},
           "+ | - | + | fill 7 100 3, expire 8 3"},
          {"FOK without the volume rule fills whole",
           plain,
           plain,
           {P(fok), T(99, 1)},
           "+ | fill 1 99 5"},
          {"FOK not marketable expires", plain, plain, {P(fok), T(100.5)}, "+ | expire 1 5"},
          {"an untriggered IOC stop expires on its first tick",
           plain,
           plain,
           {P(tif(stop(order(1, buy, 1), 105), ob::Tif::ioc)), T(104)},
           "+ | expire 1 1"},
      });
}

void test_daily_limits_and_sessions() {
  check_paths("daily limits and sessions",
              {
                  {"market fills are clipped into the limits",
                   plain,
                   plain,
                   {L(90, 110), P(order(1, buy, 1)), P(order(2, sell, 1)), T(112), T(88)},
                   "+ | + | + | fill 1 110 1, fill 2 112 1 | -"},
                  {"a sell stop's fill is clipped at the lower limit",
                   plain,
                   plain,
                   {L(90, 110), P(stop(order(1, sell, 1), 95)), T(88)},
                   "+ | + | trigger 1 88, fill 1 90 1"},
                  {"prices outside the limits are rejected at add, inside them accepted",
                   plain,
                   plain,
                   {L(90, 110), P(limit(order(1, buy, 1), 111)), P(stop(order(2, sell, 1), 89)),
                    P(limit(stop(order(3, buy, 1), 105), 110.5)), P(limit(order(4, buy, 1), 110)),
                    P(stop(order(5, sell, 1), 90))},
                   "+ | reject 1 limit | reject 2 stop | reject 3 limit | + | +"},
                  {"a modify outside the limits is rejected and changes nothing",
                   plain,
                   plain,
                   {L(90, 110), P(limit(order(1, buy, 1), 100)), M_limit(1, 89), T(100)},
                   "+ | + | reject 1 limit | fill 1 100 1"},
                  {"expire_session expires active ROD orders and their dormant children",
                   plain,
                   volume,
                   {P(limit(order(1, buy, 5), 100)), P(child_of(limit(order(2, sell, 1), 110), 1)),
                    P(stop(order(3, sell, 1), 90)), T(100, 2), X(), T(100, 9)},
                   "+ | + | + | fill 1 100 2 | expire 1 3, cancel 2, expire 3 1 | -"},
                  {"GTC orders outlive the session end and keep matching after it",
                   plain,
                   plain,
                   {P(tif(stop(order(1, sell, 1), 90), ob::Tif::gtc)),
                    P(limit(order(2, buy, 1), 95)), X(), T(91), T(90)},
                   "+ | + | expire 2 1 | - | trigger 1 90, fill 1 90 1"},
                  {"a child woken after the last tick survives the session end",
                   plain,
                   plain,
                   {P(order(1, buy, 1)), P(child_of(limit(order(2, sell, 1), 110), 1)), T(100), X(),
                    T(111)},
                   "+ | + | fill 1 100 1 | - | fill 2 111 1"},
              });
}

void test_modify_and_cancel() {
  check_paths("modify and cancel",
              {
                  {"a raised buy limit fills at its new limit",
                   plain,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), T(101.5), M_limit(1, 102), T(101.5)},
                   "+ | - | + | fill 1 102 1"},
                  {"a lowered buy limit no longer fills at the old one",
                   plain,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), T(101), M_limit(1, 98), T(99), T(98)},
                   "+ | - | + | - | fill 1 98 1"},
                  {"a reduced quantity caps the remaining fills",
                   plain,
                   volume,
                   {P(limit(order(1, buy, 5), 100)), T(100, 2), M_quantity(1, 3), T(100, 9)},
                   "+ | fill 1 100 2 | + | fill 1 100 1"},
                  {"cancel of an open order, then of the same id again",
                   plain,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), C(1), C(1), C(42), T(99)},
                   "+ | cancel 1 | not open | not open | -"},
                  {"a cancelled buy limit no longer reaches prints (thresholds rebuilt)",
                   plain,
                   plain,
                   {P(limit(order(1, buy, 1), 100)), P(limit(order(2, buy, 1), 95)), T(101), C(1),
                    T(99), T(95)},
                   "+ | + | - | cancel 1 | - | fill 2 95 1"},
                  {"a modified stop triggers at its new price",
                   plain,
                   plain,
                   {P(stop(order(1, sell, 1), 95)), T(100), M_stop(1, 97), T(96.5)},
                   "+ | - | + | trigger 1 96.5, fill 1 96.5 1"},
              });
}

// Refusals leave the book as it was.
void test_faults() {
  ob::OrderBook book(false, false);
  ob::Reject reject = ob::Reject::none;
  check(book.add(limit(order(1, buy, 2), 100), reject) == ob::Fault::none, "first order placed");
  struct Row {
    const char *what;
    ob::OrderSpec spec;
    ob::Fault want;
  };
  const Row rows[] = {
      {"zero quantity", order(2, buy, 0), ob::Fault::quantity},
      {"NaN limit", limit(order(2, buy, 1), nan), ob::Fault::price},
      {"infinite stop", stop(order(2, buy, 1), inf), ob::Fault::price},
      {"zero trail", trail(order(2, buy, 1), 0), ob::Fault::trail},
      {"negative trail", trail(order(2, buy, 1), -1), ob::Fault::trail},
      {"stop and trail", trail(stop(order(2, sell, 1), 95), 2), ob::Fault::stop_and_trail},
      {"duplicate id", order(1, sell, 1), ob::Fault::duplicate_id},
      {"unknown parent", child_of(order(2, sell, 1), 9), ob::Fault::unknown_parent},
  };
  for (const Row &row : rows)
    check(book.add(row.spec, reject) == row.want, std::string("add refuses: ") + row.what);

  struct Change {
    const char *what;
    int64_t id;
    ob::OrderBook::Change change;
    ob::Fault want;
  };
  const Change changes[] = {
      {"unknown id", 9, {true, false, false, 99, 0, 0}, ob::Fault::not_open},
      {"a stop on a limit order", 1, {false, true, false, 0, 99, 0}, ob::Fault::no_stop},
      {"a NaN limit", 1, {true, false, false, nan, 0, 0}, ob::Fault::price},
      {"quantity zero", 1, {false, false, true, 0, 0, 0}, ob::Fault::quantity},
  };
  for (const Change &row : changes)
    check(book.modify(row.id, row.change, reject) == row.want,
          std::string("modify refuses: ") + row.what);
  check(book.size() == 1 && book.orders()[0].spec.limit == 100 &&
            book.orders()[0].spec.quantity == 2,
        "refusals change nothing");

  ob::OrderBook market(false, false);
  check(market.add(order(5, buy, 1), reject) == ob::Fault::none &&
            market.modify(5, {true, false, false, 99, 0, 0}, reject) == ob::Fault::no_limit,
        "modify refuses a limit on a market order");

  ob::OrderBook partly(false, true);
  partly.add(limit(order(1, buy, 3), 100), reject);
  partly.match(100, 2);
  check(partly.modify(1, {false, false, true, 0, 0, 2}, reject) == ob::Fault::quantity &&
            partly.modify(1, {false, false, true, 0, 0, 3}, reject) == ob::Fault::none,
        "modify needs a quantity above the filled one");
}

// The common tick reaches nothing: the book reports nothing and keeps its orders untouched, and
// the first print that does reach one is answered whatever came before.
void test_quiet_ticks() {
  ob::OrderBook book(false, false);
  ob::Reject reject = ob::Reject::none;
  book.add(limit(order(1, buy, 1), 90), reject);
  book.add(limit(order(2, sell, 1), 110), reject);
  book.add(stop(order(3, buy, 1), 108), reject);
  book.add(stop(order(4, sell, 1), 92), reject);
  book.add(trail(order(5, sell, 1), 5), reject);
  bool quiet = true;
  for (int i = 0; i < 1000; ++i)
    quiet = !book.match(100 + (i % 7) * 0.5, 1) && book.events().empty() && quiet;
  check(quiet && book.size() == 5, "prints between the thresholds reach no order");
  check(book.match(98, 1) && events_text(book.events()) == "trigger 5 98, fill 5 98 1",
        "a trail fires off the highest of the quiet prints (103)");
}

} // namespace

void run_orders() {
  test_market_and_limit();
  test_stops();
  test_trailing_stops();
  test_oco_and_brackets();
  test_volume_rule();
  test_ioc_and_fok();
  test_daily_limits_and_sessions();
  test_modify_and_cancel();
  test_faults();
  test_quiet_ticks();
}

} // namespace kernel_tests
