/*
 * Reads Parquet files as a stream of record batches, checks each file against the batcher's
 * declared schema, and emits the rows the batcher parses from them. Opening a file picks one of
 * two ways: an equal schema is read as it is, while another is matched column by column and read
 * as a projection, whose batches are put back in declared order. Both sources count the batches
 * they read, and that count is the checkpoint position. A restore therefore has to come before
 * open, which reads and discards batches up to the saved position. The multi-object source adds a
 * sorted listing split among subtasks, and moves to its next file when the current one ends.
 */
#include "connectors/parquet_source.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "columnar/array.h"
#include "columnar/file.h"
#include "connectors/source_offset.h"
#include "runtime/base/emitter.h"
#include "sql/rows/row.h"
#include "state/state_backend.h"

namespace rivul {

namespace {

// Saved positions are looked up under these names, so a changed key no longer finds the positions
// stored under the old one.
constexpr std::string_view kParquetOffsetKey = "__parquet_source_offset__";
constexpr std::string_view kMultiOffsetKey = "__multi_parquet_source_offset__";
constexpr std::string_view kEventTime = "event_time";

// Being noreturn, it lets callers dereference a result right after the check that calls it.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Names are compared exactly. If a name occurs twice in the schema, the lowest index wins.
int first_field_named(const columnar::Schema& schema, const std::string& name) {
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (schema.field(i)->name() == name) return i;
  }
  return -1;
}

// How a file's columns meet the declared ones: the file indexes to read, in
// declared order, or the first declared column that does not fit.
struct ColumnMatch {
  // With missing, only the column name is filled in; with type, both type names are set as well.
  // On either fault read_schema stays null, so callers must check the fault before using it.
  enum class Fault { none, missing, type };
  // Holds one index per declared column found in the file, so it is one shorter than the declared
  // schema when event_time is supplied.
  std::vector<int> file_indexes;
  // The declared columns in the types they are read in.
  std::shared_ptr<columnar::Schema> read_schema;
  bool event_time_supplied = false;
  Fault fault = Fault::none;
  std::string column;
  std::string file_type;
  std::string declared_type;
};

// Walks the declared columns, not the file's, so extra file columns are never asked for and the
// indexes come out in declared order. It stops at the first column that does not fit.
ColumnMatch match_declared_columns(const columnar::Schema& file, const std::shared_ptr<columnar::Schema>& declared,
                                   const ColumnTypeCheck& reads) {
  ColumnMatch match;
  columnar::FieldVector read_fields;
  bool converted = false;
  for (const auto& field : declared->fields()) {
    const int at = first_field_named(file, field->name());
    if (at < 0) {
      // Only an event_time declared as int64 may be absent. It gets a field in the read schema but
      // no file index, and reorder_for later finds no such column in the reader's output and marks
      // it -1.
      if (field->name() == kEventTime && field->type()->Equals(*columnar::int64())) {
        match.event_time_supplied = true;
        read_fields.push_back(field);
        continue;
      }
      match.fault = ColumnMatch::Fault::missing;
      match.column = field->name();
      return match;
    }
    const auto& file_type = file.field(at)->type();
    if (file_type->Equals(*field->type())) {
      read_fields.push_back(field);
    } else if (reads && reads(*field->type(), *file_type)) {
      // Keeps the declared name and nullability but takes the file's type, so the schema describes
      // the arrays as they are read. The conversion itself is left to the batcher's parse.
      read_fields.push_back(columnar::field(field->name(), file_type, field->nullable()));
      converted = true;
    } else {
      match.fault = ColumnMatch::Fault::type;
      match.column = field->name();
      match.file_type = file_type->ToString();
      match.declared_type = field->type()->ToString();
      return match;
    }
    match.file_indexes.push_back(at);
  }
  // Without a converted column the declared schema object itself is reused, as each field was
  // taken from it unchanged.
  match.read_schema = converted ? columnar::schema(std::move(read_fields)) : declared;
  return match;
}

// Every declared column's index in what the reader gives, -1 where absent;
// empty when the reader already gives the declared schema.
std::vector<std::int32_t> reorder_for(const columnar::Schema& read, const columnar::Schema& declared,
                                      bool event_time_supplied) {
  std::vector<std::int32_t> order;
  // An empty result tells the callers to pass batches through untouched. A supplied event_time
  // rules that out, since its column still has to be added.
  if (!event_time_supplied && read.Equals(declared)) return order;
  order.reserve(std::size_t(declared.num_fields()));
  // Looking up by name makes the result independent of the order in which the reader returns the
  // projected columns. For declared (a, event_time, b) and a reader giving (b, a), the order is 1,
  // -1, 0.
  for (const auto& field : declared.fields()) order.push_back(first_field_named(read, field->name()));
  return order;
}

std::vector<int> all_row_groups(const columnar::parquet::arrow::FileReader& reader) {
  // A negative count is raised to 0 first; cast straight to size_t it would ask for a huge vector.
  // The groups are listed in ascending order, which a replay by batch count relies on to meet the
  // same batches again.
  std::vector<int> groups(std::size_t(std::max(reader.num_row_groups(), 0)));
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = int(i);
  return groups;
}

void close_input(std::shared_ptr<columnar::io::RandomAccessFile>& input) {
  // Accepts a null input, so closing a source that was never opened, or closing it twice, does
  // nothing. The close status is dropped because the input was only read.
  if (input) (void)input->Close();
  input.reset();
}

// A batch without rows is dropped; it still counts toward the offset.
template <typename T>
void emit_parsed(Emitter<T>& out, std::optional<Batch<T>> parsed, const char* cls) {
  // A nullopt stops the run with an error, while a batch that parsed to no rows is a normal
  // result. The cls text only names the source in the message.
  if (!parsed) fail(std::string(cls) + ": ArrowBatcher.parse returned nullopt");
  if (!parsed->empty()) (void)out.emit_data(std::move(*parsed));
}

}  // namespace

