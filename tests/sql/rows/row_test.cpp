/*
 * Pins down how a row orders its cells, how its kind cell is read, written and copied, what a row
 * and a batch count as retained memory, and when a columnar batch runs the function that makes its
 * rows. Rows come from row_of as name and value pairs. The kind lives in an ordinary cell, so the
 * kind tests look at it through the same names and sizes as other cells.
 */
#include "sql/rows/row.h"

#include <gtest/gtest.h>

#include <atomic>

#include "columnar/api.h"
#include "sql/rows/row_kind.h"
#include "support/rows.h"

namespace rivul::sql {
namespace {

using config::JsonValue;

using testing::row_of;

std::vector<std::string> names(const Row& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r) out.emplace_back(k.view());
  return out;
}

TEST(Row, NamesSortByBytes) {
  // In byte order 'B' (0x42) comes before '_' (0x5f), which comes before 'a' (0x61). A name that
  // is a prefix of another sorts first, so a precedes a_b.
  Row r = row_of({{"a_b", 1}, {"a", 2}, {"B", 3}, {"__row_kind", "insert"}, {"__key", 4}});
  EXPECT_EQ(names(r), (std::vector<std::string>{"B", "__key", "__row_kind", "a", "a_b"}));
  EXPECT_EQ(r.find("a")->second, JsonValue(2));
  EXPECT_EQ(r.find(config::InternedName::intern("a_b"))->second, JsonValue(1));
}

TEST(Row, KindReadingAndRetraction) {
  struct Case {
    std::optional<JsonValue> cell;
    std::string kind;
    bool retracts;
  };
  const Case cases[] = {
      {std::nullopt, "insert", false},
      {JsonValue(), "insert", false},
      {JsonValue(1), "insert", false},
      {JsonValue("Delete"), "Delete", false},
      {JsonValue("delete"), "delete", true},
      {JsonValue("update_before"), "update_before", true},
      {JsonValue("update_after"), "update_after", false},
  };
  for (const auto& c : cases) {
    Row r = row_of({{"a", 1}});
    // An empty optional leaves the cell out, while a default JsonValue is stored as a cell; both
    // must read as insert.
    if (c.cell) r["__row_kind"] = *c.cell;
    EXPECT_EQ(row_kind_of(r), c.kind);
    EXPECT_EQ(is_retraction(r), c.retracts) << c.kind;
  }
}

TEST(Row, SetAndCopyKind) {
  Row r = row_of({{"a", 1}, {"__key", 2}});
  set_row_kind(r, "delete");
  EXPECT_EQ(names(r), (std::vector<std::string>{"__key", "__row_kind", "a"}));
  set_row_kind(r, "update_after");
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(row_kind_of(r), "update_after");

  Row target = row_of({{"x", 1}});
  set_row_kind(target, "delete");
  copy_row_kind(row_of({{"y", 2}}), target);  // the source has no kind: target keeps its own
  EXPECT_EQ(row_kind_of(target), "delete");
  // A kind that is not a string counts as no kind for the copy, so target keeps delete.
  Row numeric_kind = row_of({{"__row_kind", 7}});
  copy_row_kind(numeric_kind, target);
  EXPECT_EQ(row_kind_of(target), "delete");
  copy_row_kind(r, target);
  EXPECT_EQ(row_kind_of(target), "update_after");
}

TEST(Row, RetainedBytesCountEntriesAndCellHeap) {
  using Entry = Row::value_type;
  const std::string long_text(100, 'x');
  Row r;
  r.reserve(4);
  r["a"] = JsonValue(1);
  r["b"] = JsonValue(long_text);
  // The row is charged for its four reserved slots, not its two entries. A value's retained_bytes
  // includes the JsonValue object, which the slot already covers, so two of those sizes are taken
  // off again.
  const std::uint64_t expected = 4 * sizeof(Entry) + JsonValue(1).retained_bytes() +
                                 JsonValue(long_text).retained_bytes() - 2 * sizeof(JsonValue);
  EXPECT_EQ(ValueRetainedBytes<Row>::of(r), expected);

  Batch<Row> batch;
  batch.records.reserve(2);
  batch.emplace(std::move(r));
  EXPECT_EQ(stream_element_retained_bytes(StreamElement<Row>::data(std::move(batch))),
            120 + 2 * sizeof(Record<Row>) + expected);
}

TEST(Row, ColumnarBatchMaterializesOnce) {
  namespace col = columnar;
  col::Int64Builder b;
  ASSERT_TRUE(b.Append(5).ok());
  auto schema = col::schema({col::field("x", col::int64())});
  auto batch = col::RecordBatch::Make(schema, 1, {*b.Finish()});
  int calls = 0;
  auto materialize = [&calls](const col::RecordBatch& rb) {
    ++calls;
    Records<Row> out;
    for (std::int64_t i = 0; i < rb.num_rows(); ++i) out.push_back({row_of({{"x", 5}}), 10, 3});
    return out;
  };
  auto& counter = rivul::detail::batch_materialize_counter();
  // The counter may already be above zero, so the checks use the difference.
  const auto before = counter.load();
  Batch<Row> columnar(batch, 1, materialize);
  EXPECT_EQ(columnar.size(), 1u);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(columnar.rows().size(), 1u);
  EXPECT_EQ(columnar.rows()[0].value.find("x")->second, JsonValue(5));
  EXPECT_EQ(columnar.rows()[0].partition, 3);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(counter.load() - before, 1u);
  EXPECT_TRUE(columnar.is_columnar());  // the record batch stays attached

  Batch<Row> other(batch, 1, materialize);
  other.materialize_rows_();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(counter.load() - before, 2u);
}

}  // namespace
}  // namespace rivul::sql
