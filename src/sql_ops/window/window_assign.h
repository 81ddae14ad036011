#pragma once

// The windows an event time belongs to, for the three window shapes of a
// GROUP BY over a window table function. Times are signed 64-bit
// milliseconds, windows half-open [start, end). Divisions floor, the
// arithmetic runs in 128 bits, and a bound past the 64-bit range is held at
// its end, so no time near the limits wraps into a window far away.

#include <cstdint>
#include <vector>

namespace rivul::sql {

enum class WindowKind : std::int32_t {
  tumble = 0,    // fixed windows of size
  hop = 1,       // windows of size starting every slide
  cumulate = 2,  // windows from a size boundary, ending every step up to size
};

struct WindowShape {
  WindowKind kind = WindowKind::tumble;
  std::int64_t size = 0;   // at least 1
  std::int64_t slide = 0;  // the slide of hop, the step of cumulate; 1..size
};

struct WindowBounds {
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const WindowBounds&) const = default;
};

// a / b rounded down, for b > 0.
inline std::int64_t narrow_floor_div(std::int64_t a, std::int64_t b) noexcept {
  return a / b - (a % b != 0 && a < 0 ? 1 : 0);
}

// The windows of t, written over `out`: tumble one; hop ascending by start;
// cumulate ascending by end, only those whose end lies past t. Windows that
// the limits of the range fold into one are listed once.
void windows_for(const WindowShape& shape, std::int64_t t, std::vector<WindowBounds>& out);

}  // namespace rivul::sql
