#pragma once

// The keyed entries a restore leaves out because their key group lies
// outside the restoring subtask's range. During a rescale that is how a
// subtask takes its share of a parent's snapshot; on a restart (the range
// marked exact) such an entry was written by a subtask that did not own its
// key, so the restore fails rather than resume on partial state.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "state/state_backend.h"

namespace rivul::state {

class RestoreDiscards {
 public:
  explicit RestoreDiscards(std::string_view backend_label) : label_(backend_label) {}

  // One keyed entry of the operator left out.
  void add(std::uint64_t op, std::string_view key);
  std::uint64_t count() const noexcept { return count_; }

  // Nothing when none was left out; otherwise the metric and a warning, or,
  // for an exact range, the same text thrown as a RestoreRefusal.
  void report(const KeyGroupRange& range) const;

  // The text of report, naming each operator and slot that lost entries.
  std::string message(const KeyGroupRange& range) const;

 private:
  std::string label_;
  std::uint64_t count_ = 0;
  std::map<std::pair<std::uint64_t, std::string>, std::uint64_t> per_slot_;
};

}  // namespace rivul::state
