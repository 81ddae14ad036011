#pragma once

#include <cstdint>
#include <string_view>

// Coordinator, orchestration and worker metrics in the global registry. A
// helper that changes two metrics changes them one after the other, not
// together.

namespace rivul::metrics::coordinator {

void job_submitted();
void job_completed_ok();
void job_failed();
void job_cancelled();
void worker_registered(std::uint32_t slots);
void worker_lost(std::uint32_t slots, std::uint32_t slots_in_use);
// A worker re-registered with a new session: capacity moves by the slot
// difference and the old session's slots in use are released.
void worker_session_replaced(std::uint32_t old_slots, std::uint32_t old_slots_in_use, std::uint32_t new_slots);
// Slots charged on or given back by worker sessions whose gauges are not settled.
void slots_charged(std::uint32_t slots);
void slots_released(std::uint32_t slots);
// A plugin library put into a Deploy with its bytes, or as a reference by hash.
void plugin_bytes_shipped(std::uint64_t bytes);
void plugin_ship_deduped();

}  // namespace rivul::metrics::coordinator

namespace rivul::metrics::orch {

void ha_recovery_failed_inc();
void coordinator_handshake_failed();
void malformed_frame();
void protocol_mismatch();
void subtask_redeployed();
void rescale_cutover_deploy();
void rescale_request_accepted();
void rescale_request_rejected();
// frame_class is "control" or "bulk"; reason is the outbound queue's stop reason.
void outbound_frames_discarded(std::string_view frame_class, std::string_view reason, std::uint64_t count);
// Outcomes: "accepted", "rejected", "idle", "cooldown", "mid_rescale", "no_bounds".
void autoscaler_decision(const char* outcome);

}  // namespace rivul::metrics::orch

namespace rivul::metrics::worker {

void subtask_started();
void subtask_completed_ok();
void subtask_failed();
void slots_capacity_set(std::uint32_t slots);
// A coordinator frame dropped by the epoch fence.
void fenced_frame();

}  // namespace rivul::metrics::worker
