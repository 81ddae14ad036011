// Node compilation of the plan's edges and of the operators both channels
// have: table scans, table sinks, filters, projections and asynchronous maps.

#include <utility>

#include "columnar/type.h"
#include "json/json.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/plan/connector_bindings.h"
#include "sql/plan/planner_internal.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql::plan_detail {

namespace {

// Returns null both for an option that is absent and for one set to empty text, so callers need a
// single test. The pointer refers into the table's own property map and must not outlive it.
const std::string* option(const TableDef& table, std::string_view key) {
  auto it = table.properties.find(key);
  return it == table.properties.end() || it->second.empty() ? nullptr : &it->second;
}

// Besides the kind, the test reads path, prefix and write_mode out of params, so call this only
// once the table's options and the binding's params have both been merged in.
void mark_single_if_needed(const std::string& kind, Params& params) {
  if (binding_runs_as_one(kind, params)) params[std::string(cluster::kForcedSingletonParam)] = "true";
}

// A column reference and nothing else, judged by the program's shape.
bool is_plain_column_reference(const std::string& expr) {
  config::JsonValue program;
  try {
    program = config::parse(expr);
  } catch (const std::exception&) {
    // Text that does not parse counts as not being a column, so the caller gives its own refusal
    // instead of passing on a parse error.
    return false;
  }
  if (!program.is<config::JsonValue::Object>()) return false;
  const auto& object = program.get<config::JsonValue::Object>();
  const auto col = object.find("col");
  // {"col":"a"} passes, while {"col":5} and an object holding "op" beside "col" do not.
  return col != object.end() && col->second.is<std::string>() && !object.contains("op");
}

// "name:precision:scale" of each DECIMAL column, comma-separated: the values
// the sink may take, checked where the query's columns are bound to its own.
std::string decimal_precisions_of(const TableDef& table) {
  // With price DECIMAL(10,2) and qty DECIMAL(5,0) the result is "price:10:2,qty:5:0". Without
  // decimal columns it is empty, and compile_sink then leaves out fit_decimals.
  std::string out;
  for (const auto& column : table.columns) {
    if (column.type == nullptr || column.type->id() != columnar::Type::DECIMAL128) continue;
    const auto& decimal = static_cast<const columnar::Decimal128Type&>(*column.type);
    if (!out.empty()) out += ',';
    out += column.name + ':' + std::to_string(decimal.precision()) + ':' + std::to_string(decimal.scale());
  }
  return out;
}

}  // namespace

// Builds a chain of one to three operators and returns the id of the last, which the consumer
// takes as its input. A string-channel scan is the source alone; a row-channel scan may add a
// bridge from text to rows and then a timestamp assigner.
std::string compile_scan(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& scan = static_cast<const LogicalScan&>(node);
  const TableDef& table = *scan.table;
  const std::string projected = comma_list(scan.projection);

  if (channel == Channel::string) {
    check_string_channel_table(table);
    Params params = build_params(table);
    if (!projected.empty()) params["projected_columns"] = projected;
    std::string source = string_source_for(table);
    // Must run before the move into add_op on the next line, which gives away both the kind and
    // the params.
    mark_single_if_needed(source, params);
    return add_op(state, "src_", std::move(source), {}, "string", std::move(params));
  }

  Params params = row_source_params(table);
  if (!projected.empty()) params["projected_columns"] = projected;
  // What a source that checks its cells checks them against: the declared
  // types, and the column that must hold each row's event time.
  params.try_emplace("sql_column_types", render_sql_column_types(table));
  // build_params holds this option back as one the planner reads, so the source learns of it only
  // by being given it here.
  if (const std::string* column = option(table, "event_time_column")) params["event_time_column"] = *column;
  RowConnectorBinding binding = row_source_binding_for(table);
  // Plain assignment lets the binding win over what the table's options put in, unlike the
  // try_emplace above, which keeps a sql_column_types already present.
  for (auto& [key, value] : binding.params) params[key] = std::move(value);
  mark_single_if_needed(binding.kind, params);
  std::string out = add_op(state, "src_", binding.kind, {}, binding.channel, std::move(params));

  // A bridge is named just when the source emits text. The source was then added on the "string"
  // channel, and this step brings its records over to "row"; with no bridge the source already
  // emits rows.
  if (!binding.bridge.empty()) {
    Params bridge;
    if (binding.bridge == kind::json_string_to_row || binding.bridge == kind::json_string_to_row_columnar) {
      // The layout has to follow the bridge kind: the columnar decoder is given typed timestamps,
      // the plain one timestamps as text.
      const RowLayout layout = binding.bridge == kind::json_string_to_row_columnar ? RowLayout::typed_timestamps
                                                                                    : RowLayout::text_timestamps;
      bridge["schema_columns"] = serialize_row_schema(row_columns_of(table), layout);
      if (!projected.empty()) bridge["projected_columns"] = projected;
    }
    out = add_op(state, "bridge_", binding.bridge, {out}, "row", std::move(bridge));
  }

  // Comes after the bridge because the event time is read from a named column, which exists only
  // once records are rows. Without event_time_column no assigner is added, and the delay and idle
  // options have no effect here.
  if (const std::string* column = option(table, "event_time_column")) {
    Params ts{{"column", *column}};
    if (const std::string* delay = option(table, "watermark_delay_ms")) ts["out_of_order_ms"] = *delay;
    if (const std::string* idle = option(table, "idle_timeout_ms")) ts["idle_timeout_ms"] = *idle;
    out = add_op(state, "ts_", kind::assign_timestamps_row, {out}, "row", std::move(ts));
  }
  return out;
}

