/*
 * Each data batch, in rows or columns, takes the same path: wait for the alignment group, show
 * every record to the strategy, note the activity, emit the batch, then emit the strategy's
 * current watermark. The watermark goes last because, sent ahead of its batch, it could make that
 * batch's own records late downstream. Beside this path a processing-time timer re-arms itself and
 * compares the activity times left by the batches with the idle timeout. Incoming watermarks and
 * barriers pass through without touching the strategy.
 */
#pragma once

// Gives records event times and turns them into watermarks with a watermark
// strategy; partitions that stop sending are declared idle after a timeout
// so that they no longer hold the watermark back. Works on row batches and on
// columnar batches whose first column is `event_time`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "operators/operator_base.h"
#include "time/alignment_group.h"
#include "time/watermark_strategy.h"

namespace rivul {

template <typename T>
class WatermarkAssignerOperator final : public Operator<T, T> {
 public:
  using Input = typename Operator<T, T>::Input;
  using Output = typename Operator<T, T>::Output;
  using RowExtractor = std::function<EventTime(const T&)>;
  using ColumnarTimeExtractor = std::function<bool(const columnar::RecordBatch&, std::vector<EventTime>&)>;
  using ColumnarPartitionExtractor =
      std::function<bool(const columnar::RecordBatch&, std::vector<std::optional<std::int32_t>>&)>;

  // Serves twice: as an extracted time that could not be read, written as null into the time
  // column, and as the timestamp of a watermark while the strategy has none yet.
  static constexpr std::int64_t kUnreadable = std::numeric_limits<std::int64_t>::min();
  static constexpr const char* kIdleProbeKey = "__idle_probe__";

  // A negative timeout is stored as 0, so 0 is the one value that means idle detection is off.
  WatermarkAssignerOperator(RowExtractor row_extractor, ColumnarTimeExtractor columnar_times,
                            ColumnarPartitionExtractor columnar_partitions,
                            std::unique_ptr<WatermarkStrategy<T>> strategy, std::string name,
                            std::int64_t idle_timeout_ms)
      : row_extractor_(std::move(row_extractor)),
        columnar_times_(std::move(columnar_times)),
        columnar_partitions_(std::move(columnar_partitions)),
        strategy_(std::move(strategy)),
        name_(std::move(name)),
        idle_timeout_ms_(idle_timeout_ms > 0 ? idle_timeout_ms : 0) {}

  // Makes the operator wait in `group` while it runs ahead of the slowest member.
  void attach_alignment(std::shared_ptr<AlignmentGroup> group, std::size_t member, std::int64_t allowed_drift,
                        std::int64_t wait_limit_ms = 1000) {
    alignment_ = std::move(group);
    member_ = member;
    allowed_drift_ = allowed_drift;
    wait_limit_ms_ = wait_limit_ms;
  }

  void open() override {
    // Without a timeout or a context no probe is ever registered. Activity starts at the opening
    // time rather than 0, so an input that never sends anything gets a full timeout before it is
    // declared idle.
    if (idle_timeout_ms_ <= 0 || this->ctx_ == nullptr) return;
    last_activity_ = now_();
    schedule_probe_();
  }

  void process(const Input& element, Output& out) override {
    if (element.kind() == Input::kBarrier) {
      this->on_barrier(element.barrier(), out);
      return;
    }
    if (element.kind() == Input::kWatermark) {
      this->on_watermark(element.watermark(), out);
      return;
    }
    if (!element.is_data()) return;
    const Batch<T>& batch = element.batch();
    wait_in_group_();
    const auto& rows = batch.rows();
    // When every record already has a time, the batch can go on as it is; an empty batch counts as
    // such and is forwarded too. One missing time is enough to take the copying branch, since the
    // input is const here.
    bool all_timed = true;
    for (const auto& r : rows) all_timed = all_timed && r.event_time.has_value();
    if (all_timed) {
      for (const auto& r : rows) strategy_->on_record(r);
      after_data_(rows);
      out.emit_data(batch);
    } else {
      typename Batch<T>::Rows copy;
      copy.reserve(rows.size());
      for (const auto& r : rows) {
        Record<T> c = r;
        if (!c.event_time) c.event_time = row_extractor_(c.value);
        strategy_->on_record(c);
        copy.push_back(std::move(c));
      }
      after_data_(copy);
      if (!copy.empty()) out.emit_data(Batch<T>(std::move(copy)));
    }
    emit_current_(out);
  }

