// The order book's matching: the cheap test of whether a tick reaches any order, then one pass in
// time priority that triggers, prices and sizes each order's trade.
#include "order_book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pos::orders {

namespace {

bool is_buy(const Order &order) { return order.spec.side == Side::buy; }

bool waits_for_trigger(const Order &order) {
  return (order.spec.has_stop || order.spec.has_trail) && !order.triggered;
}

} // namespace

// --- placing and changing orders -----------------------------------------------------------------

Fault OrderBook::add(const OrderSpec &spec, Reject &reject) {
  reject = Reject::none;
  if (spec.quantity < 1)
    return Fault::quantity;
  if ((spec.has_limit && !std::isfinite(spec.limit)) ||
      (spec.has_stop && !std::isfinite(spec.stop)) ||
      (spec.has_trail && !std::isfinite(spec.trail)))
    return Fault::price;
  if (spec.has_trail && spec.trail <= 0)
    return Fault::trail;
  if (spec.has_stop && spec.has_trail)
    return Fault::stop_and_trail;
  if (find(spec.id))
    return Fault::duplicate_id;
  if (spec.parent != 0 && !find(spec.parent))
    return Fault::unknown_parent;
  reject = outside_limits(spec.has_limit, spec.limit, spec.has_stop, spec.stop);
  if (reject != Reject::none)
    return Fault::none;
  Order order;
  order.spec = spec;
  order.active = spec.parent == 0;
  orders_.push_back(order);
  rebuild_thresholds();
  return Fault::none;
}

bool OrderBook::cancel(int64_t id) {
  events_.clear();
  Order *order = find(id);
  if (!order)
    return false;
  cancel_with_children(*order);
  finish_call();
  return true;
}

Fault OrderBook::modify(int64_t id, const Change &change, Reject &reject) {
  reject = Reject::none;
  Order *order = find(id);
  if (!order)
    return Fault::not_open;
  if (change.has_limit && !order->spec.has_limit)
    return Fault::no_limit;
  if (change.has_stop && !order->spec.has_stop)
    return Fault::no_stop;
  if ((change.has_limit && !std::isfinite(change.limit)) ||
      (change.has_stop && !std::isfinite(change.stop)))
    return Fault::price;
  if (change.has_quantity && change.quantity <= order->filled)
    return Fault::quantity;
  reject = outside_limits(change.has_limit, change.limit, change.has_stop, change.stop);
  if (reject != Reject::none)
    return Fault::none;
  if (change.has_limit)
    order->spec.limit = change.limit;
  if (change.has_stop)
    order->spec.stop = change.stop;
  if (change.has_quantity)
    order->spec.quantity = change.quantity;
  rebuild_thresholds();
  return Fault::none;
}

void OrderBook::set_limits(double lower, double upper) {
  lower_ = lower;
  upper_ = upper;
}

void OrderBook::expire_session() {
  events_.clear();
  for (Order &order : orders_)
    if (!order.closed && order.active && order.spec.tif == Tif::rod)
      expire(order);
  finish_call();
}

// --- one tick
// --------------------------------------------------------------------------------------

bool OrderBook::match(double price, int64_t quantity) {
  events_.clear();
  if (waking_)
    wake_children();
  if (!trails_.empty())
    advance_trails(price);
  if (!must_visit_ && !reaches(price))
    return false;
  run_tick(price, quantity);
  finish_call();
  return !events_.empty();
}

// Deliberately not strict even under `through`: a print at a threshold only costs a visit.
bool OrderBook::reaches(double price) const {
  return price <= max_buy_limit_ || price >= min_sell_limit_ || price >= min_buy_stop_ ||
         price <= max_sell_stop_;
}

// A woken child takes its time priority now, behind every order that was active before it.
void OrderBook::wake_children() {
  const auto woken = std::stable_partition(orders_.begin(), orders_.end(),
                                           [](const Order &order) { return !order.waking; });
  for (auto order = woken; order != orders_.end(); ++order) {
    order->waking = false;
    order->active = true;
    order->fresh = true;
    if (order->spec.has_trail) {
      order->extreme = order->last_fill;
      order->has_extreme = true;
    }
  }
  rebuild_thresholds();
}

// The trigger is judged on the prints before this one, then the extreme takes this print.
void OrderBook::advance_trails(double price) {
  for (size_t index : trails_) {
    Order &order = orders_[index];
    if (!order.has_extreme) {
      order.extreme = price;
      order.has_extreme = true;
      continue;
    }
    const double trail = order.spec.trail;
    if (is_buy(order) ? price >= order.extreme + trail : price <= order.extreme - trail) {
      order.trail_hit = true;
      must_visit_ = true;
    } else if (is_buy(order) ? price < order.extreme : price > order.extreme) {
      order.extreme = price;
    }
  }
}

void OrderBook::run_tick(double price, int64_t quantity) {
  int64_t budget = volume_limit_ ? quantity : std::numeric_limits<int64_t>::max();
  // Cancels and wake-ups only set flags, so the references stay valid through the pass.
  for (Order &order : orders_)
    if (!order.closed && order.active)
      match_order(order, price, budget);
}

