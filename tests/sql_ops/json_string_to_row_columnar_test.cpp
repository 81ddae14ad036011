/*
 * Checks an operator that decodes JSON text lines into columnar batches by running it beside the
 * plain row decoder on the same input and requiring equal records. Small helpers build batches of
 * lines, run one operator through a graph and hand back what its sink collected. The tests then
 * look at the values, at whether a batch came out columnar, and in places at a counter that tells
 * the DOM decoder from the on-demand one. The decoder is chosen for a whole batch, and the
 * operator carries state between batches, so some tests feed a sequence through one instance.
 */
#include "common/sql_installed.h"
#include "sql_ops/basic/json_string_to_row_columnar.h"

#include <gtest/gtest.h>

#include <string>

#include "cluster/dag_builder_registry.h"
#include "sql_ops/basic/row_text_operators.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;

using Lines = std::vector<std::string>;

// Event times restart at 100 in each call and rise by one per line, so line i carries 100 + i;
// expected texts that begin with 100 or 101 rely on this. A given partition goes to every record.
StreamElement<std::string> lines_batch(const Lines& lines, std::optional<std::int32_t> partition = std::nullopt) {
  Batch<std::string> batch;
  EventTime t = 100;
  for (const auto& l : lines) batch.records.push_back(Record<std::string>{l, t++, partition});
  return StreamElement<std::string>::data(std::move(batch));
}

GraphRun<sql::Row> run_op(const std::shared_ptr<Operator<std::string, sql::Row>>& op,
                          std::vector<StreamElement<std::string>> input) {
  auto run = run_graph<std::string, sql::Row>(
      std::move(input), [&](Dag& dag, StageHandle<std::string> h, std::vector<std::uint64_t>&) {
        return dag.add_operator<std::string, sql::Row>(h, op);
      });
  EXPECT_TRUE(run.errors.empty());
  return run;
}

GraphRun<sql::Row> columnar_run(std::map<std::string, std::string> values, std::vector<StreamElement<std::string>> input) {
  return run_op(make_json_string_to_row_columnar(params(std::move(values))), std::move(input));
}

// The counter runs on across operators and tests, so only the difference between a reading before
// a run and one after it means anything.
std::uint64_t dom_batches() { return detail::json_columnar_dom_arm_counter().load(); }

// The ASSERT on the size ends only this function, not the calling test; it keeps the loop from
// indexing past the end of the shorter list.
void expect_same_records(const Records<sql::Row>& got, const Records<sql::Row>& want,
                         const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(sql::testing::same_row(got[i].value, want[i].value))
        << what << "\n  columnar: " << text(got[i].value) << "\n  row:      " << text(want[i].value);
    EXPECT_EQ(got[i].event_time, want[i].event_time) << what;
    EXPECT_EQ(got[i].partition, want[i].partition) << what;
  }
}

// Which decoder took a one-line batch.
enum class Arm { ondemand, dom, rows };

