#pragma once

#include <cstdint>

namespace rivul {

// How long a source waits at the end of its input for its final checkpoint to
// commit, in milliseconds: RIVUL_EOS_FINAL_CKPT_TIMEOUT_MS, 30000 when unset,
// empty or unreadable. Read once per process.
std::int64_t eos_final_checkpoint_timeout();

namespace detail {
// The timeout a given variable text stands for (null: unset).
std::int64_t parse_eos_final_checkpoint_timeout(const char* text) noexcept;
}  // namespace detail

}  // namespace rivul
