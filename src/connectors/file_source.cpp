/*
 * Text files are read line by line and turned into batches of records, from one file or from the
 * regular files of a directory in sorted order. Both sources work through a LineIntake: a produce
 * call first reports lines refused earlier, then takes lines until the batch is full or has to be
 * cut, and lets finish build it. Formats that can decode anywhere have their lines gathered
 * undecoded in a run, whose results come back through ledgers shared with the intake. Other
 * formats are decoded within produce. Positions are saved as a reader offset for one file, and as
 * file index and line count for a directory.
 */
#include "connectors/file_source.h"
#include "core/permanent_error.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "connectors/source_offset.h"
#include "logging/logging.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "runtime/base/runtime_context.h"
#include "runtime/dead_letter.h"
#include "runtime/base/emitter.h"
#include "sql/rows/row.h"
#include "state/state_backend.h"

namespace rivul {

using connectors::get_u64_le;
using connectors::load_position;
using connectors::put_u64_le;
template <typename T>
using Taken = typename connectors::LineIntake<T>::Taken;

namespace {

// The two sources save positions of different shape, 8 and 16 bytes, so each has its own key.
// Under a changed key, positions in existing checkpoints would not be found.
constexpr std::string_view kFileOffsetKey = "__file_source_offset__";
constexpr std::string_view kDirectoryOffsetKey = "__directory_file_source_offset__";

// A batch's records are reserved at once, up to a bound: a large batch size
// is a limit, not a promise of that many lines.
std::size_t reserved_records(std::uint64_t batch_size) {
  // A batch size of 1000 reserves 1000 records and one of 1000000 reserves 4096. The smaller value
  // is chosen in 64 bits, so the cast cannot cut it.
  return static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, 4096));
}

// For one produce(): batches may leave their reader asleep (the source's
// wakes_owed_before_waiting), so the reader is woken before a read waits.
template <typename T>
class WakeBeforeWaiting {
 public:
  WakeBeforeWaiting(connectors::LineReader& reader, Emitter<T>& out) : reader_(reader) {
    // Lines gathered downstream are only cut short for a wait that needs
    // them let go.
    reader_.set_before_wait([&out](bool cut) { out.wake_owed(cut); });
  }
  // The callback refers to the emitter of one produce call, so it is removed before that reference
  // can go stale.
  ~WakeBeforeWaiting() { reader_.set_before_wait(nullptr); }
  // A copy would remove the callback on its own destruction while the first object still needs it.
  WakeBeforeWaiting(const WakeBeforeWaiting&) = delete;
  WakeBeforeWaiting& operator=(const WakeBeforeWaiting&) = delete;

 private:
  connectors::LineReader& reader_;
};

}  // namespace

// ends_ holds where each line stops in text_, so a line starts where the one before it ended: ends
// 3, 3 and 8 give lines of 3, 0 and 5 bytes. The views point into text_ and are good only until it
// changes.
std::span<const std::string_view> connectors::BatchLines::views() {
  views_.clear();
  views_.reserve(ends_.size());
  std::size_t begin = 0;
  for (const std::size_t end : ends_) {
    views_.emplace_back(text_.data() + begin, end - begin);
    begin = end;
  }
  return views_;
}

// ----------------------------------------------------------------- LineIntake

// ----------------------------------------------------------------- LineIntake

