// Entry charges of open lots, one ledger per account, each charge keyed by its lot's identity.
#include "account/lot_charges.hpp"

#include "host/host.hpp"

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

} // namespace

// Keyed by the account's address; a ledger goes when its account goes, so no address is reused
// while it is a key.
struct Ledgers {
  std::unordered_map<PyObject *, Ledger> all;
};

namespace {

std::unordered_map<PyObject *, Ledger> &ledgers() { return state().ledgers->all; }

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

// Forget the lots that nobody but the ledger holds any more: they can never be covered. They are
// handed back, to be freed once the ledger is whole again.
std::vector<Entry> prune(Ledger &ledger) {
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
  return gone;
}

} // namespace

Ledgers *make_ledgers() { return new Ledgers(); }

nb::object drop_ledger_callback() { return checked(PyCFunction_New(&drop_ledger_def, nullptr)); }

void remember(nb::handle account, nb::handle lot, nb::handle charge) {
  Ledger *ledger = charge.is_valid() ? ledger_of(account, true) : nullptr;
  if (!ledger)
    return;
  // Freeing a lot or a charge may run Python code, which must find the ledger whole: whatever
  // goes is freed on return.
  std::vector<Entry> gone;
  if (ledger->lots.size() >= ledger->prune_at)
    gone = prune(*ledger);
  Entry &entry = ledger->lots[lot.ptr()];
  Entry old = std::move(entry);
  entry = Entry{nb::borrow(lot), nb::borrow(charge)};
}

bool Cover::booked(nb::handle lot) const {
  // Looked up afresh each time: the Python code a cover runs may book or drop lots.
  const Ledger *ledger = ledger_of(account_, false);
  return ledger && ledger->lots.count(lot.ptr()) != 0;
}

Cover::Cover(nb::handle account, nb::handle lots, nb::handle cover_lot, bool fifo)
    : account_(nb::borrow(account)), lots_(nb::borrow(lots)), fifo_(fifo) {
  const Ledger *ledger = ledger_of(account, false);
  if (!ledger || ledger->lots.empty())
    return;
  // Read in place: a cover touches only the front of a long list, which must not be copied.
  nb::object seq =
      PyList_CheckExact(lots.ptr()) ? nb::borrow(lots) : checked(PySequence_List(lots.ptr()));
  Number left = fifo ? Number(item(cover_lot, state().quantity)) : Number();
  // The size is read afresh each time: the host arithmetic below may run code of the caller's.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) {
    if (fifo && left.compare_zero(Py_LE))
      break;
    nb::object lot = nb::borrow(PyList_GET_ITEM(seq.ptr(), i));
    scanned_ = static_cast<std::size_t>(i) + 1;
    const bool is_booked = booked(lot);
    if (!is_booked && !fifo)
      continue;
    Number quantity(item(lot, state().quantity));
    if (fifo)
      left = left - quantity;
    if (is_booked)
      held_.push_back(Held{std::move(lot), std::move(quantity)});
  }
}

void Cover::mark_kept() {
  // The lots still held after the cover; a first-in first-out cover leaves the untouched ones at
  // the front. Only addresses are compared, all before any Python code runs, and a few are
  // searched as they stand.
  constexpr std::size_t kFew = 16;
  PyObject *few[kFew];
  std::vector<PyObject *> many;
  nb::object seq = PyList_CheckExact(lots_.ptr()) ? lots_ : checked(PySequence_List(lots_.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(seq.ptr());
  if (fifo_)
    n = std::min(n, static_cast<Py_ssize_t>(scanned_));
  const std::size_t count = static_cast<std::size_t>(n);
  if (count <= kFew) {
    std::copy_n(PySequence_Fast_ITEMS(seq.ptr()), count, few);
  } else {
    many.assign(PySequence_Fast_ITEMS(seq.ptr()), PySequence_Fast_ITEMS(seq.ptr()) + count);
    std::sort(many.begin(), many.end());
  }
  for (std::size_t h = 0; h < held_.size(); ++h) {
    PyObject *lot = held_[h].lot.ptr();
    held_[h].kept = count <= kFew ? std::find(few, few + count, lot) != few + count
                                  : std::binary_search(many.begin(), many.end(), lot);
  }
}

Number Cover::returned() {
  Number total;
  if (held_.empty() || !ledger_of(account_, false))
    return total;
  mark_kept();

  // What each lot gives back, worked out with no reference into the ledger held: the arithmetic
  // may run Python code that books, covers or drops lots.
  struct Back {
    nb::object lot, charge, rest; // `rest` left as the lot's charge; invalid: the charge goes
    Number part;
  };
  FewItems<Back, 4> backs;
  const Number zero;
  for (std::size_t h = 0; h < held_.size(); ++h) {
    const Held &held = held_[h];
    // A lot the cover took off the book gives back all that is left of its charge, even one
    // booked with no quantity, whose fixed cost no share of a quantity could return.
    nb::object charge = charge_of(held.lot);
    if (!charge.is_valid() || (held.kept && held.quantity.compare_zero(Py_LE)))
      continue;
    const Number now = held.kept ? Number(item(held.lot, state().quantity)) : zero;
    const Number consumed = held.quantity - now;
    if (held.kept && consumed.compare_zero(Py_LE))
      continue;
    Back back{held.lot, charge, nb::object(), Number(charge)};
    if (held.kept && !now.compare_zero(Py_LE)) {
      back.part = back.part * consumed / held.quantity;
      back.rest = (Number(charge) - back.part).object();
    } // else consumed whole: all that is left of the charge, so the pieces add up to it exactly
    backs.push_back(std::move(back));
  }

  // Each charge changes only if it is still the one read above, so none is given back twice.
  FewItems<Entry, 4> gone;
  FewItems<nb::object, 4> replaced;
  FewItems<Number, 4> parts;
  Ledger *ledger = ledger_of(account_, false);
  for (std::size_t b = 0; ledger && b < backs.size(); ++b) {
    Back &back = backs[b];
    auto it = ledger->lots.find(back.lot.ptr());
    if (it == ledger->lots.end() || !it->second.charge.is(back.charge))
      continue;
    if (back.rest.is_valid()) {
      replaced.push_back(std::move(it->second.charge));
      it->second.charge = std::move(back.rest);
    } else {
      gone.push_back(std::move(it->second));
      ledger->lots.erase(it);
    }
    parts.push_back(back.part);
  }
  for (std::size_t p = 0; p < parts.size(); ++p)
    total = total + parts[p];
  return total;
}

nb::object Cover::charge_of(nb::handle lot) const {
  const Ledger *ledger = ledger_of(account_, false);
  if (!ledger)
    return {};
  auto it = ledger->lots.find(lot.ptr());
  return it == ledger->lots.end() ? nb::object() : it->second.charge;
}

} // namespace pos::lot_charges
