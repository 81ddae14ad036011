#pragma once

#include <chrono>
#include <cstdint>

namespace rivul::metrics {

// Nanoseconds since `since` on the steady clock, for duration metrics.
inline std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count());
}

}  // namespace rivul::metrics
