/*
 * Finds, for the columns an INSERT writes, the source fields their values come from, and
 * serializes the answer as JSON. capture pairs the target columns with the query's fields by
 * position and hands each field name to Tracer::trace, which descends the plan and at each node
 * works out what the column is called one level below, until a scan names the dataset. On the way
 * back up, the inputs are gathered and the highest transformation wins. A column that cannot be
 * followed gives an empty result instead of an error, and capture leaves it out.
 */
#include "sql/plan/column_lineage.h"

#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "json/json.h"
#include "lineage/lineage_graph.h"
#include "sql/catalog/catalog_objects.h"

namespace rivul::sql {

namespace {

using lineage::ColumnInputField;

// The numeric order matters: absorb merges two results with std::max, so a computed value over an
// aggregate stays an aggregation.
enum Transformation : int { kIdentity = 0, kTransformation = 1, kAggregation = 2 };

const char* transformation_text(int t) {
  switch (t) {
    case kIdentity: return "IDENTITY";
    case kTransformation: return "TRANSFORMATION";
    default: return "AGGREGATION";
  }
}

// In its default state, without inputs and as an identity, this is also the answer for a column
// that cannot be traced.
struct TraceResult {
  std::vector<ColumnInputField> inputs;
  int transformation = kIdentity;

  // Repeated inputs are kept here; capture drops them when it writes the entries.
  void absorb(TraceResult other) {
    for (auto& input : other.inputs) inputs.push_back(std::move(input));
    transformation = std::max(transformation, other.transformation);
  }
};

// Bounds the recursion of trace. capture starts at depth 0 and each plan level adds 1, so depths 0
// to 256 are looked at and depth 257 gives an empty result.
constexpr int kMaxDepth = 257;

// -1 for no schema, an absent name or a repeated one.
int field_index(const SchemaPtr& schema, const std::string& name) {
  return schema == nullptr ? -1 : schema->GetFieldIndex(name);
}

int field_count(const SchemaPtr& schema) { return schema == nullptr ? 0 : schema->num_fields(); }

// The column names an expression program references, depth first.
void collect_cols(const config::JsonValue& v, std::vector<std::string>& out) {
  if (v.is<config::JsonValue::Array>()) {
    for (const auto& element : v.get<config::JsonValue::Array>()) collect_cols(element, out);
    return;
  }
  if (!v.is<config::JsonValue::Object>()) return;
  const auto& object = v.get<config::JsonValue::Object>();
  const auto col = object.find("col");
  if (col != object.end() && col->second.is<std::string>()) out.push_back(col->second.get<std::string>());
  for (const auto& [key, member] : object) {
    if (key != "col") collect_cols(member, out);
  }
}

// One instance serves a whole capture, so the traces of all target columns share datasets_. That
// cache is keyed by table address, so the plan's tables must outlive the tracer.
class Tracer {
 public:
  using Dataset = std::pair<std::string, std::string>;  // namespace, name

  // Resolves column as an output name of node. The casts rely on kind() naming exactly the class
  // they go to, so a new node class must not reuse one of these names.
  TraceResult trace(const LogicalPlan& node, const std::string& column, int depth) const {
    if (depth >= kMaxDepth) return {};
    const std::string kind = node.kind();
    if (kind == "Scan") {
      const Dataset& dataset = dataset_of(*static_cast<const LogicalScan&>(node).table);
      // The descent ends here. The result starts as an identity, and nodes above can only raise
      // it.
      return {{ColumnInputField{dataset.first, dataset.second, column}}, kIdentity};
    }
    if (kind == "Filter") return trace(*static_cast<const LogicalFilter&>(node).input, column, depth + 1);
    if (kind == "Project") return trace_project(static_cast<const LogicalProject&>(node), column, depth);
    if (kind == "Aggregate") {
      const auto& a = static_cast<const LogicalAggregate&>(node);
      return trace_aggregate(*a.input, a.group_keys, a.group_key_outputs, a.aggregates, {}, {}, column, depth);
    }
    if (kind == "WindowAggregate") {
      const auto& w = static_cast<const LogicalWindowAggregate&>(node);
      return trace_aggregate(*w.input, w.group_keys, w.group_key_outputs, w.aggregates, w.window_start_output,
                             w.window_end_output, column, depth);
    }
    if (kind == "EquiJoin" || kind == "IntervalJoin") {
      const auto inputs = node.inputs();
      return trace_join(node, *inputs.at(0), *inputs.at(1), column, depth);
    }
    if (kind == "LookupJoin") {
      const auto& join = static_cast<const LogicalLookupJoin&>(node);
      // The join's fields begin with those of its input. With 3 input fields, index 2 is traced
      // into the input, while index 3 comes from the looked-up table and has no lineage.
      const int i = field_index(join.schema(), column);
      const SchemaPtr left = join.input->schema();
      if (i < 0 || i >= field_count(left)) return {};
      return trace(*join.input, left->field(i)->name(), depth + 1);
    }
    // Another node with a single input is taken to pass on a column when its input has one of the
    // same name. A column the node adds itself is not found there and ends without lineage.
    const auto inputs = node.inputs();
    if (inputs.size() == 1 && inputs[0] != nullptr && field_index(inputs[0]->schema(), column) >= 0) {
      return trace(*inputs[0], column, depth + 1);
    }
    return {};
  }

