// Rows as a state table holds them: a Row packed and unpacked is the same
// row, the bytes written from the packed form are the row codec's own (the
// stored form of a checkpoint), a row kind is written without moving a cell,
// and a typed record batch packs as the rows read from it do.

#include "sql_ops/packed_row.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/type.h"
#include "sql/rows/row_columnar_output.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_wire_batcher.h"
#include "sql/support/rows.h"

namespace rivul::sql_ops {
namespace {

using config::JsonValue;
using sql::testing::dec;
using sql::testing::row_of;

std::string text_of(const Bytes& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

TEST(PackedRow, ARowComesBackWhole_ItsStoredBytesAreTheRowCodecs_AndAKindTakesItsPlace) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<const char*, sql::Row>> cases = {
      {"integers at both ends", row_of({{"a", std::numeric_limits<std::int64_t>::min()},
                                        {"b", std::numeric_limits<std::int64_t>::max()}, {"c", 0}})},
      {"integers at the edges of each width they are held in",
       row_of({{"a", -1}, {"b", 127}, {"c", 128}, {"d", -128}, {"e", -129}, {"f", 32767}, {"g", -32769},
               {"h", std::int64_t{1} << 40}, {"i", -(std::int64_t{1} << 40) - 1},
               {"j", std::numeric_limits<std::int64_t>::min() + 1}, {"k", (std::int64_t{1} << 55) + 3},
               {"l", std::int64_t{1} << 23}, {"m", -(std::int64_t{1} << 31) - 1}, {"n", -(std::int64_t{1} << 39) + 5},
               {"o", std::int64_t{1} << 47}, {"p", -(std::int64_t{1} << 55) - 1}, {"q", 0x7F00FF}})},
      {"doubles keep their kind", row_of({{"a", 3.0}, {"b", -0.0}, {"c", 0.1}, {"d", -1e300}})},
      {"NaN and the infinities", row_of({{"a", std::numeric_limits<double>::quiet_NaN()}, {"b", inf}, {"c", -inf}})},
      {"bools and nulls", row_of({{"a", true}, {"b", false}, {"c", nullptr}})},
      {"strings: empty, escaped, non-ASCII, not UTF-8, long",
       row_of({{"a", ""}, {"b", "\"q\"\n\t\x1F"}, {"c", "é ü"}, {"d", "\xff\xfe"}, {"e", std::string(300, 'x')}})},
      {"decimals", row_of({{"price", dec("12.50")}, {"whole", dec("2.00")}, {"neg", dec("-0.10")}})},
      {"arrays and objects, nested",
       row_of({{"a", JsonValue::Array{1, 2.5, nullptr, "s", JsonValue::Array{}}},
               {"o", *config::parse_lossless(R"({"n":[1.0,-0.0,{"deep":[true]}],"s":"\"x\""})")}})},
      {"a row of no columns", sql::Row{}},
      {"a row that has a kind already", [] {
         sql::Row r = row_of({{"id", 1}, {"z", 2}});
         sql::set_row_kind(r, "insert");
         return r;
       }()},
  };
  const Codec<sql::Row> codec = sql::row_json_codec();
  RowShapes shapes;
  std::string block;
  for (const auto& [what, row] : cases) {
    SCOPED_TRACE(what);
    pack_row(row, shapes, block);
    const PackedRow packed(reinterpret_cast<const std::byte*>(block.data()));
    EXPECT_EQ(packed.size(), block.size());
    const sql::Row back = unpack_row(packed, shapes);
    EXPECT_EQ(text_of(codec.encode(back)), text_of(codec.encode(row)));
    // The last cell read past all the others.
    if (!row.empty()) {
      PackedColumns last(std::vector<config::InternedName>{std::prev(row.end())->first});
      std::vector<CellView> cells;
      last.cells_of(packed, shapes, cells);
      EXPECT_EQ(cells.at(0).value().serialize(), std::prev(row.end())->second.serialize());
    }
    Bytes stored;
    append_row_json(packed, shapes, stored);
    EXPECT_EQ(text_of(stored), text_of(codec.encode(row)));
    // The kind is written among the columns in their order, replacing one the row had.
    sql::Row kinded = row;
    sql::set_row_kind(kinded, "delete");
    EXPECT_EQ(text_of(codec.encode(unpack_row(packed, shapes, "delete"))), text_of(codec.encode(kinded)));
  }
}

// Cells read into the same place row after row: a column the row lacks
// reads as null, never as the cell of the row read there before, and a column
// named twice reads its one cell twice.
TEST(PackedRow, ColumnsARowLacksReadAsNullWhereAnotherRowsCellsWere) {
  RowShapes shapes;
  PackedColumns columns(std::vector<std::string>{"b", "a", "b"});
  const sql::Row whole = row_of({{"a", 1}, {"b", "x"}});
  const sql::Row without_b = row_of({{"a", 2}, {"c", 3}});
  std::string block;
  std::vector<CellView> cells(3);
  for (const sql::Row* row : {&whole, &without_b, &whole, &without_b}) {
    pack_row(*row, shapes, block);
    columns.cells_of(PackedRow(reinterpret_cast<const std::byte*>(block.data())), shapes, cells.data());
    const bool has_b = row == &whole;
    SCOPED_TRACE(has_b ? "whole" : "without b");
    EXPECT_EQ(cells[0].value().serialize(), has_b ? "\"x\"" : "null");
    EXPECT_EQ(cells[1].value().serialize(), has_b ? "1" : "2");
    EXPECT_EQ(cells[2].value().serialize(), cells[0].value().serialize());
  }
}

// The bytes of each row packed from a batch's columns are those of the row
// read from it: with columns written through their values (a decimal, a
// list) and with every column read directly, at the widths where an
// integer's bytes or a text's length take one more byte; read directly, also
// when written into a block of exactly their size (no byte past it), one row
// at a time or many in one pass.
TEST(PackedRow, ATypedRecordBatchPacksAsTheRowsReadFromIt) {
  const auto expect_packs_as_read = [](std::vector<sql::RowColumn> columns,
                                       const std::vector<std::vector<const JsonValue*>>& rows) {
    sql::RowColumnarOutput out(columns);
    for (const auto& cells : rows) ASSERT_TRUE(out.try_append_row(cells, 5));
    const auto batch = out.finish();
    ASSERT_NE(batch, nullptr);
    const auto read = sql::rows_from_record_batch(*batch);
    ASSERT_TRUE(read.has_value());
    RowShapes shapes;
    const auto packer = BatchRowPacker::make(*batch, shapes);
    ASSERT_TRUE(packer.has_value());
    std::string from_columns;
    std::string from_row;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) {
      SCOPED_TRACE(i);
      packer->pack(i, from_columns);
      pack_row((*read)[static_cast<std::size_t>(i)].value, shapes, from_row);
      EXPECT_EQ(from_columns, from_row);
      if (packer->direct()) {
        // Into a block of exactly its bytes, as a state table's slab gives one.
        std::vector<std::byte> block(packer->measure(i));
        packer->write(block.data(), block.size());
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()), from_row);
      }
    }
    if (!packer->direct()) return;
    // Many rows in one pass, one block after another: every row, then
    // every other one backwards (rows of a part, spread over their batch),
    // as each packs alone, the buffer growing under them from none.
    std::vector<std::int64_t> all;
    for (std::int64_t i = 0; i < batch->num_rows(); ++i) all.push_back(i);
    std::vector<std::int64_t> spread;
    for (std::int64_t i = batch->num_rows() - 1; i >= 0; i -= 2) spread.push_back(i);
    for (const auto& rows_of : {all, spread}) {
      std::vector<char> blocks;
      std::vector<std::size_t> starts(rows_of.size());
      std::vector<std::size_t> sizes(rows_of.size());
      packer->pack_rows(rows_of, blocks, starts.data(), sizes.data());
      for (std::size_t k = 0; k < rows_of.size(); ++k) {
        SCOPED_TRACE(rows_of[k]);
        packer->pack(rows_of[k], from_columns);
        ASSERT_LE(starts[k] + sizes[k], blocks.size());
        const std::string_view block(blocks.data() + starts[k], sizes[k]);
        EXPECT_EQ(block, from_columns);
        EXPECT_EQ(PackedRow(reinterpret_cast<const std::byte*>(block.data())).size(), sizes[k]);
      }
    }
  };
  const auto ms = columnar::timestamp(columnar::TimeUnit::MILLI, "UTC");
  const JsonValue auction(7), price(2.5), flag(true), channel("a\"b"), at(std::int64_t{1700000000123}), cost = dec("9.90"),
      scores(JsonValue::Array{1.5, 2.0});
  const JsonValue null;
  {
    SCOPED_TRACE("through values");
    expect_packs_as_read({{"auction", columnar::int64()},
                          {"price", columnar::float64()},
                          {"flag", columnar::boolean()},
                          {"channel", columnar::utf8()},
                          {"at", ms},
                          {"cost", columnar::decimal128(10, 2)},
                          {"scores", columnar::list(columnar::float32())}},
                         {
                             {&auction, &price, &flag, &channel, &at, &cost, &scores},
                             {&null, nullptr, &null, &null, nullptr, &null, &null},
                             {&auction, &price, &flag, &channel, &at, nullptr, &scores},
                         });
  }
  SCOPED_TRACE("directly");
  const JsonValue small(-128), wider(128), min(std::numeric_limits<std::int64_t>::min()),
      max(std::numeric_limits<std::int64_t>::max()), no(false), empty(""), long_text(std::string(200, 'x')),
      edge_text(std::string(127, 'y')), negative(-0.0);
  expect_packs_as_read({{"a", columnar::int64()},
                        {"b", columnar::int64()},
                        {"flag", columnar::boolean()},
                        {"price", columnar::float64()},
                        {"text", columnar::utf8()},
                        {"at", ms}},
                       {
                           {&small, &wider, &no, &negative, &long_text, &at},
                           {&min, &max, &flag, &price, &empty, &null},
                           {&null, &null, &null, &null, &edge_text, &at},
                           {&auction, &min, nullptr, nullptr, &channel, &null},
                       });
  {
    SCOPED_TRACE("narrower columns, a column of nulls, texts of each short length copied apart");
    const JsonValue four("abcd"), nine("abcdefghi"), fifteen("abcdefghijklmno"), sixteen("abcdefghijklmnop");
    expect_packs_as_read(
        {{"n", columnar::int32()}, {"f", columnar::float32()}, {"none", columnar::utf8()}, {"s", columnar::utf8()}},
        {{&small, &price, &null, &four},
         {&wider, &null, nullptr, &nine},
         {&null, &price, &null, &fifteen},
         {&small, &price, &null, &sixteen}});
  }
  {
    SCOPED_TRACE("texts copied 16 bytes at a time and beyond, one longer than many rows' room");
    std::vector<JsonValue> texts;
    for (const std::size_t n : {17, 31, 32, 33, 128, 129, 5000}) texts.emplace_back(std::string(n, 'a' + n % 26));
    std::vector<std::vector<const JsonValue*>> rows;
    for (const JsonValue& text : texts) rows.push_back({&small, &text, &texts[0]});
    expect_packs_as_read({{"n", columnar::int64()}, {"s", columnar::utf8()}, {"t", columnar::utf8()}}, rows);
  }
  SCOPED_TRACE("an integer of one byte last");
  expect_packs_as_read({{"s", columnar::utf8()}, {"z", columnar::int64()}}, {{&channel, &small}, {&empty, &auction}});
}

}  // namespace
}  // namespace rivul::sql_ops
