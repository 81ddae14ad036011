#pragma once

// The body of one subtask of a parallel operator stage: reads its input
// channels in turn without blocking on any one of them, aligns barriers and
// combines watermarks across them, hands batches to its operator (columnar
// where the operator takes them) and emits through its subtask emitter. Its
// operator may keep state, so after forwarding a checkpoint's barrier the
// subtask arrives at the graph's checkpoint rule like every operator stage.
// It fires no processing-time timers and captures nothing.
// Definitions in runtime/parallel_stage_impl.h, together with the graph's
// parallel builders; the int64 and string stages are instantiated in the
// library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/chain_barrier_epoch.h"
#include "runtime/operator_runner.h"
#include "runtime/base/subtask_emitter.h"

namespace rivul {

template <typename In, typename Out>
class Operator;
struct RuntimeContext;

namespace detail {

template <typename In, typename Out>
class ParallelOperatorStage {
 public:
  using InChannel = BoundedChannel<StreamElement<In>>;

  ParallelOperatorStage(std::shared_ptr<Operator<In, Out>> op, std::vector<std::shared_ptr<InChannel>> inputs,
                        std::shared_ptr<SubtaskEmitter<Out>> output, std::shared_ptr<ChainBarrierEpoch> epoch,
                        std::size_t member);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: closes the inputs and the output channels as
  // cancelled.
  void cancel();

  InputLevels input_levels() const;

 private:
  const std::shared_ptr<Operator<In, Out>> op_;
  const std::vector<std::shared_ptr<InChannel>> inputs_;
  const std::shared_ptr<SubtaskEmitter<Out>> output_;
  const std::shared_ptr<ChainBarrierEpoch> epoch_;
  const std::size_t member_;
};

extern template class ParallelOperatorStage<std::int64_t, std::int64_t>;
extern template class ParallelOperatorStage<std::int64_t, std::string>;
extern template class ParallelOperatorStage<std::string, std::int64_t>;
extern template class ParallelOperatorStage<std::string, std::string>;

}  // namespace detail

}  // namespace rivul
