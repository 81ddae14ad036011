#pragma once

// What one aggregate output computes: the function, its input column and
// options, and for a function that is not built in the operator's own copy of
// the user-defined aggregate. Built once when an operator is created, then
// only read; the index of a specification in an operator's list is the index
// of its state everywhere.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expr/agg_function_registry.h"
#include "expr/column_lookup.h"
#include "json/interned_name.h"
#include "json/json.h"

namespace rivul::sql {

// The function of a specification, resolved once from its name.
enum class AggFn : std::uint8_t {
  unresolved,  // built by hand and never resolved: the kernels refuse it
  count,
  sum,
  avg,
  min,
  max,
  stddev_samp,  // "stddev", "stddev_samp"
  var_samp,     // "variance", "var_samp"
  stddev_pop,
  var_pop,
  string_agg,
  array_agg,
  percentile,  // "percentile", "approx_percentile"
  udaf,
};

// What update_agg folds inline, decided once with the function.
enum class AggFold : std::uint8_t { general, count_rows, count_cells, sum, min, max };

struct AggSpec {
  config::InternedName name;  // output column
  std::string fn;             // function name, exact
  // Empty: none (count then counts rows). For a user-defined aggregate the
  // comma-separated argument columns.
  std::string input_column;
  bool distinct = false;
  std::string separator;  // between the values of string_agg
  double percentile = 0;  // fraction in [0, 1]
  // The column whose values the input column holds wherever it is not null
  // (bidder, of CASE WHEN price < 10 THEN bidder END), when the plan knows
  // it: the count DISTINCTs of one such column share their values.
  std::string values_of;
  // min and max keep a multiset of their values, so that a value can be
  // removed again.
  bool retractable = false;
  bool is_udaf = false;
  std::shared_ptr<const AggFunctionRegistry::Entry> udaf;
  std::vector<std::string> udaf_args;

  // Set by resolve_agg_spec.
  AggFn kind = AggFn::unresolved;
  AggFold fold = AggFold::general;
  operators::ColumnHandle input{std::string()};
};

// Completes a specification whose name, fn and input_column are set from an
// aggregates entry (an object): reads "distinct", "separator", "percentile"
// and "values_of" (each only when present with its own JSON type), then
// resolves it.
void decode_agg_extras(const config::JsonValue& entry, AggSpec& spec);

// Resolves fn once: a built-in name, else the user-defined aggregate the
// process-wide registry holds under exactly that name (copied). Throws
// std::invalid_argument "aggregate '<name>': unknown aggregate function
// '<fn>'" for any other name, and "aggregate '<name>': percentile fraction
// must be within [0, 1], got <value>" for a percentile outside [0, 1].
void resolve_agg_spec(AggSpec& spec);

// One entry of an operator's "aggregates" parameter: "name" and "fn"
// (required strings: the JSON value's errors otherwise), "input_column"
// when it is a string, then decode_agg_extras. The operator checks that the
// entry is an object, with its own text.
AggSpec read_agg_entry(const config::JsonValue& entry);

// A specification with only a function and an input column, resolved.
AggSpec make_agg_spec(std::string_view name, std::string fn, std::string input_column);

// Whether an operator that keeps value cells of its own holds this
// aggregate's values there, apart from its state.
bool splits_aggregate_values(const AggSpec& spec);

// "stddev", "stddev_pop", "stddev_samp", "variance", "var_pop", "var_samp".
bool is_variance_fn(std::string_view fn);

// The columns the aggregates read, each once in order of first use: every
// input column, and every argument column of a user-defined aggregate.
// Operators that narrow rows keep these.
std::vector<std::string> agg_input_columns(std::span<const AggSpec> specs);

}  // namespace rivul::sql
