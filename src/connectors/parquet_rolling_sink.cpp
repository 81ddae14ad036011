/*
 * Writes batches to a series of Parquet part files, with at most one part open at a time. open()
 * has to run first: it creates the file system, picks the publish mode, clears stale parts and
 * sets the run token that part names use. on_data() then opens a part on demand, and
 * finish_part_(), reached from barrier, flush and close, completes it and gives it its final name.
 * A set writer_ marks an open part, and part_path_ holds its final path until it is published.
 */
#include "connectors/parquet_rolling_sink.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "columnar/parquet/properties.h"
#include "core/durable_file_write.h"
#include "core/permanent_error.h"
#include "core/secret_token.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row.h"

namespace rivul {

namespace {

[[noreturn]] void rolling_sink_fail(const std::string& text) { throw std::runtime_error("ParquetRollingSink: " + text); }

// part_subtask() compares against 11, the length of this suffix; change the two together.
constexpr std::string_view kInProgress = ".inprogress";
constexpr std::string_view kParquet = ".parquet";

// The do-while gives zero one digit. Padding only widens: 0x2f with 4 digits becomes "002f", while
// a longer value keeps all its digits.
std::string hex_padded(std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  if (int(out.size()) < digits) out.insert(0, std::size_t(digits) - out.size(), '0');
  return out;
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

template <typename T>
ParquetRollingSink<T>::ParquetRollingSink(FileSystemFactory fs_factory, Options options, ArrowBatcher<T> batcher,
                                          std::string name)
    : fs_factory_(std::move(fs_factory)),
      options_(std::move(options)),
      batcher_(std::move(batcher)),
      name_(std::move(name)) {
  if (!fs_factory_) throw std::invalid_argument("ParquetRollingSink: filesystem factory is required");
  // Tested before the trailing slashes go. The loop stops at one character, so "out//" becomes
  // "out" and "/" stays.
  if (options_.dir.empty()) throw std::invalid_argument("ParquetRollingSink: dir is required");
  while (options_.dir.size() > 1 && options_.dir.back() == '/') options_.dir.pop_back();
  if (!batcher_.schema || !batcher_.build) {
    throw std::invalid_argument("ParquetRollingSink: ArrowBatcher must have both schema and build set");
  }
}

// The writer goes before the stream it writes to. stream_ is null once a part was finished, so
// published parts are not touched. Direct mode has no separate in-progress file to delete.
// Exceptions are swallowed because one leaving a destructor would end the process.
template <typename T>
ParquetRollingSink<T>::~ParquetRollingSink() {
  try {
    writer_.reset();
    if (stream_) {
      (void)stream_->Abort();
      stream_.reset();
      if (publish_mode_ != PublishMode::direct && fs_) (void)fs_->DeleteFile(part_path_ + std::string(kInProgress));
    }
  } catch (...) {
  }
}

// Sequence 42 becomes "000042", and 1234567 keeps its seven digits. part_subtask() parses this
// layout, so a change here needs one there, or old parts are no longer recognized at open.
template <typename T>
std::string ParquetRollingSink<T>::part_name(std::uint32_t subtask, std::string_view run_token, std::uint64_t seq) {
  std::string number = std::to_string(seq);
  if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
  return "sub" + std::to_string(subtask) + "-" + std::string(run_token) + "-" + number + std::string(kParquet);
}

// Strict on purpose of its use: clear_parts_() may delete whatever this accepts, so a name that
// deviates anywhere from part_name()'s layout yields nothing.
template <typename T>
std::optional<std::uint32_t> ParquetRollingSink<T>::part_subtask(std::string_view name) {
  if (name.size() >= 11 && ends_with(name, kInProgress)) name.remove_suffix(kInProgress.size());
  if (!ends_with(name, kParquet) || name.substr(0, 3) != "sub") return std::nullopt;
  // The subtraction cannot wrap: no name shorter than 11 characters both starts with "sub" and
  // ends in ".parquet".
  std::string_view body = name.substr(3, name.size() - 3 - kParquet.size());
  std::size_t digits = 0;
  while (digits < body.size() && body[digits] >= '0' && body[digits] <= '9') ++digits;
  // part_name() writes no leading zeros, so "sub07-" is refused while "sub0-" passes. Ten digits
  // cover every 32-bit number and keep stoull from overflowing.
  if (digits == 0 || digits > 10 || (digits > 1 && body[0] == '0')) return std::nullopt;
  const std::uint64_t subtask = std::stoull(std::string(body.substr(0, digits)));
  // 4294967295 is the last number accepted; without this test 4294967296 would be cut to 0 by the
  // cast below.
  if (subtask >= (std::uint64_t{1} << 32)) return std::nullopt;
  body.remove_prefix(digits);
  // After the number come a dash at 0, the 18 token digits at 1 to 18, a dash at 19 and six or
  // more sequence digits from 20. The size test goes first so that the indexing stays in range.
  if (body.size() < 1 + 18 + 1 + 6 || body[0] != '-' || body[19] != '-') return std::nullopt;
  for (std::size_t i = 1; i < 19; ++i) {
    const char c = body[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  for (std::size_t i = 20; i < body.size(); ++i) {
    if (body[i] < '0' || body[i] > '9') return std::nullopt;
  }
  return static_cast<std::uint32_t>(subtask);
}

// A path without a slash is returned whole; one ending in a slash gives an empty name.
template <typename T>
std::string ParquetRollingSink<T>::basename_(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

template <typename T>
std::string ParquetRollingSink<T>::make_run_token_() {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::array<std::byte, 2> random{};
  fill_random_bytes(random);
  // The first byte is the low one: 0x34 and 0x12 give 0x1234. Two runs started in the same
  // microsecond thus still differ unless these 16 bits match too.
  const std::uint64_t low16 =
      std::to_integer<std::uint64_t>(random[0]) | (std::to_integer<std::uint64_t>(random[1]) << 8);
  // 14 hex digits last for about 2,283 years of microseconds, so the token keeps the 18 characters
  // part_subtask() expects, and tokens sort by start time.
  return hex_padded(static_cast<std::uint64_t>(micros), 14) + hex_padded(low16, 4);
}

template <typename T>
void ParquetRollingSink<T>::open() {
  fs_ = fs_factory_();
  if (!fs_) rolling_sink_fail("filesystem factory returned null");
  const std::string type = fs_->type_name();
  // An S3 object becomes visible only once its upload completes, so it is written under its final
  // name. Local and webhdfs parts are renamed when finished; other file systems get a copy
  // followed by a delete.
  publish_mode_ = type == "s3" ? PublishMode::direct
                  : (type == "local" || type == "webhdfs") ? PublishMode::rename
                                                           : PublishMode::copy;
  fsync_ = type == "local" && state::state_fsync_enabled();
  // A failed lookup is passed over here; only a path known to be a plain file stops the sink.
  if (auto info = fs_->GetFileInfo(options_.dir); info.ok() && info->IsFile()) {
    rolling_sink_fail(options_.dir +
         " is a file, where this sink writes a directory of part files. It was most likely written by the "
         "single-file Parquet sink of an earlier release; move or delete it, or point the sink at another path.");
  }
  // Fatal in rename mode only. In the other modes the sink goes on, and the listing in
  // clear_parts_() accepts a missing directory.
  if (auto st = fs_->CreateDir(options_.dir, true); !st.ok() && publish_mode_ == PublishMode::rename) {
    // A local directory that cannot be made stays so for every restart.
    if (type == "local") throw PermanentError("ParquetRollingSink: create " + options_.dir + ": " + st.ToString());
    rolling_sink_fail("create " + options_.dir + ": " + st.ToString());
  }
  const RuntimeContext* ctx = this->context();
  // A start without a checkpoint removes all parts of this subtask, because their rows are written
  // anew. A restored run keeps its finished parts.
  clear_parts_(ctx == nullptr || ctx->restore_from_checkpoint_id == 0);
  run_token_ = make_run_token_();
  // Counting from zero again is fine because the new token already separates this run's names from
  // earlier ones.
  next_seq_ = 0;
}

template <typename T>
void ParquetRollingSink<T>::clear_parts_(bool all) {
  columnar::fs::FileSelector selector;
  selector.base_dir = options_.dir;
  selector.allow_not_found = true;
  auto listed = fs_->GetFileInfo(selector);
  if (!listed.ok()) rolling_sink_fail("list " + options_.dir + ": " + listed.status().ToString());
  for (const auto& entry : *listed) {
    if (!entry.IsFile()) continue;
    const std::string base = basename_(entry.path());
    const std::optional<std::uint32_t> subtask = part_subtask(base);
    // Files that do not carry a part name are left alone, whatever they are.
    if (!subtask) continue;
    // Subtask 0 also clears after subtasks a scale-down left behind.
    const bool mine = *subtask == options_.subtask_index ||
                      (options_.subtask_index == 0 && *subtask >= options_.parallelism);
    // With parallelism 2, subtask 0 clears the parts of 0, 2, 3 and up, and subtask 1 only its
    // own, so no running subtask loses parts to another.
    if (!mine) continue;
    // On a restore only leftovers go: in-progress files and files of zero bytes. A complete
    // Parquet file has at least its magic bytes and footer, even without rows.
    if (all || ends_with(base, kInProgress) || entry.size() == 0) {
      if (auto st = fs_->DeleteFile(entry.path()); !st.ok()) rolling_sink_fail("delete " + entry.path() + ": " + st.ToString());
    }
  }
}

// Derived from part_path_ both when opening and when publishing, so part_path_ must not change
// while a part is open.
template <typename T>
std::string ParquetRollingSink<T>::write_path_() const {
  return publish_mode_ == PublishMode::direct ? part_path_ : part_path_ + std::string(kInProgress);
}

template <typename T>
void ParquetRollingSink<T>::on_data(const Batch<T>& batch) {
  if (batch.empty()) return;
  const std::shared_ptr<columnar::RecordBatch> arrow = batcher_.build(batch);
  if (!arrow) rolling_sink_fail("ArrowBatcher.build returned null");
  // Comes after the build, so a batch that cannot be converted does not leave an empty part
  // behind.
  ensure_part_open_();
  if (auto st = writer_->WriteRecordBatch(*arrow); !st.ok()) rolling_sink_fail("WriteRecordBatch: " + st.ToString());
}

template <typename T>
void ParquetRollingSink<T>::ensure_part_open_() {
  if (writer_) return;
  part_path_ = options_.dir + "/" + part_name(options_.subtask_index, run_token_, next_seq_);
  // The number is used up before the file is opened, so a retry after a failure takes a fresh
  // name.
  ++next_seq_;
  const std::string path = write_path_();
  auto stream = fs_->OpenOutputStream(path);
  if (!stream.ok()) rolling_sink_fail("open " + path + ": " + stream.status().ToString());
  stream_ = std::move(*stream);
  auto properties = columnar::parquet::WriterProperties::Builder().compression(options_.compression)->build();
  auto arrow_properties = columnar::parquet::ArrowWriterProperties::Builder().store_schema()->build();
  const std::shared_ptr<columnar::Schema> schema = batcher_.schema();
  if (!schema) rolling_sink_fail("open writer: the batcher gave no schema");
  auto writer = columnar::parquet::arrow::FileWriter::Open(*schema, columnar::default_memory_pool(), stream_,
                                                            std::move(properties), std::move(arrow_properties));
  if (!writer.ok()) rolling_sink_fail("open writer: " + writer.status().ToString());
  // Set last. If a step after the stream was opened fails, writer_ stays null while stream_ is
  // set, and the destructor aborts that stream.
  writer_ = std::move(*writer);
}

// Does nothing without an open part, so a barrier without rows publishes no file and a flush
// followed by a close is harmless. The writer closes first to write the footer, then the stream,
// and only a file complete in both steps gets its final name.
template <typename T>
void ParquetRollingSink<T>::finish_part_() {
  if (!writer_) return;
  const columnar::Status closed = writer_->Close();
  writer_.reset();
  if (!closed.ok()) rolling_sink_fail("close writer: " + closed.ToString());
  const std::string path = write_path_();
  const columnar::Status stream_closed = stream_->Close();
  stream_.reset();
  if (!stream_closed.ok()) rolling_sink_fail("close " + path + ": " + stream_closed.ToString());
  switch (publish_mode_) {
    // Closing the stream has already completed the file under its final name.
    case PublishMode::direct:
      return;
    case PublishMode::rename:
      // The content is synced before the rename; otherwise a crash could leave the final name on a
      // file whose data never reached the disk.
      if (fsync_) {
        if (const std::error_code ec = state::sync_file(path)) rolling_sink_fail("fsync " + path + ": " + ec.message());
      }
      if (auto st = fs_->Move(path, part_path_); !st.ok()) {
        rolling_sink_fail("rename " + path + " -> " + part_path_ + ": " + st.ToString());
      }
      // Makes the rename itself durable. The result is ignored since the part is already in place.
      if (fsync_) (void)state::sync_directory(options_.dir);
      return;
    case PublishMode::copy:
      // The source is complete by now. If the delete after the copy fails, the in-progress file
      // stays until a later open() clears it.
      if (auto st = fs_->CopyFile(path, part_path_); !st.ok()) {
        rolling_sink_fail("copy " + path + " -> " + part_path_ + ": " + st.ToString());
      }
      (void)fs_->DeleteFile(path);
      return;
  }
}

template <typename T>
std::shared_ptr<Sink<T>> make_local_parquet_rolling_sink(const std::string& path, std::uint32_t subtask_index,
                                                         std::uint32_t parallelism, ArrowBatcher<T> batcher,
                                                         std::string name) {
  std::error_code ec;
  // From the working directory /work, "out/../parts/" becomes "/work/parts". If absolute() fails,
  // it returns an empty path instead of throwing, and the constructor then rejects the empty dir.
  std::string dir = std::filesystem::absolute(path, ec).lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  typename ParquetRollingSink<T>::Options options;
  options.dir = std::move(dir);
  options.subtask_index = subtask_index;
  options.parallelism = parallelism;
  return std::make_shared<ParquetRollingSink<T>>(local_parquet_filesystem(), std::move(options), std::move(batcher),
                                                 std::move(name));
}

// Instantiates the class together with its factory, since both are defined in this source file; a
// new element type needs one more line below.
#define RIVUL_PARQUET_ROLLING_SINK(T)                                                                      \
  template class ParquetRollingSink<T>;                                                                    \
  template std::shared_ptr<Sink<T>> make_local_parquet_rolling_sink<T>(const std::string&, std::uint32_t, \
                                                                       std::uint32_t, ArrowBatcher<T>, std::string);

RIVUL_PARQUET_ROLLING_SINK(sql::Row)
RIVUL_PARQUET_ROLLING_SINK(std::int64_t)
RIVUL_PARQUET_ROLLING_SINK(std::string)

#undef RIVUL_PARQUET_ROLLING_SINK

}  // namespace rivul
