// Grouped SELECTs bound from SQL text: GROUP BY with window table functions,
// aggregate outputs, HAVING, and computed expressions over groups with their
// hidden aggregates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columnar/type.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

// Binds grouped SELECT statements written as SQL text and checks the logical plan that results, by
// its printed tree, by casting nodes to their concrete types, or by the exact message when binding
// is refused. The plans fall into two forms: a bare aggregation whose outputs carry the SELECT
// names, and an aggregation with hidden __aggN outputs under a projection that computes the final
// items. Expression arguments add a further projection of __argN columns below the aggregation.
// The tests build on the fixture's tables and on four extra ones whose column names provoke
// collisions.
class GroupBinding : public BindFixture {
 protected:
  // Three of these tables hold names the binder also produces: with_end has a real window_end
  // column, hidden already owns __agg0 and taken already owns __arg0. Renaming those columns would
  // leave the collision tests passing without testing anything.
  GroupBinding() {
    add_tables(
        "CREATE TABLE g (k BIGINT, x INT, y DOUBLE, name VARCHAR, ts BIGINT);"
        "CREATE TABLE with_end (k BIGINT, window_end BIGINT, ts BIGINT, v INT);"
        "CREATE TABLE hidden (k BIGINT, __agg0 INT, v INT);"
        "CREATE TABLE taken (k BIGINT, __arg0 INT, v INT);");
  }

  // Renders each aggregate as output=function(input), so one comparison covers order, naming and
  // input together. count(*) has an empty input column and shows as "count_star=count()". The
  // distinct flag, separator and percentile are left out, so tests that care about them check the
  // fields directly.
  static std::vector<std::string> names(const std::vector<AggregateOutput>& aggregates) {
    std::vector<std::string> out;
    for (const auto& a : aggregates) out.push_back(a.name + "=" + a.fn + "(" + a.input_column + ")");
    return out;
  }

  // The plan, which must be a projection.
  static const LogicalProject& project(const PlanPtr& plan) { return dynamic_cast<const LogicalProject&>(*plan); }
};

TEST_F(GroupBinding, AggregationOutputsFollowTheSelectList) {
  const PlanPtr plan = bind("SELECT k, count(*) FROM t WHERE v > 0 GROUP BY k");
  // Casting to a reference throws std::bad_cast when the root is another node type, so an
  // unexpected plan form ends the test instead of giving a null pointer. The reference points into
  // the plan, so the plan must be kept in a variable while it is used.
  const auto& agg = dynamic_cast<const LogicalAggregate&>(*plan);
  EXPECT_EQ(agg.group_keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(agg.group_key_outputs, (std::vector<std::string>{"k"}));
  EXPECT_EQ(names(agg.aggregates), (std::vector<std::string>{"count_star=count()"}));
  // WHERE runs before grouping, so it sits as a Filter below the aggregation.
  EXPECT_EQ(agg.input->kind(), "Filter");

  // The aggregation emits its columns in SELECT order, not keys first: s comes before kk here. The
  // key is still k in the input; only its output name changes.
  EXPECT_EQ(explain("SELECT sum(v) AS s, k AS kk FROM t GROUP BY k"),
            "Aggregate  [s BIGINT, kk BIGINT]\n  Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  EXPECT_EQ(dynamic_cast<const LogicalAggregate&>(*bind("SELECT k AS kk, sum(v) AS s FROM t GROUP BY k"))
                .group_key_outputs,
            (std::vector<std::string>{"kk"}));

  // Default names use the stored function; STRING_AGG keeps its separator.
  const PlanPtr named = bind(
      "SELECT k, listagg(DISTINCT name, '; '), collect(x), percentile(y, 0.5), count(DISTINCT x) FROM g GROUP BY k");
  const auto& aggregates = dynamic_cast<const LogicalAggregate&>(*named).aggregates;
  // A default name is the stored function name joined to the column, so listagg(name) becomes
  // string_agg_name and collect(x) becomes array_agg_x. The added parentheses around the vector
  // are needed because the preprocessor would otherwise split the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(names(aggregates), (std::vector<std::string>{"string_agg_name=string_agg(name)", "array_agg_x=array_agg(x)",
                                                         "percentile_y=percentile(y)", "count_x=count(x)"}));
  EXPECT_EQ(aggregates[0].separator, "; ");
  EXPECT_TRUE(aggregates[0].distinct);
  // Exact comparison is fine here because 0.5 has an exact binary representation. The constant is
  // stored as a parameter of the aggregate and is not part of its input column.
  EXPECT_EQ(aggregates[2].percentile, 0.5);
  // Field 2 is the array_agg output, after k and string_agg_name; the INT column x gives int32
  // elements.
  EXPECT_EQ(named->schema()->field(2)->type()->ToString(), "list<item: int32>");

  // DISTINCT, then ORDER BY with LIMIT over the aggregation's own columns.
  EXPECT_EQ(explain("SELECT DISTINCT k, max(v) AS m FROM t GROUP BY k ORDER BY m DESC LIMIT 3"),
            "TopN  [k BIGINT, m INTEGER]\n  Distinct  [k BIGINT, m INTEGER]\n    Aggregate  [k BIGINT, m INTEGER]\n"
            "      Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
}

