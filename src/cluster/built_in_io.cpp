/*
 * Implements sources that track how far they have read, sinks that write lines or collect in
 * memory, and the factories that build them from text parameters. A source emits from its offset
 * on, closes with an end-of-input watermark, and saves that offset through the shared helpers. A
 * restore therefore has to come before the first produce() call. Factories check and convert
 * parameters up front, so a bad number or a missing path fails while the job is being built. With
 * several subtasks, the range factory splits the indexes and the file factories split the path.
 */
#include "cluster/built_in_io.h"

#include <charconv>
#include <limits>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/arrow_batcher.h"
#include "runtime/base/emitter.h"
#include "runtime/base/runtime_context.h"
#include "state/state_backend.h"

namespace rivul {

namespace {

// Part of the saved state's format: with another text, offsets already saved are no longer found
// and restoring reports false.
constexpr std::string_view kOffsetKey = "__vector_source_offset__";

// Writes the lowest byte first whatever the machine's byte order: 258 becomes 2, 1 and six zero
// bytes. load_offset reads the same layout.
void save_offset(StateBackend& backend, OperatorId op, std::uint64_t offset) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((offset >> (8 * i)) & 0xFF);
  backend.put(op, StateBackend::prefix_operator_key_(kOffsetKey), std::string_view(bytes, 8));
}

// The saved offset, also under the key of older versions without the prefix.
std::optional<std::uint64_t> load_offset(StateBackend& backend, OperatorId op) {
  auto entry = backend.get(op, StateBackend::prefix_operator_key_(kOffsetKey));
  if (!entry) entry = backend.get(op, kOffsetKey);
  // An entry that is too short counts as absent; bytes past the eighth are ignored.
  if (!entry || entry->size() < 8) return std::nullopt;
  std::uint64_t offset = 0;
  // Widened to 64 bits before the shift, since shifting a 32-bit int by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) offset |= std::uint64_t(std::to_integer<std::uint8_t>((*entry)[i])) << (8 * i);
  return offset;
}

}  // namespace

template <typename T>
bool VectorSource<T>::produce(Emitter<T>& out) {
  if (finished_ || this->cancelled()) return false;
  // With 5 records and a restored offset of 3, rows 3 and 4 go out. An offset at or past the end
  // sends the watermark alone.
  if (offset_ < records_.size()) {
    Batch<T> batch(typename Batch<T>::Rows(records_.begin() + static_cast<std::ptrdiff_t>(offset_), records_.end()));
    (void)out.emit_data(std::move(batch));
  }
  offset_ = records_.size();
  (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
  // Not part of the saved state, so a new source restored at the end still emits its watermark.
  finished_ = true;
  return false;
}

template <typename T>
void VectorSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  save_offset(backend, op, offset_);
}

template <typename T>
bool VectorSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto offset = load_offset(backend, op);
  // Without a usable entry the offset stays as it was, 0 in a new source.
  if (!offset) return false;
  offset_ = *offset;
  return true;
}

Int64RangeSource::Int64RangeSource(std::int64_t first, std::int64_t step, std::uint64_t count,
                                   std::chrono::milliseconds delay, std::string name)
    : first_(first), step_(step), count_(count), delay_(delay), name_(std::move(name)) {}

// Computed from the index alone, so a restored source needs only its offset. First 10, step -3 and
// index 2 give 4; unsigned arithmetic avoids the undefined overflow of signed integers.
std::int64_t Int64RangeSource::value_at_(std::uint64_t index) const noexcept {
  // Two's-complement wrap-around, as the values are specified.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(first_) + static_cast<std::uint64_t>(step_) * index);
}

void Int64RangeSource::cancel() {
  {
    // The flag changes under the mutex of the pause. Otherwise it could be set between the
    // waiter's check and its sleep, the notification would be lost, and the full delay would pass.
    std::lock_guard lock(pause_mutex_);
    Source::cancel();
  }
  pause_cv_.notify_all();
}

bool Int64RangeSource::pause_() {
  std::unique_lock lock(pause_mutex_);
  // wait_for returns the predicate's value, so a timeout gives true here and a cancel gives false.
  // The predicate is tested before sleeping and after each wake-up, so a spurious one doesn't
  // shorten the pause.
  return !pause_cv_.wait_for(lock, delay_, [this] { return cancelled(); });
}

