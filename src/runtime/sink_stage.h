#pragma once

// The body of a sink stage: hands data, watermarks and barriers to its sink;
// when the sink owns the chain checkpoint it also snapshots the shared state
// backend at each barrier (directly or through a snapshot worker), releases
// the stages waiting on that snapshot and acknowledges it. Definitions in
// runtime/sink_stage_impl.h.

#include <cstdint>
#include <memory>
#include <string>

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

// Whether stage loops offer Arrow-backed batches to columnar entry points:
// off when RIVUL_DISABLE_COLUMNAR begins with '1'. Read once per process.
bool columnar_enabled() noexcept;
// The switch a given variable text stands for (null: unset).
bool columnar_enabled_from_env(const char* text) noexcept;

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
class SinkStage {
 public:
  using Channel = BoundedChannel<StreamElement<T>>;

  SinkStage(std::shared_ptr<Sink<T>> sink, std::shared_ptr<Channel> input, std::shared_ptr<bool> owner,
            OperatorId id, std::shared_ptr<ChainBarrierEpoch> epoch);

  void run(RuntimeContext& ctx, const StopPredicate& stop);
  // From another thread: releases epoch waiters, closes the input aborted and
  // wakes the sink.
  void cancel();

 private:
  std::shared_ptr<Sink<T>> sink_;
  std::shared_ptr<Channel> input_;
  std::shared_ptr<bool> owner_;
  OperatorId id_;
  std::shared_ptr<ChainBarrierEpoch> epoch_;
};

extern template class SinkExitGuard<std::int64_t>;
extern template class SinkExitGuard<std::string>;
extern template class SinkStage<std::int64_t>;
extern template class SinkStage<std::string>;

}  // namespace detail

}  // namespace rivul
