/*
 * Reads connector options from a build context and turns them into text, flags, counts, column
 * lists or a non-finite policy, throwing on values it can't use. Text options pass through the
 * context's resolver in string_param, on which the required, flag and non-finite readers build,
 * while counts are parsed from ctx.params as written.
 */
#include "connectors/connector_params.h"

#include <algorithm>
#include <stdexcept>

#include "connectors/line_reader.h"
#include "core/leading_int64.h"

namespace rivul::connectors {

namespace {

constexpr std::uint64_t kDefaultBatchSize = 256;

}  // namespace

plugin::ResolvedParam string_param(const plugin::BuildContext& ctx, std::string_view kind, const std::string& name) {
  auto param = ctx.resolve_param(std::string(kind), name);
  if (!param) return {};
  // Falls back to the value when the resolver gave no display text, so messages and
  // add_subtask_suffix have a `shown` to work with.
  if (param->shown.empty()) param->shown = param->value;
  return std::move(*param);
}

plugin::ResolvedParam required_param(const plugin::BuildContext& ctx, std::string_view kind,
                                     const std::string& name) {
  plugin::ResolvedParam param = string_param(ctx, kind, name);
  // Tests the resolved value, so a parameter that is present but resolves to nothing is refused
  // too.
  if (param.value.empty()) throw std::runtime_error(std::string(kind) + ": '" + name + "' param is required");
  return param;
}

bool flag_param(const plugin::BuildContext& ctx, std::string_view kind, const std::string& name) {
  return string_param(ctx, kind, name).value == "true";
}

namespace {

// A positive count, read whole; the default when absent.
std::uint64_t positive_count_param(const plugin::BuildContext& ctx, std::string_view kind, const std::string& name,
                                   std::uint64_t fallback) {
  const auto it = ctx.params.find(name);
  if (it == ctx.params.end()) return fallback;
  const std::optional<std::int64_t> value = parse_whole_int64(it->second);
  if (!value || *value < 1) {
    throw std::runtime_error(std::string(kind) + ": '" + name + "' must be a whole number of at least 1, got '" +
                             it->second + "'");
  }
  // The cast is sound only because values below 1 were refused above; -1 would turn into 2^64-1.
  return static_cast<std::uint64_t>(*value);
}

}  // namespace

std::uint64_t batch_size_param(const plugin::BuildContext& ctx, std::string_view kind) {
  // 0 would read nothing on every call, a negative count everything at once.
  return positive_count_param(ctx, kind, "batch_size", kDefaultBatchSize);
}

std::uint64_t max_line_bytes_param(const plugin::BuildContext& ctx, std::string_view kind) {
  return positive_count_param(ctx, kind, "max_line_bytes", LineReader::kDefaultMaxLineBytes);
}

void require_parallelism_1(const plugin::BuildContext& ctx, std::string_view kind) {
  if (ctx.parallelism > 1) {
    throw std::runtime_error(std::string(kind) + ": reads its whole input in every subtask; run it at parallelism 1");
  }
}

void add_subtask_suffix(plugin::ResolvedParam& path, const plugin::BuildContext& ctx) {
  if (ctx.parallelism < 2) return;
  const std::string suffix = "." + std::to_string(ctx.subtask_index);
  // Both forms get the suffix so that messages name the file really used: at parallelism 3,
  // subtask 2 turns "out.csv" into "out.csv.2".
  path.value += suffix;
  path.shown += suffix;
}

config::NonFinite json_non_finite_param(const plugin::BuildContext& ctx, std::string_view kind) {
  // string_param returns an empty value for an absent option, so presence is tested first; an
  // option present but empty goes on to the parse below.
  if (!ctx.params.contains(std::string(config::kJsonNonFiniteOption))) return config::NonFinite::null;
  const plugin::ResolvedParam param = string_param(ctx, kind, std::string(config::kJsonNonFiniteOption));
  if (auto policy = config::non_finite_from_option(param.value)) return *policy;
  // The message shows the parameter as written, never a resolved secret.
  return config::require_non_finite_option(param.shown, kind);
}

std::vector<std::string> column_names(const std::string& text) {
  std::vector<std::string> columns;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    // Without a further comma, find gives npos; the clamp to size() makes `begin` pass the end and
    // stop the loop instead of wrapping to 0.
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    std::size_t b = begin;
    std::size_t e = comma;
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (e > b) columns.push_back(text.substr(b, e - b));
    begin = comma + 1;
  }
  return columns;
}

}  // namespace rivul::connectors
