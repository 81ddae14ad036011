#pragma once

// The body of a split stage: routes the records of its input over a fixed set
// of branches and hands every control element to every branch. Built on a
// cutover gate, it holds after forwarding the barrier of the gate's armed
// checkpoint until the gate is released, then sends its last watermark again.
//
// The selectors of runtime/key_routing.h and the keyed columnar splitter are
// recognised behind their std::function and routed a batch at a time: a
// round-robin split hands undecoded lines on as lines (gathered per branch
// into runs as long as its input's times the branches), and a columnar
// batch as one shared part per branch that the branch's consumer cuts out
// (runtime/batch_parts.h).
// Other selectors are called record by record, other splitters per batch.
// Definitions in runtime/split_stage_impl.h; int64 and string splits are
// instantiated in the library.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/line_run.h"
#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/batch_parts.h"
#include "runtime/key_routing.h"
#include "runtime/columnar_split.h"
#include "runtime/operator_runner.h"

namespace rivul {

class GroupCutoverGate;
class MemoryBudget;
struct RuntimeContext;

namespace detail {

inline constexpr char kCutoverHoldTimeout[] =
    "cutover hold: the peer swap did not complete within the bound; failing the task so the rescale falls back to "
    "the replan path";

template <typename T>
class SplitStage final : public InlineConsumer<StreamElement<T>> {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;
  using Selector = std::function<int(const T&)>;

  SplitStage(std::shared_ptr<Channel> input, std::vector<std::shared_ptr<Channel>> branches, Selector selector,
             ColumnarSplitter<T> columnar, std::shared_ptr<GroupCutoverGate> gate);
  ~SplitStage() override;

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: aborts the gate's waits and closes the input and
  // every branch as cancelled.
  void cancel();

  // Without a gate, a split may run inside its producer's loop instead: set
  // while the graph is built, then started and finished by the host.
  void run_inline(std::string name);
  void start_inline(RuntimeContext& ctx, const StopPredicate& stop);
  void finish_inline();
  bool take(StreamElement<T> element) override;
  void idle() override;
  // Hands on what is pending, but keeps gathering the lines of each branch's
  // run: only a pusher about to wait has them cut short.
  void wake() override;
  bool takes_uncut() const override { return true; }

  // The lines of a branch's run behind a round-robin split, each run a
  // group of the input's lines in a row: a decode's setup and each hand-off
  // and operator call behind it are paid per batch, and a source's batches
  // may be small. Only the end of the input, an element that is not lines
  // or a wait for input cuts one short.
  static constexpr std::size_t kRunLines = 4096;

 private:
  // One element of the input; false once the stage is to end (the gate was
  // aborted, or the stage stopped while holding).
  bool step_(StreamElement<T>& element, const StopPredicate& stop);
  // What is pending goes (or is dropped when stopped); the branches close.
  void end_(const StopPredicate& stop);

  void route_(Batch<T>& batch);
  // The branch of each row, for the whole batch at once where the selector
  // allows.
  void targets_of_(const typename Batch<T>::Rows& rows, std::vector<int>& targets);
  void route_rows_(Batch<T>& batch);
  // Round robin over groups of kRunLines lines: each to its branch's run.
  void spread_lines_(const LineRun<T>& run);
  // Pushes the runs of lines gathered so far.
  void flush_lines_();
  // Gathers one branch's part, to be pushed with the branch's others.
  void push_part_(std::size_t branch, Batch<T>&& part);
  // Pushes the parts gathered, a run per branch, and wakes the consumers
  // that parts were pushed to since the last wake.
  void wake_owed_();
  // Drops the parts gathered: the stage was stopped.
  void drop_pending_();
  // False when the stage is to end: the gate was aborted or the stage
  // stopped. Throws when the bound passed first.
  bool hold_(const StopPredicate& stop);

  const std::shared_ptr<Channel> input_;
  const std::vector<std::shared_ptr<Channel>> branches_;
  const Selector selector_;
  const ColumnarSplitter<T> columnar_;
  const std::shared_ptr<GroupCutoverGate> gate_;
  // The selector or splitter found behind the std::functions, or null.
  const RebalanceSelector<T>* rebalance_;
  const HashSelector<T>* hash_;
  const CutoverHashSelector<T>* cutover_;
  const KeyedColumnarSplit<T>* keyed_;
  // Copies of the keyed routing for the parts the consumers cut.
  std::shared_ptr<const typename KeyedParts<T>::Routing> keyed_routing_;
  std::vector<int> targets_;
  std::vector<LineRunBuilder<T>> runs_;
  // A consumer that keeps up would otherwise be woken for every part: parts
  // and watermarks wake their consumers every kWakeEvery input batches, and
  // always before the stage waits for input, holds, or passes on a barrier
  // or drain marker. They are pushed then too, each branch's in one run: a
  // push per part took the lock of a channel its consumer was popping from
  // four times a batch.
  static constexpr int kWakeEvery = 8;
  // Parts that keep this many column bytes alive go at once: behind a
  // skewed key every producer held the parts of up to eight large batches
  // back from the one consumer that could not keep up, beside what its
  // channels queue.
  static constexpr std::uint64_t kPendingBytes = std::uint64_t{256} << 10;
  std::vector<std::vector<StreamElement<T>>> pending_;
  // Input elements taken under one lock of the input, up to kPopRun at once.
  static constexpr std::size_t kPopRun = 8;
  std::vector<StreamElement<T>> inbox_;
  std::vector<char> owed_;
  int batches_since_wake_ = 0;
  std::uint64_t pending_bytes_ = 0;
  std::optional<Watermark> last_watermark_;
  // Inside a producer's loop: its stop, the budget it works under, and
  // whether the stage has ended.
  std::string inline_name_;
  const StopPredicate* inline_stop_ = nullptr;
  std::shared_ptr<MemoryBudget> inline_budget_;
  bool inline_ended_ = false;
};

extern template class SplitStage<std::int64_t>;
extern template class SplitStage<std::string>;

}  // namespace detail

}  // namespace rivul
