#pragma once

// A benchmark that gives each piece of input to the operator and then to its
// reference in turn, adding up the time of each apart.

#include <chrono>
#include <cstdint>

#include "bench_rows.h"

namespace rivul::bench {

struct SideBySide {
  double ours = 0;    // seconds
  double theirs = 0;  // seconds

  template <typename Ours, typename Theirs>
  void run(Ours&& a, Theirs&& b) {
    const auto t0 = std::chrono::steady_clock::now();
    a();
    const auto t1 = std::chrono::steady_clock::now();
    b();
    const auto t2 = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
};

}  // namespace rivul::bench
