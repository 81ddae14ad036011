#include "runtime/sink_stage_impl.h"

namespace rivul::detail {

bool SinkCheckpointGroup::complete_(const std::vector<bool>& passed) const {
  for (std::size_t m = 0; m < left_.size(); ++m) {
    if (!left_[m] && !passed[m]) return false;
  }
  return true;
}

bool SinkCheckpointGroup::arrive(std::size_t member, std::uint64_t id) {
  std::lock_guard lock(mutex_);
  if (cut_) return false;
  auto [it, fresh] = passed_.try_emplace(id, left_.size(), false);
  it->second[member] = true;
  if (!complete_(it->second)) return false;
  // Checkpoints older than this one that never completed never will.
  passed_.erase(passed_.begin(), passed_.upper_bound(id));
  return true;
}

std::vector<std::uint64_t> SinkCheckpointGroup::leave(std::size_t member, bool clean) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> completed;
  if (!clean) cut_ = true;
  if (cut_) return completed;
  left_[member] = true;
  for (auto it = passed_.begin(); it != passed_.end();) {
    if (complete_(it->second)) {
      completed.push_back(it->first);
      it = passed_.erase(it);
    } else {
      ++it;
    }
  }
  return completed;
}

template class SinkExitGuard<std::int64_t>;
template class SinkExitGuard<std::string>;
template class SinkStage<std::int64_t>;
template class SinkStage<std::string>;

}  // namespace rivul::detail
