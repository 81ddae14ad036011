#pragma once

// The kind of every operator the SQL planner can put into a job graph, listed
// once: the planner emits kind::<name> and sql::install registers its factory
// under the same constant, and tests/sql_ops/operator_kinds_test.cpp checks
// that every kind listed is registered (or on its short list of kinds not
// built yet). The sources and sinks of connectors are kinds of the connector
// table (connectors/capabilities/connector_table.h), not of this list.
//
// A new operator: one X(...) line under its family.

#include <array>
#include <string_view>

// X(kind) for every kind, family by family.
#define RIVUL_SQL_OPERATOR_KINDS(X)                                                                       \
  /* basic/: the one-off row operators, the converters between the text and row channels, and the */ \
  /* text operators of a one-TEXT-column plan (built-in string operators) */                         \
  X(json_string_to_row)                                                                                 \
  X(json_string_to_row_columnar)                                                                        \
  X(row_to_json_string)                                                                                 \
  X(assign_timestamps_row)                                                                              \
  X(row_compute_key)                                                                                    \
  X(row_bind_columns)                                                                                   \
  X(filter_row_predicate)                                                                               \
  X(project_row)                                                                                        \
  X(identity_row)                                                                                       \
  X(filter_string_predicate)                                                                            \
  X(identity_string)                                                                                    \
  /* aggregate/: GROUP BY */                                                                            \
  X(aggregate_row)                                                                                      \
  /* window/ */                                                                                         \
  X(tumbling_window_row)                                                                                \
  X(hopping_window_row)                                                                                 \
  X(cumulate_window_row)                                                                                \
  X(session_window_row)                                                                                 \
  /* over/ */                                                                                           \
  X(over_aggregate_row)                                                                                 \
  X(last_n_agg_row)                                                                                     \
  /* join/: every operator of two inputs */                                                             \
  X(equi_join_row)                                                                                      \
  X(interval_join_row)                                                                                  \
  X(semi_join_row)                                                                                      \
  X(set_op_row)                                                                                         \
  X(union_row)                                                                                          \
  X(scalar_broadcast_filter_row)                                                                        \
  X(scalar_project_row)                                                                                 \
  /* topn/ */                                                                                           \
  X(top_n_per_key_row)                                                                                  \
  X(top_n_row)                                                                                          \
  X(limit_row)                                                                                          \
  X(distinct_row)                                                                                       \
  /* external/ */                                                                                       \
  X(async_lookup_row)                                                                                   \
  X(async_lookup_join_row)                                                                              \
  X(ml_predict_row)                                                                                     \
  X(vector_search_row)                                                                                  \
  X(process_table_function_row)                                                                         \
  /* cep/ */                                                                                            \
  X(match_recognize_row)

namespace rivul::sql_ops::kind {

#define RIVUL_SQL_OPERATOR_KIND_NAME(name) inline constexpr char name[] = #name;
RIVUL_SQL_OPERATOR_KINDS(RIVUL_SQL_OPERATOR_KIND_NAME)
#undef RIVUL_SQL_OPERATOR_KIND_NAME

#define RIVUL_SQL_OPERATOR_KIND_ENTRY(name) std::string_view(name),
inline constexpr std::array all = {RIVUL_SQL_OPERATOR_KINDS(RIVUL_SQL_OPERATOR_KIND_ENTRY)};
#undef RIVUL_SQL_OPERATOR_KIND_ENTRY

}  // namespace rivul::sql_ops::kind