  // As above, with the rows moved on instead of copied.
  void process(Input&& element, Output& out) override {
    if (!element.is_data()) {
      process(static_cast<const Input&>(element), out);
      return;
    }
    Batch<T>& batch = element.batch();
    wait_in_group_();
    auto& rows = batch.rows();
    bool all_timed = true;
    for (auto& r : rows) {
      if (!r.event_time) {
        all_timed = false;
        r.event_time = row_extractor_(r.value);
      }
      strategy_->on_record(r);
    }
    // Has to run before the rows are moved out below, as it reads their partitions.
    after_data_(rows);
    if (all_timed) {
      out.emit_data(std::move(batch));
    } else if (!rows.empty()) {
      // The times are on the rows only: a columnar form would not carry them.
      out.emit_data(Batch<T>(std::move(rows)));
    }
    emit_current_(out);
  }

  bool supports_columnar() const override { return static_cast<bool>(columnar_times_); }

  bool process_columnar(const Input& element, Output& out) override {
    if (!columnar_times_ || !element.is_data()) return false;
    const Batch<T>& batch = element.batch();
    if (!batch.arrow) return false;
    std::vector<EventTime> times;
    // Every refusal comes before the wait and before the strategy sees a record. A refused batch
    // is handed to process(), which would otherwise count it a second time.
    if (!columnar_times_(*batch.arrow, times)) return false;
    wait_in_group_();
    std::vector<std::optional<std::int32_t>> partitions;
    // Partitions are used only when there is one entry per time; otherwise the whole batch is
    // treated as having none.
    const bool use_partitions =
        columnar_partitions_ && columnar_partitions_(*batch.arrow, partitions) && partitions.size() == times.size();
    // One record is reused for all rows, with its value left default-constructed: on this path the
    // strategy can rely on the time and partition alone.
    Record<T> probe;
    for (std::size_t i = 0; i < times.size(); ++i) {
      probe.event_time = times[i];
      probe.partition = use_partitions ? partitions[i] : std::nullopt;
      strategy_->on_record(probe);
    }
    // The columnar counterpart of after_data_, reading partitions from the extracted vector
    // instead of from rows.
    last_activity_ = now_();
    if (use_partitions && idle_timeout_ms_ > 0) {
      for (const auto& p : partitions) {
        if (p) partition_last_seen_[*p] = last_activity_;
      }
    }
    idle_ = false;
    out.emit_data(with_event_times_(batch, times));
    emit_current_(out);
    return true;
  }

  void on_processing_time_timer(std::int64_t, const std::string& key, Output& out) override {
    if (key != kIdleProbeKey || idle_timeout_ms_ < 1) return;
    const std::int64_t now = now_();
    // The idle list is rebuilt in full on each probe, so a partition seen again drops out of it.
    // Excluding a partition may let the watermark advance without new data, hence the emit here.
    if (!partition_last_seen_.empty()) {
      std::vector<std::int32_t> idle;
      for (const auto& [partition, seen] : partition_last_seen_) {
        if (now - seen >= idle_timeout_ms_) idle.push_back(partition);
      }
      strategy_->set_idle_partitions(std::move(idle));
      emit_current_(out);
    }
    // Whole-input idleness is announced once; idle_ then blocks repeats until the next batch
    // clears it. With no watermark yet, the idle mark still goes out, carrying kUnreadable as its
    // timestamp.
    if (!idle_ && now - last_activity_ >= idle_timeout_ms_) {
      const auto current = strategy_->current_watermark();
      out.emit_watermark(Watermark{current ? current->timestamp : kUnreadable, true});
      idle_ = true;
    }
    // A timer fires once, so the probe has to register its successor to keep going.
    schedule_probe_();
  }

  void flush(Output& out) override {
    if (const auto current = strategy_->current_watermark()) out.emit_watermark(*current);
  }

  std::string name() const override { return name_; }
  // Idleness is watched by a processing-time timer, which only a stage of
  // its own fires.
  bool fuses_into_producer() const override { return idle_timeout_ms_ == 0; }

  const Watermark& last_watermark() const noexcept { return last_watermark_; }

