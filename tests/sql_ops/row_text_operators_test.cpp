/*
 * Runs one-operator graphs to pin down how text lines become rows, how rows become text, and how
 * an identity operator hands rows on. The two helpers, one per direction, wrap their input in a
 * single batch, run it through a graph that holds just the operator under test, and return what
 * the sink recorded, so the tests compare plain values in input order. Event time and partition
 * travel beside each value and are checked as well. Refused parameters are tested on the factory
 * alone, without a run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "sql_ops/basic/row_text_operators.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;

// One input record. A time or partition left out stays nullopt, so a braced list can give the text
// alone, and nullopt itself must come out unchanged.
struct Line {
  std::string text;
  std::optional<EventTime> time = std::nullopt;
  std::optional<std::int32_t> partition = std::nullopt;
};

// Lines through json_string_to_row on the executor.
Records<sql::Row> decode(const std::string& schema, const std::vector<Line>& lines) {
  Batch<std::string> batch;
  for (const auto& l : lines) batch.records.push_back(Record<std::string>{l.text, l.time, l.partition});
  std::vector<StreamElement<std::string>> input{StreamElement<std::string>::data(std::move(batch))};
  const auto op = make_json_string_to_row(params({{"schema_columns", schema}}));
  const auto run = run_graph<std::string, sql::Row>(
      std::move(input), [&](Dag& dag, StageHandle<std::string> h, std::vector<std::uint64_t>&) {
        return dag.add_operator<std::string, sql::Row>(h, op);
      });
  // Holds for malformed lines too: a line that does not parse has to end as an empty row, not as
  // an error of the run.
  EXPECT_TRUE(run.errors.empty());
  return run.sink->records();
}

TEST(JsonStringToRow, DeclaredColumnsShapeTheCells) {
  const auto decoded = decode("a:i64;b:f32;c:dec_10_2", {{R"({"a":3.0,"b":0.1,"c":1.005})", 5, 1}});
  ASSERT_EQ(decoded.size(), 1u);
  const sql::Row& row = decoded[0].value;
  EXPECT_EQ(row.find("a")->second, JsonValue(3));
  // 0.1 is rounded to the nearest 32-bit float and widened back to double, which leaves
  // 0.10000000149011612.
  EXPECT_EQ(row.find("b")->second, JsonValue(0.10000000149011612));
  // The double nearest to 1.005 lies just below it and would round to 1.00, so 1.01 shows that the
  // rounding works on the decimal digits of the text.
  EXPECT_EQ(row.find("c")->second, dec("1.01"));
  EXPECT_EQ(decoded[0].event_time, 5);
  EXPECT_EQ(decoded[0].partition, 1);

  struct Case {
    std::string schema;
    std::string line;
    std::string row;  // codec text
  };
  const Case cases[] = {
      {"a:i32", R"({"a":3000000000})", R"({"a":3000000000})"},
      {"a:i64", R"({"a":2.5})", R"({"a":2.5})"},
      {"a:i64", R"({"a":"7"})", R"({"a":"7"})"},
      {"a:i64", R"({"a":-7e2})", R"({"a":-700})"},
      {"a:i64", R"({"a":1,"a":2})", R"({"a":1})"},
      {"x:str", R"({"x":null})", R"({"x":null})"},
      {"", "{}", "{}"},
      {"f:f64", R"({"f":7})", R"({"f":7.0})"},
      {"f:f32", R"({"f":1e300})", R"({"f":"\u0002Infinity"})"},
      {"s:str", R"({"s":"\u0002NaN"})", R"({"s":"\u0002NaN"})"},
      {"t:ts_ms", R"({"t":"2024-05-01 10:00:00"})", R"({"t":"2024-05-01 10:00:00"})"},
      {"d:dec_10_2", R"({"d":"12.5"})", R"({"d":"\u000112.50"})"},
      {"d:dec_10_2", R"({"d":{"k":1}})", R"({"d":{"k":1}})"},
      {"d:dec_10_2", R"({"d":true})", R"({"d":true})"},
      {"d:dec_4_1", R"({"d":0.1,"e":0.1})", R"({"d":"\u00010.1","e":0.1})"},
      {"a:i64", R"({"z":[1,{"y":2.0}]})", R"({"z":[1,{"y":2.0}]})"},
      {"a:i64", "\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    const auto out = decode(c.schema, {{c.line}});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(text(out[0].value), c.row) << c.schema << " " << c.line;
  }
}

// One output per input, in order, is what lets index i pair them. The first six lines fail in
// different ways: empty text, an array instead of an object, no JSON at all, a bare NaN, an
// invalid UTF-8 byte, and text after the object.
TEST(JsonStringToRow, EveryLineGivesARowAndKeepsItsTimeAndPartition) {
  const std::vector<Line> lines{{"", 1, 0},        {"[1,2]", std::nullopt, 2}, {"not json", 3},
                                {R"({"a":NaN})", 4}, {"{\"a\":\"\xff\"}", 5},    {R"({"a":1} x)", 6},
                                {R"({"a":1})", 7, 4}};
  const auto out = decode("a:i64", lines);
  ASSERT_EQ(out.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(out[i].event_time, lines[i].time) << i;
    EXPECT_EQ(out[i].partition, lines[i].partition) << i;
    // True for all but the last index: at i = 6 of 7 lines, 6 + 1 != 7 is false, so that row must
    // have cells.
    EXPECT_EQ(out[i].value.empty(), i + 1 != lines.size()) << lines[i].text;
  }
}

TEST(JsonStringToRow, ControlElementsPass) {
  std::vector<StreamElement<std::string>> input;
  // The flag set to true shows up as "idle" in the sink's log.
  input.push_back(Watermark{7, true});
  input.push_back(StreamElement<std::string>::data({}));
  const auto op = make_json_string_to_row(params({}));
  const auto run = run_graph<std::string, sql::Row>(
      std::move(input), [&](Dag& dag, StageHandle<std::string> h, std::vector<std::uint64_t>&) {
        return dag.add_operator<std::string, sql::Row>(h, op);
      });
  // Guards the two index reads below; later log entries are allowed and not looked at.
  ASSERT_GE(run.sink->log.size(), 2u);
  EXPECT_EQ(run.sink->log[0], "watermark:7:idle");
  EXPECT_EQ(run.sink->log[1], "data");  // an empty batch gives an empty batch
}

// Rows through row_to_json_string on the executor.
std::vector<std::string> encode(const plugin::BuildContext& ctx, std::vector<sql::Row> rows) {
  Batch<sql::Row> batch;
  // The fixed time 3 and partition 1 are what the loop over the results expects back.
  for (auto& r : rows) batch.records.push_back(Record<sql::Row>{std::move(r), 3, 1});
  std::vector<StreamElement<sql::Row>> input{StreamElement<sql::Row>::data(std::move(batch))};
  const auto op = make_row_to_json_string(ctx);
  const auto run = run_graph<sql::Row, std::string>(
      std::move(input), [&](Dag& dag, StageHandle<sql::Row> h, std::vector<std::uint64_t>&) {
        return dag.add_operator<sql::Row, std::string>(h, op);
      });
  std::vector<std::string> out;
  for (const auto& r : run.sink->records()) {
    EXPECT_EQ(r.event_time, 3);
    EXPECT_EQ(r.partition, 1);
    out.push_back(r.value);
  }
  return out;
}

TEST(RowToJsonString, WritesRowsAsJsonText) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto row = row_of({{"a", 1}, {"b", nan}});
  EXPECT_EQ(encode(params({}), {row}), std::vector<std::string>{R"({"a":1,"b":null})"});
  EXPECT_EQ(encode(params({{"json_non_finite", "string"}}), {row}), std::vector<std::string>{R"({"a":1,"b":"NaN"})"});
  EXPECT_EQ(encode(params({{"json_non_finite", "string"}, {"non_finite_form", "tagged"}}), {row}),
            std::vector<std::string>{R"({"a":1,"b":"\u0002NaN"})"});
  // An empty non_finite_form counts as not given, unlike an empty json_non_finite, which the
  // factory refuses.
  EXPECT_EQ(encode(params({{"non_finite_form", ""}}), {row}), std::vector<std::string>{R"({"a":1,"b":null})"});
  // Decimals lose their tag and keep their scale, so 12.50 stays 12.50, while the double 3.0 is
  // written as 3 and -0.0 as 0. The row kind is written like any other key.
  EXPECT_EQ(encode(params({}),
                   {row_of({{"__row_kind", "delete"},
                            {"d", dec("12.50")},
                            {"l", JsonValue::Array{dec("-0.05"), 3.0}},
                            {"x", 3.0},
                            {"z", -0.0}}),
                    // A bare decimal tag is the empty string, never an empty value.
                    row_of({{"e", std::string("\x01")}, {"n", JsonValue::Array{std::string("\x01")}}}), sql::Row{}}),
            (std::vector<std::string>{R"({"__row_kind":"delete","d":12.50,"l":[-0.05,3],"x":3,"z":0})",
                                      R"({"e":"","n":[""]})", "{}"}));
}

TEST(RowToJsonString, FactoryRefusals) {
  // Returns an empty string if the factory builds, so a missing refusal shows as a text mismatch.
  // Another exception type passes through and fails the test.
  const auto message = [](const plugin::BuildContext& ctx) -> std::string {
    try {
      (void)make_row_to_json_string(ctx);
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message(params({{"json_non_finite", "NULL"}})),
            "row_to_json_string: json_non_finite='NULL' is not one of 'null', 'string'");
  EXPECT_EQ(message(params({{"json_non_finite", ""}})),
            "row_to_json_string: json_non_finite='' is not one of 'null', 'string'");
  EXPECT_EQ(message(params({{"json_non_finite", "x"}, {"non_finite_form", "tagged"}})),
            "row_to_json_string: json_non_finite='x' is not one of 'null', 'string'");
  EXPECT_EQ(message(params({{"non_finite_form", "null"}})), "row_to_json_string: non_finite_form='null' is not 'tagged'");
}

TEST(IdentityRow, PassesRowsUnchanged) {
  // The input batch is columnar, yet the sink must receive its first batch in row form with the
  // same cells.
  const auto rb = typed_batch(int64s({1, 2}), {{"a", int64s({1, 2})}});
  const auto op = make_identity_row(params({}));
  const auto run = run_rows({columnar(rb)}, {op});
  EXPECT_EQ(texts(run.sink->records()), (std::vector<std::string>{R"(1 {"a":1})", R"(2 {"a":2})"}));
  EXPECT_FALSE(run.sink->batches[0].is_columnar());
}

}  // namespace
}  // namespace rivul::sql_ops
