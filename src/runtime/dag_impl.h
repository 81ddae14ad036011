/*
 * Turns each source, sink and operator into a runner: a builder derives the id, wraps the object
 * in a stage bound to its channels, appends a runner whose callbacks own that stage, and returns a
 * handle for the next builder. Sinks and operators also claim their input channel, join the chain
 * epoch as participants, and may be placed on their producer's thread. Name-based ids and
 * side-channel slots come from runners_.size(), so they must be settled before the runner is
 * appended.
 */
#pragma once

// Builder definitions of Dag; include only where stage types are explicitly
// instantiated.

#include <stdexcept>
#include <utility>

#include "operators/operator_base.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/dag.h"
#include "runtime/operator_stage.h"
#include "runtime/sink_stage.h"
#include "runtime/source_stage.h"

namespace rivul {

// Call it once per stage, since it registers the uid as it derives the id and a second call with
// the same uid throws. An id made from a uid does not change with the stage's position, unlike one
// made from its name.
template <typename Stage>
OperatorId Dag::derive_id_with_uid_(const Stage& stage) {
  const std::string& uid = stage.uid();
  if (uid.empty()) return derive_id(stage.name());
  const OperatorId id = operator_id_from_uid(uid);
  if (!uids_.insert(uid).second) throw std::runtime_error("Dag: duplicate operator uid '" + uid + "'");
  return id;
}

template <typename T>
std::shared_ptr<BoundedChannel<StreamElement<T>>> Dag::make_budgetable_channel_() {
  auto channel = std::make_shared<BoundedChannel<StreamElement<T>>>(channel_capacity_);
  channel->set_byte_bound(BoundedChannel<StreamElement<T>>::kStageByteBound, &stream_element_column_bytes<T>);
  // The budget arrives only when the hook is called. The hook shares ownership, so the channel
  // lives at least as long as the hook does.
  budget_hooks_.push_back([channel](std::shared_ptr<MemoryBudget> budget) {
    channel->set_memory_budget(std::move(budget), &stream_element_retained_bytes<T>);
  });
  return channel;
}

template <typename T>
StageHandle<T> Dag::side_output_by_index(std::size_t runner_index, OutputTag<T> tag) {
  if (runner_index >= runners_.size()) throw std::runtime_error("Dag::side_output_by_index: runner_index out of range");
  // Only stages that took their map when they were added feed and close side
  // outputs; on any other stage the side stream would never end.
  if (runner_index >= side_channel_maps_.size() || !side_channel_maps_[runner_index]) {
    throw std::runtime_error("Dag::side_output_by_index: stage '" + runners_[runner_index].name +
                             "' does not feed side outputs (only operator stages do)");
  }
  // This call would create a missing map, so the check above has to come first.
  SideChannelMap& map = side_channels_(runner_index);
  if (map.contains(tag.id)) {
    throw std::runtime_error("Dag::side_output_by_index: tag '" + tag.id + "' already registered on this stage");
  }
  // Made after the tag check, so a refused tag leaves no budget hook behind. The handle carries
  // the operator's own index, so fusing a reader is judged against the stage that feeds it.
  auto channel = make_budgetable_channel_<T>();
  map.emplace(tag.id, detail::make_side_output_entry<T>(channel));
  return StageHandle<T>{std::move(channel), runner_index};
}

template <typename T>
StageHandle<T> Dag::add_source(std::shared_ptr<Source<T>> source) {
  return add_source(std::move(source), make_budgetable_channel_<T>());
}

template <typename T>
StageHandle<T> Dag::add_source(std::shared_ptr<Source<T>> source,
                               std::shared_ptr<BoundedChannel<StreamElement<T>>> channel) {
  const OperatorId id = derive_id_with_uid_(*source);
  source->set_id(id);
  sources_.push_back(source);
  // Pushed once per call, as the injector below is, so the two lists stay in step.
  source_bounded_.push_back(source->is_bounded() ? 1 : 0);

  auto output = std::make_shared<SubtaskEmitter<T>>();
  output->attach({channel}, {});
  auto stage = std::make_shared<detail::SourceStage<T>>(source, std::move(output), id);
  // Weak: an injector kept after the run must not keep the source alive.
  barrier_injectors_.push_back([weak = std::weak_ptr(stage)](CheckpointBarrier barrier) {
    if (auto live = weak.lock()) live->inject(barrier);
  });

  detail::OperatorRunner runner;
  runner.name = source->name();
  runner.id = id;
  runner.node = source->node_id();
  runner.uid = source->uid();
  runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->run(ctx, stop); };
  runner.cancel = [stage] { stage->cancel(); };
  detail::set_input_probes(runner, [] { return detail::InputLevels{}; });
  // The source is not marked as a participant, so the first stage fused into it is told to wait at
  // a checkpoint, unless it is an uncut sink.
  return StageHandle<T>{channel, append_runner_(std::move(runner))};
}

