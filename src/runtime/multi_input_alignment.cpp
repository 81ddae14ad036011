/*
 * Merges the checkpoint barriers and watermarks of an operator's inputs into single decisions on
 * what goes downstream. on_barrier records deliveries in pending_ by checkpoint id: an aligned
 * checkpoint blocks the inputs that delivered it until the last open input has too, while a
 * permitted unaligned one is forwarded on its first delivery. Closing an input can complete a
 * checkpoint as well, since closed inputs are no longer waited for. Watermarks take a separate
 * path through recompute_watermark_, which releases the minimum over the inputs as it advances.
 * The state is shared without a lock, so calls on one instance must not overlap.
 */
#include "runtime/multi_input_alignment.h"

#include <algorithm>
#include <string>

#include "metrics/checkpoint_metrics.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/base/runtime_context.h"

namespace rivul {

namespace {
// Stored for a closed or idle input, so that it never holds back the minimum over the others.
constexpr std::int64_t kMaxTs = std::numeric_limits<std::int64_t>::max();
// Stored until an input reports: with inputs at 50 and kMinTs the minimum stays kMinTs, and
// nothing is released.
constexpr std::int64_t kMinTs = std::numeric_limits<std::int64_t>::min();
}  // namespace

MultiInputAlignment::MultiInputAlignment(std::size_t inputs, bool allow_unaligned)
    : input_watermarks_(inputs, Watermark{kMinTs, false}),
      blocked_(inputs, false),
      closed_(inputs, false),
      ended_early_(inputs, false),
      drain_marker_seen_(inputs, false),
      idle_(inputs, false),
      last_barrier_(inputs, 0),
      allow_unaligned_(allow_unaligned) {}

void MultiInputAlignment::observe(std::uint64_t op_id, MetricsRegistry* metrics,
                                  ForcedAlignmentFn on_forced_alignment) {
  op_id_ = op_id;
  metrics_ = metrics;
  // The cached counter belongs to the former registry and operator id; the next forced alignment
  // looks it up anew.
  forced_counter_ = nullptr;
  on_forced_alignment_ = std::move(on_forced_alignment);
}

bool MultiInputAlignment::any_open() const noexcept {
  return std::find(closed_.begin(), closed_.end(), false) != closed_.end();
}

// Closed inputs count as having delivered, so with every input closed this is true. An index past
// the end of `seen` counts as not delivered.
bool MultiInputAlignment::delivered_by_all_open_(const Pending& pending) const {
  for (std::size_t i = 0; i < closed_.size(); ++i) {
    if (closed_[i]) continue;
    if (i >= pending.seen.size() || !pending.seen[i]) return false;
  }
  return true;
}

// Refuses with nullopt while a checkpoint is still waiting for an input, because its `seen` was
// sized without the new one. Unaligned entries may already be complete yet still stored, so those
// are dropped first; the ids are copied because dropping erases from pending_.
std::optional<std::size_t> MultiInputAlignment::add_input() {
  std::vector<std::uint64_t> ids;
  ids.reserve(pending_.size());
  for (const auto& entry : pending_) ids.push_back(entry.first);
  for (std::uint64_t id : ids) maybe_drop_seen_(id);
  if (!pending_.empty()) return std::nullopt;

  const std::size_t index = closed_.size();
  // Starting at the released watermark keeps the new input from pulling the
  // combined watermark below what downstream has already seen.
  input_watermarks_.push_back(Watermark{combined_watermark_, false});
  blocked_.push_back(false);
  closed_.push_back(false);
  ended_early_.push_back(false);
  drain_marker_seen_.push_back(false);
  idle_.push_back(false);
  // No barrier seen yet; passed_ still turns away checkpoints settled before this input joined.
  last_barrier_.push_back(0);
  return index;
}

bool MultiInputAlignment::passes_through_(CheckpointBarrier::Mode mode) const noexcept {
  return allow_unaligned_ && mode == CheckpointBarrier::Mode::Unaligned;
}

bool MultiInputAlignment::skip_unalignable_(std::size_t input, std::uint64_t id) {
  // Once under alignment, a checkpoint is given up as soon as an input skips
  // it (on_barrier), so a barrier of one is still wanted.
  if (pending_.contains(id)) return false;
  // Either the checkpoint was already released or given up, or this input has itself moved on to a
  // later one.
  if (id <= passed_ || id < last_barrier_[input]) return true;
  // An open input that is past this id will not deliver it any more. If input 0 last sent 7 and
  // input 1 now sends 5, then 5 is dropped and passed_ rises to at least 5.
  for (std::size_t k = 0; k < last_barrier_.size(); ++k) {
    if (k != input && !closed_[k] && last_barrier_[k] > id) {
      passed_ = std::max(passed_, id);
      return true;
    }
  }
  return false;
}

void MultiInputAlignment::abandon_(std::uint64_t id) {
  pending_.erase(id);
  passed_ = std::max(passed_, id);
  // Blocks are recomputed, not just cleared: an input stays blocked if it also delivered another
  // aligned checkpoint that is still pending.
  for (std::size_t k = 0; k < blocked_.size(); ++k) {
    bool held = false;
    for (const auto& [other, pending] : pending_) {
      if (!passes_through_(pending.mode) && k < pending.seen.size() && pending.seen[k]) held = true;
    }
    blocked_[k] = held && !closed_[k];
  }
}

AlignmentOutcome MultiInputAlignment::on_barrier(std::size_t input, const CheckpointBarrier& barrier) {
  const std::uint64_t id = barrier.checkpoint_id;
  // An input ends after an end-of-stream barrier, and what it skipped aligns
  // over the other inputs once it has.
  const bool ends_input = barrier.terminal || id == CheckpointBarrier::kTerminalId;
  if (!passes_through_(barrier.mode) && !ends_input) {
    // Each input carries its barriers in order, so an input that delivers a
    // later barrier never delivers an earlier one it skipped (a source that
    // started after a trigger was sent only sees the next). Such a checkpoint
    // cannot align here: holding its inputs for it would hold them for good.
    if (skip_unalignable_(input, id)) return {};
    // With 5 pending from input 0 only, a 6 from input 1 gives up 5 and unblocks input 0, which
    // can then go on to deliver 6. The ids are collected first because abandon_ erases from the
    // map being walked.
    std::vector<std::uint64_t> skipped;
    for (const auto& [other, pending] : pending_) {
      if (other < id && !passes_through_(pending.mode) && (input >= pending.seen.size() || !pending.seen[input]))
        skipped.push_back(other);
    }
    for (std::uint64_t other : skipped) abandon_(other);
    last_barrier_[input] = std::max(last_barrier_[input], id);
  }
  auto [it, fresh] = pending_.try_emplace(id);
  Pending& pending = it->second;
  if (fresh) {
    pending.seen.assign(closed_.size(), false);
    pending.mode = barrier.mode;
    pending.terminal = barrier.terminal;
    pending.first_seen = Clock::now();
  } else if (!barrier.terminal) {
    // The checkpoint stays terminal only if every barrier delivered for it was terminal.
    pending.terminal = false;
  }

  // Read before this delivery is marked, since it tells whether an unaligned barrier has already
  // been forwarded.
  const bool delivered_before = std::find(pending.seen.begin(), pending.seen.end(), true) != pending.seen.end();
  if (input < pending.seen.size()) pending.seen[input] = true;

  if (allow_unaligned_ && pending.mode == CheckpointBarrier::Mode::Unaligned) {
    if (delivered_before) {
      // Later deliveries only complete the bookkeeping; forwarding again would send the same
      // checkpoint downstream twice.
      maybe_drop_seen_(id);
      return {};
    }
    return AlignmentOutcome{true, barrier, true};
  }
  blocked_[input] = true;
  return check_alignment_(id);
}

AlignmentOutcome MultiInputAlignment::check_alignment_(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end() || !delivered_by_all_open_(it->second)) return {};
  const Pending& pending = it->second;

