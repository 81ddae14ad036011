#pragma once

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace rivul::async {

template <typename T = void>
class Task;

namespace detail {

// Coroutine frames of every task. An asynchronous stage makes and frees two
// for every record, so they come from small per-thread free lists of a few
// size classes instead of the general allocator; large frames go to operator
// new. A frame may be freed on another thread than the one that made it.
void* allocate_frame(std::size_t size);
void free_frame(void* frame, std::size_t size) noexcept;

// Shared part of every task promise: the escaped exception and the coroutine
// that awaits this one.
//
// Awaiting starts the child from inside await_suspend and, when the child
// finished during that call, continues without suspending; only a child that
// really suspended hands control back through its continuation. Whichever of
// the two sides gets to `arrived` second continues the awaiter. This keeps a
// loop of awaits on synchronously finishing tasks flat on the stack at every
// optimisation level (plain symmetric transfer relies on the compiler turning
// the transfer into a tail call, which unoptimised and sanitizer builds do
// not), and stays correct when the child is resumed on another thread.
struct PromiseBase {
  std::exception_ptr exception;
  std::coroutine_handle<> continuation;
  std::atomic<bool> arrived{false};

  static void* operator new(std::size_t size) { return allocate_frame(size); }
  static void operator delete(void* frame, std::size_t size) noexcept { free_frame(frame, size); }

  // Lazy start: nothing of the body runs until someone resumes or awaits it.
  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (!p.continuation) return std::noop_coroutine();
      // The awaiter already suspended: hand control to it (symmetric transfer).
      if (p.arrived.exchange(true, std::memory_order_acq_rel)) return p.continuation;
      // The awaiter is still inside its await_suspend and continues by itself.
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> result;

  Task<T> get_return_object() noexcept;

  template <typename U = T>
    requires std::is_constructible_v<T, U&&>
  void return_value(U&& v) {
    result.emplace(std::forward<U>(v));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
};

}  // namespace detail

// The one coroutine type of the engine: lazily started, owned by its handle,
// awaited at most once. It has no scheduler; it runs only while someone
// resumes it.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using handle_type = std::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(handle_type h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  // True while the task owns a coroutine frame.
  bool valid() const noexcept { return static_cast<bool>(handle_); }
  explicit operator bool() const noexcept { return valid(); }

  // Whether the coroutine reached its final suspension point.
  bool done() const noexcept { return handle_ && handle_.done(); }

  // Runs the coroutine up to its next suspension point; a no-op on an empty
  // or finished task.
  void resume() {
    if (handle_ && !handle_.done()) handle_.resume();
  }

  handle_type handle() const noexcept { return handle_; }

  // The outcome of a task its owner started and saw finish.
  T get() {
    if (!handle_) throw std::logic_error("rivul::async::Task::get(): empty task");
    if (!handle_.done()) throw std::logic_error("rivul::async::Task::get(): not ready");
    auto& p = handle_.promise();
    if (p.exception) std::rethrow_exception(p.exception);
    if constexpr (!std::is_void_v<T>) return std::move(*p.result);
  }

  struct Awaiter {
    handle_type handle;

    bool await_ready() const noexcept { return handle.done(); }
    // Runs the child now, on this thread. Returns false (do not suspend) when
    // the child finished within that call.
    bool await_suspend(std::coroutine_handle<> awaiting) {
      auto& p = handle.promise();
      p.continuation = awaiting;
      handle.resume();
      // Nothing of this frame is touched after the exchange: once it is made,
      // another thread may already be resuming the awaiter.
      return !p.arrived.exchange(true, std::memory_order_acq_rel);
    }
    T await_resume() {
      auto& p = handle.promise();
      if (p.exception) std::rethrow_exception(p.exception);
      if constexpr (!std::is_void_v<T>) return std::move(*p.result);
    }
  };

  // Awaiting an empty task is a programming error; the precondition is that
  // the task holds a frame.
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{handle_}; }

 private:
  void reset() noexcept {
    if (handle_) {
      handle_.destroy();
      handle_ = {};
    }
  }

  handle_type handle_{};
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

}  // namespace detail

}  // namespace rivul::async
