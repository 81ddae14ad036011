#include "connectors/file_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "connectors/source_offset.h"
#include "runtime/base/emitter.h"
#include "sql/rows/row.h"
#include "state/state_backend.h"

namespace rivul {

using connectors::get_u64_le;
using connectors::load_position;
using connectors::put_u64_le;

namespace {

constexpr std::string_view kFileOffsetKey = "__file_source_offset__";
constexpr std::string_view kDirectoryOffsetKey = "__directory_file_source_offset__";

// A batch's records are reserved at once, up to a bound: a large batch size
// is a limit, not a promise of that many lines.
std::size_t reserved_records(std::uint64_t batch_size) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(batch_size, 4096));
}

// A batch for the lines to come: reserved for lines decoded one by one.
template <typename T>
Batch<T> new_batch(const TextFormat<T>& format, std::uint64_t batch_size) {
  Batch<T> batch;
  if (!format.decode_batch) batch.records.reserve(reserved_records(batch_size));
  return batch;
}

// One line read: decoded at once, or kept for the whole batch.
template <typename T>
void take_line(const TextFormat<T>& format, connectors::BatchLines& lines, Batch<T>& batch, std::string_view line) {
  if (format.decode_batch) {
    lines.add(line);
    return;
  }
  // A line the format rejects still counts against the batch size.
  if (std::optional<T> value = format.decode(line)) batch.emplace(std::move(*value));
}

// The kept lines: one batch when the format takes them all, else decoded one
// by one.
template <typename T>
void decode_kept(const TextFormat<T>& format, connectors::BatchLines& lines, Batch<T>& batch) {
  if (lines.empty()) return;
  const std::span<const std::string_view> views = lines.views();
  if (auto whole = format.decode_batch(views)) {
    batch = std::move(*whole);
  } else {
    batch.records.reserve(views.size());
    for (std::string_view line : views) {
      if (std::optional<T> value = format.decode(line)) batch.emplace(std::move(*value));
    }
  }
  lines.clear();
}

}  // namespace

std::span<const std::string_view> connectors::BatchLines::views() {
  views_.clear();
  views_.reserve(ends_.size());
  std::size_t begin = 0;
  for (const std::size_t end : ends_) {
    views_.emplace_back(text_.data() + begin, end - begin);
    begin = end;
  }
  return views_;
}

// ----------------------------------------------------------------- FileSource

template <typename T>
FileSource<T>::FileSource(std::filesystem::path path, TextFormat<T> format, std::uint64_t batch_size,
                          std::string name, std::string shown)
    : path_(std::move(path)),
      format_(std::move(format)),
      batch_size_(batch_size),
      name_(std::move(name)),
      reader_("FileSource", shown.empty() ? path_.string() : std::move(shown)) {
  if (!format_.decode) throw std::invalid_argument("FileSource: TextFormat::decode is required");
}

template <typename T>
void FileSource<T>::open() {
  if (reader_.open(path_) != 0) throw std::runtime_error("FileSource: cannot open " + reader_.shown());
  if (restored_offset_) reader_.seek(*restored_offset_);
}

template <typename T>
void FileSource<T>::close() {
  reader_.close();
}

template <typename T>
void FileSource<T>::emit_final_watermark_(Emitter<T>& out) {
  if (final_watermark_) return;
  final_watermark_ = true;
  (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
}

template <typename T>
bool FileSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled()) return false;
  if (exhausted_()) {
    emit_final_watermark_(out);
    return false;
  }
  Batch<T> batch = new_batch(format_, batch_size_);
  std::string_view line;
  for (std::uint64_t n = 0; n < batch_size_; ++n) {
    if (!reader_.next(line)) break;
    take_line(format_, lines_, batch, line);
  }
  decode_kept(format_, lines_, batch);
  if (!batch.empty()) (void)out.emit_data(std::move(batch));
  if (exhausted_()) {
    emit_final_watermark_(out);
    return false;
  }
  return true;
}

template <typename T>
void FileSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  const std::int64_t offset = exhausted_() ? -1 : reader_.offset();
  char bytes[8];
  put_u64_le(bytes, static_cast<std::uint64_t>(offset));
  backend.put(op, StateBackend::prefix_operator_key_(kFileOffsetKey), std::string_view(bytes, 8));
}

