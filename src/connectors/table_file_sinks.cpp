/*
 * Keeps a table in memory from a stream of row changes and writes it as JSON lines to one file at
 * the end of the input. Both sinks fold each batch into an ordered table in on_data() and, if
 * open() found a state backend, copy the touched keys into keyed state afterwards. open()
 * therefore has to run before the first batch; it also reloads an empty table from that state.
 * flush() writes the table to "<path>.tmp" through CheckedFile and renames it over the target. The
 * upsert sink keeps the latest row per primary key, the net sink a count per row.
 */
#include "connectors/table_file_sinks.h"
#include "core/permanent_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <tsl/ordered_map.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "json/json.h"
#include "connectors/connector_params.h"
#include "core/codec.h"
#include "core/durable_file_write.h"
#include "core/private_files.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_key.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "state/keyed_state.h"

namespace rivul::sql {

namespace {

// Insertion order with O(1) removal that moves the last entry into the gap.
template <typename V>
using DenseTable = tsl::ordered_map<std::string, V, std::hash<std::string>, std::equal_to<std::string>,
                                    std::allocator<std::pair<std::string, V>>, std::vector<std::pair<std::string, V>>>;

// Serves both as stored row text and, in the net sink without columns, as the key itself, so a
// change in this text also changes those keys.
std::string compact_json(const Row& row) { return config::JsonValue(to_json_object(row)).serialize(0); }

void append_json_text(Bytes& out, const std::string& text) {
  // The length goes in front so that a decoder knows where the text ends; the bytes are appended
  // after whatever the buffer already holds.
  detail::append_u32_le(out, static_cast<std::uint32_t>(text.size()));
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// The row of a JSON object text; an empty row for any other JSON value.
Row row_of_json_text(std::span<const std::byte> text) {
  config::JsonValue value = config::parse(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  if (!value.is<config::JsonValue::Object>()) return Row{};
  return row_columns_from_json(std::move(value.get<config::JsonValue::Object>()));
}

// Writes one file whole: every write, the flush to disk and the close are
// checked, so a failure is an error naming the file, never a short file.
class CheckedFile {
 public:
  CheckedFile(std::string path, std::string label, std::string shown)
      : path_(std::move(path)), label_(std::move(label)), shown_(std::move(shown)) {}
  // Reached with an open descriptor only when finish() did not get as far as closing it, as when a
  // write throws. The file is then just closed; its content is not completed.
  ~CheckedFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;

  // Made anew, never through a link planted in its place.
  void open() {
    // The directory error is kept, not thrown at once: it matters only if the open then fails with
    // ENOENT, where it names the real cause better than "no such file".
    const std::error_code dir_error = state::make_parent_directories(path_);
    fd_ = open_own_file_at(AT_FDCWD, path_, false, 0666);
    if (fd_ < 0 && errno == ELOOP) throw std::runtime_error(symbolic_link_refusal(label_, shown_));
    if (fd_ < 0) throw_path_error(label_ + ": cannot open " + shown_, errno == ENOENT && dir_error ? dir_error.value() : errno);
  }
  void write(std::string_view bytes) {
    buffer_.append(bytes);
    // Text is gathered up to 1 MiB (1 << 20 bytes) before it is written, so a table of short rows
    // does not cost a system call per row. What remains below that size is written by finish().
    if (buffer_.size() >= kBufferBytes) drain_();
  }
  // Flushes to disk (when durable writes do) and closes.
  void finish() {
    drain_();
    if (state::state_fsync_enabled() && ::fsync(fd_) != 0) fail_(errno);
    // The member is set to -1 before the close, so the destructor cannot close the same number
    // again if fail_() throws. EINTR from close() is not counted as a failure, because the data
    // was already written and, where enabled, synced.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && errno != EINTR) fail_(errno);
  }

 private:
  static constexpr std::size_t kBufferBytes = 1 << 20;

  void drain_() {
    std::size_t written = 0;
    while (written < buffer_.size()) {
      // write() may take only part of the buffer, so the loop goes on from the bytes already
      // written: if 600 of 1000 are taken, the next call offers the last 400. An interrupted call
      // is simply repeated.
      const ssize_t n = ::write(fd_, buffer_.data() + written, buffer_.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_(errno);
      }
      written += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  [[noreturn]] void fail_(int error) const {
    throw std::runtime_error(label_ + ": write failed for " + shown_ + ": " + std::strerror(error));
  }

  std::string path_;
  std::string label_;
  std::string shown_;
  std::string buffer_;
  int fd_ = -1;
};

// The joined key text of the named columns, as the keyed operators write it
// and as routing hashes it; a missing or null cell adds nothing.
std::string joined_key_text(const Row& row, const std::vector<std::string>& columns) {
  // Static because the lambda returns a reference, which has to stay valid after the lambda ends;
  // a missing column can thus be passed on without copying any cell.
  static const config::JsonValue kNull;
  std::string key;
  join_key_texts(
      columns.size(),
      [&](std::size_t i) -> const config::JsonValue& {
        const auto it = row.find(columns[i]);
        return it == row.end() ? kNull : it->second;
      },
      key);
  return key;
}

// What both sinks share: the target, the line format, the choice to mirror
// into keyed state, and the publish at the normal end of the input.
class TableFileSink : public Sink<Row> {
 public:
  TableFileSink(std::string kind, std::string path, std::string shown, DecimalColumns decimals,
                config::NonFinite policy)
      : kind_(std::move(kind)),
        path_(std::move(path)),
        shown_(std::move(shown)),
        format_(row_json_text_format_with_decimals(std::move(decimals), policy)) {}

  std::string name() const override { return kind_; }
  bool fuses_into_producer() const override { return true; }

  void open() override {
    // Checked at the start so that a link in the temporary file's place stops the job before rows
    // are consumed, not only at the end when flush() opens the file.
    if (is_symbolic_link_at(AT_FDCWD, path_ + ".tmp")) {
      throw std::runtime_error(symbolic_link_refusal(kind_, shown_ + ".tmp"));
    }
    const RuntimeContext* ctx = context();
    mirror_to_state_ = ctx != nullptr && ctx->state_backend != nullptr;
    // The state is loaded only into an empty table, so rows already held in memory are not
    // overwritten by a second open().
    if (mirror_to_state_ && empty_()) restore_();
  }

  // Once: the table replaces the target whole, or the target stays as it was.
  void flush() override {
    if (flushed_) return;
    // Set before the work starts, so a further call returns at once and does not write the file
    // again.
    flushed_ = true;
    const std::string temporary = path_ + ".tmp";
    CheckedFile file(temporary, kind_, shown_ + ".tmp");
    file.open();
    for_each_row_([&](const Row& row) {
      file.write(format_.encode(row));
      file.write("\n");
    });
    file.finish();
    // The rename comes only after finish() has written and closed the whole file, so a reader of
    // the target sees the old table or the new one, never part of one. The temporary name lies in
    // the same directory, which keeps the rename within one file system.
    std::filesystem::rename(temporary, path_);
    const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
    // The rename is an entry in the directory, so the directory has to be synced as well for it to
    // survive a crash. A bare file name has an empty parent path, for which "." is used.
    if (const std::error_code ec = state::sync_directory(dir.empty() ? "." : dir)) {
      throw std::runtime_error(kind_ + ": cannot flush the directory of " + shown_ + ": " + ec.message());
    }
  }

 protected:
  virtual bool empty_() const = 0;
  virtual void restore_() = 0;
  virtual void for_each_row_(const std::function<void(const Row&)>& fn) const = 0;

  // Dereferences the context unchecked. It is reached only through keyed_state_(), which is used
  // only when mirror_to_state_ is set, and that requires a context with a backend.
  const RuntimeContext& context_() const { return *context(); }

  std::string kind_;
  std::string path_;
  std::string shown_;
  TextFormat<Row> format_;
  bool mirror_to_state_ = false;
  bool flushed_ = false;
};

// Holds one row per primary key. A new row for a known key replaces the old one at its place in
// the output.
class FileJsonUpsertSink final : public TableFileSink {
 public:
  FileJsonUpsertSink(std::string path, std::string shown, std::vector<std::string> primary_key,
                     DecimalColumns decimals, config::NonFinite policy)
      : TableFileSink("file_json_upsert_sink", std::move(path), std::move(shown), std::move(decimals), policy),
        primary_key_(std::move(primary_key)) {
    if (primary_key_.empty()) throw std::runtime_error("file_json_upsert_sink: 'primary_key' is required");
  }

  void on_data(const Batch<Row>& batch) override {
    touched_.clear();
    for (const Record<Row>& record : batch.rows()) {
      std::string key = key_text_(record.value);
      const std::string kind = row_kind_of(record.value);
      // Skipped before the table or the touched list is changed, so the key's current row stands
      // until an "update_after" or "delete" arrives for it.
      if (kind == "update_before") continue;
      if (kind == "delete") {
        // The last row moves into the gap: deleting a from a, b, c leaves c, b. Deleting an
        // unknown key changes nothing.
        rows_.unordered_erase(key);
      } else {
        Row stored = record.value;
        // The change kind and row key are taken off the stored copy, so neither reaches the file
        // nor the keyed state.
        stored.erase(kRowKindColumn);
        stored.erase(kRowKeyColumn);
        rows_.insert_or_assign(key, std::move(stored));
      }
      if (mirror_to_state_) touched_.push_back(std::move(key));
    }
    if (!mirror_to_state_ || touched_.empty()) return;
    KeyedState<std::string, Row> state = keyed_state_();
    // State is written after the whole batch, from the table and not from the records, so it
    // receives each key's final outcome. A key inserted and then deleted in one batch is listed
    // twice and erased both times.
    for (const std::string& key : touched_) {
      if (const auto it = rows_.find(key); it != rows_.end()) {
        state.put(key, it->second);
      } else {
        state.erase(key);
      }
    }
  }

 private:
  bool empty_() const override { return rows_.empty(); }

  // Each row is filed under the key its columns make now: a checkpoint of a
  // build that wrote another key text is moved to the new one in place.
  void restore_() override {
    KeyedState<std::string, Row> state = keyed_state_();
    // Changed keys are only noted during the scan and applied after it, so the state is not
    // modified while it is being walked.
    std::vector<std::pair<std::string, std::string>> moved;
    state.scan([&](const std::string& stored, const Row& row) {
      std::string key = key_text_(row);
      if (key != stored) moved.emplace_back(stored, key);
      rows_.insert_or_assign(std::move(key), row);
    });
    for (const auto& [from, to] : moved) {
      state.erase(from);
      if (const auto it = rows_.find(to); it != rows_.end()) state.put(to, it->second);
    }
  }

  void for_each_row_(const std::function<void(const Row&)>& fn) const override {
    for (const auto& entry : rows_) fn(entry.second);
  }

  // The primary key's joined key text, the one its input is routed by.
  std::string key_text_(const Row& row) const { return joined_key_text(row, primary_key_); }

  KeyedState<std::string, Row> keyed_state_() const {
    // The name "upsert" and the codecs decide where and how checkpointed rows are found again, so
    // both have to stay readable across builds.
    return KeyedState<std::string, Row>(*context_().state_backend, context_().operator_id, "upsert", string_codec(),
                                        row_json_codec_());
  }

  // A 4-byte little-endian length, then the row's compact JSON object.
  static Codec<Row> row_json_codec_() {
    Codec<Row> codec;
    codec.encode_into = [](const Row& row, Bytes& out) { append_json_text(out, compact_json(row)); };
    // The lambda holds its own copy of encode_into, so it stays valid after the local codec is
    // returned.
    codec.encode = [encode = codec.encode_into](const Row& row) {
      Bytes out;
      encode(row, out);
      return out;
    };
    codec.decode = [](std::span<const std::byte> in) -> std::optional<Row> {
      if (in.size() < 4) return std::nullopt;
      const std::uint32_t n = detail::read_u32_le(in.data());
      // Written as a subtraction, which the check above keeps from going below zero, so a large
      // stored length cannot overflow the comparison. The row {"a":1} is 7 bytes of text and 11
      // bytes stored.
      if (in.size() - 4 < n) return std::nullopt;
      return row_of_json_text(in.subspan(4, n));
    };
    return codec;
  }

  std::vector<std::string> primary_key_;
  DenseTable<Row> rows_;
  std::vector<std::string> touched_;
};

// Counts insertions minus retractions for each key and keeps a slot only while its count is above
// zero. Each remaining slot gives one line, whatever its count.
class ChangelogNetSink final : public TableFileSink {
 public:
  struct Slot {
    Row row;
    std::int64_t count = 0;
  };

  // `columns`: the table's columns in order, which key a row; none keys it
  // by its compact JSON text.
  ChangelogNetSink(std::string path, std::string shown, std::vector<std::string> columns, DecimalColumns decimals,
                   config::NonFinite policy)
      : TableFileSink("changelog_net_sink", std::move(path), std::move(shown), std::move(decimals), policy),
        columns_(std::move(columns)) {}

  void on_data(const Batch<Row>& batch) override {
    touched_.clear();
    for (const Record<Row>& record : batch.rows()) {
      const bool retraction = is_retraction(record.value);
      Row row = record.value;
      // Both columns go before the key is made. Without table columns the key is the row's whole
      // JSON text, and an insertion and its deletion would otherwise have different texts and
      // never meet in one slot.
      row.erase(kRowKindColumn);
      row.erase(kRowKeyColumn);
      std::string text = key_of_(row);
      // A new key starts with a count of 0. Insert, insert, delete runs 1, 2, 1 and keeps the row;
      // one more delete reaches 0 and removes the slot. Values are changed through it.value(),
      // since this map's iterators give only const access through the arrow.
      auto it = slots_.try_emplace(text).first;
      it.value().count += retraction ? -1 : 1;
      if (it->second.count > 0) {
        it.value().row = std::move(row);
      } else {
        slots_.unordered_erase(it);
      }
      if (mirror_to_state_) touched_.push_back(std::move(text));
    }
    if (!mirror_to_state_ || touched_.empty()) return;
    KeyedState<std::string, Slot> state = keyed_state_();
    // As in the upsert sink, the state follows the table once the batch is folded in: a slot still
    // present is stored with its count, one that is gone is erased.
    for (const std::string& text : touched_) {
      if (const auto it = slots_.find(text); it != slots_.end()) {
        state.put(text, it->second);
      } else {
        state.erase(text);
      }
    }
  }

 private:
  bool empty_() const override { return slots_.empty(); }

  // As the upsert sink's: a slot stored under another key text than its row
  // makes now is moved to the new one.
  void restore_() override {
    KeyedState<std::string, Slot> state = keyed_state_();
    std::vector<std::pair<std::string, std::string>> moved;
    state.scan([&](const std::string& stored, const Slot& slot) {
      std::string key = key_of_(slot.row);
      if (key != stored) moved.emplace_back(stored, key);
      // Only slots with a positive count enter the table, which keeps the rule on_data() sets. A
      // moved key without such a slot is erased from the state below and not stored again.
      if (slot.count > 0) slots_.insert_or_assign(std::move(key), slot);
    });
    for (const auto& [from, to] : moved) {
      state.erase(from);
      if (const auto it = slots_.find(to); it != slots_.end()) state.put(to, it->second);
    }
  }

  // The table's columns' joined key text, the one its input is routed by.
  std::string key_of_(const Row& row) const { return columns_.empty() ? compact_json(row) : joined_key_text(row, columns_); }

  void for_each_row_(const std::function<void(const Row&)>& fn) const override {
    for (const auto& entry : slots_) fn(entry.second.row);
  }

  KeyedState<std::string, Slot> keyed_state_() const {
    return KeyedState<std::string, Slot>(*context_().state_backend, context_().operator_id, "net", string_codec(),
                                         slot_codec_());
  }

  // The count (8 bytes, little-endian), a 4-byte length, the row's compact JSON object.
  static Codec<Slot> slot_codec_() {
    Codec<Slot> codec;
    codec.encode_into = [](const Slot& slot, Bytes& out) {
      // The buffer may already hold other bytes, so the count is written at the old end, after
      // making room for its 8 bytes.
      const std::size_t at = out.size();
      out.resize(at + 8);
      detail::write_i64_le(out.data() + at, slot.count);
      append_json_text(out, compact_json(slot.row));
    };
    codec.encode = [encode = codec.encode_into](const Slot& slot) {
      Bytes out;
      encode(slot, out);
      return out;
    };
    codec.decode = [](std::span<const std::byte> in) -> std::optional<Slot> {
      // 12 bytes are the count and the length together. A count of 2 with the row {"a":1} takes 8
      // + 4 + 7 = 19 bytes; anything shorter than its stated length decodes to nothing.
      if (in.size() < 12) return std::nullopt;
      const std::uint32_t n = detail::read_u32_le(in.data() + 8);
      if (in.size() - 12 < n) return std::nullopt;
      return Slot{row_of_json_text(in.subspan(12, n)), detail::read_i64_le(in.data())};
    };
    return codec;
  }

  std::vector<std::string> columns_;
  DenseTable<Slot> slots_;
  std::vector<std::string> touched_;
};

}  // namespace
}  // namespace rivul::sql

namespace rivul::connectors {

std::shared_ptr<Sink<sql::Row>> make_file_json_upsert_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_json_upsert_sink";
  plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  // Changes the path in place before the sink is made, so the ".tmp" name is built on the suffixed
  // path as well.
  add_subtask_suffix(path, ctx);
  const std::string key = string_param(ctx, kKind, "primary_key").value;
  if (key.empty()) throw std::runtime_error("file_json_upsert_sink: 'primary_key' is required");
  std::vector<std::string> columns = column_names(key);
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const config::NonFinite policy = json_non_finite_param(ctx, kKind);
  return std::make_shared<sql::FileJsonUpsertSink>(path.value, path.shown, std::move(columns), std::move(decimals),
                                                   policy);
}

std::shared_ptr<Sink<sql::Row>> make_changelog_net_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "changelog_net_sink";
  plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  add_subtask_suffix(path, ctx);
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const config::NonFinite policy = json_non_finite_param(ctx, kKind);
  // The names keep the schema's order, since the key text is joined in that order. If the list is
  // empty, the sink falls back to the row's JSON text as its key.
  std::vector<std::string> columns;
  for (sql::RowColumn& c :
       sql::parse_row_schema(string_param(ctx, kKind, "schema_columns").value, sql::RowLayout::text_timestamps))
    columns.push_back(std::move(c.name));
  return std::make_shared<sql::ChangelogNetSink>(path.value, path.shown, std::move(columns), std::move(decimals),
                                                 policy);
}

}  // namespace rivul::connectors