namespace detail {

columnar::Result<std::shared_ptr<columnar::RecordBatch>> batch_in_schema_order(
    const std::shared_ptr<columnar::RecordBatch>& batch, const std::vector<std::int32_t>& indexes,
    const std::shared_ptr<columnar::Schema>& schema) {
  // Column i of the result comes from indexes[i], so the caller must pass a schema with one field
  // per index, in the same order.
  columnar::ArrayVector columns;
  columns.reserve(indexes.size());
  for (const std::int32_t index : indexes) {
    if (index >= 0) {
      columns.push_back(batch->column(index));
      continue;
    }
    // The null column is given the batch's own row count, as the columns of one batch must have
    // equal length.
    auto nulls = columnar::MakeArrayOfNull(columnar::int64(), batch->num_rows());
    if (!nulls.ok()) return nulls.status();
    columns.push_back(std::move(*nulls));
  }
  return columnar::RecordBatch::Make(schema, batch->num_rows(), std::move(columns));
}

}  // namespace detail

// -------------------------------------------------------------- ParquetSource

template <typename T>
ParquetSource<T>::ParquetSource(std::filesystem::path path, ArrowBatcher<T> batcher, std::string name,
                                ColumnTypeCheck reads)
    : path_(std::move(path)), batcher_(std::move(batcher)), name_(std::move(name)), reads_(std::move(reads)) {
  // Both functions are called later without a check, schema in open and parse in produce, so an
  // unset one is refused here.
  if (!batcher_.schema || !batcher_.parse) {
    throw std::invalid_argument("ParquetSource: ArrowBatcher must have both schema and parse set");
  }
}

template <typename T>
ParquetSource<T>::~ParquetSource() = default;

