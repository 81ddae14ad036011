#pragma once

// The body of a split stage: routes the records of its input over a fixed set
// of branches (by a selector per record, or in columnar form through a
// splitter) and hands every control element to every branch. Built on a
// cutover gate, it holds after forwarding the barrier of the gate's armed
// checkpoint until the gate is released, then sends its last watermark again.
// Definitions in runtime/split_stage_impl.h; int64 and string splits are
// instantiated in the library.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/columnar_split.h"
#include "runtime/operator_runner.h"

namespace rivul {

class GroupCutoverGate;
struct RuntimeContext;

namespace detail {

inline constexpr char kCutoverHoldTimeout[] =
    "cutover hold: the peer swap did not complete within the bound; failing the task so the rescale falls back to "
    "the replan path";

template <typename T>
class SplitStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;
  using Selector = std::function<int(const T&)>;

  SplitStage(std::shared_ptr<Channel> input, std::vector<std::shared_ptr<Channel>> branches, Selector selector,
             ColumnarSplitter<T> columnar, std::shared_ptr<GroupCutoverGate> gate);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: aborts the gate's waits and closes the input and
  // every branch as cancelled.
  void cancel();

 private:
  void route_rows_(Batch<T>& batch);
  // Pushes one branch's part without waking its consumer at once.
  void push_part_(std::size_t branch, Batch<T>&& part);
  // Wakes the consumers that parts were pushed to since the last wake.
  void wake_owed_();
  // False when the stage is to end: the gate was aborted or the stage
  // stopped. Throws when the bound passed first.
  bool hold_(const StopPredicate& stop);

  const std::shared_ptr<Channel> input_;
  const std::vector<std::shared_ptr<Channel>> branches_;
  const Selector selector_;
  const ColumnarSplitter<T> columnar_;
  const std::shared_ptr<GroupCutoverGate> gate_;
  // A consumer that keeps up would otherwise be woken for every part: parts
  // wake their consumers every kWakeEvery input batches, and always before
  // the stage waits for input, holds, or passes on a control element.
  static constexpr int kWakeEvery = 8;
  std::vector<char> owed_;
  int batches_since_wake_ = 0;
};

extern template class SplitStage<std::int64_t>;
extern template class SplitStage<std::string>;

}  // namespace detail

}  // namespace rivul
