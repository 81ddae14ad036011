/*
 * Turns rows of JsonValue cells into a columnar record batch and checks the result. Rows go in as
 * arrays of cell pointers with an optional event time, wait as pending rows, and leave together as
 * one batch on finish. The tests pin down which cells a column takes without loss, that a refused
 * row leaves earlier ones intact, and that a builder failure empties the output but leaves it
 * usable. The event time takes column 0 of the batch, so the given columns start at 1.
 */
#include "sql/rows/row_columnar_output.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "common/error_of.h"
#include "sql/rows/row_columnar_batcher.h"
#include "support/failing_pool.h"
#include "support/rows.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using row_columnar_detail::cell_is_exact;
using testing::dec;
using testing::FailingPool;

std::shared_ptr<columnar::DataType> decimal(int precision, int scale) {
  // The result of Make is dereferenced without a check, so callers must pass a precision and scale
  // it accepts.
  return *columnar::Decimal128Type::Make(precision, scale);
}

TEST(RowColumnarOutput, CellsMustFitTheirColumnsExactly) {
  const double inf = std::numeric_limits<double>::infinity();
  // A list fits only when its elements all fit the element type: one 0.1 or one integer refuses
  // the whole list, while an empty list passes.
  const auto floats = columnar::list(columnar::float32());
  const auto ms = columnar::timestamp(columnar::TimeUnit::MILLI, "UTC");
  const auto us = columnar::timestamp(columnar::TimeUnit::MICRO);
  // A cell is exact when the column holds it with no loss and no change of kind, so int64 refuses
  // 5.0 and float64 refuses the integer 5. 2147483648 is one past the int32 maximum, and 0.1
  // changes when narrowed to float32 while 0.5 does not. For decimal(10, 2) the text needs the
  // \x01 tag, exactly two fraction digits and at most ten digits in all: 12345678.00 uses ten,
  // 123456789.00 would need eleven.
  const struct {
    std::shared_ptr<columnar::DataType> type;
    JsonValue cell;
    bool exact;
  } cases[] = {
      {columnar::boolean(), JsonValue(true), true},
      {columnar::boolean(), JsonValue(1), false},
      {columnar::int32(), JsonValue(std::int64_t{2147483648}), false},
      {columnar::int32(), JsonValue(std::int64_t{-2147483648}), true},
      {columnar::int32(), JsonValue(5.0), false},
      {columnar::int64(), JsonValue(5), true},
      {columnar::int64(), JsonValue(5.0), false},
      {columnar::float64(), JsonValue(5), false},
      {columnar::float64(), JsonValue(5.0), true},
      {columnar::float32(), JsonValue(0.1), false},
      {columnar::float32(), JsonValue(0.5), true},
      {columnar::float32(), JsonValue(1e39), false},
      {columnar::float32(), JsonValue(3.4028234663852886e38), true},
      {columnar::float32(), JsonValue(-inf), true},
      {columnar::float32(), JsonValue(std::numeric_limits<double>::quiet_NaN()), true},
      {columnar::float32(), JsonValue(1), false},
      {decimal(10, 2), dec("1.50"), true},
      {decimal(10, 2), dec("-0.01"), true},
      {decimal(10, 2), dec("12345678.00"), true},
      {decimal(10, 2), dec("123456789.00"), false},
      {decimal(10, 2), dec("1.5"), false},
      {decimal(10, 2), JsonValue("\x01" "01.50"), false},
      {decimal(10, 2), JsonValue("\x01+1.50"), false},
      {decimal(10, 2), JsonValue("1.50"), false},
      {decimal(10, 2), JsonValue(1.5), false},
      {columnar::utf8(), JsonValue(""), true},
      {columnar::utf8(), JsonValue("abc"), true},
      {columnar::utf8(), dec("1.50"), false},
      {columnar::utf8(), JsonValue(1), false},
      {columnar::utf8(), JsonValue(false), false},
      {floats, JsonValue(JsonValue::Array{}), true},
      {floats, JsonValue(JsonValue::Array{JsonValue(0.5), JsonValue(-2.0)}), true},
      {floats, JsonValue(JsonValue::Array{JsonValue(1)}), false},
      {floats, JsonValue(JsonValue::Array{JsonValue(0.1)}), false},
      {floats, JsonValue(0.5), false},
      {ms, JsonValue(1700000000000), true},
      {ms, JsonValue(1.0), false},
      // A timestamp of another unit travels as text.
      {us, JsonValue(1700000000000), false},
      {us, JsonValue("2024-01-01 00:00:00"), true},
  };
  for (const auto& c : cases) {
    // A new output for each case keeps the pending count at 0 or 1, so the count alone tells
    // whether the cell was taken.
    RowColumnarOutput out({RowColumn{"c", c.type}});
    const JsonValue* cells[] = {&c.cell};
    EXPECT_EQ(out.try_append_row(cells, 1), c.exact) << c.type->ToString() << " " << c.cell.serialize();
    EXPECT_EQ(out.pending_rows(), c.exact ? 1 : 0);
    // Null and absent cells fit every column.
    const JsonValue null;
    const JsonValue* nulls[] = {&null};
    const JsonValue* absent[] = {nullptr};
    // The event time may be missing too. In the refused cases these are the first rows taken,
    // which shows that a refusal does not block later appends.
    EXPECT_TRUE(out.try_append_row(nulls, std::nullopt));
    EXPECT_TRUE(out.try_append_row(absent, std::nullopt));
  }
}

