#pragma once

// The checkpoint settings a job is submitted with. Kept apart from the
// coordinator so that the checks and the runtime can read it on their own.

#include <cstdint>
#include <optional>
#include <string>

namespace rivul::cluster {

struct CheckpointConfig {
  std::string checkpoint_dir;  // empty: the job keeps no checkpoints
  std::int64_t interval_ms = 0;  // 0 or less: no periodic checkpoints
  std::string restore_from_dir;
  std::uint64_t restore_from_checkpoint_id = 0;  // 0: no restore
  // -1: 10 restarts with a checkpoint directory, none without; 0: fail at the first loss.
  std::int32_t max_restarts_on_worker_loss = -1;
  std::uint8_t checkpoint_mode = 0;  // 0 aligned, 1 unaligned, 2 adaptive
  std::string state_backend_uri;     // empty: the default backend
  std::string capture_dir;           // empty: no record capture
  std::uint64_t capture_records = 0;  // per-epoch capture bound; 0: not set
  // Without a restore source, resume the previous run's checkpoints in checkpoint_dir.
  bool resume_from_checkpoint_dir = false;
  bool fresh_start = false;  // in resume mode, start from empty state
  bool keep_run_checkpoint_floor = false;
  std::uint64_t newest_completed_at_resume = 0;  // written by deployment
  std::optional<std::uint64_t> run_checkpoint_floor;
  // Set when a coordinator resubmits a job it took over: new checkpoints are
  // numbered above every id already recorded in checkpoint_dir, and the run
  // floor is the one given here.
  bool ha_recovered = false;
  // The newest checkpoint the taken-over run completed; the job's completed
  // point never goes below it.
  std::uint64_t previous_run_completed_checkpoint_id = 0;

  bool operator==(const CheckpointConfig&) const = default;
};

}  // namespace rivul::cluster
