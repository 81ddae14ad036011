#pragma once

// The built-in sources and file sinks over integer and string streams, and
// the factories through which they are registered by name. Every source
// keeps its progress as the operator state "__vector_source_offset__": the
// index of the next record it emits.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/line_file_writer.h"
#include "operators/build_context.h"
#include "operators/sink_operator.h"
#include "operators/source_operator.h"

namespace rivul {

// Emits its records from the saved offset on as one batch, then the
// end-of-input watermark, in one call.
template <typename T>
class VectorSource final : public Source<T> {
 public:
  VectorSource(Records<T> records, std::string name)
      : records_(std::move(records)), name_(std::move(name)) {}

  bool produce(Emitter<T>& out) override;
  bool is_bounded() const override { return true; }
  std::string name() const override { return name_; }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

 private:
  Records<T> records_;
  std::string name_;
  std::uint64_t offset_ = 0;
  bool finished_ = false;
};

// The integers first, first + step, ... (count of them, 64-bit wrapping
// arithmetic), made as they are emitted: without a delay in batches of up to
// kBatchRecords records; with one, one record per call followed by the
// pause. The end-of-input watermark follows the last record.
class Int64RangeSource final : public Source<std::int64_t> {
 public:
  static constexpr std::uint64_t kBatchRecords = 1024;

  Int64RangeSource(std::int64_t first, std::int64_t step, std::uint64_t count, std::chrono::milliseconds delay,
                   std::string name);

  bool produce(Emitter<std::int64_t>& out) override;
  // Also ends a pause at once.
  void cancel() override;
  bool is_bounded() const override { return true; }
  std::string name() const override { return name_; }
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

  std::uint64_t record_count() const noexcept { return count_; }

 private:
  std::int64_t value_at_(std::uint64_t index) const noexcept;
  // False when cancelled during the pause.
  bool pause_();

  std::int64_t first_;
  std::int64_t step_;
  std::uint64_t count_;
  std::chrono::milliseconds delay_;
  std::string name_;
  std::uint64_t offset_ = 0;
  bool end_emitted_ = false;
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
};

// A sink writing one line per record to a file through LineFileWriter; in a
// restored run it appends to what the file already holds.
template <typename T>
class FileLinesSink final : public Sink<T> {
 public:
  // `label` leads the error texts ("FileInt64Sink"), `name` is the sink's
  // name, `shown` names the file in them (the path when empty).
  FileLinesSink(std::string path, std::string label, std::string name, std::string shown = {})
      : writer_(std::move(path), std::move(label), std::move(shown)), name_(std::move(name)) {}

  void open() override;
  void close() override { writer_.close(); }
  void on_data(const Batch<T>& batch) override;
  void flush() override { writer_.flush(); }
  std::string name() const override { return name_; }

  const std::string& path() const noexcept { return writer_.path(); }

 private:
  LineFileWriter writer_;
  std::string name_;
};

// Keeps everything it receives, for whoever owns it to read: each accessor
// copies under the sink's lock, so it may be read while the job runs.
template <typename T>
class CollectingSink final : public Sink<T> {
 public:
  void on_data(const Batch<T>& batch) override;
  void on_watermark(Watermark watermark) override;
  void on_barrier(CheckpointBarrier barrier) override;
  std::string name() const override { return "collecting_sink"; }

  std::vector<T> values() const;
  std::vector<std::pair<T, std::optional<EventTime>>> timestamped_values() const;
  Records<T> records() const;
  Watermark last_watermark() const;
  CheckpointBarrier last_barrier() const;

 private:
  mutable std::mutex mu_;
  std::vector<T> values_;
  std::vector<std::pair<T, std::optional<EventTime>>> timestamped_;
  Records<T> records_;
  Watermark last_watermark_{std::numeric_limits<std::int64_t>::min(), false};
  CheckpointBarrier last_barrier_{};
};

extern template class VectorSource<std::int64_t>;
extern template class VectorSource<std::string>;
extern template class FileLinesSink<std::int64_t>;
extern template class FileLinesSink<std::string>;
extern template class CollectingSink<std::int64_t>;
extern template class CollectingSink<std::string>;

namespace cluster {

// "int64_range_source": count (0), start (1), step (1) and delay_ms (0);
// subtask i of n gets the range indexes congruent to i modulo n. An integer
// parameter that is not a base-10 64-bit integer throws std::runtime_error
// naming it.
std::shared_ptr<Source<std::int64_t>> make_int64_range_source(const plugin::BuildContext& ctx);
// "string_lines_source": one record per comma-separated piece of `lines`,
// taken as written (never resolved as a secret reference).
std::shared_ptr<Source<std::string>> make_string_lines_source(const plugin::BuildContext& ctx);
// "file_int64_sink" and "file_line_sink": the file `path` (resolved as a
// secret reference; required), with ".<subtask>" appended at parallelism 2
// or more.
std::shared_ptr<Sink<std::int64_t>> make_file_int64_sink(const plugin::BuildContext& ctx);
std::shared_ptr<Sink<std::string>> make_file_line_sink(const plugin::BuildContext& ctx);
// The same sinks with the path taken as written, for the operator
// registry's first entries.
std::shared_ptr<Sink<std::int64_t>> make_verbatim_file_int64_sink(const plugin::BuildContext& ctx);
std::shared_ptr<Sink<std::string>> make_verbatim_file_line_sink(const plugin::BuildContext& ctx);
// "collecting_int64_sink", "collecting_string_sink": a CollectingSink.
std::shared_ptr<Sink<std::int64_t>> make_collecting_int64_sink(const plugin::BuildContext& ctx);
std::shared_ptr<Sink<std::string>> make_collecting_string_sink(const plugin::BuildContext& ctx);

}  // namespace cluster

}  // namespace rivul