TEST_F(GroupBinding, WindowTableFunctions) {
  struct Case {
    const char* call;
    int32_t kind;
    // All four are in milliseconds. A parameter that the window kind does not use is expected to
    // be 0, not left unset.
    int64_t size, slide, gap, step;
  };
  // Integer and INTERVAL spellings must bind alike: INTERVAL '1' MINUTE equals 60000. HOP takes
  // size then slide, but CUMULATE takes step first, so CUMULATE(ts, 10000, 60000) yields size
  // 60000 and step 10000. A HOP whose slide equals its size stays kind 1 and is not turned into a
  // TUMBLE.
  const Case cases[] = {
      {"TUMBLE(ts, 60000)", 0, 60000, 0, 0, 0},
      {"TUMBLE(ts, INTERVAL '1' MINUTE)", 0, 60000, 0, 0, 0},
      {"HOP(ts, 60000, 10000)", 1, 60000, 10000, 0, 0},
      {"HOP(ts, 60000, 60000)", 1, 60000, 60000, 0, 0},
      {"SESSION(t.ts, INTERVAL '5' SECOND)", 2, 0, 0, 5000, 0},
      {"CUMULATE(ts, 10000, 60000)", 3, 60000, 0, 0, 10000},
  };
  for (const auto& c : cases) {
    const std::string sql =
        std::string("SELECT k, window_start, window_end AS we, count(*) FROM t GROUP BY k, ") + c.call;
    SCOPED_TRACE(sql);
    const PlanPtr plan = bind(sql);
    const auto& agg = dynamic_cast<const LogicalWindowAggregate&>(*plan);
    EXPECT_EQ(agg.window.kind, c.kind);
    // The qualified t.ts in the SESSION row must also end up as plain "ts".
    EXPECT_EQ(agg.window.time_column, "ts");
    EXPECT_EQ(agg.window.size_ms, c.size);
    EXPECT_EQ(agg.window.slide_ms, c.slide);
    EXPECT_EQ(agg.window.gap_ms, c.gap);
    EXPECT_EQ(agg.window.step_ms, c.step);
    // The two bounds are named independently: window_start keeps its own name, while window_end is
    // emitted under its alias.
    EXPECT_EQ(agg.window_start_output, "window_start");
    EXPECT_EQ(agg.window_end_output, "we");
    // Cutting at the first newline keeps just the root node's line, so the check does not depend
    // on what is printed for the scan below.
    EXPECT_EQ(plan->explain(0).substr(0, plan->explain(0).find('\n')),
              "WindowAggregate  [k BIGINT, window_start BIGINT, we BIGINT, count_star BIGINT]");
  }
  // A bound not projected has no output name.
  const PlanPtr bare = bind("SELECT count(*) FROM t GROUP BY TUMBLE(ts, 1000)");
  // An empty output name marks a bound that is not emitted, so code reading this field must handle
  // the empty string.
  EXPECT_EQ(dynamic_cast<const LogicalWindowAggregate&>(*bare).window_start_output, "");
}

