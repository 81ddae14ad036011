#pragma once

// The body of a sink stage and of each subtask of a parallel sink: hands data,
// watermarks and barriers to its sink and, after the sink has seen a
// checkpoint's barrier, arrives at the graph's checkpoint rule (the last
// stage to arrive takes the checkpoint). Definitions in
// runtime/sink_stage_impl.h.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/chain_barrier_epoch.h"
#include "runtime/operator_runner.h"

namespace rivul {

template <typename T>
class Sink;
struct RuntimeContext;

namespace detail {

// How long the stage waits at end of input for a transactional sink's staged
// commits to finalise before failing the subtask.
inline constexpr std::int64_t kStagedCommitWaitMs = 30000;
inline constexpr std::int64_t kStagedCommitPollMs = 20;

// On every way out of a sink stage: fences commit dispatch (ignoring what the
// fence hook throws), marks the sink as having run and clears its context.
template <typename T>
class SinkExitGuard {
 public:
  explicit SinkExitGuard(Sink<T>* sink) noexcept : sink_(sink) {}
  ~SinkExitGuard();
  SinkExitGuard(const SinkExitGuard&) = delete;
  SinkExitGuard& operator=(const SinkExitGuard&) = delete;
  void disarm() noexcept { sink_ = nullptr; }

 private:
  Sink<T>* sink_;
};

template <typename T>
class SinkStage final : public InlineConsumer<StreamElement<T>> {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  // The stage of a single sink: reads its one input in order. `member` is
  // its participant index in `epoch`.
  SinkStage(std::shared_ptr<Sink<T>> sink, std::shared_ptr<Channel> input, OperatorId id,
            std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member);
  // One subtask of a parallel sink: reads its inputs in turn without blocking
  // on any one of them, aligning barriers and combining watermarks across
  // them.
  SinkStage(std::shared_ptr<Sink<T>> sink, std::vector<std::shared_ptr<Channel>> inputs, OperatorId id,
            std::shared_ptr<ChainBarrierEpoch> epoch, std::size_t member);

  ~SinkStage() override;

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: releases epoch waiters, closes the inputs aborted and
  // wakes the sink.
  void cancel();

  InputLevels input_levels() const;

  // Makes a single-input sink run inside its producer's loop, fed through
  // its input channel. `waits_at_barrier`: no participant before it on that
  // thread arrives after it at a checkpoint. `uncut`: batches still to be
  // cut or decoded reach the sink as they are (Sink::hands_on_uncut).
  void run_inline(std::string name, bool waits_at_barrier, bool uncut = false);
  // On the host's thread: ready before the host runs, ended after.
  void start_inline(RuntimeContext& ctx, const StopPredicate& stop);
  void finish_inline();
  bool take(StreamElement<T> element) override;
  void idle() override;
  bool takes_uncut() const override { return takes_uncut_; }

 private:
  class Run;

  std::shared_ptr<Sink<T>> sink_;
  std::vector<std::shared_ptr<Channel>> inputs_;
  OperatorId id_;
  std::shared_ptr<ChainBarrierEpoch> epoch_;
  std::size_t member_ = 0;
  const bool aligned_;
  bool waits_at_barrier_ = true;
  bool takes_uncut_ = false;
  std::string inline_name_;
  std::unique_ptr<Run> inline_run_;
};

extern template class SinkExitGuard<std::int64_t>;
extern template class SinkExitGuard<std::string>;
extern template class SinkStage<std::int64_t>;
extern template class SinkStage<std::string>;

}  // namespace detail

}  // namespace rivul
