// The pieces of a first-in first-out cover on their way into the book, and its console lines.
#include "account/cover_journal.hpp"

#include "host/host.hpp"

#include <utility>

namespace pos::positions {

namespace {

// Where `lot` is in the plain list `list`, searched from `at` on and then before it; -1 if it is
// not there. Only addresses are compared, so no Python code runs.
Py_ssize_t index_of(PyObject *list, PyObject *lot, Py_ssize_t at) {
  const Py_ssize_t n = PyList_GET_SIZE(list);
  for (Py_ssize_t i = at; i < n; ++i)
    if (PyList_GET_ITEM(list, i) == lot)
      return i;
  for (Py_ssize_t i = 0; i < at && i < n; ++i)
    if (PyList_GET_ITEM(list, i) == lot)
      return i;
  return -1;
}

} // namespace

CoverJournal::CoverJournal(nb::handle self, nb::handle lots, nb::handle code, bool batch)
    : self_(nb::borrow(self)), lots_(nb::borrow(lots)), code_(nb::borrow(code)),
      batch_(batch && PyList_CheckExact(lots.ptr())) {}

nb::object CoverJournal::next_lot() {
  if (!batch_) {
    if (!truth(lots_))
      return {};
    return item(lots_, state().zero);
  }
  PyObject *list = lots_.ptr();
  // Python code that ran since the last piece may have changed the list under the cover; the
  // used lots then go out by identity, and the search starts again from the front.
  if (used_ > 0 &&
      (used_ > PyList_GET_SIZE(list) || PyList_GET_ITEM(list, used_ - 1) != last_used_.ptr()))
    flush();
  if (used_ >= PyList_GET_SIZE(list))
    return {};
  return nb::borrow(PyList_GET_ITEM(list, used_));
}

void CoverJournal::say(nb::object line) { lines_.push_back(std::move(line)); }

void CoverJournal::take(nb::handle lot, nb::object before, nb::object left, bool used_up,
                        nb::object row) {
  pieces_.push_back(Piece{nb::borrow(lot), std::move(before), std::move(left), std::move(row),
                          used_up, lines_.size()});
  if (used_up) {
    ++used_;
    last_used_ = nb::borrow(lot);
  }
  // A lot left in the book is read again by the next piece, so its quantity must be in.
  if (!batch_ || !used_up || pieces_.size() >= kBatch)
    flush();
}

std::size_t CoverJournal::check(const FewItems<Piece, 4> &pieces) {
  const State &s = state();
  Py_ssize_t at = 0; // where the next lot should stand
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const Piece &piece = pieces[i];
    // Another cover (re-entrant code of the caller's) may have used the lot meanwhile.
    if (!item(piece.lot, s.quantity).is(piece.before))
      return i;
    if (PyList_CheckExact(lots_.ptr())) {
      if (index_of(lots_.ptr(), piece.lot.ptr(), at) < 0)
        return i;
    } else if (!truth(lots_) || !item(lots_, s.zero).is(piece.lot)) {
      return i;
    }
    at += piece.used_up ? 1 : 0;
  }
  return pieces.size();
}

void CoverJournal::remove_used(const FewItems<Piece, 4> &pieces, std::size_t count) {
  PyObject *list = lots_.ptr();
  if (!PyList_CheckExact(list)) {
    for (std::size_t i = 0; i < count; ++i)
      if (pieces[i].used_up)
        del_item(lots_, state().zero);
    return;
  }
  // The pieces hold every lot they used, so deleting one frees nothing and runs no Python code.
  Py_ssize_t front = 0;
  bool in_order = true;
  for (std::size_t i = 0; i < count && in_order; ++i) {
    if (!pieces[i].used_up)
      continue;
    in_order = front < PyList_GET_SIZE(list) && PyList_GET_ITEM(list, front) == pieces[i].lot.ptr();
    ++front;
  }
  if (in_order) {
    if (front > 0 && PyList_SetSlice(list, 0, front, nullptr) < 0)
      throw nb::python_error();
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!pieces[i].used_up)
      continue;
    const Py_ssize_t at = index_of(list, pieces[i].lot.ptr(), 0);
    if (at >= 0 && PyList_SetSlice(list, at, at + 1, nullptr) < 0)
      throw nb::python_error();
  }
}

void CoverJournal::flush() {
  if (pieces_.empty() && lines_.empty())
    return;
  const State &s = state();
  // Taken out first: a failure below leaves nothing here to be published twice.
  const FewItems<Piece, 4> pieces = pieces_.take();
  const FewItems<nb::object, 8> lines = lines_.take();
  used_ = 0;
  last_used_ = nb::object();

  // Everything that may run Python code comes before the book changes, the check last, so that
  // what it found still holds when the pieces go in.
  nb::object rows;
  if (!pieces.empty())
    rows = item(attr(self_, s.profit_report), s.rows);
  const std::size_t good = check(pieces);

  remove_used(pieces, good);
  for (std::size_t i = 0; i < good; ++i)
    set_item(pieces[i].lot, s.quantity, pieces[i].left);
  for (std::size_t i = 0; i < good; ++i)
    append(rows, pieces[i].row);

  const std::size_t said = good < pieces.size() ? pieces[good].lines : lines.size();
  for (std::size_t i = 0; i < said; ++i)
    pos::print(lines[i]);
  if (good < pieces.size())
    raise(PyExc_RuntimeError, "部位在沖銷期間已被改動: %S", code_.ptr());
}

void CoverJournal::finish_after(nb::python_error &failure) {
  try {
    flush();
  } catch (nb::python_error &error) {
    // As a `finally` block that raises: the new error carries the first one as its context.
    PyException_SetContext(error.value().ptr(), nb::borrow(failure.value()).release().ptr());
    throw;
  }
}

} // namespace pos::positions
