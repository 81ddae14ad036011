#pragma once

// Join reordering: a tree of inner equi-joins is flattened into its leaf
// relations and key edges, a cheaper left-deep order is searched on the
// estimated sizes of the intermediate results, and the tree is rebuilt in that
// order with every leaf column keeping its flat name (alias "_" column). A
// tree that does not fit, or whose present order is no worse, stays as it is.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql/bind/logical_plan.h"
#include "sql/plan/statistics.h"
#include "sql/rows/row_column.h"

namespace rivul::sql {

// Reorders every eligible inner-join tree reached from plan down through
// Sink, Filter, Project, Aggregate and WindowAggregate nodes. On an exception
// the tree being rebuilt is put back as it was before the exception propagates.
void reorder_joins(PlanPtr& plan);

namespace reorder_detail {

struct JoinRel {
  PlanPtr plan;  // filled only while the tree is rebuilt
  std::string name;
  std::vector<RowColumn> columns;
  RelStats stats;
};

struct JoinEdge {
  std::string left_rel;
  std::string left_col;
  std::string right_rel;
  std::string right_col;
};

using Order = std::vector<std::size_t>;

std::string flat_name(const std::string& alias, const std::string& column);
std::vector<RowColumn> columns_of(const LogicalPlan& plan);

// Appends the join's leaves and key edges; clears a flag when the tree does
// not fit the model (both start true).
void analyze(const LogicalEquiJoin& join, std::vector<JoinRel>& rels, std::vector<JoinEdge>& edges,
             std::map<std::string, std::pair<std::string, std::string>>& flat_columns, bool& all_inner,
             bool& names_ok);

// The sum of the estimated sizes of the order's intermediate results;
// connected is false when a relation has no key equality with those before it.
double order_cost(const Order& order, const std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges,
                  bool& connected);
// The cheapest connected left-deep order by dynamic programming over subsets.
Order dp_order(const std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges);
// One order built by always adding the relation giving the smallest next result.
Order greedy_order(const std::vector<JoinRel>& rels, const std::vector<JoinEdge>& edges);

// A test seam: makes the reorderer throw after it has taken a tree apart.
bool& force_throw_after_move_flag();

}  // namespace reorder_detail

}  // namespace rivul::sql
