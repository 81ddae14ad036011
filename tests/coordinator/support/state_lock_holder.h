#pragma once

// Holds a coordinator's state lock from a thread of its own, for tests that
// show what does not wait for it. Included as
// "support/state_lock_holder.h".

#include <condition_variable>
#include <mutex>
#include <thread>

#include "coordinator/coordinator.h"

namespace rivul::cluster {

struct CoordinatorProbe {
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
