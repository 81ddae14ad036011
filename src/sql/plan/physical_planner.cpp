#include "sql/plan/physical_planner.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "columnar/type.h"
#include "connectors/capabilities/builtin_capabilities.h"
#include "connectors/capabilities/connector_table.h"
#include "json/json.h"
#include "logging/logging.h"
#include "metrics/elapsed.h"
#include "metrics/sql_metrics.h"
#include "sql/bind/state_retention.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/front/errors.h"
#include "sql/plan/column_lineage.h"
#include "sql/plan/connector_bindings.h"
#include "sql/plan/planner_internal.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

namespace plan_detail {

void unsupported(const std::string& message) { throw TranslationError(message, 0); }

std::string comma_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

std::vector<std::string> field_names(const SchemaPtr& schema) {
  return schema == nullptr ? std::vector<std::string>{} : schema->field_names();
}

std::vector<RowColumn> row_columns_of_schema(const columnar::Schema& schema) {
  std::vector<RowColumn> columns;
  columns.reserve(static_cast<std::size_t>(schema.num_fields()));
  for (const auto& field : schema.fields()) columns.push_back({field->name(), field->type()});
  return columns;
}

std::string add_op(CompileState& state, std::string_view prefix, std::string type, std::vector<std::string> inputs,
                   std::string out_channel, Params params, std::string key_by) {
  cluster::OperatorSpec op;
  op.type = std::move(type);
  op.id = std::string(prefix) + std::to_string(state.counter++);
  op.inputs = std::move(inputs);
  op.out_channel = std::move(out_channel);
  op.params = std::move(params);
  op.key_by = std::move(key_by);
  state.graph.ops.push_back(std::move(op));
  return state.graph.ops.back().id;
}

std::string key_stream(CompileState& state, const std::string& input, const std::vector<std::string>& columns,
                       KeyTextForm form) {
  Params params{{"columns", comma_list(columns)}};
  if (form == KeyTextForm::array) params["key_text"] = "array";
  return add_op(state, "key_", kind::row_compute_key, {input}, "row", std::move(params));
}

void stamp_state_ttl(const LogicalPlan& node, Params& params) {
  const std::int64_t ttl = resolve_plan_retention(node);
  if (ttl < 1) return;
  params["state_ttl_ms"] = std::to_string(ttl);
  params["state_ttl_domain"] = plan_retention_uses_event_time(node) ? "event_time" : "processing_time";
}

namespace {

using Compiler = std::string (*)(const LogicalPlan&, Channel, CompileState&);

Compiler compiler_for(std::string_view kind) {
  static const std::unordered_map<std::string_view, Compiler> compilers = {
      {"Scan", compile_scan},
      {"Sink", compile_sink},
      {"Filter", compile_filter},
      {"Project", compile_project},
      {"AsyncMap", compile_async_map},
      {"EquiJoin", compile_equi_join},
      {"IntervalJoin", compile_interval_join},
      {"LookupJoin", compile_lookup_join},
      {"SemiJoin", compile_semi_join},
      {"SetOp", compile_set_op},
      {"Union", compile_union},
      {"ScalarBroadcast", compile_scalar_broadcast},
      {"ScalarProject", compile_scalar_project},
      {"Aggregate", compile_aggregate},
      {"WindowAggregate", compile_window_aggregate},
      {"OverAggregate", compile_over_aggregate},
      {"LastNAgg", compile_last_n_agg},
      {"TopNPerKey", compile_top_n_per_key},
      {"Distinct", compile_distinct},
      {"TopN", compile_top_n},
      {"Limit", compile_limit},
      {"MatchRecognize", compile_match_recognize},
      {"ProcessTableFunction", compile_process_table_function},
      {"MlPredict", compile_ml_predict},
      {"VectorSearch", compile_vector_search},
  };
  auto it = compilers.find(kind);
  return it == compilers.end() ? nullptr : it->second;
}

}  // namespace

std::string compile_node(const LogicalPlan& node, Channel channel, CompileState& state) {
  try {
    const std::string kind = node.kind();
    if (kind == "RowNumber") {
      unsupported("ROW_NUMBER() OVER must be paired with a 'WHERE rn <= N' filter in an enclosing SELECT");
    }
    Compiler compiler = compiler_for(kind);
    if (compiler == nullptr) unsupported("PhysicalPlanner: unsupported LogicalPlan kind '" + kind + "'");
    return compiler(node, channel, state);
  } catch (const TranslationError& e) {
    // A refusal without a position of its own points at the nearest
    // construct that has one.
    if (e.location() == 0 && node.location > 0) throw TranslationError(e.what(), node.location);
    throw;
  }
}

}  // namespace plan_detail

