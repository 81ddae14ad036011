// Submission: a job graph is checked, planned, admitted against the free
// slots and deployed; then its record is completed and its lineage
// published. Also the SubmitJob request of control-protocol clients, whose
// plugins load on the coordinator through the host's trust policy.

#include <algorithm>
#include <set>

#include "cluster/built_in_factories.h"
#include "cluster/config_lint.h"
#include "cluster/connector_availability.h"
#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "cluster/operator_registry.h"
#include "cluster/pipeline_facts.h"
#include "cluster/runner_registry.h"
#include "control/client_messages.h"
#include "coordinator/coordinator.h"
#include "coordinator/ha_records.h"
#include "coordinator/job_state.h"
#include "coordinator/restore_layout.h"
#include "coordinator/restore_preflight.h"
#include "coordinator/worker_session.h"
#include "core/names.h"
#include "events/event_bus.h"
#include "lineage/lineage_graph.h"
#include "logging/logging.h"
#include "metrics/metrics_registry.h"
#include "metrics/otlp.h"
#include "plugin/abi_surface.h"
#include "plugin/job_bundle.h"
#include "plugin/plugin.h"
#include "plugin/plugin_cache.h"
#include "plugin/plugin_loader.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

std::int64_t Coordinator::free_slots_locked_() const {
  std::int64_t free = 0;
  for (const auto& [id, session] : sessions_) {
    if (session->lost.load(std::memory_order_acquire)) continue;
    if (session->slots_used < session->slots_total) free += session->slots_total - session->slots_used;
  }
  return free;
}

std::uint64_t Coordinator::submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry) {
  return submit_job(spec, registry, std::vector<PluginBinary>{});
}

std::uint64_t Coordinator::submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry,
                                      std::vector<PluginBinary> plugins) {
  return submit_job(spec, registry, std::move(plugins), CheckpointConfig{});
}

std::uint64_t Coordinator::submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry,
                                      std::vector<PluginBinary> plugins, CheckpointConfig checkpoint) {
  return submit_job(spec, registry, std::move(plugins), std::move(checkpoint), nullptr);
}

std::uint64_t Coordinator::submit_job(const JobGraphSpec& spec, const OperatorRegistry& registry,
                                      std::vector<PluginBinary> plugins, CheckpointConfig checkpoint,
                                      std::unique_ptr<JobBundle> bundle, std::shared_ptr<network::Connection> client) {
  return submit_job_(spec, registry, std::move(plugins), std::move(checkpoint), std::move(bundle), std::move(client), 0);
}

