#pragma once

// Definitions of the two-input stage and Dag::add_co_operator; include only
// where a type combination is explicitly instantiated (its value types need
// the record capture instantiated too).

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_impl.h"
#include "metrics/network_metrics.h"
#include "operators/co_operator.h"
#include "runtime/aligned_inputs.h"
#include "runtime/base/async_execution_controller.h"
#include "runtime/co_operator_stage.h"
#include "runtime/dag.h"
#include "runtime/dag_impl.h"
#include "runtime/gated_timer_fire_impl.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/operator_stage_impl.h"
#include "runtime/part_gather.h"
#include "runtime/base/runtime_context.h"
#include "state/state_backend.h"

namespace rivul {

namespace detail {

template <typename In1, typename In2, typename Out>
CoOperatorStage<In1, In2, Out>::CoOperatorStage(std::shared_ptr<CoOperator<In1, In2, Out>> op, Side<LeftChannel> left,
                                                Side<RightChannel> right, std::shared_ptr<OutChannel> output, OperatorId id,
                                                std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member,
                                                std::optional<Codec<In1>> left_codec,
                                                std::optional<Codec<In2>> right_codec,
                                                std::shared_ptr<const SideOutputMap> side_outputs)
    : op_(std::move(op)),
      left_(std::move(left)),
      right_(std::move(right)),
      output_(std::move(output)),
      id_(id),
      epoch_(std::move(epoch)),
      member_(member),
      left_codec_(std::move(left_codec)),
      right_codec_(std::move(right_codec)),
      side_outputs_(std::move(side_outputs)) {}

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::cancel() {
  epoch_->cancel();
  for (const auto& channel : left_.channels) channel->close(true);
  for (const auto& channel : right_.channels) channel->close(true);
  output_->close(true);
  if (side_outputs_) close_side_outputs(*side_outputs_, true);
}

// One run of the stage, owned by its thread: set-up with the stored in-flight
// records, the reading loop, and the end.
template <typename In1, typename In2, typename Out>
class CoOperatorStage<In1, In2, Out>::Run {
 public:
  Run(CoOperatorStage& stage, RuntimeContext& ctx, const StopPredicate& stop)
      : stage_(stage),
        ctx_(ctx),
        stop_(stop),
        op_(*stage.op_),
        reset_{&op_},
        alignment_(stage.left_.channels.size() + stage.right_.channels.size(), false),
        async_(ctx) {}

  void set_up();
  void read();
  // Whether the stage ended cleanly (neither stopped nor cut short).
  bool end();

 private:
  template <typename T>
  std::optional<std::deque<StreamElement<T>>> stored_inflight_(const std::string& key, const Codec<T>& codec);
  // Due processing-time timers and, with the controller, what it can release;
  // whether anything happened.
  bool before_pass_();
  std::chrono::milliseconds idle_wait_() const;
  void fire_processing_time_timers_(std::int64_t now);
  void on_left_(StreamElement<In1>& element);
  void on_right_(StreamElement<In2>& element);
  void after_async_batch_();
  void on_watermark_(const Watermark& w);
  void on_barrier_(const CheckpointBarrier& barrier);
  void release_pending_() { release_timer_watermarks(stage_.op_, out_, released_, async_, *backend_); }

