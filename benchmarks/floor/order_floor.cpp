// The floors of the order book's quiet tick: an empty call with match's argument types (the least
// a Python call into C++ costs), and the kernel's own match timed in a C++ loop.
#include "order_floor.hpp"

#include "order_book.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

namespace {

namespace ob = pos::orders;

// (id, side, limit, stop, trail), as the benchmark places them through the binding.
using Placed =
    std::tuple<int64_t, int, std::optional<double>, std::optional<double>, std::optional<double>>;

void nothing(double, int64_t) {}

// Seconds per tick of the kernel's match over `rounds` passes of `prices`, after one tick that
// makes every order resting.
double kernel_quiet_match(const std::vector<Placed> &placed, const std::vector<double> &prices,
                          int64_t rounds) {
  ob::OrderBook book(false, false);
  for (const auto &[id, side, limit, stop, trail] : placed) {
    ob::OrderSpec spec;
    spec.id = id;
    spec.side = side == 1 ? ob::Side::buy : ob::Side::sell;
    spec.quantity = 1;
    spec.has_limit = limit.has_value();
    spec.limit = limit.value_or(0);
    spec.has_stop = stop.has_value();
    spec.stop = stop.value_or(0);
    spec.has_trail = trail.has_value();
    spec.trail = trail.value_or(0);
    ob::Reject reject = ob::Reject::none;
    if (book.add(spec, reject) != ob::Fault::none || reject != ob::Reject::none)
      throw std::invalid_argument("an order of the quiet book was refused");
  }
  if (prices.empty() || rounds < 1)
    throw std::invalid_argument("no ticks to time");
  book.match(prices[0], 1);
  int64_t happened = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int64_t round = 0; round < rounds; ++round)
    for (double price : prices)
      happened += book.match(price, 1);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (happened != 0)
    throw std::invalid_argument("a tick of the quiet book reached an order");
  return elapsed.count() / static_cast<double>(rounds * static_cast<int64_t>(prices.size()));
}

} // namespace

void add_order_floor(nb::module_ &m) {
  m.def("nothing", &nothing, nb::arg("price"), nb::arg("quantity"),
        "Does nothing, with OrderBook.match's argument types.");
  m.def("kernel_quiet_match", &kernel_quiet_match, nb::arg("placed"), nb::arg("prices"),
        nb::arg("rounds"), "Seconds per tick of the order kernel's match on a quiet book.");
}
