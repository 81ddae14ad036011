/*
 * Checks two ways to turn a batch of rows into a columnar record batch and back: one fills
 * declared, typed columns from the cells, the other sends rows as codec bytes and a columnar batch
 * as its own columns. Tests build a record batch, parse it, in places after a trip through IPC
 * stream bytes, and compare the rows. The event time is column 0 in both layouts, so the first
 * declared column is at index 1. A parsed typed batch holds columns until rows() is called, and a
 * shared counter of row builds shows whether a conversion went through rows.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "columnar/api.h"
#include "columnar/ipc.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_wire_batcher.h"
#include "support/rows.h"

namespace rivul::sql {
namespace {

using columnar::TimeUnit;
using config::JsonValue;
using testing::dec;
using testing::doubles;
using testing::int32s;
using testing::int64s;
using testing::record;
using testing::row_of;
using testing::same_cell;
using testing::same_row;
using testing::strings;
using testing::typed_batch;

// The record batch through IPC stream bytes, as a peer receives it.
std::shared_ptr<columnar::RecordBatch> over_the_wire(const columnar::RecordBatch& rb) {
  auto sink = *columnar::io::BufferOutputStream::Create();
  auto writer = *columnar::ipc::MakeStreamWriter(sink, rb.schema());
  EXPECT_TRUE(writer->WriteRecordBatch(rb).ok());
  // The writer is closed before the sink is finished, so that the end of the stream is in the
  // bytes too. One batch was written, so one call of Next reads it all back.
  EXPECT_TRUE(writer->Close().ok());
  auto bytes = *sink->Finish();
  auto reader = *columnar::ipc::RecordBatchStreamReader::Open(std::make_shared<columnar::io::BufferReader>(bytes));
  auto read = reader->Next();
  EXPECT_TRUE(read.ok());
  return *read;
}

// NaN is unequal to itself under ==, so the case that expects it back relies on same_cell to take
// two NaNs as the same.
const double kQuietNaN = std::numeric_limits<double>::quiet_NaN();

TEST(RowColumnarBatcher, CellsBecomeColumnValuesAndComeBack) {
  // A cell that does not fit its column comes back as null and does not fail the batch, so a
  // refused cell is one whose back is nullptr.
  struct Case {
    std::shared_ptr<columnar::DataType> type;
    JsonValue cell;
    JsonValue back;  // the cell read from the column
  };
  // Five digits, two of them after the point, reach 999.99 at most: 1234.5 would need the six
  // digits of 1234.50 and becomes null, while 1.005 is rounded to 1.01.
  const auto dec5 = columnar::decimal128(5, 2);
  const auto ts = columnar::timestamp(TimeUnit::MILLI, "UTC");
  const auto floats = columnar::list(columnar::float32());
  // The rules differ by column type. int64 cuts a fraction off (3.7 gives 3), while a timestamp
  // takes 250.0 but not 250.5. 2147483648 is one past the largest int32, and 1e39 is above the
  // largest float, about 3.4e38, so both become null rather than wrap or turn infinite. 0.1 reads
  // back as the double value of the float nearest to it. date32 and a list of int64 read back as
  // text.
  const Case cases[] = {
      {columnar::int32(), 5, 5},
      {columnar::int32(), std::int64_t{2147483648}, nullptr},
      {columnar::int32(), 1e10, nullptr},
      {columnar::int32(), -3.9, -3},
      {columnar::int64(), 3.7, 3},
      {columnar::int64(), "7", nullptr},
      {columnar::int64(), true, nullptr},
      {ts, 250.5, nullptr},
      {ts, 250.0, 250},
      {ts, "2024-05-01 10:00:00", nullptr},
      {columnar::float32(), 1e39, nullptr},
      {columnar::float32(), kQuietNaN, kQuietNaN},
      {columnar::float32(), 0.1, 0.10000000149011612},
      {columnar::float64(), 7, 7.0},
      {dec5, dec("1.005"), dec("1.01")},
      {dec5, 1234.5, nullptr},
      {dec5, "1.5", nullptr},
      {dec5, 7, dec("7.00")},
      {columnar::utf8(), dec("1.005"), "1.005"},
      {columnar::utf8(), true, "true"},
      {columnar::utf8(), 2.0, "2"},
      {columnar::utf8(), JsonValue::Array{1, 2}, "[1,2]"},
      {columnar::utf8(), -std::numeric_limits<double>::infinity(), "-Infinity"},
      {columnar::date32(), 12, "12"},
      {columnar::list(columnar::int64()), JsonValue::Array{1}, "[1]"},
      {columnar::boolean(), true, true},
      {columnar::boolean(), 1, nullptr},
      // An element that is no float is a null element, and reads back null.
      {floats, JsonValue::Array{1, "x", 2.5}, JsonValue::Array{1.0, nullptr, 2.5}},
      {floats, JsonValue::Array{nullptr, 3.0}, JsonValue::Array{nullptr, 3.0}},
      {floats, "abc", nullptr},
      {columnar::int64(), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto batcher = make_row_columnar_arrow_batcher({{"c", c.type}});
    Batch<Row> batch;
    batch.records.push_back(record(row_of({{"c", c.cell}}), 1));
    // This row lacks the column c and holds one nobody declared, and it has no event time, so one
    // trip checks a null cell, a dropped cell and a null time.
    batch.records.push_back(record(row_of({{"other", 1}})));
    const auto rb = batcher.build(batch);
    ASSERT_NE(rb, nullptr) << c.type->ToString();
    EXPECT_TRUE(rb->schema()->Equals(*batcher.schema()));
    auto back = batcher.parse(*over_the_wire(*rb));
    ASSERT_TRUE(back.has_value());
    const auto& rows = back->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(same_cell(rows[0].value.find("c")->second, c.back))
        << c.type->ToString() << " " << c.cell.serialize() << " gave " << rows[0].value.find("c")->second.serialize();
    // A row without the column reads back with a null cell.
    EXPECT_TRUE(same_row(rows[1].value, row_of({{"c", nullptr}})));
    // A missing event time has to stay missing: read back as 0 it would be a valid time.
    EXPECT_EQ(rows[0].event_time, 1);
    EXPECT_FALSE(rows[1].event_time.has_value());
  }
}

// Rows of one batch that hold the declared columns at other places, or lack
// them: each column takes the cell of its own row.
TEST(RowColumnarBatcher, RowsOfChangingShapesFillTheirOwnCells) {
  const auto batcher = make_row_columnar_arrow_batcher({{"a", columnar::int64()}, {"b", columnar::utf8()}});
  // Taking row 0 as the pattern, row 1 has b where a was, row 2 has both one place further on, and
  // row 4 has c in the place of b. A cell fetched by the place it had in an earlier row, without a
  // look at its name, would end up in the wrong column.
  const std::vector<Row> rows = {
      row_of({{"a", 1}, {"b", "x"}}), row_of({{"b", "y"}}),          row_of({{"_", 0}, {"a", 3}, {"b", "z"}}),
      row_of({{"a", 4}, {"b", "w"}}), row_of({{"a", 5}, {"c", "v"}}), row_of({{"a", 6}, {"b", "u"}}),
  };
  Batch<Row> batch;
  for (const Row& r : rows) batch.records.push_back(record(r, 1));
  const auto rb = batcher.build(batch);
  ASSERT_NE(rb, nullptr);
  auto back = batcher.parse(*rb);
  ASSERT_TRUE(back.has_value());
  // The result always has both declared columns: the one a row lacked is null, not absent, and the
  // undeclared _ and c are gone.
  const std::vector<Row> expected = {
      row_of({{"a", 1}, {"b", "x"}}), row_of({{"a", nullptr}, {"b", "y"}}), row_of({{"a", 3}, {"b", "z"}}),
      row_of({{"a", 4}, {"b", "w"}}), row_of({{"a", 5}, {"b", nullptr}}),   row_of({{"a", 6}, {"b", "u"}}),
  };
  // This must stop the test on a short result, since the loop below indexes the rows by the
  // expected count.
  ASSERT_EQ(back->rows().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(same_row(back->rows()[i].value, expected[i])) << i;
  }
}

// A string column holds each cell's text: a plain string as its own bytes,
// an exact decimal without its tag, other kinds as their JSON text.
TEST(RowColumnarBatcher, StringColumnsHoldEachCellsText) {
  const auto batcher = make_row_columnar_arrow_batcher({{"s", columnar::utf8()}});
  struct Case {
    JsonValue cell;
    const char* text;
  };
  // The text is also what the cell reads back as: true returns as the string "true" and 7 as "7",
  // because a string column does not keep the kind of cell it was filled from.
  const Case cases[] = {
      {JsonValue("https://auctions.example.com/item.htm?query=12&channel_id=345"),
       "https://auctions.example.com/item.htm?query=12&channel_id=345"},
      {JsonValue(""), ""},
      {JsonValue("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9"},
      {dec("-12.50"), "-12.50"},
      {JsonValue(true), "true"},
      {JsonValue(7), "7"},
      {JsonValue(config::JsonValue::Array{1, "a"}), R"([1,"a"])"},
  };
  Batch<Row> batch;
  for (const Case& c : cases) batch.records.push_back(record(row_of({{"s", c.cell}}), 1));
  const auto rb = batcher.build(batch);
  ASSERT_NE(rb, nullptr);
  auto back = batcher.parse(*rb);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->rows().size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_TRUE(same_row(back->rows()[i].value, row_of({{"s", JsonValue(cases[i].text)}}))) << cases[i].text;
  }
}

TEST(RowColumnarBatcher, SchemaReducesTypesAndParseRefusesOtherShapes) {
  const auto batcher = make_row_columnar_arrow_batcher(
      {{"a", columnar::int64()}, {"d", columnar::date32()}, {"t", columnar::timestamp(TimeUnit::MICRO)}, {"n", nullptr}});
  // A date, a timestamp in microseconds and a missing type are all held as strings, whereas a
  // timestamp in milliseconds gives numbers back in the cell test above. The event_time field
  // comes first without being declared.
  EXPECT_EQ(batcher.schema()->ToString(), "event_time: int64\na: int64\nd: string\nt: string\nn: string");

  const auto only_a = make_row_columnar_arrow_batcher({{"a", columnar::int64()}, {"s", columnar::utf8()}});
  // Column 0 must be int64, and there must be room for every declared column.
  auto stamped = columnar::RecordBatch::Make(
      columnar::schema({columnar::field("event_time", columnar::timestamp(TimeUnit::MILLI)),
                        columnar::field("a", columnar::int64()), columnar::field("s", columnar::utf8())}),
      1, columnar::ArrayVector{*columnar::MakeArrayOfNull(columnar::timestamp(TimeUnit::MILLI), 1), int64s({1}),
                               strings({"x"})});
  // The time column is checked by type, not by width: a timestamp in milliseconds is a 64-bit
  // count as well, yet it is refused.
  EXPECT_FALSE(only_a.parse(*stamped).has_value());
  // The event time and a make two columns, where the declared a and s call for three.
  EXPECT_FALSE(only_a.parse(*typed_batch(int64s({1}), {{"a", int64s({1})}})).has_value());
  // A column whose array is of another type than declared (a Parquet file or
  // a peer with its own schema) is refused, not read as the declared type.
  EXPECT_FALSE(only_a.parse(*typed_batch(int64s({1}), {{"a", int64s({1})}, {"s", int64s({2})}})).has_value());
  // Text that looks like a number is still text: "1" is not converted to fill the int64 column a.
  EXPECT_FALSE(only_a.parse(*typed_batch(int64s({1}), {{"a", strings({"1"})}, {"s", strings({"x"})}})).has_value());
  // Missing, or present twice: left out of the rows.
  auto partial = only_a.parse(*typed_batch(int64s({1, std::nullopt, 3}),
                                           {{"s", strings({"x", "y", std::nullopt})}, {"s", strings({"p", "q", "r"})},
                                            {"extra", int64s({7, 8, 9})}}));
  ASSERT_TRUE(partial.has_value());
  // Parsing keeps the columns and builds no records; the rows come from the call of rows() below.
  EXPECT_EQ(partial->records.size(), 0u);
  const auto& rows = partial->rows();
  ASSERT_EQ(rows.size(), 3u);
  // Column a is missing, s is there twice and extra is not declared, so no cell is left, but the
  // three rows stay and keep their times. A column missing from the record batch is thus absent
  // from the rows, while a cell missing from a row at build time reads back as null.
  for (const auto& r : rows) EXPECT_TRUE(r.value.empty());
  EXPECT_FALSE(rows[1].event_time.has_value());
  EXPECT_EQ(rows[2].event_time, 3);
}

TEST(RowColumnarBatcher, AColumnarBatchIsBuiltFromItsRowsOnceTheyWereTouched) {
  const auto batcher = make_row_columnar_arrow_batcher({{"a", columnar::int64()}});
  const auto columns = typed_batch(int64s({1, 2}), {{"a", int64s({10, 20})}});
  // Rows never built: the batch's own columns.
  auto parsed = batcher.parse(*batcher.build(*batcher.parse(*columns)));
  ASSERT_TRUE(parsed.has_value());
  // Nothing has called rows() on this batch yet, so its columns still hold the current values.
  // Index 1 is a, after the event time.
  EXPECT_EQ(batcher.build(*parsed)->column(1)->ToString(), int64s({10, 20})->ToString());
  // Rows built and changed in place: the rows, not the stale columns.
  parsed->rows()[1].value = row_of({{"a", 99}});
  // A build that still went by the columns would send 20 here and lose the change. Row 0 was not
  // assigned, so its 10 comes from the row that was built out of the old column.
  EXPECT_EQ(batcher.build(*parsed)->column(1)->ToString(), int64s({10, 99})->ToString());
  // Columns of another layout (an extra column) are converted column by column.
  auto wider = batcher.parse(*typed_batch(int64s({1}), {{"a", int64s({5})}, {"b", int64s({6})}}));
  ASSERT_TRUE(wider.has_value());
  const auto built = batcher.build(*wider);
  // The extra b has to go: the result has the declared schema exactly, whatever columns the batch
  // came with.
  EXPECT_TRUE(built->schema()->Equals(*batcher.schema()));
  EXPECT_EQ(built->column(1)->ToString(), int64s({5})->ToString());
}

// A columnar batch whose columns are of other types than declared gives,
// column by column and without a row, what building it from its rows gives.
TEST(RowColumnarBatcher, ColumnsOfOtherTypesConvertAsTheirRowsWould) {
  auto decimals = [](std::initializer_list<std::optional<const char*>> v) {
    columnar::Decimal128Builder b(columnar::decimal128(12, 2));
    for (const auto& d : v) {
      // The builder takes the unscaled integer, so each text is parsed and brought to two places
      // first: "1.25" is appended as 125.
      EXPECT_TRUE((d ? b.Append(config::dec_rescale(*config::dec_parse(*d), 2)->value) : b.AppendNull()).ok());
    }
    return *b.Finish();
  };
  columnar::BooleanBuilder flags;
  EXPECT_TRUE(flags.Append(true).ok() && flags.AppendNull().ok() && flags.Append(false).ok());
  const auto times = int64s({1, std::nullopt, 3});
  // The third text begins with the byte that tags an exact decimal, so both ways of building must
  // treat it alike. That byte is a literal of its own because a hex escape takes in every hex
  // digit after it: written together, the 1 of 1.50 would become part of the escape.
  const auto text = strings({"plain", std::nullopt, std::string("\x01") + "1.50"});
  // The values of w and v lie where the digit count changes the path: 99999999 is the largest of
  // eight digits, 100000000 the first of nine, and 9999999999999999, which is 10^16 - 1, the last
  // below the limit. The two minimums have no positive counterpart in their own type, so their
  // sign cannot be dropped by plain negation.
  const auto rb = typed_batch(times, {{"i", int64s({1, -2, std::nullopt})},
                                      {"n", int32s({7, std::nullopt, -8})},
                                      {"d", doubles({1.5, kQuietNaN, -0.0})},
                                      {"b", *flags.Finish()},
                                      {"t", text},
                                      {"m", decimals({"1.25", "12345678901.5", std::nullopt})},
                                      {"s", strings({"kept", "as", "is"})},
                                      // Integers without a null, written as text all at once: digits
                                      // in two words below 10^16, the long way from there.
                                      {"w", int64s({9999999999999999, -100000000, std::numeric_limits<std::int64_t>::min()})},
                                      {"v", int32s({99999999, std::numeric_limits<std::int32_t>::min(), 0})}});
  // Sources are found by name, so i feeds three declared columns and d two, each with its own
  // type, and absent has no source at all. The last check goes by position: s is at index 9 here,
  // counting the event time, and at index 7 in the source, so a column added before it in either
  // list shifts those numbers.
  const std::vector<RowColumn> declared = {
      {"i", columnar::utf8()},  {"n", columnar::utf8()},  {"d", columnar::utf8()},
      {"b", columnar::utf8()},  {"t", columnar::utf8()},  {"m", columnar::decimal128(5, 2)},
      {"d", columnar::int64()}, {"i", columnar::float64()}, {"s", columnar::utf8()},
      {"absent", columnar::int64()}, {"i", columnar::timestamp(TimeUnit::MILLI)},
      {"w", columnar::utf8()}, {"v", columnar::utf8()},
  };
  const auto batcher = make_row_columnar_arrow_batcher(declared);
  const Batch<Row> columnar(rb, 3, row_materialize_fn());
  // The counter is compared with its value from just before the build and not with 0, since other
  // batches may have added to it.
  const std::uint64_t built = rivul::detail::batch_materialize_counter().load();
  const auto converted = batcher.build(columnar);
  EXPECT_EQ(rivul::detail::batch_materialize_counter().load(), built);
  // The expected columns come the long way: the same record batch is turned into rows first, and
  // those are built with the same batcher.
  Batch<Row> rows(rows_from_record_batch(*rb).value());
  const auto from_rows = batcher.build(rows);
  ASSERT_NE(converted, nullptr);
  ASSERT_NE(from_rows, nullptr);
  // Starting at 0 takes in the event time, whose second value is null.
  for (int c = 0; c < from_rows->num_columns(); ++c) {
    EXPECT_EQ(converted->column(c)->ToString(), from_rows->column(c)->ToString()) << from_rows->schema()->field(c)->name();
  }
  EXPECT_TRUE(converted->schema()->Equals(*from_rows->schema()));
  // A column whose cells come out as they are is passed on, not copied.
  EXPECT_EQ(converted->column(9)->data()->buffers[2], rb->column(7)->data()->buffers[2]);
}

TEST(RowColumnarBatcher, ReadCellChecksTheArrayType) {
  using row_columnar_detail::read_cell;
  const auto numbers = int64s({7, std::nullopt});
  EXPECT_EQ(read_cell(*columnar::int64(), *numbers, 0), JsonValue(7));
  EXPECT_EQ(read_cell(*columnar::int64(), *numbers, 1), JsonValue());
  struct Case {
    std::shared_ptr<columnar::DataType> declared;
    std::shared_ptr<columnar::Array> array;
    std::string message;
  };
  // The message names the type of the array first and the declared layout second. It is compared
  // in full, so a change of its wording has to be made here too. An int64 array is refused for a
  // timestamp as well, though both hold 64-bit values.
  const Case refused[] = {
      {columnar::utf8(), numbers, "read_cell: no reading for a int64 array (layout string)"},
      {columnar::int32(), numbers, "read_cell: no reading for a int64 array (layout int32)"},
      {columnar::float64(), numbers, "read_cell: no reading for a int64 array (layout double)"},
      {columnar::int64(), strings({"1"}), "read_cell: no reading for a string array (layout int64)"},
      {columnar::list(columnar::float32()), strings({"1"}),
       "read_cell: no reading for a string array (layout list<item: float>)"},
      {columnar::timestamp(TimeUnit::MILLI), numbers, "read_cell: no reading for a int64 array (layout timestamp[ms])"},
  };
  for (const auto& c : refused) {
    try {
      (void)read_cell(*c.declared, *c.array, 0);
      // Reached only when read_cell returns; without it, a reading that should be refused would
      // pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const std::logic_error& e) {
      // std::out_of_range is a std::logic_error too and would be caught here, so it is the text
      // that shows the array type was the reason.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The array has rows 0 and 1, so 2 is the first index past its end.
  EXPECT_THROW((void)read_cell(*columnar::int64(), *numbers, 2), std::out_of_range);
  // A timestamp column may hold text; a decimal array keeps its own scale.
  EXPECT_EQ(read_cell(*columnar::timestamp(TimeUnit::MILLI), *strings({"noon"}), 0), JsonValue("noon"));
  columnar::Decimal128Builder decimals(columnar::decimal128(10, 3));
  ASSERT_TRUE(decimals.Append(columnar::Decimal128(1234)).ok());
  // 1234 is the unscaled value: with the array's scale of 3 it reads 1.234, while the declared
  // scale of 2 would make it 12.34.
  EXPECT_EQ(read_cell(*columnar::decimal128(10, 2), **decimals.Finish(), 0), dec("1.234"));
}

// ---- the wire batcher ----

Batch<Row> three_rows() {
  Batch<Row> b;
  // The byte 0xFF never occurs in valid UTF-8, so this text shows that the codec brings back
  // strings that are not well-formed.
  b.records.push_back(record(row_of({{"a", 1}, {"s", std::string("x\xff")}}), 10));
  b.records.push_back(record(row_of({{"a", 2.0}, {"n", -0.0}})));
  // The row kind is a cell like the others here and has to arrive with them, as does the exact
  // decimal with its trailing zero.
  b.records.push_back(record(row_of({{"__row_kind", "delete"}, {"d", dec("1.50")}}), 30));
  return b;
}

TEST(RowWireBatcher, RowBatchesTravelAsCodecBytes) {
  const auto wire = make_row_wire_batcher(row_json_codec());
  // Unlike the columnar batcher this one offers no schema, since the layout depends on the batch:
  // event time and bytes for rows, the batch's own columns when it is columnar.
  EXPECT_FALSE(static_cast<bool>(wire.schema));
  const Batch<Row> sent = three_rows();
  const auto rb = wire.build(sent);
  ASSERT_NE(rb, nullptr);
  EXPECT_EQ(rb->schema()->ToString(), "event_time: int64\nvalue_bytes: binary not null");
  const columnar::Int64Array times(rb->column_data(0));
  EXPECT_TRUE(times.IsValid(0) && times.IsNull(1) && times.IsValid(2));
  const columnar::BinaryArray values(rb->column_data(1));
  // The point of 2.0 and the sign of -0.0 are kept in the bytes, so the cells come back as the
  // doubles they were. In a string column of the columnar batcher the same 2.0 becomes "2".
  EXPECT_EQ(values.GetView(1), R"({"a":2.0,"n":-0.0})");
  auto received = wire.parse(*over_the_wire(*rb));
  ASSERT_TRUE(received.has_value());
  // Codec bytes are decoded during the parse, so the rows are in records at once, while a typed
  // batch leaves records empty until rows are asked for.
  EXPECT_FALSE(received->is_columnar());
  ASSERT_EQ(received->records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_row(received->records[i].value, sent.records[i].value)) << i;
    EXPECT_EQ(received->records[i].event_time, sent.records[i].event_time);
  }
  // Nothing to send is a batch of no rows.
  const auto empty = wire.build(Batch<Row>());
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 2);
}

TEST(RowWireBatcher, DefaultLayoutRefusals) {
  const auto wire = make_row_wire_batcher(row_json_codec());
  // This batcher reads just the layout of event time and binary values. The wire batcher also
  // takes typed columns, so one record batch below is refused here and accepted there.
  const auto fallback = make_default_arrow_batcher(row_json_codec());
  columnar::BinaryBuilder bytes;
  ASSERT_TRUE(bytes.Append(std::string_view(R"({"a":1})")).ok());
  // The text is cut off after the colon, so row 1 cannot be decoded while row 0 can.
  ASSERT_TRUE(bytes.Append(std::string_view(R"({"a":)")).ok());
  const auto binary = *bytes.Finish();
  const auto layout = columnar::schema({arrow_event_time_field(), columnar::field("value_bytes", columnar::binary(), false)});
  // One undecodable row fails the whole batch.
  EXPECT_FALSE(wire.parse(*columnar::RecordBatch::Make(layout, 2, columnar::ArrayVector{int64s({1, 2}), binary})));
  // The slice leaves the cut row out, and the same layout now parses, so the refusal above was due
  // to that row.
  EXPECT_TRUE(wire.parse(*columnar::RecordBatch::Make(layout, 1, columnar::ArrayVector{int64s({1}), binary->Slice(0, 1)})));
  // The default reader checks the column types it reads.
  const auto int32_times = columnar::schema({columnar::field("event_time", columnar::int32()),
                                             columnar::field("value_bytes", columnar::binary(), false)});
  EXPECT_FALSE(fallback.parse(
      *columnar::RecordBatch::Make(int32_times, 1, columnar::ArrayVector{testing::int32s({1}), binary->Slice(0, 1)})));
  const auto text_values = columnar::schema({arrow_event_time_field(), columnar::field("value_bytes", columnar::utf8())});
  EXPECT_FALSE(fallback.parse(*columnar::RecordBatch::Make(text_values, 1, columnar::ArrayVector{int64s({1}), strings({"{}"})})));
  // ... while the wire batcher takes a utf8 "value_bytes" for a typed column.
  auto typed = wire.parse(*columnar::RecordBatch::Make(text_values, 1, columnar::ArrayVector{int64s({1}), strings({"{}"})}));
  ASSERT_TRUE(typed.has_value());
  // The cell is the two-character text itself, under the name of its column; it was not decoded
  // into an empty row.
  EXPECT_TRUE(same_row(typed->rows().at(0).value, row_of({{"value_bytes", "{}"}})));
}

TEST(RowWireBatcher, ColumnarBatchesTravelAsTheirOwnColumns) {
  const auto wire = make_row_wire_batcher(row_json_codec());
  const auto rb = typed_batch(int64s({5, std::nullopt}),
                              {{"a", int64s({1, std::nullopt})},
                               {"s", strings({"x", "y"})},
                               {"a", int64s({7, 8})},
                               {"__source_partition", testing::int32s({0, 1})}});
  const Batch<Row> columnar_batch(rb, 2, row_materialize_fn());
  // The comparison is of pointers: the record batch is handed on as it is, so its second a and its
  // partition column travel too.
  EXPECT_EQ(wire.build(columnar_batch), rb);

  // The count is taken just before the parse, and rows() is called only after the second reading,
  // because it builds the rows itself.
  const auto counter_before = rivul::detail::batch_materialize_counter().load();
  auto received = wire.parse(*over_the_wire(*rb));
  ASSERT_TRUE(received.has_value());
  ASSERT_TRUE(received->is_columnar());
  EXPECT_TRUE(received->records.empty());
  EXPECT_EQ(rivul::detail::batch_materialize_counter().load(), counter_before);
  const auto& rows = received->rows();
  ASSERT_EQ(rows.size(), 2u);
  // The later of two fields of one name wins; the partition is not a cell.
  EXPECT_TRUE(same_row(rows[0].value, row_of({{"a", 7}, {"s", "x"}})));
  EXPECT_EQ(rows[0].event_time, 5);
  EXPECT_FALSE(rows[1].event_time.has_value());
  // The partition column holds 1 for this row, but building rows does not copy it into the record
  // either.
  EXPECT_FALSE(rows[1].partition.has_value());

  // Only an event-time column: empty rows with their times.
  auto bare = wire.parse(*typed_batch(int64s({4}), {}));
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->rows().at(0).value.empty());
  EXPECT_EQ(bare->rows().at(0).event_time, 4);

  columnar::UInt64Builder unsigned_values;
  ASSERT_TRUE(unsigned_values.Append(1).ok());
  const auto uint64_column = *unsigned_values.Finish();
  // The value 1 would fit an int64, but the type decides: an ordinary uint64 column makes the
  // whole batch refused.
  EXPECT_FALSE(wire.parse(*typed_batch(int64s({1}), {{"u", uint64_column}})));
  EXPECT_FALSE(wire.parse(*typed_batch(testing::int32s({1}), {{"a", int64s({1})}})));
  // A partition column of any type is skipped when rows are built.
  const auto odd_partition = typed_batch(int64s({1}), {{"a", int64s({1})}, {"__source_partition", uint64_column}});
  // The two checks part ways on this batch: it does not count as supported because of its uint64
  // partition column, yet its rows can be built since that column is passed over.
  EXPECT_FALSE(row_record_batch_supported(*odd_partition));
  auto rows_of_odd = rows_from_record_batch(*odd_partition);
  ASSERT_TRUE(rows_of_odd.has_value());
  EXPECT_TRUE(same_row(rows_of_odd->at(0).value, row_of({{"a", 1}})));
  // A field whose array has another type is no typed batch.
  const auto mislabelled = columnar::RecordBatch::Make(
      columnar::schema({arrow_event_time_field(), columnar::field("s", columnar::utf8())}), 1,
      columnar::ArrayVector{int64s({1}), int64s({2})});
  EXPECT_FALSE(row_record_batch_supported(*mislabelled));
  EXPECT_FALSE(rows_from_record_batch(*mislabelled).has_value());
  // The materialize function returns just the rows, so for a batch it cannot read it gives none,
  // where rows_from_record_batch gives no value. An empty result alone does not tell an unreadable
  // batch from one without rows, so the types have to be checked before a batch is wrapped.
  EXPECT_TRUE(row_materialize_fn()(*mislabelled).empty());
}

}  // namespace
}  // namespace rivul::sql