 private:
  // Prefers the timer service's clock, so that activity times and probe deadlines are measured on
  // the same scale; the fallback is system time in milliseconds since the epoch.
  std::int64_t now_() const {
    if (this->ctx_ != nullptr && this->ctx_->timers.clock) return this->ctx_->timers.clock();
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void schedule_probe_() {
    if (this->ctx_ == nullptr || idle_timeout_ms_ <= 0) return;
    // Probing at half the timeout limits how late idleness is noticed. With a timeout of 1000 and
    // probes at 10000, 10500, 11000 and 11500, a partition last seen at 10200 is 800 old at 11000
    // and still active, then 1300 old at 11500 and idle. A timeout of 1 is special-cased because 1
    // / 2 gives 0.
    const std::int64_t step = idle_timeout_ms_ == 1 ? 1 : idle_timeout_ms_ / 2;
    this->ctx_->timers.register_processing_time_timer(now_() + step, kIdleProbeKey);
  }

  void wait_in_group_() {
    // Before the first watermark there is no position to compare with the group, so no wait takes
    // place. The result of the wait is dropped: the batch is processed whether or not the others
    // caught up.
    if (alignment_ && last_watermark_.timestamp != kUnreadable) {
      (void)alignment_->wait_until_within_drift(member_, last_watermark_, allowed_drift_, wait_limit_ms_);
    }
  }

  void after_data_(const typename Batch<T>::Rows& rows) {
    last_activity_ = now_();
    if (idle_timeout_ms_ > 0) {
      for (const auto& r : rows) {
        if (r.partition) partition_last_seen_[*r.partition] = last_activity_;
      }
    }
    idle_ = false;
  }

  void emit_current_(Output& out) {
    const auto current = strategy_->current_watermark();
    // The strategy may have no watermark yet, in which case nothing is recorded, shared with the
    // group or emitted.
    if (!current) return;
    last_watermark_ = *current;
    if (alignment_) alignment_->update_watermark(member_, *current);
    out.emit_watermark(*current);
  }

  // The batch with the extracted times as its `event_time` column, keeping
  // every other column and the way its rows are built.
  static Batch<T> with_event_times_(const Batch<T>& batch, const std::vector<EventTime>& times) {
    const columnar::RecordBatch& arrow = *batch.arrow;
    const auto& schema = arrow.schema();
    // The schema is reused unchanged below, so the replacement must fit it: first column
    // `event_time`, 64-bit integers, one time per row. Any mismatch returns the batch with its
    // columns as they came.
    if (schema->num_fields() < 1 || schema->field(0)->name() != "event_time" ||
        schema->field(0)->type()->id() != columnar::Type::INT64 ||
        arrow.num_rows() != static_cast<std::int64_t>(times.size())) {
      return batch;
    }
    columnar::Int64Builder builder;
    bool ok = builder.Reserve(static_cast<std::int64_t>(times.size())).ok();
    for (std::size_t i = 0; ok && i < times.size(); ++i) {
      // Unreadable times become nulls instead of very small timestamps. The first failed append
      // ends the loop, and the batch is then returned unchanged.
      ok = (times[i] == kUnreadable ? builder.AppendNull() : builder.Append(times[i])).ok();
    }
    std::shared_ptr<columnar::Array> column;
    if (!ok || !builder.Finish(&column).ok()) return batch;
    // The replacement is made in a local list of columns, so the input batch keeps its own time
    // column.
    columnar::ArrayVector columns = arrow.columns();
    columns[0] = std::move(column);
    Batch<T> out(columnar::RecordBatch::Make(schema, arrow.num_rows(), std::move(columns)), batch.arrow_rows,
                 batch.materializer);
    return out;
  }

  RowExtractor row_extractor_;
  ColumnarTimeExtractor columnar_times_;
  ColumnarPartitionExtractor columnar_partitions_;
  std::unique_ptr<WatermarkStrategy<T>> strategy_;
  std::string name_;
  std::int64_t idle_timeout_ms_ = 0;
  std::int64_t last_activity_ = 0;
  bool idle_ = false;
  // Last activity per partition in now_() milliseconds, filled only while a timeout is set.
  // Entries are never removed, so a silent partition stays listed as idle on every probe.
  std::map<std::int32_t, std::int64_t> partition_last_seen_;
  std::shared_ptr<AlignmentGroup> alignment_;
  std::size_t member_ = 0;
  std::int64_t allowed_drift_ = 0;
  std::int64_t wait_limit_ms_ = 1000;
  Watermark last_watermark_{kUnreadable, false};
};

}  // namespace rivul