namespace {

using namespace plan_detail;  // NOLINT(google-build-using-namespace)

// Depth first, inputs in order: an optimizer pass that failed halfway may
// have left a hole.
void require_no_null_children(const LogicalPlan& node) {
  for (const LogicalPlan* input : node.inputs()) {
    if (input == nullptr) {
      unsupported("internal planner error: '" + node.kind() +
                  "' node has a null child (an optimizer pass likely failed mid-rewrite); the query cannot be "
                  "compiled");
    }
    require_no_null_children(*input);
  }
}

// The table's connector has kinds for rows and none for text lines (collect,
// print, blackhole, ...): it is a row table whatever its columns.
bool rows_only(const TableDef& table) {
  const auto name = table.properties.find("connector");
  if (name == table.properties.end()) return false;
  const connectors::ConnectorRow* row = connectors::find_connector(name->second);
  return row != nullptr && (!row->sink.empty() || !row->source.empty()) && row->text_source.empty() &&
         row->text_cdc_source.empty() && row->text_sink.empty() && row->text_exactly_once_sink.empty();
}

Channel channel_for_table(const TableDef& table) {
  auto format = table.properties.find("format");
  if (format != table.properties.end() && format->second == "json") return Channel::row;
  if (registry_format_of(table)) return Channel::row;
  if (rows_only(table)) return Channel::row;
  return table.columns.size() > 1 ? Channel::row : Channel::string;
}

// The leftmost scan decides the plan's channel; other scans are compiled on it.
const LogicalScan& channel_scan(const LogicalPlan& root) {
  const LogicalPlan* node = &root;
  while (node->kind() != "Scan") {
    const auto inputs = node->inputs();
    if (inputs.empty()) unsupported("PhysicalPlanner: cannot determine channel - no scan in plan");
    node = inputs.front();
  }
  return *static_cast<const LogicalScan*>(node);
}

// The source's and the sink's channels differ: the refusal names the table
// of one text column, which carries text lines, and how to make it carry rows.
[[noreturn]] void refuse_channel_mismatch(const LogicalSink& sink, const LogicalScan& scan, Channel source) {
  const bool source_is_text = source == Channel::string;
  const TableDef& text = source_is_text ? *scan.table : *sink.table;
  const TableDef& rows = source_is_text ? *sink.table : *scan.table;
  const int32_t location = source_is_text ? scan.location : sink.location;
  throw TranslationError("source and sink tables must use the same channel (string vs row): table '" + text.name +
                             "' has one column and no format='json', so it carries text lines, while '" + rows.name +
                             "' carries rows; add format='json' to '" + text.name + "'",
                         location > 0 ? location : 0);
}

bool param_is(const cluster::OperatorSpec& op, std::string_view key, std::string_view value) {
  const auto it = op.params.find(std::string(key));
  return it != op.params.end() && it->second == value;
}

// The connector row of a sink the planner made; null for every other operator.
const connectors::ConnectorRow* sink_row(const cluster::OperatorSpec& op) {
  return op.id.starts_with("snk_") ? connectors::connector_of_kind(op.type) : nullptr;
}

// The inputs whose retractions the operator folds. A sink table with
// changelog='true' writes each row with its kind and no key, so a reader can
// fold its changes only when each update carries its before-row.
std::vector<std::string> retracting_inputs(const cluster::OperatorSpec& op) {
  const bool sink = op.id.starts_with("snk_");
  const connectors::ConnectorRow* row = sink_row(op);
  if (kind::has(op.type, kind::takes_retractions) || (row != nullptr && row->sink_takes_retractions) ||
      (sink && (param_is(op, "changelog", "true") || param_is(op, kCollectChangelog, "true")))) {
    return op.inputs;
  }
  if (kind::has(op.type, kind::takes_right_retractions) && op.inputs.size() == 2) return {op.inputs[1]};
  return {};
}

// Aggregations whose result reaches an operator that takes retractions,
// through operators that pass rows on, emit a changelog.
void mark_changelog_producers(cluster::JobGraphSpec& graph) {
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < graph.ops.size(); ++i) index.emplace(graph.ops[i].id, i);
  const std::size_t max_pops = 4 * graph.ops.size() + 16;
  for (std::size_t c = 0; c < graph.ops.size(); ++c) {
    for (const auto& start : retracting_inputs(graph.ops[c])) {
      std::vector<std::string> stack{start};
      for (std::size_t pops = 0; !stack.empty() && pops < max_pops; ++pops) {
        const std::string ref = std::move(stack.back());
        stack.pop_back();
        auto it = index.find(ref);
        if (it == index.end()) continue;
        cluster::OperatorSpec& op = graph.ops[it->second];
        const kind::OperatorTrait traits = kind::traits_of(op.type);
        if ((traits & kind::changelog_on_request) != 0) {
          op.params["emit_changelog"] = "true";
        } else if ((traits & kind::passes_rows) != 0) {
          for (const auto& input : op.inputs) stack.push_back(input);
        } else if ((traits & kind::passes_left_rows) != 0 && !op.inputs.empty()) {
          stack.push_back(op.inputs.front());
        }
      }
    }
  }
}

