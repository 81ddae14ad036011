/*
 * Wires parallel sources, operators and sinks into a graph and runs the operator subtasks. A
 * source or operator builder returns a handle whose emitters have no channels yet; the next
 * builder creates the channels, attaches them to those emitters and gives the reading ends to its
 * own subtasks. Data therefore flows from emitter through channel to the next subtask, and a sink
 * ends the path. Operator and sink subtasks join the graph's shared checkpoint epoch as
 * participants, while sources get their barriers through injectors.
 */
#pragma once

// Definitions of the parallel operator subtask and of the graph's parallel
// operator builders; include only where stage types are explicitly
// instantiated.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "operators/operator_base.h"
#include "runtime/columnar_delivery.h"
#include "runtime/dag.h"
#include "runtime/base/emitter.h"
#include "runtime/aligned_inputs.h"
#include "runtime/multi_input_alignment.h"
#include "runtime/parallel_stage.h"
#include "runtime/base/runtime_context.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/sink_stage.h"
#include "runtime/source_stage.h"

namespace rivul {

namespace detail {

template <typename In, typename Out>
ParallelOperatorStage<In, Out>::ParallelOperatorStage(std::shared_ptr<Operator<In, Out>> op,
                                                      std::vector<std::shared_ptr<InChannel>> inputs,
                                                      std::shared_ptr<SubtaskEmitter<Out>> output,
                                                      std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member)
    : op_(std::move(op)),
      inputs_(std::move(inputs)),
      output_(std::move(output)),
      epoch_(std::move(epoch)),
      member_(member) {}

// Leaves the operator alone, since run() is using it on another thread; only the epoch and the
// channels are touched here.
template <typename In, typename Out>
void ParallelOperatorStage<In, Out>::cancel() {
  epoch_->cancel();
  for (const auto& in : inputs_) in->close(true);
  output_->close(true);
}

template <typename In, typename Out>
InputLevels ParallelOperatorStage<In, Out>::input_levels() const {
  return InputLevels{}.add_all(inputs_);
}

template <typename In, typename Out>
void ParallelOperatorStage<In, Out>::run(RuntimeContext& ctx, const StopPredicate& stop) {
  // Constructed before open(), so it is already in scope if the operator throws; finish() at the
  // end is reached only when nothing threw.
  ParticipantExit participant(*epoch_, member_, ctx);
  Operator<In, Out>& op = *op_;
  // The context is set before open() and cleared after close(), so both calls can use it and the
  // operator keeps no pointer to ctx once run() returns normally.
  op.set_context(&ctx);
  op.open();
  Emitter<Out> out(output_.get());
  MultiInputAlignment alignment(inputs_.size(), false);
  observe_alignment(alignment, ctx);

  std::optional<CheckpointBarrier::Mode> mode_override;
  if (ctx.operator_barrier_mode) mode_override = static_cast<CheckpointBarrier::Mode>(*ctx.operator_barrier_mode);
  const bool columnar = columnar_enabled() && op.supports_columnar();
  AlignedInputs::Handlers handlers;
  handlers.watermark = [&](const Watermark& w) { op.on_watermark(w, out); };
  // The operator handles the barrier first, and only then does the subtask arrive for that
  // checkpoint id. An end-of-stream barrier still reaches the operator but counts as no arrival.
  handlers.barrier = [&](const CheckpointBarrier& b) {
    op.on_barrier(b, out);
    if (!is_end_of_stream_barrier(b)) epoch_->arrive(member_, b.checkpoint_id, ctx);
  };
  // Drain markers bypass the operator and go straight to the output.
  handlers.drain = [&](std::size_t, const DrainMarker& m) { out.emit_drain(m); };
  AlignedInputs reader(alignment, std::move(handlers), mode_override, false);
  // The element is lent to process_columnar and moved only into process. When process_columnar
  // returns false the row path takes the same element, so a refusal must leave it intact.
  auto on_data = [&](std::size_t, StreamElement<In> element) {
    if (columnar && element.batch().is_columnar() && op.process_columnar(element, out)) return;
    op.process(std::move(element), out);
  };
  for (const auto& in : inputs_) reader.add(channel_input<In>(in, on_data));
  reader.run(stop);
  const bool cut = reader.cut();

  // A stopped or cut run skips flush(), so the operator emits no final results, and the output
  // closes with true. If the inputs simply end, flush() runs while the output is still open, and
  // the output then closes with false.
  const bool drained = stop() || cut;
  if (!drained) op.flush(out);
  op.close();
  op.set_context(nullptr);
  output_->close(drained);
  // stop() is asked again, so a stop that lands after the flush is still reported, here as
  // finish(true, true).
  participant.finish(!drained, stop());
}

// Refuses an upstream handle a parallel builder cannot wire: emitters that do
// not match its parallelism, or that already feed another stage (attaching
// them again would leave that stage waiting for input for ever).
template <typename T>
void check_parallel_upstream(const Dag::ParallelStageHandle<T>& upstream, const std::string& malformed,
                             const std::string& builder) {
  // Size and null checks come first because the loop below dereferences each emitter. The whole
  // handle is checked before a caller attaches anything, so a refused handle has no newly attached
  // emitters.
  bool ok = upstream.emitters.size() == upstream.parallelism;
  for (const auto& emitter : upstream.emitters) ok = ok && emitter != nullptr;
  if (!ok) throw std::invalid_argument(malformed);
  for (const auto& emitter : upstream.emitters) {
    if (emitter->wired()) {
      throw std::invalid_argument(builder +
                                  ": the upstream handle already feeds another stage (fork_parallel feeds several)");
    }
  }
}

}  // namespace detail

// Creates one source, emitter and stage per subtask. A parallelism of 0 returns an empty handle.
template <typename T>
Dag::ParallelStageHandle<T> Dag::add_parallel_source(SubtaskSourceFactory<T> factory, std::uint64_t parallelism) {
  ParallelStageHandle<T> handle;
  handle.parallelism = parallelism;
  handle.emitters.reserve(parallelism);
  handle.op_ids.reserve(parallelism);
  for (std::uint64_t i = 0; i < parallelism; ++i) {
    std::shared_ptr<Source<T>> source = factory(i);
    if (!source) throw std::invalid_argument("Dag: the source factory returned nothing for subtask " + std::to_string(i));
    // The subtask index goes into the name before the id is derived, so subtasks 0 and 1 of a
    // source named "in" become "in/sub0" and "in/sub1".
    std::string name = source->name() + "/sub" + std::to_string(i);
    const OperatorId id = derive_id(name);
    source->set_id(id);
    sources_.push_back(source);
    // Pushed together with sources_, so that the two lists keep matching positions.
    source_bounded_.push_back(source->is_bounded() ? 1 : 0);
    handle.op_ids.push_back(id);
    auto emitter = std::make_shared<SubtaskEmitter<T>>();
    handle.emitters.push_back(emitter);
    // The probe holds its own reference to the emitter and asks later, because nothing can be
    // attached until a downstream builder receives the handle.
    track_output_(name, "output", [emitter] { return emitter->wired(); });

    auto stage = std::make_shared<detail::SourceStage<T>>(std::move(source), std::move(emitter), id,
                                                          static_cast<std::uint32_t>(i));
    // Holds the stage weakly, so the injector does not keep it alive; a barrier for a stage that
    // is gone is dropped.
    barrier_injectors_.push_back([weak = std::weak_ptr(stage)](CheckpointBarrier barrier) {
      if (auto live = weak.lock()) live->inject(barrier);
    });
    detail::OperatorRunner runner = detail::bare_stage_runner(std::move(name), id, std::move(stage));
    // A source has no input channels, so its probe reports empty levels.
    detail::set_input_probes(runner, [] { return detail::InputLevels{}; });
    (void)append_runner_(std::move(runner));
  }
  return handle;
}

template <typename T>
void Dag::add_parallel_sink(ParallelStageHandle<T> upstream, SubtaskSinkFactory<T> factory,
                            std::uint64_t parallelism) {
  const std::uint64_t n = upstream.parallelism;
  // With 4 upstream subtasks, 4 sinks pair up one to one and a single sink reads all four; 2 is
  // refused.
  if (parallelism != 1 && parallelism != n) {
    throw std::invalid_argument("add_parallel_sink: parallelism must equal upstream or be 1 (fan-in)");
  }
  detail::check_parallel_upstream(
      upstream, "add_parallel_sink: upstream ParallelStageHandle is malformed (parallelism vs emitter count mismatch)",
      "add_parallel_sink");
  // Zero passes the check above only when the upstream is empty too. Returning here protects
  // sinks.front() below, which needs at least one sink.
  if (parallelism == 0) return;

  // Built first, so the sink rules see the sink before anything is wired.
  std::vector<std::shared_ptr<Sink<T>>> sinks;
  sinks.reserve(parallelism);
  // Combined over all subtasks, so one sink with either property subjects the whole stage to the
  // matching rule.
  bool stages_state = false;
  bool gates_ack = false;
  for (std::uint64_t j = 0; j < parallelism; ++j) {
    sinks.push_back(factory(j));
    if (!sinks.back()) {
      throw std::invalid_argument("Dag: the sink factory returned nothing for subtask " + std::to_string(j));
    }
    stages_state = stages_state || sinks.back()->stages_state_at_barrier();
    gates_ack = gates_ack || sinks.back()->gates_checkpoint_ack();
  }
  check_sink_rules_(stages_state, gates_ack, sinks.front()->name());

  using Channel = BoundedChannel<StreamElement<T>>;
  std::vector<std::shared_ptr<Channel>> channels;
  channels.reserve(n);
  // There is one channel per upstream subtask in both shapes; they differ only in who reads it.
  for (std::uint64_t i = 0; i < n; ++i) {
    channels.push_back(make_budgetable_channel_<T>());
    upstream.emitters[i]->attach({channels.back()}, {});
  }
  for (std::uint64_t j = 0; j < parallelism; ++j) {
    std::vector<std::shared_ptr<Channel>> inputs;
    if (parallelism == n) {
      inputs.push_back(channels[j]);
    } else {
      inputs = channels;
    }
    // A reference into sinks, moved from when the stage is built; the name, the id and the copy in
    // sinks_ must be taken before that.
    std::shared_ptr<Sink<T>>& sink = sinks[j];
    std::string name = sink->name() + "/sub" + std::to_string(j);
    const OperatorId id = derive_id(name);
    sink->set_id(id);
    sinks_.push_back(sink);
    auto stage = std::make_shared<detail::SinkStage<T>>(std::move(sink), std::move(inputs), id, chain_epoch_,
                                                        chain_epoch_->add_participant());
    (void)append_runner_(detail::stage_runner(std::move(name), id, std::move(stage)));
  }
}

// Subtask k reads just what upstream subtask k emits, so no key function is involved.
template <typename In, typename Out>
Dag::ParallelStageHandle<Out> Dag::add_parallel_operator(ParallelStageHandle<In> upstream,
                                                         SubtaskOperatorFactory<In, Out> factory,
                                                         std::uint64_t parallelism) {
  if (parallelism != upstream.parallelism) {
    throw std::invalid_argument(
        "add_parallel_operator: parallelism must equal upstream (use add_parallel_operator_shuffled for "
        "cross-parallelism edges)");
  }
  detail::check_parallel_upstream(upstream,
                                  "add_parallel_operator: upstream ParallelStageHandle is malformed (parallelism vs "
                                  "emitter count mismatch)",
                                  "add_parallel_operator");
  return wire_stage_<In, Out>(std::move(upstream), std::move(factory), parallelism, false, {});
}

template <typename In, typename Out>
Dag::ParallelStageHandle<Out> Dag::add_parallel_operator_shuffled(ParallelStageHandle<In> upstream,
                                                                  SubtaskOperatorFactory<In, Out> factory,
                                                                  std::uint64_t parallelism,
                                                                  typename SubtaskEmitter<In>::KeyFn key) {
  if (!key) throw std::invalid_argument("add_parallel_operator_shuffled: a key function is required");
  detail::check_parallel_upstream(upstream,
                                  "add_parallel_operator_shuffled: upstream ParallelStageHandle is malformed "
                                  "(parallelism vs emitter count mismatch)",
                                  "add_parallel_operator_shuffled");
  return wire_stage_<In, Out>(std::move(upstream), std::move(factory), parallelism, true, std::move(key));
}

// Shared by both operator builders. It attaches to the upstream emitters without checking them, so
// callers must validate the handle first.
template <typename In, typename Out>
Dag::ParallelStageHandle<Out> Dag::wire_stage_(ParallelStageHandle<In> upstream,
                                               SubtaskOperatorFactory<In, Out> factory, std::uint64_t parallelism,
                                               bool shuffled, typename SubtaskEmitter<In>::KeyFn key_fn) {
  using InChannel = BoundedChannel<StreamElement<In>>;
  const std::uint64_t u = upstream.parallelism;
  const std::uint64_t n = parallelism;

  // Forward: channel j joins upstream j to subtask j. Shuffled: channel
  // j * n + k joins upstream j to subtask k.
  std::vector<std::shared_ptr<InChannel>> channels;
  // With u = 2 and n = 3, a shuffled edge has 6 channels: upstream 1 writes to channels 3 to 5,
  // and subtask 2 reads channels 2 and 5.
  const std::uint64_t count = shuffled ? u * n : u;
  channels.reserve(count);
  for (std::uint64_t c = 0; c < count; ++c) channels.push_back(make_budgetable_channel_<In>());
  for (std::uint64_t j = 0; j < u; ++j) {
    if (shuffled) {
      const auto first = channels.begin() + static_cast<std::ptrdiff_t>(j * n);
      // Channels are attached in subtask order, so position k in an emitter's list leads to
      // subtask k. The key function is copied because each upstream emitter needs one.
      upstream.emitters[j]->attach({first, first + static_cast<std::ptrdiff_t>(n)}, key_fn);
    } else {
      upstream.emitters[j]->attach({channels[j]}, {});
    }
  }

  ParallelStageHandle<Out> handle;
  handle.parallelism = n;
  handle.emitters.reserve(n);
  handle.op_ids.reserve(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::vector<std::shared_ptr<InChannel>> inputs;
    if (shuffled) {
      for (std::uint64_t j = 0; j < u; ++j) inputs.push_back(channels[j * n + k]);
    } else {
      inputs.push_back(channels[k]);
    }
    std::shared_ptr<Operator<In, Out>> op = factory(k);
    if (!op) throw std::invalid_argument("Dag: the operator factory returned nothing for subtask " + std::to_string(k));
    std::string name = op->name() + "/sub" + std::to_string(k);
    const OperatorId id = derive_id(name);
    op->set_id(id);
    handle.op_ids.push_back(id);
    // Shared by the handle, the output probe and the stage, so that channels attached later
    // through the handle are the ones this subtask emits to.
    auto emitter = std::make_shared<SubtaskEmitter<Out>>();
    handle.emitters.push_back(emitter);
    track_output_(name, "output", [emitter] { return emitter->wired(); });

    // The stage gets a copy of op because the graph's own list takes the original below.
    auto stage = std::make_shared<detail::ParallelOperatorStage<In, Out>>(op, std::move(inputs), emitter, chain_epoch_,
                                                                          chain_epoch_->add_participant());
    (void)append_runner_(detail::stage_runner(std::move(name), id, std::move(stage)));
    operators_.push_back(std::move(op));
  }
  return handle;
}

}  // namespace rivul
