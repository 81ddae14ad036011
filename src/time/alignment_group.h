#pragma once

// Watermark alignment between the timestamp assigners of several stages: a
// stage that runs ahead of the slowest member by more than its allowed drift
// waits, for at most its wait limit, until the others catch up.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "core/stream_element.h"

namespace rivul {

class AlignmentGroup {
 public:
  explicit AlignmentGroup(std::size_t members);

  // Raises the member's watermark and wakes the waiters.
  void update_watermark(std::size_t member, Watermark watermark);
  // True once the watermark is within the allowed drift of the slowest
  // member; false at the wait limit or when the group is closed.
  bool wait_until_within_drift(std::size_t member, Watermark watermark, std::int64_t allowed_drift,
                               std::int64_t wait_limit_ms);
  // Ends every wait, now and later.
  void close();

 private:
  void raise_(std::size_t member, Watermark watermark);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Watermark> members_;
  bool closed_ = false;
};

}  // namespace rivul
