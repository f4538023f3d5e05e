// Entry charges of open lots, one ledger per account, each charge keyed by its lot's identity.
#include "lot_charges.hpp"

#include "host.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace pos::lot_charges {
namespace {

struct Entry {
  nb::object lot, charge;
};

struct Ledger {
  nb::object watch; // a weak reference to the account, whose callback drops the ledger
  // The lots are held strongly, so that no other object can take a lot's address while its
  // record exists.
  std::unordered_map<PyObject *, Entry> lots;
  std::size_t prune_at = 64;
};

// Keyed by the account's address; a ledger goes when its account goes, so no address is reused
// while it is a key.
std::unordered_map<PyObject *, Ledger> &ledgers() {
  static auto *all = new std::unordered_map<PyObject *, Ledger>();
  return *all;
}

PyObject *drop_ledger(PyObject *, PyObject *watch) {
  auto &all = ledgers();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->second.watch.ptr() != watch)
      continue;
    // Freeing the lots may run host code, which must not find the map half-changed.
    Ledger gone = std::move(it->second);
    all.erase(it);
    break;
  }
  Py_RETURN_NONE;
}

PyMethodDef drop_ledger_def{"drop_ledger", drop_ledger, METH_O, nullptr};

// The account's ledger; made on first use when `create`. An account that cannot be referred to
// weakly (a subclass with slots and no weak-reference slot) keeps no records.
Ledger *ledger_of(nb::handle account, bool create) {
  auto &all = ledgers();
  auto it = all.find(account.ptr());
  if (it != all.end())
    return &it->second;
  if (!create || !PyType_SUPPORTS_WEAKREFS(Py_TYPE(account.ptr())))
    return nullptr;
  nb::object watch = checked(PyWeakref_NewRef(account.ptr(), state().drop_ledger.ptr()));
  Ledger &ledger = all[account.ptr()];
  ledger.watch = std::move(watch);
  return &ledger;
}

// Forget the lots that nobody but the ledger holds any more: they can never be covered.
void prune(Ledger &ledger) {
  std::vector<Entry> gone;
  for (auto it = ledger.lots.begin(); it != ledger.lots.end();) {
    if (Py_REFCNT(it->first) == 1) {
      gone.push_back(std::move(it->second));
      it = ledger.lots.erase(it);
    } else {
      ++it;
    }
  }
  ledger.prune_at = std::max<std::size_t>(64, 2 * ledger.lots.size());
}

bool less_or_equal(nb::handle a, nb::handle b) {
  int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LE);
  if (result < 0)
    throw nb::python_error();
  return result != 0;
}

} // namespace

nb::object drop_ledger_callback() { return checked(PyCFunction_New(&drop_ledger_def, nullptr)); }

void remember(nb::handle account, nb::handle lot, nb::handle charge) {
  Ledger *ledger = charge.is_valid() ? ledger_of(account, true) : nullptr;
  if (!ledger)
    return;
  if (ledger->lots.size() >= ledger->prune_at)
    prune(*ledger);
  ledger->lots[lot.ptr()] = Entry{nb::borrow(lot), nb::borrow(charge)};
}

Cover::Cover(nb::handle account, nb::handle lots, nb::handle cover_lot, bool fifo)
    : account_(nb::borrow(account)), lots_(nb::borrow(lots)), fifo_(fifo) {
  Ledger *ledger = ledger_of(account, false);
  if (!ledger || ledger->lots.empty())
    return;
  // Read in place: a cover touches only the front of a long list, which must not be copied.
  nb::object seq =
      PyList_CheckExact(lots.ptr()) ? nb::borrow(lots) : checked(PySequence_List(lots.ptr()));
  nb::object zero = nb::int_(0);
  nb::object left = fifo ? item(cover_lot, state().quantity) : nb::object();
  // The size is read afresh each time: the host arithmetic below may run code of the caller's.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
    if (fifo && less_or_equal(left, zero))
      break;
    nb::object lot = nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    scanned_ = static_cast<std::size_t>(i) + 1;
    const bool booked = ledger->lots.count(lot.ptr()) != 0;
    if (!booked && !fifo)
      continue;
    nb::object quantity = item(lot, state().quantity);
    if (booked)
      held_.push_back(Held{nb::borrow(lot), quantity});
    if (fifo)
      left = checked(PyNumber_Subtract(left.ptr(), quantity.ptr()));
  }
}

nb::object Cover::returned() {
  nb::object total = nb::int_(0);
  Ledger *ledger = held_.empty() ? nullptr : ledger_of(account_, false);
  if (!ledger)
    return total;
  // The lots still held after the cover; a first-in first-out cover leaves the untouched ones at
  // the front.
  std::vector<PyObject *> still_held;
  nb::object seq = PyList_CheckExact(lots_.ptr()) ? lots_ : checked(PySequence_List(lots_.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
  if (fifo_)
    n = std::min(n, static_cast<Py_ssize_t>(scanned_));
  for (Py_ssize_t i = 0; i < n; ++i)
    still_held.push_back(PyList_GET_ITEM(seq.ptr(), i));
  std::sort(still_held.begin(), still_held.end());

  nb::object zero = nb::int_(0);
  std::vector<Entry> gone;
  for (const Held &held : held_) {
    auto it = ledger->lots.find(held.lot.ptr());
    if (it == ledger->lots.end())
      continue;
    const bool kept = std::binary_search(still_held.begin(), still_held.end(), held.lot.ptr());
    // A lot the cover took off the book gives back all that is left of its charge, even one
    // booked with no quantity, whose fixed cost no share of a quantity could return.
    if (kept && less_or_equal(held.quantity, zero))
      continue;
    nb::object now = kept ? item(held.lot, state().quantity) : zero;
    nb::object consumed = checked(PyNumber_Subtract(held.quantity.ptr(), now.ptr()));
    if (kept && less_or_equal(consumed, zero))
      continue;
    nb::object part;
    if (!kept || less_or_equal(now, zero)) {
      // Consumed whole: all that is left of the charge, so the pieces add up to it exactly.
      part = it->second.charge;
      gone.push_back(std::move(it->second));
      ledger->lots.erase(it);
    } else {
      nb::object share = checked(PyNumber_Multiply(it->second.charge.ptr(), consumed.ptr()));
      part = checked(PyNumber_TrueDivide(share.ptr(), held.quantity.ptr()));
      it->second.charge = checked(PyNumber_Subtract(it->second.charge.ptr(), part.ptr()));
    }
    total = checked(PyNumber_Add(total.ptr(), part.ptr()));
  }
  return total;
}

} // namespace pos::lot_charges
