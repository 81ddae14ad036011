#pragma once

// The body of a source stage: restores the source's position, lets it produce
// until its input ends, it is stopped or drained, and weaves the injected
// checkpoint barriers in between produce calls, each behind the offsets it
// stands for. A single source writes to its one channel; a subtask of a
// parallel source writes through the subtask emitter its downstream builder
// wires, answers drain requests itself and publishes no output metrics.
// Definitions in runtime/source_stage_impl.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/base/emitter.h"
#include "runtime/base/job_config.h"
#include "runtime/operator_runner.h"
#include "runtime/base/subtask_emitter.h"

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
  // The stage of a single source: `output` holds its one channel.
  SourceStage(std::shared_ptr<Source<T>> source, std::shared_ptr<SubtaskEmitter<T>> output, OperatorId id);
  // Subtask `subtask` of a parallel source.
  SourceStage(std::shared_ptr<Source<T>> source, std::shared_ptr<SubtaskEmitter<T>> output, OperatorId id,
              std::uint32_t subtask);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: closes the output channels as cancelled (waking a
  // body blocked on a full one) and stops the source.
  void cancel();
  // From any thread, at any time; barriers leave in injection order.
  void inject(CheckpointBarrier barrier);

 private:
  void drain_pending_(RuntimeContext& ctx, Emitter<T>& out);

  std::shared_ptr<Source<T>> source_;
  std::shared_ptr<SubtaskEmitter<T>> output_;
  OperatorId id_;
  std::string name_;
  std::optional<std::uint32_t> subtask_;  // set for a subtask of a parallel source
  CheckpointCallback ack_slot_;
  bool stop_mark_ = false;  // the armed drain checkpoint's barrier has left
};

extern template class SourceStage<std::int64_t>;
extern template class SourceStage<std::string>;

}  // namespace detail

}  // namespace rivul
