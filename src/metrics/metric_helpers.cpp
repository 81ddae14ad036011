// The recording helpers. Metrics whose full name is fixed are looked up once
// and the reference kept (it never dangles); names that carry a caller's
// label value are looked up per call, on paths that run per event, not per
// record.

#include <string>

#include "metrics/checkpoint_metrics.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/network_metrics.h"
#include "metrics/op_metrics.h"
#include "metrics/sql_metrics.h"
#include "metrics/state_metrics.h"

namespace rivul::metrics {

namespace {

MetricsRegistry& global() { return MetricsRegistry::global(); }

// Helpers with a fixed name call this from a function-local static, so the lookup happens on their
// first call. Such a static is initialised once even when threads race, and again on the next call
// if the lookup threw.
Counter& counter(std::string_view n) { return global().counter(n); }
Gauge& gauge(std::string_view n) { return global().gauge(n); }
Histogram& histogram(std::string_view n) { return global().histogram(n); }

// The two directions share a base and differ only in the label: rivul_net_bridge_bytes_total
// becomes rivul_net_bridge_bytes_total{direction="sink"} here, and source_name writes "source" in
// its place.
std::string sink_name(std::string_view base) { return labeled_name(base, {{"direction", "sink"}}); }
std::string source_name(std::string_view base) { return labeled_name(base, {{"direction", "source"}}); }
std::string backend_name(std::string_view base, std::string_view backend) {
  return labeled_name(base, {{"backend", backend}});
}
std::string job_name(std::string_view base, std::uint64_t job_id) {
  // Label holds views, so the digits need an owner that outlives the labeled_name call. Job 7 with
  // base rivul_state_job_bytes gives rivul_state_job_bytes{job_id="7"}.
  const std::string id = std::to_string(job_id);
  return labeled_name(base, {{"job_id", id}});
}

}  // namespace

namespace op {
// The information sits in the labels and the value is a constant 1, so repeating a call changes
// nothing. A different node or uid makes another name and leaves the earlier gauge as it was.
void op_info_set(MetricsRegistry* registry, std::uint64_t op_id, std::string_view node, std::string_view uid) {
  // A null registry means no recording here, whereas barrier_aligned falls back to the global one.
  // An empty uid is still recorded, as uid="".
  if (registry == nullptr || node.empty()) return;
  const std::string id = std::to_string(op_id);
  // op_metric_name can write only the op_id label, so this name is built directly: op_id 3, node
  // "n1" and uid "map" give rivul_op_info{op_id="3",node="n1",uid="map"}.
  registry->gauge(labeled_name("rivul_op_info", {{"op_id", id}, {"node", node}, {"uid", uid}})).set(1);
}
}  // namespace op

namespace ckpt {
void barrier_aligned(MetricsRegistry* registry, std::uint64_t op_id, std::uint64_t wait_ns) {
  MetricsRegistry& r = registry != nullptr ? *registry : global();
  r.counter(op_metric_name(op_measure::barrier_alignments_total, op_id)).inc();
  // A double holds integers exactly up to 2^53, which is about 104 days in nanoseconds; longer
  // waits are rounded.
  r.histogram(op_metric_name(op_measure::barrier_align_wait_ns, op_id)).observe(static_cast<double>(wait_ns));
}

void triggered() {
  static Counter& c = counter(name::ckpt_triggered_total);
  c.inc();
}

void failed() {
  static Counter& c = counter(name::ckpt_failed_total);
  c.inc();
}

void completed(std::uint64_t duration_ms) {
  static Counter& c = counter(name::ckpt_completed_total);
  // Histogram's default bounds start at 1000, so in milliseconds everything up to one second would
  // share the first bucket. With these bounds 300 ms falls in the bucket that ends at 500, and
  // anything above 60000 goes to the overflow bucket.
  static Histogram& h = global().histogram(
      name::ckpt_duration_ms, {10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000});
  c.inc();
  h.observe(static_cast<double>(duration_ms));
}
}  // namespace ckpt

namespace net {
// The label value comes from the caller, so the name is built on each call. The pointer is
// converted to a string_view and must not be null.
void connect_attempt(const char* direction) {
  counter(labeled_name(name::net_bridge_connect_attempts_total, {{"direction", direction}})).inc();
}

void reconnect(const char* direction) {
  counter(labeled_name(name::net_bridge_reconnects_total, {{"direction", direction}})).inc();
}

void close_send() {
  static Counter& c = counter(sink_name(name::net_bridge_close_send_total));
  c.inc();
}

void send_error() {
  static Counter& c = counter(sink_name(name::net_bridge_send_errors_total));
  c.inc();
}

void bytes_sent_inc(std::uint64_t bytes) {
  static Counter& c = counter(sink_name(name::net_bridge_bytes_total));
  c.inc(bytes);
}

void records_sent_inc(std::uint64_t records) {
  static Counter& c = counter(sink_name(name::net_bridge_records_total));
  c.inc(records);
}

void credit_exhaustion() {
  static Counter& c = counter(sink_name(name::net_bridge_credit_exhaustion_total));
  c.inc();
}

void recv_error() {
  static Counter& c = counter(source_name(name::net_bridge_recv_errors_total));
  c.inc();
}

void peer_refused() {
  static Counter& c = counter(source_name(name::net_bridge_refused_peers_total));
  c.inc();
}

void bytes_received_inc(std::uint64_t bytes) {
  static Counter& c = counter(source_name(name::net_bridge_bytes_total));
  c.inc(bytes);
}

void records_received_inc(std::uint64_t records) {
  static Counter& c = counter(source_name(name::net_bridge_records_total));
  c.inc(records);
}
}  // namespace net

namespace state {
// The three updates are separate, so a reader between them can see the snapshot counted but its
// bytes not yet added. Two snapshots of 100 and 300 bytes leave 2 and 400, a mean of 200.
void snapshot_completed(std::string_view backend, std::uint64_t bytes, std::uint64_t duration_ns) {
  counter(backend_name(name::state_snapshot_total, backend)).inc();
  counter(backend_name(name::state_snapshot_bytes_sum, backend)).inc(bytes);
  histogram(backend_name(name::state_snapshot_duration_ns, backend)).observe(static_cast<double>(duration_ns));
}

void restore_completed(std::string_view backend, std::uint64_t duration_ns) {
  counter(backend_name(name::state_restore_total, backend)).inc();
  histogram(backend_name(name::state_restore_duration_ns, backend)).observe(static_cast<double>(duration_ns));
}

void restore_keys_dropped(std::string_view backend, std::uint64_t count) {
  counter(backend_name(name::state_restore_keys_dropped_total, backend)).inc(count);
}

// The new level replaces the old one, so the caller passes the whole count for the backend, not a
// change; with several callers for one backend the last one wins.
void keyed_keys_set(std::string_view backend, std::int64_t count) {
  gauge(backend_name(name::state_keyed_keys, backend)).set(count);
}

void job_state_bytes_set(std::uint64_t job_id, std::int64_t bytes) {
  gauge(job_name(name::state_job_bytes, job_id)).set(bytes);
}

void job_state_reporting_backends_set(std::uint64_t job_id, std::int64_t count) {
  gauge(job_name(name::state_job_reporting_backends, job_id)).set(count);
}
}  // namespace state

namespace disagg {
void remote_load_observe(std::uint64_t latency_ns) {
  static Counter& c = counter(name::disagg_remote_loads_total);
  static Histogram& h = histogram(name::disagg_remote_load_latency_ns);
  c.inc();
  h.observe(static_cast<double>(latency_ns));
}
void hot_hit() {
  static Counter& c = counter(name::disagg_remote_hot_hits_total);
  c.inc();
}
void hot_evicted() {
  static Counter& c = counter(name::disagg_hot_evictions_total);
  c.inc();
}
void hot_resident_bytes_set(std::uint64_t bytes) {
  static Gauge& g = gauge(name::disagg_hot_resident_bytes);
  // Gauge is signed, so the value survives the cast only up to 2^63-1 bytes.
  g.set(static_cast<std::int64_t>(bytes));
}
}  // namespace disagg

namespace sql {
namespace {
// Takes the metrics by reference because they differ between callers: a static in here would be
// bound by the first caller and then used for parse, bind, plan and optimize alike.
void count_and_observe(Counter& c, Histogram& h, std::uint64_t duration_ns) {
  c.inc();
  h.observe(static_cast<double>(duration_ns));
}
}  // namespace

// Leaves sql_parses_total and the duration histogram alone, so those cover only parses reported
// through parse_completed; bind and optimize split the same way.
void parse_failed() {
  static Counter& c = counter(name::sql_parse_errors_total);
  c.inc();
}

void parse_completed(std::uint64_t duration_ns) {
  static Counter& c = counter(name::sql_parses_total);
  static Histogram& h = histogram(name::sql_parse_duration_ns);
  count_and_observe(c, h, duration_ns);
}

void bind_completed(std::uint64_t duration_ns) {
  static Counter& c = counter(name::sql_binds_total);
  static Histogram& h = histogram(name::sql_bind_duration_ns);
  count_and_observe(c, h, duration_ns);
}

void bind_failed() {
  static Counter& c = counter(name::sql_bind_errors_total);
  c.inc();
}

void physical_plan_completed(std::uint64_t duration_ns) {
  static Counter& c = counter(name::sql_physical_plans_total);
  static Histogram& h = histogram(name::sql_physical_plan_duration_ns);
  count_and_observe(c, h, duration_ns);
}

void unbounded_state_override() {
  static Counter& c = counter(name::sql_unbounded_state_overrides_total);
  c.inc();
}

void optimize_failed() {
  static Counter& c = counter(name::sql_optimize_errors_total);
  c.inc();
}

void optimize_completed(std::uint64_t duration_ns) {
  static Counter& c = counter(name::sql_optimizes_total);
  static Histogram& h = histogram(name::sql_optimize_duration_ns);
  count_and_observe(c, h, duration_ns);
}
}  // namespace sql

namespace coordinator {
namespace {
// Several helpers raise and lower this level, and the accessor gives them the same gauge. Being a
// function static, it is looked up on first use and not during static initialisation.
Gauge& jobs_running() {
  static Gauge& g = gauge(name::coordinator_jobs_running);
  return g;
}
Gauge& workers_registered() {
  static Gauge& g = gauge(name::coordinator_workers_registered);
  return g;
}
Gauge& slots_capacity() {
  static Gauge& g = gauge(name::coordinator_slots_capacity);
  return g;
}
Gauge& slots_in_use() {
  static Gauge& g = gauge(name::coordinator_slots_in_use);
  return g;
}
}  // namespace

// Each submission needs exactly one later call of job_completed_ok, job_failed or job_cancelled to
// bring the gauge back: three submissions, one completion and one failure leave 1. The gauge is
// signed, so a surplus end shows as a negative level.
void job_submitted() {
  static Counter& c = counter(name::coordinator_jobs_submitted_total);
  c.inc();
  jobs_running().add(1);
}

void job_completed_ok() {
  static Counter& c = counter(name::coordinator_jobs_completed_total);
  c.inc();
  jobs_running().sub(1);
}

void job_failed() {
  static Counter& c = counter(name::coordinator_jobs_failed_total);
  c.inc();
  jobs_running().sub(1);
}

void job_cancelled() {
  static Counter& c = counter(name::coordinator_jobs_cancelled_total);
  c.inc();
  jobs_running().sub(1);
}

void worker_registered(std::uint32_t slots) {
  workers_registered().add(1);
  slots_capacity().add(slots);
}

// A last parameter named slots_in_use would hide the accessor called below. Losing a worker with 4
// slots, 3 of them in use, lowers the three gauges by 1, 4 and 3. Slots already passed to
// slots_released must not be included, or they are subtracted twice.
void worker_lost(std::uint32_t slots, std::uint32_t slots_in_use_count) {
  static Counter& c = counter(name::coordinator_workers_lost_total);
  c.inc();
  workers_registered().sub(1);
  slots_capacity().sub(slots);
  slots_in_use().sub(slots_in_use_count);
}

void worker_session_replaced(std::uint32_t old_slots, std::uint32_t old_slots_in_use, std::uint32_t new_slots) {
  // Both operands are widened to signed before subtracting: going from 8 slots to 4 adds -4, while
  // the unsigned 32-bit difference would be 4294967292. The registered count stays, since the
  // worker is the same.
  slots_capacity().add(static_cast<std::int64_t>(new_slots) - static_cast<std::int64_t>(old_slots));
  slots_in_use().sub(old_slots_in_use);
}

void slots_charged(std::uint32_t slots) { slots_in_use().add(slots); }
void slots_released(std::uint32_t slots) { slots_in_use().sub(slots); }

void plugin_bytes_shipped(std::uint64_t bytes) {
  static Counter& c = counter(name::coordinator_plugin_bytes_shipped_total);
  c.inc(bytes);
}

void plugin_ship_deduped() {
  static Counter& c = counter(name::coordinator_plugin_ships_deduped_total);
  c.inc();
}
}  // namespace coordinator

namespace orch {
void ha_recovery_failed_inc() {
  static Counter& c = counter(name::ha_recovery_failed_total);
  c.inc();
}

void coordinator_handshake_failed() {
  static Counter& c = counter(name::coordinator_handshake_failures_total);
  c.inc();
}

void malformed_frame() {
  static Counter& c = counter(name::malformed_frames_total);
  c.inc();
}

void protocol_mismatch() {
  static Counter& c = counter(name::protocol_mismatches_total);
  c.inc();
}

void subtask_redeployed() {
  static Counter& c = counter(name::coordinator_subtask_redeploys_total);
  c.inc();
}

void rescale_cutover_deploy() {
  static Counter& c = counter(name::rescale_cutover_deploys_total);
  c.inc();
}

void rescale_request_accepted() {
  static Counter& c = counter(labeled_name(name::rescale_requests_total, {{"result", "accepted"}}));
  c.inc();
}

void rescale_request_rejected() {
  static Counter& c = counter(labeled_name(name::rescale_requests_total, {{"result", "rejected"}}));
  c.inc();
}

// The label order is part of the name, so class stays before reason. One call adds the whole batch
// of count frames.
void outbound_frames_discarded(std::string_view frame_class, std::string_view reason, std::uint64_t count) {
  counter(labeled_name(name::coordinator_outbound_frames_discarded_total,
                       {{"class", frame_class}, {"reason", reason}}))
      .inc(count);
}

void autoscaler_decision(const char* outcome) {
  counter(labeled_name(name::autoscaler_decisions_total, {{"outcome", outcome}})).inc();
}
}  // namespace orch

namespace worker {
namespace {
// The gauges can be statics here because both callers lower the same two; the counter differs, so
// it is passed in. A subtask counts as one slot, as in subtask_started, so each start needs
// exactly one end.
void subtask_ended(Counter& c) {
  static Gauge& running = gauge(name::worker_subtasks_running);
  static Gauge& slots = gauge(name::worker_slots_in_use);
  c.inc();
  running.sub(1);
  slots.sub(1);
}
}  // namespace

void subtask_started() {
  static Counter& c = counter(name::worker_subtasks_started_total);
  static Gauge& running = gauge(name::worker_subtasks_running);
  static Gauge& slots = gauge(name::worker_slots_in_use);
  c.inc();
  running.add(1);
  slots.add(1);
}

void subtask_completed_ok() {
  static Counter& c = counter(name::worker_subtasks_completed_total);
  subtask_ended(c);
}

void subtask_failed() {
  static Counter& c = counter(name::worker_subtasks_failed_total);
  subtask_ended(c);
}

void slots_capacity_set(std::uint32_t slots) {
  static Gauge& g = gauge(name::worker_slots_capacity);
  // An absolute level, unlike the coordinator's capacity gauge, which moves by differences.
  g.set(slots);
}

void fenced_frame() {
  static Counter& c = counter(name::worker_fenced_frames_total);
  c.inc();
}
}  // namespace worker

}  // namespace rivul::metrics
