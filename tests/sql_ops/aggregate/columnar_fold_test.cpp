/*
 * Holds the columnar paths for aggregates and group keys to the results of the row paths. Random
 * batches are folded once with vectorised_fold_slice and once by reading each row out and passing
 * it to update_agg, and the two sets of states must match byte for byte. Group key text is checked
 * against literals and against the cells of the row read out, packed keys and hashes against those
 * built one row at a time. The row path is the reference, so a change of rounding, null handling
 * or key text on one side has to be made on the other too.
 */
#include "sql_ops/aggregate/columnar_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "sql_ops/aggregate/agg_kernels.h"
#include "sql_ops/key_text.h"
#include "sql_ops/packed_key.h"
#include "sql_ops/state_table.h"
#include "support/aggregate.h"
#include "support/orders.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using testing::bytes_of;
using testing::dec;
using testing::same_cell;
using testing::spec_of;

const std::vector<std::string> kNumberColumns = {"i64", "i32", "f32", "f64", "d"};
// The order has to be that of the arrays in generated_batch, which pairs name c with array c + 1.
const std::vector<std::string> kAllColumns = {"i64", "i32", "f32", "f64", "d", "s"};

// A batch of n rows over every column type the fold reads, with nulls; big
// integers make the exact sum pass 64 bits.
std::shared_ptr<columnar::RecordBatch> generated_batch(std::mt19937_64& rng, std::int64_t n) {
  columnar::Int64Builder times, i64;
  columnar::Int32Builder i32;
  columnar::FloatBuilder f32;
  columnar::DoubleBuilder f64;
  const auto dec_type = *columnar::Decimal128Type::Make(20, 3);
  columnar::Decimal128Builder d(dec_type);
  columnar::StringBuilder s;
  auto null = [&rng] { return rng() % 5 == 0; };
  for (std::int64_t i = 0; i < n; ++i) {
    EXPECT_TRUE(times.Append(i).ok());
    // About a third of the values keep all 64 bits. The rest stay within -999 to 999, since the
    // remainder takes the sign of wide.
    const bool big = rng() % 3 == 0;
    const auto wide = static_cast<std::int64_t>(rng());
    EXPECT_TRUE((null() ? i64.AppendNull() : i64.Append(big ? wide : wide % 1000)).ok());
    EXPECT_TRUE((null() ? i32.AppendNull() : i32.Append(static_cast<std::int32_t>(rng()))).ok());
    // The quotient lies between about -1428.57 and 1428.57. Most sevenths have no exact binary
    // form, so a floating-point sum taken in another order can round differently.
    const double x = static_cast<double>(static_cast<std::int64_t>(rng() % 20001) - 10000) / 7;
    const double special[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 1e300, x};
    // Three rows in 40 on average take NaN, -0.0 or 1e300, and the others take x at index 3. Both
    // float columns are given the same v.
    const double v = special[rng() % 40 < 3 ? rng() % 3 : 3];
    EXPECT_TRUE((null() ? f32.AppendNull() : f32.Append(static_cast<float>(v))).ok());
    EXPECT_TRUE((null() ? f64.AppendNull() : f64.Append(v)).ok());
    EXPECT_TRUE((null() ? d.AppendNull() : d.Append(columnar::Decimal128(wide % 100000000))).ok());
    EXPECT_TRUE((null() ? s.AppendNull() : s.Append("v" + std::to_string(i))).ok());
  }
  columnar::ArrayVector arrays = {*times.Finish(), *i64.Finish(), *i32.Finish(), *f32.Finish(),
                                  *f64.Finish(),   *d.Finish(),   *s.Finish()};
  columnar::FieldVector fields = {arrow_event_time_field()};
  for (std::size_t c = 0; c < kAllColumns.size(); ++c) {
    fields.push_back(columnar::field(kAllColumns[c], arrays[c + 1]->type(), true));
  }
  return columnar::RecordBatch::Make(columnar::schema(std::move(fields)), n, std::move(arrays));
}

