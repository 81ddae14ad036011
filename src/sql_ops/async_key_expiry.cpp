#include "sql_ops/async_key_expiry.h"

#include <algorithm>

namespace rivul::sql {

bool AsyncKeyExpiry::release(AsyncExecutionController* controller, const std::vector<std::string>& expired,
                             const std::function<async::Task<void>(std::string)>& erase) {
  ++released_;
  if (controller == nullptr) return true;
  for (const std::string& key : expired) {
    if (!controller->submit_with_retry(key, [erase, key]() { return erase(key); })) return false;
  }
  const auto ready = std::stable_partition(waiting_.begin(), waiting_.end(),
                                           [&](const Waiting& w) { return w.after > released_; });
  for (auto it = ready; it != waiting_.end(); ++it) controller->schedule_resume(it->handle, 0);
  waiting_.erase(ready, waiting_.end());
  return true;
}

}  // namespace rivul::sql
