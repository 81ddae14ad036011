/*
 * Writes batches of rows into Parquet files and publishes each finished file as a new version of a
 * Delta table's log. Opening finds the filesystem, the next free version and, for an existing
 * table, compares schemas; after that, data opens a file when none is open, and a barrier or the
 * close commits it. An open writer_ is the sign that there is something to commit, and version_
 * names both the data file and the log entry that will refer to it. The factory at the end turns
 * job parameters into the sink's options.
 */
#include "connectors/delta_row_sink.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "columnar/parquet/properties.h"
#include "columnar/uri.h"
#include "connectors/arrow_fs_uri.h"
#include "connectors/connector_params.h"
#include "connectors/delta_log.h"
#include "connectors/parquet_rows.h"
#include "core/durable_file_write.h"
#include "core/private_files.h"
#include "core/secret_token.h"
#include "json/json.h"

namespace rivul::connectors {

std::shared_ptr<columnar::fs::FileSystem> filesystem_from_uri(const std::string& root, std::string& path) {
  const std::size_t separator = root.find("://");
  if (separator == std::string::npos) {
    path = std::filesystem::absolute(root).string();
    return std::make_shared<columnar::fs::LocalFileSystem>();
  }
  const std::string_view scheme(root.data(), separator);
  if (scheme == "file") {
    columnar::util::Uri uri;
    if (const columnar::Status st = uri.Parse(root); !st.ok()) {
      throw std::runtime_error("cannot parse " + root + ": " + st.ToString());
    }
    path = uri.path();
    return std::make_shared<columnar::fs::LocalFileSystem>();
  }
  // Tested before the general lookup so that the user gets this explanation and not the library's
  // own error.
  if (scheme == "s3") {
    throw std::runtime_error(
        "this build of rivul links an Arrow without S3 support, so s3:// paths are unavailable; use a local path");
  }
  auto fs = columnar::fs::FileSystemFromUri(root, &path);
  if (!fs.ok()) throw std::runtime_error("cannot open " + root + ": " + fs.status().ToString());
  return *fs;
}

}  // namespace rivul::connectors

