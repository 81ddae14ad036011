#pragma once

// The body of a one-input operator stage in its synchronous form: timers,
// batches (columnar where the operator takes them), watermarks, barriers
// under the graph's checkpoint rule, and drain markers. Definitions in
// runtime/operator_stage_impl.h.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/codec.h"
#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/chain_barrier_epoch.h"
#include "runtime/operator_runner.h"
#include "runtime/side_output.h"

namespace rivul {

template <typename In, typename Out>
class Operator;
struct RuntimeContext;
class AsyncExecutionController;
class CoalescingBackend;
class StateBackend;

namespace detail {

// How long the stage waits for input when no processing-time timer is due.
inline constexpr std::int64_t kOperatorIdleWaitMs = 30000;

// How long the stage waits for input: until its earliest processing-time
// timer (0 when overdue), or the idle wait when it has none.
inline std::int64_t operator_pop_wait_ms(std::optional<std::int64_t> next_deadline, std::int64_t now) noexcept {
  if (!next_deadline) return kOperatorIdleWaitMs;
  return *next_deadline > now ? *next_deadline - now : 0;
}

// Records an asynchronous stage may hold in flight or waiting for their key.
inline constexpr std::uint64_t kAsyncCapacity = 6000;

// The asynchronous side of one stage run (of one input or two): the
// coalescing wrapper and the controller. On every way out it lets records
// still in flight finish before the controller goes, so no completion lands
// in a destroyed coroutine, then puts the replaced backend back.
struct AsyncStageState {
  RuntimeContext& ctx;
  std::unique_ptr<CoalescingBackend> wrapper;
  StateBackend* replaced = nullptr;
  std::shared_ptr<AsyncExecutionController> controller;

  explicit AsyncStageState(RuntimeContext& c);
  AsyncStageState(const AsyncStageState&) = delete;
  AsyncStageState& operator=(const AsyncStageState&) = delete;
  ~AsyncStageState();

  // Puts a coalescing wrapper over the context's backend.
  void install_coalescing();
  // The controller over `backend` (the context's, after install_coalescing):
  // its resumptions come back through the backend's schedulers, and with
  // `deadline_aware` in the order of their deadlines.
  AsyncExecutionController& start(StateBackend& backend, const StopPredicate& stop, bool deadline_aware);
  // Alternates batched reads and polls until no read is queued.
  void flush_reads(StateBackend& backend);
  // At the end of a run: settles the controller and takes the schedulers
  // off the backend.
  void finish(StateBackend& backend) noexcept;
  // Waits for the records in flight and releases the controller; when they
  // do not finish in time, the controller and the wrapper are kept alive for
  // good rather than freed under them.
  void settle() noexcept;
};

template <typename In, typename Out>
class OperatorStage final : public InlineConsumer<StreamElement<In>> {
 public:
  using InChannel = BoundedChannel<StreamElement<In>>;
  using OutChannel = BoundedChannel<StreamElement<Out>>;

  // `member` is the stage's participant index in `epoch`.
  OperatorStage(std::shared_ptr<Operator<In, Out>> op, std::shared_ptr<InChannel> input,
                std::shared_ptr<OutChannel> output, OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch,
                std::size_t member, std::shared_ptr<const Codec<In>> codec,
                std::shared_ptr<const SideOutputMap> side_outputs = nullptr);
  ~OperatorStage() override;

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: releases epoch waiters, closes input, output and side
  // outputs aborted.
  void cancel();

  // Makes the stage run inside its producer's loop, fed through its input
  // channel: the operator must have no timers of its own to fire, unless
  // the producer fires them through tick() between inputs, and must not
  // process asynchronously. `waits_at_barrier`: no participant before it on
  // that thread arrives after it at a checkpoint.
  void run_inline(std::string name, bool waits_at_barrier);
  // On the host's thread: ready before the host runs, ended after.
  void start_inline(RuntimeContext& ctx, const StopPredicate& stop);
  void finish_inline();
  bool take(StreamElement<In> element) override;
  bool reads_cut_runs() const override;
  void idle() override;
  std::optional<std::chrono::milliseconds> tick() override;

 private:
  class Run;

  std::shared_ptr<Operator<In, Out>> op_;
  std::shared_ptr<InChannel> input_;
  std::shared_ptr<OutChannel> output_;
  OperatorId id_;
  std::shared_ptr<ChainBarrierEpoch> epoch_;
  std::size_t member_;
  std::shared_ptr<const Codec<In>> codec_;
  std::shared_ptr<const SideOutputMap> side_outputs_;
  bool waits_at_barrier_ = true;
  // The run of an inline stage, from start_inline to finish_inline.
  std::string inline_name_;
  const StopPredicate* inline_stop_ = nullptr;
  std::unique_ptr<ParticipantExit> inline_exit_;
  std::unique_ptr<Run> inline_run_;
};

extern template class OperatorStage<std::int64_t, std::int64_t>;
extern template class OperatorStage<std::int64_t, std::string>;
extern template class OperatorStage<std::string, std::int64_t>;
extern template class OperatorStage<std::string, std::string>;

}  // namespace detail

}  // namespace rivul
