/*
 * Turns the parameters of a build context into Parquet sources and sinks. Each public factory
 * fixes its kind name and picks the batcher for its element type; the row kinds derive theirs from
 * the configured columns. Sources then share make_parquet_source(), which chooses the
 * implementation from the parameters, and the plain sinks share make_rolling_sink(). The two-phase
 * sink is built directly. The kind is passed along to the parameter lookups and to the object
 * built.
 */
#include "connectors/parquet_connectors.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "connectors/connector_params.h"
#include "connectors/parquet_2pc_sink.h"
#include "connectors/parquet_rolling_sink.h"
#include "connectors/parquet_source.h"
#include "connectors/parquet_rows.h"

namespace rivul::connectors {

namespace {

// Tries `prefix` first, then `path` as a directory, then `path` as one file; a `path` given next
// to a `prefix` is ignored.
template <typename T>
std::shared_ptr<Source<T>> make_parquet_source(const plugin::BuildContext& ctx, const std::string& kind,
                                               ArrowBatcher<T> batcher, ColumnTypeCheck reads = {}) {
  const std::string prefix = string_param(ctx, kind, "prefix").value;
  const plugin::ResolvedParam path = string_param(ctx, kind, "path");
  if (prefix.empty() && path.value.empty()) throw std::runtime_error(kind + ": 'path' or 'prefix' param is required");
  if (!prefix.empty()) {
    typename MultiObjectParquetSource<T>::Options options;
    options.prefix = prefix;
    // Recursion is on when the parameter is absent. When it is present, any value other than
    // "true" turns it off.
    options.recursive = !ctx.params.contains("recursive") || string_param(ctx, kind, "recursive").value == "true";
    // Set only when given, so the default of Options stands otherwise.
    if (ctx.params.contains("suffix")) options.suffix = string_param(ctx, kind, "suffix").value;
    options.subtask_idx = ctx.subtask_index;
    options.parallelism = ctx.parallelism;
    return std::make_shared<MultiObjectParquetSource<T>>(local_parquet_filesystem(), std::move(options),
                                                         std::move(batcher), kind, std::move(reads));
  }
  // A null result leads on to the single-file source below, so batcher and reads are passed here
  // without being moved.
  if (auto source = make_local_parquet_directory_source<T>(path.value, ctx.subtask_index, ctx.parallelism, batcher,
                                                           kind, reads)) {
    return source;
  }
  // One file is read whole by every subtask that builds it.
  require_parallelism_1(ctx, kind);
  return std::make_shared<ParquetSource<T>>(path.value, std::move(batcher), kind, std::move(reads));
}

// The schema columns `projected_columns` names, in schema order; all of them
// when it names nothing or a name that is no schema column.
std::vector<FileColumn> projected(std::vector<FileColumn> columns, const std::string& text) {
  std::vector<std::string> names;
  std::size_t begin = 0;
  // Splits at commas and skips empty pieces: "a,,b" gives "a" and "b", and an empty text gives no
  // names. Blanks are not trimmed, so " b" does not match a column "b".
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    if (comma > begin) names.push_back(text.substr(begin, comma - begin));
    begin = comma + 1;
  }
  if (names.empty()) return columns;
  const auto in_schema = [&](const std::string& name) {
    return std::any_of(columns.begin(), columns.end(), [&](const FileColumn& c) { return c.name == name; });
  };
  // Must run before the erase, since in_schema looks at the same vector. One unknown name is
  // enough to keep all columns.
  if (!std::all_of(names.begin(), names.end(), in_schema)) return columns;
  // Filters in place, so the order in the text has no effect: columns a, b, c with "c,a" leave a,
  // c. A name given twice changes nothing.
  std::erase_if(columns, [&](const FileColumn& c) {
    return std::find(names.begin(), names.end(), c.name) == names.end();
  });
  return columns;
}

template <typename T>
std::shared_ptr<Sink<T>> make_rolling_sink(const plugin::BuildContext& ctx, const std::string& kind,
                                           ArrowBatcher<T> batcher) {
  const plugin::ResolvedParam path = required_param(ctx, kind, "path");
  // No compression is passed on, so the default in the sink's Options applies.
  return make_local_parquet_rolling_sink<T>(path.value, ctx.subtask_index, ctx.parallelism, std::move(batcher), kind);
}

}  // namespace

std::shared_ptr<Source<sql::Row>> make_parquet_row_source(const plugin::BuildContext& ctx) {
  const std::string kind = "parquet_row_source";
  // The projection happens before the batcher is built, so the batcher knows only the columns that
  // are kept.
  std::vector<FileColumn> columns = projected(file_columns(ctx, kind, FileTypes::parquet),
                                              string_param(ctx, kind, "projected_columns").value);
  return make_parquet_source<sql::Row>(ctx, kind, make_parquet_row_batcher(std::move(columns)), parquet_row_reads);
}

std::shared_ptr<Source<std::int64_t>> make_parquet_int64_source(const plugin::BuildContext& ctx) {
  // Passes no column type check, so `reads` stays empty; the string source does the same.
  return make_parquet_source<std::int64_t>(ctx, "parquet_int64_source", int64_arrow_batcher());
}

std::shared_ptr<Source<std::string>> make_parquet_string_source(const plugin::BuildContext& ctx) {
  return make_parquet_source<std::string>(ctx, "parquet_string_source", string_arrow_batcher());
}

std::shared_ptr<Sink<sql::Row>> make_parquet_row_sink(const plugin::BuildContext& ctx) {
  const std::string kind = "parquet_row_sink";
  // Uses all configured columns; `projected_columns` is consulted for the row source alone.
  return make_rolling_sink<sql::Row>(ctx, kind, make_parquet_row_batcher(file_columns(ctx, kind, FileTypes::parquet)));
}

std::shared_ptr<Sink<std::int64_t>> make_parquet_int64_sink(const plugin::BuildContext& ctx) {
  return make_rolling_sink<std::int64_t>(ctx, "parquet_int64_sink", int64_arrow_batcher());
}

std::shared_ptr<Sink<std::string>> make_parquet_string_sink(const plugin::BuildContext& ctx) {
  return make_rolling_sink<std::string>(ctx, "parquet_string_sink", string_arrow_batcher());
}

std::shared_ptr<Sink<sql::Row>> make_parquet_row_2pc_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "parquet_row_2pc_sink";
  const plugin::ResolvedParam path = string_param(ctx, kKind, "path");
  // The presence of `dir` decides, not its content: an empty `dir` is not replaced by `path` and
  // ends in the error below.
  const plugin::ResolvedParam dir = ctx.params.contains("dir") ? string_param(ctx, kKind, "dir") : path;
  if (dir.value.empty()) throw std::runtime_error("parquet_row_2pc_sink: 'dir' or 'path' is required");
  auto sink = std::make_shared<ParquetSink2PC<sql::Row>>(
      dir.value, make_parquet_row_batcher(file_columns(ctx, kKind, FileTypes::parquet)), ctx.subtask_index,
      columnar::Compression::ZSTD, kKind);
  // An empty group counts as not set and leaves the sink's commit group untouched.
  if (std::string group = string_param(ctx, kKind, "commit_group").value; !group.empty()) {
    sink->set_commit_group(std::move(group));
  }
  return sink;
}

}  // namespace rivul::connectors
