/*
 * Declares free functions through which state code reports snapshots, restores, key counts, state
 * sizes and remote loads, passing plain values without handling a metric object.
 */
#pragma once

#include <cstdint>
#include <string_view>

// State backend metrics in the global registry.
namespace rivul::metrics::state {

void snapshot_completed(std::string_view backend, std::uint64_t bytes, std::uint64_t duration_ns);
void restore_completed(std::string_view backend, std::uint64_t duration_ns);
void restore_keys_dropped(std::string_view backend, std::uint64_t count);
void keyed_keys_set(std::string_view backend, std::int64_t count);
// Takes a job id and no backend name, so the figures of separate backends cannot be told apart
// here.
void job_state_bytes_set(std::uint64_t job_id, std::int64_t bytes);
void job_state_reporting_backends_set(std::uint64_t job_id, std::int64_t count);

}  // namespace rivul::metrics::state

namespace rivul::metrics::disagg {

void remote_load_observe(std::uint64_t latency_ns);
void hot_hit();
void hot_evicted();
void hot_resident_bytes_set(std::uint64_t bytes);

}  // namespace rivul::metrics::disagg
