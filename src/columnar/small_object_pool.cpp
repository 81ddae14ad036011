#include "columnar/small_object_pool.h"
#include "columnar/poison.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace rivul::columnar {

namespace {

constexpr std::size_t kStep = 16;
constexpr int kClasses = int(kSmallObjectMaxBytes / kStep);
// A thread keeps at most kThreadBlocks of a class and moves kMove at a time
// to or from the store, so that a thread that only frees (or only makes)
// takes the store's lock once per kMove blocks.
constexpr int kThreadBlocks = 64;
constexpr int kMove = kThreadBlocks / 2;
constexpr int kStoreBlocks = 512;

int class_of(std::size_t bytes) { return bytes == 0 ? 0 : int((bytes - 1) / kStep); }
constexpr std::size_t class_bytes(int c) { return std::size_t(c + 1) * kStep; }

void* fresh_block(int c, std::size_t bytes) {
  void* p = ::operator new(class_bytes(c));
  // The tail past what was asked for stays off limits.
  RIVUL_POISON(static_cast<char*>(p) + bytes, class_bytes(c) - bytes);
  return p;
}

void release_block(void* p, int c) noexcept {
  RIVUL_UNPOISON(p, class_bytes(c));
  ::operator delete(p);
}

class Store {
 public:
  // Takes up to `n` blocks of class c into `out`; returns how many.
  int take(int c, void** out, int n) {
    Class& k = classes_[c];
    std::lock_guard lock(k.mutex);
    const int got = k.count < n ? k.count : n;
    k.count -= got;
    std::memcpy(out, k.blocks + k.count, sizeof(void*) * size_t(got));
    bytes_.fetch_sub(int64_t(class_bytes(c)) * got, std::memory_order_relaxed);
    return got;
  }
  // Keeps what fits of `n` blocks of class c and frees the rest.
  void give(int c, void* const* blocks, int n) noexcept {
    Class& k = classes_[c];
    int kept = 0;
    {
      std::lock_guard lock(k.mutex);
      kept = kStoreBlocks - k.count < n ? kStoreBlocks - k.count : n;
      std::memcpy(k.blocks + k.count, blocks, sizeof(void*) * size_t(kept));
      k.count += kept;
      bytes_.fetch_add(int64_t(class_bytes(c)) * kept, std::memory_order_relaxed);
    }
    for (int i = kept; i < n; ++i) release_block(blocks[i], c);
  }
  void clear() noexcept {
    for (int c = 0; c < kClasses; ++c) {
      Class& k = classes_[c];
      std::lock_guard lock(k.mutex);
      for (int i = 0; i < k.count; ++i) release_block(k.blocks[i], c);
      bytes_.fetch_sub(int64_t(class_bytes(c)) * k.count, std::memory_order_relaxed);
      k.count = 0;
    }
  }
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  struct Class {
    std::mutex mutex;
    int count = 0;
    void* blocks[kStoreBlocks];
  };
  Class classes_[kClasses];
  std::atomic<int64_t> bytes_{0};
};

// Never destroyed: threads ending after static destruction still give to it.
Store& store() {
  static Store* s = new Store;
  return *s;
}

struct ThreadBlocks {
  int count[kClasses] = {};
  void* blocks[kClasses][kThreadBlocks];

  ~ThreadBlocks();
  void clear() noexcept {
    for (int c = 0; c < kClasses; ++c) {
      store().give(c, blocks[c], count[c]);
      count[c] = 0;
    }
  }
};

// Set once the thread's blocks are gone, for objects freed by later
// thread-exit destructors.
thread_local bool t_ended = false;
thread_local ThreadBlocks t_blocks;

ThreadBlocks::~ThreadBlocks() {
  clear();
  t_ended = true;
}

}  // namespace

void* small_object_allocate(std::size_t bytes) {
  if (bytes > kSmallObjectMaxBytes) return ::operator new(bytes);
  const int c = class_of(bytes);
  if (t_ended) return fresh_block(c, bytes);
  ThreadBlocks& t = t_blocks;
  if (t.count[c] == 0) {
    t.count[c] = store().take(c, t.blocks[c], kMove);
    if (t.count[c] == 0) return fresh_block(c, bytes);
  }
  void* p = t.blocks[c][--t.count[c]];
  RIVUL_UNPOISON(p, bytes);
  return p;
}

void small_object_free(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes > kSmallObjectMaxBytes) {
    ::operator delete(block);
    return;
  }
  const int c = class_of(bytes);
  RIVUL_POISON(block, class_bytes(c));
  if (t_ended) {
    store().give(c, &block, 1);
    return;
  }
  ThreadBlocks& t = t_blocks;
  if (t.count[c] == kThreadBlocks) {
    t.count[c] -= kMove;
    store().give(c, t.blocks[c] + t.count[c], kMove);
  }
  t.blocks[c][t.count[c]++] = block;
}

int64_t small_object_pool_cached_bytes() {
  int64_t bytes = store().bytes();
  if (!t_ended) {
    for (int c = 0; c < kClasses; ++c) bytes += int64_t(class_bytes(c)) * t_blocks.count[c];
  }
  return bytes;
}

int64_t small_object_pool_thread_blocks_per_class() { return kThreadBlocks; }
int64_t small_object_pool_store_blocks_per_class() { return kStoreBlocks; }

void small_object_pool_release() {
  if (!t_ended) t_blocks.clear();
  store().clear();
}

}  // namespace rivul::columnar
