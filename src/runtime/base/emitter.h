#pragma once

// Member definitions live in runtime/emitter_impl.h; int64 and string are
// instantiated in the library.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/base/subtask_emitter.h"

namespace rivul {

class MetricsRegistry;
class Counter;
class Gauge;

// The output side of a stage. Delivers to the first destination that is set:
// a direct consumer, a subtask fan-out, or one channel; with none, elements
// are dropped. Counts emitted records and publishes the stage's watermark as
// operator metrics. Belongs to one stage thread.
template <typename T>
class Emitter {
 public:
  using Element = StreamElement<T>;
  using Channel = BoundedChannel<Element>;
  using BarrierHook = std::function<void(const CheckpointBarrier&)>;
  using WatermarkHook = std::function<void(const Watermark&)>;

  Channel* channel = nullptr;
  SubtaskEmitter<T>* fanout = nullptr;
  std::function<bool(Element)> direct;
  // When set, every barrier leaves with this mode.
  std::optional<CheckpointBarrier::Mode> barrier_mode;
  std::uint64_t op_id = 0;  // 0: no metrics
  MetricsRegistry* metrics = nullptr;
  bool side_output = false;
  std::vector<BarrierHook> barrier_hooks;
  std::vector<WatermarkHook> watermark_hooks;
  // When set, batches and watermarks pushed into `channel` (or a fan-out's
  // one target) leave a reader that waits for them asleep until wake_owed(),
  // at most kDeferredWakes in a row: a stage that calls wake_owed() before
  // it waits for input wakes a reader that keeps up once per run of batches
  // instead of once per batch (or twice, with the watermark most batches
  // move on). Barriers and drain markers wake at once.
  bool defer_wakes = false;
  static constexpr int kDeferredWakes = OwedWake::kRun;

  Emitter() = default;
  explicit Emitter(Channel* ch) : channel(ch) {}
  explicit Emitter(SubtaskEmitter<T>* f) : fanout(f) {}
  explicit Emitter(std::function<bool(Element)> consumer) : direct(std::move(consumer)) {}

  // Every operation returns true when every destination accepted the element,
  // false when some channel was closed. Push exceptions propagate.
  bool emit(Element element);
  bool emit_data(Batch<T> batch);
  bool emit_watermark(Watermark watermark);
  bool emit_barrier(CheckpointBarrier barrier);
  bool emit_drain(DrainMarker marker);
  void add_control_fanout(BarrierHook on_barrier, WatermarkHook on_watermark);
  // Wakes the reader that batches were pushed to without a wake; false when
  // the stage goes on emitting after it (see BoundedChannel::wake_pop).
  void wake_owed(bool stage_waits = true);
  // Whether a batch emitted goes to one queue as it is: a part still to be
  // cut is then cut by the queue's reader, together with the parts queued
  // behind it, rather than here on its own.
  bool queues_uncut() const noexcept;

 private:
  bool deliver_(Element element);
  void refresh_metrics_();

  // Metric handles, looked up again whenever the registry, operator id or
  // side-output flag differ from those they were found for.
  MetricsRegistry* metrics_for_ = nullptr;
  std::uint64_t op_for_ = 0;
  bool side_for_ = false;
  Counter* records_out_ = nullptr;
  Gauge* watermark_gauge_ = nullptr;
  OwedWake owed_;
  int deferred_ = 0;
};

extern template class Emitter<std::int64_t>;
extern template class Emitter<std::string>;

}  // namespace rivul
