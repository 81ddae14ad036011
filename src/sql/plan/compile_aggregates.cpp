// Node compilation of the single-input nodes that aggregate, rank, limit,
// match patterns or call out: GROUP BY, windows, OVER and last-N aggregates,
// top-N, DISTINCT, LIMIT, MATCH_RECOGNIZE, process table functions, ML_PREDICT
// and VECTOR_SEARCH. All of them run on the row channel only.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "columnar/type.h"
#include "expr/json_predicate.h"
#include "json/json.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/plan/connector_bindings.h"
#include "sql/plan/planner_internal.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql::plan_detail {

namespace {

using config::JsonValue;

// Set to "true", this parameter makes an operator run as one instance whatever the job's
// parallelism.
const std::string kSingleton(cluster::kForcedSingletonParam);

// The operator reads its input keyed by keys, or as a single instance
// without any.
struct Keyed {
  // The id of the operator to read from: the key operator, or the input itself when there are no
  // keys.
  std::string input;
  // "row_key" behind a key operator, otherwise empty. It belongs with input, and both go to the
  // same add_op call.
  std::string key_by;
};

// Without keys this also writes the singleton flag, so params has to be the map later given to
// add_op. Without the flag, parallel instances would each aggregate a part of the rows and give
// their own result. With keys it extends the graph, so it must run before the operator that reads
// the stream is added.
Keyed key_by_columns(CompileState& state, const std::string& input, const std::vector<std::string>& keys,
                     Params& params) {
  if (keys.empty()) {
    params[kSingleton] = "true";
    return {input, {}};
  }
  return {key_stream(state, input, keys), "row_key"};
}

// The column of the projection below whose values an input column takes
// wherever it is not null: the column it passes on, or the one every
// branch of its CASE gives (CASE WHEN price < 10 THEN bidder END); empty
// when there is none.
std::string values_of(const LogicalPlan& input, const std::string& column) {
  // Looks one level down and no further: an input that is not a projection gives no name.
  if (input.kind() != "Project") return {};
  for (const ProjectOutput& out : static_cast<const LogicalProject&>(input).outputs) {
    if (out.name != column) continue;
    JsonValue expr;
    try {
      expr = config::parse(out.expr);
    } catch (const config::ParseError&) {
      return {};
    }
    // Accepts an object whose single member is a text col, so any operation around the column
    // disqualifies it.
    const auto column_of = [](const JsonValue& e) -> std::string {
      if (!e.is<JsonValue::Object>() || e.get<JsonValue::Object>().size() != 1 || !e.contains("col") ||
          !e.at("col").is<std::string>()) {
        return {};
      }
      return e.at("col").get<std::string>();
    };
    const auto is_null = [](const JsonValue& e) {
      return e.is<JsonValue::Object>() && e.get<JsonValue::Object>().size() == 1 && e.contains("lit") &&
             e.at("lit").kind() == JsonValue::null_kind;
    };
    if (std::string c = column_of(expr); !c.empty()) return c;
    if (!expr.is<JsonValue::Object>() || !expr.contains("op") || expr.at("op") != JsonValue("case") ||
        !expr.contains("branches") || !expr.at("branches").is<JsonValue::Array>()) {
      return {};
    }
    // The one column the branches seen so far agree on. THEN bidder beside THEN NULL gives bidder,
    // since the promise covers just the values that are not null; THEN bidder beside THEN seller
    // gives the empty text.
    std::string given;
    for (const JsonValue& branch : expr.at("branches").get<JsonValue::Array>()) {
      if (!branch.is<JsonValue::Object>() || !branch.contains("then")) return {};
      const JsonValue& then = branch.at("then");
      if (is_null(then)) continue;
      const std::string c = column_of(then);
      if (c.empty() || (!given.empty() && c != given)) return {};
      given = c;
    }
    // ELSE must agree with the branches too; a missing ELSE yields NULL and so needs no check.
    if (expr.contains("else") && !is_null(expr.at("else"))) {
      const std::string c = column_of(expr.at("else"));
      if (c.empty() || (!given.empty() && c != given)) return {};
      given = c;
    }
    return given;
  }
  return {};
}

// Whether a CASE condition is of the forms an aggregate evaluates over
// whole columns: comparisons of a column with a literal or another column,
// null tests, and AND, OR and NOT of them.
bool column_condition(const JsonValue& when) {
  if (!when.is<JsonValue::Object>() || !when.contains("op") || !when.at("op").is<std::string>()) return false;
  const std::string& op = when.at("op").get<std::string>();
  if (op == "and" || op == "or") {
    // An AND or OR without operands is turned down, and one unsuitable operand rules out the whole
    // condition.
    if (!when.contains("args") || !when.at("args").is<JsonValue::Array>()) return false;
    const auto& args = when.at("args").get<JsonValue::Array>();
    return !args.empty() && std::all_of(args.begin(), args.end(), column_condition);
  }
  if (op == "not") return when.contains("arg") && column_condition(when.at("arg"));
  // What is left are tests that name their column directly, so a comparison over a computed value
  // ends here.
  if (!when.contains("col") || !when.at("col").is<std::string>()) return false;
  if (op == "is_null" || op == "is_not_null") return true;
  if (op != "eq" && op != "ne" && op != "lt" && op != "le" && op != "gt" && op != "ge") return false;
  // The right side is either a column or a literal, not both. A null literal is turned down: null
  // tests have operators of their own.
  if (when.contains("rhs_col")) return when.at("rhs_col").is<std::string>() && !when.contains("literal");
  return when.contains("literal") && when.at("literal").kind() != JsonValue::null_kind;
}

// CASE WHEN c THEN x END with x a column or an integer literal: the input a
// count can take as x where c holds.
bool foldable_case(const JsonValue& expr) {
  // The member counts are part of the test. op and branches must be the two members, so a CASE
  // with an ELSE, even ELSE NULL, does not qualify, nor does one with a second branch.
  if (!expr.is<JsonValue::Object>() || expr.get<JsonValue::Object>().size() != 2 || !expr.contains("op") ||
      expr.at("op") != JsonValue("case") || !expr.contains("branches") ||
      !expr.at("branches").is<JsonValue::Array>() || expr.at("branches").get<JsonValue::Array>().size() != 1) {
    return false;
  }
  const JsonValue& branch = expr.at("branches").get<JsonValue::Array>().front();
  if (!branch.is<JsonValue::Object>() || branch.get<JsonValue::Object>().size() != 2 || !branch.contains("when") ||
      !branch.contains("then") || !column_condition(branch.at("when"))) {
    return false;
  }
  const JsonValue& then = branch.at("then");
  // THEN must be a bare reference or a bare literal. {"lit": 1} qualifies, {"lit": 1.5} and a null
  // do not.
  if (!then.is<JsonValue::Object>() || then.get<JsonValue::Object>().size() != 1) return false;
  if (then.contains("col")) return then.at("col").is<std::string>();
  return then.contains("lit") && then.at("lit").is<std::int64_t>();
}

// Renames every column a program reads.
void rename_columns(JsonValue& program, const std::map<std::string, std::string>& names) {
  // Each name is looked up once, so a map that swaps two columns works without chaining. Names not
  // in the map stay as they are, and so does a string literal that happens to equal a column name,
  // because it stands under another member than col or rhs_col.
  if (auto* object = std::get_if<JsonValue::Object>(&program.value)) {
    for (auto it = object->begin(); it != object->end(); ++it) {
      if ((it->first == "col" || it->first == "rhs_col") && it->second.is<std::string>()) {
        if (auto to = names.find(it->second.get<std::string>()); to != names.end()) it->second = JsonValue(to->second);
      } else {
        rename_columns(it->second, names);
      }
    }
  } else if (auto* array = std::get_if<JsonValue::Array>(&program.value)) {
    for (JsonValue& element : *array) rename_columns(element, names);
  }
}

// The counts of CASE WHEN c THEN x END computed by the projection below the
// GROUP BY take the CASE themselves: the projection passes on c's and x's
// columns instead of one computed column per count, so that less crosses the
// exchange, and the aggregate counts x where c holds. By the name of the
// column each such count reads, its CASE over the projection's outputs.
std::map<std::string, JsonValue> fold_case_counts(const LogicalAggregate& agg, const std::string& input,
                                                  CompileState& state) {
  // Works on the operator already in the graph, not on the plan: input must be the id compile_node
  // gave for the projection. The early returns hand back an empty map and leave the graph
  // unchanged.
  std::map<std::string, JsonValue> folded;
  if (agg.input->kind() != "Project") return folded;
  const auto op = std::find_if(state.graph.ops.begin(), state.graph.ops.end(),
                               [&](const cluster::OperatorSpec& o) { return o.id == input; });
  // The plan may show a projection while the operator behind the id is of another type; there is
  // then no output list to rewrite.
  if (op == state.graph.ops.end() || op->type != kind::project_row || !op->params.contains("outputs")) return folded;
  JsonValue outputs;
  try {
    outputs = config::parse(op->params.at("outputs"));
  } catch (const config::ParseError&) {
    return folded;
  }
  if (!outputs.is<JsonValue::Array>()) return folded;
  auto& list = outputs.get<JsonValue::Array>();
  // Gives nullptr for anything but an object with a text name and an expr, so output_named passes
  // over such entries.
  const auto name_of = [](const JsonValue& out) -> const std::string* {
    if (!out.is<JsonValue::Object>() || !out.contains("name") || !out.at("name").is<std::string>() ||
        !out.contains("expr")) {
      return nullptr;
    }
    return &out.at("name").get<std::string>();
  };
  const auto output_named = [&](std::string_view name) -> JsonValue* {
    for (JsonValue& out : list) {
      if (const std::string* n = name_of(out); n != nullptr && *n == name) return &out;
    }
    return nullptr;
  };
  // Columns read by anything but a count of one column stay computed.
  std::set<std::string> kept(agg.group_keys.begin(), agg.group_keys.end());
  // Columns read by a count of one column. One of them may be in kept as well, when another
  // aggregate or a group key reads it too.
  std::set<std::string> candidates;
  std::set<std::string> distinct;
  for (const auto& a : agg.aggregates) {
    if (a.fn == "count" && !a.input_column.empty() && a.input_column.find(',') == std::string::npos) {
      candidates.insert(a.input_column);
      if (a.distinct) distinct.insert(a.input_column);
      continue;
    }
    // Another aggregate may read several columns, written with commas between them: "a,b" puts a
    // and then b into kept.
    std::string_view pieces = a.input_column;
    while (!pieces.empty()) {
      const std::size_t comma = pieces.find(',');
      kept.emplace(pieces.substr(0, comma));
      pieces = comma == std::string_view::npos ? std::string_view() : pieces.substr(comma + 1);
    }
  }
  // A count DISTINCT tells values apart by their cells: only of the types
  // whose cells a batch's column and the projection's CASE read alike.
  const SchemaPtr below = static_cast<const LogicalProject&>(*agg.input).input->schema();
  // Decides by the type the THEN column has below the projection. An integer literal is the same
  // cell in each row and needs no type; an unknown schema, an absent column or a type not listed
  // keeps the CASE in the projection.
  const auto distinct_values = [&](const JsonValue& expr) {
    const JsonValue& then = expr.at("branches").get<JsonValue::Array>().front().at("then");
    if (!then.contains("col")) return true;
    const int at = below == nullptr ? -1 : below->GetFieldIndex(then.at("col").get<std::string>());
    if (at < 0) return false;
    switch (below->field(at)->type()->id()) {
      case columnar::Type::INT8:
      case columnar::Type::INT16:
      case columnar::Type::INT32:
      case columnar::Type::INT64:
      case columnar::Type::DOUBLE:
      case columnar::Type::BOOL:
      case columnar::Type::STRING: return true;
      default: return false;
    }
  };
  for (const std::string& name : candidates) {
    // Folding takes the column out of the projection, so one with another reader must stay: with
    // SUM(x) beside COUNT(x), x is still computed for both.
    if (kept.contains(name)) continue;
    const JsonValue* out = output_named(name);
    if (out == nullptr || !foldable_case(out->at("expr"))) continue;
    if (distinct.contains(name) && !distinct_values(out->at("expr"))) continue;
    folded.emplace(name, out->at("expr"));
  }
  // Each column a folded CASE reads is an output that passes it on, one
  // added when there is none; a CASE whose column has no such name to take
  // stays in the projection.
  JsonValue::Array added;
  // Settles under which name each column of a CASE leaves the projection. An output that passes it
  // on is used first, so with price AS p the CASE will read p; next an output already added for
  // another CASE; otherwise a new one is added under the column's own name.
  for (auto it = folded.begin(); it != folded.end();) {
    std::map<std::string, std::string> names;
    bool ok = true;
    operators::for_each_column_ref(it->second, [&](const std::string& column) {
      // The walk cannot be stopped from inside the callback, so once a column has failed the
      // remaining calls do nothing.
      if (!ok || names.contains(column)) return;
      for (const JsonValue& out : list) {
        const std::string* n = name_of(out);
        const JsonValue& expr = out.at("expr");
        if (n != nullptr && !folded.contains(*n) && expr.is<JsonValue::Object>() &&
            expr.get<JsonValue::Object>().size() == 1 && expr.contains("col") && expr.at("col") == JsonValue(column)) {
          names.emplace(column, *n);
          return;
        }
      }
      // Two CASEs that read the same column share one added output.
      for (const JsonValue& a : added) {
        if (a.at("name") == JsonValue(column)) {
          names.emplace(column, column);
          return;
        }
      }
      // The name is already used for something else. If the projection computes price * 2 AS
      // price, passing on the original price would give two outputs of one name, so this CASE
      // stays computed.
      if (output_named(column) != nullptr || folded.contains(column)) {
        ok = false;
        return;
      }
      JsonValue::Object ref;
      ref["col"] = JsonValue(column);
      JsonValue::Object pass;
      pass["expr"] = JsonValue(std::move(ref));
      pass["name"] = JsonValue(column);
      added.emplace_back(std::move(pass));
      names.emplace(column, column);
    });
    if (!ok) {
      // Out of the map again, its output stays in the projection and its count reads the computed
      // column as before.
      it = folded.erase(it);
      continue;
    }
    // From here on the CASE is written in the projection's output names, which are the ones the
    // aggregate sees.
    rename_columns(it->second, names);
    ++it;
  }
  // Up to here the parsed copy alone was worked on, so the operator still has its outputs as they
  // were.
  if (folded.empty()) return folded;
  // Outputs that were not folded keep their order and the added ones follow. Take the outputs
  // bidder and c, with c being CASE WHEN price < 10 THEN bidder END and read by COUNT(c): c goes,
  // price is added, and the aggregate counts bidder where price < 10.
  JsonValue::Array kept_outputs;
  for (JsonValue& out : list) {
    if (const std::string* n = name_of(out); n == nullptr || !folded.contains(*n)) kept_outputs.push_back(std::move(out));
  }
  for (JsonValue& a : added) kept_outputs.push_back(std::move(a));
  // Checkpoints of a job planned before counts took their CASE stay its
  // own: the graph's fingerprint reads these outputs in place of the folded.
  op->params.emplace("unfolded_outputs", op->params.at("outputs"));
  // Must follow the line above, which copies the previous text of this parameter.
  op->params["outputs"] = JsonValue(std::move(kept_outputs)).serialize(0);
  return folded;
}

// With the GROUP BY's input, distinct counts name the column they take
// their values from, and counts whose CASE they take themselves carry it.
std::string aggregate_list(const std::vector<AggregateOutput>& aggregates, const LogicalPlan* input = nullptr,
                           const std::map<std::string, JsonValue>& cases = {}) {
  JsonValue::Array list;
  list.reserve(aggregates.size());
  for (const auto& a : aggregates) {
    JsonValue::Object o;
    // Only a count can have a folded CASE. Another function gets end() here, which the next line
    // reads as not folded.
    const auto folded = a.fn == "count" ? cases.find(a.input_column) : cases.end();
    if (folded != cases.end()) o["input_case"] = folded->second;
    // The count DISTINCTs of one column under several filters can share one
    // set of its values, named as they were without the fold (a folded CASE
    // names its column as the projection passes it on).
    if (input != nullptr && a.distinct && a.fn == "count" && !a.input_column.empty()) {
      // Reads the plan, which the fold does not touch, and not the rewritten operator. Distinct
      // counts of bidder under price < 10 and under price >= 10 therefore both name bidder.
      if (std::string of = values_of(*input, a.input_column); !of.empty()) o["values_of"] = JsonValue(std::move(of));
    }
    o["distinct"] = JsonValue(a.distinct);
    o["fn"] = JsonValue(a.fn);
    // For a folded count this is still the name of the column removed from the projection; its
    // values come from input_case.
    o["input_column"] = JsonValue(a.input_column);
    o["name"] = JsonValue(a.name);
    o["percentile"] = JsonValue(a.percentile);
    o["separator"] = JsonValue(a.separator);
    list.emplace_back(std::move(o));
  }
  return JsonValue(std::move(list)).serialize(0);
}

// Describes the outputs of OVER and last-N aggregates. With last_n the lag offset and the frame
// mode are left out, so the last-N operator is given frame_start alone.
std::string over_outputs(const std::vector<OverOutput>& outputs, bool last_n) {
  JsonValue::Array list;
  list.reserve(outputs.size());
  for (const auto& out : outputs) {
    JsonValue::Object o;
    o["name"] = JsonValue(out.name);
    o["fn"] = JsonValue(out.fn);
    o["input_column"] = JsonValue(out.input_column);
    o["frame_start"] = JsonValue(out.frame_start);
    if (!last_n) {
      o["lag_offset"] = JsonValue(out.lag_offset);
      o["frame_mode"] = JsonValue(static_cast<std::int64_t>(out.frame_mode));
    }
    list.emplace_back(std::move(o));
  }
  return JsonValue(std::move(list)).serialize(0);
}

// One digit per sort key, in the order of the sort_columns list written beside it: descending then
// ascending gives "1,0". The two lists must keep the same length and order.
std::string sort_flags(const std::vector<bool>& descending) {
  std::string out;
  for (bool d : descending) {
    if (!out.empty()) out += ',';
    out += d ? '1' : '0';
  }
  return out;
}

// The value of a table option of the first scan below node that sets it.
std::string first_source_property(const LogicalPlan& node, const std::string& key) {
  // Goes depth first in input order, so below a join the first input's scan wins. An option set to
  // an empty text counts as not set, and the search goes on.
  if (node.kind() == "Scan") {
    const auto& props = static_cast<const LogicalScan&>(node).table->properties;
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  }
  for (const LogicalPlan* input : node.inputs()) {
    if (input == nullptr) continue;
    if (std::string v = first_source_property(*input, key); !v.empty()) return v;
  }
  return {};
}

// An unbounded repetition is written as the largest count.
double pattern_count(std::int32_t n) {
  // A negative n becomes 4294967295, which a double holds exactly.
  return n < 0 ? static_cast<double>(std::numeric_limits<std::uint32_t>::max()) : static_cast<double>(n);
}

// Whether a scan below node reads a table that declares the row-kind column.
bool scans_row_kinds(const LogicalPlan& node) {
  // One such scan anywhere below is enough. A table of this kind may bring retractions in its
  // rows, which the plan's own updating nodes would not show.
  if (node.kind() == "Scan") {
    for (const auto& column : static_cast<const LogicalScan&>(node).table->columns) {
      if (column.name == kRowKindColumn) return true;
    }
  }
  for (const LogicalPlan* input : node.inputs()) {
    if (input != nullptr && scans_row_kinds(*input)) return true;
  }
  return false;
}

}  // namespace