std::uint64_t Coordinator::submit_job_(const JobGraphSpec& spec, const OperatorRegistry& registry,
                                       std::vector<PluginBinary> plugins, CheckpointConfig checkpoint,
                                       std::unique_ptr<JobBundle> bundle, std::shared_ptr<network::Connection> client,
                                       std::uint64_t persisted_id, const SubtaskLayout* restore_layout) {
  const std::uint64_t t0 = metrics::SpanBuffer::global().enabled() ? metrics::otlp_now_unix_nano() : 0;
  // Names reach file paths and log lines: refused before anything reads them.
  if (std::string refusal = name_refusal("job name", spec.name); !refusal.empty()) throw std::runtime_error(refusal);
  for (const auto& op : spec.ops)
    if (std::string refusal = name_refusal("op id", op.id); !refusal.empty()) throw std::runtime_error(refusal);
  ensure_built_ins_registered();  // the checks below look the built-in connectors up
  apply_default_state_backend(checkpoint, config_.default_state_backend_uri);

  std::vector<ConfigProblem> problems;
  const std::string config_error = check_config(checkpoint, &problems);
  for (const auto& p : problems)
    if (p.severity != ConfigProblem::Severity::error) log::warn("coordinator.config", p.key + ": " + p.message);
  if (!config_error.empty()) throw std::runtime_error(config_error);

  const OperatorRegistry& operators = bundle ? bundle->operators : registry;
  const RunnerRegistry& runners = bundle ? bundle->runners : RunnerRegistry::default_instance();
  if (std::string refusal = check_connector_availability(spec, operators, runners); !refusal.empty())
    throw std::runtime_error(refusal);
  if (std::string refusal = check_delivery_guarantee(spec, checkpoint, nullptr); !refusal.empty())
    throw std::runtime_error(refusal);
  std::string lint_errors;
  for (const auto& p : lint_job_graph(spec, checkpoint, std::nullopt)) {
    if (p.severity != ConfigProblem::Severity::error) {
      log::warn("coordinator.lint", p.key + ": " + p.message);
      continue;
    }
    if (!lint_errors.empty()) lint_errors += "; ";
    lint_errors += p.key + ": " + p.message;
  }
  if (!lint_errors.empty()) throw std::runtime_error("submit_job: " + lint_errors);

  JobPlan plan = bundle ? plan_job(spec, operators, runners) : plan_job(spec, registry);
  std::vector<std::string> forced_singletons;
  for (const auto& op : spec.ops)
    if (op.is_forced_singleton()) forced_singletons.push_back(op.id);
  if (!checkpoint.restore_from_dir.empty() && checkpoint.restore_from_checkpoint_id != 0) {
    // A checkpoint of another layout is restored through it: each task takes
    // its state from the subtasks that held its operator then.
    std::set<std::uint32_t> restored;
    if (restore_layout != nullptr) {
      restored = map_onto_layout(plan, *restore_layout);
    } else {
      for (const auto& task : plan.tasks) restored.insert(task.subtask_idx);
    }
    if (std::string refusal = check_restore_layout(checkpoint.restore_from_dir, checkpoint.restore_from_checkpoint_id,
                                                   restored, forced_singletons);
        !refusal.empty())
      throw std::runtime_error(refusal);
  } else {
    restore_layout = nullptr;
  }

  const std::int64_t need = static_cast<std::int64_t>(plan.tasks.size());
  {
    std::unique_lock lock(state_mutex_);
    if (config_.slot_wait.count() > 0) {
      const auto deadline = std::chrono::steady_clock::now() + config_.slot_wait;
      state_cv_.wait_until(lock, deadline, [&] {
        return stopping_.load(std::memory_order_acquire) || need <= free_slots_locked_();
      });
    }
    const std::int64_t free = free_slots_locked_();
    if (free < need) {
      throw InsufficientSlotsError("submit_job: insufficient free slots (need " + std::to_string(need) + ", have " +
                                   std::to_string(free) + ")");
    }
  }

  const std::uint64_t restore_id = checkpoint.restore_from_checkpoint_id;
  const std::string packed_versions = spec.expected_state_versions.pack();
  const std::string packed_udfs = spec.udfs.empty() ? std::string() : pack_udf_specs(spec.udfs);
  std::string fingerprint = checkpoint.checkpoint_dir.empty() ? std::string() : job_graph_fingerprint(spec);
  const std::uint64_t job =
      deploy_internal_(plan, std::move(client), std::move(plugins), std::move(checkpoint), std::move(bundle),
                       packed_versions, packed_udfs, std::move(fingerprint), std::move(forced_singletons),
                       persisted_id, restore_layout);

  // The job runs from here on: whatever fails now is logged, never thrown,
  // so a client is not told to resubmit a job that is running.
  const std::string job_text = std::to_string(job);
  try {
    std::lock_guard lock(state_mutex_);
    if (const auto it = jobs_.find(job); it != jobs_.end()) {
      JobState& state = *it->second;
      for (const auto& op : spec.ops) {
        const auto group = op.params.find("commit_group");
        if (group == op.params.end() || group->second.empty() || op.parallelism == 0) continue;
        for (std::uint32_t i = 0; i < op.parallelism; ++i) {
          const std::string member = op.id + ":" + std::to_string(i);
          state.commit_groups[group->second].members.insert(member);
          state.commit_group_of[member] = group->second;
        }
      }
    }
  } catch (const std::exception& e) {
    log::error("coordinator.submit", "job_id=" + job_text + " recording its commit groups failed: " + e.what());
  }
  try {
    std::string graph_json = spec.to_json();
    std::lock_guard lock(state_mutex_);
    if (const auto it = jobs_.find(job); it != jobs_.end()) {
      it->second->graph_json = std::move(graph_json);
      it->second->job_name = spec.name;
      if (!it->second->completed) attach_rescale_services_locked_(*it->second, spec);
    }
  } catch (const std::exception& e) {
    log::error("coordinator.submit", "job_id=" + job_text + " keeping its graph failed: " + e.what());
  }
  // Written after the lock: enough to resubmit the job after a takeover.
  write_job_manifest_(job, false);
  try {
    const lineage::LineageGraph lineage = lineage::extract_lineage(spec);
    if (!lineage.sources.empty() || !lineage.sinks.empty()) {
      events::publish("coordinator.job_lineage", "{\"job_id\":" + job_text + ",\"job_name\":" + js_quote(spec.name) +
                                                     ",\"lineage\":" + lineage.to_json() + "}");
    }
  } catch (...) {
  }
  try {
    if (t0 != 0 && metrics::SpanBuffer::global().enabled()) {
      metrics::OtlpSpan span;
      span.name = "rivul.submit";
      span.start_unix_nano = t0;
      span.end_unix_nano = metrics::otlp_now_unix_nano();
      span.attributes = {{"rivul.job_id", job_text}, {"rivul.tasks", std::to_string(need)}};
      if (restore_id != 0) span.attributes.emplace_back("rivul.restore_from_checkpoint", std::to_string(restore_id));
      metrics::SpanBuffer::global().record(std::move(span));
    }
  } catch (const std::exception& e) {
    log::error("coordinator.submit", "job_id=" + job_text + " recording its span failed: " + e.what());
  }
  return job;
}