namespace rivul::sql {

namespace {

// The step ends up in the message, as in "delta: stat data file: <status>".
void ensure_ok(const columnar::Status& status, const char* step) {
  if (!status.ok()) throw std::runtime_error(std::string("delta: ") + step + ": " + status.ToString());
}

template <typename T>
T value_or_throw(columnar::Result<T> result, const char* step) {
  // The status is checked first because ValueOrDie would end the process on an error, where the
  // sink needs an exception.
  ensure_ok(result.status(), step);
  return std::move(result).ValueOrDie();
}

std::string make_uuid() {
  std::array<std::byte, 16> bytes{};
  fill_random_bytes(bytes);
  // The high half of byte 6 is replaced and the low half stays random: 0xAB becomes 0x0B, then
  // 0x4B.
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};  // version 4
  // The top two bits are replaced: 0xFF becomes 0x3F, then 0xBF.
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters with the
    // hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    const auto b = std::to_integer<unsigned>(bytes[i]);
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
  }
  return text;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool is_version_file_name(std::string_view name) {
  // Twenty digits and the five characters of ".json" make 25. The length is tested first, as
  // substr(20) throws on a name shorter than 20.
  if (name.size() != 25 || name.substr(20) != ".json") return false;
  for (std::size_t i = 0; i < 20; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

// passive_ reads options_, not the moved-from parameter; this relies on options_ being declared
// before passive_ in the class. The checks below run for passive instances too.
DeltaRowSink::DeltaRowSink(DeltaRowSinkOptions options)
    : options_(std::move(options)), passive_(options_.subtask_index != 0) {
  if (options_.table_root.empty()) throw std::runtime_error(options_.name + ": 'table_root' is required");
  if (!options_.batcher.schema || !options_.batcher.build) {
    throw std::runtime_error(options_.name + ": batcher must have schema + build");
  }
  if (options_.shown_root.empty()) options_.shown_root = options_.table_root;
}

DeltaRowSink::~DeltaRowSink() {
  // The writer goes while its stream still exists. Nothing is committed here, so rows since the
  // last commit are in no version, and the abort's status is dropped because a destructor has no
  // way to report it.
  writer_.reset();
  if (data_stream_) (void)data_stream_->Abort();
}

void DeltaRowSink::resolve_filesystem_() {
  if (options_.table_root.find("://") != std::string::npos) {
    try {
      fs_ = connectors::filesystem_from_uri(options_.table_root, root_path_);
    } catch (const std::exception& e) {
      // The text names the root as its parameter was written.
      std::string text = e.what();
      if (options_.shown_root != options_.table_root) {
        // The search resumes behind the inserted text, so a shown root that contains the real one
        // is not replaced again without end. The constructor has refused an empty table_root,
        // which would match everywhere.
        for (std::size_t at = text.find(options_.table_root); at != std::string::npos;
             at = text.find(options_.table_root, at + options_.shown_root.size())) {
          text.replace(at, options_.table_root.size(), options_.shown_root);
        }
      }
      throw std::runtime_error("delta: " + text);
    }
    return;
  }
  fs_ = std::make_shared<columnar::fs::LocalFileSystem>();
  root_path_ = std::filesystem::absolute(options_.table_root).string();
}

// The steps depend on each other: log_dir_() needs the root_path_ set by resolve_filesystem_,
// next_version_ needs the filesystem and the log directory, and the schema check needs version_
// and schema_. A passive instance leaves all of these unset, so the other methods must not reach
// them.
void DeltaRowSink::open() {
  if (passive_) return;
  schema_ = options_.batcher.schema();
  resolve_filesystem_();
  // The table is the user's output: its directories get the umask's mode.
  std::error_code ec;
  state::create_directories_durably(root_path_, ec);
  if (ec) throw std::runtime_error("delta: create table dir: " + ec.message());
  // The log is the sink's own: versions written through a link there would
  // land wherever it points.
  if (is_symbolic_link_at(AT_FDCWD, log_dir_())) {
    throw std::runtime_error(symbolic_link_refusal(options_.name, log_dir_()));
  }
  state::create_directories_durably(log_dir_(), ec);
  if (ec) throw std::runtime_error("delta: create _delta_log: " + ec.message());
  version_ = next_version_();
  // Goes into the metaData action of version 0 only; an existing table keeps the id it has.
  table_id_ = make_uuid();
  if (version_ > 0) check_table_schema_();
}

// Walks the log backwards from the newest version, takes the first schema it meets, and compares
// its columns with the sink's by name and type. It runs before any data file is opened, so a
// mismatch leaves no file behind.
void DeltaRowSink::check_table_schema_() {
  using config::JsonValue;
  // The newest version that holds a metaData action sets the schema.
  std::optional<JsonValue> table;
  std::int64_t found = version_ - 1;
  for (; found >= 0 && !table; --found) {
    const std::string path = log_dir_() + "/" + delta::version_filename(found);
    auto file = fs_->OpenInputFile(path);
    if (!file.ok()) continue;  // a gap, as after a log cleanup
    const std::int64_t size = value_or_throw((*file)->GetSize(), "read _delta_log");
    const auto bytes = value_or_throw((*file)->ReadAt(0, size), "read _delta_log");
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), static_cast<std::size_t>(bytes->size()));
    for (std::size_t begin = 0; begin < text.size() && !table;) {
      // A last line without a newline ends at the end of the text, since min turns npos into the
      // size.
      const std::size_t end = std::min(text.find('\n', begin), text.size());
      const std::string_view line = text.substr(begin, end - begin);
      begin = end + 1;
      // A cheap filter that spares parsing the other lines. The words may also occur inside
      // another action, so the key is looked up again after parsing.
      if (line.find("\"metaData\"") == std::string_view::npos) continue;
      try {
        const JsonValue action = config::parse(line);
        const auto* object = std::get_if<JsonValue::Object>(&action.value);
        const auto meta = object != nullptr ? object->find("metaData") : JsonValue::Object::const_iterator{};
        // The null test comes first: without an object, meta is a default iterator that must not
        // be compared.
        if (object == nullptr || meta == object->end()) continue;
        // schemaString is JSON within JSON, hence the second parse. A missing key or a wrong kind
        // throws and is reported with the version below.
        table = config::parse(meta->second.get<JsonValue::Object>().at("schemaString").get<std::string>());
      } catch (const std::exception& e) {
        throw std::runtime_error(options_.name + ": the metaData of version " + std::to_string(found) + " in " +
                                 options_.shown_root + "/_delta_log does not read: " + e.what());
      }
    }
  }
  // The loop steps found down once more after the hit, so the version that matched is found + 1: a
  // hit in version 3 leaves found at 2.
  const std::string where = options_.shown_root + " (schema of version " + std::to_string(found + 1) + ")";
  if (!table) {
    throw std::runtime_error(options_.name + ": the table at " + options_.shown_root +
                             " has no metaData action in its log versions, so its schema is unknown; appending "
                             "could contradict it");
  }
  // Name and type of each column: the order of a Delta table's columns is
  // its schema's, and its data files are read by name.
  const auto columns_of = [&](const JsonValue& schema) {
    // The pointers lead into the schema passed in, so that value must outlive the result. This is
    // why ours_schema below is a named variable and not a temporary.
    std::vector<std::pair<std::string, const JsonValue*>> out;
    const auto* object = std::get_if<JsonValue::Object>(&schema.value);
    const auto fields = object != nullptr ? object->find("fields") : JsonValue::Object::const_iterator{};
    if (object == nullptr || fields == object->end() || fields->second.kind() != JsonValue::array_kind) {
      throw std::runtime_error(options_.name + ": the table at " + where + " has a schemaString without fields");
    }
    for (const JsonValue& field : fields->second.get<JsonValue::Array>()) {
      const auto* f = std::get_if<JsonValue::Object>(&field.value);
      const auto name = f != nullptr ? f->find("name") : JsonValue::Object::const_iterator{};
      const auto type = f != nullptr ? f->find("type") : JsonValue::Object::const_iterator{};
      if (f == nullptr || name == f->end() || type == f->end() || name->second.kind() != JsonValue::string_kind) {
        throw std::runtime_error(options_.name + ": the table at " + where + " has a field without name or type");
      }
      out.emplace_back(name->second.get<std::string>(), &type->second);
    }
    return out;
  };
  const auto type_text = [](const JsonValue& type) {
    return type.kind() == JsonValue::string_kind ? type.get<std::string>() : type.serialize(0);
  };
  // The sink's schema takes the same route through Delta text as the table's, so both sides
  // compare as parsed JSON: an int64 column is "long" on either side.
  const JsonValue ours_schema = config::parse(delta::arrow_schema_to_delta_schema_json(*schema_));
  const auto theirs = columns_of(*table);
  const auto ours = columns_of(ours_schema);
  const auto find = [](const auto& columns, const std::string& name) {
    return std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.first == name; });
  };
  // This pass finds columns the sink lacks or types differently; the next one finds columns the
  // table lacks. Whether a top-level column is nullable is not compared, but inside a list, map or
  // struct it is, being part of the type's JSON.
  for (const auto& [name, type] : theirs) {
    const auto mine = find(ours, name);
    if (mine == ours.end()) {
      throw std::runtime_error(options_.name + ": the table at " + where + " has the column '" + name +
                               "', which this sink does not write");
    }
    if (!(*mine->second == *type)) {
      throw std::runtime_error(options_.name + ": the column '" + name + "' of the table at " + where + " is " +
                               type_text(*type) + ", and this sink writes it as " + type_text(*mine->second));
    }
  }
  for (const auto& [name, type] : ours) {
    if (find(theirs, name) == theirs.end()) {
      throw std::runtime_error(options_.name + ": this sink writes the column '" + name + "', which the table at " +
                               where + " does not have");
    }
  }
}

