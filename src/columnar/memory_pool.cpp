#include "columnar/memory_pool.h"
#include "columnar/poison.h"
#include "columnar/system_pool_cache.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace rivul::columnar {

void MemoryPoolStats::DidAllocateBytes(int64_t size) {
  const int64_t now = bytes_allocated_.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = max_memory_.load(std::memory_order_relaxed);
  while (now > peak && !max_memory_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  total_allocated_.fetch_add(size, std::memory_order_relaxed);
  num_allocs_.fetch_add(1, std::memory_order_relaxed);
}

void MemoryPoolStats::DidReallocateBytes(int64_t old_size, int64_t new_size) {
  if (new_size > old_size) {
    DidAllocateBytes(new_size - old_size);
  } else {
    DidFreeBytes(old_size - new_size);
  }
}

void MemoryPoolStats::DidFreeBytes(int64_t size) {
  bytes_allocated_.fetch_sub(size, std::memory_order_relaxed);
}

namespace {

// Zero-size allocations all point here; freeing it is a no-op.
alignas(kDefaultBufferAlignment) uint8_t zero_size_area[1];

constexpr int64_t kReallocThreshold = int64_t{1} << 20;

bool valid_alignment(int64_t alignment) {
  return alignment > 0 && (alignment & (alignment - 1)) == 0;
}

// A class's lock is held for a few loads and stores; threads handing
// batches to each other take it for every buffer, where a mutex's call and
// second atomic on release cost more than the push or pop it guards.
class ClassLock {
 public:
  void lock() noexcept {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins > 64) {
          std::this_thread::yield();
          spins = 0;
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Blocks of a few hundred bytes to 1 MiB handed from thread to thread (a
// batch cut on one thread and dropped on another) go back to a small cache of
// their size class instead of the C library's allocator, whose free of another
// thread's block waits for that thread's arena, and whose aligned allocation
// of a small block splits a larger one every time: the columns of a batch cut
// four ways are mostly under 4 KiB. Classes step by a quarter of a power of
// two, so a block is at most a quarter larger than the bytes charged for it.
// Each class keeps at most 64 blocks and 2 MiB, so one class never crowds out
// the others, and the whole cache at most 16 MiB; a class's lock is held for a
// push or a pop only. A class of a page or more keeps no more idle blocks
// than it has out, the one coming back included: a block is kept for the next
// batch of its size, and batches of varying sizes behind an exchange
// otherwise left dozens of such classes full of blocks nothing asked for
// again (most of the cache, with less than that in use). Smaller classes keep
// up to their 64 blocks, a quarter of a MiB at most: a miss there costs an
// aligned allocation that splits a larger block, for a few bytes kept.
class BlockCache {
 public:
  static constexpr int kSmallestLog = 8;
  static constexpr int64_t kSmallest = int64_t{1} << kSmallestLog;  // 256 bytes
  static constexpr int64_t kLargest = int64_t{1} << 20;             // 1 MiB
  static constexpr int kClasses = 1 + 4 * (20 - kSmallestLog);      // 256 bytes, then four steps per doubling
  static constexpr int64_t kBlocksPerClass = 64;
  static constexpr int64_t kBytesPerClass = int64_t{2} << 20;
  static constexpr int64_t kMaxBytes = int64_t{16} << 20;
  static constexpr size_t kAlignment = 64;
  // Classes from here on keep no more idle blocks than they have out.
  static constexpr int64_t kPageBytes = 4096;

  // The class of a request, or -1 when it is not cached.
  static int class_of(int64_t size, int64_t alignment) {
    // In the smallest class a smaller request would take over a quarter more.
    if (size * 5 < kSmallest * 4 || size > kLargest || alignment > int64_t(kAlignment)) return -1;
    if (size <= kSmallest) return 0;
    int d = kSmallestLog;  // 2^d < size <= 2^(d+1)
    while ((int64_t{1} << (d + 1)) < size) ++d;
    const int64_t step = int64_t{1} << (d - 2);
    const int64_t q = (size - (int64_t{1} << d) + step - 1) / step;  // 1..4
    return (d - kSmallestLog) * 4 + int(q);
  }
  static constexpr int64_t class_bytes(int c) {
    if (c == 0) return kSmallest;
    const int d = kSmallestLog + (c - 1) / 4;
    return (int64_t{1} << d) + int64_t((c - 1) % 4 + 1) * (int64_t{1} << (d - 2));
  }
  static constexpr int64_t class_limit(int c) {
    return kBlocksPerClass < kBytesPerClass / class_bytes(c) ? kBlocksPerClass
                                                             : kBytesPerClass / class_bytes(c);
  }
  static constexpr int64_t max_bytes() { return kMaxBytes; }

  // Null when none is kept: the caller makes one, which counts as out.
  uint8_t* take(int c) {
    Class& k = classes_[c];
    uint8_t* block = nullptr;
    {
      std::lock_guard held(k.lock);
      ++k.out;
      if (k.count == 0) return nullptr;
      block = k.blocks[--k.count];
      bytes_.fetch_sub(class_bytes(c), std::memory_order_relaxed);
    }
    RIVUL_UNPOISON(block, class_bytes(c));
    return block;
  }
  // False when the class is full: the caller frees the block.
  bool give(int c, uint8_t* block) {
    Class& k = classes_[c];
    // A cached block is still off limits, as a freed one would be.
    RIVUL_POISON(block, class_bytes(c));
    std::lock_guard held(k.lock);
    const int64_t b = class_bytes(c);
    const int64_t limit = b < kPageBytes ? class_limit(c) : std::min(class_limit(c), k.out);
    if (k.out > 0) --k.out;
    // The bytes are reserved before the block is kept, so gives to several
    // classes at once never pass the whole cache's cap together.
    if (k.count >= limit || bytes_.fetch_add(b, std::memory_order_relaxed) + b > kMaxBytes) {
      if (k.count < limit) bytes_.fetch_sub(b, std::memory_order_relaxed);
      RIVUL_UNPOISON(block, b);
      return false;
    }
    k.blocks[k.count++] = block;
    return true;
  }
  // Frees every cached block.
  void clear() {
    for (int c = 0; c < kClasses; ++c) {
      Class& k = classes_[c];
      std::lock_guard held(k.lock);
      while (k.count > 0) {
        uint8_t* block = k.blocks[--k.count];
        bytes_.fetch_sub(class_bytes(c), std::memory_order_relaxed);
        RIVUL_UNPOISON(block, class_bytes(c));
        std::free(block);
      }
    }
  }
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  // A line of its own for each class's lock and count.
  struct alignas(64) Class {
    ClassLock lock;
    int64_t count = 0;
    // Blocks of the class handed out and not given back.
    int64_t out = 0;
    uint8_t* blocks[kBlocksPerClass];
  };
  Class classes_[kClasses];
  alignas(64) std::atomic<int64_t> bytes_{0};
};

class SystemMemoryPool final : public MemoryPool {
 public:
  Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size < 0) return Status::Invalid("negative allocation size");
    if (!valid_alignment(alignment)) return Status::Invalid("invalid alignment ", alignment);
    if (size == 0) {
      *out = zero_size_area;
      return Status::OK();
    }
    const int c = BlockCache::class_of(size, alignment);
    if (c >= 0) {
      uint8_t* block = cache_.take(c);
      if (block == nullptr) {
        void* p = nullptr;
        if (posix_memalign(&p, BlockCache::kAlignment, size_t(BlockCache::class_bytes(c))) != 0 || p == nullptr) {
          return Status::OutOfMemory("malloc of size ", size, " failed");
        }
        block = static_cast<uint8_t*>(p);
      }
      *out = block;
      stats_.DidAllocateBytes(size);
      return Status::OK();
    }
    void* p = nullptr;
    const size_t align = size_t(alignment < int64_t(sizeof(void*)) ? sizeof(void*) : alignment);
    if (posix_memalign(&p, align, size_t(size)) != 0 || p == nullptr) {
      return Status::OutOfMemory("malloc of size ", size, " failed");
    }
    *out = static_cast<uint8_t*>(p);
    stats_.DidAllocateBytes(size);
    return Status::OK();
  }

  Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                    uint8_t** ptr) override {
    if (old_size < 0 || new_size < 0) return Status::Invalid("negative allocation size");
    if (!valid_alignment(alignment)) return Status::Invalid("invalid alignment ", alignment);
    uint8_t* old = *ptr;
    if (old == zero_size_area || old_size == 0) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(Allocate(new_size, alignment, ptr));
      return Status::OK();
    }
    if (new_size == 0) {
      Free(old, old_size, alignment);
      *ptr = zero_size_area;
      return Status::OK();
    }
    if (old_size < kReallocThreshold || BlockCache::class_of(old_size, alignment) >= 0 ||
        BlockCache::class_of(new_size, alignment) >= 0) {
      // Small blocks: a fresh aligned block and one copy. So is a large block
      // shrunk to a size that has a class: once freed, the cache would keep
      // what realloc left it as a whole block of that class, and hand out
      // the bytes past its end.
      uint8_t* fresh = nullptr;
      RIVUL_COLUMNAR_RETURN_NOT_OK(Allocate(new_size, alignment, &fresh));
      std::memcpy(fresh, old, size_t(new_size < old_size ? new_size : old_size));
      Free(old, old_size, alignment);
      *ptr = fresh;
      return Status::OK();
    }
    // Large blocks: realloc can remap pages instead of copying them. It keeps
    // the alignment in practice; when it does not, copy once more.
    void* p = std::realloc(old, size_t(new_size));
    if (p == nullptr) return Status::OutOfMemory("realloc of size ", new_size, " failed");
    if (reinterpret_cast<uintptr_t>(p) % uintptr_t(alignment) != 0) {
      void* aligned = nullptr;
      if (posix_memalign(&aligned, size_t(alignment), size_t(new_size)) == 0 && aligned) {
        std::memcpy(aligned, p, size_t(new_size < old_size ? new_size : old_size));
        std::free(p);
        p = aligned;
      }
      // Otherwise keep p: malloc alignment still suits every value type, and
      // the data must not be lost.
    }
    *ptr = static_cast<uint8_t*>(p);
    stats_.DidReallocateBytes(old_size, new_size);
    return Status::OK();
  }

  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    if (buffer == zero_size_area || buffer == nullptr) return;
    const int c = BlockCache::class_of(size, alignment);
    if (c < 0 || !cache_.give(c, buffer)) std::free(buffer);
    stats_.DidFreeBytes(size);
  }

  void ReleaseUnused() override { cache_.clear(); }
  void PrintStats() override {
    std::fprintf(stderr, "system: bytes_allocated=%lld max_memory=%lld num_allocations=%lld cached=%lld\n",
                 static_cast<long long>(bytes_allocated()), static_cast<long long>(max_memory()),
                 static_cast<long long>(num_allocations()), static_cast<long long>(cache_.bytes()));
  }
  int64_t bytes_allocated() const override { return stats_.bytes_allocated(); }
  int64_t max_memory() const override { return stats_.max_memory(); }
  int64_t total_bytes_allocated() const override { return stats_.total_bytes_allocated(); }
  int64_t num_allocations() const override { return stats_.num_allocations(); }
  std::string backend_name() const override { return "system"; }
  int64_t cached_bytes() const { return cache_.bytes(); }

  // A block outside the statistics, from the cache where its size has a
  // class; null when the C library has no memory.
  void* take_uncounted(int64_t size) {
    const int c = BlockCache::class_of(size, int64_t(BlockCache::kAlignment));
    if (c < 0) return std::malloc(size_t(size));
    if (uint8_t* block = cache_.take(c)) return block;
    void* p = nullptr;
    if (posix_memalign(&p, BlockCache::kAlignment, size_t(BlockCache::class_bytes(c))) != 0) return nullptr;
    return p;
  }
  void give_uncounted(void* block, int64_t size) {
    const int c = BlockCache::class_of(size, int64_t(BlockCache::kAlignment));
    if (c < 0 || !cache_.give(c, static_cast<uint8_t*>(block))) std::free(block);
  }

 private:
  MemoryPoolStats stats_;
  BlockCache cache_;
};

}  // namespace

