#pragma once

#include <cstdint>

namespace rivul::columnar {

// The system pool keeps freed blocks of 3.2 KiB to 1 MiB for reuse, each size
// class up to 2 MiB and system_memory_pool_max_cached_bytes() in all; a block
// is at most a quarter larger than the bytes asked for. Kept
// blocks count as freed in the pool's statistics; this tells how much they
// hold. ReleaseUnused() on the pool hands them back.
int64_t system_memory_pool_cached_bytes();
int64_t system_memory_pool_max_cached_bytes();

}  // namespace rivul::columnar
