#pragma once

// Shared by the test binaries; included as "common/gate.h".

#include <condition_variable>
#include <mutex>

namespace rivul::testing {

// A one-way latch: wait() returns once open() was called, on any thread.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace rivul::testing