Status ProxyMemoryPool::Allocate(int64_t size, int64_t alignment, uint8_t** out) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(pool_->Allocate(size, alignment, out));
  stats_.DidAllocateBytes(size);
  return Status::OK();
}

Status ProxyMemoryPool::Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                                   uint8_t** ptr) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(pool_->Reallocate(old_size, new_size, alignment, ptr));
  stats_.DidReallocateBytes(old_size, new_size);
  return Status::OK();
}

void ProxyMemoryPool::Free(uint8_t* buffer, int64_t size, int64_t alignment) {
  pool_->Free(buffer, size, alignment);
  stats_.DidFreeBytes(size);
}

void ProxyMemoryPool::PrintStats() {
  std::fprintf(stderr, "%s: bytes_allocated=%lld max_memory=%lld num_allocations=%lld\n",
               backend_name().c_str(), static_cast<long long>(bytes_allocated()),
               static_cast<long long>(max_memory()), static_cast<long long>(num_allocations()));
}

namespace {

SystemMemoryPool* the_system_pool() {
  // Never destroyed: buffers may be freed during static destruction.
  static SystemMemoryPool* pool = new SystemMemoryPool();
  return pool;
}

}  // namespace

MemoryPool* system_memory_pool() { return the_system_pool(); }

int64_t system_memory_pool_cached_bytes() { return the_system_pool()->cached_bytes(); }

int64_t system_memory_pool_max_cached_bytes() { return BlockCache::max_bytes(); }

void* system_pool_cache_allocate(int64_t size) { return the_system_pool()->take_uncounted(size); }

void system_pool_cache_free(void* block, int64_t size) noexcept {
  if (block != nullptr) the_system_pool()->give_uncounted(block, size);
}

MemoryPool* default_memory_pool() {
  static MemoryPool* pool = [] {
    const char* env = std::getenv("ARROW_DEFAULT_MEMORY_POOL");
    if (env != nullptr && std::strcmp(env, "system") != 0) {
      std::fprintf(stderr,
                   "Unsupported backend '%s' specified in ARROW_DEFAULT_MEMORY_POOL "
                   "(supported backends are 'system')\n",
                   env);
    }
    return system_memory_pool();
  }();
  return pool;
}

}  // namespace rivul::columnar
