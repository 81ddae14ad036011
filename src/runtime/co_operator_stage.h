#pragma once

// The one stage that reads two inputs: it drives a CoOperator on its own
// thread, reading the channels of both sides in turn through the graph's
// reading loop of several inputs (at most one element of each per pass, the
// left first, never blocking on any), aligning barriers over all of them and
// combining their watermarks, firing the operator's timers, giving it asynchronous state
// access when both it and the backend offer it, and taking part in the
// graph's checkpoint rule. Its reader is woken once per run of batches and
// watermarks, before the stage waits, rather than for each one (barriers and
// drain markers at once). At its start it queues the records an earlier run
// stored under the operator's in-flight keys ahead of each side. Added by
// Dag::add_co_operator; definitions in runtime/co_operator_stage_impl.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/chain_barrier_epoch.h"
#include "runtime/operator_runner.h"
#include "runtime/side_output.h"

namespace rivul {

template <typename In1, typename In2, typename Out>
class CoOperator;
struct RuntimeContext;

namespace detail {

template <typename In1, typename In2, typename Out>
class CoOperatorStage {
 public:
  using LeftChannel = BoundedChannel<StreamElement<In1>>;
  using RightChannel = BoundedChannel<StreamElement<In2>>;
  using OutChannel = BoundedChannel<StreamElement<Out>>;

  // The channels of one side and, when they are fed straight from senders
  // in this process, where each ends (Dag::SideInputs).
  template <typename Channel>
  struct Side {
    std::vector<std::shared_ptr<Channel>> channels;
    std::vector<DrainCheckpoint> drains;
  };

  // `member` is the stage's participant index in `epoch`. The stored
  // in-flight records are read only when both codecs are given, ahead of
  // each side's first channel.
  CoOperatorStage(std::shared_ptr<CoOperator<In1, In2, Out>> op, Side<LeftChannel> left, Side<RightChannel> right,
                  std::shared_ptr<OutChannel> output, OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch,
                  std::size_t member, std::optional<Codec<In1>> left_codec, std::optional<Codec<In2>> right_codec,
                  std::shared_ptr<const SideOutputMap> side_outputs);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: releases epoch waiters, closes every input, the
  // output and the side outputs as cancelled.
  void cancel();
  InputLevels input_levels() const { return InputLevels{}.add_all(left_.channels).add_all(right_.channels); }

 private:
  class Run;

  std::shared_ptr<CoOperator<In1, In2, Out>> op_;
  const Side<LeftChannel> left_;
  const Side<RightChannel> right_;
  std::shared_ptr<OutChannel> output_;
  OperatorId id_;
  std::shared_ptr<ChainBarrierEpoch> epoch_;
  std::size_t member_;
  std::optional<Codec<In1>> left_codec_;
  std::optional<Codec<In2>> right_codec_;
  std::shared_ptr<const SideOutputMap> side_outputs_;
};

// "co_operator: in-flight records under '<key>' are damaged at record <n>",
// n counting from 0; a list that does not hold its count is damaged at the
// first record missing.
std::string damaged_inflight_text(const std::string& key, std::uint64_t record);

extern template class CoOperatorStage<std::int64_t, std::int64_t, std::string>;

}  // namespace detail

}  // namespace rivul
