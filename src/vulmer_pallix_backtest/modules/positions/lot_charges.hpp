// Entry charges of open lots: what the capital paid to open each lot, held beside the lot so
// that covering it gives exactly that money back.
#pragma once

#include "number.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace pos::lot_charges {

// The weak-reference callback that drops an account's ledger when the account goes; made once at
// module start into the module state.
nb::object drop_ledger_callback();

// Keep `charge` (a host number) as what `account` paid to open `lot`. The record belongs to the
// lot object itself, wherever it is held afterwards, and lives until the lot is covered or no one
// but the record holds the lot any more.
void remember(nb::handle account, nb::handle lot, nb::handle charge);

// Up to N items in place and the rest on the heap: a cover mostly touches a lot or two, and one
// allocation would cost it more than its bookkeeping.
template <class T, std::size_t N> class FewItems {
public:
  void push_back(T value) {
    if (size_ < N)
      first_[size_] = std::move(value);
    else
      more_.push_back(std::move(value));
    ++size_;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T &operator[](std::size_t i) { return i < N ? first_[i] : more_[i - N]; }

private:
  T first_[N];
  std::vector<T> more_;
  std::size_t size_ = 0;
};

// The held lots a cover may consume, with their quantities before it. Made just before the cover
// runs; `returned()` afterwards gives the part of their entry charges that belongs to what the
// cover consumed, by quantity, and forgets the charges of lots consumed whole.
class Cover {
public:
  // `lots` is the opposite list of the code. A first-in first-out cover of `quantity` touches
  // only the front of the list; any other matching (`fifo` false) may touch every lot.
  Cover(nb::handle account, nb::handle lots, nb::handle quantity, bool fifo);
  Number returned();

private:
  struct Held {
    nb::object lot;
    Number quantity;
  };
  nb::object account_, lots_;
  FewItems<Held, 4> held_;
  std::size_t scanned_ = 0; // how many lots from the front the cover may have touched
  bool fifo_;
};

} // namespace pos::lot_charges
