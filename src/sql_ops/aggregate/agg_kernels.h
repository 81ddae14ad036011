#pragma once

// The three kernels that give every aggregate function its meaning, shared
// by every aggregating row operator: fold a row into a state, take it out
// again, and compute the result. Null and missing inputs are ignored by
// every function; a cell of a kind a function cannot use is no error.

#include <functional>
#include <optional>
#include <vector>

#include "json/decimal.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql {

// Folds the row into the state. count, sum, avg, the variance family and
// min and max without retraction allocate nothing (sum and avg create the
// extras once, for the exact sum).
void update_agg(AggState& state, const AggSpec& spec, const Row& row);

// Takes the row out of the state again. Retraction never takes away what is
// not there: a count at 0 stays 0, and sum, avg and the variance family
// leave a state with a count of 0 unchanged. A min or max that is not
// retractable ignores it. Throws std::runtime_error for a user-defined
// aggregate without a retract closure, before looking at the row.
void retract_agg(AggState& state, const AggSpec& spec, const Row& row);

// The result cell; the state is not changed.
config::JsonValue finalize_agg(const AggState& state, const AggSpec& spec);

// Runs the user-defined aggregate's init once per state.
void ensure_udaf_init(AggState& state, const std::function<config::JsonValue()>& init);

// The argument cells of a user-defined aggregate in order, or nothing when a
// column is missing or null.
std::optional<std::vector<config::JsonValue>> udaf_args_of(const AggSpec& spec, const Row& row);

namespace agg_kernel_detail {

// The plain (not retractable) min or max fold of one cell: the first value
// is kept whatever its kind; later cells replace it only when comparable
// and strictly smaller (min) or greater (max). A NaN never replaces and is
// never replaced.
void fold_extreme(AggState& state, bool is_min, const config::JsonValue& cell);

// Adds d to the exact sum of a sum or avg, clearing dec_sum_exact when the
// sum would leave 38 digits (the sum then keeps its old value).
void add_to_dec_sum(AggState& state, const config::Decimal& d);

}  // namespace agg_kernel_detail

}  // namespace rivul::sql
