// The pieces of a first-in first-out cover on their way into the book, and its console lines.
#pragma once

#include "host/few_items.hpp"

#include <nanobind/nanobind.h>

#include <cstddef>

namespace nb = nanobind;

namespace pos::positions {

// Whatever runs Python code while a cover is under way (the console, a number type, a finalizer,
// another thread) sees a book in which every piece is either wholly in or not in at all: no used
// lot at the front, no piece whose row or quantity is missing.
//
// A piece's console lines are printed only after the piece is in the book. A cover that prices
// natively publishes its pieces in batches, the used lots leaving the list in one slice: deleting
// each lot from the front on its own would move the whole book once per lot. Any other cover (a
// Python trade-cost method, a list that is not a plain list) publishes each piece as it is taken,
// as the Python method may look at the book between pieces.
class CoverJournal {
public:
  // `lots`: the opposite list of `code` in the book of account `self`.
  CoverJournal(nb::handle self, nb::handle lots, nb::handle code, bool batch);
  CoverJournal(const CoverJournal &) = delete;
  CoverJournal &operator=(const CoverJournal &) = delete;

  // The oldest lot no piece has used up yet; an invalid object when none is left.
  nb::object next_lot();

  // A console line of the cover: printed once the pieces taken before it are in the book.
  void say(nb::object line);

  // One matched piece: `lot` held `before` and holds `left` after it; a lot `used_up` leaves the
  // book. `row` is its Profit row.
  void take(nb::handle lot, nb::object before, nb::object left, bool used_up, nb::object row);

  // Publish every piece taken and print every line said.
  void flush();

  // After `failure` left the cover: the pieces before it still go in and its lines are printed,
  // as a cover that fails stops with the lots before it used. An error raised meanwhile is
  // raised instead, with `failure` as its context.
  void finish_after(nb::python_error &failure);

private:
  struct Piece {
    nb::object lot, before, left, row;
    bool used_up = false;
    std::size_t lines = 0; // how many lines were said before the piece was taken
  };
  static constexpr std::size_t kBatch = 1024;

  // How many pieces are in the book as they were taken; the rest found their lot changed.
  std::size_t check(const FewItems<Piece, 4> &pieces);
  void remove_used(const FewItems<Piece, 4> &pieces, std::size_t count);

  nb::object self_, lots_, code_;
  bool batch_;
  FewItems<Piece, 4> pieces_;
  FewItems<nb::object, 8> lines_;
  // Lots used up by pieces not yet published: the first `used_` items of the list, the last of
  // them `last_used_`, for as long as nothing else changed the list.
  Py_ssize_t used_ = 0;
  nb::object last_used_;
};

} // namespace pos::positions