// Builds the chain input, file reader, batch reader, then replays to the saved position. The
// position is not reset here, so a value set by restore_offset beforehand takes effect.
template <typename T>
void ParquetSource<T>::open() {
  const std::string path = path_.string();
  auto input = columnar::io::ReadableFile::Open(path);
  if (!input.ok()) fail("ParquetSource: open " + path + ": " + input.status().ToString());
  input_ = std::move(*input);
  auto reader = columnar::parquet::arrow::OpenFile(input_);
  if (!reader.ok()) fail("ParquetSource: open reader: " + reader.status().ToString());
  reader_ = std::move(*reader);
  std::shared_ptr<columnar::Schema> file_schema;
  if (auto st = reader_->GetSchema(&file_schema); !st.ok()) fail("ParquetSource: get schema: " + st.ToString());
  const std::shared_ptr<columnar::Schema> declared = batcher_.schema();
  // Starts from the pass-through state. Only the projection branch below changes these two, so an
  // order left from an earlier open cannot be applied to this file.
  column_order_.clear();
  read_schema_ = declared;

  if (file_schema->Equals(*declared)) {
    auto batches = reader_->GetRecordBatchReader(all_row_groups(*reader_));
    if (!batches.ok()) fail("ParquetSource: get RecordBatchReader: " + batches.status().ToString());
    batch_reader_ = std::move(*batches);
  } else {
    const ColumnMatch match = match_declared_columns(*file_schema, declared, reads_);
    if (match.fault == ColumnMatch::Fault::type) {
      fail("ParquetSource: column '" + match.column + "' is " + match.file_type + " in the file but " +
           match.declared_type + " in the declared schema");
    }
    if (match.fault == ColumnMatch::Fault::missing) {
      fail("ParquetSource: file " + path + " has no column '" + match.column +
           "' (file schema: " + file_schema->ToString() + ")");
    }
    auto batches = reader_->GetRecordBatchReader(all_row_groups(*reader_), match.file_indexes);
    if (!batches.ok()) fail("ParquetSource: get projected RecordBatchReader: " + batches.status().ToString());
    batch_reader_ = std::move(*batches);
    read_schema_ = match.read_schema;
    // The comparison is with the read schema, not the declared one, so a column whose type was
    // converted does not by itself force a reorder.
    column_order_ = reorder_for(*batch_reader_->schema(), *read_schema_, match.event_time_supplied);
    // The order has one entry per declared column, so i indexes both. A -1 is accepted only for a
    // supplied event_time; for another column it would make batch_in_schema_order put int64 nulls
    // in place of real data.
    for (std::size_t i = 0; i < column_order_.size(); ++i) {
      const auto& field = declared->field(int(i));
      if (column_order_[i] < 0 && !(match.event_time_supplied && field->name() == kEventTime)) {
        fail("ParquetSource: projected read lost column '" + field->name() + "'");
      }
    }
  }

  // Reads and discards the batches already counted, without parsing or counting them again. With a
  // saved position of 3, three batches are dropped and the next produce emits the fourth. If the
  // file ends sooner the loop stops, and produce then finds no more data.
  for (std::uint64_t skipped = 0; skipped < batches_read_; ++skipped) {
    std::shared_ptr<columnar::RecordBatch> batch;
    if (auto st = batch_reader_->ReadNext(&batch); !st.ok()) fail("ParquetSource: replay skip: " + st.ToString());
    if (!batch) break;
  }
}

template <typename T>
void ParquetSource<T>::close() {
  // The readers are released before the input they read from is closed. The position is left
  // alone, and the null batch reader makes a later produce return false.
  batch_reader_.reset();
  reader_.reset();
  close_input(input_);
}

// One call reads at most one batch. False means cancelled, not open or at the end; a batch that
// yields no rows still returns true, so the caller goes on.
template <typename T>
bool ParquetSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled() || !batch_reader_) return false;
  std::shared_ptr<columnar::RecordBatch> batch;
  if (auto st = batch_reader_->ReadNext(&batch); !st.ok()) fail("ParquetSource: ReadNext: " + st.ToString());
  if (!batch) return false;
  ++batches_read_;
  if (!column_order_.empty()) {
    auto ordered = detail::batch_in_schema_order(batch, column_order_, read_schema_);
    if (!ordered.ok()) fail("ParquetSource: column reorder: " + ordered.status().ToString());
    batch = std::move(*ordered);
  }
  emit_parsed(out, batcher_.parse(*batch), "ParquetSource");
  return true;
}

