/*
 * Encoded lines gather in one pending file per subtask under staging/, and each barrier renames
 * that file after its checkpoint and returns its path as the handle. Commit and abort later find
 * the staged file from the handle alone and pass its bare name to dirs_. Both write and
 * prepare_commit open the pending file on demand, so the first batch after a barrier starts a new
 * one. The line count and the failure mark describe the file open at present and decide whether it
 * may be staged or closed quietly. on_open must come first, because staging works through the
 * directories it opens.
 */
#include "connectors/file_2pc_sink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/durable_file_write.h"
#include "core/private_files.h"
#include "sql/rows/row.h"

namespace rivul {


template <typename T>
FileSink2PC<T>::FileSink2PC(std::filesystem::path dir, TextFormat<T> format, std::uint32_t subtask,
                            std::string name)
    : CommittingSink<T, std::string>(subtask),
      dir_(std::move(dir)),
      format_(std::move(format)),
      file_subtask_(subtask),
      name_(std::move(name)) {
  if (!format_.encode) throw std::invalid_argument("FileSink2PC: TextFormat::encode is required");
}

template <typename T>
void FileSink2PC<T>::on_open() {
  // Opened before old handles are recovered, because commit and abort both work through dirs_.
  dirs_.open(dir_, name_);
  this->recover_legacy_handles("_2pc_pending_");
}

template <typename T>
std::string FileSink2PC<T>::pending_name_() const {
  return "sub" + std::to_string(file_subtask_) + "-pending.tmp";
}

template <typename T>
void FileSink2PC<T>::ensure_pending_open_() {
  // An open file is kept along with its count, so calls for later batches change nothing until a
  // barrier has emptied out_.
  if (out_ && out_->is_open()) return;
  pending_path_ = dir_ / "staging" / pending_name_();
  out_.emplace(pending_name_(), "FileSink2PC", pending_path_.string());
  // Made anew: what an earlier run left there belongs to no completed checkpoint.
  if (const int error = out_->try_open(false, LineFileWriter::Owner::own_private, dirs_.staging()); error != 0) {
    // With out_ empty, flush and close have nothing to do and the next write tries to open again.
    out_.reset();
    if (error == ELOOP) throw std::runtime_error(symbolic_link_refusal(name_, pending_path_.native()));
    throw std::runtime_error("FileSink2PC: cannot open " + pending_path_.string());
  }
  pending_lines_ = 0;
  pending_failed_ = false;
}

template <typename T>
void FileSink2PC<T>::write(const Batch<T>& batch) {
  ensure_pending_open_();
  try {
    for (const Record<T>& record : batch.rows()) {
      out_->write(format_.encode(record.value));
      out_->write("\n");
      ++pending_lines_;
    }
  } catch (...) {
    // The file may now hold part of a batch or half a line, so the mark outlives the exception and
    // makes prepare_commit refuse it. A failed encode counts too.
    pending_failed_ = true;
    throw;
  }
}

template <typename T>
std::optional<std::string> FileSink2PC<T>::prepare_commit(std::uint64_t checkpoint) {
  // A barrier with no lines since the last one stages an empty file, so there is still a handle to
  // return.
  ensure_pending_open_();
  if (pending_failed_) {
    throw std::runtime_error("FileSink2PC::prepare_commit: a write to " + pending_path_.string() +
                             " failed; the file is not staged");
  }
  try {
    // Published later by a rename out of the private staging/ directory.
    out_->set_mode(published_file_mode());
    if (state::state_fsync_enabled()) out_->sync();
    out_->close();
  } catch (...) {
    pending_failed_ = true;
    throw;
  }
  out_.reset();
  const std::filesystem::path staging = dir_ / "staging";
  const std::string name = "sub" + std::to_string(file_subtask_) + "-" + std::to_string(checkpoint) + ".dat";
  // Subtask 3 at checkpoint 17 turns "sub3-pending.tmp" into "sub3-17.dat". Both names are
  // resolved against the open staging/ descriptor, and a file already under the new name is
  // replaced.
  if (::renameat(dirs_.staging(), pending_name_().c_str(), dirs_.staging(), name.c_str()) != 0) {
    throw std::runtime_error(std::string("FileSink2PC::prepare_commit: rename to staging failed: ") +
                             std::strerror(errno));
  }
  // A rename changes the directory, which syncing the file itself does not cover.
  if (state::state_fsync_enabled() && ::fsync(dirs_.staging()) != 0) {
    throw std::runtime_error("FileSink2PC::prepare_commit: cannot sync " + staging.string() + ": " +
                             std::strerror(errno));
  }
  const std::filesystem::path staged = staging / name;
  pending_path_.clear();
  pending_lines_ = 0;
  return staged.string();
}

template <typename T>
std::filesystem::path FileSink2PC<T>::staged_file_of_(const std::string& handle) const {
  // Its own handles, and those of the subtasks whose handles it adopts.
  return detail::staged_file_of(dir_, handle, ".dat", name_, [this](std::uint32_t subtask) {
    return subtask == file_subtask_ || this->owns_subtask(subtask);
  });
}

template <typename T>
bool FileSink2PC<T>::commit(const std::string& handle) {
  const std::filesystem::path staged = staged_file_of_(handle);
  // An error returned here is thrown, so true is reported only once dirs_ has finished without
  // one.
  if (const std::error_code sync = dirs_.commit(staged.filename().native(), "FileSink2PC")) {
    throw std::runtime_error("FileSink2PC::commit: cannot sync " + (dir_ / "committed").string() + ": " +
                             sync.message());
  }
  return true;
}

template <typename T>
void FileSink2PC<T>::abort(const std::string& handle) {
  dirs_.abort(staged_file_of_(handle).filename().native(), "FileSink2PC");
}

template <typename T>
void FileSink2PC<T>::flush() {
  if (!out_) return;
  // A file opened for an empty batch has no lines and is closed without loss. When this throws,
  // out_ stays set for close() to release.
  if (pending_lines_ > 0) {
    throw std::runtime_error("[" + name_ + "] " + std::to_string(pending_lines_) +
                             " line(s) arrived after the last checkpoint barrier; they belong to no checkpoint and "
                             "would never be published");
  }
  out_->close();
  out_.reset();
}

template <typename T>
void FileSink2PC<T>::close() {
  if (!out_) return;
  // The pending file is never published: its lines belong to no checkpoint.
  try {
    out_->close();
  } catch (const std::exception&) {
  }
  out_.reset();
}

// The member bodies are in this file, so another element type needs its own line here to link.
template class FileSink2PC<std::string>;
template class FileSink2PC<sql::Row>;

}  // namespace rivul
