// The `orders` extension: OrderBook, a thin binding of the order book kernel. Arguments are checked
// and converted before the kernel runs, and its events become tuples only after it has finished.
#include "book_events.hpp"
#include "order_book.hpp"
#include "run_loop.hpp"
#include "tick_columns.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nb = nanobind;
namespace ob = pos::orders;

namespace {

const char *tif_text(ob::Tif tif) {
  switch (tif) {
  case ob::Tif::ioc:
    return "IOC";
  case ob::Tif::fok:
    return "FOK";
  case ob::Tif::gtc:
    return "GTC";
  case ob::Tif::rod:
    break;
  }
  return "ROD";
}

const char *reject_text(ob::Reject reason) {
  return reason == ob::Reject::stop_outside ? "stop price outside the daily limits"
                                            : "limit price outside the daily limits";
}

// --- argument checks -----------------------------------------------------------------------------

ob::Side side_of(int64_t side) {
  if (side != 1 && side != -1)
    throw nb::value_error(
        ("side must be 1 (buy) or -1 (sell), got " + std::to_string(side)).c_str());
  return side == 1 ? ob::Side::buy : ob::Side::sell;
}

ob::Tif tif_of(const std::string &tif) {
  if (tif == "ROD")
    return ob::Tif::rod;
  if (tif == "IOC")
    return ob::Tif::ioc;
  if (tif == "FOK")
    return ob::Tif::fok;
  if (tif == "GTC")
    return ob::Tif::gtc;
  throw nb::value_error(
      ("tif must be \"ROD\", \"IOC\", \"FOK\" or \"GTC\", got \"" + tif + "\"").c_str());
}

// `filled` is the order's filled quantity when a modify is refused, else none.
[[noreturn]] void refuse(ob::Fault fault, const ob::OrderSpec &spec,
                         std::optional<int64_t> filled) {
  const std::string id = std::to_string(spec.id);
  std::string text;
  switch (fault) {
  case ob::Fault::quantity:
    text = filled ? "quantity must be above the filled quantity " + std::to_string(*filled) +
                        ", got " + std::to_string(spec.quantity)
                  : "quantity must be at least 1, got " + std::to_string(spec.quantity);
    break;
  case ob::Fault::price:
    text = "limit, stop and trail must be finite numbers";
    break;
  case ob::Fault::trail:
    text = "trail must be above 0";
    break;
  case ob::Fault::stop_and_trail:
    text = "an order takes a stop or a trail, not both";
    break;
  case ob::Fault::duplicate_id:
    text = "order " + id + " is open already";
    break;
  case ob::Fault::unknown_parent:
    text = "parent order " + std::to_string(spec.parent) + " is not open";
    break;
  case ob::Fault::not_open:
    text = "order " + id + " is not open";
    break;
  case ob::Fault::no_limit:
    text = "order " + id + " has no limit price to modify";
    break;
  case ob::Fault::no_stop:
    text = "order " + id + " has no stop price to modify";
    break;
  case ob::Fault::none:
    break;
  }
  throw nb::value_error(text.c_str());
}

double bound_of(std::optional<double> value, double none) {
  if (!value)
    return none;
  if (std::isnan(*value))
    throw nb::value_error("a daily limit must be a number or None, got nan");
  return *value;
}

// --- events --------------------------------------------------------------------------------------

nb::object event_tuple(const ob::Event &event) {
  switch (event.kind) {
  case ob::EventKind::fill:
    return nb::make_tuple("fill", event.id, event.price, event.quantity);
  case ob::EventKind::trigger:
    return nb::make_tuple("trigger", event.id, event.price);
  case ob::EventKind::cancel:
    return nb::make_tuple("cancel", event.id);
  case ob::EventKind::expire:
    return nb::make_tuple("expire", event.id, event.quantity);
  case ob::EventKind::reject:
    break;
  }
  return nb::make_tuple("reject", event.id, reject_text(event.reason));
}

nb::object optional_price(bool has, double value) {
  if (!has)
    return nb::none();
  return nb::float_(value);
}

// --- the methods
// -----------------------------------------------------------------------------------

nb::object add(ob::OrderBook &book, int64_t order_id, int64_t side, int64_t quantity,
               std::optional<double> limit, std::optional<double> stop, std::optional<double> trail,
               const std::string &tif, int64_t group, int64_t parent) {
  ob::OrderSpec spec;
  spec.id = order_id;
  spec.side = side_of(side);
  spec.quantity = quantity;
  spec.has_limit = limit.has_value();
  spec.limit = limit.value_or(0);
  spec.has_stop = stop.has_value();
  spec.stop = stop.value_or(0);
  spec.has_trail = trail.has_value();
  spec.trail = trail.value_or(0);
  spec.tif = tif_of(tif);
  spec.group = group;
  spec.parent = parent;
  ob::Reject reject = ob::Reject::none;
  const ob::Fault fault = book.add(spec, reject);
  if (fault != ob::Fault::none)
    refuse(fault, spec, std::nullopt);
  if (reject != ob::Reject::none)
    return nb::make_tuple("reject", order_id, reject_text(reject));
  return nb::none();
}

nb::object modify(ob::OrderBook &book, int64_t order_id, std::optional<double> limit,
                  std::optional<double> stop, std::optional<int64_t> quantity) {
  ob::OrderBook::Change change;
  change.has_limit = limit.has_value();
  change.limit = limit.value_or(0);
  change.has_stop = stop.has_value();
  change.stop = stop.value_or(0);
  change.has_quantity = quantity.has_value();
  change.quantity = quantity.value_or(0);
  int64_t filled = 0;
  for (const ob::Order &order : book.orders())
    if (order.spec.id == order_id)
      filled = order.filled;
  ob::Reject reject = ob::Reject::none;
  const ob::Fault fault = book.modify(order_id, change, reject);
  if (fault != ob::Fault::none) {
    ob::OrderSpec spec;
    spec.id = order_id;
    spec.quantity = change.quantity;
    refuse(fault, spec, filled);
  }
  if (reject != ob::Reject::none)
    return nb::make_tuple("reject", order_id, reject_text(reject));
  return nb::none();
}

nb::object match(ob::OrderBook &book, double price, int64_t quantity) {
  if (!std::isfinite(price))
    throw nb::value_error(("price must be a finite number, got " + std::to_string(price)).c_str());
  if (quantity < 0)
    throw nb::value_error(("quantity must be 0 or more, got " + std::to_string(quantity)).c_str());
  if (!book.match(price, quantity))
    return nb::none();
  return ob::event_list(book);
}

nb::list open_orders(const ob::OrderBook &book) {
  // Copied first, as the events are (event_list).
  const std::vector<ob::Order> orders = book.orders();
  nb::list out;
  for (const ob::Order &order : orders) {
    const ob::OrderSpec &spec = order.spec;
    out.append(nb::make_tuple(
        spec.id, static_cast<int64_t>(spec.side), spec.quantity, order.filled,
        optional_price(spec.has_limit, spec.limit), optional_price(spec.has_stop, spec.stop),
        optional_price(spec.has_trail, spec.trail), tif_text(spec.tif), order.active));
  }
  return out;
}

} // namespace

