#pragma once

// The body of a sink stage and of each subtask of a parallel sink: hands data,
// watermarks and barriers to its sink; when the sink owns the chain
// checkpoint it also snapshots the shared state backend at each barrier
// (directly or through a snapshot worker), releases the stages waiting on
// that snapshot and acknowledges it. Definitions in runtime/sink_stage_impl.h.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "core/strong_id.h"
#include "runtime/bounded_channel.h"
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

// The subtasks of one parallel sink that owns the chain checkpoint take each
// checkpoint once, together: the subtask whose barrier is the last one
// outstanding among those still running snapshots and acknowledges it, so
// the snapshot holds what every subtask staged. A single sink is a group of
// one.
class SinkCheckpointGroup {
 public:
  explicit SinkCheckpointGroup(std::size_t members) : left_(members, false) {}

  // Member `member` has passed the barrier of `id`; true when every member
  // has passed it or ended.
  bool arrive(std::size_t member, std::uint64_t id);
  // Member `member` has ended. When its stream ended cleanly it no longer
  // holds checkpoints back: returns the ids this completes, which the leaving
  // member takes. A member cut short leaves every open checkpoint incomplete,
  // and none completes afterwards.
  std::vector<std::uint64_t> leave(std::size_t member, bool clean);

 private:
  bool complete_(const std::vector<bool>& passed) const;

  std::mutex mutex_;
  std::vector<bool> left_;                             // per member
  std::map<std::uint64_t, std::vector<bool>> passed_;  // checkpoint id -> per member
  bool cut_ = false;
};

template <typename T>
class SinkStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  // The stage of a single sink: reads its one input in order.
  SinkStage(std::shared_ptr<Sink<T>> sink, std::shared_ptr<Channel> input, std::shared_ptr<bool> owner,
            OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch);
  // One subtask of a parallel sink: reads its inputs in turn without blocking
  // on any one of them, aligning barriers and combining watermarks across
  // them; `group` is shared by the sink's subtasks.
  SinkStage(std::shared_ptr<Sink<T>> sink, std::vector<std::shared_ptr<Channel>> inputs,
            std::shared_ptr<bool> owner, OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch,
            std::shared_ptr<SinkCheckpointGroup> group, std::size_t member);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: releases epoch waiters, closes the inputs aborted and
  // wakes the sink.
  void cancel();

  std::uint64_t input_depth() const;
  std::uint64_t input_capacity() const;
  std::uint64_t input_depth_high_water() const;

 private:
  std::shared_ptr<Sink<T>> sink_;
  std::vector<std::shared_ptr<Channel>> inputs_;
  std::shared_ptr<bool> owner_;
  OperatorId id_;
  std::shared_ptr<ChainBarrierEpoch> epoch_;
  std::shared_ptr<SinkCheckpointGroup> group_;
  std::size_t member_ = 0;
  const bool aligned_;
};

extern template class SinkExitGuard<std::int64_t>;
extern template class SinkExitGuard<std::string>;
extern template class SinkStage<std::int64_t>;
extern template class SinkStage<std::string>;

}  // namespace detail

}  // namespace rivul