  CheckpointBarrier::Mode mode = pending.mode;
  bool forced = false;
  // Unaligned was requested but is not permitted here, so the barrier goes on restamped as
  // aligned.
  if (mode == CheckpointBarrier::Mode::Unaligned && !allow_unaligned_) {
    mode = CheckpointBarrier::Mode::Aligned;
    forced = true;
  }
  // A barrier behind an input that stopped early does not mark a complete
  // end of input.
  const bool any_early = std::find(ended_early_.begin(), ended_early_.end(), true) != ended_early_.end();
  const CheckpointBarrier released{id, pending.terminal && !any_early, mode};
  // A single input has nothing to align with, so it does not count as forced.
  const bool spans_inputs = pending.seen.size() > 1;

  if (op_id_ != 0) {
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - pending.first_seen);
    const auto wait_ns = static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count(), 0));
    metrics::ckpt::barrier_aligned(metrics_, op_id_, wait_ns);
  }
  // `pending` refers into this entry, so everything needed from it is read before the erase.
  pending_.erase(it);
  // Inputs adopted later still align what follows the end-of-stream id.
  if (id != CheckpointBarrier::kTerminalId) passed_ = std::max(passed_, id);

  for (std::size_t i = 0; i < blocked_.size(); ++i) {
    if (!closed_[i]) blocked_[i] = false;
  }
  if (forced && spans_inputs) note_forced_alignment_(released);
  return AlignmentOutcome{true, released, false};
}

// Erases without forwarding: used for unaligned checkpoints, whose barrier went out on the first
// delivery.
void MultiInputAlignment::maybe_drop_seen_(std::uint64_t id) {
  auto it = pending_.find(id);
  if (it != pending_.end() && delivered_by_all_open_(it->second)) pending_.erase(it);
}