template <typename T>
void ParquetSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  connectors::save_u64_position(backend, op, kParquetOffsetKey, batches_read_);
}

template <typename T>
bool ParquetSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = connectors::load_position(backend, op, kParquetOffsetKey);
  // An absent or too short value leaves the position unchanged and reports that nothing was
  // restored.
  if (!value || value->size() < 8) return false;
  batches_read_ = connectors::get_u64_le(value->data());
  return true;
}

// --------------------------------------------------- MultiObjectParquetSource

FileSystemFactory local_parquet_filesystem() {
  return [] { return std::make_shared<columnar::fs::LocalFileSystem>(); };
}

template <typename T>
MultiObjectParquetSource<T>::MultiObjectParquetSource(FileSystemFactory fs_factory, Options options,
                                                      ArrowBatcher<T> batcher, std::string name,
                                                      ColumnTypeCheck reads)
    : fs_factory_(std::move(fs_factory)),
      options_(std::move(options)),
      batcher_(std::move(batcher)),
      name_(std::move(name)),
      reads_(std::move(reads)) {
  if (!fs_factory_) throw std::invalid_argument("MultiObjectParquetSource: filesystem factory is required");
  if (options_.prefix.empty()) throw std::invalid_argument("MultiObjectParquetSource: prefix is required");
  // The cast turns values above 2147483647 negative, so they are refused along with 0. A
  // parallelism of at least 1 is also what makes the modulo in list_assigned_files_ valid.
  if (static_cast<std::int32_t>(options_.parallelism) < 1 || options_.subtask_idx >= options_.parallelism) {
    throw std::invalid_argument("MultiObjectParquetSource: invalid subtask_idx/parallelism");
  }
  if (!batcher_.schema || !batcher_.parse) {
    throw std::invalid_argument("MultiObjectParquetSource: ArrowBatcher must have schema and parse set");
  }
}

template <typename T>
MultiObjectParquetSource<T>::~MultiObjectParquetSource() = default;

// Every subtask lists and sorts the same prefix by itself and takes its share by index, without
// talking to the others. The shares are disjoint and complete only if all subtasks see the same
// listing.
template <typename T>
std::vector<std::string> MultiObjectParquetSource<T>::list_assigned_files_() {
  std::vector<std::string> candidates;
  auto info = fs_->GetFileInfo(options_.prefix);
  // A prefix that names a single file is taken as it is, without the suffix test. A failed lookup
  // is not an error yet: the listing below decides.
  if (info.ok() && info->IsFile()) {
    candidates.push_back(options_.prefix);
  } else {
    columnar::fs::FileSelector selector;
    selector.base_dir = options_.prefix;
    // A prefix that does not exist lists as empty, which leaves it to fail_if_empty whether open
    // throws.
    selector.allow_not_found = true;
    selector.recursive = options_.recursive;
    selector.max_recursion = 2147483647;
    auto listed = fs_->GetFileInfo(selector);
    if (!listed.ok()) {
      fail("MultiObjectParquetSource: list '" + options_.prefix + "': " + listed.status().ToString());
    }
    const std::string& suffix = options_.suffix;
    for (const auto& entry : *listed) {
      if (!entry.IsFile()) continue;
      const std::string& p = entry.path();
      // The size test must come first, because the subtraction is unsigned and would wrap for a
      // path shorter than the suffix. An empty suffix accepts every file.
      if (suffix.empty() || (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0)) {
        candidates.push_back(p);
      }
    }
  }
  // The share depends on each file's index, so the order must not depend on how the file system
  // returns entries.
  std::sort(candidates.begin(), candidates.end());
  std::vector<std::string> assigned;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Deals the files out in turn: with five files and parallelism 2, subtask 0 gets indexes 0, 2
    // and 4, and subtask 1 gets 1 and 3.
    if (i % options_.parallelism == options_.subtask_idx) assigned.push_back(std::move(candidates[i]));
  }
  return assigned;
}

