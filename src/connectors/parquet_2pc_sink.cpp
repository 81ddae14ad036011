/*
 * Gathers rows into one Parquet file in memory and hands it over in two phases. write() opens the
 * writer when the first rows arrive and adds batches to it; prepare_commit() closes it, stages the
 * bytes on disk and returns the staged path as the handle, which commit() and abort() later
 * resolve through staged_file_of_(). on_open() must come before prepare_commit(), which writes
 * through the directories it opens. The memory charge follows the buffer, so each path that drops
 * the buffer also releases the charge.
 */
#include "connectors/parquet_2pc_sink.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <utility>

#include "columnar/parquet/properties.h"
#include "core/durable_file_write.h"
#include "core/stream_element.h"
#include "core/private_files.h"
#include "memory/memory_budget.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"

namespace rivul {

template <typename T>
ParquetSink2PC<T>::ParquetSink2PC(std::filesystem::path dir, ArrowBatcher<T> batcher, std::uint32_t subtask,
                                  columnar::Compression::type compression, std::string name)
    : CommittingSink<T, std::string>(subtask),
      dir_(std::move(dir)),
      batcher_(std::move(batcher)),
      file_subtask_(subtask),
      compression_(compression),
      name_(std::move(name)) {
  // Checked once here, because the later calls use both callables unguarded; only the pointers
  // they return are tested again.
  if (!batcher_.schema || !batcher_.build) {
    throw std::invalid_argument("ParquetSink2PC: ArrowBatcher must have both schema and build set");
  }
}

template <typename T>
ParquetSink2PC<T>::~ParquetSink2PC() {
  release_charge_();
}

template <typename T>
void ParquetSink2PC<T>::on_open() {
  dirs_.open(dir_, name_);
  this->recover_legacy_handles("_2pc_pending_");
}

// A set writer_ means a file is open. It is assigned last, so after a failed step the next call
// starts over with a new buffer.
template <typename T>
void ParquetSink2PC<T>::ensure_pending_open_() {
  if (writer_) return;
  auto buffer = columnar::io::BufferOutputStream::Create(65536);
  if (!buffer.ok()) throw std::runtime_error("ParquetSink2PC: alloc buffer: " + buffer.status().ToString());
  buffer_ = std::move(*buffer);
  auto properties = columnar::parquet::WriterProperties::Builder().compression(compression_)->build();
  // Stores the Arrow schema in the file metadata, so Arrow readers can restore the original column
  // types.
  auto arrow_properties = columnar::parquet::ArrowWriterProperties::Builder().store_schema()->build();
  const std::shared_ptr<columnar::Schema> schema = batcher_.schema();
  if (!schema) throw std::runtime_error("ParquetSink2PC: open writer: the batcher gave no schema");
  auto writer = columnar::parquet::arrow::FileWriter::Open(*schema, columnar::default_memory_pool(), buffer_,
                                                            std::move(properties), std::move(arrow_properties));
  if (!writer.ok()) throw std::runtime_error("ParquetSink2PC: open writer: " + writer.status().ToString());
  writer_ = std::move(*writer);
  charge_buffer_();
}

// Charges only growth. With 100 bytes charged, 80 held in batches and 50 written, held is 130, so
// 30 more are acquired; a later held of 90 changes nothing. charged_ moves only after acquire()
// returns, so a throw there leaves it equal to what was really acquired.
template <typename T>
void ParquetSink2PC<T>::charge_buffer_() {
  const RuntimeContext* ctx = this->context();
  if (ctx == nullptr || !ctx->memory_budget || !buffer_) return;
  const auto size = buffer_->Tell();
  // The writer holds the batches of an unfinished row group besides the bytes it wrote.
  const std::uint64_t held = pending_batch_bytes_ + (size.ok() ? std::uint64_t(*size) : 0);
  if (held <= charged_) return;
  const std::uint64_t grow = held - charged_;
  ctx->memory_budget->acquire(grow, MemoryCategory::Arrow);  // throws past the budget
  charged_ += grow;
}

// Zeroing both counters makes repeated calls harmless and lets the next file count from zero. The
// destructor and the error paths rely on that.
template <typename T>
void ParquetSink2PC<T>::release_charge_() noexcept {
  const RuntimeContext* ctx = this->context();
  if (charged_ != 0 && ctx != nullptr && ctx->memory_budget) ctx->memory_budget->release(charged_, MemoryCategory::Arrow);
  charged_ = 0;
  pending_batch_bytes_ = 0;
}

template <typename T>
void ParquetSink2PC<T>::write(const Batch<T>& batch) {
  if (batch.empty()) return;
  ensure_pending_open_();
  const std::shared_ptr<columnar::RecordBatch> arrow = batcher_.build(batch);
  if (!arrow) throw std::runtime_error("ParquetSink2PC: ArrowBatcher.build returned null");
  if (auto st = writer_->WriteRecordBatch(*arrow); !st.ok()) {
    throw std::runtime_error("ParquetSink2PC::write: WriteRecordBatch: " + st.ToString());
  }
  pending_batch_bytes_ += arrow_retained_bytes(arrow);
  charge_buffer_();
}

template <typename T>
std::optional<std::string> ParquetSink2PC<T>::prepare_commit(std::uint64_t checkpoint) {
  // Without rows since the last barrier there is no writer yet, and the Close() and Finish() below
  // need one.
  ensure_pending_open_();
  // Close() writes the Parquet footer into the buffer, so it has to precede Finish(). The writer
  // is dropped before the status is tested, so a failure leaves no half-closed writer behind.
  const columnar::Status closed = writer_->Close();
  writer_.reset();
  if (!closed.ok()) {
    buffer_.reset();
    release_charge_();
    throw std::runtime_error("ParquetSink2PC: close writer: " + closed.ToString());
  }
  auto bytes = buffer_->Finish();
  buffer_.reset();
  if (!bytes.ok()) {
    release_charge_();
    throw std::runtime_error("ParquetSink2PC: finish buffer: " + bytes.status().ToString());
  }
  charge_buffer_();
  const std::filesystem::path staging = dir_ / "staging";
  const std::string sub = "sub" + std::to_string(file_subtask_);
  // Subtask 3 at checkpoint 42 gives "sub3-42.parquet", written through "sub3-pending.tmp".
  const std::string name = sub + "-" + std::to_string(checkpoint) + ".parquet";
  try {
    state::detail::write_fsync_rename_at(dirs_.staging(), name, sub + "-pending.tmp",
                                         reinterpret_cast<const std::byte*>((*bytes)->data()),
                                         std::size_t((*bytes)->size()), staging);
  } catch (...) {
    release_charge_();
    throw;
  }
  release_charge_();
  // Published later by a rename out of the private staging/ directory.
  (void)::fchmodat(dirs_.staging(), name.c_str(), static_cast<mode_t>(published_file_mode()), 0);
  return (staging / name).string();
}

template <typename T>
std::filesystem::path ParquetSink2PC<T>::staged_file_of_(const std::string& handle) const {
  // Its own handles, and those of the subtasks whose handles it adopts.
  return detail::staged_file_of(dir_, handle, ".parquet", name_, [this](std::uint32_t subtask) {
    return subtask == file_subtask_ || this->owns_subtask(subtask);
  });
}

template <typename T>
bool ParquetSink2PC<T>::commit(const std::string& handle) {
  // A failed flush of committed/ is not the commit's: the file is in place.
  (void)dirs_.commit(staged_file_of_(handle).filename().native(), "ParquetSink2PC");
  return true;
}

template <typename T>
void ParquetSink2PC<T>::abort(const std::string& handle) {
  dirs_.abort(staged_file_of_(handle).filename().native(), "ParquetSink2PC");
}

template <typename T>
void ParquetSink2PC<T>::close() {
  // The status is ignored because the bytes are thrown away; the writer goes first since closing
  // it still writes to the buffer.
  if (writer_) (void)writer_->Close();
  writer_.reset();
  buffer_.reset();
  release_charge_();
}

// The member bodies live in this source file, so another element type needs its own instantiation
// here.
template class ParquetSink2PC<sql::Row>;

}  // namespace rivul
