#pragma once

// The three kernels that give every aggregate function its meaning, shared
// by every aggregating row operator: fold a row into a state, take it out
// again, and compute the result. Null and missing inputs are ignored by
// every function; a cell of a kind a function cannot use is no error.

#include <functional>
#include <optional>
#include <vector>

#include "json/decimal.h"
#include "expr/column_lookup.h"
#include "json/json.h"
#include "sql/rows/row.h"
#include "sql_ops/aggregate/agg_spec.h"
#include "sql_ops/aggregate/agg_state.h"
#include "sql_ops/aggregate/int128.h"

namespace rivul::sql {

// Folds the row into the state. count, sum, avg, the variance family and
// min and max without retraction allocate nothing (sum and avg create the
// extras once, for the exact sum). The common cases are folded inline.
inline void update_agg(AggState& state, const AggSpec& spec, const Row& row);
// The same for a row whose input cell is `cell`, of an aggregate that is not
// user-defined: an operator that keeps the input cells alone folds them so.
inline void update_agg_cell(AggState& state, const AggSpec& spec, const config::JsonValue& cell);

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

// Every case update_agg does not fold inline.
void update_agg_general(AggState& state, const AggSpec& spec, const Row& row);
// The same given the input cell, for an aggregate that is not user-defined.
void update_agg_general_cell(AggState& state, const AggSpec& spec, const config::JsonValue& cell);

// The plain (not retractable) min or max fold of one cell: the first value
// is kept whatever its kind; later cells replace it only when comparable
// and strictly smaller (min) or greater (max). A NaN never replaces and is
// never replaced.
void fold_extreme(AggState& state, bool is_min, const config::JsonValue& cell);

// Adds d to the exact sum of a sum or avg, clearing dec_sum_exact when the
// sum would leave 38 digits (the sum then keeps its old value).
void add_to_dec_sum(AggState& state, const config::Decimal& d);

}  // namespace agg_kernel_detail

// Inline: count, and int64 cells into sum, avg and a plain max or min that
// already holds an int64; what they do is exactly what the general path
// would, field by field.
inline void update_agg_cell(AggState& state, const AggSpec& spec, const config::JsonValue& cell) {
  const AggFold fold = spec.fold;
  if (fold == AggFold::count_rows) {
    ++state.count;
    return;
  }
  if (fold != AggFold::general && !spec.distinct) {
    if (fold == AggFold::count_cells) {
      state.count += cell.kind() != config::JsonValue::null_kind ? 1 : 0;
      return;
    }
    const auto* v = std::get_if<std::int64_t>(&cell.value);
    if (fold == AggFold::sum) {
      // An exact sum is held in the extras, which exist from its first value
      // on. The 128-bit add is spelled in words: as one __int128 the
      // compiler passes it through memory.
      if (v != nullptr && state.has_dec_sum && state.held_extras()->dec_sum.scale == 0) {
        columnar::Decimal128& exact = state.held_extras()->dec_sum.value;
        const std::uint64_t low = exact.low_bits() + static_cast<std::uint64_t>(*v);
        const std::int64_t high = static_cast<std::int64_t>(static_cast<std::uint64_t>(exact.high_bits()) +
                                                            (*v < 0 ? ~std::uint64_t{0} : 0) +
                                                            (low < exact.low_bits() ? 1 : 0));
        // Within +-(high word of 10^38) * 2^64 the sum is surely within 38
        // digits; nearer the edge the general path decides.
        constexpr std::int64_t kEdge = static_cast<std::int64_t>(agg_detail::kTenPow38 >> 64);
        if (high < kEdge && high > -kEdge - 1) {
          exact = columnar::Decimal128(high, low);
          state.sum += static_cast<double>(*v);
          ++state.count;
          return;
        }
      }
    } else if (!spec.retractable && state.has_minmax) {
      auto* held = std::get_if<std::int64_t>(&(fold == AggFold::min ? state.min : state.max).value);
      if (v != nullptr && held != nullptr) {
        if (fold == AggFold::min ? *v < *held : *v > *held) *held = *v;
        return;
      }
    }
  }
  agg_kernel_detail::update_agg_general_cell(state, spec, cell);
}

// update_agg of a row held in another form: cell() gives its cell of the
// input column, row() the whole row, which only a UDAF reads.
template <typename Cell, typename WholeRow>
inline void update_agg_from(AggState& state, const AggSpec& spec, const Cell& cell, const WholeRow& row) {
  if (spec.fold == AggFold::count_rows) {
    ++state.count;
    return;
  }
  if (spec.kind == AggFn::udaf || spec.kind == AggFn::unresolved) {
    agg_kernel_detail::update_agg_general(state, spec, row());
    return;
  }
  update_agg_cell(state, spec, cell());
}

inline void update_agg(AggState& state, const AggSpec& spec, const Row& row) {
  update_agg_from(
      state, spec, [&]() -> const config::JsonValue& { return *operators::row_cell(row, spec.input); },
      [&]() -> const Row& { return row; });
}

}  // namespace rivul::sql
