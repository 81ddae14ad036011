#include "sql_ops/window/window_assign.h"

#include <limits>

namespace rivul::sql {

namespace {

using int128 = __int128;

int128 floor_div(int128 a, int128 b) {
  int128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

std::int64_t held(int128 v) {
  using limits = std::numeric_limits<std::int64_t>;
  if (v < limits::min()) return limits::min();
  if (v > limits::max()) return limits::max();
  return static_cast<std::int64_t>(v);
}

// Appends the window unless the limits already folded it into the last.
void append_once(std::vector<WindowBounds>& out, WindowBounds window) {
  if (out.empty() || !(out.back() == window)) out.push_back(window);
}

// Event times and window sizes far from the limits need no wide arithmetic,
// nor holding at them.
constexpr std::int64_t kNarrow = std::int64_t{1} << 61;

}  // namespace

void windows_for(const WindowShape& shape, std::int64_t t, std::vector<WindowBounds>& out) {
  out.clear();
  const bool narrow = t > -kNarrow && t < kNarrow && shape.size < kNarrow;
  switch (shape.kind) {
    case WindowKind::tumble: {
      if (narrow) {
        const std::int64_t start = narrow_floor_div(t, shape.size) * shape.size;
        out.push_back({start, start + shape.size});
        return;
      }
      const std::int64_t start = held(floor_div(t, shape.size) * shape.size);
      out.push_back({start, held(int128(start) + shape.size)});
      return;
    }
    case WindowKind::hop: {
      // The starts k * slide with t - size < k * slide <= t.
      if (narrow) {  // the slide is at most the size
        const std::int64_t first = narrow_floor_div(t - shape.size + shape.slide, shape.slide);
        const std::int64_t last = narrow_floor_div(t, shape.slide);
        for (std::int64_t k = first; k <= last; ++k) out.push_back({k * shape.slide, k * shape.slide + shape.size});
        return;
      }
      const int128 first = floor_div(int128(t) - shape.size + shape.slide, shape.slide);
      const int128 last = floor_div(t, shape.slide);
      for (int128 k = first; k <= last; ++k) {
        const std::int64_t start = held(k * shape.slide);
        append_once(out, {start, held(int128(start) + shape.size)});
      }
      return;
    }
    case WindowKind::cumulate: {
      const std::int64_t start = held(floor_div(t, shape.size) * shape.size);
      const std::int64_t steps = shape.size / shape.slide;
      // From the first end past t; start <= t always, held or not.
      for (int128 i = floor_div(int128(t) - start, shape.slide) + 1; i <= steps; ++i) {
        append_once(out, {start, held(int128(start) + i * shape.slide)});
      }
      return;
    }
  }
}

}  // namespace rivul::sql
