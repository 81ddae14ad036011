/*
 * Builds the declarations of the six built-in connectors and stores them in the
 * CapabilityRegistry. Each starts as a Row with what differs between connectors; make adds the
 * values they share, derives a few more from the flags, and declare files the result under its
 * name. Nothing here runs self_check, so an edited Row that breaks its rules is still registered.
 */
#include "connectors/capabilities/builtin_capabilities.h"

#include "connectors/capabilities/capability.h"

namespace rivul::connectors {

namespace {

// Rows are filled by position, so the field order is part of each call below: two neighbouring
// bools swapped still compile and declare something else.
struct Row {
  const char* name;
  bool source;
  bool sink;
  bool arrow;  // needs the arrow and parquet libraries at build time
  std::vector<std::string> formats;
  Boundedness boundedness;
  bool replayable;
  bool checkpoint_integrated;
  DeliveryGuarantee guarantee;
  bool transactional;
  bool discovers;  // schema evolution and partition discovery
  bool fs_auth;
  bool in_sql;
  bool needs_dir;  // exactly-once output needs a directory
  std::vector<std::string> limitations;
};

// Takes the Row by value so that its two lists can be moved into the result instead of copied.
ConnectorCapabilities make(Row r) {
  ConnectorCapabilities c;
  c.name = r.name;
  c.version = "1";
  c.source = r.source;
  c.sink = r.sink;
  if (r.arrow) c.build_dependencies = {"arrow", "parquet"};
  c.runtime_dependencies = {};
  c.formats = std::move(r.formats);
  c.boundedness = r.boundedness;
  c.replayable = r.replayable;
  // The model follows the flag because self_check reports a replayable source without one. file
  // gets file_offset, file_2pc gets none.
  c.offset_model = r.replayable ? OffsetModel::file_offset : OffsetModel::none;
  c.checkpoint_integrated = r.checkpoint_integrated;
  c.delivery_guarantee = r.guarantee;
  c.transactional = r.transactional;
  c.commit_confirmation_exempt = true;
  c.idempotency_key_option = {};
  // One flag drives both fields; a connector with only one of the two abilities needs a second
  // flag in Row.
  c.schema_evolution = r.discovers;
  c.partition_discovery = r.discovers;
  if (r.fs_auth) c.auth_methods = {"filesystem-permissions"};
  c.tls = false;
  c.backpressure = true;
  c.retries = false;
  c.timeout_options = {};
  c.max_message_bytes = 0;
  c.available_in_sql = r.in_sql;
  c.available_in_cpp = true;
  c.limitations = std::move(r.limitations);
  // Belongs only to rows with an exactly-once guarantee, since self_check reports such a list
  // under a weaker claim.
  if (r.needs_dir) c.required_options_for_exactly_once = {"dir|path"};
  return c;
}

}  // namespace

void declare_builtin_capabilities() {
  using B = Boundedness;
  using G = DeliveryGuarantee;
  // Each declare call takes the registry lock on its own, so another thread can see some of these
  // connectors before the rest are there.
  auto& registry = CapabilityRegistry::instance();
  // In Row order this reads: source and sink, no arrow, two formats, bounded, replayable,
  // checkpointed, at least once, not transactional, no discovery, file permissions, in SQL, no
  // directory needed.
  registry.declare(make({"file", true, true, false, {"text/lines", "int64"}, B::bounded, true, true,
                         G::at_least_once, false, false, true, true, false,
                         {"the plain sink appends as it goes, so a restart re-emits "
                          "post-checkpoint records; use file_2pc for exactly-once output",
                          "one file per subtask - parallelism > 1 suffixes the path"}}));
  // Two-phase commit needs both the checkpoint and the transactional flag; self_check reports a
  // row that lacks either.
  registry.declare(make({"file_2pc", false, true, false, {"text/lines"}, B::either, false, true,
                         G::exactly_once_two_phase_commit, true, false, true, true, true,
                         {"a staging file for a checkpoint that never completed is left in "
                          "staging/ for manual cleanup - recovery will not auto-abort it, "
                          "because a half-written file cannot be told apart from a commit that "
                          "failed"}}));
  registry.declare(make({"parquet", true, true, true, {"parquet"}, B::bounded, true, true,
                         G::at_least_once, false, true, true, true, false,
                         {"offset granularity is the record batch: a restore resumes at the "
                          "next unread batch",
                          "use parquet_2pc for checkpoint-tied output"}}));
  registry.declare(make({"parquet_2pc", false, true, true, {"parquet"}, B::either, false, true,
                         G::exactly_once_two_phase_commit, true, false, true, true, true,
                         {"same staging-file cleanup caveat as file_2pc"}}));
  registry.declare(make({"generator", true, false, false, {"int64", "text/lines"}, B::bounded, true,
                         true, G::at_least_once, false, false, false, false, false,
                         {"a test and benchmark source; the record set is derived from the op "
                          "params, not read from anywhere"}}));
  // Neither replayable nor checkpointed, which self_check accepts here: its rule on that pairing
  // looks at sources only.
  registry.declare(make({"blackhole", false, true, false, {"any"}, B::either, false, false,
                         G::no_durable_restart_guarantee, false, false, false, true, false,
                         {"output is discarded; present for benchmarking and for draining a "
                          "branch whose results are not wanted"}}));
}

}  // namespace rivul::connectors
