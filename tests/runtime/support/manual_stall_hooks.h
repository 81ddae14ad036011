#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/bounded_channel.h"

namespace rivul::testing {

// A clock that moves only when the test says so. Waits registered through it
// wake when the channel notifies or when the clock is advanced.
class ManualStallHooks final : public detail::ChannelStallHooks {
 public:
  Clock::time_point now() override {
    std::lock_guard g(m_);
    return now_;
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Clock::time_point deadline) override {
    {
      std::lock_guard g(m_);
      if (now_ >= deadline) return false;
      waiting_.push_back({&cv, lock.mutex()});
      ++registrations_;
      changed_.notify_all();
    }
    cv.wait(lock);
    std::lock_guard g(m_);
    std::erase(waiting_, Waiter{&cv, lock.mutex()});
    return now_ < deadline;
  }
  void write(std::string_view line) override {
    std::lock_guard g(m_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }

  void advance_to(std::chrono::milliseconds t) {
    std::vector<Waiter> w;
    {
      std::lock_guard g(m_);
      now_ = Clock::time_point(t);
      w = waiting_;
    }
    for (auto& [cv, mu] : w) {
      std::lock_guard g(*mu);
      cv->notify_all();
    }
  }
  void await_registrations(int n) {
    std::unique_lock g(m_);
    changed_.wait(g, [&] { return registrations_ >= n; });
  }
  // As await_registrations, for at most `limit` of real time; false when
  // the waits did not come.
  bool await_registrations_for(int n, std::chrono::milliseconds limit) {
    std::unique_lock g(m_);
    return changed_.wait_for(g, limit, [&] { return registrations_ >= n; });
  }
  void await_lines(std::size_t n) {
    std::unique_lock g(m_);
    changed_.wait(g, [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  int registrations() {
    std::lock_guard g(m_);
    return registrations_;
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mu;
    bool operator==(const Waiter&) const = default;
  };
  std::mutex m_;
  std::condition_variable changed_;
  Clock::time_point now_{};
  std::vector<Waiter> waiting_;
  std::vector<std::string> lines_;
  int registrations_ = 0;
};

}  // namespace rivul::testing
