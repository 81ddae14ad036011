/*
 * Checks that projecting rows gives the same result whether the input arrives as typed column
 * batches or as single rows. Outputs are described in JSON, turned into an operator by the
 * factory, and run over a small stream into a sink whose records are compared as text, each with
 * its event time in front. Where the columnar path is enabled, the tests also look at the batches
 * themselves, to see that they stayed in columns. Other cases cover arithmetic at the limits of
 * its types, rows whose columns change from one to the next, reuse of compiled expressions, and
 * the factory's error messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/json.h"
#include "runtime/sink_stage.h"
#include "sql_ops/basic/project_row.h"
#include "sql_ops/basic/row_bind_columns.h"
#include "support/orders.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Builds a fresh operator from the JSON text of the outputs. The text is parsed by the factory, so
// malformed JSON throws here and not during the run.
RowOp project(const std::string& outputs) { return make_project_row(params({{"outputs", outputs}})); }

TEST(ProjectRow, ColumnarAndRowInputGiveTheSameRows) {
  struct Case {
    // The JSON array handed over unchanged as the 'outputs' parameter.
    std::string outputs;
    bool columnar;  // whether the columnar path takes such batches
  };
  const Case cases[] = {
      {R"([{"name":"b","expr":{"col":"id"}},{"name":"p","expr":{"col":"price"}}])", true},
      {R"([{"name":"x","expr":{"op":"add","args":[{"col":"price"},{"lit":1}]}}])", true},
      {R"([{"name":"x","expr":{"op":"mul","args":[{"col":"qty"},{"col":"price"}]}},
          {"name":"y","expr":{"op":"neg","args":[{"op":"sub","args":[{"col":"id"},{"lit":0.5}]}]}},
          {"name":"z","expr":{"op":"mod","args":[{"col":"price"},{"lit":4.0}]}},
          {"name":"w","expr":{"op":"div","args":[{"col":"qty"},{"lit":2.0}]}}])",
       true},
      {R"([{"name":"a","expr":{"col":"amount"}},{"name":"a","expr":{"col":"name"}}])", true},
      {"[]", true},
      // Integer arithmetic stays in integers: exact, null on overflow and on
      // a division by zero, as row by row.
      {R"([{"name":"x","expr":{"op":"add","args":[{"col":"id"},{"col":"qty"}]}}])", true},
      {R"([{"name":"x","expr":{"op":"neg","args":[{"col":"id"}]}}])", true},
      {R"([{"name":"x","expr":{"op":"div","args":[{"op":"mul","args":[{"col":"id"},{"lit":908}]},{"lit":1000}]}},
          {"name":"y","expr":{"op":"mul","args":[{"col":"qty"},{"lit":4611686018427387904}]}},
          {"name":"z","expr":{"op":"div","args":[{"col":"id"},{"op":"sub","args":[{"col":"qty"},{"col":"qty"}]}]}},
          {"name":"w","expr":{"op":"mod","args":[{"col":"id"},{"lit":-1}]}},
          {"name":"v","expr":{"op":"mod","args":[{"col":"id"},{"lit":0}]}}])",
       true},
      // Decimals stay exact beside integers and decimal literals, an
      // integer operation below them included; past 38 digits a result is null.
      {R"([{"name":"x","expr":{"op":"mul","args":[{"lit":"\u00010.908"},{"col":"amount"}]}},
          {"name":"y","expr":{"op":"add","args":[{"col":"amount"},{"col":"id"}]}},
          {"name":"z","expr":{"op":"sub","args":[{"col":"qty"},{"col":"amount"}]}},
          {"name":"w","expr":{"op":"neg","args":[{"col":"amount"}]}},
          {"name":"v","expr":{"op":"mul","args":[{"op":"add","args":[{"col":"id"},{"lit":1}]},{"col":"amount"}]}},
          {"name":"o","expr":{"op":"mul","args":[{"col":"id"},{"lit":"\u0001123456789012345678901234567890"}]}}])",
       true},
      // A decimal beside a double, and a decimal quotient, go row by row.
      {R"([{"name":"x","expr":{"op":"mul","args":[{"col":"amount"},{"col":"price"}]}}])", false},
      {R"([{"name":"x","expr":{"op":"div","args":[{"col":"amount"},{"lit":3}]}}])", false},
      // A CASE of predicates giving integer literals, and DATE_FORMAT of an
      // integer time with a literal pattern (by the day, or to the second).
      {R"([{"name":"x","expr":{"op":"case","branches":[
            {"when":{"col":"price","literal":10,"op":"lt"},"then":{"lit":1}},
            {"when":{"args":[{"col":"qty","literal":3,"op":"ge"},{"col":"name","literal":"b","op":"ne"}],"op":"and"},
             "then":{"lit":2}}]}},
          {"name":"y","expr":{"op":"case","branches":[{"when":{"col":"flag","literal":true,"op":"eq"},"then":{"lit":7}}],
                              "else":{"lit":-1}}}])",
       true},
      {R"([{"name":"d","expr":{"op":"date_format","args":[{"col":"id"},{"lit":"yyyy-MM-dd"}]}},
          {"name":"t","expr":{"op":"date_format","args":[{"col":"id"},{"lit":"yyyy-MM-dd HH:mm:ss"}]}}])",
       true},
      // Text and time functions over whole columns, beside literals; CASE
      // over their values giving texts, columns and calls; arithmetic over
      // their values.
      {R"j([{"name":"u","expr":{"op":"upper","args":[{"col":"name"}]}},
          {"name":"l","expr":{"op":"lower","args":[{"col":"name"}]}},
          {"name":"n","expr":{"op":"length","args":[{"col":"name"}]}},
          {"name":"r","expr":{"op":"replace","args":[{"col":"name"},{"lit":"a"},{"lit":"åå"}]}},
          {"name":"s","expr":{"op":"split_index","args":[{"col":"name"},{"lit":"a"},{"lit":1}]}},
          {"name":"e","expr":{"op":"regexp_extract","args":[{"col":"name"},{"lit":"(v|p)(o|p)"},{"lit":2}]}},
          {"name":"h","expr":{"op":"extract","args":[{"lit":"HOUR"},{"col":"id"}]}},
          {"name":"c","expr":{"op":"sub","args":[{"op":"length","args":[{"col":"name"}]},
            {"op":"length","args":[{"op":"replace","args":[{"col":"name"},{"lit":"a"},{"lit":""}]}]}]}}])j",
       true},
      {R"([{"name":"x","expr":{"op":"case","branches":[{"when":{"col":"price","literal":10,"op":"lt"},"then":{"col":"id"}}]}},
          {"name":"y","expr":{"op":"case","branches":[
            {"when":{"col_expr":{"op":"length","args":[{"col":"name"}]},"literal":3,"op":"gt"},
             "then":{"op":"upper","args":[{"col":"name"}]}},
            {"when":{"col":"name","op":"in","values":["b","cherry"]},"then":{"lit":"short"}}],
            "else":{"col":"name"}}}])",
       true},
      // CASE giving numbers: a column's nulls and NaN, literals, no branch
      // (null), the first branch that holds, over doubles and integers.
      {R"([{"name":"x","expr":{"op":"case","branches":[
            {"when":{"col":"qty","literal":3,"op":"ge"},"then":{"col":"price"}},
            {"when":{"col":"flag","literal":true,"op":"eq"},"then":{"lit":2.5}}]}},
          {"name":"y","expr":{"op":"case","branches":[
            {"when":{"col":"price","literal":10,"op":"gt"},"then":{"col":"id"}},
            {"when":{"col":"flag","literal":false,"op":"eq"},"then":{"lit":-3}}],
            "else":{"col":"id"}}}])",
       true},
      // An integer result inside double arithmetic is computed exactly first.
      {R"([{"name":"x","expr":{"op":"mul","args":[{"op":"add","args":[{"col":"id"},{"lit":1}]},{"lit":0.5}]}}])", true},
      // DATE_FORMAT of a 32-bit integer or with a pattern from a column,
      // literals, calls of a form the columns do not take, other functions
      // and missing columns go row by row.
      {R"([{"name":"x","expr":{"op":"split_index","args":[{"col":"name"},{"col":"name"},{"lit":1}]}}])", false},
      {R"([{"name":"x","expr":{"op":"case","branches":[{"when":{"col":"price","literal":10,"op":"lt"},"then":{"lit":1}}],
                              "else":{"col":"name"}}}])",
       false},
      {R"([{"name":"d","expr":{"op":"date_format","args":[{"col":"qty"},{"lit":"yyyy"}]}}])", false},
      {R"([{"name":"d","expr":{"op":"date_format","args":[{"col":"id"},{"col":"name"}]}}])", false},
      {R"([{"name":"x","expr":{"lit":1}}])", false},
      {R"([{"name":"x","expr":{"op":"initcap","args":[{"col":"name"}]}}])", false},
      {R"([{"name":"x","expr":{"col":"nope"}}])", false},
      {R"([{"name":"__row_kind","expr":{"lit":"delete"}},{"name":"k","expr":{"col":"id"}}])", false},
      {R"([{"name":"__source_partition","expr":{"col":"id"}}])", false},
  };
  // The results are compared whatever this says. Only the checks on the form of the batches depend
  // on it.
  const bool columnar_on = rivul::detail::columnar_enabled();
  for (const auto& c : cases) {
    // Each run gets its own operator and its own copy of the input, so nothing compiled or kept by
    // the first can help the second.
    const auto by_columns = run_rows(all_columnar(orders()), {project(c.outputs)});
    const auto by_rows = run_rows(all_rows(orders()), {project(c.outputs)});
    // Stops the test on an error. The message reads errors[0] only when the assertion fails, as
    // streamed text is not evaluated otherwise.
    ASSERT_TRUE(by_columns.errors.empty()) << by_columns.errors[0].second;
    // Guards the comparison below: two runs that both lost rows would still agree with each other.
    EXPECT_EQ(by_columns.sink->records().size(), 7u);
    EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records())) << c.outputs;
    if (columnar_on) {
      // Holds in both directions. A case marked false that starts to come out in columns fails
      // too, so its flag has to change along with the operator.
      EXPECT_EQ(all_batches_columnar(by_columns), c.columnar) << c.outputs;
      if (c.columnar) {
        // Columnar output alone would not show that rows were built on the way, so the count of
        // batches turned into rows must be zero as well.
        EXPECT_EQ(by_columns.materialized, 0u) << c.outputs;
      }
    }
  }
}

TEST(ProjectRow, ColumnsPassAsTheSameArraysAndArithmeticFollowsTheRowRules) {
  // The first array gives the event times and becomes the leading event_time column. Two columns
  // with reserved names come along, though no output below mentions either of them.
  const auto rb = typed_batch(int64s({1, 2, 3}), {{"a", doubles({6.0, 1.0, std::nullopt})},
                                                  {"zero", doubles({0.0, 0.0, 0.0})},
                                                  {"__row_kind", strings({"insert", "delete", "insert"})},
                                                  {"__source_partition", int32s({0, 1, 2})}});
  const auto run = run_rows({columnar(rb)}, {project(R"([{"name":"b","expr":{"col":"a"}},
      {"name":"q","expr":{"op":"div","args":[{"col":"a"},{"col":"zero"}]}}])")});
  ASSERT_EQ(run.sink->batches.size(), 1u);
  const auto records = run.sink->records();
  ASSERT_EQ(records.size(), 3u);
  // 6.0 divided by 0.0 is expected to be NaN, not the infinity that plain floating-point division
  // would give.
  EXPECT_TRUE(std::isnan(records[0].value.find("q")->second.get<double>()));
  // The third a is null, and null wins over the zero divisor: the result is null and not NaN.
  EXPECT_EQ(records[2].value.find("q")->second, config::JsonValue());
  // The kind of each row is carried over without being asked for.
  EXPECT_EQ(records[1].value.find("__row_kind")->second, config::JsonValue("delete"));
  if (rivul::detail::columnar_enabled()) {
    const auto& out = *run.sink->batches[0].arrow;
    // The kind follows the named outputs, and __source_partition is left out. The order of the
    // fields is part of what is checked.
    EXPECT_EQ(out.schema()->ToString(), "event_time: int64\nb: double\nq: double\n__row_kind: string");
    // Compares pointers, not values: the output must share the input's array under its new name,
    // so even an equal copy fails. Column 1 is a in the input and b in the output; column 0 holds
    // the event times.
    EXPECT_EQ(out.column(1), rb->column(1));
    EXPECT_EQ(out.column(0), rb->column(0));
  }
}

TEST(ProjectRow, IntegerArithmeticAtTheEdgesOfInt64GivesTheRowResults) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Row by row the pairs are the smallest int64 with -1, the largest with 1, null with 2, and -7
  // with 0. b is only 32 bits wide, so it must be widened before it meets a.
  const auto rb = typed_batch(int64s({1, 2, 3, 4}), {{"a", int64s({kMin, kMax, std::nullopt, -7})},
                                                     {"b", int32s({-1, 1, 2, 0})}});
  // Names are chosen by operation: q divides, m takes the remainder, s adds, d subtracts and n
  // negates.
  const std::string outputs = R"([{"name":"q","expr":{"op":"div","args":[{"col":"a"},{"col":"b"}]}},
      {"name":"m","expr":{"op":"mod","args":[{"col":"a"},{"col":"b"}]}},
      {"name":"s","expr":{"op":"add","args":[{"col":"a"},{"col":"b"}]}},
      {"name":"d","expr":{"op":"sub","args":[{"col":"a"},{"col":"b"}]}},
      {"name":"n","expr":{"op":"neg","args":[{"col":"a"}]}}])";
  const auto by_columns = run_rows({columnar(rb)}, {project(outputs)});
  const auto by_rows = run_rows(all_rows({rb}), {project(outputs)});
  ASSERT_TRUE(by_columns.errors.empty()) << by_columns.errors[0].second;
  // Spelled out, so that both paths being wrong alike would show. In row 1 the quotient and the
  // negation would be 2^63, which int64 cannot hold, so they are null, while the remainder is 0;
  // C++ leaves that remainder undefined, so it needs a case of its own. In row 2 only the sum
  // overflows. In row 4 the zero divisor nulls q and m and leaves the rest.
  EXPECT_EQ(texts(by_columns.sink->records()),
            (std::vector<std::string>{R"(1 {"d":-9223372036854775807,"m":0,"n":null,"q":null,"s":null})",
                                      R"(2 {"d":9223372036854775806,"m":0,"n":-9223372036854775807,"q":9223372036854775807,"s":null})",
                                      R"(3 {"d":null,"m":null,"n":null,"q":null,"s":null})",
                                      R"(4 {"d":-7,"m":null,"n":7,"q":null,"s":-7})"}));
  EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records()));
  if (rivul::detail::columnar_enabled()) {
    ASSERT_TRUE(all_batches_columnar(by_columns));
    // The fields stand in the order of the outputs, unlike the texts above, which list them by
    // name. All are int64, even those computed with the 32-bit b.
    EXPECT_EQ(by_columns.sink->batches[0].arrow->schema()->ToString(),
              "event_time: int64\nq: int64\nm: int64\ns: int64\nd: int64\nn: int64");
  }
}

TEST(ProjectRow, RowKindAndEmptyBatches) {
  Batch<sql::Row> rows;
  // This row brings its own kind, the next one has none. The output literal "insert" applies only
  // to the latter, so an incoming delete is never turned into an insert.
  rows.records.push_back(record(row_of({{"a", 1}, {"__row_kind", "delete"}}), 5));
  rows.records.push_back(record(row_of({{"a", 2}}), 6));
  const auto run = run_rows({StreamElement<sql::Row>::data(std::move(rows)), StreamElement<sql::Row>::data({})},
                            {project(R"([{"name":"__row_kind","expr":{"lit":"insert"}},{"name":"b","expr":{"col":"a"}},
                                         {"name":"__key","expr":{"col":"a"}}])")});
  // 5 and 6 are the event times given to the records. __key is written like an ordinary column,
  // with the value of a.
  EXPECT_EQ(texts(run.sink->records()), (std::vector<std::string>{R"(5 {"__key":1,"__row_kind":"delete","b":1})",
                                                                  R"(6 {"__key":2,"__row_kind":"insert","b":2})"}));
  EXPECT_EQ(run.sink->batches.size(), 1u);  // the empty batch emits nothing
  // The same rule for a columnar batch without rows, here with an empty list of outputs as well.
  // MakeEmpty returns a result that has to be unwrapped before use.
  auto empty = columnar::RecordBatch::MakeEmpty(orders()[0]->schema());
  EXPECT_TRUE(run_rows({columnar(*empty)}, {project("[]")}).sink->batches.empty());
}

// Rows of one stream that hold their columns at other places, or lack some:
// each output takes the cell of its own row, a column read by several outputs
// reaches each of them, and a missing one reads as null.
TEST(ProjectRow, RowsOfChangingShapesKeepTheirOwnCells) {
  // Gives consecutive event times from the given start, so the second batch starts at 3, after the
  // two rows of the first.
  const auto batch = [](std::vector<sql::Row> rows, std::int64_t time) {
    Batch<sql::Row> b;
    for (auto& r : rows) b.records.push_back(record(std::move(r), time++));
    return StreamElement<sql::Row>::data(std::move(b));
  };
  std::vector<StreamElement<sql::Row>> input;
  // In the second row b stands first, where the row before it held a. An operator that remembered
  // places and not names would hand out b's text as x.
  input.push_back(batch({row_of({{"a", 1}, {"b", "x"}}), row_of({{"b", "y"}, {"c", 2}})}, 1));
  // The shape changes within the batch too: a row kind ahead of a and b, then an extra column
  // behind them, then a and b alone.
  input.push_back(batch({row_of({{"__row_kind", "delete"}, {"a", 3}, {"b", "z"}}),
                         row_of({{"a", 4}, {"b", "w"}, {"z", 0}}), row_of({{"a", 5}, {"b", "v"}})},
                        3));
  // Column b is read by three outputs, once through upper, so a cell moved out for the first would
  // be missing for the others. The output k reads the row kind as if it were an ordinary column.
  const auto run = run_rows(std::move(input), {project(R"([{"name":"x","expr":{"col":"a"}},
      {"name":"b","expr":{"col":"b"}},{"name":"n","expr":{"op":"upper","args":[{"col":"b"}]}},
      {"name":"a2","expr":{"col":"b"}},{"name":"k","expr":{"col":"__row_kind"}}])")});
  ASSERT_TRUE(run.errors.empty()) << run.errors[0].second;
  // Row 2 has no a, so its x is null and not the 1 of the row before. Row 3 shows its kind twice,
  // once carried over and once as k; in the others k is null and no kind appears.
  EXPECT_EQ(texts(run.sink->records()),
            (std::vector<std::string>{
                R"(1 {"a2":"x","b":"x","k":null,"n":"X","x":1})",
                R"(2 {"a2":"y","b":"y","k":null,"n":"Y","x":null})",
                R"(3 {"__row_kind":"delete","a2":"z","b":"z","k":"delete","n":"Z","x":3})",
                R"(4 {"a2":"w","b":"w","k":null,"n":"W","x":4})",
                R"(5 {"a2":"v","b":"v","k":null,"n":"V","x":5})",
            }));
}

// Outputs named as the input columns they carry or replace: a row holding
// just those columns is updated in place, any other shape (an extra or
// missing column, another column in a slot, a row kind) is built as usual.
// The projection reads a missing column as null; the binding leaves it out.
TEST(ProjectRow, ColumnsKeptUnderTheirOwnNamesUpdateRowsOfThatShapeOnly) {
  // Builds the stream anew on each call, since a run takes its input over and three operators need
  // the same rows.
  const auto input = [] {
    std::vector<sql::Row> rows;
    // Exactly a and b, the shape that can be updated in place. The last row has it again, after
    // four that do not, so the operator has to recognise it anew.
    rows.push_back(row_of({{"a", 1}, {"b", "x"}}));
    rows.push_back(row_of({{"a", 2}, {"b", "y"}, {"c", 3}}));
    rows.push_back(row_of({{"b", "z"}}));
    rows.push_back(row_of({{"__row_kind", "delete"}, {"a", 4}, {"b", "w"}}));
    // Has the right number of columns, but c where b would be. Counting columns is not enough to
    // recognise the shape.
    rows.push_back(row_of({{"a", 5}, {"c", 6}}));
    rows.push_back(row_of({{"a", 7}, {"b", "v"}}));
    Batch<sql::Row> b;
    std::int64_t time = 1;
    for (auto& r : rows) b.records.push_back(record(std::move(r), time++));
    std::vector<StreamElement<sql::Row>> elements;
    elements.push_back(StreamElement<sql::Row>::data(std::move(b)));
    return elements;
  };
  // Holds a finished operator, as the cases come from two different factories.
  struct Case {
    const char* what;
    RowOp op;
    std::vector<std::string> expected;
  };
  // Rows 3 and 5 tell the operators apart: for {"a":5,"c":6} the projection gives a null b, the
  // binding gives just a, and both drop c. The outputs are listed as b, a, opposite to the order
  // of the rows, so a match by position alone would swap them. In the second case b is replaced by
  // a computed value under its own name, and upper of a missing b is null.
  const Case cases[] = {
      {"project_row", project(R"([{"name":"b","expr":{"col":"b"}},{"name":"a","expr":{"col":"a"}}])"),
       {R"(1 {"a":1,"b":"x"})", R"(2 {"a":2,"b":"y"})", R"(3 {"a":null,"b":"z"})",
        R"(4 {"__row_kind":"delete","a":4,"b":"w"})", R"(5 {"a":5,"b":null})", R"(6 {"a":7,"b":"v"})"}},
      {"project_row replacing b",
       project(R"([{"name":"b","expr":{"op":"upper","args":[{"col":"b"}]}},{"name":"a","expr":{"col":"a"}}])"),
       {R"(1 {"a":1,"b":"X"})", R"(2 {"a":2,"b":"Y"})", R"(3 {"a":null,"b":"Z"})",
        R"(4 {"__row_kind":"delete","a":4,"b":"W"})", R"(5 {"a":5,"b":null})", R"(6 {"a":7,"b":"V"})"}},
      {"row_bind_columns", make_row_bind_columns(params({{"select_columns", "b,a"}, {"sink_columns", "b,a"}})),
       {R"(1 {"a":1,"b":"x"})", R"(2 {"a":2,"b":"y"})", R"(3 {"b":"z"})", R"(4 {"__row_kind":"delete","a":4,"b":"w"})",
        R"(5 {"a":5})", R"(6 {"a":7,"b":"v"})"}},
  };
  for (const Case& c : cases) {
    // All six rows go through in a single batch, so the two ways of producing a row alternate
    // within one operator.
    const auto run = run_rows(input(), {c.op});
    ASSERT_TRUE(run.errors.empty()) << c.what << ": " << run.errors[0].second;
    EXPECT_EQ(texts(run.sink->records()), c.expected) << c.what;
  }
}

TEST(ProjectRow, CompiledOncePerBatchSchema) {
  const auto rbs = orders();
  // The same columns under a schema that differs from the first only in its metadata.
  const auto tagged = rbs[0]->ReplaceSchemaMetadata(columnar::key_value_metadata({{"k", "v"}}));
  // Built directly and not through the factory, because the test needs the concrete type to read
  // its counter once the run is over.
  auto op = std::make_shared<ColumnarRowProjectOperator>(
      std::vector<ColumnarRowProjectOperator::NamedExpr>{
          {"x", config::parse(R"({"op":"mul","args":[{"col":"price"},{"lit":2}]})")}},
      "project_row");
  const auto run = run_rows({columnar(rbs[0]), columnar(rbs[0]), columnar(tagged), columnar(rbs[1]), columnar(rbs[1])},
                            {op});
  // Three passes of the first batch and two of the second: the repeats must produce their rows
  // even when nothing is compiled for them.
  EXPECT_EQ(run.sink->records().size(), 18u);
  if (rivul::detail::columnar_enabled()) {
    // Five batches and two compilations, so a batch that follows another of its own schema reuses
    // the compiled expressions.
    EXPECT_EQ(op->schema_compilations(), 2u);
  }
}

TEST(ProjectRow, FactoryRefusals) {
  // A null pointer leaves the parameter out altogether, which an empty text cannot express.
  const auto message = [](const std::string* outputs) -> std::string {
    try {
      (void)make_project_row(outputs ? params({{"outputs", *outputs}}) : params({}));
    } catch (const config::ParseError&) {
      // A fixed word in place of the parser's own message, so the expectation does not depend on
      // its wording. This handler comes first so that the general one below cannot take the
      // exception.
      return "parse error";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // Reached only if the factory accepts the input. None of the expected messages is empty, so an
    // acceptance fails the test.
    return "";
  };
  // Valid JSON and a valid output in itself, but not wrapped in an array.
  const std::string object = R"({"name":"a","expr":{"col":"a"}})";
  const std::string no_expr = R"([{"name":"a"}])";
  const std::string not_object = "[1]";
  // Well formed except that the name is a number, so the refusal can only come from the check on
  // the name's type.
  const std::string bad_name = R"([{"name":1,"expr":{"col":"a"}}])";
  const std::string empty, broken = "[";
  // A missing and an empty parameter are refused alike, before parsing; an empty text would
  // otherwise be reported as a parse error.
  EXPECT_EQ(message(nullptr), "project_row: 'outputs' param is required");
  EXPECT_EQ(message(&empty), "project_row: 'outputs' param is required");
  EXPECT_EQ(message(&broken), "parse error");
  EXPECT_EQ(message(&object), "project_row: 'outputs' must be a JSON array");
  // An object without expr and an element that is no object at all share one message.
  EXPECT_EQ(message(&no_expr), "project_row: each output must be {name, expr}");
  EXPECT_EQ(message(&not_object), "project_row: each output must be {name, expr}");
  EXPECT_EQ(message(&bad_name), "project_row: an output's 'name' must be a string");
}

}  // namespace
}  // namespace rivul::sql_ops