TEST(RowColumnarOutput, ARefusedRowLeavesTheRowsBeforeIt) {
  // A column without a type becomes a string column, and event_time is put in front, so three
  // columns give four fields.
  RowColumnarOutput out({{"n", columnar::int32()}, {"price", decimal(10, 2)}, {"tag", nullptr}});
  const auto& schema = *out.schema();
  ASSERT_EQ(schema.num_fields(), 4);
  EXPECT_EQ(schema.field(0)->name(), "event_time");
  EXPECT_EQ(schema.field(3)->type()->id(), columnar::Type::STRING);

  const JsonValue n1(1), n2(2), price = dec("9.99"), tag("a");
  // The gaps fall in different rows for different columns. A column that skipped a missing cell
  // instead of storing a null would end up short or shifted.
  const std::vector<std::vector<const JsonValue*>> rows = {{&n1, &price, &tag}, {&n2, nullptr, nullptr},
                                                           {nullptr, &price, &tag}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The event times become 100, null and 102.
    EXPECT_TRUE(out.try_append_row(rows[i], i == 1 ? std::nullopt : std::optional<EventTime>(100 + i)));
  }
  const JsonValue too_big(std::int64_t{1} << 40);
  // Only the first cell is out of range, 2^40 in an int32 column. The price and tag that would fit
  // must not be kept either, or those columns would grow longer than n.
  const std::vector<const JsonValue*> refused = {&too_big, &price, &tag};
  EXPECT_FALSE(out.try_append_row(refused, 1));
  // A row must have one cell per column: two cells for three columns are refused, not padded with
  // nulls.
  EXPECT_FALSE(out.try_append_row(std::vector<const JsonValue*>{&n1, &price}, 1));
  EXPECT_EQ(out.pending_rows(), 3);

  const auto batch = out.finish();
  ASSERT_NE(batch, nullptr);
  // Full validation looks at the lengths and contents of the columns, so leftovers of the refused
  // rows would show up here.
  ASSERT_TRUE(batch->ValidateFull().ok());
  EXPECT_EQ(batch->num_rows(), 3);
  using row_columnar_detail::read_cell;
  EXPECT_EQ(read_cell(*columnar::int64(), *batch->column(0), 0), JsonValue(100));
  EXPECT_EQ(read_cell(*columnar::int64(), *batch->column(0), 1), JsonValue());
  EXPECT_EQ(read_cell(*columnar::int32(), *batch->column(1), 2), JsonValue());
  // Row 2 still holds its own price after the null in row 1, so the values have kept their
  // positions.
  EXPECT_EQ(read_cell(*decimal(10, 2), *batch->column(2), 2), dec("9.99"));
  EXPECT_EQ(read_cell(*columnar::utf8(), *batch->column(3), 0), JsonValue("a"));
  // With nothing pending, finish returns null and not an empty batch, so callers must test the
  // pointer.
  EXPECT_EQ(out.finish(), nullptr);

  // The builders are ready for the next step.
  EXPECT_TRUE(out.try_append_row(rows[0], 5));
  const auto next = out.finish();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->num_rows(), 1);

  // No columns: the event time alone.
  RowColumnarOutput bare({});
  EXPECT_TRUE(bare.try_append_row({}, 7));
  EXPECT_EQ(bare.finish()->num_columns(), 1);
}

TEST(RowColumnarOutput, ABuilderFailureThrowsAndDropsThePendingRows) {
  // The pool is declared before the output that keeps using its address, so it is destroyed after
  // it.
  FailingPool pool;
  RowColumnarOutput out({{"v", columnar::int64()}}, &pool);
  const JsonValue v(1);
  const std::vector<const JsonValue*> row = {&v};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(out.try_append_row(row, i));
  // The switch is thrown only after the three appends have succeeded, so the failure has to come
  // out of finish.
  pool.fail = true;
  const std::string error = rivul::testing::error_of<std::runtime_error>([&] { out.finish(); });
  // Finding the prefix at position 0 means the message starts with it. It names the column that
  // failed, here event_time, the first in the schema.
  EXPECT_EQ(error.rfind("row columnar output: event_time: ", 0), 0u) << error;
  EXPECT_NE(error.find("refused for the test"), std::string::npos) << error;
  EXPECT_EQ(out.pending_rows(), 0);

  pool.fail = false;
  ASSERT_TRUE(out.try_append_row(row, 9));
  const auto batch = out.finish();
  ASSERT_NE(batch, nullptr);
  // One row and not four: the three rows pending at the failure are gone and do not slip into the
  // next batch.
  EXPECT_EQ(batch->num_rows(), 1);
}

}  // namespace
}  // namespace rivul::sql
