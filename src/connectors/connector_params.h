#pragma once

// How connector factories read their string parameters. Values that name
// files, directories or options pass through the secret resolver; messages
// show a resolved parameter as it was written (`ResolvedParam::shown`).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "operators/build_context.h"

namespace rivul::connectors {

// The parameter through the secret resolver; empty when absent.
plugin::ResolvedParam string_param(const plugin::BuildContext& ctx, std::string_view kind, const std::string& name);

// As string_param; absent or empty throws std::runtime_error
// "<kind>: '<name>' param is required".
plugin::ResolvedParam required_param(const plugin::BuildContext& ctx, std::string_view kind, const std::string& name);

// A flag: exactly "true" after resolution.
bool flag_param(const plugin::BuildContext& ctx, std::string_view kind, const std::string& name);

// "batch_size", read whole as a base-10 integer, 256 when absent. Anything
// else, or below 1, throws std::runtime_error "<kind>: 'batch_size' must be a
// whole number of at least 1, got '<value>'".
std::uint64_t batch_size_param(const plugin::BuildContext& ctx, std::string_view kind);

// "max_line_bytes", read as "batch_size" is: the longest line a line source
// reads, 1 GiB when absent.
std::uint64_t max_line_bytes_param(const plugin::BuildContext& ctx, std::string_view kind);

// Sources that read their whole input in every subtask: above parallelism 1
// each row would arrive once per subtask. Throws std::runtime_error.
void require_parallelism_1(const plugin::BuildContext& ctx, std::string_view kind);

// One file per subtask: ".<subtask>" after the path at parallelism 2 or more.
void add_subtask_suffix(plugin::ResolvedParam& path, const plugin::BuildContext& ctx);

// "json_non_finite": "null" (also when absent) or "string", exactly; any
// other value throws std::invalid_argument "<kind>: json_non_finite='<value>'
// is not one of 'null', 'string'".
config::NonFinite json_non_finite_param(const plugin::BuildContext& ctx, std::string_view kind);

// "a, b ,,c" -> a, b, c: split at ',', spaces and tabs trimmed, empty pieces
// dropped. Key and partition column lists are read this way.
std::vector<std::string> column_names(const std::string& text);

}  // namespace rivul::connectors