std::string compile_sink(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& sink = static_cast<const LogicalSink&>(node);
  const TableDef& table = *sink.table;

  if (channel == Channel::string) {
    check_string_channel_table(table);
    // The input is compiled first because the sink operator needs its id as upstream.
    const std::string upstream = compile_node(*sink.input, channel, state);
    (void)sink_json_non_finite(table, {});
    std::string sink_kind = string_sink_factory_for(table);
    Params params = build_params(table);
    mark_single_if_needed(sink_kind, params);
    return add_op(state, "snk_", std::move(sink_kind), {upstream}, "string", std::move(params));
  }

  std::string upstream = compile_node(*sink.input, channel, state);
  RowConnectorBinding binding = row_sink_binding_for(table);
  // A table declared with changelog='true' already carries this param and had its column names
  // checked when the binding was built. This branch gives the same treatment to a table that did
  // not ask for it but is fed by a query that updates its rows.
  if (binding.kind == kCollectSink && !binding.params.contains(std::string(kCollectChangelog)) &&
      contains_updating_stream(*sink.input)) {
    // Updated rows reach the host with their kinds, never as one row per input row.
    for (const auto& column : table.columns) {
      if (column.name == "row_kind") {
        unsupported("INSERT INTO " + table.name + ": the query updates its rows, so connector='collect' gives them "
                    "a leading 'row_kind' column; rename the declared 'row_kind' column");
      }
    }
    binding.params[std::string(kCollectChangelog)] = "true";
  }
  // The option is judged against the operator that writes the JSON: the bridge when there is one,
  // otherwise the sink itself. The result is empty when the table does not set the option.
  const std::optional<std::string> non_finite =
      sink_json_non_finite(table, binding.bridge.empty() ? binding.kind : binding.bridge);

  const std::vector<std::string> select_names = field_names(sink.input->schema());
  std::vector<std::string> sink_names;
  sink_names.reserve(table.columns.size());
  for (const auto& column : table.columns) sink_names.push_back(column.name);
  // Only the counts are compared, not the names: a query yielding a, b may fill a table declaring
  // x, y, but three columns into two is refused.
  if (select_names.size() != sink_names.size()) {
    unsupported("INSERT INTO " + table.name + ": the query produces " + std::to_string(select_names.size()) +
                " columns but the table declares " + std::to_string(sink_names.size()));
  }
  if (!select_names.empty()) {
    Params bind{{"select_columns", comma_list(select_names)}, {"sink_columns", comma_list(sink_names)}};
    if (std::string fit = decimal_precisions_of(table); !fit.empty()) bind["fit_decimals"] = std::move(fit);
    upstream = add_op(state, "sinkbind_", kind::row_bind_columns, {upstream}, "row", std::move(bind));
  }
  // A sink that keeps its table in keyed state gets its rows routed by the
  // key it stores them under, so that the rows of a key meet on one subtask
  // and a restore finds each on the subtask that owns it.
  std::string sink_key_by;
  if (binding.state_key != connectors::SinkStateKey::none && !sink_names.empty()) {
    const bool by_row = binding.state_key == connectors::SinkStateKey::whole_row;
    // Whole-row state needs no declared key, since every sink column then takes part. Otherwise an
    // empty primary key would leave nothing to route by.
    if (!by_row && table.primary_key.empty()) {
      unsupported("connector='" + require_property(table, "connector") +
                  "' mode='upsert' requires a PRIMARY KEY (or primary_key=)");
    }
    // Follows the bind step because the key is given in the sink's column names, and precedes the
    // bridge because records still have columns to key on here.
    upstream = key_stream(state, upstream, by_row ? sink_names : table.primary_key);
    sink_key_by = "row_key";
  }
  if (!binding.bridge.empty()) {
    Params bridge;
    // The bridge writes the JSON, so it receives the option. The sink behind it would otherwise
    // get the same option from build_params, which is why it is erased from the sink's params
    // below.
    if (non_finite) bridge["json_non_finite"] = *non_finite;
    if (registry_format_is_binary(table)) bridge["non_finite_form"] = "tagged";
    upstream = add_op(state, "bridge_", binding.bridge, {upstream}, binding.channel, std::move(bridge));
  }

  Params params = build_params(table);
  if (!binding.bridge.empty()) params.erase("json_non_finite");
  // The binding overrides table options of the same name; a collect_table option, for instance,
  // gives way to the table's real name. The schema is assigned after this loop, so neither source
  // can replace it.
  for (auto& [key, value] : binding.params) params[key] = std::move(value);
  if (std::string decimals = decimal_columns_of(table); !decimals.empty()) params["decimal_columns"] = std::move(decimals);
  params["schema_columns"] = serialize_row_schema(row_columns_of(table), RowLayout::text_timestamps);
  mark_single_if_needed(binding.kind, params);
  return add_op(state, "snk_", binding.kind, {upstream}, binding.channel, std::move(params), std::move(sink_key_by));
}