// Runs each line alone through both operators, then all lines in one batch. Equal rows are the
// main rule. The expected arm is a second check, because a line that fell back to rows
// unexpectedly would still give the right records.
TEST(JsonStringToRowColumnar, EveryLineReadsAsTheRowDecoderReadsIt) {
  const std::string schema = "a:i64;b:str;c:f64;d:dec_10_2;e:bool;f:f32;g:i32";
  const std::string good = R"({"a":1,"b":"x","c":1.5,"d":1.005,"e":true,"f":0.1,"g":7})";
  struct Case {
    std::string line;
    Arm arm;
  };
  // Several cases sit on either side of a limit. In c, 9007199254740992 (2^53) stays columnar and
  // 9007199254740993 does not, as a double cannot hold 2^53 + 1. In g, 2147483647 fits int32 and
  // 3000000000 does not. In f, 2^64 - 1 is taken and 2^64 is refused. Another key order or spaces
  // around the tokens do not cost the columnar path.
  const Case cases[] = {
      {good, Arm::ondemand},
      {R"({"g":-2147483648,"f":16777217,"e":false,"d":"2.5","c":9007199254740992,"b":"\u0002hello","a":-9223372036854775808})",
       Arm::ondemand},
      {R"({"a":null,"b":null,"c":null,"d":null,"e":null,"f":null,"g":null})", Arm::ondemand},
      {R"({"a":0,"b":"t\tq\"\u00e9\ud83d\ude00","c":-0.0,"d":1e2,"e":true,"f":3.4e39,"g":0})", Arm::ondemand},
      {"\xEF\xBB\xBF" + good, Arm::ondemand},
      {R"(  { "a" : 9223372036854775807 , "b" : "" , "c" : 1e-400 , "d" : -0.5 , "e" : false , "f" : -0 , "g" : 2147483647 }  )",
       Arm::ondemand},
      {R"({"a":2,"b":"y","c":18446744073709551615,"d":0,"e":true,"f":18446744073709551615,"g":1})", Arm::ondemand},
      // The on-demand decoder compares raw keys; the DOM decoder reads them unescaped.
      {R"({"\u0061":1,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::dom},
      {R"({"a":1,"b":"\u0001tag","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::ondemand},
      // Values a column cannot hold as the row decoder reads them.
      {R"({"a":3.0,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":"7","b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":9223372036854775808,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1e3,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":01,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":-,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":12a,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":3000000000})", Arm::rows},
      {R"({"a":1,"b":"x","c":9007199254740993,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1e400,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":true,"f":18446744073709551616,"g":7})", Arm::rows},
      {R"({"a":1,"b":"\u0002Infinity","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      // An integer in a text column is an integer cell: the column holds int64.
      {R"({"a":1,"b":7,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::ondemand},
      {R"({"a":1,"b":-9223372036854775808,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::ondemand},
      {R"({"a":1,"b":-0,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":1.5,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":1e3,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":9223372036854775808,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":true,"c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":"1.5","d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":true,"e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":"abc","e":true,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":"true","f":0.1,"g":7})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":1,"f":0.1,"g":7})", Arm::rows},
      {R"({"a":[1],"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      // Lines that are not exactly the declared object.
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":true,"f":0.1})", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7,"h":0})", Arm::rows},
      {R"({"a":1,"a":2,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7})", Arm::dom},
      {good + " x", Arm::rows},
      {"[1,2]", Arm::rows},
      {"", Arm::rows},
      {"not json", Arm::rows},
      {R"({"a":1,"b":"x","c":NaN,"d":1,"e":true,"f":0.1,"g":7})", Arm::rows},
      {"{\"a\":1,\"b\":\"\xff\",\"c\":1.5,\"d\":1,\"e\":true,\"f\":0.1,\"g\":7}", Arm::rows},
      {R"({"a":1,"b":"x","c":1.5,"d":1,"e":true,"f":0.1,"g":7)", Arm::rows},
  };
  Lines all;
  for (const auto& c : cases) {
    all.push_back(c.line);
    const std::uint64_t dom_before = dom_batches();
    // Each line needs a fresh operator: the table has twelve refused lines in a row before an
    // integer in b that must be columnar, and a shared instance would have stopped trying the
    // columnar decoders by then.
    const auto columnar = columnar_run({{"schema_columns", schema}}, {lines_batch({c.line}, 3)});
    const auto rows = run_op(make_json_string_to_row(params({{"schema_columns", schema}})), {lines_batch({c.line}, 3)});
    expect_same_records(columnar.sink->records(), rows.sink->records(), c.line);
    ASSERT_EQ(columnar.sink->batches.size(), 1u);
    // It takes both checks to name the arm: ondemand is columnar with the counter unmoved, dom is
    // columnar with the counter up by one, and rows is not columnar and must leave the counter
    // alone.
    EXPECT_EQ(columnar.sink->batches[0].is_columnar(), c.arm != Arm::rows) << c.line;
    EXPECT_EQ(dom_batches() - dom_before, c.arm == Arm::dom ? 1u : 0u) << c.line;
  }
  // All lines in one batch: the row decoder reads the batch, with the same rows.
  const auto columnar = columnar_run({{"schema_columns", schema}}, {lines_batch(all)});
  const auto rows = run_op(make_json_string_to_row(params({{"schema_columns", schema}})), {lines_batch(all)});
  EXPECT_FALSE(columnar.sink->batches.at(0).is_columnar());
  expect_same_records(columnar.sink->records(), rows.sink->records(), "the whole corpus");
}

