#pragma once

// Member definitions live in runtime/emitter_impl.h; int64 and string are
// instantiated in the library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"

namespace rivul {

// Fans a stage's output out over the channels of its parallel downstream
// subtasks: each record goes to target key(value) % N; control elements go to
// every target.
template <typename T>
class SubtaskEmitter {
 public:
  using Element = StreamElement<T>;
  using Channel = BoundedChannel<Element>;
  using KeyFn = std::function<std::uint64_t(const T&)>;

  std::vector<std::shared_ptr<Channel>> targets;
  KeyFn key;

  // Replaces the targets and the key function.
  void attach(std::vector<std::shared_ptr<Channel>> channels, KeyFn key_fn);

  // Routes one batch. True when every push was accepted. With `defer_wake`
  // and one target, a reader waiting for the batch is left asleep until
  // wake_owed().
  bool emit_data(Batch<T> batch, bool defer_wake = false);
  // Pushes an element into the one target, leaving a waiting reader asleep
  // until wake_owed().
  bool emit_deferring_wake(Element element);
  // Wakes the reader a batch was pushed to without a wake; `stage_waits` as
  // Emitter::wake_owed.
  void wake_owed(bool stage_waits = true);
  // Pushes a copy of a control element into every target, in order.
  bool broadcast(const Element& control);
  // Closes every target (each keeps the mark of its first close) and wakes
  // its waiters.
  void close(bool aborted);
  bool wired() const noexcept { return !targets.empty(); }

 private:
  // One part per target, cut from the record batch in one pass; empty when
  // the batch cannot be partitioned in columnar form.
  std::optional<std::vector<Batch<T>>> partition_columnar_(const Batch<T>& batch) const;

  OwedWake owed_;
};

extern template class SubtaskEmitter<std::int64_t>;
extern template class SubtaskEmitter<std::string>;

}  // namespace rivul
