#pragma once

// SQL rows published exactly once per checkpoint as Parquet files. Between
// barriers the rows go into a Parquet file in memory (charged to the job's
// memory budget); at the barrier its bytes are written durably to
//   staging/sub<N>-<C>.parquet   (the handle; through staging/sub<N>-pending.tmp)
// and the commit of checkpoint C moves it to committed/sub<N>-<C>.parquet
// and flushes committed/. A checkpoint without rows publishes a file
// without rows.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "columnar/compression.h"
#include "columnar/io.h"
#include "columnar/parquet/writer.h"
#include "connectors/committing_sink.h"
#include "core/arrow_batcher.h"

namespace rivul {

template <typename T>
class ParquetSink2PC final : public CommittingSink<T, std::string> {
 public:
  // Throws std::invalid_argument for a batcher lacking schema or build.
  ParquetSink2PC(std::filesystem::path dir, ArrowBatcher<T> batcher, std::uint32_t subtask,
                 columnar::Compression::type compression, std::string name);
  ~ParquetSink2PC() override;

  // Drops the in-memory file: its rows belong to no checkpoint.
  void close() override;
  void flush() override { close(); }
  std::string name() const override { return name_; }

 protected:
  void on_open() override;
  void write(const Batch<T>& batch) override;
  std::optional<std::string> prepare_commit(std::uint64_t checkpoint) override;
  bool commit(const std::string& handle) override;
  void abort(const std::string& handle) override;
  std::string serialize(const std::string& handle) const override { return handle; }
  std::string deserialize(std::string_view bytes) const override { return std::string(bytes); }

 private:
  void ensure_pending_open_();
  // Charges the in-memory file's growth to the memory budget.
  void charge_buffer_();
  void release_charge_() noexcept;
  std::filesystem::path staged_file_of_(const std::string& handle) const;

  std::filesystem::path dir_;
  detail::StagingDirectories dirs_;
  ArrowBatcher<T> batcher_;
  std::uint32_t file_subtask_;
  columnar::Compression::type compression_;
  std::string name_;
  std::shared_ptr<columnar::io::BufferOutputStream> buffer_;
  std::unique_ptr<columnar::parquet::arrow::FileWriter> writer_;
  std::uint64_t charged_ = 0;
  std::uint64_t pending_batch_bytes_ = 0;
};

}  // namespace rivul