// One more than the highest version present, so gaps are not filled: versions 0, 1 and 3 give 4. A
// missing or empty log gives 0, which makes the next commit create the table.
std::int64_t DeltaRowSink::next_version_() {
  columnar::fs::FileSelector selector;
  selector.base_dir = log_dir_();
  selector.allow_not_found = true;
  auto listed = fs_->GetFileInfo(selector);
  // An unreadable log might hide versions that a commit would then overwrite.
  if (!listed.ok()) throw std::runtime_error("delta: list _delta_log: " + listed.status().ToString());
  std::int64_t next = 0;
  for (const auto& entry : *listed) {
    if (!entry.IsFile()) continue;
    const std::string name = entry.base_name();
    if (!is_version_file_name(name)) continue;
    next = std::max<std::int64_t>(next, std::stoll(name.substr(0, 20)) + 1);
  }
  return next;
}

void DeltaRowSink::on_data(const Batch<Row>& batch) {
  if (passive_ || batch.empty()) return;
  // The file is opened by the first batch with rows, so an interval without rows adds neither a
  // file nor a version.
  if (!writer_) open_data_file_();
  // A columnar batch already in the data files' layout is written as it is.
  const std::shared_ptr<columnar::RecordBatch> arrow =
      batch.arrow && batch.arrow->schema()->Equals(*schema_) ? batch.arrow : options_.batcher.build(batch);
  if (!arrow) throw std::runtime_error(options_.name + ": batcher.build returned null");
  if (const columnar::Status st = writer_->WriteRecordBatch(*arrow); !st.ok()) {
    throw std::runtime_error(options_.name + ": WriteRecordBatch: " + st.ToString());
  }
  rows_in_file_ += static_cast<std::int64_t>(batch.size());
}