// Builds the chain in a fixed order: the input, the fold of its CASE counts, the key operator,
// then the aggregate. Later steps use the operator ids of earlier ones.
std::string compile_aggregate(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& agg = static_cast<const LogicalAggregate&>(node);
  const std::string input = compile_node(*agg.input, channel, state);
  require_row(channel, "unbounded GROUP BY requires format='json' Row channel");
  Params params;
  // Takes the id of the projection itself; keyed.input below may already be that of the key
  // operator, which has no outputs to fold.
  const std::map<std::string, JsonValue> cases = fold_case_counts(agg, input, state);
  const Keyed keyed = key_by_columns(state, input, agg.group_keys, params);
  if (state.async_state) params["async_state"] = "true";
  // The keys keep the names they have in the input; their output names, where given, travel
  // separately in group_key_outputs.
  params["group_keys"] = comma_list(agg.group_keys);
  stamp_state_ttl(node, params);
  if (!agg.group_key_outputs.empty()) params["group_key_outputs"] = comma_list(agg.group_key_outputs);
  params["aggregates"] = aggregate_list(agg.aggregates, agg.input.get(), cases);
  // Without retractions below, min and max keep only their extremes.
  if (!contains_updating_stream(*agg.input) && !scans_row_kinds(*agg.input)) params["insert_only"] = "true";
  // A changelog can leave as record batches, its row kind a column of them.
  if (const SchemaPtr schema = agg.schema(); schema != nullptr) {
    // The plan's schema does not list the row kind, so it is added behind the columns as text.
    std::vector<RowColumn> columns = row_columns_of_schema(*schema);
    columns.push_back({std::string(kRowKindColumn), columnar::utf8()});
    params["__output_schema"] = serialize_row_schema(columns, RowLayout::typed_timestamps);
  }
  return add_op(state, "agg_", kind::aggregate_row, {keyed.input}, "row", std::move(params), keyed.key_by);
}