std::string compile_filter(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& filter = static_cast<const LogicalFilter&>(node);
  // Asked before the input is compiled, since the note goes into the state that the input is then
  // compiled with. If the filter is taken over, no operator is added for it and the input's id
  // stands in for its own. On the string channel the question is not asked.
  const bool taken = channel == Channel::row && note_pair_filter(*filter.input, filter, state);
  const std::string input = compile_node(*filter.input, channel, state);
  if (taken) return input;
  return add_op(state, "filt_", channel == Channel::row ? kind::filter_row_predicate : kind::filter_string_predicate,
                {input}, channel_name(channel), {{"predicate", filter.predicate}});
}

std::string compile_project(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& project = static_cast<const LogicalProject&>(node);
  const std::string input = compile_node(*project.input, channel, state);
  if (channel == Channel::string) {
    // A string-channel record is the text of its one column, so selecting that column changes
    // nothing and an identity operator is enough. The output's name is not checked, so an alias is
    // allowed.
    if (project.outputs.size() != 1 || !is_plain_column_reference(project.outputs.front().expr)) {
      unsupported("string-channel projection must be the single source column; declare format='json' to use "
                  "multi-column / expression projections");
    }
    return add_op(state, "proj_", kind::identity_string, {input}, "string", {});
  }
  config::JsonValue::Array outputs;
  outputs.reserve(project.outputs.size());
  for (const auto& output : project.outputs) {
    config::JsonValue::Object entry;
    // The expression is held as JSON text and is parsed so that it nests as an object, giving
    // {"expr":{"col":"a"},"name":"b"}, rather than as a quoted string. A malformed expression
    // throws from here.
    entry["expr"] = config::parse(output.expr);
    entry["name"] = config::JsonValue(output.name);
    outputs.emplace_back(std::move(entry));
  }
  return add_op(state, "proj_", kind::project_row, {input}, "row",
                {{"outputs", config::JsonValue(std::move(outputs)).serialize(0)}});
}

std::string compile_async_map(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& map = static_cast<const LogicalAsyncMap&>(node);
  const std::string input = compile_node(*map.input, channel, state);
  // Only the function's name is passed on; nothing here checks that a function of that name
  // exists.
  return add_op(state, "async_", kind::async_lookup_row, {input}, channel_name(channel),
                {{"function_name", map.function}});
}

}  // namespace rivul::sql::plan_detail
