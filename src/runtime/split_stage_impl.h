#pragma once

// Definitions of the split stage and of Dag::add_split; include only where an
// element type is explicitly instantiated.

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

#include "columnar/small_object_pool.h"
#include "runtime/batch_parts.h"
#include "runtime/cutover_gate.h"
#include "runtime/dag.h"
#include "runtime/inline_stage.h"
#include "runtime/base/runtime_context.h"
#include "runtime/split_stage.h"
#include "runtime/stage_fanout.h"

namespace rivul {

namespace detail {

template <typename T>
SplitStage<T>::SplitStage(std::shared_ptr<Channel> input, std::vector<std::shared_ptr<Channel>> branches,
                          Selector selector, ColumnarSplitter<T> columnar, std::shared_ptr<GroupCutoverGate> gate)
    : input_(std::move(input)),
      branches_(std::move(branches)),
      selector_(std::move(selector)),
      columnar_(std::move(columnar)),
      gate_(std::move(gate)),
      rebalance_(selector_.template target<RebalanceSelector<T>>()),
      hash_(selector_.template target<HashSelector<T>>()),
      cutover_(selector_.template target<CutoverHashSelector<T>>()),
      keyed_(columnar_.template target<KeyedColumnarSplit<T>>()),
      runs_(branches_.size()),
      pending_(branches_.size()),
      owed_(branches_.size(), 0) {
  inbox_.reserve(kPopRun);
  if (keyed_ != nullptr) {
    keyed_routing_ = std::make_shared<const typename KeyedParts<T>::Routing>(
        typename KeyedParts<T>::Routing{*keyed_, selector_});
  }
}

template <typename T>
void SplitStage<T>::push_part_(std::size_t branch, Batch<T>&& part) {
  pending_[branch].push_back(StreamElement<T>::data(std::move(part)));
  pending_bytes_ += stream_element_column_bytes(pending_[branch].back());
}

template <typename T>
void SplitStage<T>::wake_owed_() {
  for (std::size_t j = 0; j < pending_.size(); ++j) {
    std::vector<StreamElement<T>>& run = pending_[j];
    if (run.empty()) continue;
    bool owed = false;
    (void)branches_[j]->push_run_deferring_wake(run, owed);
    run.clear();
    if (owed) owed_[j] = 1;
  }
  for (std::size_t j = 0; j < owed_.size(); ++j) {
    if (owed_[j] == 0) continue;
    owed_[j] = 0;
    branches_[j]->wake_pop();
  }
  batches_since_wake_ = 0;
  pending_bytes_ = 0;
}

template <typename T>
void SplitStage<T>::drop_pending_() {
  for (auto& run : pending_) run.clear();
  pending_bytes_ = 0;
}

template <typename T>
void SplitStage<T>::cancel() {
  if (gate_) gate_->abort();
  input_->close(true);
  close_each(branches_, true);
}

template <typename T>
void SplitStage<T>::targets_of_(const typename Batch<T>::Rows& rows, std::vector<int>& targets) {
  const std::size_t n = rows.size();
  targets.resize(n);
  if (rebalance_ != nullptr) {
    const std::uint64_t first = rebalance_->take(n);
    const std::uint32_t divisor = rebalance_->branches;
    for (std::size_t i = 0; i < n; ++i) targets[i] = divisor == 0 ? 0 : static_cast<int>((first + i) % divisor);
  } else if (hash_ != nullptr || cutover_ != nullptr) {
    // The gate's count can change only while this stage holds at its
    // barrier, never within a batch.
    const KeyFn<T>& key = hash_ != nullptr ? hash_->key : cutover_->key;
    const std::uint32_t divisor = hash_ != nullptr ? hash_->branches : cutover_->gate->live_branches();
    for (std::size_t i = 0; i < n; ++i) {
      targets[i] = static_cast<int>(key_group_target(key_group_of_int64(key(rows[i].value)), divisor));
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) targets[i] = selector_(rows[i].value);
  }
}

template <typename T>
void SplitStage<T>::route_rows_(Batch<T>& batch) {
  const std::size_t n = branches_.size();
  auto& rows = batch.rows();
  // Targets first, so that every branch batch is allocated once.
  targets_of_(rows, targets_);
  std::vector<std::size_t> counts(n, 0);
  for (const int t : targets_) {
    if (t >= 0 && static_cast<std::size_t>(t) < n) ++counts[static_cast<std::size_t>(t)];
  }
  // A branch's rows join the row batch it has pending, if any: what a
  // consumer is handed stays about as large as the input's batches instead
  // of a fraction of them per branch, and an operator pays for each batch.
  std::vector<Batch<T>*> parts(n, nullptr);
  for (std::size_t j = 0; j < n; ++j) {
    if (counts[j] == 0) continue;
    std::vector<StreamElement<T>>& run = pending_[j];
    if (run.empty() || !run.back().is_data() || run.back().batch().is_deferred() || run.back().batch().is_columnar()) {
      run.push_back(StreamElement<T>::data(Batch<T>()));
    }
    parts[j] = &run.back().batch();
    auto& records = parts[j]->records;
    if (records.capacity() < records.size() + counts[j]) {
      records.reserve(std::max(records.size() + counts[j], 2 * records.capacity()));
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto t = static_cast<std::size_t>(targets_[i]);
    if (targets_[i] >= 0 && t < n) parts[t]->records.push_back(std::move(rows[i]));
  }
}

template <typename T>
void SplitStage<T>::spread_lines_(const LineRun<T>& run) {
  const std::span<const std::string_view> lines = run.line_views();
  const std::uint64_t first = rebalance_->take(lines.size());
  const std::uint32_t divisor = rebalance_->branches;
  const auto n = static_cast<std::uint32_t>(branches_.size());
  const std::uint32_t consumers = std::max(std::min(n, divisor), 1u);
  run.decoder()->decoded_by(consumers);
  // The lines go in groups of kRunLines in a row, group g of the turns to
  // branch g % divisor, each group one run that leaves once its last line
  // came: a decoder reads text that lies together, and a buffer is let go
  // once the group or two in it are decoded. Line by line in turn, the runs
  // being gathered each spanned n times their lines and held most of the
  // reader's buffers.
  std::size_t line = 0;
  for (const auto& span : run.blocks()) {
    while (line < span.end) {
      const std::uint64_t turn = first + line;
      const std::uint64_t left = kRunLines - turn % kRunLines;
      const auto t = divisor == 0 ? 0u : static_cast<std::uint32_t>((turn / kRunLines) % divisor);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(span.end - line, left));
      if (t < n) {
        LineRunBuilder<T>& to = runs_[t];
        if (!to.takes(run.decoder())) push_part_(t, to.finish());
        if (to.empty()) to.reserve(kRunLines);
        to.add_lines(run.decoder(), span.block, lines.subspan(line, take));
        if (take == left) push_part_(t, to.finish());
      }
      line += take;
    }
  }
}

template <typename T>
void SplitStage<T>::flush_lines_() {
  for (std::size_t j = 0; j < runs_.size(); ++j) {
    if (!runs_[j].empty()) push_part_(j, runs_[j].finish());
  }
}

template <typename T>
void SplitStage<T>::route_(Batch<T>& batch) {
  if (batch.is_deferred()) {
    if (const LineRun<T>* run = batch.deferred->lines(); run != nullptr && rebalance_ != nullptr) {
      spread_lines_(*run);
      return;
    }
    batch.resolve();
  }
  // Lines gathered before go first on every branch.
  flush_lines_();
  if (batch.empty()) return;
  const auto n = static_cast<std::uint32_t>(branches_.size());
  if (batch.is_columnar() && rebalance_ != nullptr && rebalance_->branches == n) {
    const std::uint64_t rows = batch.size();
    const std::uint64_t first = rebalance_->take(rows);
    auto parts = columnar::make_pooled<StridedParts<T>>(std::move(batch), first, n);
    for (std::uint32_t j = 0; j < n && j < rows; ++j) push_part_(j, Batch<T>(parts, j));
    return;
  }
  if (batch.is_columnar() && keyed_ != nullptr && keyed_->branches == n) {
    // Made here for every batch and dropped on a consumer's thread: through the
    // C library each one came from fresh memory of this thread's arena.
    auto parts = columnar::make_pooled<KeyedParts<T>>(std::move(batch), keyed_routing_);
    for (std::uint32_t j = 0; j + 1 < n; ++j) push_part_(j, Batch<T>(parts, j));
    push_part_(n - 1, Batch<T>(std::move(parts), n - 1));
    return;
  }
  if (columnar_ && batch.is_columnar()) {
    if (std::optional<std::vector<Batch<T>>> parts = columnar_(batch)) {
      const std::size_t m = std::min(parts->size(), branches_.size());
      for (std::size_t i = 0; i < m; ++i) {
        Batch<T>& part = (*parts)[i];
        if (!part.empty()) push_part_(i, std::move(part));
      }
      return;
    }
  }
  route_rows_(batch);
}

template <typename T>
bool SplitStage<T>::hold_(const StopPredicate& stop) {
  if (gate_->wait_released(cutover_hold_timeout(), stop)) return true;
  if (gate_->is_aborted() || stop()) return false;
  throw std::runtime_error(kCutoverHoldTimeout);
}

template <typename T>
bool SplitStage<T>::step_(StreamElement<T>& element, const StopPredicate& stop) {
  using Element = StreamElement<T>;
  if (element.kind() == Element::kWatermark) {
    flush_lines_();
  } else if (element.kind() != Element::kData) {
    flush_lines_();
    wake_owed_();
  }
  switch (element.kind()) {
    case Element::kData: {
      route_(element.batch());
      if (++batches_since_wake_ >= kWakeEvery || pending_bytes_ >= kPendingBytes) wake_owed_();
      break;
    }
    case Element::kWatermark:
      // Behind each branch's pending parts, woken with them: most batches
      // move a watermark on, which would otherwise wake every consumer
      // for every batch.
      last_watermark_ = element.watermark();
      for (std::vector<Element>& run : pending_) run.push_back(element);
      break;
    case Element::kBarrier: {
      const std::uint64_t id = element.barrier().checkpoint_id;
      const bool held = gate_ && id != 0 && gate_->armed_checkpoint() == id;
      push_to_each(branches_, std::move(element));
      if (!held) break;
      if (!hold_(stop)) return false;
      if (last_watermark_) push_to_each(branches_, Element(*last_watermark_));
      break;
    }
    default:
      push_to_each(branches_, std::move(element));
      break;
  }
  return true;
}

template <typename T>
void SplitStage<T>::end_(const StopPredicate& stop) {
  if (stop()) {
    drop_pending_();
  } else {
    flush_lines_();
  }
  wake_owed_();
  close_each(branches_, ended_cancelled(stop, *input_));
}

template <typename T>
void SplitStage<T>::run(RuntimeContext&, const StopPredicate& stop) {
  using Element = StreamElement<T>;
  bool holding_ended = false;
  std::size_t next = 0;
  while (!holding_ended && !stop()) {
    if (next == inbox_.size()) {
      inbox_.clear();
      next = 0;
      if (input_->try_pop_run_unresolved(inbox_, kPopRun) == 0) {
        flush_lines_();
        wake_owed_();
        std::optional<Element> waited = input_->pop_unresolved();
        if (!waited) break;
        inbox_.push_back(std::move(*waited));
      }
    }
    holding_ended = !step_(inbox_[next++], stop);
  }
  inbox_.clear();
  end_(stop);
}

template <typename T>
SplitStage<T>::~SplitStage() {
  if (input_ && input_->is_inline()) input_->set_inline_consumer(nullptr);
}

template <typename T>
void SplitStage<T>::run_inline(std::string name) {
  inline_name_ = std::move(name);
  input_->set_inline_consumer(this);
}

template <typename T>
void SplitStage<T>::start_inline(RuntimeContext& ctx, const StopPredicate& stop) {
  inline_stop_ = &stop;
  inline_budget_ = ctx.memory_budget;
  inline_ended_ = false;
}

template <typename T>
bool SplitStage<T>::take(StreamElement<T> element) {
  if (inline_stop_ == nullptr || inline_ended_) return false;
  const StopPredicate& stop = *inline_stop_;
  if (stop()) return false;
  return as_inline_stage(inline_name_, inline_budget_, [&] {
    inline_ended_ = !step_(element, stop);
    return !inline_ended_;
  });
}

template <typename T>
void SplitStage<T>::idle() {
  if (inline_stop_ == nullptr) return;
  as_inline_stage(inline_name_, inline_budget_, [&] {
    flush_lines_();
    wake_owed_();
  });
}

template <typename T>
void SplitStage<T>::wake() {
  if (inline_stop_ == nullptr) return;
  as_inline_stage(inline_name_, inline_budget_, [&] { wake_owed_(); });
}

template <typename T>
void SplitStage<T>::finish_inline() {
  if (inline_stop_ == nullptr) return;
  const StopPredicate& stop = *inline_stop_;
  as_inline_stage(inline_name_, inline_budget_, [&] { end_(stop); });
  inline_stop_ = nullptr;
  inline_budget_.reset();
}

}  // namespace detail

template <typename T>
std::vector<StageHandle<T>> Dag::add_split(const StageHandle<T>& input, std::function<int(const T&)> selector,
                                           std::size_t branch_count, std::string name, ColumnarSplitter<T> columnar,
                                           std::shared_ptr<GroupCutoverGate> gate) {
  if (branch_count == 0) throw std::invalid_argument("add_split: branch_count must be > 0");
  if (!input.channel) throw std::invalid_argument("Dag::add_split: the input handle has no channel");
  claim_input_(input.channel.get(), name);
  std::vector<std::shared_ptr<BoundedChannel<StreamElement<T>>>> branches;
  branches.reserve(branch_count);
  for (std::size_t i = 0; i < branch_count; ++i) branches.push_back(make_budgetable_channel_<T>());
  if (gate) gate->bind_branches_(static_cast<std::uint32_t>(std::min<std::size_t>(branch_count, UINT32_MAX)));

  const OperatorId id = derive_id(name);
  // Without a gate to hold at, the split needs no thread of its own: it runs
  // in its producer's loop. (A hold there would keep the producer from
  // arriving at the very checkpoint whose completion ends the hold.)
  const bool fused = !gate && can_run_inline_(input.index);
  auto stage = std::make_shared<detail::SplitStage<T>>(input.channel, branches, std::move(selector),
                                                       std::move(columnar), std::move(gate));
  detail::OperatorRunner runner = detail::stage_runner(name, id, stage, input.channel);
  if (fused) {
    runner.run = [stage](RuntimeContext& ctx, const detail::StopPredicate& stop) { stage->start_inline(ctx, stop); };
    runner.finish = [stage] { stage->finish_inline(); };
  }
  const std::uint64_t index = append_runner_(std::move(runner));
  if (fused) {
    (void)place_inline_(index, input.index);
    stage->run_inline(std::move(name));
  }
  mark_no_inline_readers_(index);
  mark_uncut_readers_(index);

  std::vector<StageHandle<T>> handles;
  handles.reserve(branch_count);
  for (auto& branch : branches) handles.push_back(StageHandle<T>{std::move(branch), index});
  return handles;
}

}  // namespace rivul
