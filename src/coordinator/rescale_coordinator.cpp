/*
 * Runs each operator's rescale as a small state machine, guarded by one mutex. A request opens it
 * in Preparing; from there the marks lead through Draining and CuttingOver to Complete, or
 * mark_replan_complete goes to Complete directly. Each mark first checks the state, so a late or
 * repeated report for another phase is turned away. The current parallelism keeps the old value
 * until Complete, which is what lets an abort fall back to it.
 */
#include "coordinator/rescale_coordinator.h"

#include <algorithm>

#include "metrics/cluster_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"

namespace rivul::cluster {

namespace {

// Complete and Aborted do not count, so a new request may follow either.
bool in_progress(RescaleState s) {
  return s == RescaleState::Preparing || s == RescaleState::Draining || s == RescaleState::CuttingOver;
}

}  // namespace

std::string to_string(RescaleState state) {
  switch (state) {
    case RescaleState::Idle: return "Idle";
    case RescaleState::Preparing: return "Preparing";
    case RescaleState::Draining: return "Draining";
    case RescaleState::CuttingOver: return "CuttingOver";
    case RescaleState::Complete: return "Complete";
    case RescaleState::Aborted: return "Aborted";
  }
  return "?";
}

// The counter's name holds both states, so the old one must be turned into text before it is
// overwritten.
void RescaleCoordinator::move_to(Entry& entry, RescaleState to) {
  const std::string from = to_string(entry.status.state);
  entry.status.state = to;
  MetricsRegistry::global().counter(metrics::rescale_state_transition_name(from.c_str(), to_string(to).c_str())).inc();
}

// The two counts mirror the sizes of the sets, so they are reset together. State and parallelism
// stay with the caller.
void RescaleCoordinator::clear_progress(Entry& entry) {
  entry.status.cutover_checkpoint_id = 0;
  entry.status.old_drained = entry.status.new_ready = 0;
  entry.drained.clear();
  entry.ready.clear();
}

void RescaleCoordinator::register_operator(const std::string& op_id, std::uint32_t current,
                                           std::uint32_t min_parallelism, std::uint32_t max_parallelism) {
  std::lock_guard lock(mutex_);
  Entry entry;
  // `current` fills both the current and the target parallelism, which means no rescale under way.
  entry.status = {op_id, current, current, min_parallelism, max_parallelism, RescaleState::Idle, 0, 0, 0};
  entries_[op_id] = std::move(entry);
}

RescaleCoordinator::RequestResult RescaleCoordinator::request_rescale(const std::string& op_id,
                                                                      std::uint32_t target) {
  std::lock_guard lock(mutex_);
  const auto refuse = [](std::string message) {
    metrics::orch::rescale_request_rejected();
    return RequestResult{false, 0, std::move(message)};
  };
  const auto it = entries_.find(op_id);
  if (it == entries_.end()) return refuse("operator '" + op_id + "' not registered");
  Entry& e = it->second;
  const OperatorRescaleStatus& s = e.status;
  // Bounds count as unset just when both are 0. With bounds 2 and 8, targets 2 to 8 pass the next
  // two checks, ends included.
  if (s.min_parallelism == 0 && s.max_parallelism == 0) {
    return refuse("operator '" + op_id + "' has no autoscale bounds (min_parallelism / max_parallelism unset)");
  }
  if (target < s.min_parallelism) {
    return refuse("requested parallelism " + std::to_string(target) + " below min_parallelism " +
                  std::to_string(s.min_parallelism));
  }
  if (target > s.max_parallelism) {
    return refuse("requested parallelism " + std::to_string(target) + " above max_parallelism " +
                  std::to_string(s.max_parallelism));
  }
  if (target == s.current_parallelism) return refuse("requested parallelism equals current; no-op");
  // Checked last, so while a rescale runs a target out of bounds is still refused for its bounds.
  if (in_progress(s.state)) {
    return refuse("operator '" + op_id + "' already has a rescale in progress (state=" + to_string(s.state) + ")");
  }
  e.status.target_parallelism = target;
  // A completed rescale leaves its marks in the entry. After 4 to 2, four drained indexes would
  // remain, and in the next rescale the first drain report would already satisfy the limit of 2.
  clear_progress(e);
  metrics::orch::rescale_request_accepted();
  move_to(e, RescaleState::Preparing);
  return RequestResult{true, target, {}};
}

bool RescaleCoordinator::mark_checkpoint_ready(const std::string& op_id, std::uint64_t checkpoint_id) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(op_id);
  if (it == entries_.end() || it->second.status.state != RescaleState::Preparing) return false;
  it->second.status.cutover_checkpoint_id = checkpoint_id;
  move_to(it->second, RescaleState::Draining);
  return true;
}

