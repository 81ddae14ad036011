/*
 * Shared helpers for the columnar tests: two memory pools that observe or limit requests, macros
 * that check a Status or Result, and a function that finishes an array builder. Both pools pass
 * accepted requests to a proxy over the system pool and take their statistics from that proxy.
 * Their own counters are atomic, so threads may share a pool. The macros report the status text
 * when a check fails.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "columnar/api.h"

namespace rivul::columnar::testing {

// Forwards to the system pool and counts the calls that obtain memory.
class CountingPool final : public MemoryPool {
 public:
  Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    // Counted before forwarding, so a request that the inner pool fails is included.
    ++allocations;
    return inner_.Allocate(size, alignment, out);
  }
  Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                    uint8_t** ptr) override {
    ++reallocations;
    return inner_.Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    ++frees;
    inner_.Free(buffer, size, alignment);
  }
  int64_t bytes_allocated() const override { return inner_.bytes_allocated(); }
  int64_t max_memory() const override { return inner_.max_memory(); }
  int64_t total_bytes_allocated() const override { return inner_.total_bytes_allocated(); }
  int64_t num_allocations() const override { return inner_.num_allocations(); }
  std::string backend_name() const override { return "counting"; }

  // Frees are left out. The two counters are read one after the other, so the sum is exact only
  // while no other thread is allocating.
  int64_t calls() const { return allocations + reallocations; }

  std::atomic<int64_t> allocations{0};
  std::atomic<int64_t> reallocations{0};
  std::atomic<int64_t> frees{0};

 private:
  ProxyMemoryPool inner_{system_memory_pool()};
};

// Forwards to the system pool but refuses any single request above `limit`
// bytes, and keeps the largest request it saw.
class RefusingPool final : public MemoryPool {
 public:
  explicit RefusingPool(int64_t limit) : limit_(limit) {}
  Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    // Recorded before the limit check, so largest_request also reflects refused requests. A size
    // equal to the limit still goes through.
    Note(size);
    if (size > limit_) return Status::OutOfMemory("request of ", size, " bytes refused");
    return inner_.Allocate(size, alignment, out);
  }
  Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    Note(new_size);
    // Only the new size is judged, not the growth. A refusal returns before the inner pool is
    // called, leaving *ptr and its block as they were.
    if (new_size > limit_) return Status::OutOfMemory("request of ", new_size, " bytes refused");
    return inner_.Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override { inner_.Free(buffer, size, alignment); }
  int64_t bytes_allocated() const override { return inner_.bytes_allocated(); }
  int64_t max_memory() const override { return inner_.max_memory(); }
  int64_t total_bytes_allocated() const override { return inner_.total_bytes_allocated(); }
  int64_t num_allocations() const override { return inner_.num_allocations(); }
  std::string backend_name() const override { return "refusing"; }

  int64_t largest_request() const { return largest_.load(); }

 private:
  void Note(int64_t size) {
    int64_t seen = largest_.load();
    // A failed exchange reloads seen, so the loop retries only while size is still larger. If 200
    // competes with a stored 100 and another thread stores 300 first, seen becomes 300 and the
    // loop ends.
    while (size > seen && !largest_.compare_exchange_weak(seen, size)) {
    }
  }
  int64_t limit_;
  std::atomic<int64_t> largest_{0};
  ProxyMemoryPool inner_{system_memory_pool()};
};

// ASSERT_TRUE returns from the enclosing function on failure, so this fits only functions
// returning void. The loop wrapper makes the macro a single statement.
#define ASSERT_OK(expr)                                        \
  do {                                                         \
    auto&& _st = ::rivul::columnar::detail::to_status(expr);   \
    ASSERT_TRUE(_st.ok()) << _st.ToString();                   \
  } while (false)

// Records the failure and carries on, so it also works in functions that return a value.
#define EXPECT_OK(expr)                                        \
  do {                                                         \
    auto&& _st = ::rivul::columnar::detail::to_status(expr);   \
    EXPECT_TRUE(_st.ok()) << _st.ToString();                   \
  } while (false)

// It expands to several statements without a scope of its own, because lhs may declare a variable
// the caller goes on using. It therefore needs braces under an if, and the line number in the
// temporary's name lets one scope hold several uses on separate lines.
#define ASSERT_OK_AND_ASSIGN(lhs, rexpr)                              \
  auto RIVUL_COLUMNAR_CONCAT(_r_, __LINE__) = (rexpr);                \
  ASSERT_TRUE(RIVUL_COLUMNAR_CONCAT(_r_, __LINE__).ok())              \
      << RIVUL_COLUMNAR_CONCAT(_r_, __LINE__).status().ToString();    \
  lhs = std::move(RIVUL_COLUMNAR_CONCAT(_r_, __LINE__)).ValueUnsafe()

// Builds an array from a typed builder and a lambda that appends.
template <typename Builder, typename Fn>
std::shared_ptr<Array> Build(Builder& builder, Fn&& append) {
  append(builder);
  auto result = builder.Finish();
  EXPECT_TRUE(result.ok()) << result.status().ToString();
  // A failed Finish is recorded as a test failure and yields null, so callers that dereference the
  // result should check it first.
  return result.ok() ? *result : nullptr;
}

}  // namespace rivul::columnar::testing