namespace pos::orders {

nb::list event_list(const ob::OrderBook &book) {
  const std::vector<ob::Event> events = book.events();
  nb::list out;
  for (const ob::Event &event : events)
    out.append(event_tuple(event));
  return out;
}

} // namespace pos::orders

NB_MODULE(orders, m) {
  m.doc() = "The resting orders of one code and their matching against its real ticks.";
  nb::class_<ob::OrderBook>(m, "OrderBook")
      .def(nb::init<bool, bool>(), nb::arg("through") = false, nb::arg("volume_limit") = false)
      .def("add", &add, nb::arg("order_id"), nb::arg("side"), nb::arg("quantity"), nb::kw_only(),
           nb::arg("limit") = nb::none(), nb::arg("stop") = nb::none(),
           nb::arg("trail") = nb::none(), nb::arg("tif") = "ROD", nb::arg("group") = 0,
           nb::arg("parent") = 0,
           "Places an order; None when accepted, else (\"reject\", order_id, reason).")
      .def(
          "cancel",
          [](ob::OrderBook &book, int64_t order_id) {
            return book.cancel(order_id) ? ob::event_list(book) : nb::list();
          },
          nb::arg("order_id"), "Cancels an open order and its dormant children; [] if not open.")
      .def("modify", &modify, nb::arg("order_id"), nb::kw_only(), nb::arg("limit") = nb::none(),
           nb::arg("stop") = nb::none(), nb::arg("quantity") = nb::none(),
           "Changes an open order's prices or quantity; None, or (\"reject\", order_id, reason).")
      .def(
          "set_limits",
          [](ob::OrderBook &book, std::optional<double> lower, std::optional<double> upper) {
            const double low = bound_of(lower, -ob::no_bound);
            const double high = bound_of(upper, ob::no_bound);
            if (low > high)
              throw nb::value_error("the lower daily limit is above the upper one");
            book.set_limits(low, high);
          },
          nb::arg("lower").none(), nb::arg("upper").none(),
          "Sets the day's price limits; None for no limit.")
      .def("match", &match, nb::arg("price"), nb::arg("quantity"),
           "Matches one real tick; None when nothing happened, else the events in order.")
      .def(
          "expire_session",
          [](ob::OrderBook &book) {
            book.expire_session();
            return ob::event_list(book);
          },
          "Expires every active open ROD order; returns the events.")
      .def("open_orders", &open_orders,
           "(id, side, quantity, filled, limit, stop, trail, tif, active) in time priority.")
      .def("__len__", &ob::OrderBook::size);
  ob::bind_run_loop(m);
  ob::bind_tick_columns(m);
}
