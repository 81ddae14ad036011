#pragma once

// Bounded sources of text lines: one file, or every regular file of a
// directory in name order. Each line becomes at most one record through a
// text format; the read position is operator state, saved at every barrier,
// so a restored job goes on after the last line read before it. With a
// format that decodes anywhere, a batch leaves as its lines (core/line_run.h)
// and is decoded where it is taken: the source only reads.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/line_reader.h"
#include "core/line_run.h"
#include "core/text_format.h"
#include "metrics/counter.h"
#include "operators/source_operator.h"

namespace rivul {

namespace connectors {

// The lines of one batch, copied out of the reader's buffer (which the next
// read reuses) for a format that decodes a whole batch at once.
class BatchLines {
 public:
  void clear() noexcept {
    text_.clear();
    ends_.clear();
  }
  bool empty() const noexcept { return ends_.empty(); }
  std::size_t size() const noexcept { return ends_.size(); }
  void add(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  std::span<const std::string_view> views();

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::vector<std::string_view> views_;
};

// What the lines handed on undecoded from one block owe their source: the
// lines the decoder refused, kept until every line of the block was decoded,
// so that the source reports them in file order.
struct BlockLedger {
  struct Refused {
    std::uint64_t number;
    std::string line;
    std::string why;
  };
  std::shared_ptr<const std::string> shown;
  // Lines handed on from the block, and whether there will be more: the
  // source's own.
  std::uint64_t lines = 0;
  bool sealed = false;
  // Lines decoded so far; added after their refusals.
  std::atomic<std::uint64_t> decoded{0};
  std::mutex mutex;
  std::vector<Refused> refused;
};

// What a line source does with each line it reads: decodes it at once, or
// keeps it for a batch decode, or (with a format that decodes anywhere)
// hands it on undecoded in a run that whoever takes it decodes
// (core/line_run.h); decodes a line longer than the read buffer alone, in a
// batch of its own; and accounts for every malformed line (one the format
// gives no record that is not blank): counted in
// rivul_source_malformed_lines_total, sent to the dead-letter queue the job
// configured, the first of each file logged as a warning with its number. The
// malformed lines of runs are reported in file order by the source, as the
// decoders' ledgers of their blocks fill.
template <typename T>
class LineIntake {
 public:
  // Throws std::invalid_argument "<cls>: TextFormat::decode is required".
  LineIntake(TextFormat<T> format, std::string kind, const char* cls);

  // At open: the metrics and the dead-letter queue of the stage.
  void bind(RuntimeContext* ctx);
  // At close: waits until every line handed on was decoded and reports what
  // was refused, unless `stopping` says the job is being stopped; then logs
  // how many lines were malformed and the first few of them, as a warning
  // when there was any.
  void close(const std::function<bool()>& stopping);
  // A file begins: its first malformed line is logged.
  void start_file() {
    new_file_ = true;
    // Lines handed on undecoded are reported in order: the file begins there.
    if (decoder_) {
      ledgers_.push_back(nullptr);
    } else {
      warned_ = false;
    }
  }
  enum class Taken {
    line,      // decoded, or kept for the batch
    alone,     // the batch ends with this line: a long line decoded in it, or a run as long as it may get
    deferred,  // a long line left in the reader for the next batch, which ends this one
  };
  // The next line of `reader`, as this intake takes lines.
  bool next(LineReader& reader, std::string_view& line) {
    return decoder_ ? reader.next(line, block_) : reader.next(line);
  }
  // The line just read from `reader`.
  Taken take(LineReader& reader, std::string_view line, Batch<T>& batch);
  // With a format that decodes anywhere: up to `max` lines that lie whole in
  // the reader's buffer, read and taken at once as next() and take() take
  // each. Gives how many were read, blank ones too, 0 when the next line is
  // for next() and take(); `ends` is set when the batch ends with them.
  std::uint64_t take_in_buffer(LineReader& reader, std::uint64_t max, bool& ends);
  // Decodes the lines kept for the batch, or hands them on undecoded.
  void finish(LineReader& reader, Batch<T>& batch);
  // A batch for the lines to come.
  Batch<T> new_batch(std::uint64_t batch_size) const;
  // Reports the refusals of the blocks decoded whole, in order.
  void report_decoded();

  std::uint64_t malformed_lines() const noexcept { return malformed_; }

