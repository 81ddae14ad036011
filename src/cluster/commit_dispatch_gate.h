#pragma once

// The gate behind which a worker's commit and abort dispatch reaches one
// subtask. Once the subtask begins its teardown the gate is retired: no
// callback of the subtask starts any more, and the retirement waits for the
// callbacks already running, so the subtask may release what they touch.
// A refused commit is not confirmed; the sink's prepared handle stays in its
// snapshot for recovery.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace rivul::cluster {

// A dispatch that found its gate retired.
class CommitDispatchRefused : public std::runtime_error {
 public:
  explicit CommitDispatchRefused(std::uint64_t checkpoint);
  std::uint64_t checkpoint_id = 0;
};

class CommitDispatchGate {
 public:
  // Runs `callback` unless the gate is retired (then throws
  // CommitDispatchRefused for `checkpoint`); a retirement waits for it.
  void run(std::uint64_t checkpoint, const std::function<void()>& callback);
  // Refuses later dispatches, then waits until none is running. Idempotent.
  void retire();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::int32_t in_flight_ = 0;
  bool closed_ = false;
};

// `callback` behind `gate`, called with a checkpoint id.
std::function<void(std::uint64_t)> gated_dispatch(std::shared_ptr<CommitDispatchGate> gate,
                                                  std::function<void(std::uint64_t)> callback);

// A function that retires `gate` when called: a sink's exit fence.
std::function<void()> gate_retiring_function(std::shared_ptr<CommitDispatchGate> gate);

// A registered commit or abort callback and the gate it runs behind.
struct GatedCallback {
  std::shared_ptr<CommitDispatchGate> gate;
  std::function<void(std::uint64_t)> dispatch;  // gated_dispatch(gate, the raw callback)
};

// Retires its gate (if any) when destroyed: a subtask keeps one on its
// stack while it runs, so the gate is retired on every way out.
class CommitDispatchRetirer {
 public:
  explicit CommitDispatchRetirer(std::shared_ptr<CommitDispatchGate> gate) : gate_(std::move(gate)) {}
  CommitDispatchRetirer(const CommitDispatchRetirer&) = delete;
  CommitDispatchRetirer& operator=(const CommitDispatchRetirer&) = delete;
  ~CommitDispatchRetirer() {
    if (gate_) gate_->retire();
  }

 private:
  std::shared_ptr<CommitDispatchGate> gate_;
};

}  // namespace rivul::cluster
