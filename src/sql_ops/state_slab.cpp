#include "sql_ops/state_slab.h"

#include <cstring>
#include <new>
#include <utility>

namespace rivul::sql_ops {

StateSlab::StateSlab(StateSlab&& other) noexcept
    : free_(std::move(other.free_)),
      chunks_(std::move(other.chunks_)),
      cursor_(std::exchange(other.cursor_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      chunk_bytes_(std::exchange(other.chunk_bytes_, 0)),
      large_(std::exchange(other.large_, nullptr)),
      large_bytes_(std::exchange(other.large_bytes_, 0)),
      used_(std::exchange(other.used_, 0)) {
  other.free_.clear();
  other.chunks_.clear();
}

StateSlab& StateSlab::operator=(StateSlab&& other) noexcept {
  if (this != &other) {
    clear();
    free_ = std::move(other.free_);
    chunks_ = std::move(other.chunks_);
    cursor_ = std::exchange(other.cursor_, nullptr);
    left_ = std::exchange(other.left_, 0);
    chunk_bytes_ = std::exchange(other.chunk_bytes_, 0);
    large_ = std::exchange(other.large_, nullptr);
    large_bytes_ = std::exchange(other.large_bytes_, 0);
    used_ = std::exchange(other.used_, 0);
    other.free_.clear();
    other.chunks_.clear();
  }
  return *this;
}

StateSlab::~StateSlab() { clear(); }

void StateSlab::clear() noexcept {
  for (std::byte* chunk : chunks_) ::operator delete(chunk);
  chunks_.clear();
  free_.clear();
  cursor_ = nullptr;
  left_ = 0;
  chunk_bytes_ = 0;
  while (large_ != nullptr) {
    Large* next = large_->next;
    ::operator delete(large_);
    large_ = next;
  }
  large_bytes_ = 0;
  used_ = 0;
}

std::byte* StateSlab::carve_(std::size_t size) {
  if (left_ < size) {
    // The rest of the chunk goes to the lists of the classes it fits.
    while (left_ >= kGranule) {
      const std::size_t piece = left_ > kLargestClass ? kLargestClass : left_ / kGranule * kGranule;
      std::byte*& head = free_[piece / kGranule - 1];
      std::memcpy(cursor_, &head, sizeof head);
      head = cursor_;
      cursor_ += piece;
      left_ -= piece;
    }
    cursor_ = static_cast<std::byte*>(::operator new(kChunk));
    chunks_.push_back(cursor_);
    left_ = kChunk;
    chunk_bytes_ += kChunk;
  }
  std::byte* block = cursor_;
  cursor_ += size;
  left_ -= size;
  return block;
}

std::byte* StateSlab::allocate(std::size_t n) {
  const std::size_t size = block_size(n == 0 ? 1 : n);
  used_ += size;
  if (size > kLargestClass) {
    auto* large = static_cast<Large*>(::operator new(sizeof(Large) + size));
    large->previous = nullptr;
    large->next = large_;
    if (large_ != nullptr) large_->previous = large;
    large_ = large;
    large_bytes_ += size;
    return reinterpret_cast<std::byte*>(large + 1);
  }
  if (free_.empty()) free_.assign(kClasses, nullptr);
  std::byte*& head = free_[size / kGranule - 1];
  if (head != nullptr) {
    std::byte* block = head;
    std::memcpy(&head, block, sizeof head);
    return block;
  }
  return carve_(size);
}

void StateSlab::deallocate(std::byte* block, std::size_t n) noexcept {
  if (block == nullptr) return;
  const std::size_t size = block_size(n == 0 ? 1 : n);
  used_ -= size;
  if (size > kLargestClass) {
    Large* large = reinterpret_cast<Large*>(block) - 1;
    if (large->previous != nullptr) large->previous->next = large->next;
    if (large->next != nullptr) large->next->previous = large->previous;
    if (large_ == large) large_ = large->next;
    large_bytes_ -= size;
    ::operator delete(large);
    return;
  }
  std::byte*& head = free_[size / kGranule - 1];
  std::memcpy(block, &head, sizeof head);
  head = block;
}

}  // namespace rivul::sql_ops