// A text column can be built from integers or from text, but a column has one type per batch, so a
// mix of the two sends the whole batch to the row decoder.
TEST(JsonStringToRowColumnar, ATextColumnOfIntegersStaysColumnarOnlyWhenNoLineHoldsTextThere) {
  struct Case {
    Lines lines;
    bool columnar;
  };
  // Nulls fit either type, so the first and last cases stay columnar. The middle two put the text
  // before and after the integer, since the conflict has to be noticed whichever comes first.
  const Case cases[] = {
      {{R"({"a":1,"b":null})", R"({"a":2,"b":5})", R"({"a":3,"b":-6})"}, true},
      {{R"({"a":1,"b":"x"})", R"({"a":2,"b":5})"}, false},
      {{R"({"a":1,"b":5})", R"({"a":2,"b":"x"})"}, false},
      {{R"({"a":1,"b":null})", R"({"a":2,"b":null})"}, true},
  };
  for (const Case& c : cases) {
    const auto columnar = columnar_run({{"schema_columns", "a:i64;b:str"}}, {lines_batch(c.lines)});
    const auto rows = run_op(make_json_string_to_row(params({{"schema_columns", "a:i64;b:str"}})), {lines_batch(c.lines)});
    ASSERT_EQ(columnar.sink->batches.size(), 1u);
    EXPECT_EQ(columnar.sink->batches[0].is_columnar(), c.columnar) << c.lines[1];
    expect_same_records(columnar.sink->records(), rows.sink->records(), c.lines[1]);
  }
}

// One decoder reads batch after batch with the builders of the one before:
// a builder a batch swapped for integers, or left full by a line refused
// halfway, must not carry into the next.
TEST(JsonStringToRowColumnar, EachBatchDecodesAsIfItWereTheFirst) {
  struct Step {
    Lines lines;
    bool columnar;
  };
  // Column b changes between integers and text from step to step. In the third batch two lines fit
  // before 7.5 is refused for the i64 column; the fourth batch must then hold one row, with 8, and
  // not three.
  const Step steps[] = {
      {{R"({"a":1,"b":5})", R"({"a":2,"b":6})"}, true},
      {{R"({"a":3,"b":"x"})", R"({"a":4,"b":null})"}, true},
      {{R"({"a":5,"b":"y"})", R"({"a":6,"b":"z"})", R"({"a":7.5,"b":"w"})"}, false},
      {{R"({"a":8,"b":"v"})"}, true},
      {{R"({"a":9,"b":null})", R"({"a":10,"b":-3})"}, true},
      {{R"({"a":11,"b":"u"})", R"({"a":12,"b":"t"})"}, true},
  };
  std::vector<StreamElement<std::string>> input;
  for (const Step& s : steps) input.push_back(lines_batch(s.lines));
  // One call with all six batches, so a single operator and its builders see them in turn. One
  // refused batch is too few to pause the columnar attempts, hence the fourth is columnar again.
  const auto columnar = columnar_run({{"schema_columns", "a:i64;b:str"}}, input);
  ASSERT_EQ(columnar.sink->batches.size(), std::size(steps));
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto rows = run_op(make_json_string_to_row(params({{"schema_columns", "a:i64;b:str"}})),
                             {lines_batch(steps[i].lines)});
    EXPECT_EQ(columnar.sink->batches[i].is_columnar(), steps[i].columnar) << "batch " << i;
    expect_same_records(columnar.sink->batches[i].rows(), rows.sink->records(), "batch " + std::to_string(i));
  }
}

