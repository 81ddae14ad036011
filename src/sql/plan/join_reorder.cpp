/*
 * Searches for a cheaper order of an inner equi-join tree and rebuilds the tree in it. The tree is
 * first analysed into leaf relations and key edges, without touching the plan. Candidate orders
 * are then costed on a running estimate that grows by one relation at a time, by subset search for
 * small trees and greedily for larger ones. Only when the found order wins are the leaves moved
 * out of the old nodes and into new ones. Leaves are identified by their index throughout, so the
 * analysis and the later collection of leaf pointers must visit them in the same order.
 */
#include "sql/plan/join_reorder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "columnar/type.h"

namespace rivul::sql {

namespace reorder_detail {

namespace {

namespace col = rivul::columnar;

// Stands in for a row count that is zero or missing, so that an unmeasured relation counts as
// large and not as free.
constexpr double kUnknownRows = 1000000.0;
// Up to this many leaves get the subset search, whose table has 2^n entries (4096 for 12); larger
// trees use the greedy order.
constexpr std::size_t kMaxSubsetSearch = 12;

bool is_inner_equi_join(const LogicalPlan* node) {
  const auto* join = dynamic_cast<const LogicalEquiJoin*>(node);
  return join != nullptr && join->join_type == JoinType::inner;
}

double defaulted_rows(const JoinRel& rel) { return rel.stats.rows > 0 ? rel.stats.rows : kUnknownRows; }

// The intermediate result after a prefix of an order.
struct Running {
  double rows = 0;
  // Flat names stay the same whatever the join order, so a key column can be looked up here at any
  // later step.
  std::map<std::string, ColumnStats, std::less<>> cols;  // by flat name
  std::set<std::string, std::less<>> names;
};

// Where relation r attaches to the joined aliases: the joined side's alias and
// column and r's own key column.
struct Attach {
  const std::string* joined_alias;
  const std::string* joined_col;
  const std::string* rel_col;
};

// The edges that touch each alias, in list order: the first edge joining a
// relation to a set is among its own, so a search looks at those only.
class EdgeIndex {
 public:
  // Keeps a reference to the list, and connecting returns pointers into it: the edges must outlive
  // the index and stay unchanged while an Attach is in use.
  explicit EdgeIndex(const std::vector<JoinEdge>& edges) : edges_(edges) {
    for (std::size_t i = 0; i < edges.size(); ++i) {
      touching_[edges[i].left_rel].push_back(i);
      // An edge with the same alias at both ends is listed once, not twice, under that alias.
      if (edges[i].right_rel != edges[i].left_rel) touching_[edges[i].right_rel].push_back(i);
    }
  }

  // The first edge in list order that joins alias to the joined set, tried in
  // both orientations before the next edge.
  std::optional<Attach> connecting(const std::set<std::string, std::less<>>& joined, const std::string& alias) const {
    const auto it = touching_.find(alias);
    if (it == touching_.end()) return std::nullopt;
    for (const std::size_t i : it->second) {
      const JoinEdge& e = edges_[i];
      if (joined.contains(e.left_rel) && e.right_rel == alias) return Attach{&e.left_rel, &e.left_col, &e.right_col};
      if (joined.contains(e.right_rel) && e.left_rel == alias) return Attach{&e.right_rel, &e.right_col, &e.left_col};
    }
    return std::nullopt;
  }

