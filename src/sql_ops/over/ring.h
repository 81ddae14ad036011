#pragma once

// A queue of values in one ring of slots: push at the back, pop at the
// front, read by position. An empty ring holds no memory, so that the many
// partitions of an OVER operator that keep a row or none cost a few words
// each, and a partition's rows sit side by side.

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace rivul::sql {

template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring& other) { *this = other; }
  Ring(Ring&& other) noexcept { swap(other); }
  Ring& operator=(const Ring& other) {
    if (this == &other) return *this;
    Ring copy;
    copy.reserve_(other.size_);
    for (std::size_t i = 0; i < other.size_; ++i) copy.push_back(other[i]);
    swap(copy);
    return *this;
  }
  Ring& operator=(Ring&& other) noexcept {
    Ring moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~Ring() { clear(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& operator[](std::size_t i) noexcept { return slot_(i); }
  const T& operator[](std::size_t i) const noexcept { return slot_(i); }
  T& front() noexcept { return slot_(0); }
  const T& front() const noexcept { return slot_(0); }
  T& back() noexcept { return slot_(size_ - 1); }
  const T& back() const noexcept { return slot_(size_ - 1); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) reserve_(capacity_ == 0 ? 2 : 2 * capacity_);
    T* at = &slot_(size_);
    std::construct_at(at, std::forward<Args>(args)...);
    ++size_;
    return *at;
  }
  void push_back(T value) { emplace_back(std::move(value)); }
  void pop_front() noexcept {
    std::destroy_at(&slot_(0));
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
  }
  void clear() noexcept {
    while (size_ > 0) pop_front();
    slots_.reset();
    capacity_ = 0;
    head_ = 0;
  }

  void swap(Ring& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  template <typename Ref>
  class Iter {
   public:
    Iter(Ref ring, std::size_t i) : ring_(ring), i_(i) {}
    decltype(auto) operator*() const { return ring_[i_]; }
    Iter& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iter& other) const { return i_ != other.i_; }

   private:
    Ref ring_;
    std::size_t i_;
  };
  Iter<const Ring&> begin() const { return {*this, 0}; }
  Iter<const Ring&> end() const { return {*this, size_}; }

 private:
  // Slots are raw storage; the live ones are [head_, head_ + size_) around
  // the ring, whose capacity is 0 or a power of two.
  struct Slot {
    alignas(T) std::byte bytes[sizeof(T)];
  };

  T& slot_(std::size_t i) const noexcept {
    return *std::launder(reinterpret_cast<T*>(slots_[(head_ + i) & (capacity_ - 1)].bytes));
  }

  void reserve_(std::size_t capacity) {
    std::size_t n = 2;
    while (n < capacity) n *= 2;
    if (n <= capacity_) return;
    auto slots = std::make_unique_for_overwrite<Slot[]>(n);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = slot_(i);
      std::construct_at(reinterpret_cast<T*>(slots[i].bytes), std::move(from));
      std::destroy_at(&from);
    }
    slots_ = std::move(slots);
    capacity_ = n;
    head_ = 0;
  }

  std::unique_ptr<Slot[]> slots_;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace rivul::sql
