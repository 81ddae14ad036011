#pragma once

// The bookkeeping of a stage with several inputs: when a checkpoint barrier may
// leave (once every open input delivered it; inputs that did are blocked
// meanwhile), what the combined watermark is (the minimum over inputs that are
// neither idle nor ended, released only when it advances), and how inputs that
// end change both. The stage loop reports events and forwards what comes back;
// the object owns no channels or threads and belongs to the stage's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/checkpoint_barrier.h"
#include "core/stream_element.h"
#include "runtime/bounded_channel.h"
#include "runtime/operator_runner.h"

namespace rivul {

class Counter;
class MetricsRegistry;
struct RuntimeContext;

// `forward`: send `barrier` downstream now. `passed_through`: an unaligned
// barrier let through on its first arrival.
struct AlignmentOutcome {
  bool forward = false;
  CheckpointBarrier barrier{};
  bool passed_through = false;
};

// `emit`: send `watermark` downstream now.
struct WatermarkUpdate {
  bool emit = false;
  Watermark watermark{std::numeric_limits<std::int64_t>::min(), false};
};

class MultiInputAlignment {
 public:
  using ForcedAlignmentFn = std::function<void(const CheckpointBarrier&)>;

  // With `allow_unaligned`, an unaligned barrier passes on its first arrival;
  // every fan-in of the system passes false and so aligns every barrier.
  MultiInputAlignment(std::size_t inputs, bool allow_unaligned);

  // Appends an input, which starts at the released watermark. None while a
  // checkpoint is being aligned.
  std::optional<std::size_t> add_input();

  AlignmentOutcome on_barrier(std::size_t input, const CheckpointBarrier& barrier);
  // The input's channel is closed and empty; `aborted` is its closed_aborted.
  // May release a barrier that only waited for this input. Call
  // recompute_watermark_ next.
  AlignmentOutcome on_input_closed(std::size_t input, bool aborted);
  WatermarkUpdate on_watermark(std::size_t input, Watermark watermark);
  void on_drain_marker(std::size_t input);
  WatermarkUpdate recompute_watermark_();

  std::size_t input_count() const noexcept { return closed_.size(); }
  bool is_blocked(std::size_t input) const { return blocked_[input]; }
  bool is_closed(std::size_t input) const { return closed_[input]; }
  bool any_open() const noexcept;
  // Whether some checkpoint has barriers on some inputs and not yet on all.
  bool aligning() const noexcept { return !pending_.empty(); }
  std::uint64_t forced_alignments() const noexcept { return forced_alignments_; }
  std::int64_t combined_watermark() const noexcept { return combined_watermark_; }

  // Metrics under `op_id` (0: none) into `metrics` (null: the process-wide
  // registry), and the function called on the first forced alignment.
  void observe(std::uint64_t op_id, MetricsRegistry* metrics, ForcedAlignmentFn on_forced_alignment);

 private:
  using Clock = std::chrono::steady_clock;

  // One checkpoint id under alignment.
  struct Pending {
    std::vector<bool> seen;  // one entry per input counted at the first barrier
    CheckpointBarrier::Mode mode = CheckpointBarrier::Mode::Aligned;
    bool terminal = false;  // AND of the terminal flags delivered so far
    Clock::time_point first_seen{};
  };

  AlignmentOutcome check_alignment_(std::uint64_t id);
  void maybe_drop_seen_(std::uint64_t id);
  void note_forced_alignment_(const CheckpointBarrier& barrier);
  bool delivered_by_all_open_(const Pending& pending) const;

  std::vector<Watermark> input_watermarks_;
  std::vector<bool> blocked_;
  std::vector<bool> closed_;
  std::vector<bool> ended_early_;
  std::vector<bool> drain_marker_seen_;
  std::vector<bool> idle_;
  std::unordered_map<std::uint64_t, Pending> pending_;