// Compiles a GROUP BY over a time window. Unlike the unbounded one it folds no CASE counts and
// appends no row kind to the output schema.
std::string compile_window_aggregate(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& agg = static_cast<const LogicalWindowAggregate&>(node);
  const std::string input = compile_node(*agg.input, channel, state);
  require_row(channel, "windowed aggregation requires format='json' Row channel");
  Params params;
  const Keyed keyed = key_by_columns(state, input, agg.group_keys, params);
  std::string type;
  // The kind picks the operator type together with the durations that type needs, so the two must
  // change together. For a hopping window of size_ms 60000 and slide_ms 10000, windows start 10
  // seconds apart and a row falls into 6 of them. A kind not listed is refused.
  switch (agg.window.kind) {
    case 0:
      type = kind::tumbling_window_row;
      params["size_ms"] = std::to_string(agg.window.size_ms);
      break;
    case 1:
      type = kind::hopping_window_row;
      params["size_ms"] = std::to_string(agg.window.size_ms);
      params["slide_ms"] = std::to_string(agg.window.slide_ms);
      break;
    case 2:
      type = kind::session_window_row;
      params["gap_ms"] = std::to_string(agg.window.gap_ms);
      break;
    case 3:
      type = kind::cumulate_window_row;
      params["size_ms"] = std::to_string(agg.window.size_ms);
      params["step_ms"] = std::to_string(agg.window.step_ms);
      break;
    default:
      unsupported("window kind " + std::to_string(agg.window.kind) + " is not one the planner compiles");
  }
  params["time_column"] = agg.window.time_column;
  params["group_keys"] = comma_list(agg.group_keys);
  if (!agg.group_key_outputs.empty()) params["group_key_outputs"] = comma_list(agg.group_key_outputs);
  if (!agg.window_start_output.empty()) params["window_start_output"] = agg.window_start_output;
  if (!agg.window_end_output.empty()) params["window_end_output"] = agg.window_end_output;
  // The input is not passed, so the list carries neither values_of nor input_case.
  params["aggregates"] = aggregate_list(agg.aggregates);
  // These are options of the source table, but it is the window operator that receives them. The
  // first scan below that sets one decides its value, and an option nobody sets is left out.
  for (const char* option : {"allowed_lateness_ms", "late_records_to_dlq"}) {
    if (std::string v = first_source_property(*agg.input, option); !v.empty()) params[option] = std::move(v);
  }
  const SchemaPtr schema = agg.schema();
  if (schema != nullptr) {
    std::vector<RowColumn> columns = row_columns_of_schema(*schema);
    // The output schema must name the bounds the operator writes. A bound without a name in the
    // plan goes under window_start or window_end, and one the plan's schema does not have is added
    // as an int64 column.
    for (const std::string& bound : {agg.window_start_output.empty() ? std::string("window_start")
                                                                     : agg.window_start_output,
                                     agg.window_end_output.empty() ? std::string("window_end")
                                                                   : agg.window_end_output}) {
      if (schema->GetFieldIndex(bound) < 0) columns.push_back({bound, columnar::int64()});
    }
    params["__output_schema"] = serialize_row_schema(columns, RowLayout::typed_timestamps);
  }
  return add_op(state, "agg_", std::move(type), {keyed.input}, "row", std::move(params), keyed.key_by);
}

