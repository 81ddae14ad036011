#pragma once

// The body of a union stage: merges several input channels into one output,
// forwarding data and drain markers as they come, aligning checkpoint
// barriers and combining watermarks across the inputs, and adopting inputs
// handed over through a rebind slot while it runs. Definitions in
// runtime/union_stage_impl.h; int64 and string unions are instantiated in the
// library.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/operator_runner.h"
#include "runtime/union_rebind.h"

namespace rivul {

struct RuntimeContext;

namespace detail {

template <typename T>
class UnionStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  // `drains`: empty, or one per input (Dag::union_streams).
  UnionStage(std::vector<std::shared_ptr<Channel>> inputs, std::shared_ptr<Channel> output,
             std::shared_ptr<UnionRebindSlot<T>> slot, std::vector<DrainCheckpoint> drains = {});

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: closes every input, adopted ones included, and the
  // output as aborted, and refuses further adoptions.
  void cancel();

  // Over the build-time and the adopted inputs; callable from any thread.
  InputLevels input_levels() const;

 private:
  std::vector<std::shared_ptr<Channel>> adopted_copy_() const;
  // An adopted input that ended is no longer closed by cancel nor probed.
  void forget_adopted_(const Channel* channel);

  const std::vector<std::shared_ptr<Channel>> inputs_;
  const std::shared_ptr<Channel> output_;
  const std::shared_ptr<UnionRebindSlot<T>> slot_;
  const std::vector<DrainCheckpoint> drains_;

  mutable std::mutex adopted_mutex_;
  std::vector<std::shared_ptr<Channel>> adopted_;  // guarded by adopted_mutex_
  bool cancelled_ = false;                         // guarded by adopted_mutex_
};

extern template class UnionStage<std::int64_t>;
extern template class UnionStage<std::string>;

}  // namespace detail

}  // namespace rivul
