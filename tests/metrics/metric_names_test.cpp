/*
 * Pins the metric names that helpers, constants and name builders produce by comparing them with
 * literal strings. The helper tests take a snapshot of a registry, run one action, take another
 * and compare the difference as a map, so a stray extra metric fails just as a missing or misnamed
 * one does. The large helper table runs against the process-wide registry, whose values outlive a
 * single test, so those checks look at changes and not at totals. The name tests record nothing:
 * they build strings, compare them, and check the prefix, the characters and the suffix that goes
 * with the metric's kind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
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

// Every metric of a registry as "C name" / "G name" / "H name" -> value
// (histograms: their count).
std::map<std::string, std::int64_t> flatten(const MetricsRegistry::Snapshot& s) {
  // The letter in front keeps a counter and a gauge of the same name as two entries, since the
  // registry lets kinds share a name. A histogram shrinks to its count, so the maps show that a
  // duration was observed but not which value it had. The ordered map also makes comparisons
  // independent of the order in which a snapshot lists its metrics.
  std::map<std::string, std::int64_t> out;
  // Counters are unsigned and gauges signed; casting to a signed type lets one map hold both and
  // lets changes() subtract without wrapping below zero.
  for (const auto& [n, v] : s.counters) out["C " + n] = static_cast<std::int64_t>(v);
  for (const auto& [n, v] : s.gauges) out["G " + n] = v;
  for (const auto& h : s.histograms) out["H " + h.name] = static_cast<std::int64_t>(h.count);
  return out;
}

// What one action did to a registry: every metric it created or changed,
// with the change.
std::map<std::string, std::int64_t> changes(MetricsRegistry& r, const std::function<void()>& action) {
  // This has to be a copy taken before the action runs. Only then can changes() tell a metric the
  // action created from one that was already there.
  auto before = flatten(r.snapshot());
  action();
  std::map<std::string, std::int64_t> out;
  // Only the later snapshot is walked, so a metric that existed before and vanished afterwards
  // would go unreported. Metrics that kept their value are left out, which is what lets a test
  // demand "this change and nothing else".
  for (const auto& [k, v] : flatten(r.snapshot())) {
    // A metric that is new gets its full value, even when that value is 0, while an old metric
    // with a change of 0 is omitted. An expected entry of 0 therefore means "created by this
    // action" and holds only if the metric did not exist yet.
    auto it = before.find(k);
    if (it == before.end())
      out[k] = v;
    else if (it->second != v)
      out[k] = v - it->second;
  }
  // A gauge that falls gives a negative entry: 5 before and 2 after is reported as -3.
  return out;
}

// One row of the helper table. The label is used just in the failure message; the action wraps the
// call with its arguments; the expected map must list the complete set of changes, because it is
// compared for equality.
struct HelperCase {
  const char* helper;
  std::function<void()> action;
  std::map<std::string, std::int64_t> expected;
};

// Each helper against the exact names, kinds and changes it must produce in
// the global registry, and nothing else.
TEST(MetricHelpers, EveryHelperRecordsItsExactNames) {
  // Amounts follow from the arguments. Replacing a worker session with (8, 3, 4) moves capacity by
  // 4 - 8 = -4 and slots in use by -3; the grow row with (2, 0, 6) gives 6 - 2 = +4 and no entry
  // for slots in use. Sent and received bytes share one base name and differ by the direction
  // label alone. The largest 64-bit job id checks that ids print unsigned, and -5 that the gauge
  // keeps its sign. A null registry in the barrier row makes the helper record into the global
  // one.
  const HelperCase cases[] = {
      {"ckpt::triggered", [] { ckpt::triggered(); }, {{"C rivul_ckpt_triggered_total", 1}}},
      {"ckpt::failed", [] { ckpt::failed(); }, {{"C rivul_ckpt_failed_total", 1}}},
      {"ckpt::completed",
       [] { ckpt::completed(120); },
       {{"C rivul_ckpt_completed_total", 1}, {"H rivul_ckpt_duration_ms", 1}}},
      {"ckpt::barrier_aligned(null)",
       [] { ckpt::barrier_aligned(nullptr, 77, 2500); },
       {{"C rivul_op_barrier_alignments_total{op_id=\"77\"}", 1},
        {"H rivul_op_barrier_align_wait_ns{op_id=\"77\"}", 1}}},
      {"net::connect_attempt",
       [] { net::connect_attempt("sink"); },
       {{"C rivul_net_bridge_connect_attempts_total{direction=\"sink\"}", 1}}},
      {"net::reconnect",
       [] { net::reconnect("sink"); },
       {{"C rivul_net_bridge_reconnects_total{direction=\"sink\"}", 1}}},
      {"net::close_send",
       [] { net::close_send(); },
       {{"C rivul_net_bridge_close_send_total{direction=\"sink\"}", 1}}},
      {"net::send_error",
       [] { net::send_error(); },
       {{"C rivul_net_bridge_send_errors_total{direction=\"sink\"}", 1}}},
      {"net::bytes_sent_inc",
       [] { net::bytes_sent_inc(1500); },
       {{"C rivul_net_bridge_bytes_total{direction=\"sink\"}", 1500}}},
      {"net::records_sent_inc",
       [] { net::records_sent_inc(64); },
       {{"C rivul_net_bridge_records_total{direction=\"sink\"}", 64}}},
      {"net::credit_exhaustion",
       [] { net::credit_exhaustion(); },
       {{"C rivul_net_bridge_credit_exhaustion_total{direction=\"sink\"}", 1}}},
      {"net::recv_error",
       [] { net::recv_error(); },
       {{"C rivul_net_bridge_recv_errors_total{direction=\"source\"}", 1}}},
      {"net::bytes_received_inc",
       [] { net::bytes_received_inc(900); },
       {{"C rivul_net_bridge_bytes_total{direction=\"source\"}", 900}}},
      {"net::records_received_inc",
       [] { net::records_received_inc(9); },
       {{"C rivul_net_bridge_records_total{direction=\"source\"}", 9}}},
      {"state::snapshot_completed",
       [] { state::snapshot_completed("memory", 4096, 2000); },
       {{"C rivul_state_snapshot_total{backend=\"memory\"}", 1},
        {"C rivul_state_snapshot_bytes_sum{backend=\"memory\"}", 4096},
        {"H rivul_state_snapshot_duration_ns{backend=\"memory\"}", 1}}},
      {"state::restore_completed",
       [] { state::restore_completed("file:/tmp/x", 10); },
       {{"C rivul_state_restore_total{backend=\"file:/tmp/x\"}", 1},
        {"H rivul_state_restore_duration_ns{backend=\"file:/tmp/x\"}", 1}}},
      {"state::restore_keys_dropped",
       [] { state::restore_keys_dropped("memory", 12); },
       {{"C rivul_state_restore_keys_dropped_total{backend=\"memory\"}", 12}}},
      {"state::keyed_keys_set",
       [] { state::keyed_keys_set("sharded", 33); },
       {{"G rivul_state_keyed_keys{backend=\"sharded\"}", 33}}},
      {"state::job_state_bytes_set",
       [] { state::job_state_bytes_set(18446744073709551615u, -5); },
       {{"G rivul_state_job_bytes{job_id=\"18446744073709551615\"}", -5}}},
      {"state::job_state_reporting_backends_set",
       [] { state::job_state_reporting_backends_set(7, 2); },
       {{"G rivul_state_job_reporting_backends{job_id=\"7\"}", 2}}},
      {"disagg::remote_load_observe",
       [] { disagg::remote_load_observe(100); },
       {{"C rivul_disagg_remote_loads_total", 1}, {"H rivul_disagg_remote_load_latency_ns", 1}}},
      {"sql::parse_failed", [] { sql::parse_failed(); }, {{"C rivul_sql_parse_errors_total", 1}}},
      {"sql::parse_completed",
       [] { sql::parse_completed(5); },
       {{"C rivul_sql_parses_total", 1}, {"H rivul_sql_parse_duration_ns", 1}}},
      {"sql::bind_completed",
       [] { sql::bind_completed(5); },
       {{"C rivul_sql_binds_total", 1}, {"H rivul_sql_bind_duration_ns", 1}}},
      {"sql::physical_plan_completed",
       [] { sql::physical_plan_completed(5); },
       {{"C rivul_sql_physical_plans_total", 1}, {"H rivul_sql_physical_plan_duration_ns", 1}}},
      {"sql::optimize_failed", [] { sql::optimize_failed(); }, {{"C rivul_sql_optimize_errors_total", 1}}},
      {"sql::optimize_completed",
       [] { sql::optimize_completed(5); },
       {{"C rivul_sql_optimizes_total", 1}, {"H rivul_sql_optimize_duration_ns", 1}}},
      {"coordinator::job_submitted",
       [] { coordinator::job_submitted(); },
       {{"C rivul_coordinator_jobs_submitted_total", 1}, {"G rivul_coordinator_jobs_running", 1}}},
      {"coordinator::job_completed_ok",
       [] { coordinator::job_completed_ok(); },
       {{"C rivul_coordinator_jobs_completed_total", 1}, {"G rivul_coordinator_jobs_running", -1}}},
      {"coordinator::job_failed",
       [] { coordinator::job_failed(); },
       {{"C rivul_coordinator_jobs_failed_total", 1}, {"G rivul_coordinator_jobs_running", -1}}},
      {"coordinator::job_cancelled",
       [] { coordinator::job_cancelled(); },
       {{"C rivul_coordinator_jobs_cancelled_total", 1}, {"G rivul_coordinator_jobs_running", -1}}},
      {"coordinator::worker_registered",
       [] { coordinator::worker_registered(8); },
       {{"G rivul_coordinator_workers_registered", 1}, {"G rivul_coordinator_slots_capacity", 8}}},
      {"coordinator::worker_lost",
       [] { coordinator::worker_lost(8, 3); },
       {{"C rivul_coordinator_workers_lost_total", 1},
        {"G rivul_coordinator_workers_registered", -1},
        {"G rivul_coordinator_slots_capacity", -8},
        {"G rivul_coordinator_slots_in_use", -3}}},
      {"coordinator::worker_session_replaced",
       [] { coordinator::worker_session_replaced(8, 3, 4); },
       {{"G rivul_coordinator_slots_capacity", -4}, {"G rivul_coordinator_slots_in_use", -3}}},
      {"coordinator::worker_session_replaced(grow)",
       [] { coordinator::worker_session_replaced(2, 0, 6); },
       {{"G rivul_coordinator_slots_capacity", 4}}},
      {"orch::ha_recovery_failed_inc", [] { orch::ha_recovery_failed_inc(); }, {{"C rivul_ha_recovery_failed_total", 1}}},
      {"orch::coordinator_handshake_failed",
       [] { orch::coordinator_handshake_failed(); },
       {{"C rivul_coordinator_handshake_failures_total", 1}}},
      {"orch::malformed_frame", [] { orch::malformed_frame(); }, {{"C rivul_malformed_frames_total", 1}}},
      {"orch::protocol_mismatch", [] { orch::protocol_mismatch(); }, {{"C rivul_protocol_mismatches_total", 1}}},
      {"orch::subtask_redeployed",
       [] { orch::subtask_redeployed(); },
       {{"C rivul_coordinator_subtask_redeploys_total", 1}}},
      {"orch::rescale_cutover_deploy",
       [] { orch::rescale_cutover_deploy(); },
       {{"C rivul_rescale_cutover_deploys_total", 1}}},
      {"orch::rescale_request_accepted",
       [] { orch::rescale_request_accepted(); },
       {{"C rivul_rescale_requests_total{result=\"accepted\"}", 1}}},
      {"orch::rescale_request_rejected",
       [] { orch::rescale_request_rejected(); },
       {{"C rivul_rescale_requests_total{result=\"rejected\"}", 1}}},
      // A count of 0 still creates the metric.
      {"orch::outbound_frames_discarded(0)",
       [] { orch::outbound_frames_discarded("control", "stopped", 0); },
       {{"C rivul_coordinator_outbound_frames_discarded_total{class=\"control\",reason=\"stopped\"}", 0}}},
      {"orch::outbound_frames_discarded",
       [] { orch::outbound_frames_discarded("bulk", "peer_lost", 5); },
       {{"C rivul_coordinator_outbound_frames_discarded_total{class=\"bulk\",reason=\"peer_lost\"}", 5}}},
      {"orch::autoscaler_decision",
       [] { orch::autoscaler_decision("mid_rescale"); },
       {{"C rivul_autoscaler_decisions_total{outcome=\"mid_rescale\"}", 1}}},
      {"worker::subtask_started",
       [] { worker::subtask_started(); },
       {{"C rivul_worker_subtasks_started_total", 1},
        {"G rivul_worker_subtasks_running", 1},
        {"G rivul_worker_slots_in_use", 1}}},
      {"worker::subtask_completed_ok",
       [] { worker::subtask_completed_ok(); },
       {{"C rivul_worker_subtasks_completed_total", 1},
        {"G rivul_worker_subtasks_running", -1},
        {"G rivul_worker_slots_in_use", -1}}},
      {"worker::subtask_failed",
       [] { worker::subtask_failed(); },
       {{"C rivul_worker_subtasks_failed_total", 1},
        {"G rivul_worker_subtasks_running", -1},
        {"G rivul_worker_slots_in_use", -1}}},
  };
  // Helpers that take no registry argument record here, so this is the registry to compare before
  // and after each action.
  MetricsRegistry& g = MetricsRegistry::global();
  // Rows run in table order on shared state, so a row sees what earlier rows left behind. The job
  // rows add 1 once and subtract 1 three times, leaving the running gauge 2 lower than it started;
  // this does no harm because each row is judged by its own change. Moving rows can matter where a
  // change of 0 is involved, as changes() reports that only for a new metric.
  for (const HelperCase& c : cases) EXPECT_EQ(changes(g, c.action), c.expected) << c.helper;
}

// The info gauge carries its information in the labels and has the constant value 1. A registry
// and a node name are both required, while the uid may be empty.
TEST(MetricHelpers, OpInfoSetNeedsRegistryAndNodeName) {
  MetricsRegistry r;
  // With no registry the helper has to return without touching the pointer. Nothing can be
  // inspected afterwards for this call; getting past it is the check.
  op::op_info_set(nullptr, 5, "map", "u1");
  // Here the registry is valid and the node name is missing, so the empty gauge list below shows
  // that the name alone decides whether anything is recorded.
  op::op_info_set(&r, 5, "", "u1");
  EXPECT_TRUE(r.snapshot().gauges.empty());

  // The gauge does not exist in this registry yet, so changes() reports its value, 1, and not a
  // difference. Label order is part of the name: op_id, node, uid.
  EXPECT_EQ(changes(r, [&] { op::op_info_set(&r, 5, "map", "u1"); }),
            (std::map<std::string, std::int64_t>{{"G rivul_op_info{op_id=\"5\",node=\"map\",uid=\"u1\"}", 1}}));
  // An empty uid does not suppress the metric. The label stays in the name with an empty value, so
  // the set of labels is the same for every operator that has a node name.
  EXPECT_EQ(changes(r, [&] { op::op_info_set(&r, 6, "sink", ""); }),
            (std::map<std::string, std::int64_t>{{"G rivul_op_info{op_id=\"6\",node=\"sink\",uid=\"\"}", 1}}));
}

// Complements the null case in the helper table: with a registry given, the metrics must appear in
// that one. The registry is fresh, so exact totals can be checked, including the bucket and the
// sum that flatten() leaves out.
TEST(MetricHelpers, BarrierAlignedRecordsIntoGivenRegistry) {
  MetricsRegistry r;
  // The wait of 1001 is chosen to lie just above the first default bound of 1000, so the bucket
  // check below can tell the default bounds from others and catches a value put one bucket too
  // low.
  ckpt::barrier_aligned(&r, 3, 1001);
  auto s = r.snapshot();
  // An ASSERT and not an EXPECT, because the next line indexes element 0 and would read past the
  // end of an empty vector. The histogram check below is guarded the same way.
  ASSERT_EQ(s.counters.size(), 1u);
  EXPECT_EQ(s.counters[0], (std::pair<std::string, std::uint64_t>{"rivul_op_barrier_alignments_total{op_id=\"3\"}", 1}));
  ASSERT_EQ(s.histograms.size(), 1u);
  EXPECT_EQ(s.histograms[0].name, "rivul_op_barrier_align_wait_ns{op_id=\"3\"}");
  // The wait is recorded in nanoseconds, the unit of the default bounds, so the helper needs no
  // bounds of its own, unlike the checkpoint duration in milliseconds.
  EXPECT_EQ(s.histograms[0].bounds, Histogram::default_bounds());
  // Buckets are indexed by upper bound: 1001 is above 1000 and not above 5000, so it belongs to
  // index 1.
  EXPECT_EQ(s.histograms[0].bucket_counts[1], 1u);
  EXPECT_EQ(s.histograms[0].sum, 1001.0);
}

// Checks the millisecond bounds of the checkpoint duration and on which side of a bound a value
// falls. The histogram lives in the global registry and may already hold observations, so two
// snapshots are subtracted.
TEST(MetricHelpers, CheckpointDurationBuckets) {
  // Twelve upper bounds make thirteen buckets, the last one taking everything above 60000.
  const std::vector<double> bounds{10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 10000, 30000, 60000};
  // Recording through the helper first matters: a lookup by bare name creates a missing histogram
  // with the default nanosecond bounds, and a histogram keeps the bounds it was created with. Each
  // call of this lambda adds one observation of 0 before it takes the snapshot.
  auto buckets = [] {
    ckpt::completed(0);  // make sure it exists before reading
    return MetricsRegistry::global().histogram(name::ckpt_duration_ms).snapshot();
  };
  // This snapshot already contains its own probe of 0. The later one contains that probe and a
  // second one, so exactly one probe remains in the difference.
  Histogram::Snapshot before = buckets();
  EXPECT_EQ(before.bounds, bounds);
  // The four values sit on and just past a bound: 10 and 60000 equal one and stay in its bucket,
  // 11 and 60001 move on to the next.
  ckpt::completed(10);
  ckpt::completed(11);
  ckpt::completed(60000);
  ckpt::completed(60001);
  Histogram::Snapshot after = buckets();
  std::vector<std::uint64_t> delta(after.bucket_counts.size());
  // Each bucket holds only its own observations and not those of the buckets below, so subtracting
  // index by index gives what was added in between. This relies on both snapshots having the same
  // bounds, which are fixed for the life of the histogram.
  for (std::size_t i = 0; i < delta.size(); ++i) delta[i] = after.bucket_counts[i] - before.bucket_counts[i];
  // 10 and the probe 0 in the first bucket, 11 in the second, 60000 in the
  // last bound's, 60001 in the overflow bucket.
  EXPECT_EQ(delta, (std::vector<std::uint64_t>{2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
}

// Covers the text the builders put around a measure: op_metric_name adds "rivul_op_" in front and
// the op_id label behind, ttl_metric_name does the same with "rivul_state_ttl_". These strings
// identify a metric in the registry, so a change in spacing or quoting would make a different
// metric.
TEST(MetricNames, Builders) {
  EXPECT_EQ(op_metric_name("records_in_total", 42), "rivul_op_records_in_total{op_id=\"42\"}");
  // An id of 0 is an ordinary id and still gets its label.
  EXPECT_EQ(op_metric_name("watermark_ms", 0), "rivul_op_watermark_ms{op_id=\"0\"}");
  // The largest id must come out with all 20 digits; a detour through a signed type would print -1
  // here.
  EXPECT_EQ(op_metric_name("info", std::numeric_limits<std::uint64_t>::max()),
            "rivul_op_info{op_id=\"18446744073709551615\"}");
  EXPECT_EQ(state::ttl_metric_name("tracked_keys", 9), "rivul_state_ttl_tracked_keys{op_id=\"9\"}");
  EXPECT_EQ(state::ttl_metric_name("expired_total", 9), "rivul_state_ttl_expired_total{op_id=\"9\"}");
  // Both arguments are plain text, so swapping them would still compile. Using two different
  // states pins the first as "from" and the second as "to".
  EXPECT_EQ(rescale_state_transition_name("Preparing", "Draining"),
            "rivul_rescale_state_transitions_total{from=\"Preparing\",to=\"Draining\"}");
  EXPECT_EQ(labeled_name("rivul_ckpt_mode_total", {{"mode", "unaligned"}}), "rivul_ckpt_mode_total{mode=\"unaligned\"}");
  // With no labels the braces disappear as well, so the result equals the bare name and refers to
  // the same metric as the constant would.
  EXPECT_EQ(labeled_name("rivul_a_b", {}), "rivul_a_b");
  // Values go in verbatim, without escaping.
  EXPECT_EQ(labeled_name("rivul_a_b", {{"k", "x\"y,}"}, {"j", ""}}), "rivul_a_b{k=\"x\"y,}\",j=\"\"}");
}

// Selects the suffix rule applied at the end of DirectlyRecordedNames. Counters and histograms
// have one, gauges have none.
enum class Kind { counter, gauge, histogram };

// The built name is an owning string, so a row can be filled from a builder's temporary as well as
// from a constant. The expected text is spelled out in full, so that a changed constant cannot
// change both sides of the comparison.
struct NameCase {
  std::string built;
  const char* expected;
  Kind kind;
};

// The names components record directly, as the shared constants and name
// builders give them. Besides the exact text, each must follow the naming
// scheme for its kind.
TEST(MetricNames, DirectlyRecordedNames) {
  // All operator rows use id 1, since how ids are printed is covered by the Builders test. What
  // varies here is the measure.
  auto op = [](const char* m) { return op_metric_name(m, 1); };
  // The execution memory gauges are labeled with root_op_id and not op_id, so they go through
  // labeled_name directly and not through op_metric_name.
  auto mem = [](const char* base) { return labeled_name(base, {{"root_op_id", "1"}}); };
  // The kind is stated by hand in each row; nothing here asks a registry for it. The TTL measure
  // expired_total is listed as a gauge despite its ending, which the checks below allow because
  // they put no suffix rule on gauges. A new constant is covered only once it has a row here.
  const NameCase cases[] = {
      {op(op_measure::records_in_total), "rivul_op_records_in_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::records_out_total), "rivul_op_records_out_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::side_output_records_total), "rivul_op_side_output_records_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::process_latency_ns), "rivul_op_process_latency_ns{op_id=\"1\"}", Kind::histogram},
      {op(op_measure::watermark_ms), "rivul_op_watermark_ms{op_id=\"1\"}", Kind::gauge},
      {op(op_measure::barrier_alignments_total), "rivul_op_barrier_alignments_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::barrier_align_wait_ns), "rivul_op_barrier_align_wait_ns{op_id=\"1\"}", Kind::histogram},
      {op(op_measure::barrier_forced_alignments_total), "rivul_op_barrier_forced_alignments_total{op_id=\"1\"}",
       Kind::counter},
      {op(op_measure::bytes_sent_total), "rivul_op_bytes_sent_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::bytes_received_total), "rivul_op_bytes_received_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::records_dropped_total), "rivul_op_records_dropped_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::async_lookup_hits_total), "rivul_op_async_lookup_hits_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::join_matches_total), "rivul_op_join_matches_total{op_id=\"1\"}", Kind::counter},
      {op(op_measure::input_depth), "rivul_op_input_depth{op_id=\"1\"}", Kind::gauge},
      {op(op_measure::input_capacity), "rivul_op_input_capacity{op_id=\"1\"}", Kind::gauge},
      {op(op_measure::input_depth_high_water), "rivul_op_input_depth_high_water{op_id=\"1\"}", Kind::gauge},
      {op(op_measure::info), "rivul_op_info{op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_used_bytes), "rivul_execution_memory_used_bytes{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_peak_bytes), "rivul_execution_memory_peak_bytes{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_limit_bytes), "rivul_execution_memory_limit_bytes{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_refused), "rivul_execution_memory_refused{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_state_bytes), "rivul_execution_memory_state_bytes{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_queue_bytes), "rivul_execution_memory_queue_bytes{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_arrow_bytes), "rivul_execution_memory_arrow_bytes{root_op_id=\"1\"}", Kind::gauge},
      {mem(name::execution_memory_checkpoint_bytes), "rivul_execution_memory_checkpoint_bytes{root_op_id=\"1\"}",
       Kind::gauge},
      {name::ckpt_restore_ns, "rivul_ckpt_restore_ns", Kind::histogram},
      {name::ckpt_triggered_total, "rivul_ckpt_triggered_total", Kind::counter},
      {name::ckpt_failed_total, "rivul_ckpt_failed_total", Kind::counter},
      {name::ckpt_subtask_snapshot_ack_total, "rivul_ckpt_subtask_snapshot_ack_total", Kind::counter},
      {name::ckpt_subtask_snapshot_failure_total, "rivul_ckpt_subtask_snapshot_failure_total", Kind::counter},
      {name::ckpt_last_completed_unix_seconds, "rivul_ckpt_last_completed_unix_seconds", Kind::gauge},
      {name::ckpt_adaptive_switch_total, "rivul_ckpt_adaptive_switch_total", Kind::counter},
      {labeled_name(name::ckpt_mode_total, {{"mode", "aligned"}}), "rivul_ckpt_mode_total{mode=\"aligned\"}",
       Kind::counter},
      {name::coordinator_job_restarts_total, "rivul_coordinator_job_restarts_total", Kind::counter},
      {name::coordinator_slots_in_use, "rivul_coordinator_slots_in_use", Kind::gauge},
      {name::coordinator_worker_connections_refused_total, "rivul_coordinator_worker_connections_refused_total",
       Kind::counter},
      {name::coordinator_submit_plugin_cache_hits_total, "rivul_coordinator_submit_plugin_cache_hits_total",
       Kind::counter},
      {name::coordinator_submit_preflight_refusals_total, "rivul_coordinator_submit_preflight_refusals_total",
       Kind::counter},
      {name::coordinator_plugin_bytes_shipped_total, "rivul_coordinator_plugin_bytes_shipped_total", Kind::counter},
      {name::coordinator_plugin_ships_deduped_total, "rivul_coordinator_plugin_ships_deduped_total", Kind::counter},
      {name::coordinator_handshake_failures_total, "rivul_coordinator_handshake_failures_total", Kind::counter},
      {name::client_connections_refused_total, "rivul_client_connections_refused_total", Kind::counter},
      {name::protocol_mismatches_total, "rivul_protocol_mismatches_total", Kind::counter},
      {name::malformed_frames_total, "rivul_malformed_frames_total", Kind::counter},
      {name::unknown_control_frames_total, "rivul_unknown_control_frames_total", Kind::counter},
      {name::ha_recovered_jobs_total, "rivul_ha_recovered_jobs_total", Kind::counter},
      {name::ha_recovery_skipped_plugin_total, "rivul_ha_recovery_skipped_plugin_total", Kind::counter},
      {name::recovery_in_doubt_resolved_total, "rivul_recovery_in_doubt_resolved_total", Kind::counter},
      {name::recovery_in_doubt_unresolved_total, "rivul_recovery_in_doubt_unresolved_total", Kind::counter},
      {name::rescale_aborts_total, "rivul_rescale_aborts_total", Kind::counter},
      {rescale_state_transition_name(rescale_state::cutting_over, rescale_state::aborted),
       "rivul_rescale_state_transitions_total{from=\"CuttingOver\",to=\"Aborted\"}", Kind::counter},
      {rescale_state_transition_name(rescale_state::draining, rescale_state::complete),
       "rivul_rescale_state_transitions_total{from=\"Draining\",to=\"Complete\"}", Kind::counter},
      {rescale_state_transition_name(rescale_state::preparing, rescale_state::draining),
       "rivul_rescale_state_transitions_total{from=\"Preparing\",to=\"Draining\"}", Kind::counter},
      {name::autoscaler_ticks_total, "rivul_autoscaler_ticks_total", Kind::counter},
      {name::worker_slots_capacity, "rivul_worker_slots_capacity", Kind::gauge},
      {name::worker_fenced_frames_total, "rivul_worker_fenced_frames_total", Kind::counter},
      {name::worker_plugin_gate_refusals_total, "rivul_worker_plugin_gate_refusals_total", Kind::counter},
      {name::disagg_remote_hot_hits_total, "rivul_disagg_remote_hot_hits_total", Kind::counter},
      {name::disagg_hot_evictions_total, "rivul_disagg_hot_evictions_total", Kind::counter},
      {name::disagg_hot_resident_bytes, "rivul_disagg_hot_resident_bytes", Kind::gauge},
      {name::sql_bind_errors_total, "rivul_sql_bind_errors_total", Kind::counter},
      {name::sql_unbounded_state_overrides_total, "rivul_sql_unbounded_state_overrides_total", Kind::counter},
      {state::ttl_metric_name(ttl_measure::tracked_keys, 1), "rivul_state_ttl_tracked_keys{op_id=\"1\"}", Kind::gauge},
      {state::ttl_metric_name(ttl_measure::expired_total, 1), "rivul_state_ttl_expired_total{op_id=\"1\"}",
       Kind::gauge},
      {name::otlp_exports_total, "rivul_otlp_exports_total", Kind::counter},
      {name::otlp_export_failures_total, "rivul_otlp_export_failures_total", Kind::counter},
      {name::otlp_spans_dropped_total, "rivul_otlp_spans_dropped_total", Kind::counter},
  };
  // The length test has to come first. For a string shorter than the suffix, say 3 against 6
  // characters, the unsigned subtraction would wrap to a huge position and substr would throw.
  auto ends_with = [](std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
  };
  for (const NameCase& c : cases) {
    // The left side is a std::string, so this compares the text and not two addresses.
    EXPECT_EQ(c.built, c.expected);
    // Cuts off the labels, so "rivul_op_info{op_id=\"1\"}" leaves "rivul_op_info". Without a
    // brace, find returns npos and the whole name remains. The view is made before the cut on
    // purpose: substr on the string itself would return a temporary, and the view would dangle
    // after this statement.
    const std::string_view base = std::string_view(c.built).substr(0, c.built.find('{'));
    EXPECT_TRUE(base.starts_with("rivul_")) << c.built;
    // The base ends before the first opening brace, so this finds blanks, quotes or a stray
    // closing brace in the name proper. Label values are not examined.
    EXPECT_EQ(base.find_first_of(" \t\"{}"), std::string_view::npos) << c.built;
    // The suffix is tested on the base, since a labeled name ends with a closing brace and would
    // fail each time.
    if (c.kind == Kind::counter) {
      EXPECT_TRUE(ends_with(base, "_total")) << c.built;
    } else if (c.kind == Kind::histogram) {
      // A histogram name has to state its unit, nanoseconds or milliseconds. A histogram in
      // another unit would need this condition extended.
      EXPECT_TRUE(ends_with(base, "_ns") || ends_with(base, "_ms")) << c.built;
    }
  }
}

}  // namespace
}  // namespace rivul::metrics