// Here the channel is checked before anything is added to the graph, so the input can be compiled
// for the row channel outright.
std::string compile_over_aggregate(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "OVER aggregates require format='json' Row channel");
  const auto& over = static_cast<const LogicalOverAggregate&>(node);
  const std::string input = compile_node(*over.input, Channel::row, state);
  Params params;
  const Keyed keyed = key_by_columns(state, input, over.partition_keys, params);
  params["partition_columns"] = comma_list(over.partition_keys);
  params["time_column"] = over.order_column;
  // OVER outputs carry their lag offset and frame mode, which the last-N form below leaves out.
  params["outputs"] = over_outputs(over.outputs, false);
  // The schema is the plan's as it stands: no row kind column is added, unlike in the operators
  // that emit a changelog.
  if (const SchemaPtr schema = over.schema(); schema != nullptr) {
    params["__output_schema"] = serialize_row_schema(row_columns_of_schema(*schema), RowLayout::typed_timestamps);
  }
  return add_op(state, "over_", kind::over_aggregate_row, {keyed.input}, "row", std::move(params), keyed.key_by);
}

// Has the shape of the OVER compilation, but its output is a changelog, and it must be told when
// its input is one too.
std::string compile_last_n_agg(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "last-N window aggregates require format='json' Row channel");
  const auto& last = static_cast<const LogicalLastNAgg&>(node);
  const std::string input = compile_node(*last.input, Channel::row, state);
  Params params;
  const Keyed keyed = key_by_columns(state, input, last.partition_keys, params);
  params["partition_columns"] = comma_list(last.partition_keys);
  params["order_column"] = last.order_column;
  // The true asks for the short form of the outputs, without lag offset and frame mode.
  params["outputs"] = over_outputs(last.outputs, true);
  // Retractions need the rows behind the frame to come back into it.
  if (is_changelog_plan(*last.input)) params["changelog_input"] = "true";
  // The changelog can leave as record batches, its row kind a column of them.
  if (const SchemaPtr schema = last.schema(); schema != nullptr) {
    std::vector<RowColumn> columns = row_columns_of_schema(*schema);
    columns.push_back({std::string(kRowKindColumn), columnar::utf8()});
    params["__output_schema"] = serialize_row_schema(columns, RowLayout::typed_timestamps);
  }
  return add_op(state, "lastn_", kind::last_n_agg_row, {keyed.input}, "row", std::move(params), keyed.key_by);
}