bool Coordinator::write_job_manifest_(std::uint64_t job_id, bool only_changed) {
  if (ha_dir_.empty()) return true;
  const std::string job_text = std::to_string(job_id);
  // One writer at a time, so that an older body never lands after a newer one.
  std::lock_guard writing(manifest_mutex_);
  JobManifestInput manifest;
  std::vector<PluginBinary> plugins;
  std::uint64_t change = 0;
  {
    std::lock_guard lock(state_mutex_);
    const auto it = jobs_.find(job_id);
    if (it == jobs_.end() || it->second->completed) return true;
    const JobState& job = *it->second;
    if (only_changed && job.manifest_written >= job.manifest_changes) return true;
    change = job.manifest_changes;
    manifest.graph_json = job.graph_json;
    plugins = job.plugins;
    manifest.checkpoint = job.checkpoint;
    if (job.run_checkpoint_floor) manifest.checkpoint.run_checkpoint_floor = job.run_checkpoint_floor;
    manifest.requires_commit_confirmation = !job.commit_tasks.empty();
    if (job.layout_rescaled) {
      manifest.layout = consistent_layout(member_op_blocks(job));
      if (!job.pre_rescale_blocks.empty() && job.pre_rescale_checkpoint != 0) {
        manifest.pre_rescale_layout = consistent_layout(layout_at(job, job.pre_rescale_checkpoint));
        manifest.pre_rescale_checkpoint = job.pre_rescale_checkpoint;
      }
    }
  }
  manifest.plugins = &plugins;
  manifest.epoch = epoch_.load(std::memory_order_acquire);
  bool written = false;
  try {
    written = persist_job_manifest_(ha_dir_, job_id, manifest);
  } catch (const std::exception& e) {
    log::error("coordinator.ha", "job_id=" + job_text + " could not write its HA manifest: " + e.what());
  }
  if (!written) return false;
  std::lock_guard lock(state_mutex_);
  if (const auto it = jobs_.find(job_id); it != jobs_.end())
    it->second->manifest_written = std::max(it->second->manifest_written, change);
  return true;
}

void Coordinator::set_plugin_loader(PluginLoader* loader) { plugin_loader_ = loader; }