TEST(JsonStringToRowColumnar, ColumnarBatchLayout) {
  // The second line names b before a; the columns follow the declared schema, not the order of
  // keys in a line.
  const Lines lines{R"({"a":1,"b":"x"})", R"({"b":"y","a":2})"};
  const auto plain = columnar_run({{"schema_columns", "a:i64;b:str"}}, {lines_batch(lines)});
  const auto& batch = plain.sink->batches.at(0);
  ASSERT_TRUE(batch.is_columnar());
  EXPECT_EQ(batch.arrow->schema()->field_names(), (std::vector<std::string>{"event_time", "a", "b"}));
  EXPECT_EQ(batch.arrow->schema()->field(1)->type()->id(), columnar::Type::INT64);
  EXPECT_EQ(texts(batch.rows()), (std::vector<std::string>{R"(100 {"a":1,"b":"x"})", R"(101 {"a":2,"b":"y"})"}));

  // One record with a source partition adds the partition column; records get their partitions back.
  Batch<std::string> mixed;
  // The braces give value, event time and partition. This record lacks the last two, so both
  // columns need a null for it, which must come back as nullopt and not as 0.
  mixed.records.push_back(Record<std::string>{lines[0], std::nullopt, std::nullopt});
  mixed.records.push_back(Record<std::string>{lines[1], 7, 4});
  const auto partitioned = columnar_run({{"schema_columns", "a:i64;b:str"}}, {StreamElement<std::string>::data(mixed)});
  const auto& with_partition = partitioned.sink->batches.at(0);
  ASSERT_TRUE(with_partition.is_columnar());
  EXPECT_EQ(with_partition.arrow->schema()->field_names(),
            (std::vector<std::string>{"event_time", "a", "b", "__source_partition"}));
  // The partition column turns back into the record's partition and must not show up as a field of
  // the row.
  const auto records = with_partition.rows();
  EXPECT_EQ(records[0].event_time, std::nullopt);
  EXPECT_EQ(records[0].partition, std::nullopt);
  EXPECT_EQ(records[1].event_time, 7);
  EXPECT_EQ(records[1].partition, 4);
  EXPECT_EQ(text(records[1].value), R"({"a":2,"b":"y"})");

  // An empty batch gives an empty columnar batch with the output fields.
  const auto empty = columnar_run({{"schema_columns", "a:i64;b:str"}}, {lines_batch({})});
  ASSERT_TRUE(empty.sink->batches.at(0).is_columnar());
  EXPECT_EQ(empty.sink->batches[0].arrow->num_rows(), 0);
  EXPECT_EQ(empty.sink->batches[0].arrow->num_columns(), 3);

  // Typed timestamps under row layout 2; a text timestamp is the row decoder's.
  const auto typed = columnar_run({{"schema_columns", "t:ts_ms"}, {"row_layout", "2"}},
                                  {lines_batch({R"({"t":1700000000000})"}), lines_batch({R"({"t":"2024-05-01"})"})});
  // The two timestamps go in separate batches because the text one would take its whole batch to
  // the row decoder.
  ASSERT_TRUE(typed.sink->batches.at(0).is_columnar());
  EXPECT_EQ(typed.sink->batches[0].arrow->schema()->field(1)->type()->id(), columnar::Type::TIMESTAMP);
  EXPECT_FALSE(typed.sink->batches.at(1).is_columnar());
  EXPECT_EQ(texts(typed.sink->records()),
            (std::vector<std::string>{R"(100 {"t":1700000000000})", R"(100 {"t":"2024-05-01"})"}));
}

// A column left out by projected_columns is not built, but its value is still checked: it must be
// valid JSON, though it need not fit the declared type.
TEST(JsonStringToRowColumnar, ProjectionKeepsTheNamedColumnsAndStillChecksTheOthers) {
  const std::map<std::string, std::string> projected{{"schema_columns", "a:i64;b:str"}, {"projected_columns", "b"}};
  const auto nested = [](int depth) {
    return R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"b":"x"})";
  };
  struct Case {
    std::string line;
    bool columnar;
    std::string row;
  };
  // In the dropped i64 column a string, an object or a number too big for int64 does no harm. 01
  // and the escape \x are not JSON, so the line is refused and the row decoder yields an empty
  // row. An undeclared key also ends the columnar path; the row decoder drops c but keeps
  // __row_kind, although neither is projected.
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", true, R"({"b":"x"})"},
      {R"({"a":"s\n","b":null})", true, R"({"b":null})"},
      {R"({"a":{"k":[1,-2.5e3,true,null,"\u00e9"]},"b":"x"})", true, R"({"b":"x"})"},
      {R"({"a":12345678901234567890,"b":"x"})", true, R"({"b":"x"})"},
      {R"({"a":1e00000000000000000001,"b":"x"})", true, R"({"b":"x"})"},
      {nested(32), true, R"({"b":"x"})"},
      {nested(33), true, R"({"b":"x"})"},  // past the on-demand depth: the DOM decoder's
      {R"({"a":01,"b":"x"})", false, "{}"},
      {R"({"a":"\x","b":"x"})", false, "{}"},
      {R"({"a":1,"b":"x","c":2})", false, R"({"b":"x"})"},
      {R"({"a":1,"b":"x","__row_kind":"delete"})", false, R"({"__row_kind":"delete","b":"x"})"},
  };
  for (const auto& c : cases) {
    const auto run = columnar_run(projected, {lines_batch({c.line})});
    ASSERT_EQ(run.sink->batches.size(), 1u);
    EXPECT_EQ(run.sink->batches[0].is_columnar(), c.columnar) << c.line;
    if (c.columnar) {
      EXPECT_EQ(run.sink->batches[0].arrow->schema()->field_names(), (std::vector<std::string>{"event_time", "b"}));
    }
    EXPECT_EQ(texts(run.sink->records()), std::vector<std::string>{"100 " + c.row}) << c.line;
  }
  // Depths 32 and 33 both came out columnar above, so only the counter shows where the on-demand
  // decoder stops: of these two batches exactly one may move it.
  const std::uint64_t before = dom_batches();
  (void)columnar_run(projected, {lines_batch({nested(32)}), lines_batch({nested(33)})});
  EXPECT_EQ(dom_batches() - before, 1u);
}

