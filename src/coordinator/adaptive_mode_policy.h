#pragma once

// Chooses the barrier alignment of each checkpoint of a job with adaptive
// checkpoints from a pressure sample: the last checkpoint's duration over
// the interval. A run of high samples switches to unaligned, a longer run of
// low ones back to aligned, so one slow checkpoint does not flip the mode.

#include <cstdint>

namespace rivul::checkpoint {

struct AdaptiveModePolicy {
  static constexpr std::uint8_t kAligned = 0;
  static constexpr std::uint8_t kUnaligned = 1;

  double threshold = 0.5;  // a sample at or above it is high
  std::uint32_t samples_to_unaligned = 2;
  std::uint32_t samples_to_aligned = 3;
  std::uint8_t mode = kAligned;
  std::uint32_t consecutive_high = 0;
  std::uint32_t consecutive_low = 0;

  // Feeds one sample (clamped to [0, 1]); the mode of this checkpoint.
  std::uint8_t observe(double pressure);
};

}  // namespace rivul::checkpoint