void Coordinator::handle_submit_(const std::shared_ptr<network::Connection>& connection, MessageReader& reader) {
  const SubmitJobMsg msg = decode_submit_job(reader);
  SubmitJobAckMsg reply;
  reply.abi_fingerprint = cluster_abi_fingerprint();
  reply.target_triple = cluster_target_triple();
  reply.toolchain = cluster_toolchain();
  const auto send_reply = [&] {
    const auto frame = encode_frame(MessageKind::SubmitJobAck, reply);
    if (!connection->send_all(frame.data(), frame.size())) connection->shutdown_read();
  };

  // Nothing is written or loaded for a plugin built against another engine.
  for (const auto& advert : msg.abi_adverts) {
    AbiCheckInput input;
    input.strict = strict_plugin_abi_enabled();
    input.plugin_fingerprint = advert.abi_fingerprint;
    input.has_fingerprint = !advert.abi_fingerprint.empty();
    input.plugin_abi_hash = advert.abi_hash;
    input.plugin_target_triple = advert.target_triple;
    input.plugin_toolchain = advert.toolchain;
    input.has_toolchain = !advert.toolchain.empty();
    input.cluster_fingerprint = cluster_abi_fingerprint();
    input.cluster_abi_hash = cluster_abi_hash();
    input.cluster_target_triple = cluster_target_triple();
    input.cluster_toolchain = cluster_toolchain();
    const AbiCheckResult check = check_plugin_abi(input);
    if (check.message.empty()) continue;
    reply.error = "submit preflight refused plugin (content hash " + advert.content_hash + "): " + check.message;
    reply.abi_manifest = cluster_abi_manifest();
    MetricsRegistry::global().counter("rivul_coordinator_submit_preflight_refusals_total").inc();
    send_reply();
    return;
  }

  std::uint64_t job = 0;
  try {
    const JobGraphSpec spec = JobGraphSpec::from_json(msg.graph_json);
    auto bundle = std::make_unique<JobBundle>();
    plugin::PluginRegistry registry(&bundle->types, &bundle->runners, &bundle->selectors, &bundle->key_extractors,
                                    &bundle->side_outputs, &bundle->operators, &bundle->dag_builders);
    std::vector<PluginBinary> plugins = msg.plugins;
    std::vector<std::string> missing;
    for (auto& plugin : plugins) {
      if (!plugin.bytes.empty() || plugin.content_hash.empty()) continue;
      const std::string path = find_plugin_in_cache(plugin.content_hash, {});
      if (path.empty()) {
        missing.push_back(plugin.content_hash);
        continue;
      }
      plugin.bytes = make_plugin_binary_from_file(path, plugin.name).bytes;
      MetricsRegistry::global().counter("rivul_coordinator_submit_plugin_cache_hits_total").inc();
    }
    if (!missing.empty()) {
      reply.error = "plugin bytes required for " + std::to_string(missing.size()) + " referenced module(s)";
      reply.missing_plugins = std::move(missing);
      send_reply();
      return;
    }
    // Only through the trust policy: bytes a client sent load when the host
    // allows client plugins and lists their digest, and the stored copy is
    // checked again before it is opened.
    PluginLoader& loader = plugin_loader_ != nullptr ? *plugin_loader_ : PluginLoader::default_instance();
    for (const auto& plugin : plugins) {
      PluginLoadResult loaded = loader.load_sent_into(plugin, registry);
      if (!loaded.ok)
        throw std::runtime_error("plugin '" + plugin.name + "' failed to load on coordinator: " + loaded.error);
      bundle->plugins.push_back(std::move(loaded.plugin));
    }
    if (std::string refusal = check_restore_compatibility_via_plugins(
            bundle->plugins, msg.checkpoint.restore_from_dir, msg.checkpoint.restore_from_checkpoint_id);
        !refusal.empty())
      throw std::runtime_error(refusal);
    job = submit_job(spec, OperatorRegistry::default_instance(), std::move(plugins), msg.checkpoint, std::move(bundle),
                     connection);
    reply.job_id = job;
    reply.accepted = true;
  } catch (const std::exception& e) {
    reply.job_id = 0;
    reply.accepted = false;
    reply.error = e.what();
  }
  send_reply();
  if (job == 0) return;

  // A job that completed before its acknowledgement left is told now.
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job);
  if (it == jobs_.end()) return;
  JobState& state = *it->second;
  state.submit_acked = true;
  if (state.completion_push_pending && !state.finished_marker_pending) {
    state.completion_push_pending = false;
    if (state.client) queue_client_push_locked_(state.client, job_completed_frame(state));
  }
}

}  // namespace rivul::cluster