// After eight failed batches in a row the operator leaves 63 batches to the row decoder without
// trying the columnar path, then tries the 64th.
TEST(JsonStringToRowColumnar, RetryScheduleAfterEightFailedBatches) {
  const std::string good = R"({"a":1})";
  const std::string bad = R"({"a":1.5})";
  std::vector<StreamElement<std::string>> input;
  for (int i = 0; i < 8; ++i) input.push_back(lines_batch({bad}));
  // The lines have to be good during the pause: with bad ones, a row batch could not tell a
  // skipped attempt from a failed one.
  for (int i = 9; i <= 73; ++i) input.push_back(lines_batch({good}));
  // Batch 74 fails and 75 follows at once. If the count of eight had survived the success at 72,
  // this one failure could start a new pause and 75 would come out as rows.
  input.push_back(lines_batch({bad}));
  input.push_back(lines_batch({good}));
  const auto run = columnar_run({{"schema_columns", "a:i64"}}, std::move(input));
  const auto& batches = run.sink->batches;
  ASSERT_EQ(batches.size(), 75u);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    const int number = static_cast<int>(i) + 1;
    // Batches 9 to 71 go straight to the row decoder; 72 is tried and taken,
    // which resets the count: every later batch is tried again.
    const bool columnar = number >= 72 && number != 74;
    EXPECT_EQ(batches[i].is_columnar(), columnar) << "batch " << number;
  }
  EXPECT_EQ(texts(run.sink->records()).back(), R"(100 {"a":1})");

  // Declared columns the columnar decoders cannot serve: every batch is the
  // row decoder's, and no failure is counted.
  for (const std::string schema : {"v:list_f32", "__row_kind:str;a:i64", "a:i64;a:i64", "a\\b:i64"}) {
    const auto op = make_json_string_to_row_columnar(params({{"schema_columns", schema}}));
    // The cast is unchecked, so it holds only while the factory returns this operator class.
    EXPECT_FALSE(std::static_pointer_cast<sql::JsonStringToRowColumnarOperator>(op)->columnar_eligible()) << schema;
  }
  const auto ineligible = columnar_run({{"schema_columns", "v:list_f32"}}, {lines_batch({R"({"v":[1.5]})"})});
  EXPECT_FALSE(ineligible.sink->batches.at(0).is_columnar());
  EXPECT_EQ(texts(ineligible.sink->records()), std::vector<std::string>{R"(100 {"v":[1.5]})"});
}

// Goes through the registry instead of calling the factory, so the registered name and the type of
// the returned handle are tested too.
TEST(JsonStringToRowColumnar, RunsByItsRegisteredNameAndPassesControlElements) {
  rivul::testing::install_sql_once();
  std::vector<StreamElement<std::string>> input;
  input.push_back(Watermark{7, true});
  input.push_back(lines_batch({R"({"a":1})"}));
  const auto run = run_graph<std::string, sql::Row>(
      std::move(input), [](Dag& dag, StageHandle<std::string> h, std::vector<std::uint64_t>&) {
        auto builder = cluster::DagBuilderRegistry::default_instance().find("json_string_to_row_columnar");
        if (!builder) throw std::runtime_error("json_string_to_row_columnar is not registered");
        // The cast throws std::bad_any_cast unless the handle holds exactly a
        // StageHandle<sql::Row>.
        return std::any_cast<StageHandle<sql::Row>>(
            (*builder)(dag, {h}, params({{"schema_columns", "a:i64"}})).handle);
      });
  // The watermark must stay ahead of the data and keep its idle flag.
  EXPECT_EQ(run.sink->log, (std::vector<std::string>{"watermark:7:idle", "data"}));
  ASSERT_TRUE(run.sink->batches.at(0).is_columnar());
  EXPECT_EQ(texts(run.sink->records()), std::vector<std::string>{R"(100 {"a":1})"});
}

}  // namespace
}  // namespace rivul::sql_ops
