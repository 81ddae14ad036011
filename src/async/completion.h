#pragma once

// The hand-off between a task that waits for work done elsewhere (a pool
// thread, a client library's callback) and the thread that does that work.

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <memory>

namespace rivul::async {

// Where a Completion hands the coroutine that awaited it. A stage that runs
// tasks makes one current (ScopedResumer) while it resumes them, so that a
// Completion awaited inside them finds it. Every operation but resume_later
// runs on that stage's thread. Owned by a shared pointer: a Completion keeps
// the resumer it suspended on.
class Resumer : public std::enable_shared_from_this<Resumer> {
 public:
  virtual ~Resumer() = default;

  // A Completion is about to suspend the current task.
  virtual void on_suspend() noexcept {}
  // The coroutine that awaited a Completion runs again.
  virtual void on_resume() noexcept {}
  // Any thread, once per suspension: `waiting` is to be resumed on the
  // stage's thread, never inside this call.
  virtual void resume_later(std::coroutine_handle<> waiting) noexcept = 0;
};

// The resumer of the tasks the calling thread runs now; null when none.
Resumer* current_resumer() noexcept;

// Makes `resumer` (null for none) the calling thread's current one for the
// life of the object.
class ScopedResumer {
 public:
  explicit ScopedResumer(Resumer* resumer) noexcept;
  ~ScopedResumer();
  ScopedResumer(const ScopedResumer&) = delete;
  ScopedResumer& operator=(const ScopedResumer&) = delete;

 private:
  Resumer* previous_;
};

// One piece of outside work a task waits for. Copies share one state: the
// task awaits one copy (once), the thread doing the work keeps another and
// calls complete() when it is done; whatever it wrote before is visible to
// the task after the await. The task is never resumed before complete().
// Awaited while a resumer is current (inside a stage), the task is resumed
// by that stage on its own thread; otherwise complete() resumes it on the
// completing thread.
class Completion {
 public:
  Completion();

  // Any thread. Only the first call counts.
  void complete() const noexcept;
  bool done() const noexcept;

  struct State;
  struct Awaiter {
    State* state;
    bool await_ready() const noexcept;
    bool await_suspend(std::coroutine_handle<> waiting) noexcept;
    void await_resume() const noexcept;
  };
  Awaiter operator co_await() const noexcept { return Awaiter{state_.get()}; }

 private:
  std::shared_ptr<State> state_;
};

struct Completion::State {
  static constexpr std::uint8_t kIdle = 0;
  static constexpr std::uint8_t kWaiting = 1;
  static constexpr std::uint8_t kDone = 2;

  std::atomic<std::uint8_t> phase{kIdle};
  // Written by the awaiting coroutine before it publishes kWaiting.
  std::coroutine_handle<> waiting;
  std::shared_ptr<Resumer> resumer;
};

}  // namespace rivul::async
