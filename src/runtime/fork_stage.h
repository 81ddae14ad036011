#pragma once

// The bodies of fork stages: every element of the input goes to every branch,
// in the input's order; a copy to each branch but the last, the element itself
// to the last, Arrow data shared between the copies. A fork keeps no state and
// runs at the pace of its slowest branch. Definitions in
// runtime/fork_stage_impl.h; int64 and string forks are instantiated in the
// library.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/operator_runner.h"
#include "runtime/base/subtask_emitter.h"

namespace rivul {

struct RuntimeContext;

namespace detail {

// One stream into branch channels.
template <typename T>
class ForkStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  ForkStage(std::shared_ptr<Channel> input, std::vector<std::shared_ptr<Channel>> branches);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: closes the input and every branch as cancelled.
  void cancel();

 private:
  const std::shared_ptr<Channel> input_;
  const std::vector<std::shared_ptr<Channel>> branches_;
};

// One subtask of a parallel stage into branch emitters, each routing by the
// consumer that attached it; control elements reach every channel of every
// branch.
template <typename T>
class ParallelForkStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  ParallelForkStage(std::shared_ptr<Channel> input, std::vector<std::shared_ptr<SubtaskEmitter<T>>> branches);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: closes the input and every branch channel as
  // cancelled.
  void cancel();

 private:
  const std::shared_ptr<Channel> input_;
  const std::vector<std::shared_ptr<SubtaskEmitter<T>>> branches_;
};

extern template class ForkStage<std::int64_t>;
extern template class ForkStage<std::string>;
extern template class ParallelForkStage<std::int64_t>;
extern template class ParallelForkStage<std::string>;

}  // namespace detail

}  // namespace rivul