// Keeps the first n rows of each partition. Without partition keys, key_by_columns makes the
// operator a single instance, so n then holds for the whole input.
std::string compile_top_n_per_key(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "ROW_NUMBER TOP-N requires format='json' Row channel");
  const auto& top = static_cast<const LogicalTopNPerKey&>(node);
  const std::string input = compile_node(*top.input, Channel::row, state);
  Params params;
  const Keyed keyed = key_by_columns(state, input, top.partition_keys, params);
  params["partition_columns"] = comma_list(top.partition_keys);
  // sort_columns and sort_descending are read together by position: the first flag belongs to the
  // first key.
  params["sort_columns"] = comma_list(top.order_keys);
  params["sort_descending"] = sort_flags(top.descending);
  params["count"] = std::to_string(top.n);
  // The kinds differ on ties. For the sort values 10, 10, 20, ROW_NUMBER gives 1, 2, 3, RANK gives
  // 1, 1, 3 and DENSE_RANK gives 1, 1, 2, so a count of 2 lets two, two and three rows through.
  // There is no default, so a new kind needs its own case or rank_kind goes unwritten.
  switch (top.rank_kind) {
    case RankKind::ROW_NUMBER: params["rank_kind"] = "row_number"; break;
    case RankKind::RANK: params["rank_kind"] = "rank"; break;
    case RankKind::DENSE_RANK: params["rank_kind"] = "dense_rank"; break;
  }
  // The changelog can leave as record batches, its row kind a column of them.
  if (const SchemaPtr schema = top.schema(); schema != nullptr) {
    std::vector<RowColumn> columns = row_columns_of_schema(*schema);
    columns.push_back({std::string(kRowKindColumn), columnar::utf8()});
    params["__output_schema"] = serialize_row_schema(columns, RowLayout::typed_timestamps);
  }
  return add_op(state, "tnpk_", kind::top_n_per_key_row, {keyed.input}, "row", std::move(params), keyed.key_by);
}