 private:
  void rejected_(std::string_view line, std::uint64_t number, const std::string& shown);
  void finish_reports_(const std::function<bool()>& stopping);
  void summarise_();
  void report_(std::string_view line, std::string why, std::uint64_t number, const std::string& shown);
  // The ledger of the block of the line just read, opened when the block is
  // new to the intake.
  BlockLedger& ledger_of_(const LineBlock& block);
  void seal_last_();

  // Where the kept lines of one file begin. Only the first file a source
  // reads may have been sought, and then it is the only one: the reader
  // gives the line numbers.
  struct KeptFile {
    std::size_t first_index;
    std::uint64_t first_read;
    std::string shown;
  };

  // Signalled by the decoders whenever they decoded a run.
  struct Progress {
    std::mutex mutex;
    std::condition_variable cv;
  };

  TextFormat<T> format_;
  std::string kind_;
  BatchLines lines_;
  std::vector<KeptFile> kept_files_;
  bool new_file_ = true;
  RuntimeContext* ctx_ = nullptr;
  Counter* counter_ = nullptr;
  std::uint64_t malformed_ = 0;
  // The first malformed lines: file and line number.
  static constexpr std::size_t kShownMalformed = 5;
  std::vector<std::pair<std::string, std::uint64_t>> first_malformed_;
  bool summarised_ = false;
  bool warned_ = false;
  // Set for a format that decodes anywhere.
  typename LineRun<T>::DecodingPtr decoder_;
  std::shared_ptr<Progress> progress_;
  LineRunBuilder<T> run_;
  std::shared_ptr<const LineBlock> block_;
  // The lines take_in_buffer reads at once.
  std::vector<std::string_view> in_buffer_;
  // The ledgers of the blocks lines were handed on from, in file order; a
  // null entry marks the start of a file.
  std::deque<std::shared_ptr<BlockLedger>> ledgers_;
  const LineBlock* last_block_ = nullptr;
};

}  // namespace connectors

template <typename T>
class FileSource final : public Source<T> {
 public:
  // `shown` names the file in error texts (the path when empty). Throws
  // std::invalid_argument for a format without decode. A line longer than
  // `max_line_bytes` fails the read.
  FileSource(std::filesystem::path path, TextFormat<T> format, std::uint64_t batch_size, std::string name,
             std::string shown = {}, std::uint64_t max_line_bytes = connectors::LineReader::kDefaultMaxLineBytes);

  void open() override;
  void close() override;
  bool produce(Emitter<T>& out) override;
  // Also ends a read waiting on a pipe.
  void cancel() override {
    Source<T>::cancel();
    reader_.interrupt();
  }
  bool is_bounded() const override { return true; }
  // A read wakes the reader of its batches before it waits.
  bool wakes_owed_before_waiting() const override { return true; }
  std::string name() const override { return name_; }
  // "__file_source_offset__": the offset as 8 bytes, -1 once read to its end.
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

 private:
  bool exhausted_() const noexcept { return !reader_.is_open() || reader_.exhausted(); }
  void emit_final_watermark_(Emitter<T>& out);

  std::filesystem::path path_;
  connectors::LineIntake<T> intake_;
  std::uint64_t batch_size_;
  std::string name_;
  connectors::LineReader reader_;
  bool final_watermark_ = false;
  std::optional<std::int64_t> restored_offset_;
};

template <typename T>
class DirectoryFileSource final : public Source<T> {
 public:
  DirectoryFileSource(std::filesystem::path dir, TextFormat<T> format, std::uint64_t batch_size, std::string name,
                      std::string shown = {},
                      std::uint64_t max_line_bytes = connectors::LineReader::kDefaultMaxLineBytes);

  void open() override;
  void close() override;
  bool produce(Emitter<T>& out) override;
  // Also ends a read waiting for a buffer that lines handed on still hold.
  void cancel() override {
    Source<T>::cancel();
    reader_.interrupt();
  }
  bool is_bounded() const override { return true; }
  bool wakes_owed_before_waiting() const override { return true; }
  std::string name() const override { return name_; }
  // "__directory_file_source_offset__": file index and line count, 8 bytes each.
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

  const std::vector<std::filesystem::path>& files() const noexcept { return files_; }

 private:
  // Opens the file at the index, or moves past the last one.
  void open_current_();
  void advance_();

  std::filesystem::path dir_;
  connectors::LineIntake<T> intake_;
  std::uint64_t batch_size_;
  std::string name_;
  std::string shown_;
  std::vector<std::filesystem::path> files_;
  std::uint64_t file_index_ = 0;
  std::uint64_t line_count_ = 0;
  connectors::LineReader reader_;
  bool final_watermark_ = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> restored_;
};

}  // namespace rivul
