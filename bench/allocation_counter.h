#pragma once

// Counts every allocation of the process through operator new; a benchmark
// reads the difference across what it measures. Include it in exactly one
// file of a benchmark binary (each is one file).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<std::uint64_t> g_allocations{0};

inline std::uint64_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace bench

// Not inlined, so that the compiler does not pair malloc and free across them.
__attribute__((noinline)) void* operator new(std::size_t n) {
  bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](std::size_t n) { return ::operator new(n); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
