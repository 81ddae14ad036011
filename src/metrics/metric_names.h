/*
 * Holds the spelling of the metric names and declares the functions that add labels to them. The
 * whole text, label list included, identifies a metric, so code that records one and code that
 * looks it up must build it the same way. Measures are fragments: op_metric_name and
 * ttl_metric_name put a prefix before them and an op_id label after. The constants in name are
 * complete and go to the registry as they are or, where labels are needed, through labeled_name
 * first. The constants are inline, so the translation units that include them share one
 * definition.
 */
#pragma once

// Metric names. A full name is "rivul_", an area, "_", a measure and an
// optional label list written into the name: {key="value",key="value"}.
// Label values go in verbatim and ids as unsigned decimals; the names are an
// external interface, exported exactly as built here.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace rivul::metrics {

// Views only: key and value must stay alive until labeled_name returns, which copies them into the
// result. A number turned into text for a label needs an owner for that long.
struct Label {
  std::string_view key;
  std::string_view value;
};

// base{k1="v1",k2="v2"}; with no labels, the base alone.
std::string labeled_name(std::string_view base, std::initializer_list<Label> labels);

// "rivul_op_" + measure + {op_id="<id>"}.
std::string op_metric_name(const char* measure, std::uint64_t op_id);

// rivul_rescale_state_transitions_total{from="<from>",to="<to>"}.
std::string rescale_state_transition_name(const char* from, const char* to);

namespace state {
// "rivul_state_ttl_" + measure + {op_id="<id>"}.
std::string ttl_metric_name(const char* measure, std::uint64_t op_id);
}  // namespace state

namespace source {
// rivul_source_malformed_lines_total{op_id="<id>"}: the lines a line source
// dropped because they hold no record of its format.
std::string malformed_lines_name(std::uint64_t op_id);
}  // namespace source

// Measures of per-operator metrics, for op_metric_name.
namespace op_measure {
// Passing this to op_metric_name gives a name with op_id alone, such as rivul_op_info{op_id="3"};
// op_info_set writes the full name itself to add node and uid.
inline constexpr char info[] = "info";
// op_metric_name(records_in_total, 3) gives rivul_op_records_in_total{op_id="3"}.
inline constexpr char records_in_total[] = "records_in_total";
inline constexpr char records_out_total[] = "records_out_total";
inline constexpr char side_output_records_total[] = "side_output_records_total";
inline constexpr char process_latency_ns[] = "process_latency_ns";
inline constexpr char watermark_ms[] = "watermark_ms";
inline constexpr char barrier_alignments_total[] = "barrier_alignments_total";
// A histogram that barrier_aligned records together with barrier_alignments_total, one observation
// per alignment, in nanoseconds.
inline constexpr char barrier_align_wait_ns[] = "barrier_align_wait_ns";
inline constexpr char barrier_forced_alignments_total[] = "barrier_forced_alignments_total";
inline constexpr char bytes_sent_total[] = "bytes_sent_total";
inline constexpr char bytes_received_total[] = "bytes_received_total";
inline constexpr char records_dropped_total[] = "records_dropped_total";
inline constexpr char async_lookup_hits_total[] = "async_lookup_hits_total";
inline constexpr char join_matches_total[] = "join_matches_total";
inline constexpr char input_depth[] = "input_depth";
inline constexpr char input_capacity[] = "input_capacity";
inline constexpr char input_depth_high_water[] = "input_depth_high_water";
}  // namespace op_measure

// Measures of the state time-to-live gauges, for state::ttl_metric_name.
namespace ttl_measure {
// ttl_metric_name(tracked_keys, 3) gives rivul_state_ttl_tracked_keys{op_id="3"}.
inline constexpr char tracked_keys[] = "tracked_keys";
inline constexpr char expired_total[] = "expired_total";  // a gauge holding a running total
}  // namespace ttl_measure

// Rescale states as they appear in transition labels.
namespace rescale_state {
// These are label values, so the capitals matter: rescale_state_transition_name(preparing,
// draining) gives rivul_rescale_state_transitions_total{from="Preparing",to="Draining"}, and a
// change of spelling starts a new metric.
inline constexpr char preparing[] = "Preparing";
inline constexpr char draining[] = "Draining";
inline constexpr char cutting_over[] = "CuttingOver";
inline constexpr char complete[] = "Complete";
inline constexpr char aborted[] = "Aborted";
}  // namespace rescale_state

