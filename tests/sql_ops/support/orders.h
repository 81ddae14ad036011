/*
 * Builds small fixed inputs for row operator tests and reads ids back out of the records a run
 * gives. The array helpers turn literals into typed columns, which orders() joins into two batches
 * of four and three rows. Ids are unique and never null, so a list of them tells exactly which
 * rows came through and in what order.
 */
#pragma once

// Two typed row batches of orders, the second with its columns in another
// order: ids (one beyond 2^53), prices (a null, a NaN), quantities, names,
// decimal amounts, flags and row kinds, with nulls in most columns.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "columnar/api.h"
#include "sql/support/rows.h"

namespace rivul::sql_ops::testing {

// A double cannot hold this value: it rounds to kBigLess, so code that passes ids through doubles
// would take the two for equal.
inline constexpr std::int64_t kBig = 9007199254740993;    // 2^53 + 1
inline constexpr std::int64_t kBigLess = 9007199254740992;  // 2^53

inline std::shared_ptr<columnar::Array> bools(std::initializer_list<std::optional<bool>> v) {
  return sql::testing::array_of<columnar::BooleanBuilder, bool>(columnar::BooleanBuilder(), v);
}

// Values are unscaled at scale 2: 125 is 1.25.
inline std::shared_ptr<columnar::Array> amounts(std::initializer_list<std::optional<std::int64_t>> cents) {
  columnar::Decimal128Builder b(columnar::decimal128(10, 2));
  for (const auto& c : cents) {
    // A missing value still takes a slot, keeping the column as long as its neighbours.
    EXPECT_TRUE((c ? b.Append(columnar::Decimal128(*c)) : b.AppendNull()).ok());
  }
  return *b.Finish();
}

// Columns must be found by name in each batch: "id" comes first in one and third in the other.
inline std::vector<std::shared_ptr<columnar::RecordBatch>> orders() {
  using namespace sql::testing;  // NOLINT(google-build-using-namespace)
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return {
      typed_batch(int64s({100, 101, std::nullopt, 103}),
                  {{"id", int64s({1, kBig, 3, 4})},
                   {"price", doubles({5.0, 12.5, std::nullopt, 30.0})},
                   {"qty", int32s({2, std::nullopt, 7, 1})},
                   {"name", strings({"apple", "b", std::nullopt, "avocado"})},
                   {"amount", amounts({125, 300, std::nullopt, 50})},
                   {"flag", bools({true, false, true, std::nullopt})},
                   {"__row_kind", strings({"insert", "delete", "insert", "update_after"})}}),
      typed_batch(int64s({200, 201, 202}),
                  {{"flag", bools({false, true, false})},
                   {"name", strings({"b", "avocado", "cherry"})},
                   {"id", int64s({5, 6, kBigLess})},
                   {"price", doubles({nan, 8.0, -1.0})},
                   {"qty", int32s({3, 4, std::nullopt})},
                   {"amount", amounts({200, std::nullopt, 999})},
                   {"__row_kind", strings({"insert", "insert", "update_before"})}}),
  };
}

// The ids of the rows, in order.
inline std::vector<std::int64_t> ids(const Records<sql::Row>& records) {
  std::vector<std::int64_t> out;
  // Every record needs an integer "id" column.
  for (const auto& r : records) out.push_back(r.value.find("id")->second.get<std::int64_t>());
  return out;
}

}  // namespace rivul::sql_ops::testing
