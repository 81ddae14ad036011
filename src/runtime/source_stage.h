#pragma once

// The body of a source stage: restores the source's position, lets it produce
// until its input ends, it is stopped or drained, and weaves the injected
// checkpoint barriers in between produce calls, each behind the offsets it
// stands for. Definitions in runtime/source_stage_impl.h.

#include <cstdint>
#include <memory>
#include <string>

#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/bounded_channel.h"
#include "runtime/emitter.h"
#include "runtime/job_config.h"
#include "runtime/operator_runner.h"

namespace rivul {

template <typename T>
class Source;
struct RuntimeContext;

namespace detail {

inline constexpr char kUndeliverableBarrier[] =
    "source could not deliver the barrier to every downstream channel (a channel is closed or a remote push failed)";

template <typename T>
class SourceStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  SourceStage(std::shared_ptr<Source<T>> source, std::shared_ptr<Channel> output, OperatorId id);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: stops the source and wakes a body blocked on a full
  // output channel.
  void cancel();
  // From any thread, at any time; barriers leave in injection order.
  void inject(CheckpointBarrier barrier);

 private:
  void drain_pending_(RuntimeContext& ctx, Emitter<T>& out);

  std::shared_ptr<Source<T>> source_;
  std::shared_ptr<Channel> output_;
  OperatorId id_;
  std::string name_;
  CheckpointCallback ack_slot_;
  bool drained_ = false;
};

extern template class SourceStage<std::int64_t>;
extern template class SourceStage<std::string>;

}  // namespace detail

}  // namespace rivul
