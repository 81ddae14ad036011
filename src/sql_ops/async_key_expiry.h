#pragma once

// The state time-to-live of an operator whose records run as tasks. The stage
// takes records after a watermark while those before it still wait for
// their reads, so a key the watermark expires is erased by a task of its
// own, queued behind the key's earlier records, and a later record runs only
// once the watermarks before it were released: it reads what the expiry
// left, as in a synchronous run.

#include <coroutine>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "async/task.h"
#include "json/string_hash.h"
#include "runtime/base/async_execution_controller.h"
#include "sql_ops/state_ttl.h"

namespace rivul::sql {

class AsyncKeyExpiry {
 public:
  // Awaited by a record: resumes once `after` watermarks were released.
  class After {
   public:
    After(AsyncKeyExpiry& owner, std::uint64_t after) : owner_(owner), after_(after) {}
    bool await_ready() const noexcept { return owner_.released_ >= after_; }
    void await_suspend(std::coroutine_handle<> handle) { owner_.waiting_.push_back(Waiting{after_, handle}); }
    void await_resume() const noexcept {}

   private:
    AsyncKeyExpiry& owner_;
    std::uint64_t after_;
  };
  After after(std::uint64_t watermarks) { return After(*this, watermarks); }

  // The key expired: its erasure waits for the key's records before the
  // watermark, or for the first record after it, whichever runs first.
  void expire(const std::string& key) { expiring_.insert(key); }
  bool expiring(const std::string& key) const { return expiring_.contains(key); }
  // Whether the key's erasure still waits; the caller erases it now.
  bool take(const std::string& key) { return expiring_.erase(key) > 0; }

  // At the end of the operator's watermark: the watermark counts as
  // released, each expired key gets its erase task (which calls take) and
  // the records waiting for the watermark resume. False when the controller
  // stopped the submission.
  bool release(AsyncExecutionController* controller, const std::vector<std::string>& expired,
               const std::function<async::Task<void>(std::string)>& erase);

 private:
  struct Waiting {
    std::uint64_t after;
    std::coroutine_handle<> handle;
  };
  std::uint64_t released_ = 0;
  std::vector<Waiting> waiting_;
  std::unordered_set<std::string, TransparentStringHash, std::equal_to<>> expiring_;
};

// At the operator's watermark, before its timers fire: the keys the
// watermark expired leave the tracker, each dropped at once by `drop`, or,
// with `queued` (records run as tasks), marked in `expiry` and returned for
// its release, which erases them behind their records. Reports the
// tracker's gauges whenever the watermark counted.
std::vector<std::string> expire_at_watermark(StateTtlTracker& ttl, std::int64_t watermark, AsyncKeyExpiry* queued,
                                             const std::function<void(const std::string&)>& drop,
                                             std::uint64_t op_id, MetricsRegistry* metrics);

}  // namespace rivul::sql
