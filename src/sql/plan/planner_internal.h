#pragma once

// What the physical planner's node compilers share: the record channel, the
// compilation state, operator creation, keying and the refusal.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/job_graph.h"
#include "sql/bind/logical_plan.h"
#include "sql/rows/row_column.h"
#include "sql_ops/operator_kinds.h"

namespace rivul::sql {
// The planner names the operators it emits by these constants.
namespace kind = sql_ops::kind;
}  // namespace rivul::sql

namespace rivul::sql::plan_detail {

using Params = std::map<std::string, std::string>;

// The sink of a collect table, and its parameter that makes it a changelog.
inline constexpr std::string_view kCollectSink = "collect_sink_row";
inline constexpr std::string_view kCollectChangelog = "collect_changelog";

// The record type that flows between the operators of one plan.
enum class Channel : int { string = 0, row = 1 };

inline std::string channel_name(Channel c) { return c == Channel::row ? "row" : "string"; }

struct CompileState {
  cluster::JobGraphSpec& graph;
  std::int32_t counter = 0;
  bool async_state = false;
  // Per inner join under a filter, the filter's comparisons of a left and a
  // right column, which the join checks before it builds a pair; of a join
  // that takes its WHERE whole, also the columns read above the WHERE.
  struct PairFilter {
    std::string program;
    std::vector<std::string> read_above;
  };
  std::map<const LogicalPlan*, PairFilter> pair_filters;
};

// A TranslationError with the message at position 0; compile_node moves it to
// the construct being compiled.
[[noreturn]] void unsupported(const std::string& message);

// Refuses an operator that runs on rows only when its input is not rows.
inline void require_row(Channel channel, const char* message) {
  if (channel != Channel::row) unsupported(message);
}

// Names joined by "," without spaces.
std::string comma_list(const std::vector<std::string>& names);
std::vector<std::string> field_names(const SchemaPtr& schema);
std::vector<RowColumn> row_columns_of_schema(const columnar::Schema& schema);

// Appends an operator whose id is prefix and the next counter value; returns the id.
std::string add_op(CompileState& state, std::string_view prefix, std::string type, std::vector<std::string> inputs,
                   std::string out_channel, Params params, std::string key_by = {});

// How a keyed consumer joins its key columns' texts into the key it stores
// state under (KeyColumns::joined_into or array_into); its routing key is
// computed from the same text.
enum class KeyTextForm { joined, array };
// A "row_compute_key" operator over input keyed by columns; returns its id.
std::string key_stream(CompileState& state, const std::string& input, const std::vector<std::string>& columns,
                       KeyTextForm form = KeyTextForm::joined);

// Sets "state_ttl_ms" and "state_ttl_domain" from the tables scanned below node.
void stamp_state_ttl(const LogicalPlan& node, Params& params);

// Appends the operators of node and its inputs; returns the id of the
// operator whose output is the node's output.
std::string compile_node(const LogicalPlan& node, Channel channel, CompileState& state);

// The families, each called by compile_node with a node of its kinds.
std::string compile_scan(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_sink(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_filter(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_project(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_async_map(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_equi_join(const LogicalPlan& node, Channel channel, CompileState& state);
// Notes in state the comparisons of the predicate that an inner join below
// the filter can check on its pairs; true when an interval join takes the
// whole predicate, so that the filter is not compiled.
bool note_pair_filter(const LogicalPlan& join, const LogicalFilter& filter, CompileState& state);
std::string compile_interval_join(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_lookup_join(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_semi_join(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_set_op(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_union(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_scalar_broadcast(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_scalar_project(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_aggregate(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_window_aggregate(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_over_aggregate(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_last_n_agg(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_top_n_per_key(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_distinct(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_top_n(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_limit(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_match_recognize(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_process_table_function(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_ml_predict(const LogicalPlan& node, Channel channel, CompileState& state);
std::string compile_vector_search(const LogicalPlan& node, Channel channel, CompileState& state);

}  // namespace rivul::sql::plan_detail
