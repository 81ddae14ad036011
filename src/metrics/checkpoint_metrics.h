#pragma once

#include <cstdint>

namespace rivul {
class MetricsRegistry;
}

namespace rivul::metrics::ckpt {

// One barrier alignment of an operator and how long it waited. A null
// registry records into the global one.
void barrier_aligned(MetricsRegistry* registry, std::uint64_t op_id, std::uint64_t wait_ns);

void triggered();
void failed();
// Counts a completed checkpoint and observes its duration in milliseconds.
void completed(std::uint64_t duration_ms);

}  // namespace rivul::metrics::ckpt
