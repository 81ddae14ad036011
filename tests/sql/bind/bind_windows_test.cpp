// Calls with OVER bound from SQL text: running OVER aggregates, last-N
// aggregates per key, ranking, and the per-key top-N a filtered rank becomes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columnar/type.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

// Binds SQL with OVER calls and checks the plan nodes or refusals that come out. The fixture adds
// ev, which declares ts as its event-time column, while the tests also read t, which has no such
// column; the pair lets them reach both running OVER aggregates and last-N aggregates. A test
// binds text, casts the node to the expected type and reads its fields. The cast is by reference,
// so a plan of another kind throws std::bad_cast and fails the test at once.
class WindowBinding : public BindFixture {
 protected:
  WindowBinding() {
    // The column types matter to the tests: an integer, a float, a decimal and a string let
    // OverOutputNamesAndTypes see which results widen, while ts is the one column an OVER
    // aggregate on ev may order by.
    add_tables(
        "CREATE TABLE ev (k BIGINT, v INT, f REAL, d DECIMAL(10, 2), s VARCHAR, ts BIGINT) "
        "WITH (event_time_column = 'ts');");
  }

  // Returns the output by value because callers pass a temporary plan, as in
  // only_output(bind(sql)); a reference into its outputs would dangle once that expression ends.
  OverOutput only_output(const PlanPtr& plan) {
    const auto& over = dynamic_cast<const LogicalOverAggregate&>(*plan);
    // A non-fatal check, since gtest's ASSERT macros work only in functions returning void. With
    // no outputs, at(0) below throws and still ends the test.
    EXPECT_EQ(over.outputs.size(), 1u);
    return over.outputs.at(0);
  }
};