std::vector<AggSpec> vectorisable_specs() {
  std::vector<AggSpec> specs = {spec_of("count", ""), spec_of("count", R"("input_column":"i64")"),
                                spec_of("count", R"("input_column":"absent")")};
  for (const std::string& c : kNumberColumns) {
    const std::string in = R"("input_column":")" + c + "\"";
    for (const std::string fn : {"sum", "avg", "var_samp", "stddev_pop"}) specs.push_back(spec_of(fn, in));
    // min and max over a decimal column cannot be folded from columns, so they stay out of a list
    // that has to pass aggs_vectorisable as a whole.
    if (c != "d") {
      specs.push_back(spec_of("min", in));
      specs.push_back(spec_of("max", in));
    }
  }
  return specs;
}

// A row of the same columns with a cell of any kind in each, to give the
// states targets and sums the batch could not give them.
Row seed_row(std::mt19937_64& rng) {
  Row row;
  const JsonValue cells[] = {JsonValue("text"), dec("12.25"), dec("99999999999999999999999999999999999990"),
                             JsonValue(2.5),    JsonValue(7),  JsonValue(std::numeric_limits<double>::quiet_NaN())};
  for (const std::string& c : kNumberColumns) row[c] = cells[rng() % std::size(cells)];
  return row;
}

TEST(ColumnarFold, SlicesLeaveTheStatesTheRowKernelsLeave) {
  std::mt19937_64 rng(74);
  const std::vector<AggSpec> specs = vectorisable_specs();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto batch = generated_batch(rng, static_cast<std::int64_t>(1 + rng() % 60));
    ASSERT_TRUE(aggs_vectorisable(specs, *batch));
    const std::vector<VecAggCol> columns = resolve_vec_agg_cols(specs, *batch);
    std::vector<AggState> by_rows(specs.size());
    // Even rounds start from empty states, odd ones from states that already hold a row.
    if (round % 2 == 1) {
      const Row seed = seed_row(rng);
      for (std::size_t j = 0; j < specs.size(); ++j) update_agg(by_rows[j], specs[j], seed);
    }
    // Copied after the seeding so that both sides start equal; from here on each side is changed
    // by its own path only.
    std::vector<AggState> by_columns = by_rows;
    // Two slices of ascending rows, as a window's rows arrive.
    for (int slice = 0; slice < 2; ++slice) {
      std::vector<std::int64_t> rows;
      for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
        // Keeps about two rows in three. A slice can come out empty, and a row may be in both
        // slices, in which case both sides count it twice.
        if (rng() % 3 != 0) rows.push_back(i);
      }
      vectorised_fold_slice(specs, columns, rows, by_columns);
      // The same rows in the same ascending order as the slice, because floating-point sums can
      // depend on the order of additions.
      for (const std::int64_t i : rows) {
        const Row row = read_spill_input_row(*batch, i, kAllColumns);
        for (std::size_t j = 0; j < specs.size(); ++j) update_agg(by_rows[j], specs[j], row);
      }
    }
    for (std::size_t j = 0; j < specs.size(); ++j) {
      SCOPED_TRACE(specs[j].fn + "(" + specs[j].input_column + ")");
      // The states are compared as well as the results, since two states can finalise to the same
      // value and still part ways on later rows.
      EXPECT_EQ(bytes_of(by_columns[j]), bytes_of(by_rows[j]));
      const JsonValue a = finalize_agg(by_columns[j], specs[j]), b = finalize_agg(by_rows[j], specs[j]);
      EXPECT_TRUE(same_cell(a, b)) << a.serialize() << " " << b.serialize();
    }
  }
}

