// The resting orders of one code and their matching against that code's real trade ticks.
//
// Prices are doubles in the code's own price units, taken and handed back as given: the caller
// applies the tick ladder, and nothing here rounds. Quantities are whole units (int64).
//
// An order is first eligible on the tick after the one it was placed on; on that tick it is
// "fresh". Kinds: no limit, stop or trail is a market order (fills at the print); a limit alone is
// a limit order (fresh: fills at the print when marketable, else rests; resting: fills at its
// limit when the print is at or through it, strictly through under the `through` rule); a stop
// triggers when the print is at or through it and then fills at the print in the same tick, or,
// with a limit, becomes a limit order that counts as fresh on its trigger tick. A trail is a stop
// whose trigger follows the market: for a sell, the highest print since it became active minus
// the trail; for a buy, the lowest print plus the trail. The trigger is checked against the
// extreme of the prints before the tick and only then moved by the tick's print, so a tick never
// sets a new extreme and triggers off it. The extreme starts at the parent's last fill price for a
// child (the best price since the entry), else at the first eligible print, which therefore never
// triggers.
//
// Without the volume rule an order fills whole. With it one tick fills at most its quantity across
// the book, in time priority (acceptance, or activation for a child), and an unfilled rest keeps
// resting. FOK fills whole on its first eligible tick or expires whole (under the volume rule:
// when what is left of the tick's quantity is less than its open quantity); IOC fills what it can
// on that tick and the rest expires.
//
// OCO: a fill of a group's order, even a partial one, cancels every other open order of the group.
// A child is dormant until its parent has filled completely, then active from the next tick with
// the parent's filled quantity; a partly filled parent keeps its children dormant, and a parent
// cancelled or expired before it completes takes its dormant children with it.
//
// Daily price limits: a market fill (a triggered stop's too) is clipped into [lower, upper]; a
// limit or stop price outside them is rejected at add and at modify.
//
// Costs, for n open orders of which t are active trails: a tick that reaches no order costs the
// activation check, four threshold comparisons and O(t) trail updates, whatever came before; a
// tick that reaches one costs O(n) (the pass in priority order, then the thresholds rebuilt).
// add, cancel, modify and expire_session are O(n). No allocation once the event list and the order
// list have grown to their working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace pos::orders {

inline constexpr double no_bound = std::numeric_limits<double>::infinity();

enum class Side : int8_t { buy = 1, sell = -1 };
// GTC rests until it fills or is cancelled: what the broker uses for the exits of a position,
// which must outlive the session they were placed in.
enum class Tif : uint8_t { rod, ioc, fok, gtc };

// Why add or modify refused an order outright; these are caller faults, not market events.
enum class Fault : uint8_t {
  none,
  quantity,       // quantity < 1 (modify: not above the filled quantity)
  price,          // a limit, stop or trail that is not finite
  trail,          // trail <= 0
  stop_and_trail, // both a stop and a trail
  duplicate_id,   // the id is open already
  unknown_parent, // the parent id is not open
  not_open,       // modify of an id that is not open
  no_limit,       // modify of a limit on an order that has none
  no_stop,        // modify of a stop on an order that has none
};

// Market refusals, reported as a "reject" event.
enum class Reject : uint8_t { none, limit_outside, stop_outside };

struct OrderSpec {
  int64_t id = 0;
  Side side = Side::buy;
  int64_t quantity = 0;
  bool has_limit = false, has_stop = false, has_trail = false;
  double limit = 0, stop = 0, trail = 0;
  Tif tif = Tif::rod;
  int64_t group = 0;  // 0: no OCO group
  int64_t parent = 0; // 0: no parent
};

enum class EventKind : uint8_t { fill, trigger, cancel, expire, reject };

// fill: price and quantity; trigger: price; expire: the unfilled quantity; reject: reason.
struct Event {
  EventKind kind;
  int64_t id;
  double price;
  int64_t quantity;
  Reject reason;
};

struct Order {
  OrderSpec spec;
  int64_t filled = 0;
  bool active = false;    // false while a child waits for its parent
  bool fresh = true;      // placed (or activated) since the last tick
  bool triggered = false; // a stop or trail that has turned into a market or limit order
  bool closed = false;    // filled, cancelled or expired; dropped after the call
  bool waking = false;    // a child whose parent completed: active from the next tick
  bool has_extreme = false;
  bool trail_hit = false; // this tick's trail check, made before the per-order pass
  double extreme = 0;     // a trail's best print since it became active
  double last_fill = 0;   // a waking child holds its parent's, the seed of a trail's extreme

  int64_t open() const { return spec.quantity - filled; }
};

class OrderBook {
public:
  OrderBook(bool through, bool volume_limit) : through_(through), volume_limit_(volume_limit) {}

  // Accepts, rejects (`reject` set, no order kept) or refuses (a Fault, nothing changed). Ids are
  // unique among open orders only: the id of a finished order may come again.
  Fault add(const OrderSpec &spec, Reject &reject);

  // Cancels an open order and its dormant children; the events go to events(). False when the id
  // is not open.
  bool cancel(int64_t id);

  // Changes the given fields of an open order, which keeps its time priority. A price outside the
  // daily limits sets `reject` and changes nothing.
  struct Change {
    bool has_limit = false, has_stop = false, has_quantity = false;
    double limit = 0, stop = 0;
    int64_t quantity = 0;
  };
  Fault modify(int64_t id, const Change &change, Reject &reject);

  // Bounds of the day's prices; -inf and +inf for none. lower <= upper is the caller's to ensure.
  void set_limits(double lower, double upper);

  // Matches one real tick; true when something happened (see events()). `price` must be finite
  // and `quantity` not negative.
  bool match(double price, int64_t quantity);

  // Expires every active open ROD order (and the dormant children of those it expires). An IOC or
  // FOK order placed after the session's last tick stays for its first eligible tick; GTC orders
  // stay.
  void expire_session();

  // The events of the last cancel, match or expire_session, in the order they happened.
  const std::vector<Event> &events() const { return events_; }

  // Open orders in time priority; dormant children keep their place of acceptance until they
  // activate, when they move behind every order accepted before.
  const std::vector<Order> &orders() const { return orders_; }
  size_t size() const { return orders_.size(); }

private:
  bool reaches(double price) const;
  void wake_children();
  void advance_trails(double price);
  void run_tick(double price, int64_t quantity);
  void match_order(Order &order, double price, int64_t &budget);
  void fill(Order &order, double price, int64_t quantity);
  void after_fill(const Order &order);
  void cancel_with_children(Order &order);
  void close_children_of(int64_t parent_id);
  void expire(Order &order);
  void finish_call();
  void rebuild_thresholds();
  Order *find(int64_t id);
  Reject outside_limits(bool has_limit, double limit, bool has_stop, double stop) const;
  bool resting_limit_reached(const Order &order, double price) const;
  double clip(const Order &order, double price) const;

  bool through_;
  bool volume_limit_;
  double lower_ = -no_bound, upper_ = no_bound;
  std::vector<Order> orders_;
  std::vector<Event> events_;
  std::vector<size_t> trails_; // indices of active untriggered trails

  // The fast path's view of the book: a print below max_buy_limit_ ... reaches some order.
  double max_buy_limit_ = -no_bound;
  double min_sell_limit_ = no_bound;
  double min_buy_stop_ = no_bound;
  double max_sell_stop_ = -no_bound;
  bool must_visit_ = false; // a market, fresh or waking order, or a trail that hit
  bool waking_ = false;     // some child activates on the next tick
};

} // namespace pos::orders
