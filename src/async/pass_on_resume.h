#pragma once

// Awaiting a task from a coroutine that its runner may resume before the
// task finished (a stage that polls the calls which wait without a
// Completion): such a resumption is passed on to the awaited task instead of
// going on without its result. Await it in a loop:
//   while (!child.done()) co_await PassOnResume<T>{child.handle()};

#include <atomic>
#include <coroutine>

#include "async/task.h"

namespace rivul::async {

template <typename T>
struct PassOnResume {
  std::coroutine_handle<typename Task<T>::promise_type> child;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> waiting) {
    auto& promise = child.promise();
    promise.continuation = waiting;
    promise.arrived.store(false, std::memory_order_relaxed);
    child.resume();
    // As a task's own await: whichever side arrives second goes on.
    return !promise.arrived.exchange(true, std::memory_order_acq_rel);
  }
  void await_resume() const noexcept {}
};

}  // namespace rivul::async