std::string referenced_id(const std::string& ref) {
  const auto side = ref.find("::");
  if (side != std::string::npos) return ref.substr(0, side);
  const auto dot = ref.rfind('.');
  if (dot != std::string::npos && dot + 1 < ref.size() &&
      ref.find_first_not_of("0123456789", dot + 1) == std::string::npos) {
    return ref.substr(0, dot);
  }
  return ref;
}

// An operator that reads a single instance without re-keying its input runs
// as one too. A source runs as one only so that its input is read once; its
// rows may be spread again, so the operators behind it keep the job's
// parallelism.
void propagate_forced_singletons(cluster::JobGraphSpec& graph) {
  const std::string key(cluster::kForcedSingletonParam);
  std::set<std::string> single;
  for (const auto& op : graph.ops) {
    if (op.is_forced_singleton() && !op.inputs.empty()) single.insert(op.id);
  }
  if (single.empty()) return;
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& op : graph.ops) {
      if (!op.key_by.empty() || single.contains(op.id)) continue;
      for (const auto& input : op.inputs) {
        if (!single.contains(referenced_id(input))) continue;
        op.params[key] = "true";
        op.parallelism = 1;
        single.insert(op.id);
        changed = true;
        break;
      }
    }
  }
}

std::string param_or_empty(const cluster::OperatorSpec& op, const std::string& key) {
  const auto it = op.params.find(key);
  return it == op.params.end() ? std::string() : it->second;
}

// The input column a projection passes on unchanged as `column`; empty when
// it computes it (a cast included) or has no such output.
std::string passed_column(const cluster::OperatorSpec& project, const std::string& column) {
  config::JsonValue outputs;
  try {
    outputs = config::parse(param_or_empty(project, "outputs"));
  } catch (const config::ParseError&) {
    return {};
  }
  if (!outputs.is<config::JsonValue::Array>()) return {};
  std::string passed;
  int found = 0;
  for (const config::JsonValue& out : outputs.get<config::JsonValue::Array>()) {
    if (!out.is<config::JsonValue::Object>() || !out.contains("name") || out.at("name") != config::JsonValue(column))
      continue;
    ++found;
    if (!out.contains("expr")) return {};
    const config::JsonValue& expr = out.at("expr");
    if (!expr.is<config::JsonValue::Object>() || expr.get<config::JsonValue::Object>().size() != 1 ||
        !expr.contains("col") || !expr.at("col").is<std::string>()) {
      return {};
    }
    passed = expr.at("col").get<std::string>();
  }
  return found == 1 ? passed : std::string();
}