// Lists the files afresh, then takes one of two ways to the start position: by total count across
// files, or straight into a named object. restore_offset must have run before this for either to
// apply.
template <typename T>
void MultiObjectParquetSource<T>::open() {
  fs_ = fs_factory_();
  if (!fs_) fail("MultiObjectParquetSource: filesystem factory returned null");
  files_ = list_assigned_files_();
  if (options_.fail_if_empty && files_.empty()) {
    fail("MultiObjectParquetSource: no objects matched prefix '" + options_.prefix + "' (suffix '" + options_.suffix +
         "')");
  }
  next_file_ = 0;
  if (!restored_object_) {
    open_next_reader_();
    // Without a named object the total is skipped through next_batch_, which crosses files. With a
    // count of 5 and files of 3 and 4 batches, it ends two batches into the second file. A fresh
    // start has a count of 0 and skips nothing.
    for (std::uint64_t skipped = 0; skipped < batches_read_; ++skipped) {
      if (!next_batch_()) break;
    }
    return;
  }
  // Back into the object the checkpoint names: a count across the listing
  // would land on other rows once the listing changed.
  const auto& [object, in_object] = *restored_object_;
  const auto at = std::find(files_.begin(), files_.end(), object);
  // The object must still be in this subtask's own share. It may be absent because it is gone, or
  // because a changed listing or parallelism gives it to another subtask; both stop the run
  // instead of starting elsewhere.
  if (at == files_.end()) {
    fail("MultiObjectParquetSource: restored object " + object + " is not among the objects of subtask " +
         std::to_string(options_.subtask_idx) + " under '" + options_.prefix + "'");
  }
  next_file_ = std::size_t(at - files_.begin());
  open_next_reader_();
  // Reads from the batch reader directly, since next_batch_ could move on to another file. Opening
  // the object set its count to 0, and each skipped batch raises it again, so the next snapshot is
  // right. The total keeps its restored value.
  for (std::uint64_t skipped = 0; skipped < in_object; ++skipped) {
    std::shared_ptr<columnar::RecordBatch> batch;
    if (auto st = batch_reader_->ReadNext(&batch); !st.ok()) fail("MultiObjectParquetSource: ReadNext: " + st.ToString());
    if (!batch) break;
    ++batches_in_object_;
  }
}

// Opens the next assigned file and sets up its projection. Past the last file it only drops the
// batch reader, which is how next_batch_ sees the end; the current object and its count stay, so a
// snapshot taken then still names the last file.
template <typename T>
void MultiObjectParquetSource<T>::open_next_reader_() {
  if (next_file_ >= files_.size()) {
    batch_reader_.reset();
    return;
  }
  // The index moves on at once, so it names the file after the current one from here on.
  const std::string path = files_[next_file_++];
  current_object_ = path;
  batches_in_object_ = 0;
  auto input = fs_->OpenInputFile(path);
  if (!input.ok()) fail("MultiObjectParquetSource: OpenInputFile(" + path + "): " + input.status().ToString());
  input_ = std::move(*input);
  auto reader = columnar::parquet::arrow::OpenFile(input_);
  if (!reader.ok()) fail("MultiObjectParquetSource: OpenFile(" + path + "): " + reader.status().ToString());
  reader_ = std::move(*reader);
  std::shared_ptr<columnar::Schema> file_schema;
  if (auto st = reader_->GetSchema(&file_schema); !st.ok()) {
    fail("MultiObjectParquetSource: GetSchema(" + path + "): " + st.ToString());
  }
  const std::shared_ptr<columnar::Schema> declared = batcher_.schema();
  // Files under one prefix may differ in layout, so the order and read schema are worked out again
  // for each of them.
  column_order_.clear();
  read_schema_ = declared;
  if (file_schema->Equals(*declared)) {
    auto batches = reader_->GetRecordBatchReader(all_row_groups(*reader_));
    if (!batches.ok()) {
      fail("MultiObjectParquetSource: GetRecordBatchReader(" + path + "): " + batches.status().ToString());
    }
    batch_reader_ = std::move(*batches);
    return;
  }
  const ColumnMatch match = match_declared_columns(*file_schema, declared, reads_);
  // Both faults end in one message, which adds the two types only when the column exists with a
  // type that is not read.
  if (match.fault != ColumnMatch::Fault::none) {
    const std::string detail = match.fault == ColumnMatch::Fault::missing
                                   ? std::string("is missing")
                                   : "is " + match.file_type + ", expected " + match.declared_type;
    fail("MultiObjectParquetSource: schema mismatch in " + path + " - column '" + match.column + "' " + detail +
         " (file has " + file_schema->ToString() + "; ArrowBatcher expects " + declared->ToString() + ")");
  }
  auto batches = reader_->GetRecordBatchReader(all_row_groups(*reader_), match.file_indexes);
  if (!batches.ok()) fail("MultiObjectParquetSource: projected read of " + path + ": " + batches.status().ToString());
  batch_reader_ = std::move(*batches);
  read_schema_ = match.read_schema;
  column_order_ = reorder_for(*batch_reader_->schema(), *read_schema_, match.event_time_supplied);
}

