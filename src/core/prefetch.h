#pragma once

// Asks for the cache line holding `p`, without waiting for it. An asm
// statement: GCC takes a small function that holds only the builtin for one
// without effects and drops its calls, and with them the fetch.

namespace rivul {

inline void prefetch_line(const void* p) noexcept {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p);
  asm volatile("");
#endif
}

}  // namespace rivul
