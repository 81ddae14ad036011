/*
 * Builds the nodes of a logical query plan and walks finished trees to print them, stamp source
 * offsets and refuse queries that cannot run. A node owns its child plans and either holds a
 * schema fixed at construction or forwards that of a child. The walks work through kind(),
 * schema() and inputs(), and cast to a concrete node where a flag or join type matters. One search
 * for constructs whose rows may be retracted feeds both the refusals and the changelog decision.
 * Offsets have to be stamped before the refusals run, or the messages lose their line and column
 * and the error falls back to offset 0.
 */
#include "sql/bind/logical_plan.h"

#include <algorithm>
#include <filesystem>
#include <string_view>


#include "columnar/type.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/errors.h"
#include "sql/front/sql_lexer.h"

namespace rivul::sql {

namespace col = rivul::columnar;

namespace {

// A null table gives a schema with no fields rather than a null pointer, so callers can use the
// result without a check.
SchemaPtr table_schema(const TableDef* table) {
  col::FieldVector fields;
  if (table != nullptr) {
    fields.reserve(table->columns.size());
    for (const auto& c : table->columns) fields.push_back(col::field(c.name, c.type));
  }
  return col::schema(std::move(fields));
}

// The child's fields followed by one more.
SchemaPtr extended_schema(const LogicalPlan& child, const std::string& name, DataTypePtr type) {
  // Works on its own field vector, so the child's schema is left as it was. A child with a null
  // schema contributes nothing and the result holds just the new field. Names are not compared, so
  // a name the child already has appears twice.
  col::FieldVector fields;
  if (SchemaPtr s = child.schema()) fields = s->fields();
  fields.push_back(col::field(name, std::move(type)));
  return col::schema(std::move(fields));
}

// Writes the node before its children, which gives a top-down listing with the inputs in inputs()
// order. Each child is dereferenced, so the tree must be complete.
void explain_into(const LogicalPlan& plan, int indent, std::string& out) {
  // Two spaces per level: indent 2 gives four spaces. The cast makes a negative indent a huge
  // count, so indent must be zero or more.
  out.append(2 * static_cast<std::size_t>(indent), ' ');
  out += plan.kind();
  // A null schema leaves the kind alone on the line, while a schema without fields still prints an
  // empty pair of brackets.
  if (SchemaPtr s = plan.schema()) {
    out += "  [";
    for (int i = 0; i < s->num_fields(); ++i) {
      if (i > 0) out += ", ";
      out += s->field(i)->name();
      out += ' ';
      out += arrow_to_sql_type_string(*s->field(i)->type());
    }
    out += ']';
  }
  out += '\n';
  for (const LogicalPlan* child : plan.inputs()) explain_into(*child, indent + 1, out);
}

// Tests the direct inputs only and stops at the first hit; any deeper search is up to pred. A leaf
// has no inputs and gives false.
bool any_input(const LogicalPlan& plan, bool (*pred)(const LogicalPlan&)) {
  for (const LogicalPlan* child : plan.inputs()) {
    if (pred(*child)) return true;
  }
  return false;
}

}  // namespace

std::string LogicalPlan::explain(int indent) const {
  std::string out;
  explain_into(*this, indent, out);
  return out;
}

// The table is borrowed and must outlive the node. The schema covers all its columns and is fixed
// here, so filling in projection later does not narrow what schema() reports.
LogicalScan::LogicalScan(const TableDef* table) : table(table), schema_(table_schema(table)) {}

LogicalProject::LogicalProject(PlanPtr input, std::vector<ProjectOutput> outputs)
    : input(std::move(input)), outputs(std::move(outputs)) {
  // The parameter outputs has been moved from by now and shares its name with the field, so this->
  // is what reaches the filled vector. Without it the schema would be built from the emptied
  // parameter.
  col::FieldVector fields;
  fields.reserve(this->outputs.size());
  for (const auto& o : this->outputs) fields.push_back(col::field(o.name, o.type));
  schema_ = col::schema(std::move(fields));
}

// No schema is stored: schema() asks the input each time, so the input must be set whenever it is
// called.
LogicalFilter::LogicalFilter(PlanPtr input, std::string predicate)
    : input(std::move(input)), predicate(std::move(predicate)) {}

// The output has the columns of target, not those of the input. The target pointer itself is not
// kept, and a null one gives an empty schema.
LogicalAsyncMap::LogicalAsyncMap(PlanPtr input, std::string function, const TableDef* target)
    : input(std::move(input)), function(std::move(function)), schema_(table_schema(target)) {}

// The schema parameter comes before group_key_outputs because the latter has a default. The schema
// is taken as given and is not compared with the keys or aggregates.
LogicalAggregate::LogicalAggregate(PlanPtr input, std::vector<std::string> group_keys,
                                   std::vector<AggregateOutput> aggregates, SchemaPtr schema,
                                   std::vector<std::string> group_key_outputs)
    : input(std::move(input)),
      group_keys(std::move(group_keys)),
      aggregates(std::move(aggregates)),
      group_key_outputs(std::move(group_key_outputs)),
      schema_(std::move(schema)) {}

LogicalWindowAggregate::LogicalWindowAggregate(
    PlanPtr input, WindowSpec window, std::vector<std::string> group_keys,
    std::vector<AggregateOutput> aggregates, SchemaPtr schema,
    std::vector<std::string> group_key_outputs, std::string window_start_output,
    std::string window_end_output)
    : input(std::move(input)),
      window(std::move(window)),
      group_keys(std::move(group_keys)),
      aggregates(std::move(aggregates)),
      group_key_outputs(std::move(group_key_outputs)),
      window_start_output(std::move(window_start_output)),
      window_end_output(std::move(window_end_output)),
      schema_(std::move(schema)) {}

// Six strings in a row, then two offsets, are easy to swap without a compile error: the order is
// alias, key, timestamp, left before right in each pair, then lower before upper.
LogicalIntervalJoin::LogicalIntervalJoin(PlanPtr left, PlanPtr right, std::string left_alias,
                                         std::string right_alias, std::string left_key_column,
                                         std::string right_key_column, std::string left_ts_column,
                                         std::string right_ts_column, int64_t lower_offset_ms,
                                         int64_t upper_offset_ms, SchemaPtr schema,
                                         JoinType join_type)
    : left(std::move(left)),
      right(std::move(right)),
      left_alias(std::move(left_alias)),
      right_alias(std::move(right_alias)),
      left_key_column(std::move(left_key_column)),
      right_key_column(std::move(right_key_column)),
      left_ts_column(std::move(left_ts_column)),
      right_ts_column(std::move(right_ts_column)),
      lower_offset_ms(lower_offset_ms),
      upper_offset_ms(upper_offset_ms),
      join_type(join_type),
      schema_(std::move(schema)) {}

// Keeps the input's schema, so the rank is not visible as a column; LogicalRowNumber is the node
// that adds one. The lengths of order_keys and descending are not compared here.
LogicalTopNPerKey::LogicalTopNPerKey(PlanPtr input, std::vector<std::string> partition_keys,
                                     std::vector<std::string> order_keys,
                                     std::vector<bool> descending, int64_t n, RankKind rank_kind)
    : input(std::move(input)),
      partition_keys(std::move(partition_keys)),
      order_keys(std::move(order_keys)),
      descending(std::move(descending)),
      n(n),
      rank_kind(rank_kind) {}

// The schema is the input's plus one int64 column, whichever rank kind is used. It reads
// this->input and this->output_column, since the parameters are already moved from. Fields are
// initialised in declaration order, so schema_ must stay declared after both, and input must not
// be null.
LogicalRowNumber::LogicalRowNumber(PlanPtr input, std::vector<std::string> partition_keys,
                                   std::vector<std::string> order_keys,
                                   std::vector<bool> descending, std::string output_column,
                                   RankKind rank_kind)
    : input(std::move(input)),
      partition_keys(std::move(partition_keys)),
      order_keys(std::move(order_keys)),
      descending(std::move(descending)),
      output_column(std::move(output_column)),
      rank_kind(rank_kind),
      schema_(extended_schema(*this->input, this->output_column, col::int64())) {}

LogicalOverAggregate::LogicalOverAggregate(PlanPtr input, std::vector<std::string> partition_keys,
                                           std::string order_column,
                                           std::vector<OverOutput> outputs, SchemaPtr schema)
    : input(std::move(input)),
      partition_keys(std::move(partition_keys)),
      order_column(std::move(order_column)),
      outputs(std::move(outputs)),
      schema_(std::move(schema)) {}

// Has the same fields as LogicalOverAggregate but a separate kind, and that matters to the walks
// below: this node counts as an updating construct, while the other one refuses an updating input.
LogicalLastNAgg::LogicalLastNAgg(PlanPtr input, std::vector<std::string> partition_keys,
                                 std::string order_column, std::vector<OverOutput> outputs,
                                 SchemaPtr schema)
    : input(std::move(input)),
      partition_keys(std::move(partition_keys)),
      order_column(std::move(order_column)),
      outputs(std::move(outputs)),
      schema_(std::move(schema)) {}

// Output rows have the probe side's schema; the build side adds no columns. The two flags together
// select one of four forms: IN, NOT IN, EXISTS or NOT EXISTS.
LogicalSemiJoin::LogicalSemiJoin(PlanPtr probe, PlanPtr build, std::vector<std::string> left_keys,
                                 std::vector<std::string> right_keys, bool anti, bool null_aware)
    : probe(std::move(probe)),
      build(std::move(build)),
      left_keys(std::move(left_keys)),
      right_keys(std::move(right_keys)),
      anti(anti),
      null_aware(null_aware) {}

// Only the input shapes the output schema. The subplan is still returned by inputs(), so stamping,
// printing and the refusals reach it as well.
LogicalScalarBroadcast::LogicalScalarBroadcast(PlanPtr input, PlanPtr subplan,
                                               std::string test_column, std::string comparison_op,
                                               std::string scalar_column)
    : input(std::move(input)),
      subplan(std::move(subplan)),
      test_column(std::move(test_column)),
      comparison_op(std::move(comparison_op)),
      scalar_column(std::move(scalar_column)) {}

// scalar_column copies this->output_column, not the moved-from parameter, which relies on
// output_column being declared first. The new column's type comes from scalar_type; the subplan's
// schema is not consulted.
LogicalScalarProject::LogicalScalarProject(PlanPtr input, PlanPtr subplan,
                                           std::string output_column, DataTypePtr scalar_type)
    : input(std::move(input)),
      subplan(std::move(subplan)),
      output_column(std::move(output_column)),
      scalar_column(this->output_column),
      schema_(extended_schema(*this->input, this->output_column, std::move(scalar_type))) {}

LogicalEquiJoin::LogicalEquiJoin(PlanPtr left, PlanPtr right, std::string left_alias,
                                 std::string right_alias, std::string left_key_column,
                                 std::string right_key_column, SchemaPtr schema, JoinType join_type)
    : left(std::move(left)),
      right(std::move(right)),
      left_alias(std::move(left_alias)),
      right_alias(std::move(right_alias)),
      left_key_column(std::move(left_key_column)),
      right_key_column(std::move(right_key_column)),
      join_type(join_type),
      schema_(std::move(schema)) {}

// The dimension side is described by names alone and is not a child plan, so tree walks follow the
// probe input only.
LogicalLookupJoin::LogicalLookupJoin(PlanPtr input, std::string function, std::string probe_alias,
                                     std::string dim_alias, std::vector<std::string> probe_columns,
                                     std::vector<std::string> dim_columns,
                                     std::string dim_key_column, bool left_join, SchemaPtr schema)
    : input(std::move(input)),
      function(std::move(function)),
      probe_alias(std::move(probe_alias)),
      dim_alias(std::move(dim_alias)),
      probe_columns(std::move(probe_columns)),
      dim_columns(std::move(dim_columns)),
      dim_key_column(std::move(dim_key_column)),
      left_join(left_join),
      schema_(std::move(schema)) {}

LogicalDistinct::LogicalDistinct(PlanPtr input) : input(std::move(input)) {}

// The left input supplies the schema; nothing here checks that the right one matches it.
LogicalUnion::LogicalUnion(PlanPtr left, PlanPtr right)
    : left(std::move(left)), right(std::move(right)) {}

// The two flags are adjacent bools: except comes first, then all. Swapping them compiles and turns
// EXCEPT into INTERSECT ALL.
LogicalSetOp::LogicalSetOp(PlanPtr left, PlanPtr right, bool except, bool all)
    : left(std::move(left)), right(std::move(right)), except(except), all(all) {}

LogicalTopN::LogicalTopN(PlanPtr input, std::vector<std::string> order_keys,
                         std::vector<bool> descending, int64_t limit, int64_t offset)
    : input(std::move(input)),
      order_keys(std::move(order_keys)),
      descending(std::move(descending)),
      limit(limit),
      offset(offset) {}

LogicalLimit::LogicalLimit(PlanPtr input, int64_t limit, int64_t offset)
    : input(std::move(input)), limit(limit), offset(offset) {}

// The table is borrowed, not owned, and must outlive the node.
LogicalSink::LogicalSink(PlanPtr input, const TableDef* table)
    : input(std::move(input)), table(table) {}

LogicalMatchRecognize::LogicalMatchRecognize(PlanPtr input, std::vector<std::string> partition_keys,
                                             std::string order_column,
                                             std::vector<MrPatternStep> pattern,
                                             std::vector<MrDefineSpec> defines,
                                             std::vector<MrMeasureSpec> measures, SchemaPtr schema,
                                             bool all_rows)
    : input(std::move(input)),
      partition_keys(std::move(partition_keys)),
      order_column(std::move(order_column)),
      pattern(std::move(pattern)),
      defines(std::move(defines)),
      measures(std::move(measures)),
      all_rows(all_rows),
      schema_(std::move(schema)) {}

LogicalProcessTableFunction::LogicalProcessTableFunction(PlanPtr input,
                                                         std::vector<std::string> partition_keys,
                                                         std::string function_name,
                                                         SchemaPtr schema)
    : input(std::move(input)),
      partition_keys(std::move(partition_keys)),
      function_name(std::move(function_name)),
      schema_(std::move(schema)) {}

LogicalMlPredict::LogicalMlPredict(PlanPtr input, std::string model_name,
                                   std::vector<std::string> feature_columns,
                                   std::vector<std::string> output_columns, PropertyMap properties,
                                   SchemaPtr schema)
    : input(std::move(input)),
      model_name(std::move(model_name)),
      feature_columns(std::move(feature_columns)),
      output_columns(std::move(output_columns)),
      properties(std::move(properties)),
      schema_(std::move(schema)) {}

// vector_table is borrowed and must outlive the node. It is not among inputs(), so tree walks do
// not visit it as a scan.
LogicalVectorSearch::LogicalVectorSearch(PlanPtr input, const TableDef* vector_table,
                                         std::string query_column, std::string index_column,
                                         int64_t top_k, std::string metric,
                                         int64_t corpus_refresh_ms,
                                         std::vector<std::string> input_columns,
                                         std::vector<std::string> vector_columns,
                                         std::string filter_eq, SchemaPtr schema)
    : input(std::move(input)),
      vector_table(vector_table),
      query_column(std::move(query_column)),
      index_column(std::move(index_column)),
      metric(std::move(metric)),
      top_k(top_k),
      corpus_refresh_ms(corpus_refresh_ms),
      input_columns(std::move(input_columns)),
      vector_columns(std::move(vector_columns)),
      filter_eq(std::move(filter_eq)),
      schema_(std::move(schema)) {}

// Uses an explicit stack instead of recursion. The visiting order does not matter, because each
// node reached gets the same value. For Sink(-1), Project(-1), Scan(40) and location 10, the first
// two become 10 and the scan keeps 40.
void stamp_location(LogicalPlan& plan, int32_t location, bool replace_known) {
  std::vector<LogicalPlan*> stack{&plan};
  while (!stack.empty()) {
    LogicalPlan* node = stack.back();
    stack.pop_back();
    // Leaves before the inputs are pushed, so the whole subtree under a located node is skipped,
    // including any node in it that still has -1.
    if (!replace_known && node->location >= 0) continue;
    node->location = location;
    for (LogicalPlan* input : node->inputs()) {
      if (input != nullptr) stack.push_back(input);
    }
  }
}

// Tests a node before its inputs, so on any one path the construct nearest the root is returned.
// For a filter over an inner join of a scan and a GROUP BY, the search passes through filter, join
// and scan and returns the aggregate. The result points into the plan and lives only as long as it
// does.
const LogicalPlan* updating_construct(const LogicalPlan& plan) {
  const std::string kind = plan.kind();
  if (kind == "Aggregate" || kind == "TopNPerKey" || kind == "LastNAgg" || kind == "SetOp") return &plan;
  // Ends the search on this branch: a window's output counts as not updating, whatever lies below
  // it. An updating input of the window itself is caught when refuse_updating_inputs visits the
  // window node.
  if (kind == "WindowAggregate") return nullptr;
  // An inner join is not an updating construct by itself, so it falls through to the search of its
  // inputs.
  if (const auto* join = dynamic_cast<const LogicalEquiJoin*>(&plan);
      join != nullptr && join->join_type != JoinType::inner) {
    return &plan;
  }
  // An anti join retracts a row when its first match arrives.
  if (const auto* semi = dynamic_cast<const LogicalSemiJoin*>(&plan); semi != nullptr && semi->anti) return &plan;
  for (const LogicalPlan* input : plan.inputs()) {
    if (input == nullptr) continue;
    if (const LogicalPlan* below = updating_construct(*input)) return below;
  }
  return nullptr;
}

bool contains_updating_stream(const LogicalPlan& plan) { return updating_construct(plan) != nullptr; }

// The text goes into error messages. A kind without a case of its own, such as "Scan" or "Filter",
// is returned unchanged.
std::string construct_name(const LogicalPlan& node) {
  const std::string kind = node.kind();
  if (kind == "TopN") return "ORDER BY \u2026 LIMIT";
  if (kind == "Limit") return "LIMIT";
  if (kind == "Distinct") return "SELECT DISTINCT";
  if (const auto* top = dynamic_cast<const LogicalTopNPerKey*>(&node)) {
    switch (top->rank_kind) {
      case RankKind::RANK: return "RANK()";
      case RankKind::DENSE_RANK: return "DENSE_RANK()";
      case RankKind::ROW_NUMBER: break;
    }
    return "ROW_NUMBER()";
  }
  if (kind == "Aggregate") return "GROUP BY";
  if (const auto* join = dynamic_cast<const LogicalEquiJoin*>(&node)) {
    switch (join->join_type) {
      case JoinType::left_outer: return "LEFT JOIN";
      case JoinType::right_outer: return "RIGHT JOIN";
      case JoinType::full_outer: return "FULL JOIN";
      case JoinType::inner: break;
    }
    return "JOIN";
  }
  if (const auto* set = dynamic_cast<const LogicalSetOp*>(&node)) {
    // The std::string around the first operand is needed because two string literals cannot be
    // joined with +. With except and all both set the result is "EXCEPT ALL".
    return std::string(set->except ? "EXCEPT" : "INTERSECT") + (set->all ? " ALL" : "");
  }
  // IN and NOT IN are null-aware, EXISTS and NOT EXISTS are not.
  if (const auto* semi = dynamic_cast<const LogicalSemiJoin*>(&node)) {
    // With anti set and null_aware clear this gives "NOT EXISTS subquery"; with both set, "NOT IN
    // subquery".
    return std::string(semi->anti ? "NOT " : "") + (semi->null_aware ? "IN" : "EXISTS") + " subquery";
  }
  if (const auto* window = dynamic_cast<const LogicalWindowAggregate*>(&node)) {
    switch (window->window.kind) {
      case 1: return "HOP";
      case 2: return "SESSION";
      case 3: return "CUMULATE";
      // Covers kind 0 and also any value outside 1 to 3.
      default: return "TUMBLE";
    }
  }
  if (kind == "OverAggregate") return "OVER";
  if (kind == "IntervalJoin") return "interval JOIN";
  if (kind == "MatchRecognize") return "MATCH_RECOGNIZE";
  if (const auto* ptf = dynamic_cast<const LogicalProcessTableFunction*>(&node)) return ptf->function_name + "(TABLE \u2026)";
  if (const auto* last = dynamic_cast<const LogicalLastNAgg*>(&node)) {
    // The first output's frame stands for the whole node: a frame_start of 5 prints "ROWS 5
    // PRECEDING". Without outputs there is no number to show, hence the letter.
    const std::string rows = last->outputs.empty() ? std::string("n") : std::to_string(last->outputs.front().frame_start);
    return "OVER (\u2026 ROWS " + rows + " PRECEDING)";
  }
  return kind;
}

// Two positions are involved: the exception carries the location of the refusing construct, while
// the message text names the line and column of the updating one below it. Returns quietly when
// the input holds no updating construct.
void refuse_updating_input(std::string_view construct, int32_t location, const LogicalPlan& input,
                           std::string_view text) {
  const LogicalPlan* below = updating_construct(input);
  if (below == nullptr) return;
  std::string where;
  // The sign is tested before the cast, since -1 would become a huge offset. An offset equal to
  // the text's length is accepted as the end of the script. Otherwise the position is left out of
  // the message.
  if (below->location >= 0 && static_cast<std::size_t>(below->location) <= text.size()) {
    const lex::LineColumn at = lex::line_and_column(text, static_cast<std::size_t>(below->location));
    where = " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
  }
  // An unknown location of -1 is raised to 0, so the error always carries a non-negative offset.
  throw TranslationError(std::string(construct) + " over an updating input (" + construct_name(*below) + where +
                             ") is not supported: its rows can be retracted",
                         std::max<int32_t>(location, 0));
}

// Inputs are checked before the node, and the first refusal ends the walk by throwing. This also
// covers what the search stops at: for LIMIT over a window over GROUP BY, the check at LIMIT would
// find nothing past the window, but the window's own check has already thrown. Aggregates, equi
// joins, set operations and last-N nodes are not in the lists, so a GROUP BY over a GROUP BY
// passes.
void refuse_updating_inputs(const LogicalPlan& plan, std::string_view text) {
  for (const LogicalPlan* input : plan.inputs()) {
    if (input != nullptr) refuse_updating_inputs(*input, text);
  }
  const std::string kind = plan.kind();
  // Each takes every row it reads as a new arrival: a retraction would be
  // ranked, counted into a window or a running aggregate, matched, or handed
  // to a table function as a row.
  if (kind == "TopN" || kind == "TopNPerKey" || kind == "Limit" || kind == "Distinct" || kind == "WindowAggregate" ||
      kind == "OverAggregate" || kind == "MatchRecognize" || kind == "ProcessTableFunction") {
    // The kinds listed above have exactly one input, so front() is all there is to check.
    refuse_updating_input(construct_name(plan), plan.location, *plan.inputs().front(), text);
  }
  // A semi or anti join and an interval join take both their inputs as arrivals.
  if (kind == "SemiJoin" || kind == "IntervalJoin") {
    for (const LogicalPlan* input : plan.inputs()) refuse_updating_input(construct_name(plan), plan.location, *input, text);
  }
}

namespace {

// The file or directory a table is read from and written to, as written; empty for one without a path.
std::string table_path(const TableDef& table) {
  // The normalization works on the text alone, turning "out/./a/../b" into "out/b". It does not
  // touch the disk: links are not resolved and a relative path stays relative.
  const auto it = table.properties.find("path");
  return it == table.properties.end() ? std::string() : std::filesystem::path(it->second).lexically_normal().string();
}

// The sink's path is passed in already normalized, so it is computed once for the whole walk. Only
// scans are tested; other nodes just lead to their inputs.
void refuse_scans_of(const LogicalPlan& plan, const TableDef& sink, const std::string& path, std::string_view text) {
  for (const LogicalPlan* input : plan.inputs()) {
    if (input != nullptr) refuse_scans_of(*input, sink, path, text);
  }
  const auto* scan = dynamic_cast<const LogicalScan*>(&plan);
  if (scan == nullptr || scan->table == nullptr) return;
  // The name is compared as well as the address, so two separate definitions with the same name
  // count as one table.
  const bool same = scan->table == &sink || scan->table->name == sink.name;
  // The empty test is essential: table_path gives an empty string for a table without a path, so
  // two such tables would otherwise compare equal and the query would be refused.
  if (!same && (path.empty() || table_path(*scan->table) != path)) return;
  std::string where;
  if (plan.location >= 0 && static_cast<std::size_t>(plan.location) <= text.size()) {
    const lex::LineColumn at = lex::line_and_column(text, static_cast<std::size_t>(plan.location));
    where = " at line " + std::to_string(at.line) + ", column " + std::to_string(at.column);
  }
  // The conditional covers the whole concatenation after the colon, so the position and path
  // appear only when a different table shares the path.
  const std::string read = same ? "reads the table it writes" : "reads table " + scan->table->name + where +
                                                                    ", whose path '" + path + "' it writes";
  throw TranslationError("INSERT INTO " + sink.name + " " + read +
                             ": its sink would replace or add to the files the query is reading; write into "
                             "another table and copy that one back in a second INSERT",
                         std::max<int32_t>(plan.location, 0));
}

}  // namespace

// A sink without a table or an input has nothing to compare and passes.
void refuse_reading_own_sink(const LogicalSink& sink, std::string_view text) {
  if (sink.table == nullptr || sink.input == nullptr) return;
  refuse_scans_of(*sink.input, *sink.table, table_path(*sink.table), text);
}

// Differs from updating_construct on aggregates: a GROUP BY on top gives false here, even over an
// updating input, though it counts as updating for the constructs above it. A project over a GROUP
// BY is therefore not a changelog. Nodes without a rule of their own take the answer from their
// inputs, and a scan, having none, gives false.
bool is_changelog_plan(const LogicalPlan& plan) {
  const std::string kind = plan.kind();
  if (kind == "TopNPerKey" || kind == "LastNAgg" || kind == "SetOp") return true;
  if (const auto* semi = dynamic_cast<const LogicalSemiJoin*>(&plan); semi != nullptr && semi->anti) return true;
  if (kind == "Aggregate" || kind == "WindowAggregate") return false;
  if (const auto* join = dynamic_cast<const LogicalEquiJoin*>(&plan)) {
    if (join->join_type != JoinType::inner) return true;
    // Asks the broader question on purpose of the join's inputs: an inner join of a GROUP BY and a
    // scan is a changelog, whereas is_changelog_plan on the GROUP BY alone would say false.
    return any_input(plan, contains_updating_stream);
  }
  return any_input(plan, is_changelog_plan);
}

}  // namespace rivul::sql
