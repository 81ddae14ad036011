#include "sql_ops/window/window_assign.h"

#include <limits>

namespace rivul {

namespace {

using int128 = __int128;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

int128 floor_div(int128 a, int128 b) {
  int128 q = a / b;
  if (a % b != 0 && a < 0) --q;
  return q;
}

std::int64_t held(int128 v) {
  if (v < kMin) return kMin;
  if (v > kMax) return kMax;
  return static_cast<std::int64_t>(v);
}

// Appends one start unless the limits already folded it into the last.
template <typename T, typename F>
void append_once(std::vector<T>& out, T value, F&& same) {
  if (!out.empty() && same(out.back(), value)) return;
  out.push_back(value);
}

void hop_starts_into(std::int64_t t, std::int64_t size, std::int64_t slide, std::vector<std::int64_t>& out) {
  out.clear();
  const int128 first = floor_div(int128(t) - size + slide, slide);
  const int128 last = floor_div(t, slide);
  for (int128 k = first; k <= last; ++k) {
    append_once(out, held(k * slide), [](std::int64_t a, std::int64_t b) { return a == b; });
  }
}

}  // namespace

std::vector<std::int64_t> hop_window_starts_for(std::int64_t t, std::int64_t size, std::int64_t slide) {
  std::vector<std::int64_t> out;
  hop_starts_into(t, size, slide, out);
  return out;
}

namespace sql {

void windows_for(const WindowShape& shape, std::int64_t t, std::vector<WindowBounds>& out) {
  out.clear();
  const auto same = [](const WindowBounds& a, const WindowBounds& b) { return a == b; };
  switch (shape.kind) {
    case WindowKind::tumble: {
      const std::int64_t start = held(floor_div(t, shape.size) * shape.size);
      out.push_back({start, held(int128(start) + shape.size)});
      return;
    }
    case WindowKind::hop: {
      const int128 first = floor_div(int128(t) - shape.size + shape.slide, shape.slide);
      const int128 last = floor_div(t, shape.slide);
      for (int128 k = first; k <= last; ++k) {
        const std::int64_t start = held(k * shape.slide);
        append_once(out, WindowBounds{start, held(int128(start) + shape.size)}, same);
      }
      return;
    }
    case WindowKind::cumulate: {
      const std::int64_t start = held(floor_div(t, shape.size) * shape.size);
      const std::int64_t steps = shape.size / shape.slide;
      // The first end past t; start <= t always, held or not.
      for (int128 i = floor_div(int128(t) - start, shape.slide) + 1; i <= steps; ++i) {
        append_once(out, WindowBounds{start, held(int128(start) + i * shape.slide)}, same);
      }
      return;
    }
  }
}

}  // namespace sql

}  // namespace rivul