namespace {

// The lines of a run, decoded as the source would have decoded them. The
// lines refused go to their blocks' ledgers, and each block's ledger counts
// its lines decoded after them.
template <typename T>
Batch<T> decode_run(const TextFormat<T>& format, const LineRun<T>& run) {
  const std::span<const std::string_view> lines = run.line_views();
  const auto& blocks = run.blocks();
  // The cast relies on take and take_in_buffer putting nothing but a LineBlock into a run.
  const auto ledger = [&](std::size_t span) -> connectors::BlockLedger& {
    return *static_cast<const connectors::LineBlock*>(blocks[span].block.get())->ledger;
  };
  // Block ends count from the start of the run, so ends 4 and 10 add 4 lines and then 6. Every
  // return path must call this, or the ledgers stay incomplete and report_decoded stops at them.
  // The release order makes refusals stored earlier visible to whoever reads the count.
  const auto count_decoded = [&] {
    std::size_t begin = 0;
    for (std::size_t span = 0; span < blocks.size(); ++span) {
      ledger(span).decoded.fetch_add(blocks[span].end - begin, std::memory_order_release);
      begin = blocks[span].end;
    }
  };
  Batch<T> batch;
  // A long line that nobody else holds any more is taken apart as it is
  // decoded, so its string is let go before the record is built; decoded
  // into columns, the line, its column and the rows later made of them would
  // all be held at once. The block was made for this run alone and is not
  // const.
  const auto* alone = lines.size() == 1 && blocks.size() == 1 && format.decode_taking &&
                              blocks[0].block.use_count() == 1
                          ? static_cast<const connectors::LineBlock*>(blocks[0].block.get())
                          : nullptr;
  // Without a read buffer the line lies in the block's own string, which can be given away.
  if (alone != nullptr && alone->buffer == nullptr) {
    std::optional<T> value = format.decode_taking(const_cast<connectors::LineBlock&>(*alone).copy);
    if (value) {
      batch.emplace(std::move(*value));
    } else {
      // The text is read again here, so decode_taking has to leave the line intact when it returns
      // no record.
      std::string why = format.rejection ? format.rejection(lines[0]) : std::string("the line holds no record");
      // An empty reason means the line is passed over: neither counted as malformed nor reported.
      if (!why.empty()) {
        std::lock_guard lock(alone->ledger->mutex);
        alone->ledger->refused.push_back({alone->number_of(lines[0]), std::string(lines[0]), std::move(why)});
      }
    }
    count_decoded();
    return batch;
  }
  if (format.decode_padded_batch) {
    // Lines in a read buffer may be parsed where they lie; a line that went
    // on past its buffer lies in a copy of its own.
    thread_local std::vector<std::uint8_t> padded;
    // The vector is kept per thread to reuse its memory, so flags of the previous run must go
    // first. There is one flag per line: a buffered block of 3 lines and a copied one give 1, 1,
    // 1, 0.
    padded.clear();
    std::size_t begin = 0;
    for (const auto& span : blocks) {
      const bool in_buffer = static_cast<const connectors::LineBlock*>(span.block.get())->buffer != nullptr;
      padded.insert(padded.end(), span.end - begin, in_buffer ? 1 : 0);
      begin = span.end;
    }
    // A batch decode that gives nothing is no error. The lines are then decoded singly below,
    // which finds the ones to refuse.
    if (auto whole = format.decode_padded_batch(lines, padded)) {
      batch = std::move(*whole);
      count_decoded();
      return batch;
    }
  } else if (format.decode_batch) {
    if (auto whole = format.decode_batch(lines)) {
      batch = std::move(*whole);
      count_decoded();
      return batch;
    }
  }
  batch.records.reserve(lines.size());
  std::size_t span = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    while (span + 1 < blocks.size() && blocks[span].end <= i) ++span;
    const auto& block = *static_cast<const connectors::LineBlock*>(blocks[span].block.get());
    std::optional<T> value = format.decode(lines[i]);
    if (value) {
      batch.emplace(std::move(*value));
      continue;
    }
    std::string why = format.rejection ? format.rejection(lines[i]) : std::string("the line holds no record");
    if (why.empty()) continue;
    std::lock_guard lock(block.ledger->mutex);
    // The text is copied, because the report is made later, when the block may be gone.
    block.ledger->refused.push_back({block.number_of(lines[i]), std::string(lines[i]), std::move(why)});
  }
  count_decoded();
  return batch;
}

}  // namespace

template <typename T>
connectors::LineIntake<T>::LineIntake(TextFormat<T> format, std::string kind, const char* cls)
    : format_(std::move(format)), kind_(std::move(kind)) {
  if (!format_.decode) throw std::invalid_argument(std::string(cls) + ": TextFormat::decode is required");
  // decoder_ then stays null, which is how the other methods know to decode lines themselves.
  if (!format_.decodes_anywhere) return;
  // The decoder holds shared copies and not this object, so a run can still be decoded after the
  // intake is gone.
  auto shared = std::make_shared<const TextFormat<T>>(format_);
  progress_ = std::make_shared<Progress>();
  decoder_ = std::make_shared<const typename LineRun<T>::Decoding>([shared, progress = progress_](const LineRun<T>& run) {
    Batch<T> batch = decode_run(*shared, run);
    {
      // Taken and released, so that a source checking its ledgers under the
      // lock cannot miss the signal.
      std::lock_guard lock(progress->mutex);
    }
    progress->cv.notify_all();
    return batch;
  });
}

