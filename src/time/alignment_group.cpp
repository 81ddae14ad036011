/*
 * Holds back callers whose watermark is too far ahead of the lowest one in the group. The members
 * and the closed flag are accessed under mutex_, and update_watermark and close notify after
 * releasing it so that waiters look again.
 */
#include "time/alignment_group.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace rivul {

namespace {
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
}  // namespace

AlignmentGroup::AlignmentGroup(std::size_t members) : members_(members, Watermark{kMin, false}) {}

// The caller holds mutex_. An index out of range is ignored, and so is a timestamp that is not
// higher, along with its idle flag.
void AlignmentGroup::raise_(std::size_t member, Watermark watermark) {
  if (member < members_.size() && members_[member].timestamp < watermark.timestamp) members_[member] = watermark;
}

void AlignmentGroup::update_watermark(std::size_t member, Watermark watermark) {
  {
    const std::lock_guard lock(mutex_);
    raise_(member, watermark);
  }
  changed_.notify_all();
}

bool AlignmentGroup::wait_until_within_drift(std::size_t member, Watermark watermark, std::int64_t allowed_drift,
                                             std::int64_t wait_limit_ms) {
  // One deadline for the whole call, so repeated wakeups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_limit_ms);
  std::unique_lock lock(mutex_);
  while (true) {
    if (closed_) return false;
    raise_(member, watermark);
    if (!members_.empty()) {
      std::int64_t slowest = kMax;
      for (const Watermark& m : members_) slowest = std::min(slowest, m.timestamp);
      // Idle flags are kept but do not exempt a member from the minimum.
      if (slowest != kMin) {
        // 128 bits, because the difference of two 64-bit timestamps can overflow.
        const __int128 drift = static_cast<__int128>(watermark.timestamp) - slowest;
        if (drift <= allowed_drift) return true;
      }
    } else if (allowed_drift == kMax) {
      return true;
    }
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

void AlignmentGroup::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

}  // namespace rivul