// Whether an inner join's output column `column` is one of its key columns,
// the cell of the side row it was routed by: a key operator on that side
// keyed its input by exactly that column, and no other column of either side
// takes the same output name.
bool is_join_key_output(const cluster::OperatorSpec& join, const std::string& column,
                        const std::unordered_map<std::string, const cluster::OperatorSpec*>& by_id) {
  if (join.key_by != "row_key" || join.inputs.size() != 2 || !param_is(join, "join_type", "inner")) return false;
  int names = 0;
  bool keyed = false;
  for (const std::size_t side : {0u, 1u}) {
    const std::string prefix = side == 0 ? "left" : "right";
    const std::string alias = param_or_empty(join, prefix + "_alias");
    const std::string key = param_or_empty(join, prefix + "_key_column");
    if (alias.empty() || key.empty()) return false;
    for (const std::string& c : sql::projection_from_csv(param_or_empty(join, prefix + "_columns"))) {
      if (alias + "_" + c == column) ++names;
    }
    if (alias + "_" + key != column) continue;
    const auto input = by_id.find(join.inputs[side]);
    keyed = input != by_id.end() && input->second->type == kind::row_compute_key &&
            param_or_empty(*input->second, "columns") == key;
  }
  return keyed && names == 1;
}

// Keyed operators whose result for a key depends on that key's rows alone,
// in their order, and not on watermarks, which reach them from one upstream
// subtask instead of from all.
bool reads_keys_alone(const cluster::OperatorSpec& op) {
  if (op.type == kind::top_n_per_key_row || op.type == kind::last_n_agg_row) return true;
  return (op.type == kind::aggregate_row || op.type == kind::distinct_row) && !op.params.contains("state_ttl_ms");
}

// A keyed operator that partitions by one column which, through projections
// that pass it on and filters, is a key column of the inner join below finds
// each row already in the subtask that owns its key group: the join's input
// was routed by the key text of that very cell, and keyed again by it the row
// would go to the same subtask. Such an operator reads its input one to one
// from the join's subtask rather than through a hash exchange. The job runs
// every operator at one parallelism, so the subtasks line up.
void keep_join_partitioning(cluster::JobGraphSpec& graph) {
  std::unordered_map<std::string, const cluster::OperatorSpec*> by_id;
  for (const auto& op : graph.ops) by_id.emplace(op.id, &op);
  const auto single_input = [&](const cluster::OperatorSpec& op) -> const cluster::OperatorSpec* {
    if (op.inputs.size() != 1 || op.is_forced_singleton()) return nullptr;
    const auto it = by_id.find(op.inputs.front());
    return it == by_id.end() || it->second->is_forced_singleton() ? nullptr : it->second;
  };
  std::vector<cluster::OperatorSpec*> unkeyed;
  for (auto& op : graph.ops) {
    if (op.key_by != "row_key" || !reads_keys_alone(op)) continue;
    const cluster::OperatorSpec* key = single_input(op);
    if (key == nullptr || key->type != kind::row_compute_key) continue;
    std::string column = param_or_empty(*key, "columns");
    if (column.empty() || column.find(',') != std::string::npos) continue;
    const cluster::OperatorSpec* at = single_input(*key);
    for (std::size_t steps = 0; at != nullptr && !column.empty() && steps < graph.ops.size(); ++steps) {
      if (at->type == kind::interval_join_row || at->type == kind::equi_join_row) {
        if (!at->is_forced_singleton() && is_join_key_output(*at, column, by_id)) unkeyed.push_back(&op);
        break;
      }
      if (at->type == kind::project_row) {
        column = passed_column(*at, column);
      } else if (at->type != kind::filter_row_predicate) {
        break;
      }
      at = single_input(*at);
    }
  }
  for (cluster::OperatorSpec* op : unkeyed) op->key_by.clear();
}