template <typename T>
void connectors::LineIntake<T>::bind(RuntimeContext* ctx) {
  ctx_ = ctx;
  counter_ = ctx != nullptr && ctx->metrics != nullptr
                 ? &ctx->metrics->counter(metrics::source::malformed_lines_name(ctx->operator_id.value()))
                 : nullptr;
  // Ledgers and the block of an earlier opening are dropped, so the new one does not wait for
  // their lines.
  ledgers_.clear();
  block_.reset();
}

template <typename T>
connectors::BlockLedger& connectors::LineIntake<T>::ledger_of_(const LineBlock& block) {
  if (block.ledger == nullptr) {
    // Lines come in reading order, so a new block means the one before gets no more. Sealing has
    // to precede the push, or it would seal the new ledger.
    seal_last_();
    block.ledger = std::make_shared<BlockLedger>();
    block.ledger->shown = block.shown;
    ledgers_.push_back(block.ledger);
  }
  return *block.ledger;
}

template <typename T>
void connectors::LineIntake<T>::seal_last_() {
  for (auto it = ledgers_.rbegin(); it != ledgers_.rend(); ++it) {
    // Null entries mark a change of file and cannot be sealed.
    if (*it == nullptr) continue;
    (*it)->sealed = true;
    return;
  }
}

// Works from the front and stops at the first block not yet finished, so reports keep the order of
// reading even when later blocks are decoded sooner. With blocks A, B and C, finished B and C wait
// for A.
template <typename T>
void connectors::LineIntake<T>::report_decoded() {
  while (!ledgers_.empty()) {
    const std::shared_ptr<BlockLedger> ledger = ledgers_.front();
    if (ledger == nullptr) {
      // The lines after it are of a file of their own.
      warned_ = false;
      ledgers_.pop_front();
      continue;
    }
    // Sealing matters: an open block with 5 of 5 lines decoded may still get a sixth. The acquire
    // order pairs with the release in decode_run, so the refusals are complete by now.
    if (!ledger->sealed || ledger->decoded.load(std::memory_order_acquire) < ledger->lines) return;
    std::vector<BlockLedger::Refused> refused;
    {
      std::lock_guard lock(ledger->mutex);
      // Swapped out so that the lock is not held while reports are logged and queued.
      refused.swap(ledger->refused);
    }
    // A block's lines may be spread over several runs decoded in any order, so refusals are put
    // back in line order.
    std::sort(refused.begin(), refused.end(),
              [](const BlockLedger::Refused& a, const BlockLedger::Refused& b) { return a.number < b.number; });
    for (auto& r : refused) report_(r.line, std::move(r.why), r.number, *ledger->shown);
    ledgers_.pop_front();
  }
}

template <typename T>
void connectors::LineIntake<T>::close(const std::function<bool()>& stopping) {
  // The outstanding reports come first, because they still raise the count that the summary gives.
  finish_reports_(stopping);
  summarise_();
}

template <typename T>
void connectors::LineIntake<T>::summarise_() {
  // A second close writes no second summary.
  if (summarised_) return;
  summarised_ = true;
  std::string text = kind_ + ": " + std::to_string(malformed_) + (malformed_ == 1 ? " malformed line" : " malformed lines") +
                     " skipped";
  // The first ones, by file: "lines 3, 5 of a.jsonl; line 2 of b.jsonl".
  for (std::size_t i = 0; i < first_malformed_.size();) {
    std::size_t j = i;
    std::string numbers;
    while (j < first_malformed_.size() && first_malformed_[j].first == first_malformed_[i].first) {
      numbers += (j == i ? "" : ", ") + std::to_string(first_malformed_[j].second);
      ++j;
    }
    text += (i == 0 ? " (" : "; ") + std::string(j - i == 1 ? "line " : "lines ") + numbers + " of " +
            first_malformed_[i].first;
    i = j;
  }
  if (!first_malformed_.empty()) text += malformed_ > first_malformed_.size() ? ", and more)" : ")";
  logging::op_log(ctx_ != nullptr ? ctx_->logger : nullptr, malformed_ == 0 ? LogSeverity::info : LogSeverity::warn,
                  ctx_ != nullptr && !ctx_->operator_name.empty() ? ctx_->operator_name : kind_, text);
}

