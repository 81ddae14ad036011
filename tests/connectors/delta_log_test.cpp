// The texts of the Delta transaction log: exact action lines, the schema
// text of every column type the writer maps, the refusals, version names.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "connectors/delta_log.h"

namespace rivul {
namespace {

using testing::error_of;

// Whole strings are compared, so key order, the absence of spaces and the escaping are all fixed.
// A new key in an action must land at its sorted place, as operationParameters stands between
// operation and timestamp.
TEST(DeltaLog, ActionLinesAreCompactWithSortedKeys) {
  EXPECT_EQ(delta::protocol_action_json(1, 2), R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})");
  EXPECT_EQ(delta::commit_info_action_json(1700000000123, "WRITE"),
            R"({"commitInfo":{"engineInfo":"rivul","operation":"WRITE","operationParameters":{},)"
            R"("timestamp":1700000000123}})");
  // The arguments are path, size, modification time and record count. The count 3 ends up in
  // stats, which is a string holding JSON rather than an object, so its quotes are escaped.
  EXPECT_EQ(delta::add_action_json("part-a.parquet", 4096, 17, 3),
            R"({"add":{"dataChange":true,"modificationTime":17,"partitionValues":{},"path":"part-a.parquet",)"
            R"("size":4096,"stats":"{\"numRecords\":3}"}})");
  // The schema goes in as finished JSON text and is embedded as a string, the same way as stats.
  // 42 is the creation time.
  EXPECT_EQ(delta::metadata_action_json("id-1", R"({"fields":[],"type":"struct"})", 42),
            R"({"metaData":{"configuration":{},"createdTime":42,"format":{"options":{},"provider":"parquet"},)"
            R"("id":"id-1","partitionColumns":[],"schemaString":"{\"fields\":[],\"type\":\"struct\"}"}})");
}

TEST(DeltaLog, SchemaTextNamesEachColumnTypeAndEscapesNames) {
  // Several Arrow types share one Delta name: both string widths give string, both binary widths
  // give binary. Fields are nullable unless false is passed, as for flag and the innermost date.
  const auto schema = columnar::schema({
      columnar::field("flag", columnar::boolean(), false),
      columnar::field("i8", columnar::int8()),
      columnar::field("i16", columnar::int16()),
      columnar::field("i32", columnar::int32()),
      columnar::field("i64", columnar::int64()),
      columnar::field("f32", columnar::float32()),
      columnar::field("f64", columnar::float64()),
      columnar::field("s", columnar::utf8()),
      columnar::field("ls", columnar::large_utf8()),
      columnar::field("b", columnar::binary()),
      columnar::field("lb", columnar::large_binary()),
      columnar::field("d", columnar::date32()),
      columnar::field("ts", columnar::timestamp(columnar::TimeUnit::NANO, "UTC")),
      columnar::field("dec", columnar::decimal128(10, 2)),
      columnar::field("say \"hi\"", columnar::int64()),
      columnar::field("l", columnar::list(columnar::list(columnar::field("d", columnar::date32(), false)))),
  });
  const std::string text = delta::arrow_schema_to_delta_schema_json(*schema);
  // Builds the expected text of one plain column. The name is pasted in unescaped, so a caller
  // passes it already escaped, and the type is put in quotes, so the nested list below has to be
  // written out by hand.
  const auto f = [](const std::string& name, const std::string& type, bool nullable = true) {
    return R"({"metadata":{},"name":")" + name + R"(","nullable":)" + (nullable ? "true" : "false") +
           R"(,"type":")" + type + R"("})";
  };
  // In the nested list each containsNull follows the nullability of that level's element: true for
  // the inner list, false for the date. The element field's own name, "d", appears nowhere in the
  // text.
  EXPECT_EQ(text, R"({"fields":[)" + f("flag", "boolean", false) + "," + f("i8", "byte") + "," +
                      f("i16", "short") + "," + f("i32", "integer") + "," + f("i64", "long") + "," +
                      f("f32", "float") + "," + f("f64", "double") + "," + f("s", "string") + "," +
                      f("ls", "string") + "," + f("b", "binary") + "," + f("lb", "binary") + "," +
                      f("d", "date") + "," + f("ts", "timestamp") + "," + f("dec", "decimal(10,2)") + "," +
                      f(R"(say \"hi\")", "long") + "," +
                      R"({"metadata":{},"name":"l","nullable":true,"type":{"containsNull":true,"elementType":)"
                      R"({"containsNull":false,"elementType":"date","type":"array"},"type":"array"}})" +
                      R"(],"type":"struct"})");
  // Embedded in the metaData line, the name's quote is behind three backslashes.
  EXPECT_NE(delta::metadata_action_json("t", text, 0).find(R"(say \\\"hi\\\")"), std::string::npos);
  EXPECT_EQ(delta::arrow_schema_to_delta_schema_json(*columnar::schema({})), R"({"fields":[],"type":"struct"})");
  EXPECT_EQ(delta::arrow_type_to_delta(*columnar::decimal128(38, 9)), "decimal(38,9)");
}

TEST(DeltaLog, TypesWithoutADeltaNameAreRefusedWithTheirText) {
  const std::string prefix = "delta: no Delta primitive type for Arrow type ";
  // A list is refused here even though its float element has a Delta name: arrow_type_to_delta
  // gives primitive names only, and lists are handled by the schema function.
  const std::vector<std::shared_ptr<columnar::DataType>> refused = {
      columnar::uint8(),  columnar::uint32(),          columnar::null(),
      columnar::date64(), columnar::decimal256(40, 2), columnar::list(columnar::float32()),
      columnar::time64(columnar::TimeUnit::MICRO),     columnar::struct_({columnar::field("x", columnar::int32())}),
  };
  for (const auto& type : refused) {
    EXPECT_EQ(error_of([&] { delta::arrow_type_to_delta(*type); }), prefix + type->ToString()) << type->ToString();
  }
  const auto schema = columnar::schema({columnar::field("ok", columnar::int64()), columnar::field("u", columnar::uint8())});
  // The valid column in front does not help: one column without a Delta name refuses the whole
  // schema, and the message gives the type, not the column.
  EXPECT_EQ(error_of([&] { delta::arrow_schema_to_delta_schema_json(*schema); }), prefix + "uint8");
  // For a list the message names the element type that failed, uint32, and not the list around it.
  const auto in_list = columnar::schema({columnar::field("l", columnar::list(columnar::uint32()))});
  EXPECT_EQ(error_of([&] { delta::arrow_schema_to_delta_schema_json(*in_list); }), prefix + "uint32");
}

TEST(DeltaLog, VersionFileNamesAreTwentyDigits) {
  EXPECT_EQ(delta::version_filename(0), "00000000000000000000.json");
  EXPECT_EQ(delta::version_filename(42), "00000000000000000042.json");
  // The largest version has 19 digits, so even it gets one leading zero. With the five characters
  // of ".json" the name is 25 long, and names sort in the order of their versions.
  const std::string largest = delta::version_filename(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(largest, "09223372036854775807.json");
  EXPECT_EQ(largest.size(), 25u);
}

}  // namespace
}  // namespace rivul