TEST_F(GroupBinding, WindowArgumentRefusalsNameTheArgumentOrder) {
  // Each row holds a query, the exact message and a fragment of that query. HOP(ts, 10000, 60000)
  // reads as size 10000 and slide 60000, which breaks slide <= size, and a slide of 0 breaks the
  // lower limit. CUMULATE(ts, 60000, 10000) reads as step 60000 and size 10000, and 10000 is not a
  // multiple of 60000. A gap of 0 and a negative gap are refused with different messages.
  check_refusals({
      {"SELECT count(*) FROM t GROUP BY HOP(ts, 10000, 60000)",
       "HOP needs 0 < slide <= size, got size=10000ms slide=60000ms. Note the argument order is HOP(time, SIZE, "
       "SLIDE); some other streaming SQL dialects take SLIDE before SIZE, so a query ported from one needs them "
       "swapped.",
       "HOP"},
      {"SELECT count(*) FROM t GROUP BY HOP(ts, 60000, 0)",
       "HOP needs 0 < slide <= size, got size=60000ms slide=0ms. Note the argument order is HOP(time, SIZE, SLIDE); "
       "some other streaming SQL dialects take SLIDE before SIZE, so a query ported from one needs them swapped.",
       "HOP"},
      {"SELECT count(*) FROM t GROUP BY CUMULATE(ts, 60000, 10000)",
       "CUMULATE: size must be an integer multiple of step, got step=60000 size=10000. Note the argument order is "
       "CUMULATE(time, STEP, SIZE) - the step comes FIRST, unlike HOP(time, SIZE, SLIDE).",
       "CUMULATE"},
      {"SELECT count(*) FROM t GROUP BY CUMULATE(ts, 0, 60000)", "CUMULATE: step and size must be positive", "CUMULATE"},
      {"SELECT count(*) FROM t GROUP BY CUMULATE(ts, 1000, v)",
       "CUMULATE: size argument must be an integer literal (milliseconds)", "CUMULATE"},
      {"SELECT count(*) FROM t GROUP BY HOP(ts, 1000, '1')",
       "HOP: slide argument must be an integer literal (milliseconds)", "HOP"},
      {"SELECT count(*) FROM t GROUP BY SESSION(ts, 0)", "SESSION: gap must be > 0", "SESSION"},
      {"SELECT count(*) FROM t GROUP BY SESSION(ts, -5)", "session window parameters must be non-negative", "SESSION"},
      {"SELECT count(*) FROM t GROUP BY TUMBLE(ts, 0)", "tumble: size must be > 0", "TUMBLE"},
      {"SELECT count(*) FROM t GROUP BY TUMBLE(ts)", "tumble takes 2 args", "TUMBLE"},
      {"SELECT count(*) FROM t GROUP BY HOP(ts, 1000)", "hop takes 3 args", "HOP"},
      {"SELECT count(*) FROM t GROUP BY TUMBLE(ts + 1, 1000)", "tumble: first argument must be the event-time column",
       "TUMBLE"},
      {"SELECT count(*) FROM t GROUP BY TUMBLE(ts, v)",
       "tumble: second argument must be an integer literal (milliseconds)", "TUMBLE"},
      {"SELECT count(*) FROM t GROUP BY TUMBLE(nope, 1000)", "column not found in t: nope", "nope"},
  });
}