template <typename T>
void connectors::LineIntake<T>::finish_reports_(const std::function<bool()>& stopping) {
  // Without a decoder, take and finish have already reported each refusal.
  if (!decoder_) return;
  block_.reset();
  (void)run_.finish();
  // The newest block has no successor to seal it, and report_decoded would stop at it for good.
  seal_last_();
  // What runs still owe is reported while the stage's context lives.
  std::unique_lock lock(progress_->mutex);
  for (;;) {
    // The lock is released for the reporting, since a decoder needs it to signal that a run is
    // done.
    lock.unlock();
    report_decoded();
    lock.lock();
    if (ledgers_.empty() || stopping()) break;
    // The time limit lets stopping() be asked again even when no decoder signals, so a cancelled
    // job does not hang here.
    progress_->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  // After a cancellation, ledgers still unfinished are given up without a report.
  ledgers_.clear();
}

template <typename T>
void connectors::LineIntake<T>::rejected_(std::string_view line, std::uint64_t number, const std::string& shown) {
  std::string why = format_.rejection ? format_.rejection(line) : std::string("the line holds no record");
  if (why.empty()) return;
  report_(line, std::move(why), number, shown);
}

template <typename T>
void connectors::LineIntake<T>::report_(std::string_view line, std::string why, std::uint64_t number,
                                        const std::string& shown) {
  // Decoders only fill ledgers and do not come here, so these counts are touched by the source's
  // own calls and need no lock.
  ++malformed_;
  if (counter_ != nullptr) counter_->inc();
  if (first_malformed_.size() < kShownMalformed) first_malformed_.emplace_back(shown, number);
  if (!warned_) {
    warned_ = true;
    logging::op_log(ctx_ != nullptr ? ctx_->logger : nullptr, LogSeverity::warn,
                    ctx_ != nullptr && !ctx_->operator_name.empty() ? ctx_->operator_name : kind_,
                    kind_ + ": line " + std::to_string(number) + " of " + shown + " is malformed and skipped (" + why +
                        "); later malformed lines of this file are only counted");
  }
  // A queue that is present but not configured gets nothing. The line has been counted and, if it
  // is the file's first, logged by now.
  if (ctx_ == nullptr || ctx_->dead_letter_queue == nullptr || !ctx_->dead_letter_queue_configured) return;
  try {
    ctx_->dead_letter_queue->report(
        BadRecord{std::string(line), std::move(why), kind_, "source", shown + ":" + std::to_string(number)});
  } catch (const std::exception&) {
    // A queue that fails loses this report; the line stays counted.
  }
}

// With decode_batch nothing is reserved, because finish replaces the batch as a whole or reserves
// for itself.
template <typename T>
Batch<T> connectors::LineIntake<T>::new_batch(std::uint64_t batch_size) const {
  Batch<T> batch;
  // Lines decoded one by one: room for them at once.
  if (!format_.decode_batch) batch.records.reserve(reserved_records(batch_size));
  return batch;
}

// The result steers the caller's loop: line means go on, alone means the line is taken but the
// batch ends, and deferred means the line was given back and must not be counted. A deferred line
// is taken by the next call, once finish has emptied what was gathered.
template <typename T>
typename connectors::LineIntake<T>::Taken connectors::LineIntake<T>::take(LineReader& reader, std::string_view line,
                                                                        Batch<T>& batch) {
  if (decoder_) {
    if (std::string* whole = reader.long_line()) {
      // Alone in a run of its own, its string handed over whole.
      if (!run_.empty()) {
        reader.unread();
        return Taken::deferred;
      }
      auto block = std::make_shared<LineBlock>();
      block->copy = std::move(*whole);
      block->first_number = reader.line_number();
      block->shown = std::make_shared<const std::string>(reader.shown());
      ++ledger_of_(*block).lines;
      // The view is made from block->copy after the move, since the string that line pointed to
      // may have been emptied.
      run_.add(decoder_, block, block->copy);
      return Taken::alone;
    }
    // The line stays where it was read; a blank one, which such a format never
    // decodes to a record, is left out.
    if (line.empty()) return Taken::line;
    // The batch size is not known here, so the largest number is passed to get the bound itself,
    // 4096.
    if (run_.empty()) run_.reserve(reserved_records(std::numeric_limits<std::uint64_t>::max()));
    ++ledger_of_(*block_).lines;
    run_.add(decoder_, block_, line);
    // A run that holds many of the reader's buffers ends its batch: the next
    // read might wait for one of them.
    return run_.blocks() >= LineReader::kHeldBuffers / 2 ? Taken::alone : Taken::line;
  }
  if (std::string* whole = reader.long_line()) {
    // Neither copied into the batch's lines nor held beside its record.
    if (!batch.empty() || !lines_.empty()) {
      reader.unread();
      return Taken::deferred;
    }
    // As in decode_run, a line refused by decode_taking must still be intact for its report.
    std::optional<T> value = format_.decode_taking ? format_.decode_taking(*whole) : format_.decode(line);
    if (value) {
      batch.emplace(std::move(*value));
    } else {
      rejected_(line, reader.line_number(), reader.shown());
    }
    return Taken::alone;
  }
  if (format_.decode_batch) {
    // Lines are decoded only in finish, so the file and read count are noted at the start of a
    // batch and at each change of file. finish works out the line numbers from these notes.
    if (lines_.empty() || new_file_) {
      kept_files_.push_back({lines_.size(), reader.lines_read(), reader.shown()});
      new_file_ = false;
    }
    lines_.add(line);
    return Taken::line;
  }
  // A line the format rejects still counts against the batch size.
  if (std::optional<T> value = format_.decode(line)) {
    batch.emplace(std::move(*value));
  } else {
    rejected_(line, reader.line_number(), reader.shown());
  }
  return Taken::line;
}

// Returns how many lines were read, or 0 when the caller has to go on with next and take. ends is
// set only when lines were read.
template <typename T>
std::uint64_t connectors::LineIntake<T>::take_in_buffer(LineReader& reader, std::uint64_t max, bool& ends) {
  if (!decoder_) return 0;
  // At most 256 lines are taken in a call, so a batch of 1000 needs at least four.
  if (in_buffer_.empty()) in_buffer_.resize(256);
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, in_buffer_.size()));
  const std::size_t read = reader.next_lines(std::span(in_buffer_.data(), want), block_);
  if (read == 0) return 0;
  if (run_.empty()) run_.reserve(reserved_records(std::numeric_limits<std::uint64_t>::max()));
  // Blank lines are left out, as take() leaves each out.
  if (const std::size_t added = run_.add_lines(decoder_, block_, std::span<const std::string_view>(in_buffer_.data(), read))) {
    // Only lines added to the run are counted, because decoders count no others. Of 10 lines read
    // with 2 blank, the ledger gets 8 while 10 is returned against the batch size; with 10 in the
    // ledger, the block would never be finished.
    ledger_of_(*block_).lines += added;
  }
  ends = run_.blocks() >= LineReader::kHeldBuffers / 2;
  return read;
}