// Counts distinct subtasks through the set, so a repeated report is accepted without advancing the
// count. With a current parallelism of 2, reports 0, 0, 1 give counts 1, 1, 2, and the last one
// moves the entry to CuttingOver.
bool RescaleCoordinator::mark_old_drained(const std::string& op_id, std::uint32_t subtask_idx) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(op_id);
  if (it == entries_.end() || it->second.status.state != RescaleState::Draining) return false;
  Entry& e = it->second;
  e.drained.insert(subtask_idx);
  e.status.old_drained = static_cast<std::uint32_t>(e.drained.size());
  if (e.status.old_drained >= e.status.current_parallelism) move_to(e, RescaleState::CuttingOver);
  return true;
}

// Mirrors mark_old_drained, but counts against the target, since these are the new subtasks. The
// last one makes the target the current parallelism.
bool RescaleCoordinator::mark_new_ready(const std::string& op_id, std::uint32_t subtask_idx) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(op_id);
  if (it == entries_.end() || it->second.status.state != RescaleState::CuttingOver) return false;
  Entry& e = it->second;
  e.ready.insert(subtask_idx);
  e.status.new_ready = static_cast<std::uint32_t>(e.ready.size());
  if (e.status.new_ready >= e.status.target_parallelism) {
    e.status.current_parallelism = e.status.target_parallelism;
    move_to(e, RescaleState::Complete);
  }
  return true;
}

// Skips the drain and cutover marks. The parallelism passed in replaces the requested target too,
// so both fields agree with what the caller reports.
bool RescaleCoordinator::mark_replan_complete(const std::string& op_id, std::uint32_t parallelism) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(op_id);
  if (it == entries_.end() || it->second.status.state != RescaleState::Preparing) return false;
  Entry& e = it->second;
  e.status.current_parallelism = e.status.target_parallelism = parallelism;
  clear_progress(e);
  move_to(e, RescaleState::Complete);
  return true;
}

bool RescaleCoordinator::abort(const std::string& op_id, const std::string& /*reason*/) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(op_id);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  if (e.status.state == RescaleState::Idle || e.status.state == RescaleState::Complete) return false;
  // Going from 4 to 6, the current value is still 4 here, so the target returns to 4.
  e.status.target_parallelism = e.status.current_parallelism;
  clear_progress(e);
  move_to(e, RescaleState::Aborted);
  MetricsRegistry::global().counter(metrics::name::rescale_aborts_total).inc();
  return true;
}

std::optional<OperatorRescaleStatus> RescaleCoordinator::status(const std::string& op_id) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(op_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.status;
}

std::vector<OperatorRescaleStatus> RescaleCoordinator::all() const {
  std::vector<OperatorRescaleStatus> out;
  {
    std::lock_guard lock(mutex_);
    out.reserve(entries_.size());
    for (const auto& [id, e] : entries_) out.push_back(e.status);
  }
  // The map has no fixed order. Sorting the copies after the lock is released keeps the lock
  // short.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.op_id < b.op_id; });
  return out;
}

}  // namespace rivul::cluster
