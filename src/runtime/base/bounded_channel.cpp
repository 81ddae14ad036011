#include "runtime/base/bounded_channel_impl.h"

#include <cstdio>

namespace rivul {

namespace detail {
namespace {

class SteadyStderrHooks final : public ChannelStallHooks {
 public:
  Clock::time_point now() override { return Clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  Clock::time_point deadline) override {
    return cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  }
  void write(std::string_view line) override {
    // stderr is unbuffered: one fwrite is one write, so lines never interleave.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

}  // namespace

ChannelStallHooks& default_channel_stall_hooks() noexcept {
  static SteadyStderrHooks hooks;
  return hooks;
}

}  // namespace detail

void ChannelReadySignal::notify() noexcept {
  epoch_.fetch_add(1, std::memory_order_seq_cst);
  // Pairs with the waiter's increment before it reads the epoch: either the
  // waiter sees the new epoch or this sees the waiter and wakes it.
  if (waiters_.load(std::memory_order_seq_cst) > 0) {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
}

bool ChannelReadySignal::wait_for(std::uint64_t seen, std::chrono::milliseconds timeout) {
  waiters_.fetch_add(1, std::memory_order_seq_cst);
  bool changed;
  {
    std::unique_lock lock(mutex_);
    changed = cv_.wait_for(lock, timeout, [&] { return epoch_.load(std::memory_order_seq_cst) != seen; });
  }
  waiters_.fetch_sub(1, std::memory_order_seq_cst);
  return changed;
}

template class BoundedChannel<StreamElement<std::int64_t>>;
template class BoundedChannel<StreamElement<std::string>>;

}  // namespace rivul