// An operator that calls out of the engine may answer the same call
// differently each time, and so may a user's function: each keeps its copy.
bool mergeable(const cluster::OperatorSpec& op) {
  if (op.id.starts_with("snk_") || op.type == kind::async_lookup_row || op.type == kind::async_lookup_join_row ||
      op.type == kind::ml_predict_row || op.type == kind::vector_search_row ||
      op.type == kind::process_table_function_row) {
    return false;
  }
  return std::none_of(op.params.begin(), op.params.end(),
                      [](const auto& param) { return param.second.find("\"udf\"") != std::string::npos; });
}

// One operator for each set of equal operators over the same inputs: a
// subquery the query repeats is computed once and its rows go to each of its
// readers. A merge that would give one reader the same input twice (a self
// join) is kept apart, as the readers tell their inputs apart by position.
void merge_equal_operators(cluster::JobGraphSpec& graph) {
  std::set<std::pair<std::string, std::string>> kept_apart;
  for (;;) {
    std::unordered_map<std::string, std::string> into;
    const auto rewrite = [&](std::string& ref) {
      const std::string id = referenced_id(ref);
      if (auto it = into.find(id); it != into.end()) ref = it->second + ref.substr(id.size());
    };
    std::vector<cluster::OperatorSpec> ops;
    std::unordered_multimap<std::string, std::size_t> by_type;
    std::unordered_map<std::string, const cluster::OperatorSpec*> original;
    for (const cluster::OperatorSpec& op : graph.ops) {
      original.emplace(op.id, &op);
      cluster::OperatorSpec copy = op;
      for (auto& input : copy.inputs) rewrite(input);
      if (mergeable(copy)) {
        const auto [first, last] = by_type.equal_range(copy.type);
        const auto equal = std::find_if(first, last, [&](const auto& entry) {
          const cluster::OperatorSpec& kept = ops[entry.second];
          if (kept_apart.contains({kept.id, op.id})) return false;
          // Equal in everything but the id.
          copy.id = kept.id;
          const bool same = copy == kept;
          copy.id = op.id;
          return same;
        });
        if (equal != last) {
          into.emplace(copy.id, ops[equal->second].id);
          continue;
        }
        by_type.emplace(copy.type, ops.size());
      }
      ops.push_back(std::move(copy));
    }
    if (into.empty()) return;
    bool apart = false;
    for (auto& op : ops) {
      for (auto& input : op.inputs) rewrite(input);
      const std::vector<std::string>& before = original.at(op.id)->inputs;
      for (std::size_t i = 0; i < op.inputs.size(); ++i) {
        for (std::size_t j = i + 1; j < op.inputs.size(); ++j) {
          if (op.inputs[i] != op.inputs[j]) continue;
          const std::string kept = referenced_id(op.inputs[i]);
          const std::string left = referenced_id(before[i]);
          kept_apart.emplace(kept, left != kept ? left : referenced_id(before[j]));
          apart = true;
        }
      }
    }
    if (apart) continue;
    graph.ops = std::move(ops);
    return;
  }
}

}  // namespace

namespace {

// The record batches an operator leaves: of a changelog, its row kind a
// column of them; of rows it never retracts; or of other rows, whose
// retractions leave as rows.
enum class Batches { changelog, inserts, other };

Batches batches_of(const cluster::OperatorSpec& op, std::string_view schema) {
  for (const RowColumn& column : parse_row_schema(schema, RowLayout::typed_timestamps)) {
    if (column.name == kRowKindColumn) return Batches::changelog;
  }
  constexpr kind::OperatorTrait kRetracts = kind::passes_rows | kind::passes_left_rows | kind::emits_changelog |
                                            kind::changelog_on_request;
  return (kind::traits_of(op.type) & kRetracts) == 0 ? Batches::inserts : Batches::other;
}

bool sink_takes(const cluster::OperatorSpec& sink, Batches batches) {
  const connectors::ConnectorRow* row = sink_row(sink);
  if (row == nullptr) return false;
  switch (row->sink_batches) {
    case connectors::SinkBatches::none:
      return false;
    case connectors::SinkBatches::inserts:
      return batches == Batches::inserts || (batches == Batches::changelog && param_is(sink, kCollectChangelog, "true"));
    case connectors::SinkBatches::any:
      return batches != Batches::changelog;
  }
  return false;
}

}  // namespace

