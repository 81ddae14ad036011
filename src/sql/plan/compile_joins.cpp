// Node compilation of the two-input nodes: equi, interval and lookup joins,
// semi and anti joins, INTERSECT and EXCEPT, UNION ALL and scalar subqueries.
// All of them run on the row channel only.

#include <algorithm>
#include <utility>

#include "columnar/type.h"
#include "json/json.h"
#include "sql/plan/optimizer.h"
#include "sql/plan/planner_internal.h"
#include "sql/rows/row_schema.h"
#include "sql_ops/join/join_state.h"

namespace rivul::sql::plan_detail {

namespace {

// The switch has no default, so a value outside the four enumerators falls through to nullptr
// instead of some wrong text. The one caller, set_join_type, tests for that.
const char* join_type_text(JoinType type) {
  switch (type) {
    case JoinType::inner: return "inner";
    case JoinType::left_outer: return "left_outer";
    case JoinType::right_outer: return "right_outer";
    case JoinType::full_outer: return "full_outer";
  }
  return nullptr;
}

// When the type has no text, params is left without a "join_type" entry instead of getting an
// empty or made-up one.
void set_join_type(JoinType type, Params& params) {
  if (const char* text = join_type_text(type)) params["join_type"] = text;
}

// Holds one stream id for each input. The same struct carries the ids before keying and after it,
// so the variable name (sides or keyed) tells which stage they are at.
struct Sides {
  std::string left;
  std::string right;
};

// Compiles the left input fully before the right one, so the left side's operators enter the state
// first. Both are asked for the row channel, which is the only one the nodes here work on.
Sides compile_sides(const LogicalPlan& left, const LogicalPlan& right, CompileState& state) {
  Sides sides;
  sides.left = compile_node(left, Channel::row, state);
  sides.right = compile_node(right, Channel::row, state);
  return sides;
}

// Puts a key stream in front of each input and returns the new ids. Both sides get the same form,
// because rows can only meet if equal keys are written the same way on left and right. Joins on a
// single column use the default; semi joins and set operations, which may key on several columns,
// pass KeyTextForm::array.
Sides key_sides(CompileState& state, const Sides& sides, const std::vector<std::string>& left_keys,
                const std::vector<std::string>& right_keys, KeyTextForm form = KeyTextForm::joined) {
  Sides keyed;
  keyed.left = key_stream(state, sides.left, left_keys, form);
  keyed.right = key_stream(state, sides.right, right_keys, form);
  return keyed;
}

// A side's columns that its joined rows carry: those the plan reads above
// the join, when the optimizer found which, else every one.
std::vector<std::string> joined_columns(const LogicalPlan& side, const std::string& alias,
                                        const std::vector<std::string>& read) {
  std::vector<std::string> names = field_names(side.schema());
  if (read.empty()) return names;
  // The read list holds output names, while the result holds the side's own names. With alias "o"
  // and a read list of "o_id", column "id" is looked up as "o_id", stays, and is returned as "id";
  // column "note" is dropped.
  std::erase_if(names, [&](const std::string& name) {
    // The binary search needs the read list in ascending order. In an unsorted list it could miss
    // a name that is there, and the column would be lost from the joined rows.
    return !std::binary_search(read.begin(), read.end(), alias.empty() ? name : alias + "_" + name);
  });
  return names;
}

// The row schema of a join's batches: the columns read above it, or every one.
std::string output_schema(const columnar::Schema& schema, const std::vector<std::string>& read) {
  std::vector<RowColumn> columns = row_columns_of_schema(schema);
  // The join's schema already carries output names, so they are compared with the read list
  // directly, without adding an alias. An empty list means that nothing is known about the reads,
  // not that nothing is read.
  if (!read.empty()) {
    std::erase_if(columns, [&](const RowColumn& c) { return !std::binary_search(read.begin(), read.end(), c.name); });
  }
  return serialize_row_schema(columns, RowLayout::typed_timestamps);
}

// The two inputs of a join and their aliases.
struct JoinInputs {
  // Only borrows: raw pointers to the inputs and references to the alias strings of the join node.
  // It must not outlive that node, and the aliases must be bound to the node's own strings, not to
  // temporaries.
  const LogicalPlan* left;
  const LogicalPlan* right;
  const std::string& left_alias;
  const std::string& right_alias;
};

// The side of a join's output column holding an integer (or, with
// `timestamps`, a timestamp): 0 the left, 1 the right, -1 neither or both;
// its type into `type`.
int integer_side(const JoinInputs& join, const std::string& name, bool timestamps,
                 std::shared_ptr<columnar::DataType>* type = nullptr) {
  // The scan goes on after a match, to catch a name that both sides produce. Left alias "a" with
  // column "b_c" and right alias "a_b" with column "c" both give "a_b_c"; the second match makes
  // the answer -1, since the name no longer tells the side.
  int side = -1;
  for (const int s : {0, 1}) {
    const LogicalPlan& input = s == 0 ? *join.left : *join.right;
    const std::string& alias = s == 0 ? join.left_alias : join.right_alias;
    const SchemaPtr schema = input.schema();
    if (schema == nullptr) continue;
    for (const auto& field : schema->fields()) {
      if ((alias.empty() ? field->name() : alias + "_" + field->name()) != name) continue;
      const auto id = field->type()->id();
      // A match of another type also ends the search with -1. By then `type` may already have been
      // set from an earlier match, so callers must look at it only when the result is 0 or 1.
      if (side >= 0 || !(columnar::is_integer(id) || (timestamps && id == columnar::Type::TIMESTAMP))) return -1;
      side = s;
      if (type != nullptr) *type = field->type();
    }
  }
  return side;
}

// Whether every conjunct of an inner interval join's WHERE compares a left
// and a right column of one kind, integers or timestamps of one unit, which
// the join judges on a pair's cells as the filter would on the joined row.
bool interval_pair_filter(const LogicalIntervalJoin& join, const config::JsonValue& predicate) {
  // An outer join also emits rows without a partner. Rejecting a pair inside the join could turn
  // its row into an unmatched, null-filled one, which is not what a WHERE above the join gives.
  if (join.join_type != JoinType::inner) return false;
  bool whole = false;
  const auto comparisons = sql::join_detail::column_comparisons(predicate, &whole);
  // The join would replace the filter completely, so a predicate that is only partly made of
  // column comparisons can't be taken: the rest would never be checked.
  if (!whole) return false;
  const JoinInputs inputs{join.left.get(), join.right.get(), join.left_alias, join.right_alias};
  for (const auto& comparison : comparisons) {
    std::shared_ptr<columnar::DataType> a;
    std::shared_ptr<columnar::DataType> b;
    const int sa = integer_side(inputs, comparison.first, true, &a);
    const int sb = integer_side(inputs, comparison.second, true, &b);
    // Both names must resolve, and to different sides. This test also guards the dereferences
    // below, as a and b are set only when a side was found.
    if (sa < 0 || sb < 0 || sa == sb) return false;
    // Two integer columns may differ in width. Otherwise the types must be equal, which turns away
    // an integer against a timestamp, and timestamps in milliseconds against microseconds.
    const bool integers = columnar::is_integer(a->id()) && columnar::is_integer(b->id());
    if (!integers && !a->Equals(*b)) return false;
  }
  return true;
}

}  // namespace

// Records under the node's address a predicate that the join can test on pairs, so it must run
// before that same node object is compiled. The result is true only when an interval join has
// taken the whole predicate and the filter above is no longer needed. For an equi join the
// recorded part merely discards pairs early; the result stays false and the filter must still run.
bool note_pair_filter(const LogicalPlan& node, const LogicalFilter& filter, CompileState& state) {
  const std::string& predicate = filter.predicate;
  config::JsonValue parsed;
  try {
    parsed = config::parse(predicate);
  } catch (...) {
    return false;
  }
  if (const auto* interval = dynamic_cast<const LogicalIntervalJoin*>(&node)) {
    if (!interval_pair_filter(*interval, parsed)) return false;
    state.pair_filters[&node] = {predicate, filter.read_above};
    return true;
  }
  const auto* join = dynamic_cast<const LogicalEquiJoin*>(&node);
  if (join == nullptr || join->join_type != JoinType::inner) return false;
  const JoinInputs inputs{join->left.get(), join->right.get(), join->left_alias, join->right_alias};
  std::vector<config::JsonValue> conjuncts;
  // Splits the predicate into its AND parts, so that a usable comparison is found even beside
  // parts the join can't judge. From a.x < b.y AND a.s = 'k', only the first is kept.
  detail::flatten_and(parsed, conjuncts);
  // Only a bare comparison of two integer columns, one of each side: an
  // integer compares the same in the pair's cells as in the joined row.
  config::JsonValue::Array kept;
  for (auto& conjunct : conjuncts) {
    if (!conjunct.is<config::JsonValue::Object>()) continue;
    const auto& object = conjunct.get<config::JsonValue::Object>();
    const auto op = object.find("op");
    const auto col = object.find("col");
    const auto rhs = object.find("rhs_col");
    // Exactly these three members are accepted. A further member could change what the comparison
    // means, and a comparison with a literal has no "rhs_col".
    if (object.size() != 3 || op == object.end() || col == object.end() || rhs == object.end() ||
        !op->second.is<std::string>() || !col->second.is<std::string>() || !rhs->second.is<std::string>()) {
      continue;
    }
    static const std::vector<std::string> comparisons{"eq", "ne", "lt", "le", "gt", "ge"};
    if (std::find(comparisons.begin(), comparisons.end(), op->second.get<std::string>()) == comparisons.end()) continue;
    const int a = integer_side(inputs, col->second.get<std::string>(), false);
    const int b = integer_side(inputs, rhs->second.get<std::string>(), false);
    // Skipping a conjunct costs nothing but early pruning, since the filter above the equi join
    // still evaluates the full predicate.
    if (a < 0 || b < 0 || a == b) continue;
    // The move comes last because `object`, `op`, `col` and `rhs` all refer into the conjunct.
    kept.push_back(std::move(conjunct));
  }
  if (kept.empty()) return false;
  config::JsonValue::Object program;
  program["op"] = config::JsonValue("and");
  program["args"] = config::JsonValue(std::move(kept));
  // The second member, read_above, stays empty: the filter above still reads its own columns, so
  // the join's output must not be narrowed to what is read above that filter.
  state.pair_filters[&node] = {config::JsonValue(std::move(program)).serialize(0), {}};
  return false;
}

std::string compile_equi_join(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "equi-join requires format='json' Row channel on both sides");
  const auto& join = static_cast<const LogicalEquiJoin&>(node);
  // Compiles both inputs and then keys each by its single join column. The parameters below repeat
  // the column names for the operator.
  const Sides keyed =
      key_sides(state, compile_sides(*join.left, *join.right, state), {join.left_key_column}, {join.right_key_column});
  Params params;
  stamp_state_ttl(node, params);
  params["left_key_column"] = join.left_key_column;
  params["right_key_column"] = join.right_key_column;
  params["left_alias"] = join.left_alias;
  params["right_alias"] = join.right_alias;
  set_join_type(join.join_type, params);
  // These lists name the columns as the inputs know them, while "__output_schema" below uses the
  // prefixed output names. Both are cut by the same read_columns and so describe the same set.
  params["left_columns"] = comma_list(joined_columns(*join.left, join.left_alias, join.read_columns));
  params["right_columns"] = comma_list(joined_columns(*join.right, join.right_alias, join.read_columns));
  if (const SchemaPtr schema = join.schema()) params["__output_schema"] = output_schema(*schema, join.read_columns);
  // Present only if note_pair_filter kept some conjunct for this very node.
  if (const auto pair_filter = state.pair_filters.find(&node); pair_filter != state.pair_filters.end()) {
    params["pair_filter"] = pair_filter->second.program;
  }
  return add_op(state, "ejoin_", kind::equi_join_row, {keyed.left, keyed.right}, "row", std::move(params), "row_key");
}

