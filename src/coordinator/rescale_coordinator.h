#pragma once

// Per-job bookkeeping of operator rescales: each operator's parallelism, its
// declared bounds and how far its rescale has come. It decides whether a
// request is admissible and records the steps the coordinator reports; it
// sends and deploys nothing. Decisions and transitions are counted in the
// global metrics registry.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace rivul::cluster {

enum class RescaleState : std::uint8_t { Idle = 0, Preparing = 1, Draining = 2, CuttingOver = 3, Complete = 4, Aborted = 5 };

std::string to_string(RescaleState state);

struct OperatorRescaleStatus {
  std::string op_id;
  std::uint32_t current_parallelism = 0;
  std::uint32_t target_parallelism = 0;  // equals current when no rescale is under way
  std::uint32_t min_parallelism = 0;     // 0 and 0: no declared bounds
  std::uint32_t max_parallelism = 0;
  RescaleState state = RescaleState::Idle;
  std::uint64_t cutover_checkpoint_id = 0;
  std::uint32_t old_drained = 0;
  std::uint32_t new_ready = 0;

  bool operator==(const OperatorRescaleStatus&) const = default;
};

class RescaleCoordinator {
 public:
  struct Entry {
    OperatorRescaleStatus status;
    std::set<std::uint32_t> drained;  // old subtasks, indexes within the operator
    std::set<std::uint32_t> ready;    // new subtasks
  };
  struct RequestResult {
    bool accepted = false;
    std::uint32_t target_parallelism = 0;  // 0 when refused
    std::string message;                   // the reason of a refusal
  };

  RescaleCoordinator() = default;
  RescaleCoordinator(const RescaleCoordinator&) = delete;
  RescaleCoordinator& operator=(const RescaleCoordinator&) = delete;

  // Creates or resets the operator's entry to Idle, whatever its state.
  void register_operator(const std::string& op_id, std::uint32_t current, std::uint32_t min_parallelism,
                         std::uint32_t max_parallelism);
  RequestResult request_rescale(const std::string& op_id, std::uint32_t target);
  // Each returns false, changing nothing, outside the state it applies to.
  bool mark_checkpoint_ready(const std::string& op_id, std::uint64_t checkpoint_id);
  bool mark_old_drained(const std::string& op_id, std::uint32_t subtask_idx);
  bool mark_new_ready(const std::string& op_id, std::uint32_t subtask_idx);
  bool mark_replan_complete(const std::string& op_id, std::uint32_t parallelism);
  // The reason is for the caller's own logs.
  bool abort(const std::string& op_id, const std::string& reason);

  std::optional<OperatorRescaleStatus> status(const std::string& op_id) const;
  // Sorted by operator id.
  std::vector<OperatorRescaleStatus> all() const;

 private:
  // Moves the entry to `to` and counts the transition.
  static void move_to(Entry& entry, RescaleState to);
  static void clear_progress(Entry& entry);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace rivul::cluster
