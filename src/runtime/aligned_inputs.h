#pragma once

// The one reading loop of every stage with several inputs (unions, parallel
// operator and sink subtasks, the two-input stage): it polls its inputs in turn
// without blocking on any one of them, takes at most one element per input
// per pass, does not read an input held by a barrier alignment, and hands
// batches to the stage and the watermarks, barriers and drain markers the
// alignment releases to the stage's handlers. A pass that finds nothing
// sleeps on a signal that every arrival and close wakes.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/checkpoint_barrier.h"
#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/operator_runner.h"

namespace rivul {
struct RuntimeContext;
}

namespace rivul::detail {

class AlignedInputs;

// The mode a reader sets on the barriers it aligns: the stage's own when
// set, else, over channels the source stages that would have read them
// handed over, what those stages would have set.
std::optional<CheckpointBarrier::Mode> reader_barrier_mode(const RuntimeContext& ctx, bool handed_over);

// One input as the loop sees it; the typed channel input below is the only
// kind.
class AlignedInput {
 public:
  virtual ~AlignedInput() = default;
  // Takes the next element, if one is queued, and hands it on through
  // `reader` (input `index`); false when there was none.
  virtual bool take(std::size_t index, AlignedInputs& reader) = 0;
  // Nothing more will come: closed, and nothing queued or held back.
  virtual bool ended() const = 0;
  virtual bool closed_aborted() const = 0;
  virtual void set_ready_signal(std::shared_ptr<ChannelReadySignal> signal) = 0;
};

// The longest a multi-input stage with nothing to read waits before it looks
// at its stop predicate (and at what no channel signals) again.
inline constexpr std::chrono::milliseconds kMultiInputIdleWait{50};
inline constexpr int kDrainedPerPass = 64;

class AlignedInputs {
 public:
  // What the stage does with what the alignment releases. A drain marker is
  // handed on with the input it came through.
  struct Handlers {
    std::function<void(const Watermark&)> watermark;
    std::function<void(const CheckpointBarrier&)> barrier;
    std::function<void(std::size_t, const DrainMarker&)> drain;
    // Called when input i has ended, before the alignment hears of it.
    std::function<void(std::size_t, bool aborted)> ended;
  };

  // What the loop does once every input has ended.
  enum class AllEnded : std::uint8_t {
    finish,      // leave the loop
    keep_open,   // wait for inputs still to come
    look_again,  // run the next pass at once
  };

  // `alignment` counts the inputs in the order they are added. A barrier
  // takes `forced_mode` when set. With `final_watermark`, the watermark the
  // alignment computes once the last input ended is released too.
  AlignedInputs(MultiInputAlignment& alignment, Handlers handlers, std::optional<CheckpointBarrier::Mode> forced_mode,
                bool final_watermark);
  ~AlignedInputs();
  AlignedInputs(const AlignedInputs&) = delete;
  AlignedInputs& operator=(const AlignedInputs&) = delete;

  // An input counted by the alignment from the start, at the next index.
  // One `drained` is read, each pass, until it has nothing queued (at most
  // kDrainedPerPass elements); others give one element a pass.
  void add(std::unique_ptr<AlignedInput> input, bool drained = false);
  // An input joining while the stage runs: its index, or none while a
  // checkpoint is being aligned.
  std::optional<std::size_t> adopt(std::unique_ptr<AlignedInput> input);

  // Reads until `stop` holds, or every input has ended and `all_ended`
  // (finish when empty) says so. `before_pass` runs ahead of every pass and
  // answers whether it changed something (then the pass does not wait).
  // `idle_wait` bounds a pass's wait for input below kMultiInputIdleWait
  // (a stage's next timer, say); zero does not wait. `before_wait` runs
  // before every such wait (the wakes a stage deferred are owed then).
  void run(const StopPredicate& stop, const std::function<bool()>& before_pass = {},
           const std::function<AllEnded()>& all_ended = {},
           const std::function<std::chrono::milliseconds()>& idle_wait = {},
           const std::function<void()>& before_wait = {});

  // Some input was closed as cancelled (also one still open when the loop
  // left).
  bool cut() const;
  const std::shared_ptr<ChannelReadySignal>& signal() const noexcept { return signal_; }

