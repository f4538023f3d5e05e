// Entry charges of open lots: what the capital paid to open each lot, held beside the lot so
// that covering it gives exactly that money back.
#pragma once

#include "host/few_items.hpp"
#include "host/number.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace nb = nanobind;

namespace pos::lot_charges {

// The ledgers of all accounts, made once at module start into the module state.
struct Ledgers;
Ledgers *make_ledgers();

// The weak-reference callback that drops an account's ledger when the account goes; made once at
// module start into the module state.
nb::object drop_ledger_callback();

// Keep `charge` (a host number) as what `account` paid to open `lot`. The record belongs to the
// lot object itself, wherever it is held afterwards, and lives until the lot is covered or no one
// but the record holds the lot any more.
void remember(nb::handle account, nb::handle lot, nb::handle charge);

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
    bool kept = false; // still in the list after the cover
  };
  bool booked(nb::handle lot) const;
  // The entry charge now recorded for `lot`; an invalid object if there is none.
  nb::object charge_of(nb::handle lot) const;
  void mark_kept();

  nb::object account_, lots_;
  FewItems<Held, 4> held_;
  std::size_t scanned_ = 0; // how many lots from the front the cover may have touched
  bool fifo_;
};

} // namespace pos::lot_charges
