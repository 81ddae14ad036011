#pragma once

// Holds a coordinator's state lock from a thread of its own, for tests that
// show what does not wait for it; and gives a running job a checkpoint
// directory, which deployment does not take yet, so that its failures take
// the restart paths. Included as "support/state_lock_holder.h".

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "coordinator/coordinator.h"
#include "coordinator/job_state.h"

namespace rivul::cluster {

struct CoordinatorProbe {
  static bool keep_checkpoints_in(Coordinator& c, std::uint64_t job, const std::string& dir) {
    std::lock_guard lock(c.state_mutex_);
    const auto it = c.jobs_.find(job);
    if (it == c.jobs_.end()) return false;
    it->second->checkpoint.checkpoint_dir = dir;
    return true;
  }

  class StateLockHolder {
   public:
    explicit StateLockHolder(Coordinator& c)
        : thread_([this, &c] {
            std::unique_lock state(c.state_mutex_);
            std::unique_lock lock(mutex_);
            held_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return release_; });
          }) {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return held_; });
    }
    ~StateLockHolder() {
      {
        std::lock_guard lock(mutex_);
        release_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
    StateLockHolder(const StateLockHolder&) = delete;
    StateLockHolder& operator=(const StateLockHolder&) = delete;

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool release_ = false;
    std::thread thread_;
  };
};

}  // namespace rivul::cluster
