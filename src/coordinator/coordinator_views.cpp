// Read-only views of the cluster and its jobs, and where a subtask or a key
// of a job is served.

#include <algorithm>
#include <map>
#include <set>

#include "cluster/job_graph.h"
#include "cluster/job_planner.h"
#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"
#include "coordinator/worker_session.h"
#include "core/key_group.h"
#include "lineage/lineage_graph.h"

namespace rivul::cluster {

std::string job_status_string(bool completed, bool cancelled, bool failed) {
  if (!completed) return "RUNNING";
  if (cancelled) return "CANCELLED";
  return failed ? "FAILED" : "COMPLETED_OK";
}

namespace {

WorkerSummary summary_of(const Coordinator::WorkerConnection& s) {
  return {s.id, s.data_host, s.slots_total, s.slots_used, s.lost.load(std::memory_order_acquire), s.http_port,
          s.protocol_version};
}

std::string status_of(const Coordinator::JobState& job) {
  return job_status_string(job.completed, job.cancel_requested, !job.errors.empty());
}

}  // namespace

ClusterSnapshot Coordinator::snapshot_cluster() const {
  ClusterSnapshot snap;
  snap.listen_host = config_.listen_host;
  snap.advertised_host = config_.advertised_host;
  snap.port = port_;
  std::lock_guard lock(state_mutex_);
  for (const auto& [id, s] : sessions_) {
    if (!s->lost.load(std::memory_order_acquire)) {
      snap.slots_total += s->slots_total;
      snap.slots_used += s->slots_used;
    }
    snap.workers.push_back(summary_of(*s));
  }
  snap.job_count = jobs_.size();
  for (const auto& [id, job] : jobs_) (job->completed ? snap.finished_jobs : snap.running_jobs) += 1;
  return snap;
}

std::vector<WorkerSummary> Coordinator::snapshot_workers() const {
  std::lock_guard lock(state_mutex_);
  std::vector<WorkerSummary> out;
  for (const auto& [id, s] : sessions_) out.push_back(summary_of(*s));
  return out;
}

std::vector<ClusterJobSummary> Coordinator::snapshot_jobs() const {
  std::lock_guard lock(state_mutex_);
  std::vector<ClusterJobSummary> out;
  for (const auto& [id, job] : jobs_) {
    out.push_back({id, job->tasks_total, job->tasks_finished, job->completed, job->cancel_requested,
                   job->errors.size(), status_of(*job)});
  }
  return out;
}

std::optional<JobDetail> Coordinator::snapshot_job(std::uint64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  const JobState& job = *it->second;
  JobDetail d;
  d.job_id = job_id;
  d.tasks_total = job.tasks_total;
  d.tasks_finished = job.tasks_finished;
  d.completed = job.completed;
  d.cancelled = job.cancel_requested;
  d.errors = job.errors;
  d.error_records = job.error_records;
  for (const auto& [worker, tasks] : job.tasks_by_worker)
    for (const auto& t : tasks) d.tasks.push_back({t.role, t.subtask_idx, worker});
  d.latest_completed_checkpoint_id = job.latest_completed_checkpoint_id;
  for (const auto& [id, acks] : job.expected_acks) d.pending_checkpoint_ids.push_back(id);
  d.checkpoint_dir = job.checkpoint.checkpoint_dir;
  d.interval_ms = job.checkpoint.interval_ms;
  d.state_backend_uri = job.checkpoint.state_backend_uri;
  d.restore_from_dir = job.checkpoint.restore_from_dir;
  d.restore_from_checkpoint_id = job.checkpoint.restore_from_checkpoint_id;
  d.max_restarts_on_worker_loss = job.checkpoint.max_restarts_on_worker_loss;
  d.unaligned = job.checkpoint.checkpoint_mode == 1;
  d.adaptive = job.checkpoint.checkpoint_mode == 2;
  d.status = status_of(job);
  return d;
}

std::optional<JobGraphDetail> Coordinator::snapshot_job_graph(std::uint64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  const JobState& job = *it->second;
  JobGraphDetail detail;
  detail.job_id = job_id;
  detail.topology_version = job.run_attempt;
  if (job.graph_json.empty()) return detail;
  JobGraphSpec graph;
  try {
    graph = JobGraphSpec::from_json(job.graph_json);
  } catch (const std::exception&) {
    return detail;
  }

  std::map<std::string, const OperatorSpec*> by_id;
  std::set<std::string> consumed;
  for (const auto& op : graph.ops) {
    by_id[op.id] = &op;
    for (const auto& input : op.inputs) consumed.insert(parse_input_ref(input).op_id);
  }
  std::map<std::string, std::vector<GraphSubtaskPlacement>> placements;
  for (const auto& [worker, tasks] : job.tasks_by_worker) {
    for (const auto& task : tasks) {
      if (task.extra_config.empty()) continue;
      OperatorChainSpec chain;
      try {
        chain = OperatorChainSpec::from_json(task.extra_config);
      } catch (const std::exception&) {
        continue;
      }
      std::int64_t deployed = 0, finished = 0;
      if (const auto t = job.subtask_timings.find(task_key(task.role, task.subtask_idx)); t != job.subtask_timings.end()) {
        deployed = t->second.deployed_at_ms;
        finished = t->second.finished_at_ms;
      }
      for (const auto& chained : chain.ops) placements[chained.id].push_back({task.subtask_idx, worker, deployed, finished});
    }
  }
  std::map<std::string, std::uint32_t> node_parallelism;
  for (const auto& op : graph.ops) {
    GraphNode node;
    node.id = op.id;
    node.type = op.type;
    node.display_name = op.display_name;
    node.uid = op.uid;
    node.kind = op.inputs.empty() ? "source" : consumed.count(op.id) > 0 ? "operator" : "sink";
    auto& placed = placements[op.id];
    node.parallelism = placed.empty() ? op.parallelism : static_cast<std::uint32_t>(placed.size());
    node.out_channel = op.out_channel;
    node.keyed = !op.key_by.empty();
    node.placements = std::move(placed);
    node_parallelism[op.id] = node.parallelism;
    detail.nodes.push_back(std::move(node));
  }
  for (std::size_t i = 0; i < graph.ops.size(); ++i) {
    const OperatorSpec& op = graph.ops[i];
    const GraphNode& consumer = detail.nodes[i];
    for (const auto& input : op.inputs) {
      const InputRef ref = parse_input_ref(input);
      GraphEdge edge;
      edge.from = ref.op_id;
      edge.to = op.id;
      const auto up = by_id.find(ref.op_id);
      std::uint32_t upstream = op.parallelism;
      if (up != by_id.end()) {
        edge.channel = up->second->out_channel;
        if (!ref.side_tag.empty()) {
          for (const auto& side : up->second->side_outputs)
            if (side.tag == ref.side_tag) edge.channel = side.channel_type;
        }
        upstream = node_parallelism[ref.op_id];
      }
      edge.partitioning = consumer.keyed ? "hash" : upstream == consumer.parallelism ? "forward" : "rebalance";
      detail.edges.push_back(std::move(edge));
    }
  }
  detail.graph_available = true;
  return detail;
}

std::optional<lineage::LineageGraph> Coordinator::snapshot_job_lineage(std::uint64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  if (it->second->graph_json.empty()) return lineage::LineageGraph{};
  try {
    return lineage::extract_lineage(JobGraphSpec::from_json(it->second->graph_json));
  } catch (const std::exception&) {
    return lineage::LineageGraph{};
  }
}

std::optional<std::pair<std::string, std::uint16_t>> Coordinator::worker_http_target(const std::string& worker) const {
  std::lock_guard lock(state_mutex_);
  const auto s = sessions_.find(worker);
  if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || s->second->http_port == 0)
    return std::nullopt;
  return std::make_pair(s->second->data_host, s->second->http_port);
}

