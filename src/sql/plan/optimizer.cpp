/*
 * Rewrites a logical plan in place in three passes: filter conjuncts move below joins, inner joins
 * are reordered, and scans are told which columns to read. The first pass splits predicates on
 * "and" and uses alias prefixes to decide which join input a conjunct belongs to. The last pass
 * carries a set of required names down the tree, replacing it where a node computes its own
 * outputs and dividing it at joins. An exception in a pass is logged and counted, and the plan is
 * returned as far as it got.
 */
#include "sql/plan/optimizer.h"

#include <chrono>
#include <exception>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "expr/json_predicate.h"
#include "json/json.h"
#include "logging/logging.h"
#include "metrics/elapsed.h"
#include "metrics/sql_metrics.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/plan/join_reorder.h"

namespace rivul::sql {

namespace {

using config::JsonValue;
using NameSet = std::set<std::string, std::less<>>;

// When set, optimize throws before its first pass, so the plan comes back unchanged.
bool g_force_throw = false;

// The strings under "col" and "rhs_col" members at any depth.
void collect_columns(const JsonValue& value, NameSet& out) {
  operators::for_each_column_ref(value, [&](const std::string& name) { out.insert(name); });
}

// The column references of a program text; none when it does not parse.
void collect_text_columns(const std::string& text, NameSet& out) {
  try {
    collect_columns(config::parse(text), out);
  } catch (const std::exception&) {
  }
}

NameSet scan_cols(const LogicalPlan* node) {
  NameSet out;
  if (const auto* scan = dynamic_cast<const LogicalScan*>(node); scan != nullptr && scan->table != nullptr) {
    for (const auto& c : scan->table->columns) out.insert(c.name);
  }
  return out;
}

// ---- predicate pushdown

JsonValue make_and(std::vector<JsonValue> parts) {
  // One part is used as it is, without an "and" around it. An empty list gives an "and" without
  // arguments.
  if (parts.size() == 1) return std::move(parts.front());
  JsonValue::Object object;
  object["op"] = JsonValue("and");
  object["args"] = JsonValue(std::move(parts));
  return JsonValue(std::move(object));
}

// Copies the expression and strips the prefix from column references only: with "o_",
// {"col":"o_amount"} becomes {"col":"amount"}. A string under any other key is copied untouched,
// so a literal that happens to start with the prefix is not changed.
JsonValue rewrite_cols(const JsonValue& e, const std::string& prefix) {
  if (!e.is<JsonValue::Object>()) return e;
  JsonValue::Object out;
  for (const auto& [key, member] : e.get<JsonValue::Object>()) {
    if (key == "col" || key == "rhs_col") {
      if (member.is<std::string>()) {
        const auto& name = member.get<std::string>();
        if (name.size() > prefix.size() && name.starts_with(prefix)) {
          out[key] = JsonValue(name.substr(prefix.size()));
          continue;
        }
      }
      out[key] = member;
    } else if (member.is<JsonValue::Object>()) {
      out[key] = rewrite_cols(member, prefix);
    } else if (member.is<JsonValue::Array>()) {
      JsonValue::Array array;
      for (const auto& element : member.get<JsonValue::Array>()) array.push_back(rewrite_cols(element, prefix));
      out[key] = JsonValue(std::move(array));
    } else {
      out[key] = member;
    }
  }
  return JsonValue(std::move(out));
}

struct PushSide {
  std::string name;
  NameSet columns;
  PlanPtr* slot = nullptr;  // where a new Filter goes; null: nowhere
};

// Whether name is a column of the side, by its alias prefix; the remainder then.
bool on_side(const std::string& name, const PushSide& side) {
  const std::string prefix = side.name + "_";
  // The prefix alone is not enough, since one alias can begin with another: with aliases "a" and
  // "a_b", the name "a_b_c" starts with both prefixes. The remainder must also be a column of the
  // side.
  return name.size() > prefix.size() && name.starts_with(prefix) && side.columns.contains(name.substr(prefix.size()));
}

void push_conjuncts(LogicalFilter& filter, const PushSide& left, const PushSide& right) {
  JsonValue parsed;
  try {
    parsed = config::parse(filter.predicate);
  } catch (...) {
    // A predicate that cannot be parsed stays where it is, whole.
    return;
  }
  std::vector<JsonValue> conjuncts;
  detail::flatten_and(parsed, conjuncts);
  std::vector<JsonValue> to_left;
  std::vector<JsonValue> to_right;
  std::vector<JsonValue> staying;
  for (auto& conjunct : conjuncts) {
    NameSet names;
    collect_columns(conjunct, names);
    // A conjunct without column references belongs to neither side and stays above the join.
    bool all_left = !names.empty();
    bool all_right = !names.empty();
    for (const auto& name : names) {
      const bool l = on_side(name, left);
      const bool r = on_side(name, right);
      // True when the name fits both sides or neither. Such a name cannot be assigned, so the
      // whole conjunct stays, as does one that mixes columns of the two sides.
      if (l == r) {
        all_left = all_right = false;
        break;
      }
      all_left = all_left && l;
      all_right = all_right && r;
    }
    if (all_left && left.slot != nullptr) {
      // Below the join the input has its own column names again, so the alias prefix has to go.
      to_left.push_back(rewrite_cols(conjunct, left.name + "_"));
    } else if (all_right && right.slot != nullptr) {
      to_right.push_back(rewrite_cols(conjunct, right.name + "_"));
    } else {
      staying.push_back(std::move(conjunct));
    }
  }
  if (to_left.empty() && to_right.empty()) return;

  // Everything that can throw comes first; the moves after it cannot fail.
  std::unique_ptr<LogicalFilter> left_filter;
  std::unique_ptr<LogicalFilter> right_filter;
  if (!to_left.empty()) {
    left_filter = std::make_unique<LogicalFilter>(nullptr, make_and(std::move(to_left)).serialize());
    left_filter->location = filter.location;
  }
  if (!to_right.empty()) {
    right_filter = std::make_unique<LogicalFilter>(nullptr, make_and(std::move(to_right)).serialize());
    right_filter->location = filter.location;
  }
  // When every conjunct has moved, the filter node remains, with an "and" without arguments as its
  // predicate.
  std::string remaining = make_and(std::move(staying)).serialize();
  if (left_filter) {
    left_filter->input = std::move(*left.slot);
    *left.slot = std::move(left_filter);
  }
  if (right_filter) {
    right_filter->input = std::move(*right.slot);
    *right.slot = std::move(right_filter);
  }
  filter.predicate = std::move(remaining);
}

// Only a scan directly below the join can take a filter. For any other input the columns stay
// empty and the slot null, so no name is found on that side and its conjuncts stay above the join.
PushSide join_side(const std::string& alias, PlanPtr& input) {
  PushSide side;
  side.name = alias;
  if (dynamic_cast<const LogicalScan*>(input.get()) != nullptr) {
    side.columns = scan_cols(input.get());
    side.slot = &input;
  }
  return side;
}

void push_predicates(LogicalPlan& node) {
  if (auto* filter = dynamic_cast<LogicalFilter*>(&node)) {
    LogicalPlan* input = filter->input.get();
    // Only inner joins qualify: filtering an input of an outer join early could turn matched rows
    // into unmatched ones instead of removing them.
    if (auto* join = dynamic_cast<LogicalEquiJoin*>(input); join != nullptr && join->join_type == JoinType::inner) {
      push_conjuncts(*filter, join_side(join->left_alias, join->left), join_side(join->right_alias, join->right));
    } else if (auto* ij = dynamic_cast<LogicalIntervalJoin*>(input); ij != nullptr && ij->join_type == JoinType::inner) {
      push_conjuncts(*filter, join_side(ij->left_alias, ij->left), join_side(ij->right_alias, ij->right));
    } else if (auto* lookup = dynamic_cast<LogicalLookupJoin*>(input)) {
      PushSide probe;
      probe.name = lookup->probe_alias;
      probe.columns.insert(lookup->probe_columns.begin(), lookup->probe_columns.end());
      if (dynamic_cast<const LogicalScan*>(lookup->input.get()) != nullptr) probe.slot = &lookup->input;
      // The dimension side has no slot, so its conjuncts stay above. Its columns are still listed,
      // so that a name fitting both sides is recognised as ambiguous.
      PushSide dim;
      dim.name = lookup->dim_alias;
      dim.columns.insert(lookup->dim_columns.begin(), lookup->dim_columns.end());
      push_conjuncts(*filter, probe, dim);
    }
  }
  // The inputs are visited after this node, so the walk also passes through the filters just
  // placed; they sit on scans and go no further.
  for (LogicalPlan* child : node.inputs()) {
    if (child != nullptr) push_predicates(*child);
  }
}

// ---- projection pushdown

void set_scan_projection(LogicalScan& scan, const NameSet& required) {
  // An empty set leaves the scan's projection as it was.
  if (required.empty() || scan.table == nullptr) return;
  NameSet wanted = required;
  // The event time column is read even when no expression in the query names it.
  if (const auto it = scan.table->properties.find("event_time_column");
      it != scan.table->properties.end() && !it->second.empty()) {
    wanted.insert(it->second);
  }
  std::vector<std::string> projection;
  // Going through the table's columns keeps their declared order, and names the table does not
  // have drop out.
  for (const auto& c : scan.table->columns) {
    if (wanted.contains(c.name)) projection.push_back(c.name);
  }
  scan.projection = std::move(projection);
}

void add_comma_pieces(const std::string& text, NameSet& out) {
  if (text.empty()) return;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // One input text can list several columns: "price,qty" adds both. The pieces are not trimmed.
    out.insert(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

void add_aggregate_inputs(const std::vector<AggregateOutput>& aggregates, NameSet& out) {
  for (const auto& a : aggregates) add_comma_pieces(a.input_column, out);
}

NameSet schema_names(const LogicalPlan* node) {
  NameSet out;
  if (node == nullptr) return out;
  if (SchemaPtr schema = node->schema()) {
    for (const auto& field : schema->fields()) out.insert(field->name());
  }
  return out;
}

void apply_projection_pushdown(LogicalPlan& node, NameSet& required);

void push_into(PlanPtr& input, NameSet& required) {
  if (!input) return;
  if (auto* scan = dynamic_cast<LogicalScan*>(input.get())) {
    set_scan_projection(*scan, required);
  } else {
    apply_projection_pushdown(*input, required);
  }
}

// Returns whether every required name is one side's; then `read` lists them
// and each side is told what it must produce.
bool split_at_join(const std::string& left_alias, const std::string& right_alias, PlanPtr& left, PlanPtr& right,
                   std::vector<std::string> left_keys, std::vector<std::string> right_keys, const NameSet& required,
                   std::vector<std::string>& read) {
  PushSide l{left_alias, schema_names(left.get()), nullptr};
  PushSide r{right_alias, schema_names(right.get()), nullptr};
  NameSet left_set;
  NameSet right_set;
  // A side without an alias (a join below another) gives its columns their own names.
  const auto on = [](const std::string& name, const PushSide& side) {
    // This is the counterpart of the naming in the join rebuild, where a join used as an input has
    // an empty alias and already flat names.
    return side.name.empty() ? side.columns.contains(name) : on_side(name, side);
  };
  const auto column = [](const std::string& name, const std::string& alias) {
    return alias.empty() ? name : name.substr(alias.size() + 1);
  };
  for (const auto& name : required) {
    const bool on_l = on(name, l);
    const bool on_r = on(name, r);
    // A name on both sides or on neither stops the split before anything is pushed, so both inputs
    // keep reading what they did.
    if (on_l == on_r) return false;
    if (on_l) {
      left_set.insert(column(name, left_alias));
    } else {
      right_set.insert(column(name, right_alias));
    }
  }
  // The join needs its keys, and an interval join its time columns, even when nothing above reads
  // them. They are already in each side's own names.
  left_set.insert(left_keys.begin(), left_keys.end());
  right_set.insert(right_keys.begin(), right_keys.end());
  read.assign(required.begin(), required.end());
  push_into(left, left_set);
  push_into(right, right_set);
  return true;
}

void apply_projection_pushdown(LogicalPlan& node, NameSet& required) {
  if (auto* filter = dynamic_cast<LogicalFilter*>(&node)) {
    // Recorded before the predicate's columns are added, so it holds only what the nodes above
    // asked for.
    filter->read_above.assign(required.begin(), required.end());
    collect_text_columns(filter->predicate, required);
    return push_into(filter->input, required);
  }
  // A projection or an aggregate computes every column it gives from the
  // columns it reads: below it those are all that is required (the names
  // read above it are its own outputs', no column of its input).
  if (auto* project = dynamic_cast<LogicalProject*>(&node)) {
    NameSet below;
    for (const auto& output : project->outputs) collect_text_columns(output.expr, below);
    return push_into(project->input, below);
  }
  if (auto* agg = dynamic_cast<LogicalAggregate*>(&node)) {
    NameSet below(agg->group_keys.begin(), agg->group_keys.end());
    add_aggregate_inputs(agg->aggregates, below);
    return push_into(agg->input, below);
  }
  if (auto* agg = dynamic_cast<LogicalWindowAggregate*>(&node)) {
    NameSet below(agg->group_keys.begin(), agg->group_keys.end());
    below.insert(agg->window.time_column);
    add_aggregate_inputs(agg->aggregates, below);
    return push_into(agg->input, below);
  }
  // A last-N aggregate gives its partition columns and its outputs alone.
  if (auto* last = dynamic_cast<LogicalLastNAgg*>(&node)) {
    NameSet below(last->partition_keys.begin(), last->partition_keys.end());
    below.insert(last->order_column);
    for (const auto& output : last->outputs) add_comma_pieces(output.input_column, below);
    return push_into(last->input, below);
  }
  // A per-key top-N passes its input's columns through and ranks by its keys.
  if (auto* top = dynamic_cast<LogicalTopNPerKey*>(&node)) {
    // With nothing required from above, the keys alone would make the scan drop columns that this
    // node passes through, so the descent stops.
    if (required.empty()) return;
    required.insert(top->partition_keys.begin(), top->partition_keys.end());
    required.insert(top->order_keys.begin(), top->order_keys.end());
    return push_into(top->input, required);
  }
  // A sink adds no names of its own and hands the set on as it came.
  if (auto* sink = dynamic_cast<LogicalSink*>(&node)) return push_into(sink->input, required);
  // From here on an empty set ends the descent. Node types without a branch in this method end it
  // too, so the scans below them are not narrowed.
  if (required.empty()) return;
  if (auto* join = dynamic_cast<LogicalEquiJoin*>(&node)) {
    split_at_join(join->left_alias, join->right_alias, join->left, join->right, {join->left_key_column},
                  {join->right_key_column}, required, join->read_columns);
    return;
  }
  if (auto* join = dynamic_cast<LogicalIntervalJoin*>(&node)) {
    split_at_join(join->left_alias, join->right_alias, join->left, join->right,
                  {join->left_key_column, join->left_ts_column}, {join->right_key_column, join->right_ts_column},
                  required, join->read_columns);
    return;
  }
}

}  // namespace

namespace detail {

void set_optimize_force_throw(bool on) { g_force_throw = on; }

void flatten_and(const JsonValue& e, std::vector<JsonValue>& out) {
  if (e.is<JsonValue::Object>()) {
    const auto& object = e.get<JsonValue::Object>();
    const auto op = object.find("op");
    const auto args = object.find("args");
    if (op != object.end() && args != object.end() && op->second.is<std::string>() &&
        op->second.get<std::string>() == "and" && args->second.is<JsonValue::Array>()) {
      // Nested "and" nodes dissolve into one list in their written order: and(a, and(b, c)) gives
      // a, b, c. Anything else, an "or" included, is kept as one piece.
      for (const auto& arg : args->second.get<JsonValue::Array>()) flatten_and(arg, out);
      return;
    }
  }
  out.push_back(e);
}

}  // namespace detail

PlanPtr optimize(PlanPtr plan) {
  if (!plan) return plan;
  const auto start = std::chrono::steady_clock::now();
  try {
    if (g_force_throw) throw std::runtime_error("optimize: forced throw (test seam)");
    // The order matters. Predicates move first, while scans still sit directly below their joins,
    // so the leaves sized for reordering already include the new filters. Projection comes last,
    // because reordering creates new join nodes that do not carry over read_columns, and because
    // pushed predicates name columns the scans must read.
    push_predicates(*plan);
    reorder_joins(plan);
    NameSet required;
    apply_projection_pushdown(*plan, required);
    metrics::sql::optimize_completed(metrics::elapsed_ns(start));
  } catch (const std::exception& e) {
    // The exception ends here and the query goes on; what the earlier passes changed is kept.
    metrics::sql::optimize_failed();
    log::warn("sql.optimize",
              std::string("optimizer pass failed, running the query on the un-/partially-optimized plan: ") + e.what());
  } catch (...) {
    metrics::sql::optimize_failed();
    log::warn("sql.optimize",
              "optimizer pass failed with a non-standard exception, running the query on the un-/partially-optimized "
              "plan");
  }
  return plan;
}

}  // namespace rivul::sql