TEST_F(GroupBinding, GroupedShapeRefusals) {
  // Most rows break one rule of the grouped form. GROUP BY without an aggregate is refused here,
  // yet the same query with count(*) in HAVING binds, as a later test shows. Selecting
  // window_start without a window gives a message about window functions, but for with_end, where
  // window_end is a real column, the ordinary "must appear in GROUP BY" message applies.
  check_refusals({
      {"SELECT count(*) FROM t GROUP BY TUMBLE(ts, 1000), HOP(ts, 2000, 1000)",
       "only one window TVF is allowed per GROUP BY", "HOP"},
      {"SELECT count(*) FROM t GROUP BY k + 1", "GROUP BY entries must be column references or window TVFs", "+ 1"},
      {"SELECT count(*) FROM t GROUP BY lower(s)",
       "function calls in GROUP BY must be TUMBLE / HOP / SESSION / CUMULATE, got: lower", "lower"},
      {"SELECT count(*) FROM t", "aggregate functions in SELECT require a GROUP BY clause (streaming semantics)",
       "count"},
      {"SELECT sum(v) + 1 FROM t", "aggregate functions in SELECT require a GROUP BY clause (streaming semantics)",
       "sum"},
      {"SELECT k FROM t GROUP BY t.k", "GROUP BY without aggregate functions in SELECT is not yet supported", "t.k"},
      {"SELECT *, count(*) FROM t GROUP BY k", "SELECT * with GROUP BY is not supported", "*"},
      {"SELECT v, count(*) FROM t GROUP BY k", "column v referenced in SELECT must appear in GROUP BY", "v, count"},
      {"SELECT window_start, count(*) FROM t GROUP BY k",
       "column window_start is only available with a window TVF in GROUP BY (TUMBLE / HOP / SESSION / CUMULATE)",
       "window_start"},
      {"SELECT window_start, window_start AS w2, count(*) FROM t GROUP BY TUMBLE(ts, 1000)",
       "window_start / window_end may each be projected at most once", "window_start,"},
      // A real column named like a bound is an ordinary column, and a window would shadow it.
      {"SELECT window_end, count(*) FROM with_end GROUP BY k",
       "column window_end referenced in SELECT must appear in GROUP BY", "window_end"},
      {"SELECT k, count(*) FROM with_end GROUP BY k, TUMBLE(ts, 1000)",
       "column 'window_end' collides with the synthetic window bound a windowed GROUP BY emits; rename the source "
       "column or use a non-windowed GROUP BY", "TUMBLE"},
      {"SELECT k, sum(DISTINCT v) FROM t GROUP BY k", "DISTINCT is only supported for COUNT, STRING_AGG and ARRAY_AGG",
       "sum"},
      {"SELECT k, max(v, ts) FROM t GROUP BY k", "max takes exactly one argument", "max"},
  });
  // Without a window function there is nothing to collide with, so a source column called
  // window_end can be grouped and selected like any other.
  EXPECT_EQ(explain("SELECT window_end, count(*) FROM with_end GROUP BY window_end"),
            "Aggregate  [window_end BIGINT, count_star BIGINT]\n"
            "  Scan  [k BIGINT, window_end BIGINT, ts BIGINT, v INTEGER]\n");
}

TEST_F(GroupBinding, HavingOverTheSelectedAggregatesKeepsTheAggregation) {
  // Both spellings must produce this one predicate: count(*) is recognised as the selected
  // aggregate and read through its alias c, so no second count is added.
  const char* filter_text = R"({"col":"c","literal":2,"op":"gt"})";
  for (const char* having : {"count(*) > 2", "c > 2"}) {
    const std::string sql = std::string("SELECT k, count(*) AS c FROM t GROUP BY k HAVING ") + having;
    SCOPED_TRACE(sql);
    const PlanPtr plan = bind(sql);
    const auto& filter = dynamic_cast<const LogicalFilter&>(*plan);
    EXPECT_EQ(filter.predicate, filter_text);
    // The filter is the root and sits directly on the aggregation. No projection is needed,
    // because HAVING uses nothing the SELECT list does not already emit.
    EXPECT_EQ(filter.input->kind(), "Aggregate");
  }
  // Keys are read under their output names.
  EXPECT_EQ(dynamic_cast<const LogicalFilter&>(*bind("SELECT k AS kk, max(v) FROM t GROUP BY k HAVING t.k > 5"))
                .predicate,
            R"({"col":"kk","literal":5,"op":"gt"})");
  // In the first row v is neither a key nor aggregated, so it has no single value per group. The
  // fragment "v > 1" picks out the use in HAVING.
  check_refusals({
      {"SELECT k, count(*) FROM t GROUP BY k HAVING v > 1",
       "column 'v' must appear in GROUP BY or be used inside an aggregate function", "v > 1"},
      {"SELECT k, count(*) FROM t GROUP BY k HAVING k > (SELECT max(w) FROM u)",
       "a subquery cannot be used inside an expression of a grouped SELECT or its HAVING", "(SELECT"},
      {"SELECT k, count(*) FROM t GROUP BY k HAVING sum(v) OVER (ORDER BY ts) > 1",
       "window function sum() OVER (...) cannot be used inside an expression of a grouped SELECT; compute it in a "
       "query over the grouped result",
       "sum"},
  });
}

