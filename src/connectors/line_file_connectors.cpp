/*
 * Builds the source and sinks that carry plain strings as lines, all through string_text_format.
 * The factories read their parameters from the build context and pass the connector its kind name.
 */
#include "connectors/line_file_connectors.h"

#include <stdexcept>

#include "connectors/connector_params.h"
#include "connectors/file_2pc_sink.h"
#include "connectors/file_sink.h"
#include "connectors/file_source.h"

namespace rivul::connectors {

std::shared_ptr<Source<std::string>> make_file_text_source(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_text_source";
  const plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  const std::uint64_t batch_size = batch_size_param(ctx, kKind);
  require_parallelism_1(ctx, kKind);
  // Unlike the JSON factory, this one does not look for a directory: the path goes to FileSource
  // as it is.
  return std::make_shared<FileSource<std::string>>(path.value, string_text_format(), batch_size, kKind, path.shown,
                                                   max_line_bytes_param(ctx, kKind));
}

std::shared_ptr<Sink<std::string>> make_file_text_sink(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_text_sink";
  plugin::ResolvedParam path = required_param(ctx, kKind, "path");
  // Changes path in place, so it must come before the sink takes path.value.
  add_subtask_suffix(path, ctx);
  const bool append = flag_param(ctx, kKind, "append");
  // The literal false is the overwrite argument: this kind has no write_mode.
  return std::make_shared<FileSink<std::string>>(path.value, string_text_format(), append, kKind, false, path.shown);
}

std::shared_ptr<Sink<std::string>> make_file_2pc_sink_string(const plugin::BuildContext& ctx) {
  constexpr const char* kKind = "file_2pc_sink_string";
  const plugin::ResolvedParam dir = string_param(ctx, kKind, "dir");
  // Checked before the sink is built, as an empty base directory has no fallback here.
  if (dir.value.empty()) throw std::runtime_error("file_2pc_sink_string: 'dir' param is required");
  return std::make_shared<FileSink2PC<std::string>>(dir.value, string_text_format(), ctx.subtask_index, kKind);
}

}  // namespace rivul::connectors