template <typename T>
void connectors::LineIntake<T>::finish(LineReader& reader, Batch<T>& batch) {
  // A format with a decoder fills run_ and leaves lines_ untouched, so the two paths do not mix.
  if (!run_.empty()) {
    reader.set_decoders(decoder_->decoders.load(std::memory_order_relaxed));
    batch = run_.finish();
    return;
  }
  // Nothing was kept, so the records decoded one by one are already in the batch.
  if (lines_.empty()) return;
  const std::span<const std::string_view> views = lines_.views();
  if (auto whole = format_.decode_batch(views)) {
    batch = std::move(*whole);
  } else {
    batch.records.reserve(views.size());
    std::size_t file = 0;
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (std::optional<T> value = format_.decode(views[i])) {
        batch.emplace(std::move(*value));
        continue;
      }
      while (file + 1 < kept_files_.size() && kept_files_[file + 1].first_index <= i) ++file;
      const KeptFile& from = kept_files_[file];
      // If a file was noted at index 40 with read count 1, the line at index 42 was read as number
      // 1 + (42 - 40) = 3, which the reader turns into a line number.
      rejected_(views[i], reader.number_of(from.first_read + (i - from.first_index)), from.shown);
    }
  }
  // Cleared only now, since the views point into these lines. An empty lines_ also makes the next
  // batch note its file afresh.
  lines_.clear();
  kept_files_.clear();
}


// ----------------------------------------------------------------- FileSource

template <typename T>
FileSource<T>::FileSource(std::filesystem::path path, TextFormat<T> format, std::uint64_t batch_size,
                          std::string name, std::string shown, std::uint64_t max_line_bytes)
    : path_(std::move(path)),
      intake_(std::move(format), name, "FileSource"),
      batch_size_(batch_size),
      name_(std::move(name)),
      reader_("FileSource", shown.empty() ? path_.string() : std::move(shown)) {
  reader_.set_line_limit(max_line_bytes, name_);
}