// Full names without labels. Labels noted in comments.
namespace name {
// Execution memory budget gauges, label root_op_id.
inline constexpr char execution_memory_used_bytes[] = "rivul_execution_memory_used_bytes";
inline constexpr char execution_memory_peak_bytes[] = "rivul_execution_memory_peak_bytes";
// In MemoryBudget a limit of 0 means unlimited, not an empty budget.
inline constexpr char execution_memory_limit_bytes[] = "rivul_execution_memory_limit_bytes";
inline constexpr char execution_memory_refused[] = "rivul_execution_memory_refused";
// The category is part of the name here, not a label. The four names match the values of
// MemoryCategory, state, queue, arrow and checkpoint, so a new category needs a name of its own.
inline constexpr char execution_memory_state_bytes[] = "rivul_execution_memory_state_bytes";
inline constexpr char execution_memory_queue_bytes[] = "rivul_execution_memory_queue_bytes";
inline constexpr char execution_memory_arrow_bytes[] = "rivul_execution_memory_arrow_bytes";
inline constexpr char execution_memory_checkpoint_bytes[] = "rivul_execution_memory_checkpoint_bytes";

// Data plane bridges, label direction ("sink" or "source").
inline constexpr char net_bridge_connect_attempts_total[] = "rivul_net_bridge_connect_attempts_total";
// The caller of net::reconnect supplies the direction, as for connect attempts; the helpers for
// the other bridge names fix it.
inline constexpr char net_bridge_reconnects_total[] = "rivul_net_bridge_reconnects_total";
// net::close_send records this with direction "sink" only, and so do the helpers for send errors
// and credit exhaustion.
inline constexpr char net_bridge_close_send_total[] = "rivul_net_bridge_close_send_total";
inline constexpr char net_bridge_send_errors_total[] = "rivul_net_bridge_send_errors_total";
// Shared by both directions, as is the records name below: "sink" holds what was sent and "source"
// what was received, so a sum over the label mixes the two.
inline constexpr char net_bridge_bytes_total[] = "rivul_net_bridge_bytes_total";
inline constexpr char net_bridge_records_total[] = "rivul_net_bridge_records_total";
inline constexpr char net_bridge_credit_exhaustion_total[] = "rivul_net_bridge_credit_exhaustion_total";
inline constexpr char net_bridge_recv_errors_total[] = "rivul_net_bridge_recv_errors_total";
inline constexpr char net_bridge_refused_peers_total[] = "rivul_net_bridge_refused_peers_total";

// Checkpoints.
inline constexpr char ckpt_triggered_total[] = "rivul_ckpt_triggered_total";
inline constexpr char ckpt_failed_total[] = "rivul_ckpt_failed_total";
inline constexpr char ckpt_completed_total[] = "rivul_ckpt_completed_total";
// In milliseconds, unlike the state and SQL durations, which are in nanoseconds; ckpt::completed
// supplies bucket bounds to match, from 10 to 60000.
inline constexpr char ckpt_duration_ms[] = "rivul_ckpt_duration_ms";
inline constexpr char ckpt_restore_ns[] = "rivul_ckpt_restore_ns";
inline constexpr char ckpt_subtask_snapshot_ack_total[] = "rivul_ckpt_subtask_snapshot_ack_total";
inline constexpr char ckpt_subtask_snapshot_failure_total[] = "rivul_ckpt_subtask_snapshot_failure_total";
inline constexpr char ckpt_last_completed_unix_seconds[] = "rivul_ckpt_last_completed_unix_seconds";
inline constexpr char ckpt_adaptive_switch_total[] = "rivul_ckpt_adaptive_switch_total";
inline constexpr char ckpt_mode_total[] = "rivul_ckpt_mode_total";  // label mode

// State backends, label backend unless noted.
inline constexpr char state_snapshot_total[] = "rivul_state_snapshot_total";
// Dividing it by state_snapshot_total for the same backend gives the mean snapshot size.
inline constexpr char state_snapshot_bytes_sum[] = "rivul_state_snapshot_bytes_sum";  // a counter
inline constexpr char state_snapshot_duration_ns[] = "rivul_state_snapshot_duration_ns";
inline constexpr char state_restore_total[] = "rivul_state_restore_total";
inline constexpr char state_restore_duration_ns[] = "rivul_state_restore_duration_ns";
// Counts keys, not restores: one restore_keys_dropped call can add many.
inline constexpr char state_restore_keys_dropped_total[] = "rivul_state_restore_keys_dropped_total";
inline constexpr char state_keyed_keys[] = "rivul_state_keyed_keys";
inline constexpr char state_job_bytes[] = "rivul_state_job_bytes";                            // label job_id
inline constexpr char state_job_reporting_backends[] = "rivul_state_job_reporting_backends";  // label job_id

// Remote-read state.
inline constexpr char disagg_remote_loads_total[] = "rivul_disagg_remote_loads_total";
// A histogram that gets one observation per increment of disagg_remote_loads_total in
// remote_load_observe; hot_hit counts elsewhere and does not enter it.
inline constexpr char disagg_remote_load_latency_ns[] = "rivul_disagg_remote_load_latency_ns";
inline constexpr char disagg_remote_hot_hits_total[] = "rivul_disagg_remote_hot_hits_total";
inline constexpr char disagg_hot_evictions_total[] = "rivul_disagg_hot_evictions_total";
// A gauge of the current level, overwritten on each update; hot_evicted does not lower it.
inline constexpr char disagg_hot_resident_bytes[] = "rivul_disagg_hot_resident_bytes";

// SQL.
inline constexpr char sql_parse_errors_total[] = "rivul_sql_parse_errors_total";
// Completed parses only, since parse_failed increments just the error counter. The share of
// failures is errors / (errors + parses): 1 error and 9 parses make 10 percent.
inline constexpr char sql_parses_total[] = "rivul_sql_parses_total";
inline constexpr char sql_parse_duration_ns[] = "rivul_sql_parse_duration_ns";
inline constexpr char sql_binds_total[] = "rivul_sql_binds_total";
inline constexpr char sql_bind_duration_ns[] = "rivul_sql_bind_duration_ns";
inline constexpr char sql_bind_errors_total[] = "rivul_sql_bind_errors_total";
// This step has a count and a duration but no error name here, unlike parse, bind and optimize.
inline constexpr char sql_physical_plans_total[] = "rivul_sql_physical_plans_total";
inline constexpr char sql_physical_plan_duration_ns[] = "rivul_sql_physical_plan_duration_ns";
inline constexpr char sql_optimize_errors_total[] = "rivul_sql_optimize_errors_total";
inline constexpr char sql_optimizes_total[] = "rivul_sql_optimizes_total";
inline constexpr char sql_optimize_duration_ns[] = "rivul_sql_optimize_duration_ns";
inline constexpr char sql_unbounded_state_overrides_total[] = "rivul_sql_unbounded_state_overrides_total";

// Coordinator.
inline constexpr char coordinator_jobs_submitted_total[] = "rivul_coordinator_jobs_submitted_total";
// Completed, failed and cancelled are the three ends of a job; the helper for each also lowers
// coordinator_jobs_running by one.
inline constexpr char coordinator_jobs_completed_total[] = "rivul_coordinator_jobs_completed_total";
inline constexpr char coordinator_jobs_failed_total[] = "rivul_coordinator_jobs_failed_total";
inline constexpr char coordinator_jobs_cancelled_total[] = "rivul_coordinator_jobs_cancelled_total";
inline constexpr char coordinator_jobs_running[] = "rivul_coordinator_jobs_running";
inline constexpr char coordinator_workers_registered[] = "rivul_coordinator_workers_registered";
// worker_lost increments this and lowers coordinator_workers_registered; worker_session_replaced
// changes neither.
inline constexpr char coordinator_workers_lost_total[] = "rivul_coordinator_workers_lost_total";
inline constexpr char coordinator_slots_capacity[] = "rivul_coordinator_slots_capacity";
// Capacity minus this is the number of free slots, apart from the moments when a helper has
// changed one gauge and not yet the other.
inline constexpr char coordinator_slots_in_use[] = "rivul_coordinator_slots_in_use";
inline constexpr char coordinator_handshake_failures_total[] = "rivul_coordinator_handshake_failures_total";
// Proven handshakes refused because the replay window held its most nonces.
inline constexpr char coordinator_replay_window_full_total[] = "rivul_coordinator_replay_window_full_total";
inline constexpr char coordinator_subtask_redeploys_total[] = "rivul_coordinator_subtask_redeploys_total";
// The labels are written class first, then reason; swapping them would make a different name.
inline constexpr char coordinator_outbound_frames_discarded_total[] =
    "rivul_coordinator_outbound_frames_discarded_total";  // labels class, reason
inline constexpr char coordinator_job_restarts_total[] = "rivul_coordinator_job_restarts_total";
inline constexpr char coordinator_worker_connections_refused_total[] =
    "rivul_coordinator_worker_connections_refused_total";
inline constexpr char coordinator_submit_plugin_cache_hits_total[] =
    "rivul_coordinator_submit_plugin_cache_hits_total";
inline constexpr char coordinator_submit_preflight_refusals_total[] =
    "rivul_coordinator_submit_preflight_refusals_total";
// This adds up bytes while the deduplicated counter below adds up ships, so the two cannot be
// compared directly.
inline constexpr char coordinator_plugin_bytes_shipped_total[] = "rivul_coordinator_plugin_bytes_shipped_total";
inline constexpr char coordinator_plugin_ships_deduped_total[] = "rivul_coordinator_plugin_ships_deduped_total";

// Process-wide protocol counters, without an area.
inline constexpr char malformed_frames_total[] = "rivul_malformed_frames_total";
inline constexpr char protocol_mismatches_total[] = "rivul_protocol_mismatches_total";
inline constexpr char unknown_control_frames_total[] = "rivul_unknown_control_frames_total";
inline constexpr char client_connections_refused_total[] = "rivul_client_connections_refused_total";

// High availability and in-doubt commits.
inline constexpr char ha_recovery_failed_total[] = "rivul_ha_recovery_failed_total";
inline constexpr char ha_recovered_jobs_total[] = "rivul_ha_recovered_jobs_total";
inline constexpr char ha_recovery_skipped_plugin_total[] = "rivul_ha_recovery_skipped_plugin_total";
inline constexpr char recovery_in_doubt_resolved_total[] = "rivul_recovery_in_doubt_resolved_total";
inline constexpr char recovery_in_doubt_unresolved_total[] = "rivul_recovery_in_doubt_unresolved_total";

// Rescale and autoscaler.
inline constexpr char rescale_cutover_deploys_total[] = "rivul_rescale_cutover_deploys_total";
// One name for both outcomes, with result "accepted" or "rejected"; add the two to get the
// requests reported.
inline constexpr char rescale_requests_total[] = "rivul_rescale_requests_total";  // label result
inline constexpr char rescale_aborts_total[] = "rivul_rescale_aborts_total";
// rescale_state_transition_name builds the labelled form, with from and to taken from the values
// in rescale_state.
inline constexpr char rescale_state_transitions_total[] = "rivul_rescale_state_transitions_total";  // from, to
inline constexpr char autoscaler_decisions_total[] = "rivul_autoscaler_decisions_total";  // label outcome
inline constexpr char autoscaler_ticks_total[] = "rivul_autoscaler_ticks_total";

// Worker.
inline constexpr char worker_subtasks_started_total[] = "rivul_worker_subtasks_started_total";
inline constexpr char worker_subtasks_completed_total[] = "rivul_worker_subtasks_completed_total";
inline constexpr char worker_subtasks_failed_total[] = "rivul_worker_subtasks_failed_total";
// Moves in step with worker_slots_in_use: subtask_started raises both by one, and either way of
// ending lowers both by one.
inline constexpr char worker_subtasks_running[] = "rivul_worker_subtasks_running";
inline constexpr char worker_slots_in_use[] = "rivul_worker_slots_in_use";
// Set to an absolute number by slots_capacity_set, so a repeated call does not add up.
inline constexpr char worker_slots_capacity[] = "rivul_worker_slots_capacity";
inline constexpr char worker_fenced_frames_total[] = "rivul_worker_fenced_frames_total";
inline constexpr char worker_plugin_gate_refusals_total[] = "rivul_worker_plugin_gate_refusals_total";

// OTLP export.
inline constexpr char otlp_exports_total[] = "rivul_otlp_exports_total";
inline constexpr char otlp_export_failures_total[] = "rivul_otlp_export_failures_total";
inline constexpr char otlp_spans_dropped_total[] = "rivul_otlp_spans_dropped_total";
}  // namespace name

}  // namespace rivul::metrics