// An aggregate only HAVING needs, or a computed item, gives an aggregation with
// hidden aggregates under a projection.
TEST_F(GroupBinding, GroupedExpressionsCollectHiddenAggregates) {
  // Hidden aggregates are numbered as they are met, SELECT list first and then HAVING: COUNT(*) is
  // __agg0, SUM(x) is __agg1 and AVG(y) is __agg2. Since SUM(x) + 1 needs computing, even the
  // plain COUNT(*) goes under a hidden name.
  const PlanPtr plan = bind("SELECT k, COUNT(*), SUM(x) + 1 AS s FROM g GROUP BY k HAVING AVG(y) > 2");
  // The filter must lie between aggregation and projection: it reads __agg2, which the projection
  // then drops because AVG(y) is not selected.
  EXPECT_EQ(plan->explain(0),
            "Project  [k BIGINT, count_star BIGINT, s BIGINT]\n"
            "  Filter  [k BIGINT, __agg0 BIGINT, __agg1 BIGINT, __agg2 DOUBLE]\n"
            "    Aggregate  [k BIGINT, __agg0 BIGINT, __agg1 BIGINT, __agg2 DOUBLE]\n"
            "      Scan  [k BIGINT, x INTEGER, y DOUBLE, name VARCHAR, ts BIGINT]\n");
  const auto& proj = project(plan);
  // The projection gives __agg0 its public name count_star; the program itself is a bare column
  // reference.
  EXPECT_EQ(proj.outputs.at(1).expr, R"({"col":"__agg0"})");
  EXPECT_EQ(proj.outputs.at(2).expr, R"({"args":[{"col":"__agg1"},{"lit":1}],"op":"add"})");
  const auto& filter = dynamic_cast<const LogicalFilter&>(*proj.input);
  EXPECT_EQ(filter.predicate, R"({"col":"__agg2","literal":2,"op":"gt"})");
  const auto& agg = dynamic_cast<const LogicalAggregate&>(*filter.input);
  EXPECT_EQ(names(agg.aggregates),
            (std::vector<std::string>{"__agg0=count()", "__agg1=sum(x)", "__agg2=avg(y)"}));
  EXPECT_EQ(agg.group_key_outputs, (std::vector<std::string>{"k"}));

  // A GROUP BY whose only aggregate is in HAVING.
  EXPECT_EQ(explain("SELECT k FROM t GROUP BY k HAVING count(*) > 1"),
            "Project  [k BIGINT]\n  Filter  [k BIGINT, __agg0 BIGINT]\n    Aggregate  [k BIGINT, __agg0 BIGINT]\n"
            "      Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");

  // A bare aggregate item lends its name, given or default, to HAVING.
  const PlanPtr by_default = bind("SELECT k, COUNT(*), COUNT(*) * 2 AS c2 FROM t GROUP BY k HAVING count_star > 1");
  // The computed item c2 forces the hidden form, so the name count_star exists only in the
  // projection above. HAVING must therefore be rewritten to read __agg0.
  EXPECT_EQ(dynamic_cast<const LogicalFilter&>(*project(by_default).input).predicate,
            R"({"col":"__agg0","literal":1,"op":"gt"})");

  // One aggregate however often it is written; LISTAGG is STRING_AGG.
  const PlanPtr once = bind("SELECT SUM(x) AS s, SUM(x), SUM(x) + 1, listagg(name) AS l, string_agg(name) FROM g GROUP BY k");
  // An unnamed computed item is called _col plus its position counted from zero, so SUM(x) + 1,
  // the third item, becomes _col2.
  EXPECT_EQ(once->schema()->field_names(),
            (std::vector<std::string>{"s", "sum_x", "_col2", "l", "string_agg_name"}));
  // Five items need just two aggregates: the three uses of SUM(x) share __agg0, and listagg and
  // string_agg share __agg1 since both resolve to the same stored function.
  EXPECT_EQ(names(dynamic_cast<const LogicalAggregate&>(*project(once).input).aggregates),
            (std::vector<std::string>{"__agg0=sum(x)", "__agg1=string_agg(name)"}));

  // A hidden name never shadows a column of the input.
  const PlanPtr shadow = bind("SELECT k, max(v) + 0 FROM hidden GROUP BY k");
  // The table already has an __agg0 column, so numbering skips to __agg1, even though the query
  // never mentions that column.
  EXPECT_EQ(names(dynamic_cast<const LogicalAggregate&>(*project(shadow).input).aggregates),
            (std::vector<std::string>{"__agg1=max(v)"}));

  // Window bounds and keys inside expressions.
  const PlanPtr windowed = bind("SELECT window_start, k, MAX(v) + 0 FROM t GROUP BY TUMBLE(ts, 500), k");
  // In the hidden form the window aggregation emits keys, both bounds and then aggregates,
  // including window_end, which is not selected. The projection restores the SELECT order and
  // drops the rest.
  EXPECT_EQ(windowed->explain(0),
            "Project  [window_start BIGINT, k BIGINT, _col2 BIGINT]\n"
            "  WindowAggregate  [k BIGINT, window_start BIGINT, window_end BIGINT, __agg0 INTEGER]\n"
            "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  // A qualified key loses its table prefix in the output name, so t.k is emitted as k.
  EXPECT_EQ(bind("SELECT t.k, COUNT(*) + 0 FROM t GROUP BY k")->schema()->field_names(),
            (std::vector<std::string>{"k", "_col1"}));
  EXPECT_EQ(bind("SELECT k + 1, COUNT(*) + 0 FROM t GROUP BY k")->schema()->num_fields(), 2);
  // HAVING on a window bound the SELECT list leaves out.
  EXPECT_EQ(bind("SELECT k, count(*) AS c FROM t GROUP BY k, TUMBLE(ts, 1000) HAVING window_end > 5")->kind(),
            "Project");

  // HAVING can read the name of a bare aggregate item but not that of a computed one: s names
  // SUM(x) + 1, so it is looked up as an input column of g and not found. The fragment "s > 1"
  // singles out that use, since s alone also occurs as the alias.
  check_refusals({
      {"SELECT v + 1, COUNT(*) + 0 FROM t GROUP BY k",
       "column 'v' must appear in GROUP BY or be used inside an aggregate function", "v + 1"},
      {"SELECT window_end + 1, count(*) FROM t GROUP BY k",
       "column window_end is only available with a window TVF in GROUP BY (TUMBLE / HOP / SESSION / CUMULATE)",
       "window_end"},
      {"SELECT SUM(x) + 1 AS s, k FROM g GROUP BY k HAVING s > 1", "column not found in g: s", "s > 1"},
      {"SELECT k, count(*) + 1 FROM t GROUP BY k HAVING max(v) OVER (ORDER BY ts) > 1",
       "window function max() OVER (...) cannot be used inside an expression of a grouped SELECT; compute it in a "
       "query over the grouped result",
       "max"},
      {"SELECT k, upper(s) || count(*) FROM t GROUP BY k",
       "column 's' must appear in GROUP BY or be used inside an aggregate function", "s)"},
  });
}

TEST_F(GroupBinding, AggregateArgumentsMayBeExpressionsOfHiddenColumns) {
  // Each expression argument is computed once, below the aggregation, into a
  // hidden column; HAVING and the SELECT list share it. The projection passes
  // on only the columns the aggregation reads.
  const PlanPtr plan = bind(
      "SELECT k, SUM(v * 2) AS doubled, COUNT(DISTINCT lower(s)), SUM(CASE WHEN v > 0 THEN v END) AS positive "
      "FROM t WHERE v <> 3 GROUP BY k HAVING SUM(v * 2) > 10");
  // SUM(v * 2) appears in both SELECT and HAVING but gets one column, __arg0, and one aggregate,
  // doubled. Raw v, s and ts stop at the projection because the aggregation reads none of them.
  // WHERE stays below it, where v is still available. COUNT(DISTINCT lower(s)) has no plain column
  // to be named after, so it falls back to _col2.
  EXPECT_EQ(plan->explain(0),
            "Filter  [k BIGINT, doubled BIGINT, _col2 BIGINT, positive BIGINT]\n"
            "  Aggregate  [k BIGINT, doubled BIGINT, _col2 BIGINT, positive BIGINT]\n"
            "    Project  [k BIGINT, __arg0 BIGINT, __arg1 VARCHAR, __arg2 INTEGER]\n"
            "      Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "        Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  const auto& filter = dynamic_cast<const LogicalFilter&>(*plan);
  const auto& agg = dynamic_cast<const LogicalAggregate&>(*filter.input);
  EXPECT_EQ(names(agg.aggregates), (std::vector<std::string>{"doubled=sum(__arg0)", "_col2=count(__arg1)",
                                                             "positive=sum(__arg2)"}));
  // DISTINCT applies to the computed __arg1 values, so the flag must stay on the aggregate and not
  // move into the projection.
  EXPECT_TRUE(agg.aggregates[1].distinct);
  const auto& hidden = dynamic_cast<const LogicalProject&>(*agg.input);
  std::vector<std::string> programs;
  for (const auto& o : hidden.outputs) programs.push_back(o.name + "=" + o.expr);
  // The group key passes through as a plain column reference. A CASE without ELSE is stored with
  // its branches alone and no entry for the default.
  EXPECT_EQ(programs, (std::vector<std::string>{
                          R"(k={"col":"k"})",
                          R"(__arg0={"args":[{"col":"v"},{"lit":2}],"op":"mul"})",
                          R"(__arg1={"args":[{"col":"s"}],"op":"lower"})",
                          R"(__arg2={"branches":[{"then":{"col":"v"},"when":{"col":"v","literal":0,"op":"gt"}}],)"
                          R"("op":"case"})"}));

  // Computed items over such aggregates, windows, user aggregates and a
  // scalar subquery take the same projection.
  ScopedUdaf udaf("my_udaf");
  struct Shape {
    const char* sql;
    const char* plan;
  };
  // Plain columns keep their names and only expressions become __argN: my_udaf(v, ts / 1000) reads
  // v and __arg0. A window's time column is passed along too, hence ts in the TUMBLE row. In the
  // subquery row the extra projection belongs to the inner aggregation alone. In the last row
  // taken already has __arg0, so the argument becomes __arg1, while __agg0 is free and numbered
  // separately.
  const Shape shapes[] = {
      {"SELECT k, SUM(v + 1) * 2 FROM t GROUP BY k",
       "Project  [k BIGINT, _col1 BIGINT]\n  Aggregate  [k BIGINT, __agg0 BIGINT]\n    Project  [k BIGINT, __arg0 BIGINT]\n"
       "      Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"},
      {"SELECT window_start, MAX(v - 1) AS m FROM t GROUP BY TUMBLE(ts, 1000)",
       "WindowAggregate  [window_start BIGINT, m BIGINT]\n  Project  [ts BIGINT, __arg0 BIGINT]\n"
       "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"},
      {"SELECT k, my_udaf(v, ts / 1000) FROM t GROUP BY k",
       "Aggregate  [k BIGINT, _col1 DOUBLE]\n  Project  [k BIGINT, v INTEGER, __arg0 BIGINT]\n"
       "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"},
      {"SELECT k, percentile(v * 1.5, 0.5) FROM t GROUP BY k",
       "Aggregate  [k BIGINT, _col1 DOUBLE]\n  Project  [k BIGINT, __arg0 DECIMAL(22, 1)]\n"
       "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"},
      {"SELECT k FROM t WHERE v > (SELECT avg(v + 1) FROM t)",
       "Project  [k BIGINT]\n  ScalarBroadcast  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
       "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n    Aggregate  [avg_value DOUBLE]\n"
       "      Project  [__arg0 BIGINT]\n"
       "        Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"},
      // A hidden name never shadows a column of the input.
      {"SELECT k, v + 0 AS w FROM taken GROUP BY k, v HAVING sum(v * 3) > 1",
       "Project  [k BIGINT, w BIGINT]\n  Filter  [k BIGINT, v INTEGER, __agg0 BIGINT]\n"
       "    Aggregate  [k BIGINT, v INTEGER, __agg0 BIGINT]\n"
       "      Project  [k BIGINT, v INTEGER, __arg1 BIGINT]\n"
       "        Scan  [k BIGINT, __arg0 INTEGER, v INTEGER]\n"},
  };
  // The query text is streamed into the assertion so that a failure shows which row it came from.
  for (const auto& shape : shapes) EXPECT_EQ(explain(shape.sql), shape.plan) << shape.sql;

  // The fragment "SUM(v))" marks the inner call of the nested pair, where a shorter "SUM(" would
  // also match the outer one.
  check_refusals({
      {"SELECT k, SUM(SUM(v)) FROM t GROUP BY k", "aggregate calls cannot be nested: sum inside another aggregate's argument",
       "SUM(v))"},
      {"SELECT k, SUM(v + nope) FROM t GROUP BY k", "column not found in t: nope", "nope"},
  });
}

TEST_F(GroupBinding, SessionWindowsNeedMergeableUserAggregates) {
  // The two aggregates differ in the flag: wavg is registered with false and is refused under
  // SESSION for having no merge closure, while wsum is registered with true and binds. An event
  // that falls between two sessions can join them, and their partial results then have to be
  // combined.
  const ScopedUdaf plain("wavg", false);
  const ScopedUdaf mergeable("wsum", true);
  // The empty string stands for a plain GROUP BY k. With the two SELECT lists this gives eight
  // queries, all of which must accept an aggregate that cannot merge.
  for (const char* window : {"", ", TUMBLE(ts, 1000)", ", HOP(ts, 2000, 1000)", ", CUMULATE(ts, 1000, 2000)"}) {
    // The second list is a computed item, so it takes the path with hidden aggregates; the first
    // binds as a bare aggregation.
    for (const char* list : {"k, wavg(v)", "k, wavg(v) + 1"}) {
      const std::string sql = std::string("SELECT ") + list + " FROM t GROUP BY k" + window;
      SCOPED_TRACE(sql);
      EXPECT_NO_THROW(bind(sql));
    }
  }
  EXPECT_NO_THROW(bind("SELECT k, wsum(v, ts) FROM t GROUP BY k, SESSION(ts, 1000)"));
  const std::string simple = "SELECT k, wavg(v) FROM t GROUP BY k, SESSION(ts, 1000)";
  // The reported position is that of the table name in FROM, not of the wavg call or the SESSION
  // window.
  EXPECT_EQ(bind_refusal(simple),
            (Refusal{"UDAF 'wavg' has no merge closure and cannot be used in a SESSION window; register a merge "
                     "closure or use TUMBLE/HOP/CUMULATE/GROUP BY",
                     offset_of(simple, "t GROUP")}));
  // The computed form must give the same message, so the check has to cover hidden aggregates as
  // well as selected ones.
  EXPECT_EQ(bind_refusal("SELECT k, wavg(v) + 1 FROM t GROUP BY k, SESSION(ts, 1000)").message,
            "UDAF 'wavg' has no merge closure and cannot be used in a SESSION window; register a merge closure or use "
            "TUMBLE/HOP/CUMULATE/GROUP BY");
  // Several columns of a user aggregate join into its input and its name.
  const PlanPtr multi = bind("SELECT k, wsum(v, ts) FROM t GROUP BY k");
  const auto& agg = dynamic_cast<const LogicalAggregate&>(*multi);
  // Columns are joined by a comma in input_column but by underscores in the default name, so code
  // that needs the single columns has to split the former.
  EXPECT_EQ(agg.aggregates.at(0).input_column, "v,ts");
  EXPECT_EQ(agg.aggregates.at(0).name, "wsum_v_ts");
  EXPECT_EQ(agg.aggregates.at(0).type->ToString(), "double");
}

}  // namespace
}  // namespace rivul::sql::testing