std::vector<std::pair<std::string, std::uint16_t>> Coordinator::workers_hosting_job(std::uint64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  std::vector<std::pair<std::string, std::uint16_t>> out;
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return out;
  for (const auto& [worker, tasks] : it->second->tasks_by_worker) {
    const auto s = sessions_.find(worker);
    if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || s->second->http_port == 0) continue;
    out.emplace_back(s->second->data_host, s->second->http_port);
  }
  return out;
}

std::uint64_t Coordinator::topology_version(std::uint64_t job_id) const {
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job_id);
  return it == jobs_.end() ? 0 : it->second->run_attempt;
}

std::optional<Coordinator::RouteTarget> Coordinator::route_key_for_job(std::uint64_t job_id, const std::string& role,
                                                                       std::span<const std::byte> key) const {
  const std::uint32_t group = key_group_of(key.data(), key.size());
  std::lock_guard lock(state_mutex_);
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return std::nullopt;
  for (const auto& [worker, tasks] : it->second->tasks_by_worker) {
    for (const auto& task : tasks) {
      if (task.role != role) continue;
      const bool all = task.key_group_start == 0 && task.key_group_end == 0;
      if (!all && (group < task.key_group_start || group >= task.key_group_end)) continue;
      const auto s = sessions_.find(worker);
      if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire)) continue;
      if (s->second->http_port != 0) return RouteTarget{s->second->data_host, s->second->http_port, task.subtask_idx};
    }
  }
  return std::nullopt;
}

std::vector<Coordinator::RouteTarget> Coordinator::subtask_targets_for_role(std::uint64_t job_id,
                                                                            const std::string& role) const {
  std::lock_guard lock(state_mutex_);
  std::vector<RouteTarget> out;
  const auto it = jobs_.find(job_id);
  if (it == jobs_.end()) return out;
  for (const auto& [worker, tasks] : it->second->tasks_by_worker) {
    const auto s = sessions_.find(worker);
    if (s == sessions_.end() || s->second->lost.load(std::memory_order_acquire) || s->second->http_port == 0) continue;
    for (const auto& task : tasks)
      if (task.role == role) out.push_back({s->second->data_host, s->second->http_port, task.subtask_idx});
  }
  std::sort(out.begin(), out.end(),
            [](const RouteTarget& a, const RouteTarget& b) { return a.subtask_index < b.subtask_index; });
  return out;
}

}  // namespace rivul::cluster
