#pragma once

// Bounded sources of Parquet files: one local file read whole, and the
// objects under a prefix of a file system shared among parallel subtasks.
// Files are checked against the batcher's declared schema: only declared
// columns are read, in declared order, each in its declared type or one the
// batcher says it reads, and a missing int64 `event_time` is supplied as
// nulls. The read position is the count of record batches read;
// the reader's batches have a fixed size and never cross a row group, so a
// restore lands on the same rows as long as the files are unchanged.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "columnar/filesystem.h"
#include "columnar/parquet/reader.h"
#include "columnar/record_batch.h"
#include "core/arrow_batcher.h"
#include "operators/source_operator.h"

namespace rivul {

namespace detail {

// A batch of `schema` whose column i is the input's column at indexes[i], or
// an all-null int64 column where indexes[i] is negative.
columnar::Result<std::shared_ptr<columnar::RecordBatch>> batch_in_schema_order(
    const std::shared_ptr<columnar::RecordBatch>& batch, const std::vector<std::int32_t>& indexes,
    const std::shared_ptr<columnar::Schema>& schema);

}  // namespace detail

// Whether the batcher reads a file column of type `found` for a column it
// declares as `declared`; unset, only the declared type itself is read.
using ColumnTypeCheck = std::function<bool(const columnar::DataType& declared, const columnar::DataType& found)>;

template <typename T>
class ParquetSource final : public Source<T> {
 public:
  // Throws std::invalid_argument when the batcher lacks schema or parse.
  ParquetSource(std::filesystem::path path, ArrowBatcher<T> batcher, std::string name,
                ColumnTypeCheck reads = {});
  ~ParquetSource() override;

  void open() override;
  void close() override;
  bool produce(Emitter<T>& out) override;
  bool is_bounded() const override { return true; }
  std::string name() const override { return name_; }
  // "__parquet_source_offset__": batches read, 8 bytes little-endian.
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

 private:
  std::filesystem::path path_;
  ArrowBatcher<T> batcher_;
  std::string name_;
  ColumnTypeCheck reads_;
  std::shared_ptr<columnar::io::RandomAccessFile> input_;
  std::unique_ptr<columnar::parquet::arrow::FileReader> reader_;
  std::shared_ptr<columnar::RecordBatchReader> batch_reader_;
  std::vector<std::int32_t> column_order_;
  // The declared columns in the types the file holds them in.
  std::shared_ptr<columnar::Schema> read_schema_;
  std::uint64_t batches_read_ = 0;
};

using FileSystemFactory = std::function<std::shared_ptr<columnar::fs::FileSystem>()>;

// A new local file system at every call.
FileSystemFactory local_parquet_filesystem();

template <typename T>
class MultiObjectParquetSource final : public Source<T> {
 public:
  struct Options {
    std::string prefix;
    bool recursive = true;
    std::string suffix = ".parquet";
    std::uint32_t subtask_idx = 0;
    std::uint32_t parallelism = 1;
    bool fail_if_empty = false;
  };

  // Throws std::invalid_argument for a missing factory or prefix, a subtask
  // outside the parallelism, or a batcher lacking schema or parse.
  MultiObjectParquetSource(FileSystemFactory fs_factory, Options options, ArrowBatcher<T> batcher,
                           std::string name, ColumnTypeCheck reads = {});
  ~MultiObjectParquetSource() override;

  void open() override;
  void close() override { close_current_(); }
  bool produce(Emitter<T>& out) override;
  bool is_bounded() const override { return true; }
  std::string name() const override { return name_; }
  // "__multi_parquet_source_offset__": batches read across this subtask's
  // objects, batches read from the current object (8 bytes each,
  // little-endian), then that object's path. A restore goes back into the
  // named object, so objects added to the listing meanwhile never move the
  // position; a value of the count alone is skipped across objects.
  void snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId checkpoint) override;
  bool restore_offset(StateBackend& backend, OperatorId op) override;

 private:
  std::vector<std::string> list_assigned_files_();
  void open_next_reader_();
  std::shared_ptr<columnar::RecordBatch> next_batch_();
  void close_current_();

  FileSystemFactory fs_factory_;
  Options options_;
  ArrowBatcher<T> batcher_;
  std::string name_;
  ColumnTypeCheck reads_;
  std::shared_ptr<columnar::fs::FileSystem> fs_;
  std::vector<std::string> files_;
  std::size_t next_file_ = 0;
  std::shared_ptr<columnar::io::RandomAccessFile> input_;
  std::unique_ptr<columnar::parquet::arrow::FileReader> reader_;
  std::shared_ptr<columnar::RecordBatchReader> batch_reader_;
  std::vector<std::int32_t> column_order_;
  std::shared_ptr<columnar::Schema> read_schema_;
  std::uint64_t batches_read_ = 0;
  std::string current_object_;
  std::uint64_t batches_in_object_ = 0;
  std::optional<std::pair<std::string, std::uint64_t>> restored_object_;
};

// A multi-object source over the ".parquet" files directly in a local
// directory; null when `path` is no directory. Throws std::runtime_error for
// a directory without parts whose committed/ holds them instead.
template <typename T>
std::shared_ptr<Source<T>> make_local_parquet_directory_source(const std::string& path, std::uint32_t subtask_idx,
                                                               std::uint32_t parallelism, ArrowBatcher<T> batcher,
                                                               const std::string& name, ColumnTypeCheck reads = {});

}  // namespace rivul
