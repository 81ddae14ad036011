/*
 * Runs row filters built from JSON predicates over small batches and checks which rows survive,
 * how many are counted as dropped, and whether the batches stay columnar. Most tests push the same
 * data through a one-stage graph twice, once as columns and once as rows, and require identical
 * output text and drop counts. Expected ids are written by hand for the column run, and the row
 * run is held to them through that equality. One test skips the graph and evaluates compiled
 * programs directly on batches. The checks on staying columnar, and on compilation counts, apply
 * only where columnar execution is enabled, so the tests also hold with it switched off.
 */
#include <gtest/gtest.h>

#include "expr/columnar_expr_program.h"
#include "json/json.h"
#include "runtime/sink_stage.h"
#include "sql_ops/basic/filter_row_predicate.h"
#include "support/orders.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Goes through the factory with the predicate as a text parameter, so it is parsed again on each
// call. The column run and the row run of a comparison therefore each get their own filter.
RowOp filter(const std::string& predicate) { return make_filter_row_predicate(params({{"predicate", predicate}})); }

// An unknown result drops a row just as false does, and negation does not rescue it. Id 4 shows
// this: it is missing both from the case that keeps a true flag or a negative price and from the
// case that negates "flag is true", so its flag comparison must be unknown.
TEST(FilterRowPredicate, KeepsTrueRowsAndCountsFalseAndUnknownOnesOnBothPaths) {
  // The kept ids are listed in input order across all batches, because the comparison below is on
  // ordered vectors. A filter that kept the right rows but reordered them would fail.
  struct Case {
    std::string predicate;
    std::vector<std::int64_t> kept;
  };
  const Case cases[] = {
      // Compiled for whole columns.
      {R"({"op":"gt","col":"price","literal":10})", {kBig, 4}},
      {R"({"op":"and","args":[{"op":"ge","col":"qty","literal":2},{"op":"is_not_null","col":"name"}]})", {1, 5, 6}},
      {R"({"op":"or","args":[{"op":"eq","col":"flag","literal":true},{"op":"lt","col":"price","literal":0}]})",
       {1, 3, 6, kBigLess}},
      {R"({"op":"not","arg":{"op":"eq","col":"flag","literal":true}})", {kBig, 5, kBigLess}},
      {R"({"op":"lt","col":"amount","literal":"\u00011.50"})", {1, 4}},
      {R"({"op":"eq","col":"name","literal":"b"})", {kBig, 5}},
      // Integers compare exactly; a double literal compares as doubles.
      {R"({"op":"eq","col":"id","literal":9007199254740992})", {kBigLess}},
      {R"({"op":"gt","col":"id","literal":9007199254740992})", {kBig}},
      {R"({"op":"eq","col":"id","literal":9007199254740992.0})", {kBig, kBigLess}},
      // Comparisons of calls' values, IN, and a decimal against an integer.
      {R"({"op":"in","col":"id","values":[1,3,99]})", {1, 3}},
      {R"({"op":"gt","col_expr":{"op":"mul","args":[{"col":"price"},{"lit":2}]},"literal":20})", {kBig, 4}},
      {R"({"op":"or","args":[{"op":"gt","col_expr":{"op":"length","args":[{"col":"name"}]},"literal":5},
          {"op":"in","col_expr":{"op":"upper","args":[{"col":"name"}]},"values":["B","APPLE"]}]})",
       {1, kBig, 4, 5, 6, kBigLess}},
      {R"({"op":"lt","col":"amount","literal":2})", {1, 4}},
      // Row by row over the Arrow cells.
      {R"({"op":"like","col":"name","pattern":"a%"})", {1, 4, 6}},
      {R"({"op":"lt","col":"qty","rhs_col":"id"})", {4, 5, 6}},
      {R"({"op":"in","col":"name","values":["b",null]})", {kBig, 5}},
      {R"({"op":"eq","col":"name","literal":1})", {}},
      {R"({"op":"is_null","col":"nope"})", {1, kBig, 3, 4, 5, 6, kBigLess}},
      {R"({"op":"eq","col":"nope","literal":1})", {}},
      {R"({"op":"and","args":[]})", {1, kBig, 3, 4, 5, 6, kBigLess}},
  };
  const bool columnar_on = rivul::detail::columnar_enabled();
  for (const auto& c : cases) {
    const auto by_columns = run_rows(all_columnar(orders()), {filter(c.predicate)});
    const auto by_rows = run_rows(all_rows(orders()), {filter(c.predicate)});
    // The rest of the loop body means nothing after a failed run, so this stops the test. The
    // streamed error text is evaluated only on failure, which is why indexing the first error is
    // sound here.
    ASSERT_TRUE(by_columns.errors.empty()) << by_columns.errors[0].second;
    EXPECT_EQ(ids(by_columns.sink->records()), c.kept) << c.predicate;
    // Compares whole records, not just ids, so a column value altered on one path shows up even
    // when the right rows were kept.
    EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records())) << c.predicate;
    // The seven input rows are either kept or counted, and the graph's single stage gives a single
    // counter. For price above 10, two ids are kept and the counter must read 5.
    EXPECT_EQ(by_columns.dropped, std::vector<std::uint64_t>{7 - c.kept.size()}) << c.predicate;
    EXPECT_EQ(by_rows.dropped, by_columns.dropped) << c.predicate;
    // Holds for the predicates evaluated row by row too: they read the cells in place, so no case
    // may turn its batch into rows or emit rows.
    if (columnar_on) {
      EXPECT_EQ(by_columns.materialized, 0u) << c.predicate;
      EXPECT_TRUE(all_batches_columnar(by_columns)) << c.predicate;
    }
  }
}