template <typename T>
StageHandle<T> Dag::add_sink(const StageHandle<T>& input, std::shared_ptr<Sink<T>> sink) {
  if (!input.channel) throw std::invalid_argument("Dag::add_sink: the input handle has no channel");
  const OperatorId id = derive_id_with_uid_(*sink);
  sink->set_id(id);
  sinks_.push_back(sink);

  check_sink_rules_(sink->stages_state_at_barrier(), sink->gates_checkpoint_ack(), sink->name());
  claim_input_(input.channel.get(), sink->name());
  auto stage = std::make_shared<detail::SinkStage<T>>(sink, input.channel, id, chain_epoch_,
                                                      chain_epoch_->add_participant());
  detail::OperatorRunner runner = detail::stage_runner(sink->name(), id, stage);
  runner.node = sink->node_id();
  runner.uid = sink->uid();
  // A split's parts are cut on their readers' threads: behind one, only a
  // sink that hands them on uncut (to a reader in this process) runs in its
  // loop, saving a thread and a hand-off per part.
  const bool uncut =
      !can_run_inline_(input.index) && sink->hands_on_uncut() && hosts_uncut_readers_(input.index);
  // A sink that asks to fuse does so behind a producer open to inline readers; behind a closed one
  // it needs uncut as well.
  const bool fused = sink->fuses_into_producer() && (uncut || can_run_inline_(input.index));
  if (fused) {
    runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->start_inline(ctx, stop); };
    runner.finish = [stage] { stage->finish_inline(); };
  }
  const std::uint64_t index = append_runner_(std::move(runner));
  mark_participant_(index);
  // place_inline_ looks up both placements, so it must follow append_runner_. It stands before
  // !uncut in the condition because it also records the host thread; testing uncut first would
  // skip that for uncut sinks.
  if (fused) {
    // The split's sinks arrive at a barrier one after the other on its
    // thread, which runs no stage with state: none of them waits, or the
    // first would hold back the others' arrivals.
    const bool waits = place_inline_(index, input.index) && !uncut;
    stage->run_inline(sink->name(), waits, uncut);
  }
  // With a null channel, add_sink and add_operator refuse this handle as an input.
  return StageHandle<T>{nullptr, index};
}

template <typename In, typename Out>
StageHandle<Out> Dag::add_operator(const StageHandle<In>& input, std::shared_ptr<Operator<In, Out>> op,
                                   std::shared_ptr<const Codec<In>> codec) {
  if (!input.channel) throw std::invalid_argument("Dag::add_operator: the input handle has no channel");
  claim_input_(input.channel.get(), op->name());
  auto output = make_budgetable_channel_<Out>();
  const OperatorId id = derive_id_with_uid_(*op);
  op->set_id(id);

  // runners_.size() is the index this operator's runner will get. Appending another runner before
  // this one would leave the side-channel map under the wrong index, where side_output_by_index
  // would not find it for this operator.
  auto stage = std::make_shared<detail::OperatorStage<In, Out>>(op, input.channel, output, id, chain_epoch_,
                                                                chain_epoch_->add_participant(), std::move(codec),
                                                                shared_side_channels_(runners_.size()));
  auto channel = input.channel;
  detail::OperatorRunner runner;
  runner.name = op->name();
  runner.id = id;
  runner.node = op->node_id();
  runner.uid = op->uid();
  // A producer that fires its readers' timers, such as a union, takes in even an operator that
  // does not ask to fuse. Async support, or a producer closed to inline readers, rules fusion out
  // in either case.
  const bool fused = (op->fuses_into_producer() || ticks_readers_(input.index)) && !op->supports_async() &&
                     can_run_inline_(input.index);
  if (fused) {
    runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->start_inline(ctx, stop); };
    runner.finish = [stage] { stage->finish_inline(); };
  } else {
    runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->run(ctx, stop); };
  }
  runner.cancel = [stage] { stage->cancel(); };
  detail::set_input_probes(runner, [channel] { return detail::InputLevels{}.add(*channel); });
  const std::uint64_t index = append_runner_(std::move(runner));
  mark_participant_(index);
  if (fused) stage->run_inline(op->name(), place_inline_(index, input.index));
  // Moved last, since op is still read above for its name.
  operators_.push_back(std::move(op));
  return StageHandle<Out>{output, index};
}

}  // namespace rivul