TEST_F(WindowBinding, OverAggregateAppendsRunningValuesToEveryRow) {
  // The item has no alias, so its output name is built from function and column, sum_v, and the
  // column lands after the six of ev.
  const PlanPtr plan = bind("SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts) FROM ev WHERE v > 0");
  const auto& over = dynamic_cast<const LogicalOverAggregate&>(*plan);
  EXPECT_EQ(over.partition_keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(over.order_column, "ts");
  EXPECT_EQ(plan->schema()->field_names(), (std::vector<std::string>{"k", "v", "f", "d", "s", "ts", "sum_v"}));
  const OverOutput& out = over.outputs.at(0);
  EXPECT_EQ(out.fn, "sum");
  EXPECT_EQ(out.input_column, "v");
  // Without a frame clause the mode is 0 and the start 0. OverFramesAndLagOffsets sees mode 1 for
  // ROWS and mode 2 for RANGE.
  EXPECT_EQ(out.frame_mode, 0);
  EXPECT_EQ(out.frame_start, 0);
  // sum takes no offset, yet the field reads 1, not 0; 0 is a value that LAG itself refuses.
  EXPECT_EQ(out.lag_offset, 1);
  // The INT input widens: v is int32, its running sum int64.
  EXPECT_EQ(out.type->ToString(), "int64");
  // The filter sits below: rows it drops enter no running value.
  const auto& filter = dynamic_cast<const LogicalFilter&>(*over.input);
  // The predicate is compared as exact JSON text, so a change in key order or spacing fails here
  // even if the meaning stays the same.
  EXPECT_EQ(filter.predicate, R"({"col":"v","literal":0,"op":"gt"})");
  EXPECT_EQ(filter.input->kind(), "Scan");

  // Without PARTITION BY there are no keys; several stars add nothing.
  const PlanPtr global = bind("SELECT *, ev.*, count(*) OVER (ORDER BY ts) AS n FROM ev");
  EXPECT_TRUE(dynamic_cast<const LogicalOverAggregate&>(*global).partition_keys.empty());
  // Six columns of ev plus n make 7. If ev.* were expanded again beside the first star there would
  // be 13.
  EXPECT_EQ(global->schema()->num_fields(), 7);
}

// Pins the default name and the result type of each function in turn. Default names join function
// and column with an underscore, and count(*) becomes count_star. The names are part of the plan's
// schema, so changing the rule changes what queries above can refer to.
TEST_F(WindowBinding, OverOutputNamesAndTypes) {
  struct Case {
    const char* item;
    const char* name;
    const char* type;
  };
  // sum widens INT to int64 and REAL to double but leaves DECIMAL(10, 2) as it is, while min,
  // first_value and lag keep their input's type. avg of an integer is a double, and array_agg
  // keeps int32 as its item type.
  const Case cases[] = {
      {"count(*)", "count_star", "int64"},
      {"count(v)", "count_v", "int64"},
      {"sum(v)", "sum_v", "int64"},
      {"sum(f)", "sum_f", "double"},
      {"sum(d)", "sum_d", "decimal128(10, 2)"},
      {"avg(v)", "avg_v", "double"},
      {"min(s)", "min_s", "string"},
      {"array_agg(v)", "array_agg_v", "list<item: int32>"},
      {"listagg(s)", "listagg_s", "string"},
      {"first_value(d)", "first_value_d", "decimal128(10, 2)"},
      {"lag(s)", "lag_s", "string"},
  };
  for (const auto& c : cases) {
    // The window is the same for each case, so a difference in name or type can come only from the
    // function call.
    const std::string sql = std::string("SELECT *, ") + c.item + " OVER (PARTITION BY k ORDER BY ts) FROM ev";
    // Adds the statement to a failure message; without it a failed check in the loop would not
    // tell which case it came from.
    SCOPED_TRACE(sql);
    const OverOutput out = only_output(bind(sql));
    EXPECT_EQ(out.name, c.name);
    EXPECT_EQ(out.type->ToString(), c.type);
  }
}

TEST_F(WindowBinding, OverFramesAndLagOffsets) {
  // The frame start counts the rows before the current one, so 5 PRECEDING AND CURRENT ROW covers
  // up to six rows and is stored as 5.
  const OverOutput rows =
      only_output(bind("SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 5 PRECEDING AND CURRENT ROW) "
                       "FROM ev"));
  EXPECT_EQ(rows.frame_mode, 1);
  EXPECT_EQ(rows.frame_start, 5);
  const OverOutput range = only_output(
      bind("SELECT *, max(v) OVER (PARTITION BY k ORDER BY ts RANGE BETWEEN INTERVAL '10' SECOND PRECEDING AND "
           "CURRENT ROW) FROM ev"));
  EXPECT_EQ(range.frame_mode, 2);
  // An interval bound is stored in milliseconds: 10 seconds * 1000 = 10000. A ROWS bound in the
  // same field is a row count, so frame_start means nothing without frame_mode.
  EXPECT_EQ(range.frame_start, 10000);
  EXPECT_EQ(only_output(bind("SELECT *, lag(v, 2) OVER (PARTITION BY k ORDER BY ts) FROM ev")).lag_offset, 2);

  // One window, each item with its own frame.
  const PlanPtr two = bind(
      "SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts) AS total, "
      "avg(v) OVER (PARTITION BY ev.k ORDER BY ts ROWS BETWEEN 3 PRECEDING AND CURRENT ROW) AS recent FROM ev");
  // One item partitions by k and the other by ev.k. Both name the same column, so they count as
  // one window and share a node; OverRefusals shows that k and s together do not.
  const auto& over = dynamic_cast<const LogicalOverAggregate&>(*two);
  // Must be fatal: the lines below index the vector without a bounds check.
  ASSERT_EQ(over.outputs.size(), 2u);
  // The frame belongs to the output, not to the node, so a default frame and a bounded one can
  // stand side by side.
  EXPECT_EQ(over.outputs[0].frame_mode, 0);
  EXPECT_EQ(over.outputs[1].frame_mode, 1);
  EXPECT_EQ(over.outputs[1].frame_start, 3);
}

// Walks through the rules of the OVER binder. Most rows change one thing in a statement that would
// otherwise bind, so the expected message shows which rule stopped it. The row with sum and rank
// shows that a ranking call cannot join an aggregate, though rank alone binds in
// RankingAddsOneColumnToEveryRow.
TEST_F(WindowBinding, OverRefusals) {
  // Kept in a named local so that it lives through the checks below. The wavg row expects the
  // message for a UDAF, not the general "unsupported window function" that upper gets.
  const ScopedUdaf udaf("wavg");
  check_refusals({
      {"SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts) FROM t",
       "OVER aggregate requires the source table to declare event_time_column", "sum"},
      {"SELECT *, sum(v) OVER (PARTITION BY k ORDER BY v) FROM ev",
       "OVER aggregate ORDER BY column must be the source event_time_column ('ts')", "sum"},
      {"SELECT sum(v) OVER (PARTITION BY k ORDER BY ts) FROM ev",
       "OVER aggregates require a `SELECT *, agg() OVER (...)` shape", "sum"},
      {"SELECT *, k, sum(v) OVER (PARTITION BY k ORDER BY ts) FROM ev",
       "SELECT items beyond OVER aggregates must be `SELECT *`", "k, sum"},
      {"SELECT *, sum(v) OVER (ORDER BY ts) FROM ev GROUP BY k",
       "OVER aggregates are incompatible with GROUP BY / HAVING", "sum"},
      {"SELECT *, sum(v) OVER (ORDER BY ts) FROM ev LIMIT 5",
       "OVER aggregates must appear in a `SELECT *, ...` shape (no DISTINCT / ORDER BY / LIMIT on this level)", "sum"},
      {"SELECT *, sum(v) OVER (ORDER BY ts DESC) FROM ev", "OVER aggregate ORDER BY must be ascending (event-time order)",
       "sum"},
      {"SELECT *, sum(v) OVER (ORDER BY ts, k) FROM ev", "OVER aggregate requires ORDER BY on a single event-time column",
       "sum"},
      {"SELECT *, sum(v) OVER (PARTITION BY k + 1 ORDER BY ts) FROM ev", "PARTITION BY entry must be a column reference",
       "sum"},
      {"SELECT *, lag(v, 0) OVER (ORDER BY ts) FROM ev", "LAG offset must be >= 1", "lag"},
      {"SELECT *, lag(v, 1, 0) OVER (ORDER BY ts) FROM ev", "LAG takes at most 2 arguments", "lag"},
      {"SELECT *, lag(v, 'x') OVER (ORDER BY ts) FROM ev", "LAG offset must be an integer literal", "lag"},
      {"SELECT *, lag(v + 1) OVER (ORDER BY ts) FROM ev", "LAG requires a column argument", "lag"},
      {"SELECT *, first_value(v) OVER (ORDER BY ts ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) FROM ev",
       "bounded window frames (ROWS/RANGE) are not supported for first_value; use the default frame", "first_value"},
      {"SELECT *, last_value(v) OVER (ORDER BY ts RANGE BETWEEN 5 PRECEDING AND CURRENT ROW) FROM ev",
       "bounded window frames (ROWS/RANGE) are not supported for last_value; use the default frame", "last_value"},
      {"SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts), max(v) OVER (PARTITION BY s ORDER BY ts) FROM ev",
       "all OVER aggregates in a SELECT must share one PARTITION BY / ORDER BY window", "max"},
      {"SELECT *, lead(v) OVER (ORDER BY ts) FROM ev",
       "lead over an unbounded stream is not supported (needs look-ahead or the full partition)", "lead"},
      {"SELECT *, ntile(4) OVER (ORDER BY ts) FROM ev",
       "ntile over an unbounded stream is not supported (needs look-ahead or the full partition)", "ntile"},
      {"SELECT *, sum(DISTINCT v) OVER (ORDER BY ts) FROM ev", "DISTINCT is not supported inside an OVER aggregate",
       "sum"},
      {"SELECT *, upper(s) OVER (ORDER BY ts) FROM ev", "unsupported window function in OVER: upper", "upper"},
      {"SELECT *, sum(v) OVER (ORDER BY ts), rank() OVER (ORDER BY ts) FROM ev",
       "unsupported window function in OVER: rank", "rank"},
      {"SELECT *, wavg(v) OVER (ORDER BY ts) FROM ev",
       "UDAF 'wavg' is not supported in an OVER window; use it in GROUP BY or a TUMBLE/HOP/CUMULATE/SESSION window",
       "wavg"},
      {"SELECT *, string_agg(s, ';') OVER (ORDER BY ts) FROM ev", "string_agg OVER requires a single column argument",
       "string_agg"},
      // Qualifiers: the table's name and its alias read its own columns.
      {"SELECT *, sum(x.v) OVER (ORDER BY ts) FROM ev", "unknown table qualifier: x", "x.v"},
      {"SELECT *, sum(a.b.v) OVER (ORDER BY ts) FROM ev", "schema-qualified column references not supported", "a.b.v"},
  });
  // The qualifier is used to find the column and then dropped: e.v is stored as plain v, the name
  // the input's schema has.
  EXPECT_EQ(only_output(bind("SELECT *, sum(e.v) OVER (ORDER BY e.ts) FROM ev AS e")).input_column, "v");
  EXPECT_EQ(only_output(bind("SELECT *, sum(ev.v) OVER (ORDER BY ts) FROM ev AS e")).input_column, "v");
}

// On t, which has no event-time column, ROWS frames over a partition give a LastNAgg node. Its
// output holds the key and the aggregates only, where an OVER aggregate keeps each source column
// and appends to them.
TEST_F(WindowBinding, LastNAggregateIsAPerKeyView) {
  // The three items share PARTITION BY and ORDER BY but not the frame: two reach back 2 rows, the
  // count 9.
  const PlanPtr plan = bind(
      "SELECT k, sum(v) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 2 PRECEDING AND CURRENT ROW), "
      "count(*) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 9 PRECEDING AND CURRENT ROW) AS n, "
      "avg(v) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) "
      "FROM t WHERE s = 'x'");
  const auto& last = dynamic_cast<const LogicalLastNAgg&>(*plan);
  EXPECT_EQ(last.partition_keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(last.order_column, "ts");
  // The expected text also pins the column order and types: the key first, then the aggregates as
  // selected, with sum and count as BIGINT, avg as DOUBLE, and the alias n in place of count_star.
  EXPECT_EQ(plan->explain(0),
            "LastNAgg  [k BIGINT, sum_v BIGINT, n BIGINT, avg_v DOUBLE]\n"
            "  Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  // Stops the test here if an output is missing, because the checks below index up to 2 without a
  // bounds check.
  ASSERT_EQ(last.outputs.size(), 3u);
  EXPECT_EQ(last.outputs[0].frame_mode, 1);
  EXPECT_EQ(last.outputs[0].frame_start, 2);
  EXPECT_EQ(last.outputs[1].input_column, "");
  // The count keeps its own frame of 9 next to the 2 of the first output, so the frame is not
  // shared across the node.
  EXPECT_EQ(last.outputs[1].frame_start, 9);
  EXPECT_EQ(last.outputs[2].fn, "avg");

  // The key may be left out, or aliased to its own name.
  EXPECT_EQ(explain("SELECT k AS k, max(v) OVER (PARTITION BY k ORDER BY ts ROWS 3 PRECEDING) FROM t"),
            "LastNAgg  [k BIGINT, max_v INTEGER]\n  Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  // ROWS 3 PRECEDING is the short form of a frame that ends at the current row. With k left out of
  // the SELECT list the schema has min_v alone, although k still partitions the rows.
  EXPECT_EQ(bind("SELECT min(v) OVER (PARTITION BY k ORDER BY ts ROWS 3 PRECEDING) FROM t")->schema()->field_names(),
            (std::vector<std::string>{"min_v"}));
}

// Checks the shape a last-N query must have: a partition, ascending order, a ROWS frame on each
// aggregate, plain key columns and none of the clauses that would regroup or cut the result.
TEST_F(WindowBinding, LastNRefusals) {
  // Unlike in OverRefusals, a UDAF gets no message of its own here: wavg is refused with the same
  // text as stddev, the list of the five allowed functions.
  const ScopedUdaf udaf("wavg");
  // A window that is valid by itself. A statement built with it must therefore fail for the other
  // thing it changes, such as the alias on k or the RANGE frame of a second item.
  const std::string w = " OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 2 PRECEDING AND CURRENT ROW)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT k, sum(v) OVER (ORDER BY ts ROWS 4 PRECEDING) FROM t",
       "last-N window aggregate requires a PARTITION BY (the per-key view key)"},
      {"SELECT k, sum(v) OVER (PARTITION BY k ORDER BY ts DESC ROWS 4 PRECEDING) FROM t",
       "last-N window aggregate ORDER BY must be ascending (the frame keeps the most-recent N)"},
      {"SELECT s, sum(v)" + w + " FROM t", "last-N window aggregate: SELECT column 's' is not a PARTITION BY column"},
      {"SELECT k AS key, sum(v)" + w + " FROM t",
       "last-N window aggregate: aliasing a PARTITION BY column is not supported"},
      {"SELECT *, sum(v)" + w + " FROM t",
       "last-N window aggregate: non-aggregate SELECT items must be the PARTITION BY columns"},
      {"SELECT k, sum(v)" + w + ", max(v) OVER (PARTITION BY k ORDER BY ts RANGE 5 PRECEDING) FROM t",
       "last-N window aggregate requires a ROWS frame (ROWS BETWEEN n PRECEDING AND CURRENT ROW)"},
      {"SELECT k, sum(v)" + w + ", max(v) OVER (PARTITION BY k ORDER BY ts) FROM t",
       "last-N window aggregate requires a ROWS frame (ROWS BETWEEN n PRECEDING AND CURRENT ROW)"},
      {"SELECT k, stddev(v)" + w + " FROM t", "last-N window function must be one of SUM / COUNT / AVG / MIN / MAX: stddev"},
      {"SELECT k, wavg(v)" + w + " FROM t", "last-N window function must be one of SUM / COUNT / AVG / MIN / MAX: wavg"},
      {"SELECT k, sum(DISTINCT v)" + w + " FROM t", "DISTINCT is not supported inside a last-N window aggregate"},
      {"SELECT k, sum(v + 1)" + w + " FROM t", "sum over a last-N window requires a single column argument"},
      {"SELECT k, sum(v)" + w + ", max(v) OVER (PARTITION BY s ORDER BY ts ROWS 2 PRECEDING) FROM t",
       "all last-N window aggregates must share one PARTITION BY / ORDER BY window"},
      {"SELECT k, sum(v)" + w + " FROM t GROUP BY k", "last-N window aggregates are incompatible with GROUP BY / HAVING"},
      {"SELECT DISTINCT k, sum(v)" + w + " FROM t", "last-N window aggregates may not carry DISTINCT / ORDER BY / LIMIT"},
  };
  // Compares messages only; the offset that a Refusal also carries is not checked for these
  // statements.
  for (const auto& [sql, message] : cases) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(bind_refusal(sql).message, message);
  }
}

// Ranking keeps each source column and adds one. It needs an ORDER BY but no partition, and unlike
// an OVER aggregate it accepts any column and either direction.
TEST_F(WindowBinding, RankingAddsOneColumnToEveryRow) {
  // DESC is accepted here, while OverRefusals and LastNRefusals show it turned down for
  // aggregates.
  const PlanPtr plan = bind("SELECT *, ROW_NUMBER() OVER (PARTITION BY k ORDER BY ts DESC) AS r FROM t WHERE v > 1");
  const auto& ranked = dynamic_cast<const LogicalRowNumber&>(*plan);
  EXPECT_EQ(ranked.partition_keys, (std::vector<std::string>{"k"}));
  EXPECT_EQ(ranked.order_keys, (std::vector<std::string>{"ts"}));
  // Runs parallel to order_keys: entry i tells whether key i sorts downwards, so the two vectors
  // must keep the same length and order.
  EXPECT_EQ(ranked.descending, (std::vector<bool>{true}));
  EXPECT_EQ(ranked.output_column, "r");
  EXPECT_EQ(ranked.rank_kind, RankKind::ROW_NUMBER);
  // The filter is below the ranking, so rows with v of 1 or less are gone before ranks are given
  // out and leave no gaps.
  EXPECT_EQ(ranked.input->kind(), "Filter");
  EXPECT_EQ(plan->schema()->field_names(), (std::vector<std::string>{"k", "v", "s", "ts", "r"}));

  const PlanPtr dense = bind("SELECT t.*, dense_rank() OVER (ORDER BY v, s DESC) FROM t");
  const auto& d = dynamic_cast<const LogicalRowNumber&>(*dense);
  // An unnamed rank column is called rn whatever the function is, here for dense_rank.
  EXPECT_EQ(d.output_column, "rn");
  EXPECT_EQ(d.rank_kind, RankKind::DENSE_RANK);
  EXPECT_TRUE(d.partition_keys.empty());
  // v has no direction and counts as ascending, s is DESC, hence false then true.
  EXPECT_EQ(d.descending, (std::vector<bool>{false, true}));
  // ev declares ts as event time, yet ordering by v binds. Ranking is not tied to event time,
  // where sum ordered by v on the same table is refused.
  EXPECT_EQ(dynamic_cast<const LogicalRowNumber&>(*bind("SELECT *, rank() OVER (ORDER BY v) FROM ev")).rank_kind,
            RankKind::RANK);

  // Two rankings are refused even over an identical window, because the node has a single
  // rank_kind and output_column. Keys must be plain columns, so upper(s) and v + 1 fail.
  check_refusals({
      {"SELECT k, ROW_NUMBER() OVER (ORDER BY v) FROM t", "SELECT items beyond ROW_NUMBER() must be `SELECT *`", "k,"},
      {"SELECT *, RANK() OVER (ORDER BY v), DENSE_RANK() OVER (ORDER BY v) FROM t",
       "only one ranking window function per SELECT is supported", "DENSE_RANK"},
      {"SELECT *, ROW_NUMBER() OVER (PARTITION BY k) FROM t",
       "a ranking window function OVER requires a non-empty ORDER BY", "ROW_NUMBER"},
      {"SELECT *, ROW_NUMBER() OVER (ORDER BY v) FROM t LIMIT 10",
       "ROW_NUMBER() must appear as the only window in a SELECT *, ... shape (no DISTINCT / ORDER BY / LIMIT on this "
       "level)",
       "ROW_NUMBER"},
      {"SELECT *, ROW_NUMBER() OVER (ORDER BY v) FROM t GROUP BY k", "ROW_NUMBER() is incompatible with GROUP BY / HAVING",
       "ROW_NUMBER"},
      {"SELECT ROW_NUMBER() OVER (ORDER BY v) FROM t", "ROW_NUMBER() requires `SELECT *, ROW_NUMBER()...` shape",
       "ROW_NUMBER"},
      {"SELECT *, ROW_NUMBER(v) OVER (ORDER BY v) FROM t", "ranking window functions take no arguments", "ROW_NUMBER"},
      {"SELECT *, RANK() OVER (PARTITION BY upper(s) ORDER BY v) FROM t", "PARTITION BY entry must be a column reference",
       "RANK"},
      {"SELECT *, RANK() OVER (ORDER BY v + 1) FROM t", "ORDER BY in OVER must be a column reference", "+ 1"},
      {"SELECT *, RANK() OVER (ORDER BY nope) FROM t", "column not found in t: nope", "nope"},
  });
}

// A ROWS frame goes to the last-N binder only on a table without an event-time column.
TEST_F(WindowBinding, DispatchByFrameAndEventTime) {
  // The same window text is used on both tables, so the node kind that comes back depends on the
  // table and not on the frame.
  const char* frame = "sum(v) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 4 PRECEDING AND CURRENT ROW)";
  EXPECT_EQ(bind(std::string("SELECT k, ") + frame + " FROM t")->kind(), "LastNAgg");
  EXPECT_EQ(bind(std::string("SELECT *, ") + frame + " FROM ev")->kind(), "OverAggregate");
  // RANGE on t does not reach the last-N binder: the message is the OVER aggregate's complaint
  // about event time, not the last-N one about a ROWS frame.
  EXPECT_EQ(bind_refusal("SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts RANGE 4 PRECEDING) FROM t").message,
            "OVER aggregate requires the source table to declare event_time_column");
}

// A bound on the rank in the outer WHERE is folded into a TopNPerKey node, which replaces both the
// ranking and the filter. The test covers which comparisons qualify, what becomes of the rank
// column, and that the consumed WHERE affects no other query level.
TEST_F(WindowBinding, FilteredRankBecomesPerKeyTopN) {
  // The ranking sits in a derived table with its rank aliased rn, so the outer statements can
  // filter on that name.
  const std::string ranked = "(SELECT *, ROW_NUMBER() OVER (PARTITION BY k ORDER BY v DESC) AS rn FROM t) x";
  struct Case {
    std::string where;
    int64_t n;
  };
  // The bound is turned into a row count: rn <= 3 keeps 3 rows per key, rn < 3 excludes rank 3 and
  // keeps 2, and rn = 1 is the same as rn <= 1.
  for (const Case& c : {Case{"rn <= 3", 3}, Case{"rn < 3", 2}, Case{"rn = 1", 1}}) {
    SCOPED_TRACE(c.where);
    const PlanPtr plan = bind("SELECT * FROM " + ranked + " WHERE " + c.where);
    // The WHERE became the top-N: no filter, and no rank column.
    EXPECT_EQ(plan->explain(0),
              "Project  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
              "  TopNPerKey  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
              "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
    // The top-N is the input of the statement's own projection, so it is read one level below the
    // root.
    const auto& top = dynamic_cast<const LogicalTopNPerKey&>(*plan->inputs().at(0));
    EXPECT_EQ(top.n, c.n);
    // Partition, order and direction come from the inner OVER clause; only n comes from the outer
    // WHERE.
    EXPECT_EQ(top.partition_keys, (std::vector<std::string>{"k"}));
    EXPECT_EQ(top.order_keys, (std::vector<std::string>{"v"}));
    EXPECT_EQ(top.descending, (std::vector<bool>{true}));
  }
  // Any other comparison is an ordinary filter over the ranked rows.
  EXPECT_EQ(explain("SELECT * FROM " + ranked + " WHERE rn > 3"),
            "Project  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT, rn BIGINT]\n"
            "  Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT, rn BIGINT]\n"
            "    RowNumber  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT, rn BIGINT]\n"
            "      Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  // A grouped query over the top-N does not apply the consumed WHERE again.
  EXPECT_EQ(explain("SELECT k, count(*) FROM " + ranked + " WHERE rn <= 2 GROUP BY k"),
            "Aggregate  [k BIGINT, count_star BIGINT]\n"
            "  TopNPerKey  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");

  // Kept in a variable so that the bound text and the text searched by offset_of are the same
  // string.
  const std::string rn2 = "SELECT * FROM " + ranked + " WHERE rn = 2";
  const std::string rn0 = "SELECT * FROM " + ranked + " WHERE rn < 1";
  // rn = 2 asks for the second row alone, which a top-N cannot give: n = 2 would return the first
  // row as well.
  EXPECT_EQ(bind_refusal(rn2), (Refusal{"ROW_NUMBER() WHERE rn = N only supports N = 1", offset_of(rn2, "= 2")}));
  // rn < 1 works out to n = 1 - 1 = 0, an empty result for each key, and is refused instead of
  // being planned.
  EXPECT_EQ(bind_refusal(rn0), (Refusal{"ROW_NUMBER() WHERE rn <op> N must yield N >= 1", offset_of(rn0, "< 1")}));
  // The rank column goes away with the ranking, so the outer SELECT list can no longer name rn,
  // although the WHERE of the same statement can.
  EXPECT_EQ(bind_refusal("SELECT rn FROM " + ranked + " WHERE rn <= 3").message, "column not found in x: rn");

  // The mark lasts for its own statement only: the next one applies its WHERE.
  bind("SELECT * FROM " + ranked + " WHERE rn <= 3");
  // The Filter line is what matters: a mark left over from the previous bind would make this WHERE
  // look consumed and the line would vanish.
  EXPECT_EQ(explain("SELECT * FROM t WHERE v > 0"),
            "Project  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "  Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  // The same rule within one statement: the inner WHERE turns into the top-N, while the outer one,
  // a level up, must still appear as a Filter.
  EXPECT_EQ(explain("SELECT * FROM (SELECT * FROM " + ranked + " WHERE rn <= 3) y WHERE v > 0"),
            "Project  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "  Filter  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "    Project  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "      TopNPerKey  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n"
            "        Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
}

}  // namespace
}  // namespace rivul::sql::testing