// A program over listed rows of a batch gives the whole batch's answer at
// those rows, in any order, and false at every other row; it counts the
// listed rows selected. Every kind of node and column it compiles for.
TEST(FilterRowPredicate, ListedRowsTakeTheWholeBatchsAnswerAndNoOthers) {
  const char* predicates[] = {
      R"({"op":"gt","col":"price","literal":10})",
      R"({"op":"and","args":[{"op":"ge","col":"qty","literal":2},{"op":"is_not_null","col":"name"}]})",
      R"({"op":"or","args":[{"op":"eq","col":"flag","literal":true},{"op":"lt","col":"price","literal":0}]})",
      R"({"op":"not","arg":{"op":"eq","col":"flag","literal":true}})",
      R"({"op":"lt","col":"amount","literal":"\u00011.50"})",
      R"({"op":"lt","col":"amount","literal":2})",
      R"({"op":"eq","col":"name","literal":"b"})",
      R"({"op":"eq","col":"id","literal":9007199254740992})",
      R"({"op":"eq","col":"id","literal":9007199254740992.0})",
      R"({"op":"is_null","col":"qty"})",
      R"({"op":"lt","col":"id","rhs_col":"event_time"})",
  };
  // Some listings are out of order, and some name rows that a shorter batch does not have; those
  // are removed before use.
  const std::vector<std::vector<std::int32_t>> listings = {{0}, {3, 1}, {0, 2, 3}, {2, 1, 0, 3}, {1, 2}};
  std::size_t compiled = 0;
  for (const auto& rb : orders()) {
    for (const char* predicate : predicates) {
      SCOPED_TRACE(predicate);
      // A predicate that does not compile for this batch's schema is skipped, not failed. The
      // count of compiled programs is checked at the end so that skipping cannot quietly empty the
      // test.
      const auto program = operators::ColumnarPredicateProgram::compile(config::parse(predicate), *rb->schema());
      if (!program) continue;
      ++compiled;
      const auto whole = program->evaluate(*rb);
      ASSERT_TRUE(whole);
      const auto& all = static_cast<const columnar::BooleanArray&>(*whole->first);
      // Taken by value because the next step erases from it, and the shared listings must stay
      // intact for the other predicates and batches. On a three-row batch, {3, 1} shrinks to {1}.
      for (std::vector<std::int32_t> rows : listings) {
        std::erase_if(rows, [&](std::int32_t r) { return r >= rb->num_rows(); });
        const auto listed = program->evaluate(*rb, rows);
        ASSERT_TRUE(listed);
        const auto& some = static_cast<const columnar::BooleanArray&>(*listed->first);
        // The answer has one slot per row of the batch, not per listed row, and no nulls. With {3,
        // 1} on a four-row batch, slots 1 and 3 carry the whole batch's answer while 0 and 2 are
        // false.
        ASSERT_EQ(some.length(), rb->num_rows());
        EXPECT_EQ(some.null_count(), 0);
        // Recounted from the whole batch's answer instead of the listed one, so the count returned
        // by the program is checked independently of the array it came with.
        std::int64_t selected = 0;
        for (std::int64_t r = 0; r < rb->num_rows(); ++r) {
          const bool in = std::find(rows.begin(), rows.end(), r) != rows.end();
          EXPECT_EQ(some.Value(r), in && all.Value(r)) << "row " << r;
          selected += in && all.Value(r) ? 1 : 0;
        }
        EXPECT_EQ(listed->second, selected);
      }
    }
  }
  // Counts pairs of batch and predicate, with eleven predicates tried on each batch. If
  // compilation began refusing most of them, the loop above would pass without checking anything,
  // and this bound would fail.
  EXPECT_GE(compiled, 15u);
}

