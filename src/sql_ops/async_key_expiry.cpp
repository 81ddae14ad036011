/*
 * Erases keys that expire at a watermark, at once or through queued tasks. In the queued case
 * expire_at_watermark marks the keys and returns them, and release then submits their erasures and
 * wakes the records held for that watermark.
 */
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
  // Erasures are submitted before any record resumes. With released_ at 2, waits for 3, 2 and 1
  // keep the 3 and resume the other two in arrival order.
  const auto ready = std::stable_partition(waiting_.begin(), waiting_.end(),
                                           [&](const Waiting& w) { return w.after > released_; });
  for (auto it = ready; it != waiting_.end(); ++it) controller->schedule_resume(it->handle, 0);
  waiting_.erase(ready, waiting_.end());
  return true;
}

std::vector<std::string> expire_at_watermark(StateTtlTracker& ttl, std::int64_t watermark, AsyncKeyExpiry* queued,
                                             const std::function<void(const std::string&)>& drop,
                                             std::uint64_t op_id, MetricsRegistry* metrics) {
  std::vector<std::string> expired;
  if (!ttl.advance_watermark(watermark)) return expired;
  if (ttl.on()) {
    expired = ttl.expired();
    for (const std::string& key : expired) {
      if (queued != nullptr) {
        queued->expire(key);
      } else {
        drop(key);
      }
      ttl.forget(key);
    }
  }
  ttl.report_metrics(op_id, metrics);
  // Keys already dropped must not reach a release, so the synchronous case returns none.
  if (queued == nullptr) expired.clear();
  return expired;
}

}  // namespace rivul::sql