template <typename T>
bool FileSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = load_position(backend, op, kFileOffsetKey);
  if (!value || value->size() < 8) return false;
  restored_offset_ = static_cast<std::int64_t>(get_u64_le(value->data()));
  return true;
}

// -------------------------------------------------------- DirectoryFileSource

template <typename T>
DirectoryFileSource<T>::DirectoryFileSource(std::filesystem::path dir, TextFormat<T> format,
                                            std::uint64_t batch_size, std::string name, std::string shown)
    : dir_(std::move(dir)),
      format_(std::move(format)),
      batch_size_(batch_size),
      name_(std::move(name)),
      shown_(shown.empty() ? dir_.string() : std::move(shown)),
      reader_("DirectoryFileSource", shown_) {
  if (!format_.decode) throw std::invalid_argument("DirectoryFileSource: TextFormat::decode is required");
}

template <typename T>
void DirectoryFileSource<T>::open() {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir_, ec)) {
    throw std::runtime_error("DirectoryFileSource: not a directory: " + shown_);
  }
  files_.clear();
  // A listing that fails is no empty directory: the job would end at once
  // as if it had read everything.
  auto fail_listing = [&](const std::error_code& e) {
    throw std::runtime_error("DirectoryFileSource: cannot read " + shown_ + ": " + e.message());
  };
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) fail_listing(ec);
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) fail_listing(ec);
    std::error_code type_ec;
    // Links are followed; an entry whose type cannot be told is left out.
    if (it->is_regular_file(type_ec) && !type_ec) files_.push_back(it->path());
  }
  if (ec) fail_listing(ec);
  std::sort(files_.begin(), files_.end());

  std::uint64_t skip = 0;
  file_index_ = 0;
  if (restored_) {
    file_index_ = restored_->first;
    skip = restored_->second;
    if (file_index_ > files_.size() || (file_index_ == files_.size() && skip != 0)) {
      throw std::runtime_error("DirectoryFileSource: the restored position (file " + std::to_string(file_index_) +
                               ", line " + std::to_string(skip) + ") lies past the " +
                               std::to_string(files_.size()) + " file(s) of " + shown_);
    }
  }
  line_count_ = 0;
  open_current_();
  std::string_view line;
  while (line_count_ < skip && reader_.next(line)) ++line_count_;
}

template <typename T>
void DirectoryFileSource<T>::open_current_() {
  if (file_index_ >= files_.size()) return;
  const std::filesystem::path& file = files_[file_index_];
  const std::string shown = (std::filesystem::path(shown_) / file.filename()).string();
  if (const int error = reader_.open(file, shown); error != 0) {
    throw std::runtime_error("DirectoryFileSource: cannot read " + shown + ": " + std::strerror(error));
  }
}

template <typename T>
void DirectoryFileSource<T>::advance_() {
  reader_.close();
  ++file_index_;
  line_count_ = 0;
  open_current_();
}

template <typename T>
void DirectoryFileSource<T>::close() {
  reader_.close();
}

template <typename T>
bool DirectoryFileSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled()) return false;
  Batch<T> batch = new_batch(format_, batch_size_);
  std::uint64_t read = 0;
  std::string_view line;
  while (read < batch_size_ && reader_.is_open()) {
    if (!reader_.next(line)) {
      advance_();
      continue;
    }
    take_line(format_, lines_, batch, line);
    ++line_count_;
    ++read;
  }
  decode_kept(format_, lines_, batch);
  if (!batch.empty()) (void)out.emit_data(std::move(batch));
  if (!reader_.is_open()) {
    if (!final_watermark_) {
      final_watermark_ = true;
      (void)out.emit_watermark(Watermark{Watermark::kEndOfInput, false});
    }
    return false;
  }
  return true;
}

template <typename T>
void DirectoryFileSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  char bytes[16];
  put_u64_le(bytes, file_index_);
  put_u64_le(bytes + 8, line_count_);
  backend.put(op, StateBackend::prefix_operator_key_(kDirectoryOffsetKey), std::string_view(bytes, 16));
}

template <typename T>
bool DirectoryFileSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = load_position(backend, op, kDirectoryOffsetKey);
  if (!value || value->size() < 16) return false;
  restored_.emplace(get_u64_le(value->data()), get_u64_le(value->data() + 8));
  return true;
}

template class FileSource<std::string>;
template class FileSource<sql::Row>;
template class DirectoryFileSource<std::string>;
template class DirectoryFileSource<sql::Row>;

}  // namespace rivul