std::string compile_interval_join(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "interval join requires format='json' Row channel on both sides");
  const auto& join = static_cast<const LogicalIntervalJoin&>(node);
  // A join that takes its WHERE gives only what is read above the WHERE.
  std::vector<std::string> read = join.read_columns;
  const auto pair_filter = state.pair_filters.find(&node);
  // An empty `read` stands for every column, so there is nothing to cut down in that case. For
  // example, read {a_k, a_v, b_w} with read_above {a_k} leaves {a_k}: a_v and b_w were needed only
  // by the WHERE that now runs inside the join. Should nothing remain, the empty list again means
  // every column.
  if (pair_filter != state.pair_filters.end() && !pair_filter->second.read_above.empty() && !read.empty()) {
    const std::vector<std::string>& above = pair_filter->second.read_above;
    std::erase_if(read, [&](const std::string& c) { return !std::binary_search(above.begin(), above.end(), c); });
  }
  const Sides keyed =
      key_sides(state, compile_sides(*join.left, *join.right, state), {join.left_key_column}, {join.right_key_column});
  // Unlike the equi join, the two column lists here name every input column. The narrowing travels
  // separately in "read_columns", by output name, so columns used only by the pair filter are
  // still listed for each side.
  Params params{
      {"left_key_column", join.left_key_column},
      {"right_key_column", join.right_key_column},
      {"left_ts_column", join.left_ts_column},
      {"right_ts_column", join.right_ts_column},
      {"left_alias", join.left_alias},
      {"right_alias", join.right_alias},
      {"lower_offset_ms", std::to_string(join.lower_offset_ms)},
      {"upper_offset_ms", std::to_string(join.upper_offset_ms)},
      {"left_columns", comma_list(field_names(join.left->schema()))},
      {"right_columns", comma_list(field_names(join.right->schema()))},
  };
  if (!read.empty()) params["read_columns"] = comma_list(read);
  if (pair_filter != state.pair_filters.end()) params["pair_filter"] = pair_filter->second.program;
  set_join_type(join.join_type, params);
  // Uses the narrowed `read`, not join.read_columns, so that the schema agrees with the
  // "read_columns" parameter.
  if (const SchemaPtr schema = join.schema()) params["__output_schema"] = output_schema(*schema, read);
  return add_op(state, "ijoin_", kind::interval_join_row, {keyed.left, keyed.right}, "row", std::move(params),
                "row_key");
}