// Returns true while another call is needed. Without a delay, a count of 2500 takes three calls:
// 1024, 1024, then 452 records and the watermark. With a delay, a count of 2 also takes three: two
// records with their pauses, then the watermark.
bool Int64RangeSource::produce(Emitter<std::int64_t>& out) {
  if (end_emitted_ || cancelled()) return false;
  if (offset_ < count_) {
    // The subtraction cannot wrap, because the offset is below the count here.
    const std::uint64_t n = delay_.count() > 0 ? 1 : std::min(kBatchRecords, count_ - offset_);
    Batch<std::int64_t>::Rows rows(n);
    for (std::uint64_t i = 0; i < n; ++i) rows[i].value = value_at_(offset_ + i);
    offset_ += n;
    if (!out.emit_data(Batch<std::int64_t>(std::move(rows)))) return false;
    if (delay_.count() > 0) {
      if (!pause_()) return false;
      // The end-of-input watermark goes out in a call of its own.
      return true;
    }
    if (offset_ < count_) return true;
  }
  // A cancelled range sends no end-of-input watermark, so it isn't taken for a complete one.
  if (cancelled()) return false;
  (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
  end_emitted_ = true;
  return false;
}

void Int64RangeSource::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  save_offset(backend, op, offset_);
}

bool Int64RangeSource::restore_offset(StateBackend& backend, OperatorId op) {
  const auto offset = load_offset(backend, op);
  if (!offset) return false;
  offset_ = *offset;
  return true;
}

template <typename T>
void FileLinesSink<T>::open() {
  // A restored run keeps what the earlier run wrote and goes on after it.
  const RuntimeContext* ctx = this->context();
  // A missing context or a checkpoint id of 0 counts as a fresh run.
  writer_.open(ctx != nullptr && ctx->restore_from_checkpoint_id != 0);
}

template <typename T>
void FileLinesSink<T>::on_data(const Batch<T>& batch) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    const auto write = [this](std::int64_t value) {
      // The longest 64-bit value, with its sign, takes 20 characters, so the conversion cannot run
      // out of room.
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
      writer_.write(std::string_view(digits, static_cast<std::size_t>(end - digits)));
      writer_.write("\n");
    };
    // A columnar batch is written from its value column, without rows.
    if (const std::span<const std::int64_t> values = int64_value_column(batch); !values.empty()) {
      for (const std::int64_t v : values) write(v);
      return;
    }
    for (const auto& record : batch.rows()) write(record.value);
  } else {
    for (const auto& record : batch.rows()) {
      writer_.write(record.value);
      writer_.write("\n");
    }
  }
}

template <typename T>
void CollectingSink<T>::on_data(const Batch<T>& batch) {
  // One lock covers the whole batch, so a reader sees all of it or none, and the three lists stay
  // the same length.
  std::lock_guard lock(mu_);
  for (const auto& record : batch.rows()) {
    values_.push_back(record.value);
    timestamped_.emplace_back(record.value, record.event_time);
    records_.push_back(record);
  }
}

template <typename T>
void CollectingSink<T>::on_watermark(Watermark watermark) {
  std::lock_guard lock(mu_);
  last_watermark_ = watermark;
}

template <typename T>
void CollectingSink<T>::on_barrier(CheckpointBarrier barrier) {
  std::lock_guard lock(mu_);
  last_barrier_ = barrier;
}

template <typename T>
std::vector<T> CollectingSink<T>::values() const {
  // The returned copy is made before the lock is released. Two accessor calls lock separately, so
  // a batch may arrive between them.
  std::lock_guard lock(mu_);
  return values_;
}

template <typename T>
std::vector<std::pair<T, std::optional<EventTime>>> CollectingSink<T>::timestamped_values() const {
  std::lock_guard lock(mu_);
  return timestamped_;
}

template <typename T>
Records<T> CollectingSink<T>::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

template <typename T>
Watermark CollectingSink<T>::last_watermark() const {
  std::lock_guard lock(mu_);
  return last_watermark_;
}

template <typename T>
CheckpointBarrier CollectingSink<T>::last_barrier() const {
  std::lock_guard lock(mu_);
  return last_barrier_;
}

// The member templates are defined only in this file, so each element type in use needs an
// instantiation here and its extern declaration in the header.
template class VectorSource<std::int64_t>;
template class VectorSource<std::string>;
template class FileLinesSink<std::int64_t>;
template class FileLinesSink<std::string>;
template class CollectingSink<std::int64_t>;
template class CollectingSink<std::string>;

