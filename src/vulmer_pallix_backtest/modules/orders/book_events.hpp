// The order book's events as the tuples Python sees, shared by the book's methods and the run loop.
#pragma once

#include "order_book.hpp"

#include <nanobind/nanobind.h>

namespace pos::orders {

// The events of the book's last call, copied out before any tuple is made: an allocation can start
// a collection that runs Python code, and another thread may then call into the same book and
// rewrite them.
nanobind::list event_list(const OrderBook &book);

} // namespace pos::orders
