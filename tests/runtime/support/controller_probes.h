#pragma once

// Records for exercising the asynchronous execution controller by hand.

#include <coroutine>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "async/task.h"
#include "runtime/base/async_execution_controller.h"

namespace rivul::testing {

using Log = std::vector<std::string>;

// A suspension point the test opens by hand: through the controller, as a
// read completing elsewhere would, or inline on the stage thread, as a
// coalescing backend does while it flushes a batch.
struct ResumeGate {
  std::coroutine_handle<> waiting;

  bool pending() const noexcept { return static_cast<bool>(waiting); }
  void open(AsyncExecutionController& c, std::uint64_t deadline = 0) {
    c.schedule_resume(std::exchange(waiting, {}), deadline);
  }
  void resume_inline() { std::exchange(waiting, {}).resume(); }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) noexcept { waiting = h; }
  void await_resume() const noexcept {}
};

// Logs "name+" on start and "name-" on its end, waiting at `gate` in between
// when one is given; with `fail` it throws std::runtime_error(name) instead of
// ending.
inline async::Task<void> step(Log& log, std::string name, ResumeGate* gate, bool fail) {
  log.push_back(name + "+");
  if (gate != nullptr) co_await *gate;
  if (fail) throw std::runtime_error(name);
  log.push_back(name + "-");
}

}  // namespace rivul::testing