std::string compile_lookup_join(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "lookup join requires format='json' Row channel");
  const auto& join = static_cast<const LogicalLookupJoin&>(node);
  // Only the probe side is a plan to compile. The other side is reached through the named
  // function, so the operator has a single input and no key stream.
  const std::string probe = compile_node(*join.input, Channel::row, state);
  const std::string id = add_op(state, "lookupjoin_", kind::async_lookup_join_row, {probe}, "row",
                                {{"function_name", join.function},
                                 {"probe_alias", join.probe_alias},
                                 {"dim_alias", join.dim_alias},
                                 {"probe_columns", comma_list(join.probe_columns)},
                                 {"dim_columns", comma_list(join.dim_columns)},
                                 {"join_type", join.left_join ? "left_outer" : "inner"}});
  // A left join keeps probe rows without a match, so the lookup operator is already the end of the
  // chain.
  if (join.left_join) return id;
  // An inner lookup keeps only the rows the lookup found. The program is built
  // as a value, so any column name stays one string.
  config::JsonValue::Object predicate;
  // With alias "d" and key column "id", this tests that "d_id" is not null. The id returned is
  // then the filter's, so operators above never read the unfiltered lookup stream.
  predicate["op"] = config::JsonValue("is_not_null");
  predicate["col"] = config::JsonValue(join.dim_alias + "_" + join.dim_key_column);
  return add_op(state, "lookupfilt_", kind::filter_row_predicate, {id}, "row",
                {{"predicate", config::JsonValue(std::move(predicate)).serialize(0)}});
}