  bool allow_unaligned_;
  std::int64_t combined_watermark_ = std::numeric_limits<std::int64_t>::min();
  bool idle_announced_ = false;
  std::uint64_t forced_alignments_ = 0;
  std::uint64_t op_id_ = 0;
  MetricsRegistry* metrics_ = nullptr;
  Counter* forced_counter_ = nullptr;  // looked up on the first forced alignment
  ForcedAlignmentFn on_forced_alignment_;
};

namespace detail {

// What one turn over the inputs of a multi-input stage found.
struct InputPass {
  bool progress = false;  // some element was taken
  bool ended = false;     // some input was found closed and empty
};

// An input of a multi-input stage that has not ended, under its index in
// the stage's alignment.
template <typename Channel>
struct OpenInput {
  std::size_t index;
  std::shared_ptr<Channel> channel;
};

// The inputs of a stage, input i under alignment index i.
template <typename Channel>
std::vector<OpenInput<Channel>> open_inputs(const std::vector<std::shared_ptr<Channel>>& inputs) {
  std::vector<OpenInput<Channel>> open;
  open.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) open.push_back(OpenInput<Channel>{i, inputs[i]});
  return open;
}

// One turn over the `open` inputs: from every input not held by a barrier
// alignment at most one element, handed to on_element(i, element), so the
// inputs are served in turn; and every input found closed and empty, held
// ones included (so that an alignment can complete without them), to
// on_ended(i, closed_aborted), which tells the alignment. An input that ended
// leaves `open`, so that a stage never visits it again. Reads each channel
// under its own lock.
template <typename Channel, typename OnElement, typename OnEnded>
InputPass poll_inputs_once(std::vector<OpenInput<Channel>>& open, const MultiInputAlignment& alignment,
                           OnElement&& on_element, OnEnded&& on_ended) {
  InputPass pass;
  for (std::size_t k = 0; k < open.size();) {
    const std::size_t i = open[k].index;
    Channel& in = *open[k].channel;
    if (!alignment.is_blocked(i)) {
      if (auto element = in.try_pop()) {
        pass.progress = true;
        on_element(i, std::move(*element));
        ++k;
        continue;
      }
    }
    // Closed first, then empty: a closed channel takes no more elements.
    if (in.is_closed() && in.size() == 0) {
      pass.ended = true;
      const bool aborted = in.closed_aborted();
      open.erase(open.begin() + static_cast<std::ptrdiff_t>(k));
      on_ended(i, aborted);
      continue;
    }
    ++k;
  }
  return pass;
}

// The longest an idle multi-input stage waits on its inputs' signal before it
// looks at the stop predicate again.
inline constexpr std::chrono::milliseconds kParallelIdleWait{50};

// Reads `inputs` through `alignment` (which counts them in the same order)
// until every input has ended or `stop` holds: batches go to on_data(element),
// the watermarks and barriers the alignment releases to on_watermark and
// on_barrier (a barrier first takes `forced_mode` when set), drain markers to
// on_drain. A pass that finds nothing waits on `signal` for an arrival or a
// close. True when some input was closed as cancelled.
template <typename T, typename OnData, typename OnWatermark, typename OnBarrier, typename OnDrain>
bool read_aligned_inputs(const std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>>& inputs,
                         MultiInputAlignment& alignment, const std::shared_ptr<ChannelReadySignal>& signal,
                         std::optional<CheckpointBarrier::Mode> forced_mode, const StopPredicate& stop,
                         OnData&& on_data, OnWatermark&& on_watermark, OnBarrier&& on_barrier, OnDrain&& on_drain) {
  using Element = StreamElement<T>;
  auto watermark = [&](const WatermarkUpdate& update) {
    if (update.emit) on_watermark(update.watermark);
  };
  auto barrier = [&](const AlignmentOutcome& outcome) {
    if (outcome.forward) on_barrier(outcome.barrier);
  };
  auto on_element = [&](std::size_t i, Element element) {
    switch (element.kind()) {
      case Element::kData:
        on_data(std::move(element));
        break;
      case Element::kWatermark:
        watermark(alignment.on_watermark(i, element.watermark()));
        break;
      case Element::kBarrier: {
        CheckpointBarrier b = element.barrier();
        if (forced_mode) b.mode = *forced_mode;
        barrier(alignment.on_barrier(i, b));
        break;
      }
      default:
        alignment.on_drain_marker(i);
        on_drain(element.drain());
        break;
    }
  };
  auto on_ended = [&](std::size_t i, bool aborted) {
    barrier(alignment.on_input_closed(i, aborted));
    // Once the last input has ended there is no watermark left to combine.
    if (alignment.any_open()) watermark(alignment.recompute_watermark_());
  };

  for (const auto& in : inputs) in->set_ready_signal(signal);
  std::vector<OpenInput<BoundedChannel<Element>>> open = open_inputs(inputs);
  while (!inputs.empty()) {
    if (stop()) break;
    // Read before the pass: anything that arrives after it bumps the epoch.
    const std::uint64_t epoch = signal->epoch();
    const InputPass pass = poll_inputs_once(open, alignment, on_element, on_ended);
    if (!alignment.any_open()) break;
    // An input that ended may have released others whose elements wait.
    if (!pass.progress && !pass.ended) signal->wait_for(epoch, kParallelIdleWait);
  }
  bool cut = false;
  for (const auto& in : inputs) {
    in->set_ready_signal(nullptr);
    cut = cut || in->closed_aborted();
  }
  return cut;
}

// Connects an alignment to its stage: the context's operator id and metrics
// registry, and one info line in the operator log on the first forced
// alignment. The context must outlive the alignment.
void observe_alignment(MultiInputAlignment& alignment, const RuntimeContext& ctx);

}  // namespace detail

}  // namespace rivul