 private:
  // Named once per table and capture: every traced column of a scan asks.
  const Dataset& dataset_of(const TableDef& table) const {
    // Inserts an empty entry on the first request and fills it below; later requests return the
    // stored one.
    auto [it, fresh] = datasets_.try_emplace(&table);
    if (!fresh) return it->second;
    auto connector = table.properties.find("connector");
    // Without a connector option there is no outside dataset to name, so the table's own name is
    // used under an empty namespace.
    if (connector == table.properties.end() || connector->second.empty()) {
      it->second = {"", table.name};
    } else {
      const std::map<std::string, std::string> options(table.properties.begin(), table.properties.end());
      lineage::LineageDataset dataset = lineage::dataset_from_family(connector->second, options, "");
      it->second = {std::move(dataset.ns), std::move(dataset.name)};
    }
    return it->second;
  }

  // Mutable because the trace methods are const and fill it as they go.
  mutable std::unordered_map<const TableDef*, Dataset> datasets_;

  // Finds the output by name, parses its expression and traces the columns it references through
  // the input. An expression that does not parse gives an empty result.
  TraceResult trace_project(const LogicalProject& project, const std::string& column, int depth) const {
    for (const auto& output : project.outputs) {
      if (output.name != column) continue;
      config::JsonValue program;
      try {
        program = config::parse(output.expr);
      } catch (const std::exception&) {
        return {};
      }
      TraceResult result;
      // An object with a col and no op is a plain copy. The value set here is a lower limit:
      // absorbing the inputs can raise it, so a copy of an aggregate's output is still reported as
      // an aggregation.
      const bool plain = program.is<config::JsonValue::Object>() && program.contains("col") && !program.contains("op");
      result.transformation = plain ? kIdentity : kTransformation;
      std::vector<std::string> columns;
      collect_cols(program, columns);
      for (const auto& c : columns) result.absorb(trace(*project.input, c, depth + 1));
      return result;
    }
    return {};
  }

  // Goes by position because both sides may have a column of the same name: the left fields come
  // first, then the right ones. With 3 left fields, index 4 is field 1 of the right side.
  TraceResult trace_join(const LogicalPlan& join, const LogicalPlan& left, const LogicalPlan& right,
                         const std::string& column, int depth) const {
    const int i = field_index(join.schema(), column);
    if (i < 0) return {};
    const SchemaPtr left_schema = left.schema();
    const int l = field_count(left_schema);
    if (i < l) return trace(left, left_schema->field(i)->name(), depth + 1);
    const SchemaPtr right_schema = right.schema();
    if (i - l < field_count(right_schema)) return trace(right, right_schema->field(i - l)->name(), depth + 1);
    return {};
  }

  // Serves plain and windowed aggregation alike; the plain one passes empty names for the window
  // bounds.
  TraceResult trace_aggregate(const LogicalPlan& input, const std::vector<std::string>& keys,
                              const std::vector<std::string>& key_outputs,
                              const std::vector<AggregateOutput>& aggregates, const std::string& window_start,
                              const std::string& window_end, const std::string& column, int depth) const {
    // The bounds are made by the window and come from no source column.
    if (column == window_start || column == window_end) return {};
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // A key without an output name of its own leaves under the key's name, but is traced below
      // as the key.
      const std::string& name = k < key_outputs.size() && !key_outputs[k].empty() ? key_outputs[k] : keys[k];
      if (name == column) return trace(input, keys[k], depth + 1);
    }
    for (const auto& aggregate : aggregates) {
      if (aggregate.name != column) continue;
      TraceResult result;
      if (!aggregate.input_column.empty()) result = trace(input, aggregate.input_column, depth + 1);
      // Set after the trace, so it replaces whatever was found below. An aggregate without an
      // input column gets here with no inputs and is still marked as an aggregation.
      result.transformation = kAggregation;
      return result;
    }
    return {};
  }
};

std::string capture(const LogicalSink& sink, const std::string& sink_id) {
  const SchemaPtr schema = sink.input->schema();
  if (schema == nullptr) return {};
  // Target column i takes field i of the query, whatever their names; fields or columns beyond the
  // shorter list are ignored.
  const std::size_t n = std::min(sink.table->columns.size(), static_cast<std::size_t>(schema->num_fields()));
  const Tracer tracer;
  // The entries as the lineage JSON writes them, members in key order.
  config::JsonValue::Array fields;
  for (std::size_t i = 0; i < n; ++i) {
    TraceResult result = tracer.trace(*sink.input, schema->field(static_cast<int>(i))->name(), 0);
    config::JsonValue::Array inputs;
    // The views point into result.inputs, so the loop copies the texts into the entries instead of
    // moving them out.
    std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
    for (const auto& input : result.inputs) {
      if (!seen.emplace(input.ns, input.name, input.field).second) continue;
      config::JsonValue::Object entry;
      entry["field"] = config::JsonValue(input.field);
      entry["name"] = config::JsonValue(input.name);
      entry["namespace"] = config::JsonValue(input.ns);
      inputs.emplace_back(std::move(entry));
    }
    // Leaves out literals and columns that could not be traced. An aggregate without inputs, such
    // as a count of rows, is kept with an empty list.
    if (inputs.empty() && result.transformation != kAggregation) continue;
    config::JsonValue::Object field;
    field["inputs"] = config::JsonValue(std::move(inputs));
    field["output"] = config::JsonValue(sink.table->columns[i].name);
    field["transformation"] = config::JsonValue(transformation_text(result.transformation));
    fields.emplace_back(std::move(field));
  }
  if (fields.empty()) return {};
  config::JsonValue::Object wrapped;
  wrapped[sink_id] = config::JsonValue(std::move(fields));
  return config::JsonValue(std::move(wrapped)).serialize(0);
}

}  // namespace

std::string capture_column_lineage(const LogicalSink& sink, const std::string& sink_id) noexcept {
  try {
    return capture(sink, sink_id);
  } catch (...) {
    return {};
  }
}

}  // namespace rivul::sql
