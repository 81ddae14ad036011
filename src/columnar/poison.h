#pragma once

// Memory a pool keeps for reuse is off limits under the address sanitizer,
// as freed memory would be; elsewhere these do nothing.

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define RIVUL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), std::size_t(n))
#define RIVUL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), std::size_t(n))
#else
#define RIVUL_POISON(p, n) ((void)(p), (void)(n))
#define RIVUL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
