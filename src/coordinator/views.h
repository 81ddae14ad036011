#pragma once

// Read-only views of the cluster and its jobs for hosts and tools: plain
// records the caller owns, copied under the coordinator's state lock.

#include <cstdint>
#include <string>
#include <vector>

#include "coordinator/job_records.h"

namespace rivul::cluster {

struct WorkerSummary {
  std::string worker_id;
  std::string data_host;
  std::uint32_t slots = 0;
  std::uint32_t slots_used = 0;
  bool lost = false;
  std::uint16_t http_port = 0;
  std::uint32_t protocol_version = 0;
};

struct ClusterSnapshot {
  std::string listen_host;
  std::string advertised_host;
  std::uint16_t port = 0;
  std::uint32_t slots_total = 0;  // of the workers not lost
  std::uint32_t slots_used = 0;
  std::uint64_t job_count = 0;
  std::uint64_t running_jobs = 0;
  std::uint64_t finished_jobs = 0;
  std::vector<WorkerSummary> workers;  // lost ones too
};

// One job of the table. (The control protocol's ListJobsAck entry is the
// other, narrower JobSummary.)
struct ClusterJobSummary {
  std::uint64_t job_id = 0;
  std::uint64_t tasks_total = 0;
  std::uint64_t tasks_finished = 0;
  bool completed = false;
  bool cancelled = false;
  std::uint64_t error_count = 0;
  std::string status;
};

struct JobDetailTask {
  std::string role;
  std::uint32_t subtask_index = 0;
  std::string worker_id;
};

struct JobDetail {
  std::uint64_t job_id = 0;
  std::uint64_t tasks_total = 0;
  std::uint64_t tasks_finished = 0;
  bool completed = false;
  bool cancelled = false;
  std::vector<std::string> errors;
  std::vector<SubtaskErrorRecord> error_records;
  std::vector<JobDetailTask> tasks;
  std::uint64_t latest_completed_checkpoint_id = 0;
  std::vector<std::uint64_t> pending_checkpoint_ids;
  std::string checkpoint_dir;
  std::int64_t interval_ms = 0;
  std::string state_backend_uri;
  std::string restore_from_dir;
  std::uint64_t restore_from_checkpoint_id = 0;
  std::int32_t max_restarts_on_worker_loss = -1;
  bool unaligned = false;
  bool adaptive = false;
  std::string status;
};

struct GraphSubtaskPlacement {
  std::uint32_t subtask_index = 0;
  std::string worker_id;
  std::int64_t deployed_at_ms = 0;
  std::int64_t finished_at_ms = 0;

  bool operator==(const GraphSubtaskPlacement&) const = default;
};

struct GraphNode {
  std::string id;
  std::string type;
  std::string display_name;
  std::string uid;
  std::string kind;  // "source", "operator" or "sink"
  std::uint32_t parallelism = 0;
  std::string out_channel;
  bool keyed = false;
  std::vector<GraphSubtaskPlacement> placements;
};

struct GraphEdge {
  std::string from;
  std::string to;
  std::string partitioning;  // "hash", "forward" or "rebalance"
  std::string channel;

  bool operator==(const GraphEdge&) const = default;
};

struct JobGraphDetail {
  std::uint64_t job_id = 0;
  std::uint64_t topology_version = 0;
  bool graph_available = false;
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
};

// "RUNNING" until completed; then "CANCELLED", "FAILED" or "COMPLETED_OK".
std::string job_status_string(bool completed, bool cancelled, bool failed);

}  // namespace rivul::cluster
