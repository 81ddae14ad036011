#pragma once

// The kind of every operator the SQL planner can put into a job graph, listed
// once with its traits: the planner emits kind::<name> and sql::install
// registers its factory under the same constant; the planner reads the traits
// where it decides which operators send a changelog and which hand record
// batches on. tests/sql_ops/operator_kinds_test.cpp checks that every kind
// listed is registered (or on its short list of kinds not built yet) and
// that an operator built from its cases' parameters behaves as its traits
// say. The sources and sinks of connectors are kinds of the connector table
// (connectors/capabilities/connector_table.h), not of this list.
//
// A new operator: one X(<kind>, <traits>) line under its family.

#include <array>
#include <cstdint>
#include <string_view>

namespace rivul::sql_ops::kind {

// What an operator does with the rows it is given, as far as the operators
// around it care. An operator of one input reads all its upstreams as one
// stream (a union has several).
enum OperatorTrait : std::uint16_t {
  no_traits = 0,
  // It reads two inputs, left and right, that it tells apart: a co-operator.
  two_inputs = 1 << 0,
  // Each row it emits is a row it took, with its kind (its columns may be
  // added or dropped), so a retraction leaves it as a retraction: of every
  // input, or of the left one only.
  passes_rows = 1 << 1,
  passes_left_rows = 1 << 2,
  // It folds the retractions it is given and so needs each update's
  // before-row: a GROUP BY whose result reaches it, through operators that
  // pass rows, emits a changelog. Of every input, or of the right one only.
  takes_retractions = 1 << 3,
  takes_right_retractions = 1 << 4,
  // It reads record batches as they come: it has a columnar process.
  reads_columnar = 1 << 5,
  // It refuses a delete or update_before row (insert_only.h).
  insert_only = 1 << 6,
  // It retracts rows it emitted earlier, always, or only when its
  // "emit_changelog" is "true", which the planner sets when an operator that
  // takes retractions reads its result (without it, each result replaces the
  // one before it under the same key).
  emits_changelog = 1 << 7,
  changelog_on_request = 1 << 8,
};

constexpr OperatorTrait operator|(OperatorTrait a, OperatorTrait b) {
  return static_cast<OperatorTrait>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

}  // namespace rivul::sql_ops::kind

// X(kind, traits) for every kind, family by family.
#define RIVUL_SQL_OPERATOR_KINDS(X)                                                                           \
  /* basic/: the one-off row operators, the converters between the text and row channels, and the union */    \
  X(json_string_to_row, no_traits)                                                                            \
  X(json_string_to_row_columnar, no_traits)                                                                   \
  X(row_to_json_string, passes_rows)                                                                          \
  X(assign_timestamps_row, passes_rows | reads_columnar)                                                      \
  X(row_compute_key, passes_rows | reads_columnar)                                                            \
  X(row_bind_columns, passes_rows | reads_columnar)                                                           \
  X(filter_row_predicate, passes_rows | reads_columnar)                                                       \
  X(project_row, passes_rows | reads_columnar)                                                                \
  X(identity_row, passes_rows)                                                                                \
  X(union_row, passes_rows)                                                                                   \
  /* the runtime's own text operators (cluster/built_in_operators.h), which a plan of one TEXT column runs */ \
  X(filter_string_predicate, passes_rows)                                                                     \
  X(identity_string, passes_rows)                                                                             \
  /* aggregate/: GROUP BY */                                                                                  \
  X(aggregate_row, takes_retractions | reads_columnar | changelog_on_request)                                 \
  /* window/: tumbling, hopping and cumulating windows, and sessions */                                       \
  X(tumbling_window_row, reads_columnar)                                                                      \
  X(hopping_window_row, reads_columnar)                                                                       \
  X(cumulate_window_row, reads_columnar)                                                                      \
  X(session_window_row, reads_columnar)                                                                       \
  /* over/: OVER aggregates and last-N aggregates */                                                          \
  X(over_aggregate_row, reads_columnar)                                                                       \
  X(last_n_agg_row, takes_retractions | reads_columnar | emits_changelog)                                     \
  /* join/: the joins of two inputs */                                                                        \
  X(equi_join_row, two_inputs | takes_retractions | emits_changelog)                                          \
  X(interval_join_row, two_inputs)                                                                            \
  X(semi_join_row, two_inputs | insert_only | emits_changelog)                                                \
  /* setops/: set operations and scalar subqueries, of two inputs */                                          \
  X(set_op_row, two_inputs | takes_retractions | emits_changelog)                                             \
  X(scalar_broadcast_filter_row, two_inputs | passes_left_rows | takes_right_retractions)                     \
  X(scalar_project_row, two_inputs | passes_left_rows | takes_right_retractions)                              \
  /* topn/: per-key and global top-N, LIMIT and DISTINCT */                                                   \
  X(top_n_per_key_row, insert_only | emits_changelog | reads_columnar)                                        \
  X(top_n_row, insert_only)                                                                                   \
  X(limit_row, insert_only)                                                                                   \
  X(distinct_row, insert_only)                                                                                \
  /* external/: the operators that call out of the engine */                                                  \
  X(async_lookup_row, no_traits)                                                                              \
  X(async_lookup_join_row, passes_rows)                                                                       \
  X(ml_predict_row, passes_rows)                                                                              \
  X(vector_search_row, no_traits)                                                                             \
  X(process_table_function_row, no_traits)                                                                    \
  /* cep/: pattern matching */                                                                                \
  X(match_recognize_row, no_traits)

namespace rivul::sql_ops::kind {

#define RIVUL_SQL_OPERATOR_KIND_NAME(name, traits) inline constexpr char name[] = #name;
RIVUL_SQL_OPERATOR_KINDS(RIVUL_SQL_OPERATOR_KIND_NAME)
#undef RIVUL_SQL_OPERATOR_KIND_NAME

#define RIVUL_SQL_OPERATOR_KIND_ENTRY(name, traits) std::string_view(name),
inline constexpr std::array all = {RIVUL_SQL_OPERATOR_KINDS(RIVUL_SQL_OPERATOR_KIND_ENTRY)};
#undef RIVUL_SQL_OPERATOR_KIND_ENTRY

struct Traits {
  std::string_view name;
  OperatorTrait traits;
};

#define RIVUL_SQL_OPERATOR_KIND_TRAITS(name, traits) Traits{name, traits},
inline constexpr std::array every = {RIVUL_SQL_OPERATOR_KINDS(RIVUL_SQL_OPERATOR_KIND_TRAITS)};
#undef RIVUL_SQL_OPERATOR_KIND_TRAITS

// The traits of a kind of this list; no_traits for any other (a connector's
// source or sink, a plugin's operator).
constexpr OperatorTrait traits_of(std::string_view kind) {
  for (const Traits& entry : every) {
    if (entry.name == kind) return entry.traits;
  }
  return no_traits;
}

constexpr bool has(std::string_view kind, OperatorTrait trait) { return (traits_of(kind) & trait) != 0; }

}  // namespace rivul::sql_ops::kind
