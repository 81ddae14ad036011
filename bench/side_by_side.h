#pragma once

// A benchmark that gives each piece of input to the operator and then to its
// reference in turn, adding up the time of each apart.

#include <chrono>
#include <cstdint>

#include "core/stream_element.h"
#include "sql/rows/row.h"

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

// An output that counts the rows of the batches it is given.
inline Emitter<sql::Row> counting_output(std::int64_t& rows) {
  return Emitter<sql::Row>([&rows](StreamElement<sql::Row> e) {
    if (e.is_data()) rows += std::int64_t(e.batch().size());
    return true;
  });
}

}  // namespace rivul::bench