// A row is a duplicate when all its columns are equal, so the columns of the input's schema
// together form the key.
std::string compile_distinct(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& distinct = static_cast<const LogicalDistinct&>(node);
  std::string input = compile_node(*distinct.input, channel, state);
  require_row(channel, "SELECT DISTINCT requires format='json' Row channel");
  const std::vector<std::string> columns = field_names(distinct.input->schema());
  // Brings equal rows to the same instance; spread over several, each instance would pass on its
  // own first copy.
  if (!columns.empty()) input = key_stream(state, input, columns);
  Params params;
  stamp_state_ttl(node, params);
  params["columns"] = comma_list(columns);
  return add_op(state, "dst_", kind::distinct_row, {input}, "row", std::move(params), "row_key");
}

std::string compile_top_n(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& top = static_cast<const LogicalTopN&>(node);
  const std::string input = compile_node(*top.input, channel, state);
  require_row(channel, "ORDER BY requires format='json' Row channel");
  // Runs as one instance because the limit holds over all rows: with LIMIT 10, four instances
  // would each keep 10 rows and together give up to 40.
  Params params{{"sort_columns", comma_list(top.order_keys)},
                {"sort_descending", sort_flags(top.descending)},
                {"count", std::to_string(top.limit)},
                {kSingleton, "true"}};
  if (top.offset > 0) params["offset"] = std::to_string(top.offset);
  return add_op(state, "tpn_", kind::top_n_row, {input}, "row", std::move(params));
}

