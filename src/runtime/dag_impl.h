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
  budget_hooks_.push_back([channel](std::shared_ptr<MemoryBudget> budget) {
    channel->set_memory_budget(std::move(budget), &stream_element_retained_bytes<T>);
  });
  return channel;
}

template <typename T>
StageHandle<T> Dag::add_source(std::shared_ptr<Source<T>> source) {
  auto channel = make_budgetable_channel_<T>();
  const OperatorId id = derive_id_with_uid_(*source);
  source->set_id(id);
  sources_.push_back(source);
  source_bounded_.push_back(source->is_bounded() ? 1 : 0);

  auto stage = std::make_shared<detail::SourceStage<T>>(source, channel, id);
  barrier_injectors_.push_back([stage](CheckpointBarrier barrier) { stage->inject(barrier); });

  detail::OperatorRunner runner;
  runner.name = source->name();
  runner.id = id;
  runner.node = source->node_id();
  runner.uid = source->uid();
  runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->run(ctx, stop); };
  runner.cancel = [stage] { stage->cancel(); };
  runner.input_depth = [] { return std::uint64_t{0}; };
  runner.input_capacity = [] { return std::uint64_t{0}; };
  runner.input_depth_high_water = [] { return std::uint64_t{0}; };
  return StageHandle<T>{channel, append_runner_(std::move(runner))};
}

template <typename T>
StageHandle<T> Dag::add_sink(const StageHandle<T>& input, std::shared_ptr<Sink<T>> sink) {
  if (!input.channel) throw std::invalid_argument("Dag::add_sink: the input handle has no channel");
  const OperatorId id = derive_id_with_uid_(*sink);
  sink->set_id(id);
  sinks_.push_back(sink);

  if (sink->stages_state_at_barrier()) {
    if (has_staging_sink_) {
      throw std::logic_error(
          "Dag::add_sink: this chain already has a sink that stages state at the checkpoint barrier (a 2PC / "
          "CommittingSink), and a second one cannot be ordered correctly against it - the two run on separate runner "
          "threads, so one of them would stage its prepared-transaction handle into the FOLLOWING checkpoint. A "
          "restore from the checkpoint it named would never commit that transaction and would resume past the "
          "records it covered, losing them silently. Give the second sink its own subtask, or make only one of them "
          "transactional.");
    }
    has_staging_sink_ = true;
  }
  const bool gates = sink->gates_checkpoint_ack();
  if (sink_owner_ && (gates || ack_gating_sink_)) {
    const std::string name = gates ? sink->name() : *ack_gating_sink_;
    throw std::logic_error(
        "Dag::add_sink: " + name +
        " must be the only sink on its chain. Its checkpoint barrier returns only once the records it received "
        "before the barrier are written, and the checkpoint acknowledges after that only while it owns the chain's "
        "checkpoint. A second sink takes that ownership away, so a checkpoint could complete with those records "
        "unwritten and a restore from it would never replay them. Give the other sink its own subtask.");
  }
  if (gates) ack_gating_sink_ = sink->name();

  auto owner = std::make_shared<bool>(true);
  if (!sink_owner_) {
    if (operator_owner_) {
      *operator_owner_ = false;
      displaced_owner_ = operator_owner_;
    }
    sink_owner_ = owner;
  } else if (displaced_owner_) {
    *owner = false;
    *sink_owner_ = false;
    *displaced_owner_ = true;
  }

  auto stage = std::make_shared<detail::SinkStage<T>>(sink, input.channel, owner, id, chain_epoch_);
  auto channel = input.channel;
  detail::OperatorRunner runner;
  runner.name = sink->name();
  runner.id = id;
  runner.node = sink->node_id();
  runner.uid = sink->uid();
  runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->run(ctx, stop); };
  runner.cancel = [stage] { stage->cancel(); };
  runner.input_depth = [channel] { return channel->size(); };
  runner.input_capacity = [channel] { return channel->capacity(); };
  runner.input_depth_high_water = [channel] { return channel->high_water(); };
  return StageHandle<T>{nullptr, append_runner_(std::move(runner), std::move(owner))};
}

template <typename In, typename Out>
StageHandle<Out> Dag::add_operator(const StageHandle<In>& input, std::shared_ptr<Operator<In, Out>> op,
                                   std::shared_ptr<const Codec<In>> codec) {
  if (!input.channel) throw std::invalid_argument("Dag::add_operator: the input handle has no channel");
  auto output = make_budgetable_channel_<Out>();
  const OperatorId id = derive_id_with_uid_(*op);
  op->set_id(id);

  auto owner = std::make_shared<bool>(true);
  if (operator_owner_) *operator_owner_ = false;
  operator_owner_ = owner;

  auto stage = std::make_shared<detail::OperatorStage<In, Out>>(op, input.channel, output, owner, id, chain_epoch_,
                                                                std::move(codec));
  auto channel = input.channel;
  detail::OperatorRunner runner;
  runner.name = op->name();
  runner.id = id;
  runner.node = op->node_id();
  runner.uid = op->uid();
  runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->run(ctx, stop); };
  runner.cancel = [stage] { stage->cancel(); };
  runner.input_depth = [channel] { return channel->size(); };
  runner.input_capacity = [channel] { return channel->capacity(); };
  runner.input_depth_high_water = [channel] { return channel->high_water(); };
  const std::uint64_t index = append_runner_(std::move(runner), std::move(owner));
  (void)side_channel_map_(index);
  operators_.push_back(std::move(op));
  return StageHandle<Out>{output, index};
}

}  // namespace rivul