// Two int64 columns, or two timestamp columns of one unit, compare value by
// value over whole columns; a null on either side is unknown. Other pairs of
// columns compare row by row, as the case above shows.
TEST(FilterRowPredicate, TwoColumnsOfOneIntegerTypeCompareOverWholeColumns) {
  // Builds a millisecond timestamp column in which a missing optional becomes a null. Both
  // timestamp columns come from here and so share one unit, which whole-column comparison
  // requires.
  const auto stamps = [](std::initializer_list<std::optional<std::int64_t>> v) {
    columnar::TimestampBuilder builder(columnar::timestamp(columnar::TimeUnit::MILLI));
    for (const auto& x : v) EXPECT_TRUE((x ? builder.Append(*x) : builder.AppendNull()).ok());
    return *builder.Finish();
  };
  const auto rb = typed_batch(int64s({1, 2, 3, 4, 5}), {{"id", int64s({1, 2, 3, 4, 5})},
                                                        {"a", int64s({1, 5, std::nullopt, -7, kBig})},
                                                        {"b", int64s({2, 5, 3, std::nullopt, kBigLess})},
                                                        {"s", stamps({100, 200, 300, std::nullopt, 500})},
                                                        {"t", stamps({100, 150, 400, 400, std::nullopt})}});
  struct Case {
    const char* predicate;
    std::vector<std::int64_t> kept;
  };
  // Rows 3 and 4 have a null on one side of a and b, so not even "ne" keeps them. Row 5 compares
  // two neighbouring large integers that are equal once converted to double, so keeping it under
  // "ne" and "gt" proves an exact integer comparison. For s and t, rows 1 and 2 hold 100 against
  // 100 and 200 against 150, row 3 holds 300 against 400, and rows 4 and 5 are unknown. Negating
  // "lt" therefore gives the same rows as "ge".
  const Case cases[] = {
      {R"({"op":"lt","col":"a","rhs_col":"b"})", {1}},
      {R"({"op":"le","col":"a","rhs_col":"b"})", {1, 2}},
      {R"({"op":"eq","col":"a","rhs_col":"b"})", {2}},
      {R"({"op":"ne","col":"a","rhs_col":"b"})", {1, 5}},
      {R"({"op":"gt","col":"a","rhs_col":"b"})", {5}},
      {R"({"op":"ge","col":"s","rhs_col":"t"})", {1, 2}},
      {R"({"op":"not","arg":{"op":"lt","col":"s","rhs_col":"t"}})", {1, 2}},
  };
  for (const auto& c : cases) {
    const auto by_columns = run_rows({columnar(rb)}, {filter(c.predicate)});
    const auto by_rows = run_rows({row_form(rb)}, {filter(c.predicate)});
    ASSERT_TRUE(by_columns.errors.empty()) << by_columns.errors[0].second;
    EXPECT_EQ(ids(by_columns.sink->records()), c.kept) << c.predicate;
    EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records())) << c.predicate;
    EXPECT_EQ(by_columns.dropped, by_rows.dropped) << c.predicate;
    if (rivul::detail::columnar_enabled()) { EXPECT_EQ(by_columns.materialized, 0u) << c.predicate; }
  }
}

// A batch that loses every row is not forwarded as an empty one, yet its rows are still counted. A
// batch that arrives empty produces no output and adds nothing to the counter.
TEST(FilterRowPredicate, AllNoneAndEmptyBatches) {
  const auto rbs = orders();
  const auto none = run_rows(all_columnar(rbs), {filter(R"({"op":"eq","col":"id","literal":-1})")});
  EXPECT_TRUE(none.sink->batches.empty());
  EXPECT_EQ(none.dropped, std::vector<std::uint64_t>{7});

  const auto all = run_rows(all_columnar(rbs), {filter(R"({"op":"is_not_null","col":"id"})")});
  ASSERT_EQ(all.sink->batches.size(), 2u);
  EXPECT_EQ(all.dropped, std::vector<std::uint64_t>{0});
  // The column pointers are compared, not their contents, so an equal copy of the column would
  // fail.
  if (rivul::detail::columnar_enabled()) {
    // Passed through the filter kernel, which keeps every column as it was.
    EXPECT_EQ(all.sink->batches[0].arrow->column(1), rbs[0]->column(1));
  }

  auto empty = columnar::RecordBatch::MakeEmpty(rbs[0]->schema());
  const auto nothing = run_rows({columnar(*empty)}, {filter(R"({"op":"is_not_null","col":"id"})")});
  EXPECT_TRUE(nothing.sink->batches.empty());
  EXPECT_EQ(nothing.dropped, std::vector<std::uint64_t>{0});
}