std::string compile_limit(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& limit = static_cast<const LogicalLimit&>(node);
  const std::string input = compile_node(*limit.input, channel, state);
  require_row(channel, "LIMIT requires format='json' Row channel");
  // One instance keeps one count for all rows. The determinism text states in the job why a replay
  // may keep other rows; its part before the colon is the classification, the rest the reason.
  Params params{{"count", std::to_string(limit.limit)},
                {kSingleton, "true"},
                {"determinism",
                 "nondeterministic:LIMIT without ORDER BY keeps the first-arriving rows, and arrival order is not "
                 "reproducible across a replay when any upstream runs in parallel"}};
  if (limit.offset > 0) params["offset"] = std::to_string(limit.offset);
  return add_op(state, "lim_", kind::limit_row, {input}, "row", std::move(params));
}

std::string compile_match_recognize(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& mr = static_cast<const LogicalMatchRecognize&>(node);
  // Marks where the operators of this input begin in the graph, for the loop below.
  const std::size_t first_input_op = state.graph.ops.size();
  const std::string input = compile_node(*mr.input, channel, state);
  require_row(channel, "MATCH_RECOGNIZE requires format='json' Row channel");
  Params params;
  // Has to come before the loop, so that the key operator lies in its range. The matcher is added
  // after the loop and is not forced to one instance by it; with partition keys it can still run
  // in parallel.
  const Keyed keyed = key_by_columns(state, input, mr.partition_keys, params);
  // Rows are matched in the order they arrive. Operators at the job's
  // parallelism would take the scanned rows round-robin and hand a
  // partition's rows on in an order of the threads' making: the scan and the
  // key operator run as one, so each partition reaches its matcher in input
  // order.
  for (std::size_t i = first_input_op; i < state.graph.ops.size(); ++i) state.graph.ops[i].params[kSingleton] = "true";
  params["partition_keys"] = comma_list(mr.partition_keys);
  params["order_column"] = mr.order_column;
  params["rows_per_match"] = mr.all_rows ? "all" : "one";
  JsonValue::Array pattern;
  for (const auto& step : mr.pattern) {
    JsonValue::Object o;
    o["name"] = JsonValue(step.name);
    // Both counts go through pattern_count, so a step of one or more repetitions is written as min
    // 1 and max 4294967295.
    o["min"] = JsonValue(pattern_count(step.min));
    o["max"] = JsonValue(pattern_count(step.max));
    pattern.emplace_back(std::move(o));
  }
  JsonValue::Array defines;
  for (const auto& define : mr.defines) {
    JsonValue::Object o;
    o["var"] = JsonValue(define.var);
    // The predicate is kept as JSON text in the plan. Parsing it nests it as an object in the list
    // instead of a quoted string; text that does not parse ends the compilation with an exception.
    o["predicate"] = config::parse(define.predicate);
    defines.emplace_back(std::move(o));
  }
  JsonValue::Array measures;
  for (const auto& measure : mr.measures) {
    JsonValue::Object o;
    o["name"] = JsonValue(measure.name);
    o["fn"] = JsonValue(measure.fn);
    o["var"] = JsonValue(measure.var);
    o["column"] = JsonValue(measure.column);
    measures.emplace_back(std::move(o));
  }
  params["pattern"] = JsonValue(std::move(pattern)).serialize(0);
  params["defines"] = JsonValue(std::move(defines)).serialize(0);
  params["measures"] = JsonValue(std::move(measures)).serialize(0);
  return add_op(state, "match_recognize_", kind::match_recognize_row, {keyed.input}, "row", std::move(params),
                keyed.key_by);
}