void OrderBook::match_order(Order &order, double price, int64_t &budget) {
  bool fresh = order.fresh;
  const bool hit = order.trail_hit;
  order.fresh = false;
  order.trail_hit = false;
  // IOC and FOK orders are visited only on their first eligible tick: what is left then expires.
  const bool once = order.spec.tif == Tif::ioc || order.spec.tif == Tif::fok;
  const OrderSpec &spec = order.spec;

  if (waits_for_trigger(order)) {
    const bool triggered =
        spec.has_stop ? (is_buy(order) ? price >= spec.stop : price <= spec.stop) : hit;
    if (!triggered) {
      if (once)
        expire(order);
      return;
    }
    order.triggered = true;
    events_.push_back({EventKind::trigger, spec.id, price, 0, Reject::none});
    fresh = true; // a stop-limit's limit is judged like a new order's on its trigger tick
  }

  double at = price;
  if (!spec.has_limit) {
    at = clip(order, price);
  } else if (fresh) {
    if (!(is_buy(order) ? price <= spec.limit : price >= spec.limit)) {
      if (once)
        expire(order);
      return;
    }
  } else if (resting_limit_reached(order, price)) {
    at = spec.limit;
  } else {
    return;
  }

  const int64_t take = std::min(order.open(), budget);
  if (spec.tif == Tif::fok && take < order.open()) {
    expire(order);
    return;
  }
  if (take > 0) {
    if (volume_limit_)
      budget -= take;
    fill(order, at, take);
  }
  if (once && !order.closed)
    expire(order);
}

void OrderBook::fill(Order &order, double price, int64_t quantity) {
  order.filled += quantity;
  order.last_fill = price;
  events_.push_back({EventKind::fill, order.spec.id, price, quantity, Reject::none});
  if (order.open() == 0)
    order.closed = true;
  after_fill(order);
}

// OCO partners go at the first fill; children wake once the parent is complete.
void OrderBook::after_fill(const Order &order) {
  const int64_t group = order.spec.group;
  const int64_t id = order.spec.id;
  if (group != 0)
    for (Order &other : orders_)
      if (!other.closed && other.spec.group == group && other.spec.id != id)
        cancel_with_children(other);
  if (order.open() != 0)
    return;
  for (Order &child : orders_) {
    if (child.closed || child.active || child.waking || child.spec.parent != id)
      continue;
    child.waking = true;
    child.spec.quantity = order.filled;
    child.last_fill = order.last_fill; // the seed of a trailing child's extreme
  }
  waking_ = true;
}

void OrderBook::cancel_with_children(Order &order) {
  order.closed = true;
  events_.push_back({EventKind::cancel, order.spec.id, 0, 0, Reject::none});
  close_children_of(order.spec.id);
}

void OrderBook::expire(Order &order) {
  order.closed = true;
  events_.push_back({EventKind::expire, order.spec.id, 0, order.open(), Reject::none});
  close_children_of(order.spec.id);
}

void OrderBook::close_children_of(int64_t parent_id) {
  for (Order &child : orders_)
    if (!child.closed && !child.active && !child.waking && child.spec.parent == parent_id)
      cancel_with_children(child);
}

// --- book keeping
// ----------------------------------------------------------------------------------

void OrderBook::finish_call() {
  orders_.erase(std::remove_if(orders_.begin(), orders_.end(),
                               [](const Order &order) { return order.closed; }),
                orders_.end());
  rebuild_thresholds();
}

void OrderBook::rebuild_thresholds() {
  max_buy_limit_ = max_sell_stop_ = -std::numeric_limits<double>::infinity();
  min_sell_limit_ = min_buy_stop_ = std::numeric_limits<double>::infinity();
  must_visit_ = waking_ = false;
  trails_.clear();
  for (size_t index = 0; index < orders_.size(); ++index) {
    const Order &order = orders_[index];
    waking_ = waking_ || order.waking;
    if (!order.active)
      continue;
    must_visit_ = must_visit_ || order.fresh;
    const OrderSpec &spec = order.spec;
    if (waits_for_trigger(order)) {
      if (spec.has_trail)
        trails_.push_back(index);
      else if (is_buy(order))
        min_buy_stop_ = std::min(min_buy_stop_, spec.stop);
      else
        max_sell_stop_ = std::max(max_sell_stop_, spec.stop);
    } else if (!spec.has_limit) {
      must_visit_ = true; // a market order, or a stop that turned into one, trades on any print
    } else if (is_buy(order)) {
      max_buy_limit_ = std::max(max_buy_limit_, spec.limit);
    } else {
      min_sell_limit_ = std::min(min_sell_limit_, spec.limit);
    }
  }
}

Order *OrderBook::find(int64_t id) {
  for (Order &order : orders_)
    if (!order.closed && order.spec.id == id)
      return &order;
  return nullptr;
}

Reject OrderBook::outside_limits(bool has_limit, double limit, bool has_stop, double stop) const {
  if (has_limit && (limit < lower_ || limit > upper_))
    return Reject::limit_outside;
  if (has_stop && (stop < lower_ || stop > upper_))
    return Reject::stop_outside;
  return Reject::none;
}

bool OrderBook::resting_limit_reached(const Order &order, double price) const {
  const double limit = order.spec.limit;
  if (is_buy(order))
    return through_ ? price < limit : price <= limit;
  return through_ ? price > limit : price >= limit;
}

double OrderBook::clip(const Order &order, double price) const {
  return is_buy(order) ? std::min(price, upper_) : std::max(price, lower_);
}

} // namespace pos::orders
