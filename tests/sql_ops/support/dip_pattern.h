#pragma once

// The parameters of match_recognize_row for a dip, as the planner writes
// PATTERN (A B+ C) DEFINE B AS price < PREV(price), C AS price > PREV(price)
// with MEASURES FIRST(A.price) AS start_price, LAST(B.price) AS low,
// LAST(C.price) AS end_price, CLASSIFIER() AS cls. Shared by the pattern
// tests and the benchmark.

#include <map>
#include <string>

namespace rivul::sql_ops::testing {

inline std::map<std::string, std::string> dip_params(const std::string& partition_keys,
                                                     const std::string& rows_per_match) {
  return {
      {"pattern", R"([{"max":1,"min":1,"name":"A"},{"max":4294967295,"min":1,"name":"B"},)"
                  R"({"max":1,"min":1,"name":"C"}])"},
      {"defines", R"([{"predicate":{"col":"price","op":"lt","rhs_col":"__prev_price"},"var":"B"},)"
                  R"({"predicate":{"col":"price","op":"gt","rhs_col":"__prev_price"},"var":"C"}])"},
      {"measures", R"([{"column":"price","fn":"first","name":"start_price","var":"A"},)"
                   R"({"column":"price","fn":"last","name":"low","var":"B"},)"
                   R"({"column":"price","fn":"last","name":"end_price","var":"C"},)"
                   R"({"column":"","fn":"classifier","name":"cls","var":""}])"},
      {"partition_keys", partition_keys},
      {"rows_per_match", rows_per_match},
  };
}

}  // namespace rivul::sql_ops::testing
