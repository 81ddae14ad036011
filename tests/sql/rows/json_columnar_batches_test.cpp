// The batch decoding that decode_batches_columnar gives a JSON-line format.

#include "sql/rows/json_columnar_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/text_format.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"

namespace rivul::sql {
namespace {

TextFormat<Row> columnar_format(const char* schema) {
  const std::vector<RowColumn> columns = parse_row_schema(schema, RowLayout::text_timestamps);
  TextFormat<Row> format = with_declared_numeric_columns(row_json_text_format_projected({}, {}), columns);
  decode_batches_columnar(format, columns, {}, {});
  return format;
}

// The column names of the batch `format` decodes `lines` to.
std::vector<std::string> decoded_columns(const TextFormat<Row>& format, const std::vector<std::string_view>& lines) {
  std::optional<Batch<Row>> batch = format.decode_batch(lines);
  if (!batch || !batch->is_columnar()) return {};
  EXPECT_EQ(batch->size(), lines.size());
  return batch->arrow->schema()->field_names();
}

// A thread may decode batches of several formats in turn (a stage of two
// inputs), also after one of them is gone, and on several threads at once.
TEST(JsonColumnarBatches, FormatsDecodedInTurnOnOneThreadEachGiveTheirOwnColumns) {
  const std::vector<std::string_view> ab = {R"({"a":1,"b":"x"})", R"({"a":2,"b":"y"})"};
  const std::vector<std::string_view> c = {R"({"c":3})"};
  const std::vector<std::string> ab_columns = {"event_time", "a", "b"};
  const std::vector<std::string> c_columns = {"event_time", "c"};
  std::optional<TextFormat<Row>> first(columnar_format("a:i64;b:str"));
  const TextFormat<Row> second = columnar_format("c:i64");
  ASSERT_TRUE(first->decode_batch && second.decode_batch);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(decoded_columns(*first, ab), ab_columns) << round;
    EXPECT_EQ(decoded_columns(second, c), c_columns) << round;
  }
  EXPECT_EQ(decoded_columns(*first, ab), ab_columns);
  first.reset();
  EXPECT_EQ(decoded_columns(second, c), c_columns);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) EXPECT_EQ(decoded_columns(second, c), c_columns);
    });
  }
  for (auto& thread : threads) thread.join();
}

// Lines parsed where they lie may be followed by anything: the next line,
// the rest of a broken one, zeros. Each gives the batch its padded copy
// gives, or none where the copy gives none.
TEST(JsonColumnarBatches, PaddedLinesDecodeWhereTheyLieAsTheirCopiesDo) {
  const TextFormat<Row> format = columnar_format("a:i64;b:str");
  ASSERT_TRUE(format.decode_padded_batch);
  struct Case {
    const char* name;
    std::string line;
    std::string after;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"the next line", R"({"a":1,"b":"x"})", "\n{\"a\":2,\"b\":\"y\"}\n", true},
      {"digits after a number", R"({"b":"x","a":-12})", "345}\n", true},
      {"a broken line and digits", R"({"a":7)", "89,\"b\":\"z\"}", false},
      {"an open string", R"({"a":1,"b":"x)", "yz\"}\n", false},
      {"zeros", R"({"a":3,"b":"w"})", std::string(8, '\0'), true},
      {"nothing but the object", R"({"a":4,"b":"v"} x)", "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string buffer = c.line + c.after;
    buffer.resize(c.line.size() + kLinePadding, '7');
    const std::vector<std::string_view> lines = {std::string_view(buffer.data(), c.line.size())};
    const std::vector<std::uint8_t> padded = {1};
    const std::optional<Batch<Row>> in_place = format.decode_padded_batch(lines, padded);
    const std::optional<Batch<Row>> copied = format.decode_batch(lines);
    ASSERT_EQ(copied.has_value(), c.decodes);
    ASSERT_EQ(in_place.has_value(), c.decodes);
    if (!copied) continue;
    ASSERT_TRUE(in_place->is_columnar() && copied->is_columnar());
    EXPECT_TRUE(in_place->arrow->Equals(*copied->arrow)) << in_place->arrow->ToString() << copied->arrow->ToString();
  }
}

}  // namespace
}  // namespace rivul::sql
