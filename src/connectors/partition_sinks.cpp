#include "connectors/partition_sinks.h"
#include "core/permanent_error.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <list>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "columnar/filesystem.h"
#include "connectors/connector_params.h"
#include "core/durable_file_write.h"
#include "core/line_file_writer.h"
#include "core/private_files.h"
#include "core/sha256.h"
#include "core/text_format.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row_text_format.h"

namespace rivul::sql {

std::string partition_value_text(const config::JsonValue& cell) {
  if (cell.is<std::string>()) return cell.get<std::string>();
  if (cell.is<double>()) {
    const double d = cell.get<double>();
    if (!std::isfinite(d)) return std::string(config::non_finite_name(d));
  }
  return cell.serialize(0);
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNullComponent = "%null";
constexpr std::string_view kEmptyComponent = "%empty";
// Each partition keeps a descriptor while it is open; beyond this many the
// least recently written one is closed, and reopened to append when its
// partition returns.
constexpr std::size_t kMaxOpenFiles = 128;
constexpr char kSetMarker[] = ".rivul-partition-set";

bool is_plain_name_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
}

void append_component(std::string& out, const Row& row, const std::string& column) {
  const auto it = row.find(column);
  if (it == row.end() || it->second.kind() == config::JsonValue::null_kind) {
    out += kNullComponent;
    return;
  }
  const std::string text = partition_value_text(it->second);
  if (text.empty()) {
    out += kEmptyComponent;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_plain_name_byte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

// A file name stays within what file systems take (255 bytes): a longer
// encoded partition keeps its first bytes and a digest of the whole, so the
// same value always lands in the same file. '~' never occurs in an escaped
// text, so a shortened name equals no other partition's.
constexpr std::size_t kMaxComponentBytes = 200;
constexpr std::size_t kKeptComponentBytes = 150;

void shorten_long_name(std::string& name) {
  if (name.size() <= kMaxComponentBytes) return;
  const std::string digest = sha256_hex(std::as_bytes(std::span(name.data(), name.size())));
  name.resize(kKeptComponentBytes);
  name += '~';
  name.append(digest, 0, 16);
}

bool restoring_run(const RuntimeContext* ctx) { return ctx != nullptr && ctx->restore_from_checkpoint_id != 0; }

std::string errno_text(int error) { return std::generic_category().message(error); }

// The partition files of one run, named prefix + component. A file is
// emptied at its first open in a run unless the run appends; reopened after
// being closed for room it appends. Every write and close is checked.
class PartitionFiles {
 public:
  PartitionFiles(std::string prefix, std::string shown_prefix, std::string label)
      : prefix_(std::move(prefix)), shown_prefix_(std::move(shown_prefix)), label_(std::move(label)) {}

  // A new run: nothing open, nothing opened yet.
  void start(bool append, bool sync_on_close) {
    close_quietly();
    started_.clear();
    append_ = append;
    sync_on_close_ = sync_on_close;
  }

  void write(const std::string& component, std::string_view line) {
    LineFileWriter& writer = writer_for_(component);
    writer.write(line);
    writer.write("\n");
  }

  // Closes every open file; the first failure is thrown once all are closed.
  void close_all() {
    std::exception_ptr first;
    for (auto& [component, open] : open_) {
      try {
        close_(*open.writer);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    open_.clear();
    lru_.clear();
    if (first) std::rethrow_exception(first);
  }

  // Hands what is buffered to the files, which stay open.
  void flush_all() {
    for (auto& [component, open] : open_) open.writer->flush();
  }

  // Releases the descriptors; what is still buffered is dropped.
  void close_quietly() noexcept {
    open_.clear();
    lru_.clear();
  }

 private:
  struct Open {
    std::unique_ptr<LineFileWriter> writer;
    std::list<std::string>::iterator lru;
  };

  LineFileWriter& writer_for_(const std::string& component) {
    if (auto it = open_.find(component); it != open_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second.lru);
      return *it->second.writer;
    }
    if (open_.size() >= kMaxOpenFiles) {
      auto oldest = open_.find(lru_.back());
      std::unique_ptr<LineFileWriter> writer = std::move(oldest->second.writer);
      open_.erase(oldest);
      lru_.pop_back();
      close_(*writer);
    }
    auto writer = std::make_unique<LineFileWriter>(prefix_ + component, label_, shown_prefix_ + component);
    const bool reopened = started_.contains(component);
    if (const int error = writer->try_open(append_ || reopened, LineFileWriter::Owner::own); error != 0) {
      if (error == ELOOP) throw std::runtime_error(symbolic_link_refusal(label_, shown_prefix_ + component));
      throw_path_error(label_ + ": cannot open " + shown_prefix_ + component, error);
    }
    if (!reopened) started_.insert(component);
    lru_.push_front(component);
    auto& open = open_[component];
    open.writer = std::move(writer);
    open.lru = lru_.begin();
    return *open.writer;
  }

  void close_(LineFileWriter& writer) {
    if (sync_on_close_) writer.sync();
    writer.close();
  }

  std::string prefix_;
  std::string shown_prefix_;
  std::string label_;
  bool append_ = false;
  bool sync_on_close_ = false;
  std::unordered_map<std::string, Open> open_;
  std::list<std::string> lru_;  // most recently written first
  std::unordered_set<std::string> started_;
};

class PartitionedJsonSink final : public Sink<Row> {
 public:
  PartitionedJsonSink(std::string path, std::string shown, std::string column, TextFormat<Row> format)
      : column_(std::move(column)), format_(std::move(format)), files_(path + ".", shown + ".", "partition_file_sink") {}

  void open() override {
    files_.start(restoring_run(context()), false);
    failed_ = false;
  }

  void on_data(const Batch<Row>& batch) override {
    try {
      for (const Record<Row>& record : batch.rows()) {
        component_.clear();
        append_component(component_, record.value, column_);
        shorten_long_name(component_);
        files_.write(component_, format_.encode(record.value));
      }
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  // A run restored from this checkpoint appends what followed it: what came
  // before must be in the files by then.
  void on_barrier(CheckpointBarrier) override { guarded_([&] { files_.flush_all(); }); }

  void flush() override {
    guarded_([&] { files_.close_all(); });
  }

  // A cancelled run leaves its files as written so far; after a failure the
  // run's error is already recorded.
  void close() override {
    if (failed_) {
      files_.close_quietly();
      return;
    }
    files_.close_all();
  }

  std::string name() const override { return "partition_file_sink"; }

 private:
  template <typename F>
  void guarded_(F&& f) {
    try {
      f();
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  std::string column_;
  TextFormat<Row> format_;
  PartitionFiles files_;
  std::string component_;
  bool failed_ = false;
};

std::string foreign_path_message(const std::string& path) {
  return "partition_overwrite_sink: " + path + " exists and was not written by this sink; move it away or choose " +
         "another path";
}

// Whether `dir` is a directory (not a link) that carries the set marker.
bool is_partition_set(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_regular_file(fs::symlink_status(dir / kSetMarker, ec));
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

fs::path parent_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

class PartitionOverwriteSink final : public Sink<Row> {
 public:
  PartitionOverwriteSink(std::string path, std::string shown, std::vector<std::string> columns,
                         TextFormat<Row> format)
      : path_(std::move(path)),
        shown_(std::move(shown)),
        staging_(path_ + ".staging"),
        previous_(path_ + ".previous"),
        columns_(std::move(columns)),
        format_(std::move(format)),
        files_(staging_ + "/", shown_ + ".staging/", "partition_overwrite_sink") {}

  void open() override {
    restoring_ = restoring_run(context());
    published_ = false;
    failed_ = false;
    recover_previous_();
    refuse_foreign_(path_);
    refuse_foreign_(staging_);
    if (restoring_) {
      // A restored run goes on with the staging set of the run it replaces,
      // or with a copy of the published set when that run left none.
      if (!path_exists(staging_) && path_exists(path_)) {
        std::error_code ec;
        fs::copy(path_, staging_, fs::copy_options::recursive, ec);
      }
    } else if (path_exists(staging_)) {
      // Partitions of an earlier run must not be published with this one.
      remove_set_(staging_, true);
    }
    std::error_code ec;
    fs::create_directories(staging_, ec);
    if (ec) {
      throw std::runtime_error("partition_overwrite_sink: cannot create staging dir " + show_(staging_) + ": " +
                               ec.message());
    }
    if (!is_partition_set(staging_)) {
      LineFileWriter marker((fs::path(staging_) / kSetMarker).string(), "partition_overwrite_sink");
      marker.open(false, LineFileWriter::Owner::own);
      marker.close();
    }
    files_.start(restoring_, state::state_fsync_enabled());
  }

  void on_data(const Batch<Row>& batch) override {
    try {
      for (const Record<Row>& record : batch.rows()) {
        key_.clear();
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          if (i > 0) key_ += '.';
          append_component(key_, record.value, columns_[i]);
        }
        shorten_long_name(key_);
        files_.write(key_, format_.encode(record.value));
      }
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  void flush() override {
    if (published_) return;
    if (failed_) throw publish_error_("a write to it failed");
    try {
      files_.close_all();
    } catch (...) {
      failed_ = true;
      throw;
    }
    const bool sync = state::state_fsync_enabled();
    if (sync) {
      if (const std::error_code ec = state::sync_directory(staging_)) throw publish_error_(ec.message());
    }
    const bool had_old = path_exists(path_);
    if (had_old && ::rename(path_.c_str(), previous_.c_str()) != 0) throw publish_error_(errno_text(errno));
    if (::rename(staging_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      // The old set goes back at once; should that fail too, the next open
      // finds it under ".previous" and puts it back.
      if (had_old && ::rename(previous_.c_str(), path_.c_str()) == 0 && sync) (void)state::sync_directory(parent_of(path_));
      throw publish_error_(errno_text(error));
    }
    if (sync) (void)state::sync_directory(parent_of(path_));
    published_ = true;
    // The new set is in place; an old set left behind is removed by the next open.
    if (had_old) remove_set_(previous_, false);
  }

  void on_barrier(CheckpointBarrier) override {
    try {
      files_.flush_all();
    } catch (...) {
      failed_ = true;
      throw;
    }
  }

  // A stopped run leaves its staging files as written so far, for a restored
  // run to go on with; after a failure the run's error is already recorded.
  void close() override {
    if (failed_) {
      files_.close_quietly();
      return;
    }
    files_.close_all();
  }

  std::string name() const override { return "partition_overwrite_sink"; }

 private:
  std::runtime_error publish_error_(const std::string& reason) const {
    return std::runtime_error("partition_overwrite_sink: cannot publish " + show_(staging_) + " -> " + shown_ + ": " +
                              reason);
  }

  // A path of the set as its parameter was written (a secret reference stays one).
  std::string show_(const std::string& path) const { return shown_ + path.substr(path_.size()); }

  void refuse_foreign_(const std::string& path) const {
    if (path_exists(path) && !is_partition_set(path)) throw std::runtime_error(foreign_path_message(show_(path)));
  }

  // A publish that stopped between its two renames left the old set under
  // ".previous": it goes back when nothing took its place, else it is gone.
  void recover_previous_() {
    if (!path_exists(previous_)) return;
    refuse_foreign_(previous_);
    if (!path_exists(path_)) {
      if (::rename(previous_.c_str(), path_.c_str()) != 0) {
        throw std::runtime_error("partition_overwrite_sink: cannot move " + show_(previous_) + " back to " + shown_ +
                                 ": " + errno_text(errno));
      }
      if (state::state_fsync_enabled()) (void)state::sync_directory(parent_of(path_));
      return;
    }
    remove_set_(previous_, false);
  }

  // Only a directory carrying the set marker is ever removed.
  void remove_set_(const std::string& dir, bool checked) const {
    if (!is_partition_set(dir)) {
      if (checked) throw std::runtime_error(foreign_path_message(show_(dir)));
      return;
    }
    const columnar::Status status = columnar::fs::LocalFileSystem().DeleteDir(dir);
    if (!status.ok() && checked) {
      throw std::runtime_error("partition_overwrite_sink: cannot remove " + show_(dir) + ": " + status.message());
    }
  }

  bool restoring_ = false;
  std::string path_;
  std::string shown_;
  std::string staging_;
  std::string previous_;
  std::vector<std::string> columns_;
  TextFormat<Row> format_;
  PartitionFiles files_;
  std::string key_;
  bool published_ = false;
  bool failed_ = false;
};

// The root and the home directory hold far more than a partition set.
bool is_root_or_home(const std::string& path) {
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (target == "/") return true;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    const passwd* entry = ::getpwuid(::getuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || *home == '\0') return false;
  std::error_code home_ec;
  const fs::path home_path = fs::weakly_canonical(home, home_ec);
  return !home_ec && !ec && target == home_path;
}

}  // namespace
}  // namespace rivul::sql

namespace rivul::connectors {

std::shared_ptr<Sink<sql::Row>> make_partition_file_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "partition_file_sink";
  plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  std::string column = required_param(ctx, kKind, "partition_by").value;
  add_subtask_suffix(path, ctx);
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const config::NonFinite policy = json_non_finite_param(ctx, kKind);
  return std::make_shared<sql::PartitionedJsonSink>(path.value, path.shown, std::move(column),
                                                    sql::row_json_text_format_with_decimals(std::move(decimals), policy));
}

std::shared_ptr<Sink<sql::Row>> make_partition_overwrite_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "partition_overwrite_sink";
  plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  const std::string list = required_param(ctx, kKind, "partition_by").value;
  // "set/" names the directory "set": its staging and previous sets are its
  // siblings, never inside it.
  while (path.value.size() > 1 && path.value.back() == '/') path.value.pop_back();
  while (path.shown.size() > 1 && path.shown.back() == '/') path.shown.pop_back();
  if (ctx.parallelism > 1) {
    throw std::runtime_error(
        "partition_overwrite_sink: requires parallelism 1 (a single partitioned set is published atomically)");
  }
  std::vector<std::string> columns = column_names(list);
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const config::NonFinite policy = json_non_finite_param(ctx, kKind);
  if (columns.empty()) throw std::runtime_error("partition_overwrite_sink: 'partition_by' is required");
  if (sql::is_root_or_home(path.value)) {
    throw std::runtime_error("partition_overwrite_sink: " + path.shown +
                             " is the root or the home directory; a partition set needs a directory of its own");
  }
  return std::make_shared<sql::PartitionOverwriteSink>(path.value, path.shown, std::move(columns),
                                                       sql::row_json_text_format_with_decimals(std::move(decimals), policy));
}

}  // namespace rivul::connectors