void enable_columnar_output(cluster::JobGraphSpec& graph) {
  static constexpr std::string_view kSchema = "__output_schema";
  const char* disabled = std::getenv("RIVUL_DISABLE_COLUMNAR_OUTPUT");
  if (disabled != nullptr && std::string_view(disabled) == "1") {
    for (auto& op : graph.ops) op.params.erase(std::string(kSchema));
    return;
  }
  std::unordered_map<std::string, std::vector<const cluster::OperatorSpec*>> consumers;
  for (const auto& op : graph.ops) {
    for (const auto& input : op.inputs) consumers[input].push_back(&op);
  }
  const auto consumers_of = [&](const std::string& id) -> const std::vector<const cluster::OperatorSpec*>& {
    static const std::vector<const cluster::OperatorSpec*> none;
    auto it = consumers.find(id);
    return it == consumers.end() ? none : it->second;
  };
  const std::function<bool(const cluster::OperatorSpec&, Batches)> takes = [&](const cluster::OperatorSpec& reader,
                                                                                  Batches batches) {
    if (sink_row(reader) != nullptr) return sink_takes(reader, batches);
    // The binder in front of a sink reads batches as the sinks behind it do;
    // a projection, a filter and a key carry a changelog's row kind column
    // through, so they read a changelog's batches as the operators behind
    // them do.
    if (reader.type == kind::row_bind_columns ||
        ((reader.type == kind::project_row || reader.type == kind::filter_row_predicate ||
          reader.type == kind::row_compute_key) &&
         batches == Batches::changelog)) {
      const auto& next = consumers_of(reader.id);
      return !next.empty() && std::all_of(next.begin(), next.end(), [&](const auto* n) { return takes(*n, batches); });
    }
    // A GROUP BY of a changelog folds the kinds of its batches as it folds
    // rows'. Without a changelog of its own it tells rows of a kind from rows
    // without one, which batches do not.
    // A last-N over a changelog reads the rows of its batches, kinds and all.
    const bool folds_kinds = (reader.type == kind::aggregate_row && param_is(reader, "emit_changelog", "true")) ||
                             (reader.type == kind::last_n_agg_row && param_is(reader, "changelog_input", "true"));
    // An equi join packs a batch's rows with their kind cells, as it packs rows.
    if (reader.type == kind::equi_join_row && batches == Batches::changelog) return true;
    return (batches != Batches::changelog || folds_kinds) && kind::has(reader.type, kind::reads_columnar);
  };
  std::unordered_map<std::string, const cluster::OperatorSpec*> by_id;
  for (const auto& op : graph.ops) by_id.emplace(op.id, &op);
  // Whether rows with kinds (retractions among them) may come out of the
  // operator: a changelog, or rows passed on from an input that has one.
  std::unordered_map<std::string, bool> kinded;
  const std::function<bool(const std::string&, int)> emits_kinds = [&](const std::string& ref, int depth) {
    const auto found = by_id.find(referenced_id(ref));
    if (found == by_id.end() || depth > 64) return false;
    const cluster::OperatorSpec& op = *found->second;
    if (auto known = kinded.find(op.id); known != kinded.end()) return known->second;
    const kind::OperatorTrait traits = kind::traits_of(op.type);
    bool result = (traits & kind::changelog_on_request) != 0 && param_is(op, "emit_changelog", "true");
    if (!result && op.type == kind::equi_join_row && param_is(op, "join_type", "inner")) {
      result = std::any_of(op.inputs.begin(), op.inputs.end(), [&](const auto& in) { return emits_kinds(in, depth + 1); });
    } else if (!result && (traits & kind::emits_changelog) != 0) {
      result = true;
    } else if (!result && (traits & kind::passes_rows) != 0) {
      result = std::any_of(op.inputs.begin(), op.inputs.end(), [&](const auto& in) { return emits_kinds(in, depth + 1); });
    } else if (!result && (traits & kind::passes_left_rows) != 0 && !op.inputs.empty()) {
      result = emits_kinds(op.inputs.front(), depth + 1);
    }
    kinded[op.id] = result;
    return result;
  };
  const auto all_take = [&](const cluster::OperatorSpec& op, Batches batches) {
    const auto& next = consumers_of(op.id);
    return !next.empty() && std::all_of(next.begin(), next.end(), [&](const auto* n) { return takes(*n, batches); });
  };
  for (auto& op : graph.ops) {
    auto it = op.params.find(std::string(kSchema));
    if (it == op.params.end()) continue;
    std::string schema = std::move(it->second);
    op.params.erase(it);
    if (auto join = op.params.find("join_type"); join != op.params.end() && join->second != "inner") continue;
    // Without its changelog a GROUP BY's rows replace each other and carry no kinds.
    if (kind::has(op.type, kind::changelog_on_request) && !param_is(op, "emit_changelog", "true")) continue;
    // An inner join of a changelog withdraws pairs: with a row kind column
    // they stay in record batches instead of leaving as rows from the
    // first retraction on.
    if (op.type == kind::equi_join_row && emits_kinds(op.id, 0)) {
      std::vector<RowColumn> columns = parse_row_schema(schema, RowLayout::typed_timestamps);
      columns.push_back({std::string(kRowKindColumn), columnar::utf8()});
      std::string with_kinds = serialize_row_schema(columns, RowLayout::typed_timestamps);
      if (all_take(op, Batches::changelog)) {
        op.params["columnar_output"] = std::move(with_kinds);
        continue;
      }
    }
    if (all_take(op, batches_of(op, schema))) op.params["columnar_output"] = std::move(schema);
  }
}

