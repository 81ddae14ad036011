#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "columnar/status.h"

namespace rivul::columnar {

// Buffers we allocate are aligned to 64 bytes (cache line, SIMD width).
constexpr int64_t kDefaultBufferAlignment = 64;

// Allocation statistics, safe to update from several threads.
class MemoryPoolStats {
 public:
  void DidAllocateBytes(int64_t size);
  void DidReallocateBytes(int64_t old_size, int64_t new_size);
  void DidFreeBytes(int64_t size);

  int64_t bytes_allocated() const { return bytes_allocated_.load(std::memory_order_relaxed); }
  int64_t max_memory() const { return max_memory_.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const {
    return total_allocated_.load(std::memory_order_relaxed);
  }
  int64_t num_allocations() const { return num_allocs_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> bytes_allocated_{0};
  std::atomic<int64_t> max_memory_{0};
  std::atomic<int64_t> total_allocated_{0};
  std::atomic<int64_t> num_allocs_{0};
};

// The allocator interface every buffer goes through. Subclasses may wrap
// another pool (to charge a budget, to count calls). The virtual functions
// are declared in this order on purpose; keep it. Subclasses that override
// Allocate/Reallocate/Free add `using MemoryPool::Allocate;` (and the
// others) to keep the default-alignment overloads visible.
class MemoryPool {
 public:
  virtual ~MemoryPool() = default;

  // Allocates `size` bytes aligned to `alignment` (a power of two). A zero
  // size yields a valid, non-null pointer that must still be freed.
  virtual Status Allocate(int64_t size, int64_t alignment, uint8_t** out) = 0;
  // Resizes the block at *ptr, keeping its first min(old, new) bytes.
  virtual Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                            uint8_t** ptr) = 0;
  virtual void Free(uint8_t* buffer, int64_t size, int64_t alignment) = 0;
  // Hands cached memory back to the operating system, where supported.
  virtual void ReleaseUnused() {}
  virtual void PrintStats() {}
  // Bytes currently allocated through this pool.
  virtual int64_t bytes_allocated() const = 0;
  // Peak of bytes_allocated, or -1 when not tracked.
  virtual int64_t max_memory() const { return -1; }
  virtual int64_t total_bytes_allocated() const = 0;
  virtual int64_t num_allocations() const = 0;
  virtual std::string backend_name() const = 0;

  Status Allocate(int64_t size, uint8_t** out) {
    return Allocate(size, kDefaultBufferAlignment, out);
  }
  Status Reallocate(int64_t old_size, int64_t new_size, uint8_t** ptr) {
    return Reallocate(old_size, new_size, kDefaultBufferAlignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size) { Free(buffer, size, kDefaultBufferAlignment); }

 protected:
  MemoryPool() = default;
};

// Forwards to another pool and keeps its own statistics of what passed
// through it.
class ProxyMemoryPool : public MemoryPool {
 public:
  explicit ProxyMemoryPool(MemoryPool* pool) : pool_(pool) {}

  using MemoryPool::Allocate;
  using MemoryPool::Free;
  using MemoryPool::Reallocate;

  Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override;
  Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                    uint8_t** ptr) override;
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override;
  void ReleaseUnused() override { pool_->ReleaseUnused(); }
  void PrintStats() override;
  int64_t bytes_allocated() const override { return stats_.bytes_allocated(); }
  int64_t max_memory() const override { return stats_.max_memory(); }
  int64_t total_bytes_allocated() const override { return stats_.total_bytes_allocated(); }
  int64_t num_allocations() const override { return stats_.num_allocations(); }
  std::string backend_name() const override { return pool_->backend_name(); }

 private:
  MemoryPool* pool_;
  MemoryPoolStats stats_;
};

// The process-wide pool over the C allocator; backend name "system".
MemoryPool* system_memory_pool();

// The pool builders use unless given another. On first use it reads
// ARROW_DEFAULT_MEMORY_POOL once; "system" (the only backend here) is
// accepted, any other value falls back to it with a warning on stderr.
MemoryPool* default_memory_pool();

}  // namespace rivul::columnar
