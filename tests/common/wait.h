#pragma once

// Bounded waits on a condition; included as "common/wait.h".

#include <chrono>
#include <thread>

namespace rivul::testing {

// Polls `condition` until it holds or `timeout` passes; true when it held.
template <typename Condition>
bool wait_until(Condition&& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace rivul::testing
