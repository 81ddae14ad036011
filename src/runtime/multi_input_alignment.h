#pragma once

// The bookkeeping of a stage with several inputs: when a checkpoint barrier may
// leave (once every open input delivered it; inputs that did are blocked
// meanwhile; given up once an open input delivers a later one without it),
// what the combined watermark is (the minimum over inputs that are
// neither idle nor ended, released only when it advances), and how inputs that
// end change both. The stage loop reports events and forwards what comes back;
// the object owns no channels or threads and belongs to the stage's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/checkpoint_barrier.h"
#include "core/stream_element.h"

namespace rivul {

class Counter;
class MetricsRegistry;
struct RuntimeContext;

// `forward`: send `barrier` downstream now. `passed_through`: an unaligned
// barrier let through on its first arrival.
struct AlignmentOutcome {
  bool forward = false;
  CheckpointBarrier barrier{};
  bool passed_through = false;
};

// `emit`: send `watermark` downstream now.
struct WatermarkUpdate {
  bool emit = false;
  Watermark watermark{std::numeric_limits<std::int64_t>::min(), false};
};

class MultiInputAlignment {
 public:
  using ForcedAlignmentFn = std::function<void(const CheckpointBarrier&)>;

  // With `allow_unaligned`, an unaligned barrier passes on its first arrival;
  // every fan-in of the system passes false and so aligns every barrier.
  MultiInputAlignment(std::size_t inputs, bool allow_unaligned);

  // Appends an input, which starts at the released watermark. None while a
  // checkpoint is being aligned.
  std::optional<std::size_t> add_input();

  AlignmentOutcome on_barrier(std::size_t input, const CheckpointBarrier& barrier);
  // The input's channel is closed and empty; `aborted` is its closed_aborted.
  // May release a barrier that only waited for this input. Call
  // recompute_watermark_ next.
  AlignmentOutcome on_input_closed(std::size_t input, bool aborted);
  WatermarkUpdate on_watermark(std::size_t input, Watermark watermark);
  void on_drain_marker(std::size_t input);
  WatermarkUpdate recompute_watermark_();

  std::size_t input_count() const noexcept { return closed_.size(); }
  bool is_blocked(std::size_t input) const { return blocked_[input]; }
  bool is_closed(std::size_t input) const { return closed_[input]; }
  bool any_open() const noexcept;
  // Whether some checkpoint has barriers on some inputs and not yet on all.
  bool aligning() const noexcept { return !pending_.empty(); }
  std::uint64_t forced_alignments() const noexcept { return forced_alignments_; }
  std::int64_t combined_watermark() const noexcept { return combined_watermark_; }

  // Metrics under `op_id` (0: none) into `metrics` (null: the process-wide
  // registry), and the function called on the first forced alignment.
  void observe(std::uint64_t op_id, MetricsRegistry* metrics, ForcedAlignmentFn on_forced_alignment);

 private:
  using Clock = std::chrono::steady_clock;

  // One checkpoint id under alignment.
  struct Pending {
    std::vector<bool> seen;  // one entry per input counted at the first barrier
    CheckpointBarrier::Mode mode = CheckpointBarrier::Mode::Aligned;
    bool terminal = false;  // AND of the terminal flags delivered so far
    Clock::time_point first_seen{};
  };

  AlignmentOutcome check_alignment_(std::uint64_t id);
  bool passes_through_(CheckpointBarrier::Mode mode) const noexcept;
  // True when barrier `id` arriving on `input` can no longer align: an input
  // went past it, or a later checkpoint was released or given up already.
  bool skip_unalignable_(std::size_t input, std::uint64_t id);
  // Gives up checkpoint `id`: its inputs are read again.
  void abandon_(std::uint64_t id);
  void maybe_drop_seen_(std::uint64_t id);
  void note_forced_alignment_(const CheckpointBarrier& barrier);
  bool delivered_by_all_open_(const Pending& pending) const;

  std::vector<Watermark> input_watermarks_;
  std::vector<bool> blocked_;
  std::vector<bool> closed_;
  std::vector<bool> ended_early_;
  std::vector<bool> drain_marker_seen_;
  std::vector<bool> idle_;
  // The latest barrier each input delivered, and the latest checkpoint
  // released or given up.
  std::vector<std::uint64_t> last_barrier_;
  std::uint64_t passed_ = 0;
  std::unordered_map<std::uint64_t, Pending> pending_;

  bool allow_unaligned_;
  std::int64_t combined_watermark_ = std::numeric_limits<std::int64_t>::min();
  bool idle_announced_ = false;
  std::uint64_t forced_alignments_ = 0;
  std::uint64_t op_id_ = 0;
  MetricsRegistry* metrics_ = nullptr;
  Counter* forced_counter_ = nullptr;  // looked up on the first forced alignment
  ForcedAlignmentFn on_forced_alignment_;
};

namespace detail {

// Connects an alignment to its stage: the context's operator id and metrics
// registry, and one info line in the operator log on the first forced
// alignment. The context must outlive the alignment.
void observe_alignment(MultiInputAlignment& alignment, const RuntimeContext& ctx);

}  // namespace detail

}  // namespace rivul
