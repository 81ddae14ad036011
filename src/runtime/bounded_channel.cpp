#include "runtime/bounded_channel_impl.h"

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

template class BoundedChannel<StreamElement<std::int64_t>>;
template class BoundedChannel<StreamElement<std::string>>;

}  // namespace rivul
