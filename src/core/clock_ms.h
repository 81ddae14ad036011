#pragma once

#include <chrono>
#include <cstdint>

namespace rivul {

// Milliseconds since the epoch, as records and reports carry them.
inline std::int64_t wall_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Milliseconds on the monotonic clock, for deadlines and intervals.
inline std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rivul