  CoOperatorStage& stage_;
  RuntimeContext& ctx_;
  const StopPredicate& stop_;
  CoOperator<In1, In2, Out>& op_;
  // Declared so that on the way out the records still in flight finish while
  // the emitter, the pending watermarks and the operator's context exist.
  struct ContextReset {
    CoOperator<In1, In2, Out>* op;
    ~ContextReset() { op->set_context(nullptr); }
  } reset_;
  Emitter<Out> out_;
  MultiInputAlignment alignment_;
  std::deque<StreamElement<In1>> left_pending_;
  std::deque<StreamElement<In2>> right_pending_;
  // The parts of each side's channels fed from this process, cut together.
  PartGather<In1> left_parts_;
  PartGather<In2> right_parts_;
  std::vector<Watermark> released_;  // watermarks released to the event-time timers
  AsyncStageState async_;
  StateBackend* backend_ = nullptr;
  AsyncExecutionController* controller_ = nullptr;
  bool cut_ = false;      // an input closed as cancelled, or the stage was stopped
  bool drained_ = false;  // a drain marker came through an input
};

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  ParticipantExit participant(*epoch_, member_, ctx);
  bool clean = false;
  {
    Run run(*this, ctx, stop);
    run.set_up();
    run.read();
    clean = run.end();
  }
  participant.finish(clean, stop());
}

// Both lists are read whole before either key goes, so a damaged one leaves
// the stored records where they were.
template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::set_up() {
  backend_ = open_operator(op_, ctx_, async_, stage_.id_);

  out_.channel = stage_.output_.get();
  out_.op_id = stage_.id_.value();
  out_.metrics = ctx_.metrics;
  attach_side_outputs(ctx_.side_outputs, out_);
  out_.defer_wakes = true;
  observe_alignment(alignment_, ctx_);

  if (op_.supports_async() && backend_ != nullptr && backend_->supports_async_get()) {
    controller_ = &async_.start(*backend_, stop_, op_.deadline_aware());
  }

  if (backend_ != nullptr && stage_.left_codec_ && stage_.right_codec_) {
    const std::string left_key = op_.left_inflight_key();
    const std::string right_key = op_.right_inflight_key();
    auto left = stored_inflight_(left_key, *stage_.left_codec_);
    auto right = stored_inflight_(right_key, *stage_.right_codec_);
    if (left) {
      left_pending_ = std::move(*left);
      backend_->erase(stage_.id_, left_key);
    }
    if (right) {
      right_pending_ = std::move(*right);
      backend_->erase(stage_.id_, right_key);
    }
  }
}

// Each stored record becomes a batch of its own; none when the key is absent.
template <typename In1, typename In2, typename Out>
template <typename T>
std::optional<std::deque<StreamElement<T>>> CoOperatorStage<In1, In2, Out>::Run::stored_inflight_(
    const std::string& key, const Codec<T>& codec) {
  const auto stored = backend_->get(stage_.id_, key);
  if (!stored) return std::nullopt;
  std::deque<StreamElement<T>> pending;
  std::uint64_t damaged = 0;
  auto records = capture::deserialize_records_whole(std::span<const std::byte>(*stored), codec, damaged);
  if (!records) throw std::runtime_error(damaged_inflight_text(key, damaged));
  for (Record<T>& r : *records) {
    Batch<T> batch;
    batch.records.push_back(std::move(r));
    pending.push_back(StreamElement<T>::data(std::move(batch)));
  }
  return pending;
}

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::read() {
  const bool left_received = !stage_.left_.drains.empty();
  const bool right_received = !stage_.right_.drains.empty();
  auto to_left = [this](StreamElement<In1> element) { on_left_(element); };
  auto to_right = [this](StreamElement<In2> element) { on_right_(element); };
  left_parts_.hand_uncut(op_.reads_cut_runs());
  right_parts_.hand_uncut(op_.reads_cut_runs());
  auto flush = [&] {
    left_parts_.flush(to_left);
    right_parts_.flush(to_right);
  };
  AlignedInputs::Handlers handlers;
  handlers.watermark = [&](const Watermark& w) {
    flush();
    on_watermark_(w);
  };
  handlers.barrier = [&](const CheckpointBarrier& b) {
    flush();
    on_barrier_(b);
  };
  // At once, without waiting for records still in flight.
  handlers.drain = [&](std::size_t, const DrainMarker& m) {
    flush();
    drained_ = true;
    (void)out_.emit_drain(m);
  };
  // An input all of whose channels closed at their end tells the operator,
  // unless the stage is being handed over.
  const std::size_t left_channels = stage_.left_.channels.size();
  std::size_t ended[2] = {0, 0};
  handlers.ended = [&](std::size_t index, bool aborted) {
    if (aborted || drained_) return;
    const bool first = index < left_channels;
    const std::size_t of = first ? left_channels : stage_.right_.channels.size();
    if (++ended[first ? 0 : 1] != of) return;
    flush();
    op_.on_input_ended(first);
  };
  AlignedInputs reader(alignment_, std::move(handlers), reader_barrier_mode(ctx_, left_received || right_received),
                       true);
  // Channels fed from this process are read as a union of them would: parts
  // taken uncut and cut together, each ended behind its drain checkpoint.
  auto on_left = [&](std::size_t, StreamElement<In1> element) {
    if (!left_received) return on_left_(element);
    metrics::net::records_received_inc(element.batch().size());
    left_parts_.add(std::move(element), to_left);
  };
  auto on_right = [&](std::size_t, StreamElement<In2> element) {
    if (!right_received) return on_right_(element);
    metrics::net::records_received_inc(element.batch().size());
    right_parts_.add(std::move(element), to_right);
  };
  for (std::size_t i = 0; i < stage_.left_.channels.size(); ++i) {
    DrainPoint drain;
    if (left_received) drain = DrainPoint{stage_.left_.drains[i], ctx_.drain_marker()};
    reader.add(channel_input<In1>(stage_.left_.channels[i], on_left, i == 0 ? std::move(left_pending_) : std::deque<StreamElement<In1>>{},
                                  left_received, std::move(drain)));
  }
  for (std::size_t i = 0; i < stage_.right_.channels.size(); ++i) {
    DrainPoint drain;
    if (right_received) drain = DrainPoint{stage_.right_.drains[i], ctx_.drain_marker()};
    reader.add(channel_input<In2>(stage_.right_.channels[i], on_right,
                                  i == 0 ? std::move(right_pending_) : std::deque<StreamElement<In2>>{}, right_received,
                                  std::move(drain)),
               op_.drains_second_input());
  }
  // Nothing to do for now: the reader of what this stage pushed is woken
  // before it waits.
  auto before_wait = [&] {
    flush();
    out_.wake_owed();
  };
  reader.run(stop_, [this] { return before_pass_(); }, {}, [this] { return idle_wait_(); }, before_wait);
  flush();
  cut_ = stop_() || reader.cut();
}

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::fire_processing_time_timers_(std::int64_t now) {
  if (controller_ != nullptr) {
    gated_fire_processing_time_timers(op_, out_, now, *controller_);
    return;
  }
  ctx_.timers.poll_due(now, [this](std::int64_t t, const std::string& k) { op_.on_processing_time_timer(t, k, out_); });
}

template <typename In1, typename In2, typename Out>
bool CoOperatorStage<In1, In2, Out>::Run::before_pass_() {
  const std::int64_t now = ctx_.timers.current_processing_time();
  const auto next = ctx_.timers.next_processing_time();
  const bool due = next && *next <= now;
  if (due) fire_processing_time_timers_(now);
  if (controller_ == nullptr) return due;
  release_pending_();
  return controller_->poll() > 0 || due;
}

// Until the next processing-time timer; briefly while records wait for
// state reads, whose completions wake the controller, not the inputs.
template <typename In1, typename In2, typename Out>
std::chrono::milliseconds CoOperatorStage<In1, In2, Out>::Run::idle_wait_() const {
  std::chrono::milliseconds wait = kMultiInputIdleWait;
  if (const auto next = ctx_.timers.next_processing_time()) {
    const std::int64_t now = ctx_.timers.current_processing_time();
    wait = std::min(wait, std::chrono::milliseconds(*next > now ? *next - now : 0));
  }
  if (controller_ != nullptr && (controller_->in_flight() > 0 || controller_->parked() > 0)) {
    wait = std::min(wait, std::chrono::milliseconds(1));
  }
  return wait;
}

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::on_left_(StreamElement<In1>& element) {
  if (controller_ == nullptr) {
    op_.process_element1(element, out_);
    return;
  }
  op_.process_async1(element, out_, *controller_);
  after_async_batch_();
}

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::on_right_(StreamElement<In2>& element) {
  if (controller_ == nullptr) {
    op_.process_element2(element, out_);
    return;
  }
  op_.process_async2(element, out_, *controller_);
  after_async_batch_();
}

template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::after_async_batch_() {
  async_.flush_reads(*backend_);
  controller_->poll();
}

// Behind the records still in flight, with the controller.
template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::on_watermark_(const Watermark& w) {
  if (controller_ == nullptr) {
    op_.on_watermark(w, out_);
    return;
  }
  queue_watermark(stage_.op_, out_, w, released_, async_, *backend_);
}

// The operator's timers (and what it keeps outside the backend) go into the
// state, the barrier goes on through the operator, and the stage waits at the
// checkpoint rule until the checkpoint is taken. A part that could not be
// stored fails that checkpoint, never the stage.
template <typename In1, typename In2, typename Out>
void CoOperatorStage<In1, In2, Out>::Run::on_barrier_(const CheckpointBarrier& barrier) {
  // Stopped meanwhile, when it does not settle.
  if (controller_ != nullptr && !settle_async_stage(stage_.op_, out_, released_, async_, *backend_)) return;
  if (is_end_of_stream_barrier(barrier)) {
    op_.on_barrier(barrier, out_);
    return;
  }
  const std::uint64_t id = barrier.checkpoint_id;
  snapshot_operator_timers(op_, backend_, stage_.id_, *stage_.epoch_, id);
  op_.on_barrier(barrier, out_);
  stage_.epoch_->arrive(stage_.member_, id, ctx_);
}

// A drain hands the operator's state on to the next run, so nothing of the
// end of the input is emitted: no flush, as no final watermark.
template <typename In1, typename In2, typename Out>
bool CoOperatorStage<In1, In2, Out>::Run::end() {
  bool flush = !cut_ && !drained_;
  if (flush) {
    if (controller_ != nullptr) {
      if (!drain_async_stage(stage_.op_, out_, released_, async_, *backend_)) {
        flush = false;
        cut_ = true;  // cancelled while records were still in flight
      }
    } else {
      fire_processing_time_timers_(ctx_.timers.current_processing_time());
    }
  }
  if (flush) op_.flush(out_);
  out_.wake_owed();
  if (controller_ != nullptr) {
    async_.finish(*backend_);
    controller_ = nullptr;
  }
  op_.close();
  op_.set_context(nullptr);
  stage_.output_->close(cut_);
  close_side_outputs(ctx_.side_outputs, cut_);
  return !cut_;
}

}  // namespace detail