 private:
  const std::vector<JoinEdge>& edges_;
  std::map<std::string, std::vector<std::size_t>, std::less<>> touching_;
};

Running seed(const JoinRel& rel) {
  Running out;
  out.rows = defaulted_rows(rel);
  for (const auto& [name, stats] : rel.stats.columns) out.cols[flat_name(rel.name, name)] = stats;
  out.names.insert(rel.name);
  return out;
}

// Estimates an equi-join as the product of both row counts divided by the larger distinct count of
// the two key columns. For 1000 joined rows with 100 distinct keys and a relation of 50 rows with
// 50 distinct keys, that is 50 * 1000 / 100 = 500. An unknown distinct count falls back to the row
// count of its side, which treats the key as unique, and the divisor is never below 1.
double step_rows(const Running& from, const JoinRel& rel, const Attach& at) {
  double joined_distinct = 0;
  if (const auto it = from.cols.find(flat_name(*at.joined_alias, *at.joined_col)); it != from.cols.end()) {
    joined_distinct = it->second.ndv;
  }
  if (!(joined_distinct > 0)) joined_distinct = from.rows > 0 ? from.rows : kUnknownRows;
  const double rel_rows = defaulted_rows(rel);
  double rel_distinct = rel.stats.column(*at.rel_col).ndv;
  if (!(rel_distinct > 0)) rel_distinct = rel_rows;
  return rel_rows * from.rows / std::max(1.0, std::max(joined_distinct, rel_distinct));
}

Running join_step(const Running& from, const JoinRel& rel, const Attach& at) {
  Running out;
  out.rows = step_rows(from, rel, at);
  out.cols = from.cols;
  for (const auto& [name, stats] : rel.stats.columns) out.cols[flat_name(rel.name, name)] = stats;
  for (auto& [name, stats] : out.cols) {
    // A column cannot have more distinct values than the result has rows: 800 distinct values
    // become 500 in a result of 500 rows. A count of zero means unknown and is kept, so that
    // step_rows still falls back to the row count.
    if (stats.ndv > 0 && stats.ndv > out.rows) stats.ndv = out.rows;
  }
  out.names = from.names;
  out.names.insert(rel.name);
  return out;
}

// What the rebuilt tree knows of a partial result: its columns and where each
// leaf column now stands.
struct BuildRel {
  std::vector<RowColumn> columns;
  std::set<std::string, std::less<>> rels;
  bool is_base = true;
  std::string name;
  std::map<std::string, std::string, std::less<>> col_names;  // alias "." column -> current name
};

// One join of the rebuilt tree, computed before any plan is moved.
struct JoinShape {
  std::string left_alias;
  std::string right_alias;
  std::string left_key;
  std::string right_key;
  SchemaPtr schema;
};

BuildRel make_base(const JoinRel& rel) {
  BuildRel out;
  out.columns = rel.columns;
  out.rels.insert(rel.name);
  out.is_base = true;
  out.name = rel.name;
  // A base relation still has its plain column names; the flat name comes into being at the first
  // join above it.
  for (const auto& c : rel.columns) out.col_names[rel.name + "." + c.name] = c.name;
  return out;
}

// Adds one relation on the right of the partial result and records the join's aliases, keys and
// schema in shape. A base side has its columns prefixed with its alias, while a side that is
// already a join keeps its names and gets an empty alias. So a(id) joined with b(id) gives a_id
// and b_id, and adding c(id) gives a_id, b_id and c_id, not a doubled prefix. The columns follow
// the new join order, so only their names are stable, not their positions.
BuildRel join_build(BuildRel left, const JoinRel& rel, const JoinEdge& edge, JoinShape& shape) {
  const bool forward = left.rels.contains(edge.left_rel) && edge.right_rel == rel.name;
  const std::string& left_end_alias = forward ? edge.left_rel : edge.right_rel;
  const std::string& left_end_col = forward ? edge.left_col : edge.right_col;
  const std::string& rel_col = forward ? edge.right_col : edge.left_col;
  BuildRel right = make_base(rel);
  // The key must be named as the left input names it now: "id" while the left side is a base
  // relation, "a_id" once it is a join.
  shape.left_key = left.col_names.at(left_end_alias + "." + left_end_col);
  shape.right_key = right.col_names.at(rel.name + "." + rel_col);
  shape.left_alias = left.is_base ? left.name : std::string();
  shape.right_alias = rel.name;

  BuildRel out;
  out.is_base = false;
  out.rels = left.rels;
  out.rels.insert(right.rels.begin(), right.rels.end());
  for (const BuildRel* side : {&left, &right}) {
    const std::string prefix = side->is_base ? side->name + "_" : std::string();
    for (const auto& c : side->columns) out.columns.push_back({prefix + c.name, c.type});
    for (const auto& [key, current] : side->col_names) out.col_names[key] = prefix + current;
  }
  col::FieldVector fields;
  fields.reserve(out.columns.size());
  for (const auto& c : out.columns) fields.push_back(col::field(c.name, c.type));
  shape.schema = col::schema(std::move(fields));
  return out;
}

// Picks the same edge as EdgeIndex::connecting, the first in list order that fits, so the tree is
// built on the key equalities its cost was estimated with. It throws when the order is not
// connected, which reorder_subtree rules out before rebuilding.
const JoinEdge& rebuild_edge(const std::set<std::string, std::less<>>& joined, const std::string& alias,
                             const std::vector<JoinEdge>& edges) {
  for (const auto& e : edges) {
    if ((joined.contains(e.left_rel) && e.right_rel == alias) || (joined.contains(e.right_rel) && e.left_rel == alias)) {
      return e;
    }
  }
  throw std::out_of_range("join reordering: no key equality joins '" + alias + "' to the relations before it");
}

// The shapes of the left-deep tree of the order, one per join, bottom up.
std::vector<JoinShape> plan_rebuild(const Order& order, const std::vector<JoinRel>& rels,
                                    const std::vector<JoinEdge>& edges) {
  std::vector<JoinShape> shapes;
  shapes.reserve(order.size());
  BuildRel current = make_base(rels.at(order.front()));
  for (std::size_t k = 1; k < order.size(); ++k) {
    const JoinRel& rel = rels.at(order[k]);
    const JoinEdge& edge = rebuild_edge(current.rels, rel.name, edges);
    JoinShape shape;
    current = join_build(std::move(current), rel, edge, shape);
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

// The owning pointers that hold the leaves of an inner-join tree, in leaf order.
void leaf_slots(LogicalEquiJoin& join, std::vector<PlanPtr*>& slots) {
  // Left comes before right, as in analyze, because replace_tree pairs slot i with relation i.
  for (PlanPtr* side : {&join.left, &join.right}) {
    if (is_inner_equi_join(side->get())) {
      leaf_slots(static_cast<LogicalEquiJoin&>(**side), slots);
    } else {
      slots.push_back(side);
    }
  }
}

void reorder_subtree(PlanPtr& plan);

// Takes the tree's leaves, reorders inside each of them, and builds the new
// tree; on any exception every leaf goes back to its place first.
void replace_tree(PlanPtr& plan, const Order& order, std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges) {
  std::vector<PlanPtr*> slots;
  leaf_slots(static_cast<LogicalEquiJoin&>(*plan), slots);
  // This check comes before the first move, so throwing here leaves the plan whole.
  if (slots.size() != rels.size()) throw std::logic_error("join reordering: leaf count changed during analysis");
  for (std::size_t i = 0; i < slots.size(); ++i) rels[i].plan = std::move(*slots[i]);
  try {
    if (force_throw_after_move_flag()) throw std::runtime_error("reorder_subtree: forced throw after move (test seam)");
    for (auto& rel : rels) reorder_joins(rel.plan);
    const std::vector<JoinShape> shapes = plan_rebuild(order, rels, edges);
    std::vector<std::unique_ptr<LogicalEquiJoin>> joins;
    joins.reserve(shapes.size());
    for (const auto& s : shapes) {
      // The inputs are left null until all nodes exist: everything that allocates happens before
      // the leaves are moved.
      joins.push_back(std::make_unique<LogicalEquiJoin>(nullptr, nullptr, s.left_alias, s.right_alias, s.left_key,
                                                        s.right_key, s.schema, JoinType::inner));
      joins.back()->location = plan->location;
    }
    // Nothing below throws: the leaves move into the new nodes.
    PlanPtr built = std::move(rels[order.front()].plan);
    // The tree grows from the bottom: each join takes the tree so far on its left and the next
    // relation of the order on its right. An order of n relations has n - 1 joins, hence the index
    // k + 1.
    for (std::size_t k = 0; k < joins.size(); ++k) {
      joins[k]->left = std::move(built);
      joins[k]->right = std::move(rels[order[k + 1]].plan);
      built = std::move(joins[k]);
    }
    plan = std::move(built);
  } catch (...) {
    // The slots point into the old join nodes, which plan still owns because it is assigned last,
    // so they remain valid here. A leaf already reordered inside goes back in its reordered form.
    for (std::size_t i = 0; i < slots.size(); ++i) *slots[i] = std::move(rels[i].plan);
    throw;
  }
}

// Expects plan to hold an inner equi-join. It either replaces the whole tree or leaves this join
// in place and tries each input on its own.
void reorder_subtree(PlanPtr& plan) {
  auto& join = static_cast<LogicalEquiJoin&>(*plan);
  std::vector<JoinRel> rels;
  std::vector<JoinEdge> edges;
  std::map<std::string, std::pair<std::string, std::string>> flat_columns;
  bool all_inner = true;
  bool names_ok = true;
  analyze(join, rels, edges, flat_columns, all_inner, names_ok);
  // The name maps and edges can be relied on only when both flags survived the analysis. Two
  // relations are not worth a search, since they form a single join either way.
  if (all_inner && names_ok && rels.size() >= 3) {
    Order identity(rels.size());
    for (std::size_t i = 0; i < identity.size(); ++i) identity[i] = i;
    bool identity_connected = false;
    const double identity_cost = order_cost(identity, rels, edges, identity_connected);
    const Order found = rels.size() <= kMaxSubsetSearch ? dp_order(rels, edges) : greedy_order(rels, edges);
    bool found_connected = false;
    const double found_cost = order_cost(found, rels, edges, found_connected);
    // A disconnected order has only a partial cost, so the flags are tested before the costs are
    // compared. With equal costs the present order stays, which avoids a rebuild without gain.
    if (found_connected && found != identity && (!identity_connected || found_cost < identity_cost)) {
      replace_tree(plan, found, rels, edges);
      return;
    }
  }
  // An inner tree further down may still qualify when this one does not, for example below an
  // outer join's sibling input, so both sides are tried.
  reorder_joins(join.left);
  reorder_joins(join.right);
}

}  // namespace

std::string flat_name(const std::string& alias, const std::string& column) { return alias + "_" + column; }

std::vector<RowColumn> columns_of(const LogicalPlan& plan) {
  std::vector<RowColumn> out;
  if (SchemaPtr schema = plan.schema()) {
    for (const auto& field : schema->fields()) out.push_back({field->name(), field->type()});
  }
  return out;
}

// Recurses into inner joins and appends leaves from left to right, then adds this join's own edge.
// The inputs must come first, because flat_columns has to hold their leaf columns before a key
// given as a flat name can be traced back to its alias and column.
void analyze(const LogicalEquiJoin& join, std::vector<JoinRel>& rels, std::vector<JoinEdge>& edges,
             std::map<std::string, std::pair<std::string, std::string>>& flat_columns, bool& all_inner,
             bool& names_ok) {
  const auto side = [&](const LogicalPlan* input, const std::string& alias) {
    if (input == nullptr) {
      all_inner = false;
      return;
    }
    const std::string kind = input->kind();
    if (is_inner_equi_join(input)) {
      analyze(static_cast<const LogicalEquiJoin&>(*input), rels, edges, flat_columns, all_inner, names_ok);
      return;
    }
    // A join of another kind cannot be treated as a leaf or be reordered with the rest, so it
    // rules out the whole tree.
    if (kind == "EquiJoin" || kind == "IntervalJoin" || kind == "LookupJoin" || kind == "SemiJoin") {
      all_inner = false;
      return;
    }
    if (alias.empty()) names_ok = false;
    JoinRel rel;
    rel.name = alias;
    rel.columns = columns_of(*input);
    for (const auto& c : rel.columns) {
      const auto [it, inserted] = flat_columns.emplace(flat_name(alias, c.name), std::make_pair(alias, c.name));
      // Two leaf columns can share one flat name: alias "a" with column "b_c" and alias "a_b" with
      // column "c" both give "a_b_c". A key of that name could not be traced back, so the tree is
      // refused.
      if (!inserted && it->second != std::make_pair(alias, c.name)) names_ok = false;
    }
    rel.stats = estimate_stats(*input);
    rels.push_back(std::move(rel));
  };
  side(join.left.get(), join.left_alias);
  side(join.right.get(), join.right_alias);

  const auto endpoint = [&](const LogicalPlan* input, const std::string& alias,
                            const std::string& key) -> std::pair<std::string, std::string> {
    // Over an inner join the key is a flat name such as "a_id" and is resolved to ("a", "id");
    // over a leaf it is already the leaf's own column.
    if (is_inner_equi_join(input)) {
      const auto it = flat_columns.find(key);
      if (it == flat_columns.end()) {
        names_ok = false;
        return {};
      }
      return it->second;
    }
    return {alias, key};
  };
  const auto left = endpoint(join.left.get(), join.left_alias, join.left_key_column);
  const auto right = endpoint(join.right.get(), join.right_alias, join.right_key_column);
  if (left.first.empty() || right.first.empty()) {
    names_ok = false;
    return;
  }
  edges.push_back({left.first, left.second, right.first, right.second});
}

double order_cost(const Order& order, const std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges,
                  bool& connected) {
  connected = true;
  if (order.size() < 2) return 0;
  const EdgeIndex index(edges);
  Running running = seed(rels.at(order.front()));
  // The first relation's own size is not counted, but the final result is: steps of 500 and then
  // 20 rows cost 520.
  double sum = 0;
  for (std::size_t k = 1; k < order.size(); ++k) {
    const JoinRel& rel = rels.at(order[k]);
    const auto at = index.connecting(running.names, rel.name);
    if (!at) {
      connected = false;
      // The sum covers only the steps before the gap and must not be compared with that of a
      // connected order.
      return sum;
    }
    running = join_step(running, rel, *at);
    sum += running.rows;
  }
  return sum;
}

Order dp_order(const std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges) {
  const std::size_t n = rels.size();
  Order identity(n);
  for (std::size_t i = 0; i < n; ++i) identity[i] = i;
  // The table doubles with each relation, so beyond 20 the given order is returned without a
  // search.
  if (n == 0 || n > 20) return identity;

  struct Entry {
    bool valid = false;
    double cost = 0;
    Order order;
    Running est;
  };
  const EdgeIndex index(edges);
  std::vector<Entry> table(std::size_t{1} << n);
  for (std::size_t j = 0; j < n; ++j) {
    Entry& e = table[std::size_t{1} << j];
    e.valid = true;
    e.order = {j};
    e.est = seed(rels[j]);
  }
  // Whether the candidate starting at first_candidate beats the entry starting at first_present on a tie.
  const auto wins_tie = [&](std::size_t first_candidate, std::size_t first_present) {
    if (first_candidate == first_present) return false;
    const double a = defaulted_rows(rels[first_candidate]);
    const double b = defaulted_rows(rels[first_present]);
    if (a != b) return a < b;
    return first_candidate < first_present;
  };
  // Bit j of s stands for relation j. Adding a relation gives a larger number than s, so going
  // upwards each subset's entry is final before it is extended.
  for (std::size_t s = 1; s < table.size(); ++s) {
    if (!table[s].valid) continue;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t bit = std::size_t{1} << j;
      if ((s & bit) != 0) continue;
      const Entry& from = table[s];
      const auto at = index.connecting(from.est.names, rels[j].name);
      if (!at) continue;
      const double rows = step_rows(from.est, rels[j], *at);
      const double cost = from.cost + rows;
      Entry& to = table[s | bit];
      bool replace = !to.valid || cost < to.cost - 1e-9;
      if (!replace && to.valid && std::fabs(cost - to.cost) <= 1e-9) {
        // Both orders of a pair cost the same, so ties are common. The tolerance keeps rounding
        // from deciding them: the order that starts with the smaller relation wins, then the one
        // with the lower index, and with the same first relation the present entry stays.
        replace = wins_tie(from.order.front(), to.order.front());
      }
      if (!replace) continue;
      Entry next;
      next.valid = true;
      next.cost = cost;
      next.order = from.order;
      next.order.push_back(j);
      next.est = join_step(from.est, rels[j], *at);
      to = std::move(next);
    }
  }
  const Entry& full = table.back();
  // The full set stays invalid when the edges do not connect all relations; the caller then sees
  // the order it already has.
  return full.valid ? full.order : identity;
}

Order greedy_order(const std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges) {
  const std::size_t n = rels.size();
  Order order;
  if (n == 0) return order;
  const EdgeIndex index(edges);
  std::vector<bool> placed(n, false);
  std::size_t first = 0;
  for (std::size_t j = 1; j < n; ++j) {
    // The strict comparison leaves the lowest index first among equal sizes, which makes the
    // result repeatable.
    if (defaulted_rows(rels[j]) < defaulted_rows(rels[first])) first = j;
  }
  order.push_back(first);
  placed[first] = true;
  Running running = seed(rels[first]);
  while (order.size() < n) {
    std::optional<std::size_t> best;
    double best_rows = 0;
    Attach best_at{};
    for (std::size_t j = 0; j < n; ++j) {
      if (placed[j]) continue;
      const auto at = index.connecting(running.names, rels[j].name);
      if (!at) continue;
      const double rows = step_rows(running, rels[j], *at);
      if (!best || rows < best_rows) {
        best = j;
        best_rows = rows;
        best_at = *at;
      }
    }
    // Nothing left connects to the joined set. The rest is appended by index so that the order
    // still names each relation once; order_cost then reports it as disconnected and the caller
    // rejects it.
    if (!best) {
      for (std::size_t j = 0; j < n; ++j) {
        if (!placed[j]) order.push_back(j);
      }
      break;
    }
    running = join_step(running, rels[*best], best_at);
    order.push_back(*best);
    placed[*best] = true;
  }
  return order;
}

bool& force_throw_after_move_flag() {
  // One flag for the whole process, handed out by reference: a caller that sets it must also clear
  // it.
  static bool flag = false;
  return flag;
}

}  // namespace reorder_detail

void reorder_joins(PlanPtr& plan) {
  if (!plan) return;
  LogicalPlan* node = plan.get();
  if (reorder_detail::is_inner_equi_join(node)) {
    reorder_detail::reorder_subtree(plan);
    return;
  }
  // Each of these nodes has one input, so the search simply moves on to it. At any other node,
  // including an equi-join that is not inner, it ends.
  if (auto* sink = dynamic_cast<LogicalSink*>(node)) return reorder_joins(sink->input);
  if (auto* filter = dynamic_cast<LogicalFilter*>(node)) return reorder_joins(filter->input);
  if (auto* project = dynamic_cast<LogicalProject*>(node)) return reorder_joins(project->input);
  if (auto* agg = dynamic_cast<LogicalAggregate*>(node)) return reorder_joins(agg->input);
  if (auto* agg = dynamic_cast<LogicalWindowAggregate*>(node)) return reorder_joins(agg->input);
}

}  // namespace rivul::sql