namespace cluster {

namespace {

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The parameter as a base-10 64-bit integer (blanks around it allowed), or
// its default when absent; anything else names the parameter.
std::int64_t int_param(const plugin::BuildContext& ctx, const char* op, const char* name, std::int64_t fallback) {
  auto it = ctx.params.find(name);
  if (it == ctx.params.end()) return fallback;
  std::string_view text = trim_blanks(it->second);
  // from_chars accepts a minus but no plus, so one plus is dropped: " +42 " gives 42. In "+-5" it
  // stays, and the text is rejected.
  if (text.starts_with('+') && !text.substr(1).starts_with('-')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check rejects trailing text such as "12x"; the error code covers text without digits
  // and values out of range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw std::runtime_error(std::string(op) + ": parameter '" + name +
                             "' must be a base-10 64-bit integer, got '" + it->second + "'");
  }
  return value;
}

// `verbatim`: the path is taken as written, never as a secret reference.
template <typename T>
std::shared_ptr<Sink<T>> make_file_sink(const plugin::BuildContext& ctx, const std::string& op,
                                        const std::string& label, bool verbatim = false) {
  std::optional<plugin::ResolvedParam> path;
  if (!verbatim) {
    path = ctx.resolve_param(op, "path");
  } else if (auto it = ctx.params.find("path"); it != ctx.params.end()) {
    path = plugin::ResolvedParam{it->second, {}};
  }
  if (!path || path->value.empty()) throw std::runtime_error(op + ": 'path' param is required");
  // Keeps parallel subtasks out of each other's file: "out.txt" becomes "out.txt.1" for subtask 1.
  if (ctx.parallelism >= 2) {
    const std::string suffix = "." + std::to_string(ctx.subtask_index);
    path->value += suffix;
    // An empty shown name stays empty, because a bare suffix would replace the path in error
    // texts.
    if (!path->shown.empty()) path->shown += suffix;
  }
  return std::make_shared<FileLinesSink<T>>(std::move(path->value), label, op, std::move(path->shown));
}

}  // namespace

std::shared_ptr<Source<std::int64_t>> make_int64_range_source(const plugin::BuildContext& ctx) {
  constexpr const char* kOp = "int64_range_source";
  const std::int64_t count = int_param(ctx, kOp, "count", 0);
  const std::int64_t start = int_param(ctx, kOp, "start", 1);
  const std::int64_t step = int_param(ctx, kOp, "step", 1);
  const std::int64_t delay_ms = int_param(ctx, kOp, "delay_ms", 0);
  // Also 1 for a parallelism of 0, which keeps the division below valid.
  const std::uint64_t stride = ctx.parallelism >= 2 ? ctx.parallelism : 1;
  // Count 10, parallelism 3 and index 1 give (10 - 1 - 1) / 3 + 1 = 3 records, at range indexes 1,
  // 4 and 7. With start and step 1 those are the values 2, 5 and 8. Testing index against count
  // first keeps the unsigned subtraction from wrapping; a negative count gives no records.
  const std::uint64_t index = ctx.subtask_index;
  // Range indexes index, index + stride, ... below count.
  const std::uint64_t records =
      count > 0 && index < static_cast<std::uint64_t>(count) ? (static_cast<std::uint64_t>(count) - 1 - index) / stride + 1 : 0;
  const auto first =
      static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(step) * index);
  const auto step_between = static_cast<std::int64_t>(static_cast<std::uint64_t>(step) * stride);
  return std::make_shared<Int64RangeSource>(first, step_between, records,
                                            std::chrono::milliseconds(delay_ms > 0 ? delay_ms : 0), kOp);
}

std::shared_ptr<Source<std::string>> make_string_lines_source(const plugin::BuildContext& ctx) {
  auto it = ctx.params.find("lines");
  const std::string_view lines = it == ctx.params.end() ? std::string_view() : std::string_view(it->second);
  Records<std::string> records;
  std::size_t begin = 0;
  // Empty pieces count: "a,,b" gives "a", "" and "b", and absent or empty text gives one empty
  // record.
  while (true) {
    const std::size_t comma = lines.find(',', begin);
    // For the last piece comma is npos, and substr cuts the oversized length at the end of the
    // text.
    records.push_back(Record<std::string>{std::string(lines.substr(begin, comma - begin)), std::nullopt, std::nullopt});
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return std::make_shared<VectorSource<std::string>>(std::move(records), "string_lines_source");
}

std::shared_ptr<Sink<std::int64_t>> make_file_int64_sink(const plugin::BuildContext& ctx) {
  return make_file_sink<std::int64_t>(ctx, "file_int64_sink", "FileInt64Sink");
}

std::shared_ptr<Sink<std::string>> make_file_line_sink(const plugin::BuildContext& ctx) {
  return make_file_sink<std::string>(ctx, "file_line_sink", "FileLineSink");
}

// Uses the same operator name and label as the resolving variant, so the sink's name and error
// texts don't tell them apart.
std::shared_ptr<Sink<std::int64_t>> make_verbatim_file_int64_sink(const plugin::BuildContext& ctx) {
  return make_file_sink<std::int64_t>(ctx, "file_int64_sink", "FileInt64Sink", true);
}

std::shared_ptr<Sink<std::string>> make_verbatim_file_line_sink(const plugin::BuildContext& ctx) {
  return make_file_sink<std::string>(ctx, "file_line_sink", "FileLineSink", true);
}

// Each call makes a separate, empty sink, so subtasks built by separate calls don't share results.
std::shared_ptr<Sink<std::int64_t>> make_collecting_int64_sink(const plugin::BuildContext&) {
  return std::make_shared<CollectingSink<std::int64_t>>();
}

std::shared_ptr<Sink<std::string>> make_collecting_string_sink(const plugin::BuildContext&) {
  return std::make_shared<CollectingSink<std::string>>();
}

}  // namespace cluster

}  // namespace rivul