std::string compile_process_table_function(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& ptf = static_cast<const LogicalProcessTableFunction&>(node);
  const std::string input = compile_node(*ptf.input, channel, state);
  require_row(channel, "process table function requires format='json' Row channel");
  Params params;
  // With PARTITION BY, the rows of one partition meet in one instance of the function; without it,
  // a single instance gets all rows.
  const Keyed keyed = key_by_columns(state, input, ptf.partition_keys, params);
  params["function_name"] = ptf.function_name;
  params["partition_keys"] = comma_list(ptf.partition_keys);
  return add_op(state, "ptf_", kind::process_table_function_row, {keyed.input}, "row", std::move(params),
                keyed.key_by);
}

// Each row is predicted by itself, so the operator reads its input directly, with neither a key
// operator nor the singleton flag.
std::string compile_ml_predict(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& ml = static_cast<const LogicalMlPredict&>(node);
  const std::string input = compile_node(*ml.input, channel, state);
  require_row(channel, "ML_PREDICT requires format='json' Row channel");
  Params params{{"model_name", ml.model_name},
                {"feature_columns", comma_list(ml.feature_columns)},
                {"output_columns", comma_list(ml.output_columns)}};
  std::vector<RowColumn> outputs;
  if (const SchemaPtr schema = ml.schema()) {
    // The prediction columns are the last fields of the node's schema: with 5 fields and 2 output
    // columns, fields 3 and 4 are taken. The lower limit of 0 covers a list of names longer than
    // the schema.
    const int n = static_cast<int>(ml.output_columns.size());
    for (int i = std::max(0, schema->num_fields() - n); i < schema->num_fields(); ++i) {
      outputs.push_back({schema->field(i)->name(), schema->field(i)->type()});
    }
  }
  // Written even when the node has no schema, then with an empty column list.
  params["output_schema"] = serialize_row_schema(outputs, RowLayout::text_timestamps);
  for (const auto& [key, value] : ml.properties) {
    if (is_credential_option(key) && !value.empty() && !value.starts_with("env://")) {
      unsupported("model " + ml.model_name + ": option '" + key +
                  "' holds a credential, which a job may carry only as a reference: give it as "
                  "'env://VARIABLE' naming the environment variable that holds it");
    }
    // The prefix keeps the model's options apart from the operator's own parameters: an option
    // named output_columns cannot overwrite the list above.
    params["model." + key] = value;
  }
  return add_op(state, "mlpredict_", kind::ml_predict_row, {input}, "row", std::move(params));
}

// The searched table is not an input of the plan node. No scan is added for it; the operator is
// given what it takes to build that source, and just the query rows arrive as a stream.
std::string compile_vector_search(const LogicalPlan& node, Channel channel, CompileState& state) {
  const auto& vs = static_cast<const LogicalVectorSearch&>(node);
  const std::string input = compile_node(*vs.input, channel, state);
  require_row(channel, "VECTOR_SEARCH requires format='json' Row channel");
  const ScanSourceSpec source = row_scan_source_spec(*vs.vector_table);
  Params params{{"vector_source_factory", source.kind}};
  // Prefixed so that an option of the searched table cannot collide with top_k, metric and the
  // other parameters here.
  for (const auto& [key, value] : source.params) params["vector_table." + key] = value;
  params["query_column"] = vs.query_column;
  params["index_column"] = vs.index_column;
  params["top_k"] = std::to_string(vs.top_k);
  params["metric"] = vs.metric;
  // Left out unless positive, so an interval of 0 is not passed on as a setting.
  if (vs.corpus_refresh_ms > 0) params["corpus_refresh_ms"] = std::to_string(vs.corpus_refresh_ms);
  params["vector_columns"] = comma_list(vs.vector_columns);
  if (!vs.filter_eq.empty()) params["filter_eq"] = vs.filter_eq;
  return add_op(state, "vsearch_", kind::vector_search_row, {input}, "row", std::move(params));
}

}  // namespace rivul::sql::plan_detail
