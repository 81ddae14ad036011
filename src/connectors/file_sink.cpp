/*
 * Each record becomes one line, written straight to the target or, when overwriting, to a staging
 * file beside it that flush renames over the target. The opening call decides whether earlier
 * content is emptied or continued. Two flags link the later calls: an error in writing bars
 * publishing, and a finished publish is not repeated until the sink is opened again. Closing
 * without a flush therefore leaves an overwrite target as it was.
 */
#include "connectors/file_sink.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/durable_file_write.h"
#include "core/permanent_error.h"
#include "core/private_files.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"

namespace rivul {

namespace {

// The suffix joins the file name, so "out/a.txt" gives "out/a.txt.staging". Staying in one
// directory lets the later rename replace the target in a single step.
std::filesystem::path staging_path_of(const std::filesystem::path& target) {
  std::filesystem::path staging = target;
  staging += ".staging";
  return staging;
}

}  // namespace

// writer_ is built from path_, overwrite_ and shown_, so these must stay declared before it in the
// class.
template <typename T>
FileSink<T>::FileSink(std::filesystem::path path, TextFormat<T> format, bool append, std::string name, bool overwrite,
                      std::string shown)
    : path_(std::move(path)),
      format_(std::move(format)),
      append_(append),
      name_(std::move(name)),
      overwrite_(overwrite),
      shown_(shown.empty() ? path_.string() : std::move(shown)),
      writer_(overwrite_ ? staging_path_of(path_).string() : path_.string(), "FileSink",
              overwrite_ ? shown_ + ".staging" : shown_) {
  if (!format_.encode) throw std::invalid_argument("FileSink: TextFormat::encode is required");
  if (append_ && overwrite_) throw std::invalid_argument("FileSink: append and overwrite are mutually exclusive");
}

template <typename T>
void FileSink<T>::open() {
  const RuntimeContext* ctx = this->context();
  // No context, or a checkpoint id of 0, counts as a fresh start.
  const bool restoring = ctx != nullptr && ctx->restore_from_checkpoint_id != 0;
  const std::string shown_write = overwrite_ ? shown_ + ".staging" : shown_;
  int error = 0;
  if (overwrite_) {
    const std::filesystem::path staging(writer_.path());
    std::error_code ec;
    if (restoring) {
      // A restored run goes on with the staging file of the run it replaces,
      // or with a copy of the target when that run left none.
      std::error_code staging_ec;
      std::error_code target_ec;
      // symlink_status looks at the entry itself, so even a dangling link counts as present and is
      // left for try_open to deal with.
      if (!std::filesystem::exists(std::filesystem::symlink_status(staging, staging_ec)) &&
          std::filesystem::exists(path_, target_ec)) {
        std::filesystem::copy_file(path_, staging, ec);
        if (ec) throw std::runtime_error("FileSink: cannot copy " + shown_ + " to " + shown_write + ": " + ec.message());
      }
      error = writer_.try_open(true, LineFileWriter::Owner::own_private);
    } else {
      error = writer_.try_open(false, LineFileWriter::Owner::own_private);
    }
  } else {
    // A restored run adds to the target even without append, since emptying it would lose the
    // lines written before the checkpoint.
    error = writer_.try_open(append_ || restoring);
  }
  if (error == ELOOP && overwrite_) throw std::runtime_error(symbolic_link_refusal(name_, shown_write));
  if (error != 0) throw_path_error("FileSink: cannot open " + shown_write, error);
  published_ = false;
  failed_ = false;
}

template <typename T>
void FileSink<T>::on_data(const Batch<T>& batch) {
  try {
    for (const Record<T>& record : batch.rows()) {
      writer_.write(format_.encode(record.value));
      writer_.write("\n");
    }
  } catch (...) {
    failed_ = true;
    throw;
  }
}

template <typename T>
void FileSink<T>::flush() {
  try {
    writer_.flush();
  } catch (...) {
    failed_ = true;
    throw;
  }
  // Once published, the staging file is gone, and a second rename would fail.
  if (overwrite_ && !published_) publish_();
}

template <typename T>
void FileSink<T>::publish_() {
  const std::string shown_write = shown_ + ".staging";
  if (failed_) {
    throw std::runtime_error("FileSink overwrite: cannot publish " + shown_write + " -> " + shown_ +
                             ": a write to it failed");
  }
  // After a rename that failed the writer is already closed, so another flush goes straight to the
  // rename.
  if (writer_.is_open()) {
    try {
      // The content is synced before the rename, or a crash could leave the target's name on
      // incomplete data.
      if (state::state_fsync_enabled()) writer_.sync();
      writer_.set_mode(published_file_mode());
      writer_.close();
    } catch (...) {
      failed_ = true;
      throw;
    }
  }
  std::error_code ec;
  std::filesystem::rename(writer_.path(), path_, ec);
  if (ec) {
    throw std::runtime_error("FileSink overwrite: cannot publish " + shown_write + " -> " + shown_ + ": " +
                             ec.message());
  }
  published_ = true;
  // A bare name such as "out.txt" has no parent path, so the current directory is synced.
  const std::filesystem::path parent = path_.has_parent_path() ? path_.parent_path() : std::filesystem::path(".");
  // Best effort, as for every durable write: the new content is complete.
  (void)state::sync_directory(parent);
}

template <typename T>
void FileSink<T>::close() {
  writer_.close();
}

template class FileSink<std::string>;
template class FileSink<sql::Row>;

}  // namespace rivul
