#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

namespace rivul::columnar {

// Blocks for the small objects a batch is made of and dropped with (buffers,
// array data, arrays, batches, their shared counts and buffer tables), kept
// for reuse by size class instead of going to the C library per object.
// Each thread keeps a few blocks of every class; a block freed on another
// thread than it was made on joins that thread's blocks, and a thread with
// too many hands some to a shared store that the threads short of blocks
// draw from. Every level is capped, so what is kept stays bounded; a
// thread's blocks go to the store or back to the system when it ends.
inline constexpr std::size_t kSmallObjectMaxBytes = 512;

// Larger requests go to operator new.
void* small_object_allocate(std::size_t bytes);
void small_object_free(void* block, std::size_t bytes) noexcept;

// Bytes held by the shared store and by the calling thread's own blocks.
int64_t small_object_pool_cached_bytes();
// Caps: blocks of one class a thread keeps, and the store keeps.
int64_t small_object_pool_thread_blocks_per_class();
int64_t small_object_pool_store_blocks_per_class();
// Hands the shared store's and the calling thread's blocks back to the
// system (an engine does so when it closes, after its threads have ended).
void small_object_pool_release();

// An allocator over the pool: requests above kSmallObjectMaxBytes go to
// operator new as usual.
template <typename T>
struct SmallObjectAllocator {
  using value_type = T;
  static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned objects are not pooled");

  SmallObjectAllocator() noexcept = default;
  template <typename U>
  SmallObjectAllocator(const SmallObjectAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > kSmallObjectMaxBytes / sizeof(T)) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(small_object_allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n > kSmallObjectMaxBytes / sizeof(T)) {
      ::operator delete(p);
      return;
    }
    small_object_free(p, n * sizeof(T));
  }

  template <typename U>
  bool operator==(const SmallObjectAllocator<U>&) const noexcept {
    return true;
  }
};

// make_shared with the object and its count in one pooled block.
template <typename T, typename... Args>
std::shared_ptr<T> make_pooled(Args&&... args) {
  return std::allocate_shared<T>(SmallObjectAllocator<T>{}, std::forward<Args>(args)...);
}

}  // namespace rivul::columnar