TEST(FilterRowPredicate, DecimalTextInATextColumnIsComparedRowByRow) {
  // "\x01" "7" in a utf8 column reads as the decimal 7 in a row.
  const auto rb = typed_batch(int64s({1, 2, 3}), {{"id", int64s({1, 2, 3})}, {"s", strings({"8", "\x01" "7", "6"})}});
  // No expected ids are fixed here; the requirement is that columns and rows agree. Comparing the
  // raw bytes of the column would order the marked value below "65" as text, whereas a row sees a
  // decimal.
  for (const char* predicate : {R"({"op":"gt","col":"s","literal":"65"})", R"({"op":"eq","col":"s","literal":"8"})"}) {
    const auto by_columns = run_rows({columnar(rb)}, {filter(predicate)});
    const auto by_rows = run_rows({row_form(rb)}, {filter(predicate)});
    EXPECT_EQ(texts(by_columns.sink->records()), texts(by_rows.sink->records())) << predicate;
    EXPECT_EQ(by_columns.dropped, by_rows.dropped) << predicate;
  }
}

TEST(FilterRowPredicate, CompiledOncePerBatchSchema) {
  const auto rbs = orders();
  const auto tagged = rbs[0]->ReplaceSchemaMetadata(columnar::key_value_metadata({{"k", "v"}}));
  // Constructed directly instead of through the helper, because the test needs the concrete type
  // to read its compilation counter after the run.
  auto op = std::make_shared<ColumnarRowFilterOperator>(config::parse(R"({"op":"gt","col":"price","literal":10})"),
                                                        "filter_row_predicate");
  const auto run = run_rows({columnar(rbs[0]), columnar(rbs[0]), columnar(tagged), columnar(rbs[1]), columnar(rbs[1])},
                            {op});
  // The first batch passes three times, once with extra schema metadata, and yields two ids each
  // time. The second batch has no price above 10 and adds none.
  EXPECT_EQ(ids(run.sink->records()), (std::vector<std::int64_t>{kBig, 4, kBig, 4, kBig, 4}));
  if (rivul::detail::columnar_enabled()) {
    EXPECT_EQ(op->schema_compilations(), 2u);
  }
}

TEST(FilterRowPredicate, ControlElementsPassInOrderAndFaultsSurface) {
  const auto rbs = orders();
  const auto run = run_rows({columnar(rbs[0]), Watermark{150, true}, CheckpointBarrier{4, false, CheckpointBarrier::Mode::Aligned},
                             columnar(rbs[1])},
                            {filter(R"({"op":"is_not_null","col":"id"})")});
  // Guards the iterator arithmetic below, which would run past the end of a shorter log. Only the
  // first four entries are compared, so later ones are allowed.
  ASSERT_GE(run.sink->log.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(run.sink->log.begin(), run.sink->log.begin() + 4),
            (std::vector<std::string>{"data", "watermark:150:idle", "barrier:4", "data"}));

  // A malformed program fails the stage on its first row, on either path.
  for (bool as_columns : {true, false}) {
    // The text is valid JSON, so the factory accepts it and the fault appears only when a row is
    // evaluated. Text that is not JSON is refused earlier, by the factory itself.
    const auto faulty = run_rows({as_columns ? columnar(rbs[0]) : row_form(rbs[0])}, {filter(R"({"op":5})")});
    ASSERT_EQ(faulty.errors.size(), 1u);
    EXPECT_NE(faulty.errors[0].second.find("json_predicate: 'op' must be a string"), std::string::npos)
        << faulty.errors[0].second;
  }
}

TEST(FilterRowPredicate, FactoryRefusals) {
  // Turns each way the factory can refuse into a string to compare. Parse failures are reduced to
  // one fixed text, so the tests do not depend on the parser's wording, while other runtime errors
  // keep their exact message.
  const auto message = [](const plugin::BuildContext& ctx) -> std::string {
    try {
      (void)make_filter_row_predicate(ctx);
    } catch (const config::ParseError&) {
      return "parse error";
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(message(params({})), "filter_row_predicate: 'predicate' param is required");
  EXPECT_EQ(message(params({{"predicate", ""}})), "filter_row_predicate: 'predicate' param is required");
  EXPECT_EQ(message(params({{"predicate", "{"}})), "parse error");
  // The program is taken as written: an environment reference is not a program.
  EXPECT_EQ(message(params({{"predicate", "env://HOME"}})), "parse error");
}

}  // namespace
}  // namespace rivul::sql_ops