template <typename In1, typename In2, typename Out>
StageHandle<Out> Dag::add_co_operator(const StageHandle<In1>& left, const StageHandle<In2>& right,
                                      std::shared_ptr<CoOperator<In1, In2, Out>> op,
                                      std::optional<Codec<In1>> left_codec, std::optional<Codec<In2>> right_codec) {
  if (!op) throw std::invalid_argument("Dag::add_co_operator: no operator");
  if (!left.channel || !right.channel) {
    throw std::invalid_argument("Dag::add_co_operator: an input handle has no channel");
  }
  return add_co_operator<In1, In2, Out>(SideInputs<In1>{{left}, {}}, SideInputs<In2>{{right}, {}}, std::move(op),
                                        std::move(left_codec), std::move(right_codec));
}

template <typename In1, typename In2, typename Out>
StageHandle<Out> Dag::add_co_operator(SideInputs<In1> left, SideInputs<In2> right,
                                      std::shared_ptr<CoOperator<In1, In2, Out>> op,
                                      std::optional<Codec<In1>> left_codec, std::optional<Codec<In2>> right_codec) {
  if (!op) throw std::invalid_argument("Dag::add_co_operator: no operator");
  const std::string name = op->name();
  auto side = [&]<typename T>(SideInputs<T>& in) {
    if (in.handles.empty()) throw std::invalid_argument("Dag::add_co_operator: a side has no input");
    if (!in.drains.empty() && in.drains.size() != in.handles.size()) {
      throw std::invalid_argument("Dag::add_co_operator: one drain checkpoint per input, or none");
    }
    typename detail::CoOperatorStage<In1, In2, Out>::template Side<BoundedChannel<StreamElement<T>>> channels;
    for (const StageHandle<T>& handle : in.handles) {
      if (!handle.channel) throw std::invalid_argument("Dag::add_co_operator: an input handle has no channel");
      claim_input_(handle.channel.get(), name);
      channels.channels.push_back(handle.channel);
    }
    if (channels.channels.size() > 1) share_byte_bound(channels.channels);
    channels.drains = std::move(in.drains);
    return channels;
  };
  auto left_side = side(left);
  auto right_side = side(right);
  const OperatorId id = derive_id_with_uid_(*op);
  op->set_id(id);
  auto output = make_budgetable_channel_<Out>();
  auto stage = std::make_shared<detail::CoOperatorStage<In1, In2, Out>>(
      op, std::move(left_side), std::move(right_side), output, id, chain_epoch_, chain_epoch_->add_participant(),
      std::move(left_codec), std::move(right_codec), shared_side_channels_(runners_.size()));
  detail::OperatorRunner runner = detail::stage_runner(name, id, std::move(stage));
  runner.node = op->node_id();
  runner.uid = op->uid();
  const std::uint64_t index = append_runner_(std::move(runner));
  mark_participant_(index);
  operators_.push_back(std::move(op));
  return StageHandle<Out>{std::move(output), index};
}

}  // namespace rivul
