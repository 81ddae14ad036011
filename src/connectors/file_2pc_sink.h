#pragma once

// Text lines published exactly once per checkpoint. Under the base directory:
//   staging/sub<N>-pending.tmp   the lines subtask N received since its last barrier
//   staging/sub<N>-<C>.dat       staged at the barrier of checkpoint C (the handle)
//   committed/sub<N>-<C>.dat     published when checkpoint C commits
// Staging is durable (file and staging/ flushed before the handle is stored)
// and so is publishing (committed/ flushed after the rename), unless
// RIVUL_STATE_FSYNC turns flushing off. staging/ is private to the engine;
// committed files get the mode of ordinary output before they are published.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "connectors/committing_sink.h"
#include "core/text_format.h"
#include "core/line_file_writer.h"

namespace rivul {

template <typename T>
class FileSink2PC final : public CommittingSink<T, std::string> {
 public:
  // Throws std::invalid_argument for a format without encode.
  FileSink2PC(std::filesystem::path dir, TextFormat<T> format, std::uint32_t subtask, std::string name);

  void close() override;
  // Closes a pending file. Lines in it would belong to no checkpoint and
  // never be published: that fails the subtask instead of losing them.
  void flush() override;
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
  // The staged file a handle names; throws unless it is "sub<N>-<C>.dat"
  // directly in this sink's staging/, N this subtask or one of its
  // ownership range.
  std::filesystem::path staged_file_of_(const std::string& handle) const;
  // "sub<N>-pending.tmp".
  std::string pending_name_() const;

  std::filesystem::path dir_;
  TextFormat<T> format_;
  std::uint32_t file_subtask_;
  std::string name_;
  detail::StagingDirectories dirs_;
  std::optional<LineFileWriter> out_;
  std::filesystem::path pending_path_;
  std::uint64_t pending_lines_ = 0;
  // A write to the pending file failed: it must never be staged.
  bool pending_failed_ = false;
};

}  // namespace rivul
