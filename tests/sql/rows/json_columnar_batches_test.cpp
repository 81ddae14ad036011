// The batch decoding that decode_batches_columnar gives a JSON-line format.

#include "sql/rows/json_columnar_decoder.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rivul::sql
