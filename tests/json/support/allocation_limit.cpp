// Replaces the global allocation functions of the test binary so that a test
// can make large allocations fail on its own thread. Every non-aligned form is
// replaced, so that memory from one family is never freed by another.

#include "support/allocation_limit.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t limit = SIZE_MAX;

void* allocate(std::size_t n) noexcept {
  if (n >= limit) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace rivul::testing {

AllocationLimit::AllocationLimit(std::size_t bytes) : previous_(limit) { limit = bytes; }
AllocationLimit::~AllocationLimit() { limit = previous_; }

}  // namespace rivul::testing

void* operator new(std::size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
