#pragma once

// An Arrow memory pool over the system pool that refuses requests on cue:
// every one once `fail` is set, or each one after the first `allow` (when
// set). Header-only, so the operator tests share it.

#include <cstdint>
#include <limits>
#include <string>

#include "columnar/memory_pool.h"

namespace rivul::sql::testing {

class FailingPool final : public columnar::MemoryPool {
 public:
  using MemoryPool::Allocate;
  using MemoryPool::Free;
  using MemoryPool::Reallocate;

  columnar::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (refuse_()) return columnar::Status::OutOfMemory("refused for the test");
    return base_->Allocate(size, alignment, out);
  }
  columnar::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (refuse_()) return columnar::Status::OutOfMemory("refused for the test");
    return base_->Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override { base_->Free(buffer, size, alignment); }
  int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
  int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return "failing"; }

  bool fail = false;
  std::uint64_t allow = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t requests = 0;  // allocations and reallocations asked for so far

 private:
  bool refuse_() { return fail || ++requests > allow; }

  columnar::MemoryPool* base_ = columnar::system_memory_pool();
};

}  // namespace rivul::sql::testing
