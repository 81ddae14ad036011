/*
 * Counts running callbacks under a mutex so that teardown can refuse new ones and wait for the
 * count to reach zero. Dispatches enter through run, which checks closed_ and raises in_flight_ in
 * one locked step; retire sets closed_ and then waits. The callback itself runs unlocked, so
 * dispatches may overlap, but a callback that retires its own gate would wait for itself forever.
 */
#include "cluster/commit_dispatch_gate.h"

#include <string>
#include <utility>

namespace rivul::cluster {

CommitDispatchRefused::CommitDispatchRefused(std::uint64_t checkpoint)
    : std::runtime_error("commit/abort dispatch for checkpoint " + std::to_string(checkpoint) +
                         " arrived after its task began teardown"),
      checkpoint_id(checkpoint) {}

void CommitDispatchGate::run(std::uint64_t checkpoint, const std::function<void()>& callback) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw CommitDispatchRefused(checkpoint);
    ++in_flight_;
  }
  // The destructor lowers the count even when the callback throws; otherwise retire would wait
  // forever.
  struct Leave {
    CommitDispatchGate* gate;
    ~Leave() {
      {
        std::lock_guard lock(gate->mutex_);
        --gate->in_flight_;
      }
      gate->cv_.notify_all();
    }
  } leave{this};
  callback();
}

void CommitDispatchGate::retire() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  cv_.wait(lock, [this] { return in_flight_ == 0; });
}

bool CommitDispatchGate::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::function<void(std::uint64_t)> gated_dispatch(std::shared_ptr<CommitDispatchGate> gate,
                                                  std::function<void(std::uint64_t)> callback) {
  return [gate = std::move(gate), callback = std::move(callback)](std::uint64_t checkpoint) {
    gate->run(checkpoint, [&] { callback(checkpoint); });
  };
}

std::function<void()> gate_retiring_function(std::shared_ptr<CommitDispatchGate> gate) {
  return [gate = std::move(gate)] { gate->retire(); };
}

}  // namespace rivul::cluster
