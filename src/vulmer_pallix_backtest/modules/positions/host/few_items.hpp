// A short sequence kept in place: the session windows of a tick and the lots of a cover are a
// few items each, made on every call, where one allocation would cost more than the work.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace pos {

// Up to N items in place; past N all move to the heap once, so the items stay contiguous.
template <class T, std::size_t N> class FewItems {
public:
  void push_back(T value) {
    if (size_ < N) {
      first_[size_++] = std::move(value);
      return;
    }
    if (size_ == N) {
      more_.reserve(2 * N);
      for (T &item : first_)
        more_.push_back(std::move(item));
    }
    more_.push_back(std::move(value));
    ++size_;
  }
  const T *data() const { return size_ <= N ? first_ : more_.data(); }
  T *data() { return size_ <= N ? first_ : more_.data(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T &operator[](std::size_t i) { return data()[i]; }
  const T &operator[](std::size_t i) const { return data()[i]; }
  // All the items, leaving this one empty.
  FewItems take() {
    FewItems out = std::move(*this);
    for (T &item : first_)
      item = T();
    more_.clear();
    size_ = 0;
    return out;
  }

private:
  T first_[N] = {};
  std::vector<T> more_;
  std::size_t size_ = 0;
};

} // namespace pos
