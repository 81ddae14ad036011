/*
 * Turns the parameters of a build context into sources and sinks of SQL rows kept as JSON lines.
 * Each factory reads and checks its parameters first and constructs the connector last, so a
 * rejected configuration throws before a source or sink object exists. The source factory
 * assembles a text format in steps, then gives it to a directory or a single-file source. The sink
 * factories pair a decimal-aware row format with a plain or a two-phase-commit file sink.
 */
#include "connectors/json_line_connectors.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "connectors/connector_params.h"
#include "connectors/file_2pc_sink.h"
#include "connectors/file_sink.h"
#include "connectors/file_source.h"
#include "connectors/parquet_rows.h"
#include "sql/rows/json_columnar_decoder.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"

namespace rivul::connectors {

namespace {

// Split at every ','; empty pieces dropped, pieces not trimmed.
std::vector<std::string> column_list(const std::string& text) {
  std::vector<std::string> names;
  std::size_t begin = 0;
  // The bound is inclusive so that a begin equal to the size, after a trailing comma or for empty
  // text, takes one last pass that adds nothing. For "a,,b" begin goes 0, 2, 3, 5 and the result
  // is "a", "b".
  while (begin <= text.size()) {
    // find gives npos when no comma is left; the min turns that into the end of the text, so the
    // last piece is cut like the others.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    if (comma > begin) names.push_back(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
  return names;
}

}  // namespace

std::shared_ptr<Source<sql::Row>> make_file_json_source(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_json_source";
  const plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  const std::uint64_t batch_size = batch_size_param(ctx, kKind);
  const std::vector<std::string> projected = column_list(string_param(ctx, kKind, "projected_columns").value);
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const std::vector<sql::RowColumn> schema =
      sql::parse_row_schema(string_param(ctx, kKind, "schema_columns").value, sql::RowLayout::text_timestamps);
  require_parallelism_1(ctx, kKind);
  // The cells hold the declared SQL types where the planner gives them (the
  // layout's types keep dates and timestamps as text), and the event-time
  // column a time.
  std::vector<sql::RowColumn> declared = schema;
  // Only the cell types are replaced here: schema keeps the text-timestamp layout and still goes
  // to the columnar decoder below.
  if (ctx.params.contains("sql_column_types")) {
    declared.clear();
    for (FileColumn& c : file_columns(ctx, kKind, FileTypes::parquet)) declared.push_back({c.name, c.sql});
  }
  std::string event_time = string_param(ctx, kKind, "event_time_column").value;
  // An event-time column outside the projection is dropped, as the rows will not carry it: with
  // "id,name" projected, "ts" is cleared. An empty projection leaves the name as it is.
  if (!projected.empty() && std::find(projected.begin(), projected.end(), event_time) == projected.end()) {
    event_time.clear();
  }
  // The row format and the columnar decoder share this one object, so both decode against the same
  // declared types. The event-time name is moved away here, so its check has to come earlier.
  auto cells = std::make_shared<const sql::DeclaredCells>(declared, std::move(event_time));
  // Batches whose every line the columnar decoder takes travel as columns.
  TextFormat<sql::Row> format = sql::with_declared_column_types(
      sql::row_json_text_format_projected(decimals, projected, !cells->empty()), cells);
  sql::decode_batches_columnar(format, schema, projected, decimals, cells);
  // The source only reads: whoever takes its batches decodes them.
  format.decodes_anywhere = true;
  const std::uint64_t max_line_bytes = max_line_bytes_param(ctx, kKind);
  // With the error code, is_directory returns false instead of throwing, so a path that is missing
  // or cannot be examined goes to FileSource.
  std::error_code ec;
  if (std::filesystem::is_directory(path.value, ec)) {
    return std::make_shared<DirectoryFileSource<sql::Row>>(path.value, std::move(format), batch_size, kKind,
                                                           path.shown, max_line_bytes);
  }
  return std::make_shared<FileSource<sql::Row>>(path.value, std::move(format), batch_size, kKind, path.shown,
                                                max_line_bytes);
}

std::shared_ptr<Sink<sql::Row>> make_file_json_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_json_sink";
  plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  const bool overwrite = string_param(ctx, kKind, "write_mode").value == "overwrite";
  // Tested before the subtask suffix is added, so several subtasks never get as far as separate
  // files in this mode. Any write_mode value other than "overwrite" counts as not overwriting.
  if (overwrite && ctx.parallelism > 1) {
    throw std::runtime_error(
        "file_json_sink: write_mode=overwrite requires parallelism 1 (a single output file is swapped atomically); "
        "set the maintenance job parallelism to 1");
  }
  // Has to run before path.value is handed to the sink; path is not const for this reason.
  add_subtask_suffix(path, ctx);
  const bool append = flag_param(ctx, kKind, "append");
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const config::NonFinite policy = json_non_finite_param(ctx, kKind);
  return std::make_shared<FileSink<sql::Row>>(path.value,
                                              sql::row_json_text_format_with_decimals(std::move(decimals), policy),
                                              append, kKind, overwrite, path.shown);
}

std::shared_ptr<Sink<sql::Row>> make_file_2pc_sink_row(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_2pc_sink_row";
  const plugin::ResolvedParam path = string_param(ctx, kKind, "path");
  // The presence of "dir" decides, not its value: a "dir" given but empty does not fall back to
  // "path" and meets the error below.
  const bool has_dir = ctx.params.contains("dir");
  const plugin::ResolvedParam dir = has_dir ? string_param(ctx, kKind, "dir") : path;
  if (dir.value.empty()) throw std::runtime_error("file_2pc_sink_row: 'dir' or 'path' is required");
  sql::DecimalColumns decimals = sql::parse_decimal_columns(string_param(ctx, kKind, "decimal_columns").value);
  const config::NonFinite policy = json_non_finite_param(ctx, kKind);
  auto sink = std::make_shared<FileSink2PC<sql::Row>>(
      dir.value, sql::row_json_text_format_with_decimals(std::move(decimals), policy), ctx.subtask_index, kKind);
  // Without a group the setter is not called and the sink keeps the state its constructor gave it.
  if (std::string group = string_param(ctx, kKind, "commit_group").value; !group.empty()) {
    sink->set_commit_group(std::move(group));
  }
  return sink;
}

}  // namespace rivul::connectors
