#pragma once

// What the coordinator keeps of finished jobs and of subtask failures.

#include <cstdint>
#include <string>
#include <vector>

namespace rivul::cluster {

struct CompletedJobRecord {
  std::uint64_t job_id = 0;
  std::string status;  // "ok", "failed" or "cancelled"
  std::vector<std::string> errors;
  std::uint64_t restart_attempts = 0;
  std::uint64_t latest_completed_checkpoint_id = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t completed_at_unix_seconds = 0;
};

struct SubtaskErrorRecord {
  std::string role;
  std::uint32_t subtask_idx = 0;
  std::string worker_id;
  std::uint32_t restarts = 0;  // restarts_in_budget when recorded
  std::int64_t at_ms = 0;      // wall clock
  std::string error;
};

}  // namespace rivul::cluster