template <typename T>
void FileSource<T>::open() {
  intake_.bind(this->context());
  intake_.start_file();
  if (const int error = reader_.open(path_); error != 0) throw_path_error("FileSource: cannot open " + reader_.shown(), error);
  // restore_offset must run before open, as the saved offset is used only here.
  if (restored_offset_) reader_.seek(*restored_offset_);
}

template <typename T>
void FileSource<T>::close() {
  // A cancelled source stops waiting for runs that are still undecoded.
  intake_.close([this] { return this->cancelled(); });
  reader_.close();
}

template <typename T>
void FileSource<T>::emit_final_watermark_(Emitter<T>& out) {
  // produce can be called again after the end, but the final watermark goes out once.
  if (final_watermark_) return;
  final_watermark_ = true;
  (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
}

template <typename T>
bool FileSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled()) return false;
  // A source that is already at its end still sends the final watermark, though it has no data.
  if (exhausted_()) {
    emit_final_watermark_(out);
    return false;
  }
  intake_.report_decoded();
  const WakeBeforeWaiting<T> wake(reader_, out);
  Batch<T> batch = intake_.new_batch(batch_size_);
  std::string_view line;
  // n counts lines and not records, so blank and refused lines use up the batch too and one call
  // stays bounded.
  for (std::uint64_t n = 0; n < batch_size_;) {
    // The lines that lie whole in the buffer at once, the others one by one.
    bool ends = false;
    if (const std::uint64_t read = intake_.take_in_buffer(reader_, batch_size_ - n, ends); read > 0) {
      n += read;
      if (ends) break;
      continue;
    }
    // Both a line taken alone and a deferred one end the batch, as does having no next line.
    if (!intake_.next(reader_, line) || intake_.take(reader_, line, batch) != Taken<T>::line) break;
    ++n;
  }
  intake_.finish(reader_, batch);
  // A batch whose lines were all refused is not sent.
  if (!batch.empty()) (void)out.emit_data(std::move(batch));
  // Tested again after the data is out, so the final watermark follows the last records.
  if (exhausted_()) {
    emit_final_watermark_(out);
    return false;
  }
  return true;
}

template <typename T>
void FileSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  // -1 marks a file read to its end, a value no real offset has. It is stored as an unsigned
  // number and the cast in restore_offset turns it back.
  const std::int64_t offset = exhausted_() ? -1 : reader_.offset();
  char bytes[8];
  put_u64_le(bytes, static_cast<std::uint64_t>(offset));
  backend.put(op, StateBackend::prefix_operator_key_(kFileOffsetKey), std::string_view(bytes, 8));
}

template <typename T>
bool FileSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = load_position(backend, op, kFileOffsetKey);
  // A value too short to hold an offset is treated like a missing one, and reading starts at the
  // beginning.
  if (!value || value->size() < 8) return false;
  restored_offset_ = static_cast<std::int64_t>(get_u64_le(value->data()));
  return true;
}

// -------------------------------------------------------- DirectoryFileSource

template <typename T>
DirectoryFileSource<T>::DirectoryFileSource(std::filesystem::path dir, TextFormat<T> format,
                                            std::uint64_t batch_size, std::string name, std::string shown,
                                            std::uint64_t max_line_bytes)
    : dir_(std::move(dir)),
      intake_(std::move(format), name, "DirectoryFileSource"),
      batch_size_(batch_size),
      name_(std::move(name)),
      shown_(shown.empty() ? dir_.string() : std::move(shown)),
      reader_("DirectoryFileSource", shown_) {
  reader_.set_line_limit(max_line_bytes, name_);
}

