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

}  // namespace connectors

template <typename T>
class FileSource final : public Source<T> {
 public:
  // `shown` names the file in error texts (the path when empty). Throws
  // std::invalid_argument for a format without decode.
  FileSource(std::filesystem::path path, TextFormat<T> format, std::uint64_t batch_size, std::string name,
             std::string shown = {});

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
  TextFormat<T> format_;
  std::uint64_t batch_size_;
  std::string name_;
  connectors::LineReader reader_;
  connectors::BatchLines lines_;
  bool final_watermark_ = false;
  std::optional<std::int64_t> restored_offset_;
};

template <typename T>
class DirectoryFileSource final : public Source<T> {
 public:
  DirectoryFileSource(std::filesystem::path dir, TextFormat<T> format, std::uint64_t batch_size, std::string name,
                      std::string shown = {});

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
  TextFormat<T> format_;
  std::uint64_t batch_size_;
  std::string name_;
  std::string shown_;
  std::vector<std::filesystem::path> files_;
  std::uint64_t file_index_ = 0;
  std::uint64_t line_count_ = 0;
  connectors::LineReader reader_;
  connectors::BatchLines lines_;
  bool final_watermark_ = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> restored_;
};

}  // namespace rivul
