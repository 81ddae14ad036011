#include "async/task.h"

#include <array>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RIVUL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define RIVUL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define RIVUL_POISON(p, n) ((void)(p), (void)(n))
#define RIVUL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace rivul::async::detail {

namespace {

constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 16;        // frames up to 1 KiB
// What a thread keeps of each class: an asynchronous stage has thousands of
// records in flight, each with a few frames, that end together.
constexpr std::size_t kKeptBytesPerClass = std::size_t{2} << 20;

struct FreeFrame {
  FreeFrame* next;
};

std::size_t block_bytes(std::size_t c) noexcept { return (c + 1) * kGranule; }

// A frame on a free list is poisoned for the address sanitizer, so a use
// after its coroutine was destroyed is still reported.
struct FramePool {
  std::array<FreeFrame*, kClasses> free{};
  std::array<std::size_t, kClasses> kept{};

  ~FramePool();
};

// Trivial, so it can still be read after the pool of an ending thread is gone.
thread_local bool t_pool_gone = false;
thread_local FramePool t_pool;

FramePool::~FramePool() {
  t_pool_gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeFrame* f = free[c]) {
      RIVUL_UNPOISON(f, block_bytes(c));
      free[c] = f->next;
      ::operator delete(static_cast<void*>(f));
    }
  }
}

// The class of a frame, or kClasses when it is too large to pool.
std::size_t class_of(std::size_t size) noexcept {
  if (size == 0) return 0;
  const std::size_t c = (size - 1) / kGranule;
  return c < kClasses ? c : kClasses;
}

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t c = class_of(size);
  if (c == kClasses) return ::operator new(size);
  // Always the whole block, whichever list it may end on.
  if (t_pool_gone) return ::operator new(block_bytes(c));
  FramePool& pool = t_pool;
  if (FreeFrame* f = pool.free[c]) {
    RIVUL_UNPOISON(f, block_bytes(c));
    pool.free[c] = f->next;
    --pool.kept[c];
    // The next frame of the class, fetched for the next coroutine: a list
    // freed in bulk lies far apart in memory, and each pop waited on it.
    if (pool.free[c] != nullptr) __builtin_prefetch(pool.free[c], 1);
    return f;
  }
  return ::operator new(block_bytes(c));
}

void free_frame(void* frame, std::size_t size) noexcept {
  const std::size_t c = class_of(size);
  if (c == kClasses || t_pool_gone || t_pool.kept[c] >= kKeptBytesPerClass / block_bytes(c)) {
    ::operator delete(frame);
    return;
  }
  FramePool& pool = t_pool;
  pool.free[c] = new (frame) FreeFrame{pool.free[c]};
  ++pool.kept[c];
  RIVUL_POISON(frame, block_bytes(c));
}

}  // namespace rivul::async::detail