void DeltaRowSink::open_data_file_() {
  std::string version = delta::version_filename(version_);
  // Cuts ".json" off, leaving the twenty digits. Version 7, subtask 0 and counter 2 give
  // "part-00000000000000000007-0-2.parquet". The counter starts at 0 in each instance; the version
  // keeps the name apart from files this sink committed in earlier runs.
  version.resize(20);
  data_file_ = "part-" + version + "-" + std::to_string(options_.subtask_index) + "-" +
               std::to_string(file_counter_) + ".parquet";
  ++file_counter_;
  data_stream_ = value_or_throw(fs_->OpenOutputStream(root_path_ + "/" + data_file_), "open data file");
  auto properties = columnar::parquet::WriterProperties::Builder().compression(columnar::Compression::ZSTD)->build();
  auto arrow_properties = columnar::parquet::ArrowWriterProperties::Builder().store_schema()->build();
  auto writer = columnar::parquet::arrow::FileWriter::Open(*schema_, columnar::default_memory_pool(), data_stream_,
                                                            std::move(properties), std::move(arrow_properties));
  if (!writer.ok()) {
    data_stream_.reset();
    data_file_.clear();
    throw std::runtime_error(options_.name + ": open parquet writer: " + writer.status().ToString());
  }
  // Set last, so that a failed open leaves writer_ null and a later commit does nothing.
  writer_ = std::move(*writer);
  rows_in_file_ = 0;
}