// Returns the next batch in declared column order, or null once the files are used up. The loop
// also passes over files that hold no batches.
template <typename T>
std::shared_ptr<columnar::RecordBatch> MultiObjectParquetSource<T>::next_batch_() {
  while (batch_reader_) {
    std::shared_ptr<columnar::RecordBatch> batch;
    if (auto st = batch_reader_->ReadNext(&batch); !st.ok()) {
      fail("MultiObjectParquetSource: ReadNext: " + st.ToString());
    }
    if (batch) {
      // Counts for the current object only; produce keeps the total. The replay in open can
      // therefore call this method without counting a batch twice in the total.
      ++batches_in_object_;
      if (column_order_.empty()) return batch;
      auto ordered = detail::batch_in_schema_order(batch, column_order_, read_schema_);
      if (!ordered.ok()) fail("MultiObjectParquetSource: column reorder: " + ordered.status().ToString());
      return std::move(*ordered);
    }
    // Close must come before open: open_next_reader_ replaces the input and readers, and closing
    // afterwards would shut the new file.
    close_current_();
    open_next_reader_();
  }
  return nullptr;
}

// Serves both the step between files and the final close. It releases the readers before their
// input and leaves the object name and counts as they are.
template <typename T>
void MultiObjectParquetSource<T>::close_current_() {
  batch_reader_.reset();
  reader_.reset();
  close_input(input_);
}

template <typename T>
bool MultiObjectParquetSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled()) return false;
  std::shared_ptr<columnar::RecordBatch> batch = next_batch_();
  if (!batch) return false;
  // Raised only for batches handed to the parser here, not for those skipped in open, whose number
  // is already in the restored total.
  ++batches_read_;
  emit_parsed(out, batcher_.parse(*batch), "MultiObjectParquetSource");
  return true;
}

template <typename T>
void MultiObjectParquetSource<T>::snapshot_offset(StateBackend& backend, OperatorId op, CheckpointId) {
  // The two counts take a fixed 16 bytes and the path is the rest, so it needs no length or
  // terminator. An 11-byte path gives a value of 27 bytes; if no object was opened, the value is
  // exactly 16.
  std::string value(16, '\0');
  connectors::put_u64_le(value.data(), batches_read_);
  connectors::put_u64_le(value.data() + 8, batches_in_object_);
  value += current_object_;
  backend.put(op, StateBackend::prefix_operator_key_(kMultiOffsetKey), value);
}

