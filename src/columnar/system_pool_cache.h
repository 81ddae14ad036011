#pragma once

#include <cstdint>

namespace rivul::columnar {

// The system pool keeps freed blocks of 205 bytes to 1 MiB for reuse, each size
// class up to 2 MiB (from 4 KiB on, no more blocks than it has out), and
// system_memory_pool_max_cached_bytes() in all; a block is at most a quarter
// larger than the bytes asked for. Kept
// blocks count as freed in the pool's statistics; this tells how much they
// hold. ReleaseUnused() on the pool hands them back.
int64_t system_memory_pool_cached_bytes();
int64_t system_memory_pool_max_cached_bytes();

// The same cache for blocks outside the pool's statistics, such as the
// rows of a batch, which are made on one thread and dropped on another as
// the pool's buffers are: a block of a cached size comes from the cache and
// goes back to it, any other from and to the C library. Free with the size
// it was allocated with. Null when there is no memory.
void* system_pool_cache_allocate(int64_t size);
void system_pool_cache_free(void* block, int64_t size) noexcept;

}  // namespace rivul::columnar