std::string compile_semi_join(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "semi/anti join requires format='json' Row channel on both sides");
  const auto& join = static_cast<const LogicalSemiJoin&>(node);
  // The probe is the left input and the build side the right; the operator's parameters follow the
  // same order.
  const Sides keyed = key_sides(state, compile_sides(*join.probe, *join.build, state), join.left_keys, join.right_keys,
                                KeyTextForm::array);
  Params params;
  stamp_state_ttl(node, params);
  params["left_key_column"] = comma_list(join.left_keys);
  params["right_key_column"] = comma_list(join.right_keys);
  // These flags are written as "1" and "0", whereas the set operation below writes "true" and
  // "false". The spelling is part of what the operator receives, so the two can't be swapped
  // freely.
  params["anti"] = join.anti ? "1" : "0";
  params["null_aware"] = join.null_aware ? "1" : "0";
  // NOT IN must see every build row to know whether one is null.
  if (join.null_aware) params[std::string(cluster::kForcedSingletonParam)] = "true";
  return add_op(state, "semijoin_", kind::semi_join_row, {keyed.left, keyed.right}, "row", std::move(params),
                "row_key");
}

std::string compile_set_op(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "set operation requires format='json' Row channel on both sides");
  const auto& op = static_cast<const LogicalSetOp&>(node);
  const Sides sides = compile_sides(*op.left, *op.right, state);
  const std::vector<std::string> left_names = field_names(op.left->schema());
  const std::vector<std::string> right_names = field_names(op.right->schema());
  // The key is the whole row, since set operations compare all columns. Each side is keyed by its
  // own names in schema order, as the two branches may name their columns differently.
  const Sides keyed = key_sides(state, sides, left_names, right_names, KeyTextForm::array);
  Params params;
  stamp_state_ttl(node, params);
  // The left input must stay first: EXCEPT takes the right side's rows away from the left's and is
  // not symmetric.
  params["mode"] = op.except ? "except" : "intersect";
  params["all"] = op.all ? "true" : "false";
  params["left_columns"] = comma_list(left_names);
  params["right_columns"] = comma_list(right_names);
  return add_op(state, "setop_", kind::set_op_row, {keyed.left, keyed.right}, "row", std::move(params), "row_key");
}

