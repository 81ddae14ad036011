#include "connectors/file_2pc_sink.h"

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
  // A failure here shows at the first open of the pending file.
  std::error_code ec;
  state::create_directories_durably(dir_ / "committed", ec);
  if (!ec && create_private_directory(dir_ / "staging").empty()) (void)state::sync_directory(dir_);
  this->recover_legacy_handles("_2pc_pending_");
}

template <typename T>
void FileSink2PC<T>::ensure_pending_open_() {
  if (out_ && out_->is_open()) return;
  pending_path_ = dir_ / "staging" / ("sub" + std::to_string(file_subtask_) + "-pending.tmp");
  out_.emplace(pending_path_.string(), "FileSink2PC");
  // Emptied: what an earlier run left there belongs to no completed checkpoint.
  if (out_->try_open(false, true) != 0) {
    out_.reset();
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
    pending_failed_ = true;
    throw;
  }
}

template <typename T>
std::optional<std::string> FileSink2PC<T>::prepare_commit(std::uint64_t checkpoint) {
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
  const std::filesystem::path staged =
      staging / ("sub" + std::to_string(file_subtask_) + "-" + std::to_string(checkpoint) + ".dat");
  std::error_code ec;
  std::filesystem::rename(pending_path_, staged, ec);
  if (ec) throw std::runtime_error("FileSink2PC::prepare_commit: rename to staging failed: " + ec.message());
  if (const std::error_code sync = state::sync_directory(staging)) {
    throw std::runtime_error("FileSink2PC::prepare_commit: cannot sync " + staging.string() + ": " + sync.message());
  }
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
  const std::filesystem::path committed = dir_ / "committed";
  detail::move_staged_to_committed(staged, committed, "FileSink2PC");
  if (const std::error_code sync = state::sync_directory(committed)) {
    throw std::runtime_error("FileSink2PC::commit: cannot sync " + committed.string() + ": " + sync.message());
  }
  return true;
}

template <typename T>
void FileSink2PC<T>::abort(const std::string& handle) {
  const std::filesystem::path staged = staged_file_of_(handle);
  std::error_code ec;
  std::filesystem::remove(staged, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    throw std::runtime_error("FileSink2PC::abort: remove of staging file failed: " + ec.message());
  }
}

template <typename T>
void FileSink2PC<T>::flush() {
  if (!out_) return;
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

template class FileSink2PC<std::string>;
template class FileSink2PC<sql::Row>;

}  // namespace rivul
