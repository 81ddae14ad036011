#pragma once

// A directory of Parquet part files, one series per subtask. A part holds
// the rows between two barriers (or a flush, or the close) and is published
// under its final name when it is finished, so delivery is at least once: a
// restart from an earlier checkpoint writes the later rows again. Part names
// carry the subtask and a token of the run, so runs and subtasks never
// collide; at open a subtask clears its own stale parts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "columnar/compression.h"
#include "columnar/filesystem.h"
#include "columnar/io.h"
#include "columnar/parquet/writer.h"
#include "connectors/parquet_source.h"
#include "core/arrow_batcher.h"
#include "operators/sink_operator.h"

namespace rivul {

template <typename T>
class ParquetRollingSink final : public Sink<T> {
 public:
  struct Options {
    std::string dir;
    std::uint32_t subtask_index = 0;
    std::uint32_t parallelism = 1;
    columnar::Compression::type compression = columnar::Compression::ZSTD;
  };

  // Throws std::invalid_argument for a missing factory or dir, or a batcher
  // lacking schema or build.
  ParquetRollingSink(FileSystemFactory fs_factory, Options options, ArrowBatcher<T> batcher, std::string name);
  // An open part is aborted and its in-progress file removed.
  ~ParquetRollingSink() override;

  void open() override;
  void close() override { finish_part_(); }
  void on_data(const Batch<T>& batch) override;
  void on_barrier(CheckpointBarrier) override { finish_part_(); }
  void flush() override { finish_part_(); }
  std::string name() const override { return name_; }

  // "sub<N>-<run token>-<sequence, 6 digits at least>.parquet".
  static std::string part_name(std::uint32_t subtask, std::string_view run_token, std::uint64_t seq);
  // The subtask of a part name (".inprogress" allowed), nothing for others.
  static std::optional<std::uint32_t> part_subtask(std::string_view name);
  static std::string basename_(std::string_view path);
  // Microseconds since the epoch (14 hex digits at least), then 4 random ones.
  static std::string make_run_token_();

 private:
  enum class PublishMode { direct, rename, copy };

  void clear_parts_(bool all);
  void ensure_part_open_();
  void finish_part_();
  std::string write_path_() const;

  FileSystemFactory fs_factory_;
  Options options_;
  ArrowBatcher<T> batcher_;
  std::string name_;
  std::shared_ptr<columnar::fs::FileSystem> fs_;
  PublishMode publish_mode_ = PublishMode::rename;
  bool fsync_ = false;
  std::string run_token_;
  std::uint64_t next_seq_ = 0;
  std::string part_path_;
  std::shared_ptr<columnar::io::OutputStream> stream_;
  std::unique_ptr<columnar::parquet::arrow::FileWriter> writer_;
};

// A rolling sink on the local file system over the absolute, normal form of
// `path`.
template <typename T>
std::shared_ptr<Sink<T>> make_local_parquet_rolling_sink(const std::string& path, std::uint32_t subtask_index,
                                                         std::uint32_t parallelism, ArrowBatcher<T> batcher,
                                                         std::string name);

}  // namespace rivul
