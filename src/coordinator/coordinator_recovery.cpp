// Taking over an HA directory: the jobs the previous coordinator was running
// are resubmitted under their ids, each from the restore point its
// checkpoint markers allow, with its plugins reloaded through the trust
// policy. A job short of slots waits, parked, for a worker to bring some.

#include <algorithm>
#include <filesystem>
#include <optional>

#include "cluster/content_hash.h"
#include "cluster/job_graph.h"
#include "cluster/operator_registry.h"
#include "ha/coordination_store.h"
#include "coordinator/checkpoint_ids.h"
#include "coordinator/coordinator.h"
#include "coordinator/ha_records.h"
#include "coordinator/in_doubt_resolution.h"
#include "coordinator/job_state.h"
#include "coordinator/restore_preflight.h"
#include "coordinator/worker_session.h"
#include "events/protocol_trace.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/otlp.h"
#include "plugin/job_bundle.h"
#include "plugin/plugin.h"
#include "plugin/plugin_cache.h"
#include "plugin/plugin_loader.h"

namespace rivul::cluster {

// Collects the ids of the persisted jobs, makes sure this coordinator's epoch is not behind the
// one on record, waits for the worker count to settle, then hands the ids one by one to
// recover_one_persisted_job_.
void Coordinator::recover_persisted_jobs() {
  {
    // Restore points decided in an earlier takeover must not carry over, since the markers may
    // have moved on since then. Clearing them makes the first attempt at each job decide afresh.
    std::lock_guard lock(ha_mutex_);
    takeover_decisions_.clear();
  }
  if (ha_dir_.empty()) return;
  std::vector<std::uint64_t> ids;
  for (const std::string& key : make_coordination_store(ha_dir_)->list("jobs")) {
    const std::filesystem::path path(key);
    if (path.filename() != "manifest.json") continue;
    // The id comes from the directory that holds the manifest, not from its contents. A directory
    // whose name yields no id is passed over.
    if (const auto id = job_id_of_name(path.parent_path().filename().string())) ids.push_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return;

  // What this coordinator finishes it must be able to retire: a standby that
  // claimed its epoch before the coordinator it replaces did takes the jobs
  // over at one above every epoch on record.
  const auto store = make_coordination_store(ha_dir_);
  const std::uint64_t held = epoch_.load(std::memory_order_acquire);
  const std::uint64_t recorded = metadata_epoch_in_body(store->get("epoch").value_or(""));
  // With 3 held and 5 recorded, a new epoch is claimed and stored before any job is resubmitted.
  // With equal values the held epoch stands.
  if (recorded > held) {
    const std::uint64_t claimed = claim_coordinator_epoch(*store);
    epoch_.store(claimed, std::memory_order_release);
    log::info("coordinator.ha", "taking over the HA directory at epoch " + std::to_string(claimed) +
                                    ": this coordinator held epoch " + std::to_string(held) +
                                    " and a coordinator of epoch " + std::to_string(recorded) + " came after it");
  }

  // A settle time below 1 skips the wait, and jobs are placed on whatever workers are there.
  if (config_.recovery_settle.count() >= 1) {
    // Placing every job on the first worker to register would crowd it:
    // wait until the registered count holds still.
    const auto live_workers = [&] {
      // Takes state_mutex_ itself, so the loop below has to release its own lock before each call.
      // Sessions marked lost stay in the map but count as zero.
      std::lock_guard lock(state_mutex_);
      std::int64_t n = 0;
      for (const auto& [id, session] : sessions_) n += session->lost.load(std::memory_order_acquire) ? 0 : 1;
      return n;
    };
    const auto deadline = std::chrono::steady_clock::now() + config_.recovery_settle_max;
    std::int64_t count = live_workers();
    auto changed_at = std::chrono::steady_clock::now();
    std::unique_lock lock(state_mutex_);
    // Every change in the count restarts the quiet period. If recovery_settle were 500 ms and
    // workers registered at 100, 400 and 800 ms, the loop would end near 1300 ms, unless
    // recovery_settle_max or a stop came first.
    while (std::chrono::steady_clock::now() < deadline && !stopping_.load(std::memory_order_acquire)) {
      lock.unlock();
      const std::int64_t now_count = live_workers();
      const auto now = std::chrono::steady_clock::now();
      if (now_count != count) {
        count = now_count;
        // A steady count of zero does not end the wait. With no workers it runs to the deadline,
        // and recovery then goes ahead, where a job short of slots parks.
        changed_at = now;
      } else if (count > 0 && now - changed_at >= config_.recovery_settle) {
        lock.lock();
        break;
      }
      lock.lock();
      // Registrations notify state_cv_; 50 ms bounds a wait for none.
      state_cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    log::info("coordinator.ha", "recovering " + std::to_string(ids.size()) + " persisted job(s) with " +
                                    std::to_string(count) + " worker(s) registered");
  }
  for (const std::uint64_t id : ids) recover_one_persisted_job_(id);
}

// One attempt at one job, called by the takeover and by the retry loop. It reads the manifest,
// fixes the restore point, loads the plugins and resubmits. Failures during submission are handled
// here, while an exception from the earlier store or plugin steps reaches the caller.
void Coordinator::recover_one_persisted_job_(std::uint64_t job_id) {
  const std::string id_text = std::to_string(job_id);
  {
    // One attempt at a time: the retry thread and a new takeover may both
    // reach a parked job.
    std::lock_guard lock(state_mutex_);
    // The test and the insert share one lock, so two threads cannot both claim the id. A job
    // already in jobs_ stops at the first test and adds nothing to the set.
    if (jobs_.count(job_id) != 0 || !recoveries_in_flight_.insert(job_id).second) return;
  }
  // Releases the claim on every way out, exceptions included; otherwise a parked job could never
  // be tried again. The destructor locks state_mutex_, so nothing below may leave the function
  // while still holding it.
  struct InFlight {
    Coordinator& self;
    std::uint64_t id;
    ~InFlight() {
      std::lock_guard lock(self.state_mutex_);
      self.recoveries_in_flight_.erase(id);
    }
  } in_flight{*this, job_id};
  const auto store = make_coordination_store(ha_dir_);
  const std::string prefix = ha_job_prefix(job_id);
  if (store->exists(prefix + "/TERMINAL")) return;
  const auto manifest = store->get(prefix + "/manifest.json");
  if (!manifest) return;
  const std::string graph_json = read_string_field(*manifest, "graph_json");
  if (graph_json.empty()) return;

  CheckpointConfig checkpoint;
  checkpoint.checkpoint_dir = read_string_field(*manifest, "checkpoint_dir");
  checkpoint.state_backend_uri = read_string_field(*manifest, "state_backend_uri");
  checkpoint.restore_from_dir = read_string_field(*manifest, "restore_from_dir");
  checkpoint.interval_ms = static_cast<std::int64_t>(read_uint_field(*manifest, "interval_ms"));
  checkpoint.restore_from_checkpoint_id = read_uint_field(*manifest, "restore_from_checkpoint_id");
  // The field is assigned only when the key is present, so a manifest without it keeps the default
  // instead of a floor read from nothing.
  if (manifest->find("\"run_checkpoint_floor\":") != std::string::npos)
    checkpoint.run_checkpoint_floor = read_uint_field(*manifest, "run_checkpoint_floor");
  // The two casts bring back a negative setting that was stored as unsigned: 4294967295 becomes
  // -1.
  checkpoint.max_restarts_on_worker_loss =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(read_uint_field(*manifest, "max_restarts_on_worker_loss")));
  pin_recovered_state_backend(checkpoint);
  // This is a plain text match. A manifest written with a space after the colon would count as not
  // confirming.
  const bool confirming = manifest->find("\"requires_commit_confirmation\":true") != std::string::npos;

  // The restore point: fixed by the first attempt of this takeover, so a
  // parked job retries from the same one.
  std::optional<TakeoverDecision> decided;
  {
    std::lock_guard lock(ha_mutex_);
    // An entry may exist before its restore point is settled, so the decided flag is checked as
    // well as the key.
    if (const auto it = takeover_decisions_.find(job_id); it != takeover_decisions_.end() && it->second.decided)
      decided = it->second;
  }
  std::uint64_t completed = 0;
  std::uint64_t marker = 0;
  if (decided) {
    checkpoint.restore_from_dir = decided->restore_from_dir;
    checkpoint.restore_from_checkpoint_id = decided->restore_from_checkpoint_id;
    completed = decided->completed_checkpoint_id;
    marker = decided->marker_checkpoint_id;
  } else if (!checkpoint.checkpoint_dir.empty()) {
    // Suppose the newest markers are COMPLETED-7 and CONFIRMED-5. A confirming job chooses 5 and
    // still remembers 7 as completed; any other job chooses 7. Zero stands for no marker.
    completed = latest_marker_id_on_disk(checkpoint.checkpoint_dir, job_id, "COMPLETED-");
    const std::uint64_t chosen =
        confirming ? latest_marker_id_on_disk(checkpoint.checkpoint_dir, job_id, "CONFIRMED-") : completed;
    if (chosen != 0) {
      checkpoint.restore_from_dir = checkpoint.checkpoint_dir;
      checkpoint.restore_from_checkpoint_id = chosen;
      marker = chosen;
    } else if (checkpoint.restore_from_dir.empty() || checkpoint.restore_from_checkpoint_id == 0) {
      checkpoint.restore_from_dir.clear();
      checkpoint.restore_from_checkpoint_id = 0;
    }
  }

  // Plugins come back from the files beside the manifest, named by the hash
  // of their bytes, and load only through the trust policy.
  std::vector<PluginBinary> plugins;
  for (const std::string& key : store->list(prefix)) {
    const std::string name = std::filesystem::path(key).filename().string();
    // The prefix takes 7 characters, so at least 4 must follow: "plugin-a.so" passes and
    // "plugin-.so" does not.
    if (name.rfind("plugin-", 0) != 0 || name.size() < 11) continue;
    const auto bytes = store->get(key);
    if (!bytes) continue;
    PluginBinary plugin;
    plugin.name = name;
    plugin.bytes.resize(bytes->size());
    std::transform(bytes->begin(), bytes->end(), plugin.bytes.begin(), [](char c) { return static_cast<std::byte>(c); });
    // Computed from the bytes just read, not taken from the file name, so the hash describes what
    // the loader is given.
    plugin.content_hash = fnv1a_64_hex(std::span<const std::byte>(plugin.bytes));
    plugins.push_back(std::move(plugin));
  }
  auto bundle = std::make_unique<JobBundle>();
  {
    // The registry writes straight into the bundle's tables. The bundle also holds the loaded
    // plugins, so registrations and plugins move into submit_job_ together.
    plugin::PluginRegistry registry(&bundle->types, &bundle->runners, &bundle->selectors, &bundle->key_extractors,
                                    &bundle->side_outputs, &bundle->operators, &bundle->dag_builders);
    PluginLoader& loader = plugin_loader_ != nullptr ? *plugin_loader_ : PluginLoader::default_instance();
    for (const PluginBinary& plugin : plugins) {
      // One refused plugin ends the attempt for the whole job. The job is not parked, and no
      // decision has been entered for it yet.
      PluginLoadResult loaded = loader.load_sent_into(plugin, registry);
      if (!loaded.ok) {
        log::error("coordinator.ha", "job NOT recovered: plugin '" + plugin.name +
                                         "' failed this build's load gate and the job needs a resubmit with a "
                                         "rebuilt plugin: " +
                                         loaded.error);
        MetricsRegistry::global().counter(metrics::name::ha_recovery_skipped_plugin_total).inc();
        return;
      }
      bundle->plugins.push_back(std::move(loaded.plugin));
    }
  }

  bool first_attempt = false;
  if (!decided) {
    std::lock_guard lock(ha_mutex_);
    // Reserves the entry, so the resolution below runs once per takeover and job. It happens
    // outside ha_mutex_, which would otherwise be held for as long as the walk takes.
    first_attempt = takeover_decisions_.try_emplace(job_id).second;
  }
  if (first_attempt) {
    if (protocol_trace::enabled()) {
      protocol_trace::Event("CoordRecovers")
          .u("job", job_id)
          .u("epoch", epoch_.load(std::memory_order_acquire))
          .u("completed", completed)
          .u("confirmed", confirming ? marker : latest_marker_id_on_disk(checkpoint.checkpoint_dir, job_id, "CONFIRMED-"))
          .emit();
    }
    if (confirming && !checkpoint.checkpoint_dir.empty()) {
      // Commits of the checkpoints above the confirmed one may have reached
      // their sinks' systems: the walk settles how far the job may restore.
      const std::uint64_t from = checkpoint.restore_from_checkpoint_id;
      if (protocol_trace::enabled() && completed > from) {
        protocol_trace::Event("RestartProceeds")
            .u("job", job_id)
            .b("resolving", true)
            .u("completed", completed)
            .u("confirmed", from)
            .emit();
      }
      const std::uint64_t resolved = resolve_in_doubt_commits(checkpoint.checkpoint_dir, job_id, from, completed,
                                                              std::chrono::milliseconds(2000), nullptr);
      // With 5 confirmed and 7 completed, a result of 6 moves the restore point and the marker to
      // 6. A result of 5 changes nothing.
      if (resolved > from) {
        log::info("coordinator.ha", "job_id=" + id_text + " restore point advanced by in-doubt resolution: checkpoint " +
                                        std::to_string(from) + " -> " + std::to_string(resolved));
        checkpoint.restore_from_dir = checkpoint.checkpoint_dir;
        checkpoint.restore_from_checkpoint_id = resolved;
        marker = resolved;
      }
    }
    // Recorded after the resolution, so a parked job's next attempt takes the final restore point
    // and skips both the marker scan and the walk.
    std::lock_guard lock(ha_mutex_);
    takeover_decisions_[job_id] = {true, completed, marker, checkpoint.restore_from_dir,
                                   checkpoint.restore_from_checkpoint_id};
  }

  // Needs the plugins already loaded, and runs before anything is submitted. A job turned away
  // here is not parked, so the retry loop does not pick it up.
  if (std::string problem = check_restore_compatibility_via_plugins(bundle->plugins, checkpoint.restore_from_dir,
                                                                    checkpoint.restore_from_checkpoint_id);
      !problem.empty()) {
    log::warn("coordinator.ha", "recovery skipped for job_id=" + id_text + ": " + problem);
    return;
  }

  const bool spans = metrics::SpanBuffer::global().enabled();
  // Zero also means that no span was started, which the end of the function checks.
  const std::uint64_t t0 = spans ? metrics::otlp_now_unix_nano() : 0;
  const char* outcome = "recovered";
  // Copied now because checkpoint is moved into submit_job_, while the log line and the span still
  // need the id.
  const std::uint64_t restore_id = checkpoint.restore_from_checkpoint_id;
  try {
    const JobGraphSpec spec = JobGraphSpec::from_json(graph_json);
    // The id is taken when the job deploys, not before: raising the next id
    // ahead of a resubmission that parks would hand a lower persisted job,
    // recovered meanwhile, the parked job's id and its manifest.
    checkpoint.ha_recovered = true;
    // This can be higher than the restore id, for example 7 completed with a restore from 5.
    checkpoint.previous_run_completed_checkpoint_id = completed;
    // A job rescaled before the takeover restores its checkpoint through the
    // layout that checkpoint was taken in.
    std::optional<SubtaskLayout> layout;
    // The manifest's layouts are consulted only for a checkpoint in the job's own directory. For a
    // restore from elsewhere, submit_job_ gets a null layout.
    if (restore_id != 0 && checkpoint.restore_from_dir == checkpoint.checkpoint_dir)
      layout = manifest_layout_at(*manifest, restore_id);
    // Plugins, checkpoint and bundle are moved away here and must not be read afterwards.
    const std::uint64_t job = submit_job_(spec, OperatorRegistry::default_instance(), std::move(plugins),
                                          std::move(checkpoint), std::move(bundle), nullptr, job_id,
                                          layout ? &*layout : nullptr);
    if (protocol_trace::enabled()) {
      std::uint64_t next = 0;
      {
        std::lock_guard lock(state_mutex_);
        // The job may already be gone from jobs_, in which case the trace reports 0.
        if (const auto it = jobs_.find(job); it != jobs_.end()) next = it->second->run_first_checkpoint_id;
      }
      protocol_trace::Event("Redeploy").u("job", job_id).u("restore", marker).u("next", next).emit();
    }
    MetricsRegistry::global().counter(metrics::name::ha_recovered_jobs_total).inc();
    log::info("coordinator.ha", "recovered job_id=" + id_text + " restore_from_ckpt=" + std::to_string(restore_id));
  } catch (const InsufficientSlotsError& e) {
    outcome = "parked";
    {
      std::lock_guard lock(state_mutex_);
      // Keeps an id from being listed twice, which would cost a second attempt in the same round.
      if (std::find(parked_recoveries_.begin(), parked_recoveries_.end(), job_id) == parked_recoveries_.end())
        parked_recoveries_.push_back(job_id);
      // The thread starts with the first parked job. The joinable test keeps it to one, as
      // assigning over a running std::thread would terminate the process; it also holds when the
      // retry thread itself parks a job again.
      if (!recovery_retry_thread_.joinable() && !stopping_.load(std::memory_order_acquire))
        recovery_retry_thread_ = std::thread([this] { recovery_retry_loop_(); });
    }
    log::warn("coordinator.ha", "recovery of job_id=" + id_text + " parked for capacity (" + e.what() +
                                    "); it retries when a worker registers");
  } catch (const std::exception& e) {
    outcome = "failed";
    metrics::orch::ha_recovery_failed_inc();
    log::error("coordinator.ha",
               "recovery failed for job_id=" + id_text + "; the job is NOT running and needs a resubmit: " + e.what());
  }
  if (t0 != 0 && metrics::SpanBuffer::global().enabled()) {
    metrics::OtlpSpan span;
    span.name = "rivul.recovery";
    span.start_unix_nano = t0;
    span.end_unix_nano = metrics::otlp_now_unix_nano();
    // Parked counts as ok, since the job is still waiting for its turn. The string_view makes this
    // a comparison of text, not of pointers.
    span.ok = std::string_view(outcome) != "failed";
    span.attributes = {{"rivul.job_id", id_text},
                       {"rivul.outcome", outcome},
                       {"rivul.restore_from_checkpoint", std::to_string(restore_id)}};
    metrics::SpanBuffer::global().record(std::move(span));
  }
}

// Holds state_mutex_ except while waiting and while attempts run, because
// recover_one_persisted_job_ locks it itself.
void Coordinator::recovery_retry_loop_() {
  std::unique_lock lock(state_mutex_);
  while (!stopping_.load(std::memory_order_acquire)) {
    // Without a predicate, any wakeup or the 2 second timeout simply leads to the checks below.
    state_cv_.wait_for(lock, std::chrono::milliseconds(2000));
    if (stopping_.load(std::memory_order_acquire)) return;
    if (parked_recoveries_.empty() || free_slots_locked_() <= 0) continue;
    std::vector<std::uint64_t> ids;
    // Takes the whole list, so a job that parks again goes into the emptied one and not into the
    // list being walked. With 4 and 9 parked and room for 4 alone, both are tried and 9 waits for
    // a later round.
    ids.swap(parked_recoveries_);
    lock.unlock();
    for (const std::uint64_t id : ids) {
      try {
        recover_one_persisted_job_(id);
      } catch (const std::exception& e) {
        // Not parked again: its store or plugins failed, which a retry
        // does not mend.
        log::error("coordinator.ha", "recovery failed for job_id=" + std::to_string(id) +
                                         "; the job is NOT running and needs a resubmit: " + e.what());
      }
    }
    lock.lock();
  }
}

}  // namespace rivul::cluster
