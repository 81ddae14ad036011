/*
 * Turns several inputs into one ordered run of calls on a stage's handlers. Each pass offers every
 * open input a turn, and an input's take() calls back into on_watermark, on_barrier or on_drain,
 * which put the element to the shared alignment and pass on what it releases. The alignment's
 * blocked state in turn decides which inputs the pass may read. Inputs are named by their
 * alignment index, which stays fixed while their position in open_ shifts as others end.
 */
#include "runtime/aligned_inputs.h"

#include <algorithm>

#include "runtime/base/runtime_context.h"

namespace rivul::detail {

// The operator's own mode wins over everything. Otherwise a handed-over channel in non-adaptive
// mode takes the job's mode, and nullopt makes on_barrier leave each barrier's mode as it arrived.
std::optional<CheckpointBarrier::Mode> reader_barrier_mode(const RuntimeContext& ctx, bool handed_over) {
  if (ctx.operator_barrier_mode) return static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
  if (handed_over && !ctx.adaptive_barrier_mode) return static_cast<CheckpointBarrier::Mode>(ctx.barrier_mode);
  return std::nullopt;
}

// The watermark and barrier handlers are called unchecked and must be set, while drain and ended
// may be empty. The alignment is held by reference and must outlive this object.
AlignedInputs::AlignedInputs(MultiInputAlignment& alignment, Handlers handlers,
                             std::optional<CheckpointBarrier::Mode> forced_mode, bool final_watermark)
    : alignment_(alignment),
      handlers_(std::move(handlers)),
      forced_mode_(forced_mode),
      final_watermark_(final_watermark),
      signal_(std::make_shared<ChannelReadySignal>()) {}

AlignedInputs::~AlignedInputs() {
  for (Open& in : open_) in.input->set_ready_signal(nullptr);
}

// The position serves as the index only while no input has ended: with inputs 0, 1 and 2, once 0
// is gone the size is 2, an index still in use. Later arrivals go through adopt, which asks the
// alignment.
void AlignedInputs::add(std::unique_ptr<AlignedInput> input, bool drained) {
  input->set_ready_signal(signal_);
  open_.push_back(Open{open_.size(), std::move(input), drained});
}

std::optional<std::size_t> AlignedInputs::adopt(std::unique_ptr<AlignedInput> input) {
  const std::optional<std::size_t> index = alignment_.add_input();
  if (!index) return std::nullopt;
  input->set_ready_signal(signal_);
  open_.push_back(Open{*index, std::move(input)});
  return index;
}

void AlignedInputs::on_watermark(std::size_t index, const Watermark& watermark) {
  const WatermarkUpdate update = alignment_.on_watermark(index, watermark);
  if (update.emit) handlers_.watermark(update.watermark);
}

void AlignedInputs::on_barrier(std::size_t index, CheckpointBarrier barrier) {
  if (forced_mode_) barrier.mode = *forced_mode_;
  const AlignmentOutcome outcome = alignment_.on_barrier(index, barrier);
  if (outcome.forward) handlers_.barrier(outcome.barrier);
}

void AlignedInputs::on_drain(std::size_t index, const DrainMarker& marker) {
  alignment_.on_drain_marker(index);
  if (handlers_.drain) handlers_.drain(index, marker);
}

// The closing input may be the one an alignment was waiting for, so its barrier goes out ahead of
// any watermark that the remaining inputs now allow.
void AlignedInputs::input_ended_(std::size_t index, bool aborted) {
  cut_ = cut_ || aborted;
  if (handlers_.ended) handlers_.ended(index, aborted);
  const AlignmentOutcome outcome = alignment_.on_input_closed(index, aborted);
  if (outcome.forward) handlers_.barrier(outcome.barrier);
  if (final_watermark_ || alignment_.any_open()) {
    const WatermarkUpdate update = alignment_.recompute_watermark_();
    if (update.emit) handlers_.watermark(update.watermark);
  }
}

std::pair<bool, bool> AlignedInputs::pass_() {
  bool progress = false;
  bool ended = false;
  for (std::size_t k = 0; k < open_.size();) {
    const std::size_t index = open_[k].index;
    // Refers to the heap object, not the vector slot, so it survives open_ growing during take().
    AlignedInput& in = *open_[k].input;
    // A held input is not read, but its end may complete the alignment.
    if (!alignment_.is_blocked(index) && in.take(index, *this)) {
      progress = true;
      // Bounded, so that a producer as fast as this stage can neither hold
      // the other inputs back for good nor keep the stop predicate unread.
      if (open_[k].drained)
        for (int more = kDrainedPerPass; more > 0 && !alignment_.is_blocked(index) && in.take(index, *this); --more) {
        }
      ++k;
      continue;
    }
    if (in.ended()) {
      ended = true;
      const bool aborted = in.closed_aborted();
      in.set_ready_signal(nullptr);
      // The next input slides into slot k, so k is not advanced. This also destroys `in`, which is
      // why the abort flag is read first.
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(k));
      input_ended_(index, aborted);
      continue;
    }
    ++k;
  }
  return {progress, ended};
}

void AlignedInputs::run(const StopPredicate& stop, const std::function<bool()>& before_pass,
                        const std::function<AllEnded()>& all_ended,
                        const std::function<std::chrono::milliseconds()>& idle_wait,
                        const std::function<void()>& before_wait) {
  for (;;) {
    if (stop()) break;
    // Read before the pass: anything that arrives after it moves the epoch
    // on, so the wait below cannot miss it.
    const std::uint64_t epoch = signal_->epoch();
    bool changed = before_pass && before_pass();
    const auto [progress, ended] = pass_();
    // An input that ended may have released others whose elements wait.
    changed = changed || ended;
    // With keep_open control falls through to the wait below, though a pass that just saw an input
    // end goes round once more first.
    if (open_.empty()) {
      if (before_wait) before_wait();
      const AllEnded next = all_ended ? all_ended() : AllEnded::finish;
      if (next == AllEnded::finish) break;
      if (next == AllEnded::look_again) continue;
    }
    if (!progress && !changed) {
      // An idle_wait of 10 ms gives 10, one of 200 ms gives 50, and zero skips the sleep.
      const std::chrono::milliseconds wait =
          idle_wait ? std::min(idle_wait(), kMultiInputIdleWait) : kMultiInputIdleWait;
      if (before_wait) before_wait();
      if (wait.count() > 0) signal_->wait_for(epoch, wait);
    }
  }
  // Inputs still open here never went through input_ended_, so their abort state is collected now.
  for (const Open& in : open_) cut_ = cut_ || in.input->closed_aborted();
}

bool AlignedInputs::cut() const { return cut_; }

}  // namespace rivul::detail
