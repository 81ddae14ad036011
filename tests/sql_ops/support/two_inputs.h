#pragma once

// Input of an operator of two inputs in a test: rows for one side, a
// watermark or barrier for both, and the first error of the run.

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::testing::two_inputs {

inline constexpr std::size_t kLeft = 0;
inline constexpr std::size_t kRight = 1;

inline sql::Row parse_row(const std::string& json) {
  auto object = config::parse_object(json);
  EXPECT_TRUE(object.has_value()) << json;
  return object ? sql::row_columns_from_json(std::move(*object)) : sql::Row{};
}

// One batch of the rows, each with the event time when one is given.
inline Step rows(std::size_t side, const std::vector<std::string>& json, std::optional<EventTime> time = std::nullopt) {
  Batch<sql::Row>::Rows records;
  for (const auto& j : json) records.push_back(record(parse_row(j), time));
  return Step{side, StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)))};
}

// A watermark or a barrier reaches both sides.
inline std::vector<Step> both(const StreamElement<sql::Row>& element) {
  return {Step{kLeft, element}, Step{kRight, element}};
}

inline std::vector<Step> join_steps(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline std::string first_error(const GraphRun<sql::Row>& run) {
  return run.errors.empty() ? "" : run.errors.front().second;
}

}  // namespace rivul::sql_ops::testing::two_inputs