cluster::JobGraphSpec PhysicalPlanner::compile(const LogicalSink& sink) const {
  const auto started = std::chrono::steady_clock::now();
  cluster::JobGraphSpec graph;
  require_no_null_children(sink);

  // The engine's own connectors are bounded or not whether or not this
  // process has started an engine: a planner that only prints or sends its
  // graphs judges them as the engine that runs them will.
  static std::once_flag builtin_capabilities;
  std::call_once(builtin_capabilities, connectors::declare_builtin_capabilities);
  const BoundedStateReport report = check_plan_bounded_state(sink, allow_unbounded_state);
  if (!report.findings.empty()) throw TranslationError(report.error_message(), -1);
  if (report.override_applied) {
    metrics::sql::unbounded_state_override();
    log::warn("sql.bounded_state",
              "this query runs with ALLOW UNBOUNDED STATE: its state is not bounded by a window, a TTL, or a finite "
              "input, and will grow for as long as the job runs");
  }

  const LogicalScan& scan = channel_scan(sink);
  const Channel channel = channel_for_table(*scan.table);
  if (channel != channel_for_table(*sink.table)) refuse_channel_mismatch(sink, scan, channel);

  CompileState state{graph, 0, async_state, {}};
  const std::string sink_id = compile_node(sink, channel, state);
  graph.column_lineage = capture_column_lineage(sink, sink_id);
  mark_changelog_producers(graph);
  propagate_forced_singletons(graph);
  merge_equal_operators(graph);
  keep_join_partitioning(graph);
  enable_columnar_output(graph);
  graph.determinism_coverage = "sql-planner";
  graph.validate();
  metrics::sql::physical_plan_completed(metrics::elapsed_ns(started));
  return graph;
}

}  // namespace rivul::sql