// Finishes the open file, makes it durable, then writes the log version that names it. The order
// matters: a version on disk before its data could refer to a file that a crash has cut short or
// lost.
void DeltaRowSink::commit_current_() {
  if (!writer_) return;
  // Closing the writer adds the Parquet footer, so it must precede the closing of the stream. Each
  // pointer is reset before its status is checked, so a failure is not followed by a second close.
  const columnar::Status writer_closed = writer_->Close();
  writer_.reset();
  ensure_ok(writer_closed, "close parquet writer");
  const columnar::Status stream_closed = data_stream_->Close();
  data_stream_.reset();
  ensure_ok(stream_closed, "close data stream");
  const std::string data_path = root_path_ + "/" + data_file_;
  // Taken after both closes, so the size recorded in the add action includes the footer.
  const columnar::fs::FileInfo info = value_or_throw(fs_->GetFileInfo(data_path), "stat data file");

  // The data file is the user's output, and on disk before any version names it.
  std::error_code ec;
  std::filesystem::permissions(data_path, static_cast<std::filesystem::perms>(published_file_mode()),
                               std::filesystem::perm_options::replace, ec);
  if (ec) throw std::runtime_error("delta: chmod data file: " + ec.message());
  // First the contents, then the directory entry: without the second sync, a crash could lose the
  // file's name although its bytes were written.
  if ((ec = state::sync_file(data_path))) throw std::runtime_error("delta: fsync data file: " + ec.message());
  if ((ec = state::sync_directory(root_path_))) throw std::runtime_error("delta: fsync table dir: " + ec.message());

  const std::int64_t now = now_ms();
  std::string text;
  // The first version also defines the table, so protocol and metaData go in before the commit's
  // own actions. All actions of one version share the same time.
  if (version_ == 0) {
    text += delta::protocol_action_json(1, 2);
    text += '\n';
    text += delta::metadata_action_json(table_id_, delta::arrow_schema_to_delta_schema_json(*schema_), now);
    text += '\n';
  }
  text += delta::commit_info_action_json(now, "WRITE");
  text += '\n';
  text += delta::add_action_json(data_file_, info.size(), now, rows_in_file_);
  text += '\n';

  const std::string name = delta::version_filename(version_);
  bool written = false;
  try {
    written = state::durable_write_new_file(log_dir_() + "/" + name, text, published_file_mode());
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("delta: write log: ") + e.what());
  }
  // A false result means the name was taken since open() listed the log. version_ does not
  // advance, and the finished data file is named by no version of this sink.
  if (!written) {
    throw std::runtime_error("delta: version " + std::to_string(version_) + " already exists in " +
                             options_.shown_root + "/_delta_log; another writer committed it");
  }
  // Advanced only after the version is written, so the next data file and log entry take the
  // following number.
  ++version_;
  data_file_.clear();
  rows_in_file_ = 0;
}

void DeltaRowSink::close() {
  if (passive_) return;
  // Rows since the last barrier are committed here; with no open file this adds no version. It
  // needs the filesystem, which is released afterwards.
  commit_current_();
  fs_.reset();
}

}  // namespace rivul::sql

namespace rivul::connectors {

// Takes "path" first and falls back to "table_root". The parameter's value opens the table, while
// its shown form goes into messages, so the two must not be swapped.
std::shared_ptr<Sink<sql::Row>> make_delta_row_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "delta_row_sink";
  plugin::ResolvedParam root = string_param(ctx, kKind, "path");
  if (root.value.empty()) root = string_param(ctx, kKind, "table_root");
  if (root.value.empty()) throw std::runtime_error("delta_row_sink: 'path' (the table root) is required");
  if (ctx.parallelism > 1) {
    throw std::runtime_error(
        "delta_row_sink: requires parallelism 1 (only subtask 0 writes the table; rows reaching other subtasks "
        "would be lost)");
  }
  sql::DeltaRowSinkOptions options;
  options.table_root = root.value;
  options.shown_root = root.shown;
  options.batcher = make_parquet_row_batcher(file_columns(ctx, kKind, FileTypes::delta));
  options.subtask_index = ctx.subtask_index;
  options.name = kKind;
  return std::make_shared<sql::DeltaRowSink>(std::move(options));
}

}  // namespace rivul::connectors