template <typename T>
bool MultiObjectParquetSource<T>::restore_offset(StateBackend& backend, OperatorId op) {
  const auto value = connectors::load_position(backend, op, kMultiOffsetKey);
  if (!value || value->size() < 8) return false;
  batches_read_ = connectors::get_u64_le(value->data());
  // Drops a name kept from an earlier restore, so that a value holding only a count makes open
  // skip by count.
  restored_object_.reset();
  // Only a value longer than 16 bytes carries a path. From 8 to 16 bytes, just the total is used,
  // and the per-object count is not read.
  if (value->size() > 16) {
    std::string object(reinterpret_cast<const char*>(value->data()) + 16, value->size() - 16);
    restored_object_.emplace(std::move(object), connectors::get_u64_le(value->data() + 8));
  }
  return true;
}

template <typename T>
std::shared_ptr<Source<T>> make_local_parquet_directory_source(const std::string& path, std::uint32_t subtask_idx,
                                                               std::uint32_t parallelism, ArrowBatcher<T> batcher,
                                                               const std::string& name, ColumnTypeCheck reads) {
  namespace fs = std::filesystem;
  // The error codes keep these file system checks from throwing. A path that cannot be examined is
  // treated like one that is no directory, and gives null.
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return nullptr;
  bool has_part = false;
  // Stops at the first Parquet file, as only its presence matters; the source makes its own
  // listing when opened. An iteration error ends the loop as if none had been found.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->path().extension() == ".parquet" && it->is_regular_file(type_ec)) {
      has_part = true;
      break;
    }
  }
  const fs::path committed = fs::path(path) / "committed";
  // Checked before the search of subdirectories, which would also find files under committed/ and
  // give the less exact message.
  if (!has_part && fs::is_directory(committed, ec)) {
    throw std::runtime_error(name + ": " + path +
                             " holds no Parquet parts but has a committed/ directory, the layout of an exactly-once "
                             "Parquet sink; read " +
                             committed.string() + " instead");
  }
  if (!has_part) {
    // Only the directory's own files are read: one whose files all lie
    // deeper would read as empty.
    for (fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code type_ec;
      // Depth 0 holds the directory's own entries, so only deeper files count here. If there are
      // none either, the directory is accepted and the source ends without emitting rows.
      if (it.depth() > 0 && it->path().extension() == ".parquet" && it->is_regular_file(type_ec)) {
        throw std::runtime_error(name + ": " + path +
                                 " holds no Parquet file (*.parquet) of its own, only in its subdirectories (such as " +
                                 it->path().string() + "); a 'path' directory is read without its subdirectories: "
                                 "read them all with prefix = '" + path + "'");
      }
    }
  }
  typename MultiObjectParquetSource<T>::Options options;
  // Restored object names are compared with the listing as whole strings, so the directory should
  // be spelled one way. Run from /w, the path data/./in becomes /w/data/in.
  options.prefix = fs::absolute(path, ec).lexically_normal().string();
  options.recursive = false;
  options.suffix = ".parquet";
  options.subtask_idx = subtask_idx;
  options.parallelism = parallelism;
  return std::make_shared<MultiObjectParquetSource<T>>(local_parquet_filesystem(), std::move(options),
                                                       std::move(batcher), name, std::move(reads));
}

// The template bodies are defined here and not in the header, so each row type needs its own
// instantiation. A type not listed below compiles in other code but fails to link.
#define RIVUL_PARQUET_SOURCES(T)                                                                                  \
  template class ParquetSource<T>;                                                                                \
  template class MultiObjectParquetSource<T>;                                                                     \
  template std::shared_ptr<Source<T>> make_local_parquet_directory_source<T>(                                     \
      const std::string&, std::uint32_t, std::uint32_t, ArrowBatcher<T>, const std::string&, ColumnTypeCheck);

RIVUL_PARQUET_SOURCES(sql::Row)
RIVUL_PARQUET_SOURCES(std::int64_t)
RIVUL_PARQUET_SOURCES(std::string)

#undef RIVUL_PARQUET_SOURCES

}  // namespace rivul