template <typename T>
void DirectoryFileSource<T>::open() {
  intake_.bind(this->context());
  std::error_code ec;
  if (!std::filesystem::is_directory(dir_, ec)) {
    throw PermanentError("DirectoryFileSource: not a directory: " + shown_);
  }
  files_.clear();
  // A listing that fails is no empty directory: the job would end at once
  // as if it had read everything.
  auto fail_listing = [&](const std::error_code& e) {
    throw std::runtime_error("DirectoryFileSource: cannot read " + shown_ + ": " + e.message());
  };
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) fail_listing(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) fail_listing(ec);
    std::error_code type_ec;
    // Links are followed; an entry whose type cannot be told is left out.
    if (it->is_regular_file(type_ec) && !type_ec) files_.push_back(it->path());
  }
  // A failed increment turns the iterator into the end one, so the loop stops and the error is
  // seen only here.
  if (ec) fail_listing(ec);
  // A directory lists its entries in no fixed order, while a saved position holds an index into
  // this list. The index means the same file only while the set of names stays the same.
  std::sort(files_.begin(), files_.end());

  std::uint64_t skip = 0;
  file_index_ = 0;
  if (restored_) {
    file_index_ = restored_->first;
    skip = restored_->second;
    // One past the last file with no lines to skip is the valid position of a finished source:
    // with 3 files, (3, 0) passes, but (3, 5) and (4, 0) do not.
    if (file_index_ > files_.size() || (file_index_ == files_.size() && skip != 0)) {
      throw std::runtime_error("DirectoryFileSource: the restored position (file " + std::to_string(file_index_) +
                               ", line " + std::to_string(skip) + ") lies past the " +
                               std::to_string(files_.size()) + " file(s) of " + shown_);
    }
  }
  line_count_ = 0;
  open_current_();
  // Lines before the restored position are read past the intake, so they are neither decoded nor
  // reported a second time.
  std::string_view line;
  while (line_count_ < skip && reader_.next(line)) ++line_count_;
}

template <typename T>
void DirectoryFileSource<T>::open_current_() {
  // Past the last file the reader stays closed, which produce takes as the end of the input.
  if (file_index_ >= files_.size()) return;
  const std::filesystem::path& file = files_[file_index_];
  const std::string shown = (std::filesystem::path(shown_) / file.filename()).string();
  if (const int error = reader_.open(file, shown); error != 0) {
    throw std::runtime_error("DirectoryFileSource: cannot read " + shown + ": " + std::strerror(error));
  }
  intake_.start_file();
}

template <typename T>
void DirectoryFileSource<T>::advance_() {
  reader_.close();
  ++file_index_;
  // The position becomes the start of the next file. After the last of 3 files it is (3, 0), which
  // open accepts on a restore.
  line_count_ = 0;
  open_current_();
}

template <typename T>
void DirectoryFileSource<T>::close() {
  intake_.close([this] { return this->cancelled(); });
  reader_.close();
}

template <typename T>
bool DirectoryFileSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled()) return false;
  intake_.report_decoded();
  const WakeBeforeWaiting<T> wake(reader_, out);
  Batch<T> batch = intake_.new_batch(batch_size_);
  std::uint64_t read = 0;
  std::string_view line;
  // A batch can run across files: with a size of 100 it may take 40 lines from one and 60 from the
  // next. An empty file is simply passed over.
  while (read < batch_size_ && reader_.is_open()) {
    if (!intake_.next(reader_, line)) {
      advance_();
      continue;
    }
    const Taken<T> taken = intake_.take(reader_, line, batch);
    // Leaves before counting, because a restore from a position that included the deferred line
    // would skip it.
    if (taken == Taken<T>::deferred) break;
    ++line_count_;
    ++read;
    if (taken == Taken<T>::alone) break;
  }
  intake_.finish(reader_, batch);
  if (!batch.empty()) (void)out.emit_data(std::move(batch));
  if (!reader_.is_open()) {
    // Reached again if produce is called after the end, so the flag keeps the watermark from being
    // sent twice.
    if (!final_watermark_) {
      final_watermark_ = true;
      (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
    }
    return false;
  }
  return true;
}

template <typename T>
void DirectoryFileSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  char bytes[16];
  // The file index fills the first 8 bytes and the line count the last 8, the order restore_offset
  // reads them in.
  put_u64_le(bytes, file_index_);
  put_u64_le(bytes + 8, line_count_);
  backend.put(op, StateBackend::prefix_operator_key_(kDirectoryOffsetKey), std::string_view(bytes, 16));
}

template <typename T>
bool DirectoryFileSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = load_position(backend, op, kDirectoryOffsetKey);
  if (!value || value->size() < 16) return false;
  // Kept until open, which checks it against the listing, so this has to run first.
  restored_.emplace(get_u64_le(value->data()), get_u64_le(value->data() + 8));
  return true;
}

// The template bodies are in this file, so the intake and both sources exist for these two record
// types only.
template class connectors::LineIntake<std::string>;
template class connectors::LineIntake<sql::Row>;
template class FileSource<std::string>;
template class FileSource<sql::Row>;
template class DirectoryFileSource<std::string>;
template class DirectoryFileSource<sql::Row>;

}  // namespace rivul