  // Used by the inputs for the control elements they take.
  void on_watermark(std::size_t index, const Watermark& watermark);
  void on_barrier(std::size_t index, CheckpointBarrier barrier);
  void on_drain(std::size_t index, const DrainMarker& marker);

 private:
  struct Open {
    std::size_t index;
    std::unique_ptr<AlignedInput> input;
    bool drained = false;
  };

  // One turn over the open inputs; whether some element was taken and
  // whether some input ended.
  std::pair<bool, bool> pass_();
  void input_ended_(std::size_t index, bool aborted);

  MultiInputAlignment& alignment_;
  Handlers handlers_;
  std::optional<CheckpointBarrier::Mode> forced_mode_;
  const bool final_watermark_;
  const std::shared_ptr<ChannelReadySignal> signal_;
  std::vector<Open> open_;
  bool cut_ = false;
};

// Where a reader ends an input whose stage upstream no longer reads it for
// it: behind the barrier of the checkpoint `checkpoint` holds (0: none), with
// `marker` handed on as the input's drain marker.
struct DrainPoint {
  DrainCheckpoint checkpoint;
  DrainMarker marker;
};

// An input over one channel. `on_data(index, element)` takes each data
// element; `held` are elements read ahead of the channel. With `uncut`, parts
// still to be cut are handed on as they are, for a reader further on to cut
// together with the parts queued behind them.
template <typename T, typename OnData>
class ChannelInput final : public AlignedInput {
 public:
  using Element = StreamElement<T>;
  using Channel = BoundedChannel<Element>;

  ChannelInput(std::shared_ptr<Channel> channel, OnData on_data, std::deque<Element> held, bool uncut,
               DrainPoint drain = {})
      : channel_(std::move(channel)),
        on_data_(std::move(on_data)),
        held_(std::move(held)),
        uncut_(uncut),
        drain_(std::move(drain)) {}

  bool take(std::size_t index, AlignedInputs& reader) override {
    if (drained_) return false;
    if (drain_owed_) {
      // Once the barrier's alignment has let this input go, as the marker
      // queued behind it would have been.
      drain_owed_ = false;
      drained_ = true;
      reader.on_drain(index, drain_.marker);
      return true;
    }
    std::optional<Element> element;
    if (!held_.empty()) {
      element.emplace(std::move(held_.front()));
      held_.pop_front();
    } else {
      element = uncut_ ? channel_->try_pop_unresolved() : channel_->try_pop();
      if (!element) return false;
    }
    switch (element->kind()) {
      case Element::kData:
        on_data_(index, std::move(*element));
        break;
      case Element::kWatermark:
        reader.on_watermark(index, element->watermark());
        break;
      case Element::kBarrier: {
        const CheckpointBarrier barrier = element->barrier();
        reader.on_barrier(index, barrier);
        if (drain_.checkpoint) {
          const std::uint64_t armed = drain_.checkpoint->load(std::memory_order_acquire);
          drain_owed_ = armed != 0 && armed == barrier.checkpoint_id;
        }
        break;
      }
      default:
        reader.on_drain(index, element->drain());
        break;
    }
    return true;
  }
  // Closed first, then empty: a closed channel takes no more elements. A
  // drained input has ended whatever its channel still holds.
  bool ended() const override {
    if (drain_owed_) return false;
    return drained_ || (held_.empty() && channel_->is_closed() && channel_->size() == 0);
  }
  bool closed_aborted() const override { return !drained_ && channel_->closed_aborted(); }
  void set_ready_signal(std::shared_ptr<ChannelReadySignal> signal) override {
    channel_->set_ready_signal(std::move(signal));
  }

 private:
  std::shared_ptr<Channel> channel_;
  OnData on_data_;
  std::deque<Element> held_;
  const bool uncut_;
  const DrainPoint drain_;
  bool drain_owed_ = false;  // the armed barrier went; its marker has not
  bool drained_ = false;
};

template <typename T, typename OnData>
std::unique_ptr<AlignedInput> channel_input(std::shared_ptr<BoundedChannel<StreamElement<T>>> channel,
                                            OnData on_data, std::deque<StreamElement<T>> held = {},
                                            bool uncut = false, DrainPoint drain = {}) {
  return std::make_unique<ChannelInput<T, OnData>>(std::move(channel), std::move(on_data), std::move(held), uncut,
                                                   std::move(drain));
}

}  // namespace rivul::detail
