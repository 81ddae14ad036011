#pragma once

#include <cstdint>
#include <limits>

namespace rivul {

// Marks a checkpoint in a stream. The terminal barrier (id 2^64-1, terminal
// set) follows the last data of a source that ends without a final checkpoint.
struct CheckpointBarrier {
  enum class Mode : std::uint8_t { Aligned = 0, Unaligned = 1 };

  static constexpr std::uint64_t kTerminalId = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t checkpoint_id = 0;
  bool terminal = false;
  Mode mode = Mode::Aligned;

  static constexpr CheckpointBarrier terminal_barrier() noexcept { return {kTerminalId, true, Mode::Aligned}; }

  bool operator==(const CheckpointBarrier&) const = default;
};

}  // namespace rivul
