#pragma once

// The logical optimizer: predicate pushdown, join reordering on estimated
// costs, then projection pushdown. It never fails a query: a pass that throws
// is counted and logged, and the plan runs as the passes left it. Each rewrite
// builds its new nodes first and swaps them in only when they are complete, so
// a failing pass leaves the tree it was working on whole.

#include <vector>

#include "json/json.h"
#include "sql/bind/logical_plan.h"

namespace rivul::sql {

// The plan, rewritten; null for null. Never throws.
PlanPtr optimize(PlanPtr plan);

namespace detail {

// A test seam: while set, every optimize call fails before its first pass.
void set_optimize_force_throw(bool on);

// The conjuncts of a predicate program, nested "and"s flattened, in order.
void flatten_and(const config::JsonValue& e, std::vector<config::JsonValue>& out);

}  // namespace detail

}  // namespace rivul::sql