std::string compile_union(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "UNION ALL requires format='json' Row channel");
  const auto& u = static_cast<const LogicalUnion&>(node);
  // Not const, because the right id may be replaced by that of a renaming projection.
  Sides sides = compile_sides(*u.left, *u.right, state);
  // The rows of both branches go on under the left branch's column names.
  const std::vector<std::string> left_names = field_names(u.left->schema());
  const std::vector<std::string> right_names = field_names(u.right->schema());
  // Columns pair up by position, not by name. Left (id, total) with right (uid, amount) projects
  // uid as id and amount as total. The same names in another order count as different too: left
  // (a, b) with right (b, a) gives b as a. Identical lists need no projection.
  if (left_names != right_names && left_names.size() == right_names.size()) {
    config::JsonValue::Array outputs;
    for (std::size_t i = 0; i < left_names.size(); ++i) {
      config::JsonValue::Object entry;
      config::JsonValue::Object column;
      column["col"] = config::JsonValue(right_names[i]);
      entry["expr"] = config::JsonValue(std::move(column));
      entry["name"] = config::JsonValue(left_names[i]);
      outputs.emplace_back(std::move(entry));
    }
    sides.right = add_op(state, "proj_", kind::project_row, {sides.right}, "row",
                         {{"outputs", config::JsonValue(std::move(outputs)).serialize(0)}});
  }
  // A union matches no rows between its inputs, so neither side is keyed and there are no
  // parameters.
  return add_op(state, "uni_", kind::union_row, {sides.left, sides.right}, "row", {});
}

// The outer rows come in on the left and the subquery's value on the right. Neither side is keyed,
// so a single forced instance is what brings all the rows together with that value.
std::string compile_scalar_broadcast(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "scalar subquery requires format='json' Row channel");
  const auto& b = static_cast<const LogicalScalarBroadcast&>(node);
  const Sides sides = compile_sides(*b.input, *b.subplan, state);
  return add_op(state, "scalarbcast_", kind::scalar_broadcast_filter_row, {sides.left, sides.right}, "row",
                {{std::string(cluster::kForcedSingletonParam), "true"},
                 {"test_column", b.test_column},
                 {"comparison_op", b.comparison_op},
                 {"scalar_column", b.scalar_column}});
}

// Same wiring as the scalar broadcast filter, with the single instance needed for the same reason.
// Instead of a test column and a comparison, the operator gets the name of the output column.
std::string compile_scalar_project(const LogicalPlan& node, Channel channel, CompileState& state) {
  require_row(channel, "scalar subquery requires format='json' Row channel");
  const auto& p = static_cast<const LogicalScalarProject&>(node);
  const Sides sides = compile_sides(*p.input, *p.subplan, state);
  return add_op(state, "scalarproj_", kind::scalar_project_row, {sides.left, sides.right}, "row",
                {{std::string(cluster::kForcedSingletonParam), "true"},
                 {"output_column", p.output_column},
                 {"scalar_column", p.scalar_column}});
}

}  // namespace rivul::sql::plan_detail