AlignmentOutcome MultiInputAlignment::on_input_closed(std::size_t input, bool aborted) {
  if (closed_[input]) return {};
  closed_[input] = true;
  // An abort or an earlier drain marker makes this an early end, which later withholds the
  // terminal flag and the final watermark.
  ended_early_[input] = aborted || drain_marker_seen_[input];
  input_watermarks_[input] = Watermark{kMaxTs, false};

  // Lowest id first, so the oldest checkpoint is the one released when an
  // ending input completes several.
  std::vector<std::uint64_t> ids;
  ids.reserve(pending_.size());
  for (const auto& entry : pending_) ids.push_back(entry.first);
  std::sort(ids.begin(), ids.end());
  for (std::uint64_t id : ids) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    if (allow_unaligned_ && it->second.mode == CheckpointBarrier::Mode::Unaligned) {
      maybe_drop_seen_(id);
      continue;
    }
    AlignmentOutcome outcome = check_alignment_(id);
    if (outcome.forward) return outcome;
  }
  return {};
}

WatermarkUpdate MultiInputAlignment::on_watermark(std::size_t input, Watermark watermark) {
  Watermark& current = input_watermarks_[input];
  if (watermark.idle) {
    idle_[input] = true;
    current = Watermark{kMaxTs, false};
  } else if (idle_[input]) {
    idle_[input] = false;
    // A returning input must not pull the result back: with 100 released, a return at 80 is stored
    // as 100.
    current = Watermark{std::max(watermark.timestamp, combined_watermark_), false};
  } else if (current.timestamp < watermark.timestamp) {
    current.timestamp = watermark.timestamp;
  }
  return recompute_watermark_();
}

void MultiInputAlignment::on_drain_marker(std::size_t input) { drain_marker_seen_[input] = true; }

// With inputs at 50 and 70 and 40 released, 50 goes out; moving the second to 90 then releases
// nothing, as the minimum is still 50.
WatermarkUpdate MultiInputAlignment::recompute_watermark_() {
  const std::size_t n = closed_.size();
  if (n == 0) return {};
  bool open_active = false;
  bool open = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (closed_[i]) continue;
    open = true;
    if (!idle_[i]) {
      open_active = true;
      break;
    }
  }
  if (!open_active) {
    // Every open input is idle and stored as kMaxTs, so taking the minimum would jump to the end
    // of time. Idleness is announced once instead, at the last released watermark.
    if (open) {
      if (idle_announced_) return {};
      idle_announced_ = true;
      return WatermarkUpdate{true, Watermark{combined_watermark_, true}};
    }
    // No final watermark when an input stopped before the end of its input.
    if (std::find(ended_early_.begin(), ended_early_.end(), true) != ended_early_.end()) return {};
  }

  const Watermark* candidate = &input_watermarks_[0];
  for (std::size_t i = 1; i < n; ++i) {
    const Watermark& w = input_watermarks_[i];
    if (w.timestamp < candidate->timestamp || (w.timestamp == candidate->timestamp && !w.idle && candidate->idle)) {
      candidate = &w;
    }
  }
  // Downstream was told the operator is idle, so the first watermark afterwards is sent even if
  // its timestamp has not advanced.
  if (idle_announced_) {
    idle_announced_ = false;
    combined_watermark_ = candidate->timestamp;
    return WatermarkUpdate{true, *candidate};
  }
  if (candidate->timestamp > combined_watermark_) {
    combined_watermark_ = candidate->timestamp;
    return WatermarkUpdate{true, *candidate};
  }
  return {};
}

void MultiInputAlignment::note_forced_alignment_(const CheckpointBarrier& barrier) {
  ++forced_alignments_;
  if (op_id_ != 0) {
    if (forced_counter_ == nullptr) {
      MetricsRegistry& registry = metrics_ != nullptr ? *metrics_ : MetricsRegistry::global();
      forced_counter_ =
          &registry.counter(metrics::op_metric_name(metrics::op_measure::barrier_forced_alignments_total, op_id_));
    }
    forced_counter_->inc();
  }
  // The callback runs for the first forced alignment only, while the counts go on.
  if (forced_alignments_ == 1 && on_forced_alignment_) on_forced_alignment_(barrier);
}

namespace detail {

void observe_alignment(MultiInputAlignment& alignment, const RuntimeContext& ctx) {
  const RuntimeContext* context = &ctx;
  // The callback keeps a pointer to the context, which must therefore outlive any barrier handling
  // on this alignment.
  alignment.observe(ctx.operator_id.value(), ctx.metrics, [context](const CheckpointBarrier& barrier) {
    context->log_info("checkpoint " + std::to_string(barrier.checkpoint_id) +
                      " arrived stamped unaligned, and this operator aligned it across its inputs: unaligned and "
                      "adaptive checkpoints align at every fan-in, so each checkpoint is a consistent cut. Logged "
                      "once; rivul_op_barrier_forced_alignments_total counts every one.");
  });
}

}  // namespace detail

}  // namespace rivul
