#pragma once

// Bounded sources of text lines: one file, or every regular file of a
// directory in name order. Each line becomes at most one record through a
// text format; the read position is operator state, saved at every barrier,
// so a restored job goes on after the last line read before it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connectors/line_reader.h"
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

// What a line source does with each line it reads: decodes it at once, or
// keeps it for a batch decode; decodes a line longer than the read buffer
// alone, in a batch of its own; and accounts for every malformed line (one
// the format gives no record that is not blank): counted in
// rivul_source_malformed_lines_total, sent to the dead-letter queue the job
// configured, the first of each file logged as a warning with its number.
template <typename T>
class LineIntake {
 public:
  // Throws std::invalid_argument "<cls>: TextFormat::decode is required".
  LineIntake(TextFormat<T> format, std::string kind, const char* cls);

  // At open: the metrics and the dead-letter queue of the stage.
  void bind(RuntimeContext* ctx);
  // A file begins: its first malformed line is logged.
  void start_file() noexcept {
    warned_ = false;
    new_file_ = true;
  }
  enum class Taken {
    line,      // decoded, or kept for the batch
    alone,     // a long line, decoded in the batch it ends
    deferred,  // a long line left in the reader for the next batch, which ends this one
  };
  // The line just read from `reader`.
  Taken take(LineReader& reader, std::string_view line, Batch<T>& batch);
  // Decodes the lines kept for the batch.
  void finish(LineReader& reader, Batch<T>& batch);
  // A batch for the lines to come.
  Batch<T> new_batch(std::uint64_t batch_size) const;

  std::uint64_t malformed_lines() const noexcept { return malformed_; }

 private:
  void rejected_(std::string_view line, std::uint64_t number, const std::string& shown);

  // Where the kept lines of one file begin. Only the first file a source
  // reads may have been sought, and then it is the only one: the reader
  // gives the line numbers.
  struct KeptFile {
    std::size_t first_index;
    std::uint64_t first_read;
    std::string shown;
  };

  TextFormat<T> format_;
  std::string kind_;
  BatchLines lines_;
  std::vector<KeptFile> kept_files_;
  bool new_file_ = true;
  RuntimeContext* ctx_ = nullptr;
  Counter* counter_ = nullptr;
  std::uint64_t malformed_ = 0;
  bool warned_ = false;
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
  bool is_bounded() const override { return true; }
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