TEST(ColumnarFold, WhatCanBeFoldedFromColumns) {
  std::mt19937_64 rng(1);
  const auto batch = generated_batch(rng, 3);
  AggSpec retractable = spec_of("min", R"("input_column":"i64")");
  retractable.retractable = true;
  const struct {
    AggSpec spec;
    bool vectorisable;
  } cases[] = {
      {spec_of("count", R"("input_column":"s")"), true},
      {spec_of("count", R"("input_column":"absent")"), true},
      {spec_of("sum", R"("input_column":"d")"), true},
      {spec_of("sum", R"("input_column":"s")"), false},
      {spec_of("avg", R"("input_column":"absent")"), false},
      {spec_of("avg", ""), false},
      {spec_of("max", R"("input_column":"f32")"), true},
      {spec_of("min", R"("input_column":"d")"), false},
      {retractable, false},
      {spec_of("count", R"("input_column":"i64","distinct":true)"), false},
      {spec_of("string_agg", R"("input_column":"s")"), false},
      {spec_of("percentile", R"("input_column":"f64")"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(aggs_vectorisable(std::span(&c.spec, 1), *batch), c.vectorisable) << c.spec.fn << " " << c.spec.input_column;
  }
  EXPECT_TRUE(aggs_vectorisable({}, *batch));
  // Only vectorisable aggregates fold from columns.
  const std::vector<AggSpec> distinct = {spec_of("count", R"("input_column":"i64","distinct":true)")};
  std::vector<AggState> states(1);
  const std::vector<std::int64_t> rows = {0};
  // resolve_vec_agg_cols is called inside the checked statement too, so a std::logic_error from
  // either call satisfies the test.
  EXPECT_THROW(vectorised_fold_slice(distinct, resolve_vec_agg_cols(distinct, *batch), rows, states),
               std::logic_error);
}

TEST(ColumnarFold, GroupKeysAndNarrowedRows) {
  const auto batch = testing::typed_batch(testing::int64s({1, 2, 3}),
                                          {{"a", testing::int64s({std::nullopt, 5, -9})},
                                           {"b", testing::int32s({7, std::nullopt, 0})},
                                           {"c", testing::doubles({2.0, 0.5, std::nullopt})},
                                           {"s", testing::strings({"x\"y", "", std::nullopt})}});
  const std::vector<std::string> names = {"a", "b", "missing", "c", "s"};
  const std::vector<VecKeyColumn> keys = resolve_key_columns(*batch, names);
  // Reused for all rows; each call has to replace the old text, or the key of row 1 would begin
  // with that of row 0.
  std::string out;
  // Row 0 gives a null, 7, no column, 2 and quoted text. Null and missing cells leave an empty
  // part but keep their separator, so the other parts cannot shift. The literals are split after
  // \x1F because a hex escape would take in a following digit such as 7.
  EXPECT_EQ(columnar_group_key_into(*batch, keys, 0, out), "\x1F" "7\x1F\x1F" "2\x1F\"x\\\"y\"");
  EXPECT_EQ(columnar_group_key_into(*batch, keys, 1, out), "5\x1F\x1F\x1F" "0.5\x1F\"\"");
  EXPECT_EQ(columnar_group_key_into(*batch, keys, 2, out), "-9\x1F" "0\x1F\x1F\x1F");
  // The key text of a row is the compact text of its cells, as a materialized row gives it.
  const std::vector<std::string> wanted = {"c", "missing", "a", "c"};
  for (std::int64_t i = 0; i < 3; ++i) {
    const Row row = read_spill_input_row(*batch, i, names);
    std::string expected;
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (j > 0) expected += '\x1F';
      auto it = row.find(names[j]);
      // A missing cell and a null both write nothing here; their separator is already in place.
      if (it != row.end() && it->second.kind() != JsonValue::null_kind) it->second.serialize_into(expected);
    }
    EXPECT_EQ(columnar_group_key_into(*batch, keys, i, out), expected);
  }
  // A decimal key keys by value, as the key text of a materialized row does:
  // 1.50 as 1.5 and 2.00 as the integer 2.
  const auto decimals = testing::typed_batch(testing::int64s({1, 2}), {{"d", sql_ops::testing::amounts({150, 200})}});
  const std::vector<std::string> d = {"d"};
  const std::vector<VecKeyColumn> d_key = resolve_key_columns(*decimals, d);
  const sql_ops::KeyColumns row_key(d);
  for (std::int64_t i = 0; i < 2; ++i) {
    std::string expected;
    row_key.joined_into(read_spill_input_row(*decimals, i, d), expected);
    EXPECT_EQ(columnar_group_key_into(*decimals, d_key, i, out), expected);
  }
  EXPECT_EQ(columnar_group_key_into(*decimals, d_key, 1, out), "2");
  // wanted names "c" twice and one column the batch lacks: the row gets one "c", no "missing", and
  // "a" as a cell that holds null, so two cells.
  const Row narrowed = read_spill_input_row(*batch, 0, wanted);
  ASSERT_EQ(narrowed.size(), 2u);
  EXPECT_EQ(narrowed.at("a"), JsonValue());
  EXPECT_EQ(narrowed.at("c"), JsonValue(2.0));
}

TEST(ColumnarFold, BatchKeysOfRunsOfIntegers) {
  // Runs of one key (the rows of a window) with a change in one column
  // only, and a null where the other row holds a value: each row's key and
  // hash are those of its own cells, and a row repeats only the row before
  // of the same cells.
  using Cells = std::vector<std::optional<std::int64_t>>;
  struct Case {
    const char* name;
    Cells a;
    Cells b;
    bool narrow_b;  // b of 32 bits
    std::vector<std::int32_t> listed;
  };
  // Read together, the rows pair up as (10,20), (10,21), (11,21), (10,21) and (7,0), two of each.
  // Rows 6 and 7 have the key of rows 2 and 3 but do not follow them.
  const Cells runs_a = {10, 10, 10, 10, 11, 11, 10, 10, 7, 7};
  const Cells runs_b = {20, 20, 21, 21, 21, 21, 21, 21, 0, 0};
  // An empty list stands for all rows of the batch. The second case lists row 3 before row 2, so
  // listed rows need not ascend. The third sets a null next to a 0 with b equal on both sides, so
  // a null taken for zero would give a false repeat.
  const std::vector<Case> cases = {
      {"int64s", runs_a, runs_b, false, {}},
      {"int64s listed", runs_a, runs_b, false, {0, 1, 3, 2, 4, 5, 6, 8, 9}},
      {"a null", {10, 10, std::nullopt, std::nullopt, 0, 0, 10, 10, 7, 7}, runs_b, false, {}},
      {"b of 32 bits", runs_a, runs_b, true, {1, 2, 3, 5, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto array = [](const Cells& cells, auto builder) -> std::shared_ptr<columnar::Array> {
      for (const auto& cell : cells) {
        EXPECT_TRUE((cell ? builder.Append(static_cast<typename decltype(builder)::value_type>(*cell)) : builder.AppendNull()).ok());
      }
      return *builder.Finish();
    };
    Cells times(c.a.size());
    for (std::size_t i = 0; i < times.size(); ++i) times[i] = static_cast<std::int64_t>(i);
    const auto batch = testing::typed_batch(
        array(times, columnar::Int64Builder()),
        {{"a", array(c.a, columnar::Int64Builder())},
         {"b", c.narrow_b ? array(c.b, columnar::Int32Builder()) : array(c.b, columnar::Int64Builder())}});
    const std::vector<std::string> names = {"a", "b"};
    const std::vector<VecKeyColumn> keys = resolve_key_columns(*batch, names);
    PackedBatchKeys packed;
    packed.pack(*batch, keys, c.listed);
    const std::size_t n = c.listed.empty() ? c.a.size() : c.listed.size();
    std::string expected;
    for (std::size_t k = 0; k < n; ++k) {
      const std::int64_t r = c.listed.empty() ? static_cast<std::int64_t>(k) : c.listed[k];
      sql_ops::PackedKey key(expected);
      key.add(*batch->column(1), r);
      key.add(*batch->column(2), r);
      EXPECT_EQ(packed.key(k), expected) << "row " << r;
      EXPECT_EQ(packed.hash(k), sql_ops::state_table_detail::hash_key(expected)) << "row " << r;
      if (k == 0) continue;
      // The row before in the list, not in the batch: in the second case row 2 is compared with
      // row 3.
      const std::int64_t q = c.listed.empty() ? static_cast<std::int64_t>(k - 1) : c.listed[k - 1];
      const bool same = c.a[r] == c.a[q] && c.b[r] == c.b[q];
      // Checked one way only: repeats may be false for equal rows, but must not be true for
      // different ones.
      if (!same) {
        EXPECT_FALSE(packed.repeats(k)) << "row " << r;
      }
    }
  }
}

}  // namespace
}  // namespace rivul::sql
