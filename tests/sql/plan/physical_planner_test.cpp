// The physical planner through its entry point: INSERT statements parsed,
// bound and compiled, or plans built by hand where the binder cannot make the
// shape (a hole left by an optimizer pass, a node kind the planner lacks).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cluster/job_planner.h"
#include "columnar/type.h"
#include "json/json.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "plugin/plugin_impl.h"
#include "plugin/sql_install.h"
#include "sql/front/errors.h"
#include "sql/plan/optimizer.h"
#include "support/bind_fixture.h"
#include "support/plan_fixture.h"

namespace rivul::sql::testing {
namespace {

// GoogleTest builds a new fixture object for each test, so these tables are registered anew every
// time and a test can add tables of its own. The tests choose a channel, a connector or a bounded
// input simply by naming one of the tables below. The helpers that compile a statement, catch a
// refusal or look up an operator come from the base class.
class Planner : public PlanFixture {
 protected:
  Planner() {
    // One string carries many statements. The tables of a single column without format='json'
    // (lines, more_lines, ops, numbers, lines_out) carry text; the tables with two or more columns
    // carry rows. Changing a format or a column count here therefore changes the channel, and with
    // it the operator ids that the tests below spell out.
    ddl("CREATE TABLE events (id BIGINT, user_id BIGINT, amount DECIMAL(10, 2), name VARCHAR, ts BIGINT) WITH ("
        "  connector = 'file', format = 'json', path = '/data/events.jsonl', event_time_column = 'ts');"
        "CREATE TABLE users (id BIGINT, name VARCHAR) WITH (connector = 'file', format = 'json', path = '/u.jsonl');"
        "CREATE TABLE shards (k BIGINT, v BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/data/shards/');"
        "CREATE TABLE parts (k BIGINT, v BIGINT) WITH (connector = 'parquet', prefix = '/data/parts/');"
        "CREATE TABLE stream (k BIGINT, v BIGINT, ts BIGINT) WITH (connector = 'kafka', topic = 'kv');"
        "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', path = '/data/lines.txt');"
        "CREATE TABLE more_lines (line VARCHAR) WITH (connector = 'file', path = '/data/more.txt');"
        "CREATE TABLE ops (op VARCHAR) WITH (connector = 'file', path = '/data/ops.txt');"
        "CREATE TABLE numbers (n BIGINT) WITH (connector = 'file', path = '/data/numbers.txt');"
        "CREATE TABLE lines_out (line VARCHAR) WITH (connector = 'file', path = '/out/lines.txt');"
        "CREATE TABLE kv_out (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '/out/kv.jsonl');"
        "CREATE TABLE kv_log (k BIGINT, v BIGINT) WITH (connector = 'changelog', path = '/out/kv.log');"
        "CREATE TABLE kv_drop (k BIGINT, v BIGINT) WITH (connector = 'blackhole');");
  }
};

// An id is a prefix for the kind of operator and a number from one counter shared by all kinds, so
// adding or removing an operator anywhere in a plan renumbers those after it. Many tests look
// operators up by such ids.
TEST_F(Planner, IdsFollowCreationOrderAndStartAgainInEveryCompilation) {
  const char* sql = "INSERT INTO kv_out SELECT k, v FROM shards WHERE v > 1";
  const auto first = compile(sql);
  // On the row channel a binder, sinkbind_3, stands between the projection and the sink. The text
  // channel has none, which is why its sink further down is snk_3 for a query of the same shape.
  EXPECT_EQ(ids(first), (std::vector<std::string>{"src_0", "filt_1", "proj_2", "sinkbind_3", "snk_4"}));
  // Whole graphs are compared, not just ids: a counter that went on from the first compilation
  // would name the source src_5 here.
  EXPECT_EQ(compile(sql), first);
  // Every operator comes after the ones it reads; the planner sets one
  // parallelism and leaves the rest of each record empty.
  for (const auto& o : first.ops) {
    EXPECT_EQ(o.parallelism, 1u) << o.id;
    EXPECT_TRUE(o.display_name.empty() && o.uid.empty() && o.side_outputs.empty()) << o.id;
    // One sum checks both limits, since two counts that are not negative add up to zero only when
    // each is zero.
    EXPECT_EQ(o.min_parallelism + o.max_parallelism, 0u) << o.id;
  }
  EXPECT_EQ(first.determinism_coverage, "sql-planner");
}

// A table of one column without format='json' carries text lines unless its
// connector takes rows only; a mismatch names the text table and the remedy.
TEST_F(Planner, TheLeftmostScanDecidesTheChannelAndTheSinkMustShareIt) {
  // Three of these tables have one column and no format, yet carry rows because the collect and
  // blackhole connectors take nothing else. line_rows reaches the row channel the other way,
  // through format='json'.
  ddl("CREATE TABLE line_rows (line VARCHAR) WITH (connector = 'file', format = 'json', path = '/out/l.jsonl');"
      "CREATE TABLE one_collect (id BIGINT) WITH (connector = 'collect');"
      "CREATE TABLE names_collect (name VARCHAR) WITH (connector = 'collect');"
      "CREATE TABLE one_drop (name VARCHAR) WITH (connector = 'blackhole');");
  // The first argument is the text table and the second the row table, whichever of them is the
  // source. In the last case below the text table is the sink, lines_out, and the message and the
  // position still point at it.
  const auto mismatch = [](const std::string& text, const std::string& rows) {
    return "source and sink tables must use the same channel (string vs row): table '" + text +
           "' has one column and no format='json', so it carries text lines, while '" + rows +
           "' carries rows; add format='json' to '" + text + "'";
  };
  struct Case {
    const char* sql;
    std::string refusal;  // empty: compiles to a row sink
    // The name the refusal points at; the cases that compile leave it empty and never read it.
    const char* at = "";
  };
  const Case cases[] = {
      {"INSERT INTO one_collect SELECT id FROM events", ""},
      {"INSERT INTO one_drop SELECT name FROM users", ""},
      {"INSERT INTO line_rows SELECT line FROM lines", mismatch("lines", "line_rows"), "lines"},
      {"INSERT INTO names_collect SELECT line FROM lines", mismatch("lines", "names_collect"), "lines"},
      {"INSERT INTO lines_out SELECT name FROM users", mismatch("lines_out", "users"), "lines_out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.refusal.empty()) {
      const auto graph = compile(c.sql);
      // Operators come after the ones they read, so the last one is the sink.
      EXPECT_EQ(graph.ops.back().out_channel, "row");
      continue;
    }
    const std::string sql = c.sql;
    // The name is sought with a blank in front, so that it is found at the start of a word, and
    // the one added steps over that blank. In the line_rows case the blank stands at offset 38 and
    // the table name at 39.
    EXPECT_EQ(refusal(c.sql), (PlanRefusal{c.refusal, offset_of(sql, std::string(" ") + c.at) + 1}));
  }
  EXPECT_EQ(compile("INSERT INTO one_collect SELECT id FROM events").ops.back().type, "collect_sink_row");
  // Two columns without format='json' are rows all the same.
  const auto graph = compile("INSERT INTO kv_out SELECT k, v FROM parts");
  EXPECT_EQ(op(graph, "src_0").type, "parquet_row_source");
  EXPECT_EQ(op(graph, "src_0").out_channel, "row");
  // A schema travels as name:type pairs joined by semicolons, with BIGINT written as i64. The
  // columnar_output parameters checked further down use the same form.
  EXPECT_EQ(param(op(graph, "src_0"), "schema_columns"), "k:i64;v:i64");
}

// Text lines have operators of their own: the source, filter, projection and sink types all differ
// from those of the row channel. The projection still takes a place in the graph, and so a number,
// although it only hands the line on.
TEST_F(Planner, TheStringChannelPassesItsSingleTextColumnThrough) {
  const auto graph = compile("INSERT INTO lines_out SELECT line FROM lines WHERE line LIKE 'a%'");
  ASSERT_EQ(ids(graph), (std::vector<std::string>{"src_0", "filt_1", "proj_2", "snk_3"}));
  EXPECT_EQ(op(graph, "src_0").type, "file_text_source");
  using Params = std::map<std::string, std::string>;
  // The whole parameter map is compared, so an extra parameter fails the test as well. The source
  // is forced to one instance because a text file is read whole.
  EXPECT_EQ(op(graph, "src_0").params, (Params{{"forced_singleton", "true"}, {"path", "/data/lines.txt"}}));
  EXPECT_EQ(op(graph, "filt_1").type, "filter_string_predicate");
  EXPECT_EQ(op(graph, "proj_2").type, "identity_string");
  EXPECT_EQ(op(graph, "proj_2").params, Params{});
  EXPECT_EQ(op(graph, "snk_3").type, "file_text_sink");
  for (const auto& o : graph.ops) EXPECT_EQ(o.out_channel, "string") << o.id;

  // A text column named op is a column like any other.
  EXPECT_EQ(op(compile("INSERT INTO lines_out SELECT op FROM ops"), "proj_1").type, "identity_string");

  const std::string projection_message =
      "string-channel projection must be the single source column; declare format='json' to use multi-column / "
      "expression projections";
  const char* computed = "INSERT INTO lines_out SELECT upper(line) FROM lines";
  // The refusal points at the expression, not at the statement or the table, so the user sees
  // which item has to become a plain column.
  EXPECT_EQ(refusal(computed), (PlanRefusal{projection_message, offset_of(computed, "upper")}));
  // The same refusal for a column named op: the name earns it neither a special pass nor a special
  // error.
  const char* from_op = "INSERT INTO lines_out SELECT upper(op) FROM ops";
  EXPECT_EQ(refusal(from_op), (PlanRefusal{projection_message, offset_of(from_op, "upper")}));

  // Source and sink both carry text here, so the channels agree and the check of the column type
  // is reached. Both tables have a BIGINT column; the refusal names the sink and points at it in
  // the INSERT.
  ddl("CREATE TABLE numbers_out (n BIGINT) WITH (connector = 'file', path = '/out/n.txt');");
  const char* typed = "INSERT INTO numbers_out SELECT n FROM numbers";
  EXPECT_EQ(refusal(typed),
            (PlanRefusal{"string-channel table numbers_out column n must be TEXT/VARCHAR (got BIGINT)",
                         offset_of(typed, "numbers_out")}));
}

TEST_F(Planner, RowOnlyConstructsOverTextAreRefusedWhereTheyStand) {
  struct Case {
    const char* sql;
    const char* message;
    // The text whose offset is the expected position. It is "line FROM" rather than "line" because
    // the shorter word would be found first inside the table name lines_out, at offset 12.
    const char* at;
  };
  // A SELECT stands where its first item does; a table where it is named.
  const Case cases[] = {
      {"INSERT INTO lines_out SELECT DISTINCT line FROM lines", "SELECT DISTINCT requires format='json' Row channel",
       "line FROM"},
      {"INSERT INTO lines_out SELECT line FROM lines LIMIT 3", "LIMIT requires format='json' Row channel", "line FROM"},
      {"INSERT INTO lines_out SELECT line FROM lines ORDER BY line LIMIT 3", "ORDER BY requires format='json' Row channel",
       "line FROM"},
      {"INSERT INTO lines_out SELECT line FROM lines UNION ALL SELECT line FROM more_lines",
       "UNION ALL requires format='json' Row channel", "line FROM"},
      {"INSERT INTO lines_out SELECT a.line FROM lines a JOIN more_lines b ON a.line = b.line",
       "equi-join requires format='json' Row channel on both sides", "a.line"},
      {"INSERT INTO lines_changes SELECT line FROM lines WHERE line NOT IN (SELECT line FROM more_lines)",
       "semi/anti join requires format='json' Row channel on both sides", "line FROM"},
      {"INSERT INTO lines_changes SELECT line FROM lines INTERSECT ALL SELECT line FROM more_lines",
       "set operation requires format='json' Row channel on both sides", "line FROM"},
      {"INSERT INTO lines_out SELECT line FROM nowhere_connector",
       "unknown connector 'ftp' for table nowhere_connector; the nearest known connector is 'http'", "nowhere_connector"},
  };
  // The cases above are only strings until the loop runs, so their tables can still be created
  // here. The NOT IN and INTERSECT ALL cases write to lines_changes, a table that accepts
  // changelogs, and are refused for their channel all the same.
  ddl("CREATE TABLE nowhere_connector (line VARCHAR) WITH (connector = 'ftp');"
      "CREATE TABLE lines_changes (line VARCHAR) WITH (connector = 'file', path = '/out/lines.txt', changelog = "
      "'true');");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(refusal(c.sql), (PlanRefusal{c.message, offset_of(c.sql, c.at)}));
  }
  // A refusal of the sink points at the table the INSERT writes.
  ddl("CREATE TABLE lost_out (line VARCHAR) WITH (connector = 'ftp');");
  // The two leading blanks matter: the table name stands at offset 14 instead of 12, which shows
  // that positions count from the start of the text as given and not from the first word of the
  // statement.
  const char* sink = "  INSERT INTO lost_out SELECT line FROM lines";
  EXPECT_EQ(refusal(sink),
            (PlanRefusal{"unknown connector 'ftp' for table lost_out; the nearest known connector is 'http'",
                         offset_of(sink, "lost_out")}));
}

// A node kind of a later optimizer pass that this planner does not know.
class MysteryNode final : public LogicalPlan {
 public:
  // Takes ownership of the wrapped plan, which must not be null because schema() reads through it.
  explicit MysteryNode(PlanPtr input) : input_(std::move(input)) {}
  // The planner repeats this string in its refusal, so the test below expects the same spelling.
  std::string kind() const override { return "Mystery"; }
  // Passing on the input's schema keeps the column count equal to the sink's. The kind is then the
  // one thing wrong with the plan, and the refusal cannot come from the check of the columns.
  SchemaPtr schema() const override { return input_->schema(); }
  // The pointers are borrowed: the node keeps its child in input_, and they are good only as long
  // as the node lives and its child is not replaced.
  std::vector<LogicalPlan*> inputs() const override { return {input_.get()}; }

 private:
  PlanPtr input_;
};

// These plans are changed or built by hand, so compile is called on the planner directly and the
// exception caught here. The message is part of what is checked, which a bare check for a throw
// would not cover.
TEST_F(Planner, HolesAndUnknownNodesAreRefusedWithoutAGraph) {
  PlanPtr plan = bind_insert("INSERT INTO kv_out SELECT k, v FROM shards WHERE v > 1");
  // The root of a bound INSERT is its sink. The cast is to a reference, so a plan of another shape
  // throws std::bad_cast and fails the test at once instead of handing on a null pointer.
  auto& sink = dynamic_cast<LogicalSink&>(*plan);
  // The projection's filter lost its input halfway through a rewrite.
  auto& filter = dynamic_cast<LogicalFilter&>(*sink.input->inputs().at(0));
  // Destroys the scan and leaves a null two levels below the sink, so the planner has to find the
  // hole while it walks the tree and not just at the root. The message then names the node that
  // holds the hole, the filter.
  filter.input.reset();
  try {
    (void)PhysicalPlanner{}.compile(sink);
    // Reached only when no exception was thrown. The failure is recorded without ending the test,
    // so the plans after it are still tried.
    ADD_FAILURE() << "compiled";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(),
                 "internal planner error: 'Filter' node has a null child (an optimizer pass likely failed "
                 "mid-rewrite); the query cannot be compiled");
  }

  PlanPtr other = bind_insert("INSERT INTO kv_out SELECT k, v FROM shards");
  auto& other_sink = dynamic_cast<LogicalSink&>(*other);
  // The old child moves into the wrapper before the wrapper is stored in its place, so the scan
  // below stays alive under its new parent.
  other_sink.input = std::make_unique<MysteryNode>(std::move(other_sink.input));
  try {
    (void)PhysicalPlanner{}.compile(other_sink);
    ADD_FAILURE() << "compiled";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "PhysicalPlanner: unsupported LogicalPlan kind 'Mystery'");
  }

  // A ranking that nothing filters cannot run.
  ddl("CREATE TABLE ranked (k BIGINT, v BIGINT, ts BIGINT, r BIGINT) WITH (connector = 'blackhole');");
  // The star gives k, v and ts, and r makes four, as many columns as ranked has. The counts agree,
  // so the refusal can only be about the missing filter; it points at the star, the first item of
  // the SELECT.
  const char* ranking = "INSERT INTO ranked SELECT *, ROW_NUMBER() OVER (PARTITION BY k ORDER BY v) AS r FROM shards";
  EXPECT_EQ(refusal(ranking),
            (PlanRefusal{"ROW_NUMBER() OVER must be paired with a 'WHERE rn <= N' filter in an enclosing SELECT",
                         offset_of(ranking, "*,")}));

  // A plan that writes fewer columns than the table has.
  const TableDef* three = nullptr;
  ddl("CREATE TABLE three (a BIGINT, b BIGINT, c BIGINT) WITH (connector = 'blackhole');");
  // Looked up after the DDL, because get_table answers null for a name that is not registered. The
  // sink keeps working with the catalog's own definition, so the catalog has to outlive the plan.
  three = catalog_.get_table("three");
  // The scan goes straight into the sink with no projection between them: parts brings two columns
  // and three declares three.
  LogicalSink short_sink(std::make_unique<LogicalScan>(catalog_.get_table("parts")), three);
  try {
    (void)PhysicalPlanner{}.compile(short_sink);
    ADD_FAILURE() << "compiled";
  } catch (const TranslationError& e) {
    EXPECT_STREQ(e.what(), "INSERT INTO three: the query produces 2 columns but the table declares 3");
  }
}

// The registry is shared by the whole process and other tests compile plans too, so a single
// reading means nothing. Callers take one before the step they test and compare the difference.
std::uint64_t counter_value(const char* name) { return MetricsRegistry::global().counter(name).value(); }

// The same GROUP BY over parts, a bounded table, compiles without the permission in the next test,
// so it is the Kafka source that makes the state here grow without end.
TEST_F(Planner, StateThatOnlyGrowsOverAStreamIsRefusedUnlessTheScriptAllowsIt) {
  const char* sql = "INSERT INTO kv_log SELECT k, count(*) AS v FROM stream GROUP BY k";
  const PlanRefusal refused = refusal(sql);
  // This refusal concerns the plan as a whole, so it carries no position in the text; -1 stands
  // for that.
  EXPECT_EQ(refused.position, -1);
  EXPECT_NE(refused.message.find("Aggregate"), std::string::npos) << refused.message;

  // Both counters are read after the first refusal and right before the permitted compilation, so
  // the differences below belong to that compilation alone.
  const std::uint64_t overrides = counter_value(metrics::name::sql_unbounded_state_overrides_total);
  const std::uint64_t plans = counter_value(metrics::name::sql_physical_plans_total);
  PhysicalPlanner allowing;
  // The permission belongs to this planner object, not to the catalog or the process; the refusal
  // at the end of the test goes through without it.
  allowing.allow_unbounded_state = true;
  const auto graph = compile(sql, allowing);
  // The aggregate is agg_3 here and agg_2 over parts, since the Kafka source puts one more
  // operator in front of the key computation.
  EXPECT_EQ(op(graph, "agg_3").type, "aggregate_row");
  EXPECT_EQ(counter_value(metrics::name::sql_unbounded_state_overrides_total), overrides + 1);
  EXPECT_EQ(counter_value(metrics::name::sql_physical_plans_total), plans + 1);
  // A refused compilation counts no plan.
  (void)refusal(sql);
  EXPECT_EQ(counter_value(metrics::name::sql_physical_plans_total), plans + 1);
}

TEST_F(Planner, AggregatesWhoseRowsReachARetractingConsumerEmitAChangelog) {
  ddl("CREATE TABLE joined (k BIGINT, c BIGINT, name VARCHAR) WITH (connector = 'changelog', path = '/out/j');");
  const auto joined = compile(
      "INSERT INTO joined SELECT a.k, a.c, u.name FROM (SELECT k, count(*) AS c FROM parts WHERE v > 0 GROUP BY k) a "
      "JOIN users u ON a.k = u.id");
  // Without this flag the loop would pass on a graph that has no aggregate at all.
  bool found = false;
  // The aggregate is sought by its type, not its id, because the WHERE and the join's other side
  // add operators whose numbers are of no interest here.
  for (const auto& o : joined.ops) {
    if (o.type != "aggregate_row") continue;
    found = true;
    EXPECT_EQ(param(o, "emit_changelog"), "true");
  }
  EXPECT_TRUE(found);
  // Into a changelog sink the aggregate retracts too; into an upsert table it does not.
  EXPECT_EQ(param(op(compile("INSERT INTO kv_log SELECT k, count(*) AS v FROM parts GROUP BY k"), "agg_2"),
                  "emit_changelog"),
            "true");
  ddl("CREATE TABLE kv_upsert (k BIGINT, v BIGINT) WITH (connector = 'file', path = '/out/u', mode = 'upsert', "
      "primary_key = 'k');");
  // param answers "<absent>" for a key that is not there, so this checks that the parameter is
  // left out and not that it is set to false. An upsert table replaces the row of a key, which is
  // enough to apply an update without its before-row.
  EXPECT_EQ(param(op(compile("INSERT INTO kv_upsert SELECT k, count(*) AS v FROM parts GROUP BY k"), "agg_2"),
                  "emit_changelog"),
            "<absent>");
  // A file table that writes each row with its kind has no key to fold an
  // update by: each update carries its before-row, plain or exactly-once.
  const struct {
    const char* table;
    const char* options;
  } kinded[] = {{"kinds_plain", ""}, {"kinds_exactly_once", ", delivery_guarantee = 'exactly_once'"}};
  for (const auto& sink : kinded) {
    SCOPED_TRACE(sink.table);
    ddl(std::string("CREATE TABLE ") + sink.table +
        " (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '/out/" + sink.table +
        "', changelog = 'true'" + sink.options + ");");
    EXPECT_EQ(param(op(compile(std::string("INSERT INTO ") + sink.table +
                               " SELECT k, count(*) AS v FROM parts GROUP BY k"),
                       "agg_2"),
                    "emit_changelog"),
              "true");
  }
}

// The parameter of each aggregate_row, in graph order, each followed by a blank.
std::string of_each_aggregate(const cluster::JobGraphSpec& graph, const std::string& key) {
  std::string out;
  for (const auto& o : graph.ops) {
    // The blank after each value also marks how many there were: two aggregates give "true true ".
    // A graph without an aggregate gives an empty string, which none of the expectations below is.
    if (o.type == "aggregate_row") out += param(o, key) + " ";
  }
  return out;
}

// The retractions reach their consumer through every operator that passes
// rows with their kinds, and a set operation folds them: each of these
// GROUP BYs sends a changelog, and without one its reader counts every update
// as one more row.
TEST_F(Planner, AChangelogPassesEveryOperatorThatKeepsTheKindsOfItsRows) {
  // kv_topic is a Kafka table that takes row kinds as JSON text, so one more operator stands
  // between the aggregate and the sink. The others serve the prediction case, whose output is the
  // columns of its input followed by the model's score.
  ddl("CREATE TABLE kv_topic (k BIGINT, v BIGINT) WITH (connector = 'kafka', format = 'json', topic = 'out', "
      "changelog = 'true');"
      "CREATE MODEL m INPUT (c BIGINT) OUTPUT (score BIGINT) WITH ('provider' = 'test');"
      "CREATE TABLE scored (k BIGINT, c BIGINT, score BIGINT) WITH (connector = 'changelog', path = '/out/s');");
  // The GROUP BY is the left input of the INTERSECT and the right input of the EXCEPT, so the
  // demand for retractions is followed down both sides of a set operation.
  const struct {
    const char* what;
    const char* sql;
    const char* changelog;  // of each aggregate_row, in graph order
  } cases[] = {
      {"a text sink of kinded rows, behind the rows' JSON text",
       "INSERT INTO kv_topic SELECT k, count(*) AS v FROM parts GROUP BY k", "true "},
      {"INTERSECT", "INSERT INTO kv_drop SELECT k, count(*) AS v FROM parts GROUP BY k INTERSECT SELECT k, v FROM shards",
       "true "},
      {"EXCEPT", "INSERT INTO kv_drop SELECT k, v FROM shards EXCEPT SELECT k, count(*) AS v FROM parts GROUP BY k",
       "true "},
      // The scalar's own aggregate retracts too.
      {"the main rows of a scalar subquery",
       "INSERT INTO kv_log SELECT k, c AS v FROM (SELECT k, count(*) AS c FROM parts GROUP BY k) g "
       "WHERE c > (SELECT count(*) FROM shards)",
       "true true "},
      {"a model's prediction",
       "INSERT INTO scored WITH counts AS (SELECT k, count(*) AS c FROM parts GROUP BY k) "
       "SELECT * FROM ML_PREDICT(TABLE counts, MODEL m, DESCRIPTOR(c))",
       "true "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the joined string checks the number of aggregates as well as their values: the
    // scalar subquery has to show two, one of the main rows and one of the subquery.
    EXPECT_EQ(of_each_aggregate(compile(c.sql), "emit_changelog"), c.changelog);
  }
}

// A GROUP BY whose input never retracts is told so (its min and max then
// keep only their extremes); one over an updating input, or over a table that
// declares the row-kind column, is not.
TEST_F(Planner, AnAggregateIsToldWhenItsInputNeverRetracts) {
  // Rows read from this table may themselves be updates or deletions, as told by __row_kind. A max
  // over them has to be able to take a value back, even though the plan below it is only a scan.
  ddl("CREATE TABLE kinded (k BIGINT, v BIGINT, __row_kind VARCHAR) WITH (connector = 'file', format = 'json', "
      "path = '/k.jsonl');");
  // In the nested case the inner GROUP BY reads a scan and is told so, while the outer one reads
  // the changing counts of the inner one and is not, hence "true <absent> ". A LEFT JOIN over
  // plain scans counts as an updating input too: a row sent without a match is withdrawn once its
  // match arrives.
  const struct {
    const char* what;
    std::string sql;
    std::string insert_only;  // of each aggregate_row, in graph order
  } cases[] = {
      {"over a scan", "INSERT INTO kv_log SELECT k, min(v) AS v FROM parts GROUP BY k", "true "},
      {"over a GROUP BY",
       "INSERT INTO kv_log SELECT c AS k, max(n) AS v FROM (SELECT k, count(*) AS c, max(v) AS n FROM parts GROUP BY "
       "k) a GROUP BY c",
       "true <absent> "},
      {"over a LEFT JOIN",
       "INSERT INTO kv_log SELECT p.k, min(p.v) AS v FROM parts p LEFT JOIN users u ON p.k = u.id GROUP BY p.k",
       "<absent> "},
      {"over an inner join of scans",
       "INSERT INTO kv_log SELECT p.k, min(p.v) AS v FROM parts p JOIN users u ON p.k = u.id GROUP BY p.k", "true "},
      {"over a table with row kinds", "INSERT INTO kv_log SELECT k, max(v) AS v FROM kinded GROUP BY k", "<absent> "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(of_each_aggregate(compile(c.sql), "insert_only"), c.insert_only);
  }
}

// An aggregate reads its input by column name, so an argument that is an expression has to become
// a column first. The projection in front computes it under a generated name, and the aggregate's
// entry refers to that name.
TEST_F(Planner, AnAggregateOfAnExpressionReadsTheColumnAProjectionComputesBeforeIt) {
  const auto graph = compile("INSERT INTO kv_log SELECT k, SUM(CASE WHEN v > 0 THEN v * 2 END) AS v FROM parts GROUP BY k");
  std::string chain;
  // The types in graph order, each followed by a blank. There are two key computations: the first
  // spreads the rows by the group key, the second by the whole bound row for the sink.
  for (const auto& o : graph.ops) chain += o.type + " ";
  // The net changelog keeps each row under the whole row: its input is keyed by it.
  EXPECT_EQ(chain,
            "parquet_row_source project_row row_compute_key aggregate_row row_bind_columns row_compute_key "
            "changelog_net_sink ");
  // k passes through for the grouping, the CASE becomes __arg0, and v itself is dropped because
  // nothing behind the projection reads it. A comparison with a constant holds it under "literal"
  // while arithmetic takes a list of "args", and a CASE without an ELSE has no "else" member.
  EXPECT_EQ(param(op(graph, "proj_1"), "outputs"),
            R"([{"expr":{"col":"k"},"name":"k"},)"
            R"({"expr":{"branches":[{"then":{"args":[{"col":"v"},{"lit":2}],"op":"mul"},)"
            R"("when":{"col":"v","literal":0,"op":"gt"}}],"op":"case"},"name":"__arg0"}])");
  // "name" is the output column of the query and "input_column" the one the projection computed,
  // so v here is the sum and not the column of parts.
  EXPECT_EQ(param(op(graph, "agg_3"), "aggregates"),
            R"([{"distinct":false,"fn":"sum","input_column":"__arg0","name":"v","percentile":0,"separator":""}])");
}

// A count of CASE WHEN c THEN x END (x a column or an integer) takes the CASE
// itself, its columns passed on by the projection in front, which computes
// no column for it; any other CASE, a CASE another aggregate reads as well
// and a count DISTINCT of values of a type it does not take from columns stay
// columns of the projection.
TEST_F(Planner, ACountOfACaseTakesTheCaseAndTheProjectionPassesItsColumns) {
  // Each case names its two aggregates n and d, the columns of counts_log, and gives the exact
  // JSON expected of the projection and of the aggregate. The two belong together: a column the
  // aggregate reads has to be among the projection's outputs.
  const struct {
    const char* what;
    const char* aggregates;
    // In the first case only k and v are passed on and no CASE is computed. In the case shared
    // with a sum the CASE is computed once, as __arg0, and both aggregates read that column.
    const char* outputs;
    // An argument keeps its generated name even when the aggregate takes the CASE itself: the
    // first case has input columns __arg0 and __arg1, though the projection makes neither. In the
    // last case the DISTINCT count reads the computed __arg0 while the plain count, __arg1, brings
    // its CASE along. "values_of" names the column whose values a DISTINCT count tells apart.
    const char* entries;
  } cases[] = {
      {"counts of a literal and of a column, one DISTINCT",
       "COUNT(CASE WHEN v > 0 THEN 1 END) AS n, COUNT(DISTINCT CASE WHEN v > 0 AND k < 5 THEN k END) AS d",
       R"([{"expr":{"col":"k"},"name":"k"},{"expr":{"col":"v"},"name":"v"}])",
       R"([{"distinct":false,"fn":"count","input_case":{"branches":[{"then":{"lit":1},)"
       R"("when":{"col":"v","literal":0,"op":"gt"}}],"op":"case"},"input_column":"__arg0","name":"n",)"
       R"("percentile":0,"separator":""},)"
       R"({"distinct":true,"fn":"count","input_case":{"branches":[{"then":{"col":"k"},"when":{"args":[)"
       R"({"col":"v","literal":0,"op":"gt"},{"col":"k","literal":5,"op":"lt"}],"op":"and"}}],"op":"case"},)"
       R"("input_column":"__arg1","name":"d","percentile":0,"separator":"","values_of":"k"}])"},
      {"a CASE with an ELSE", "COUNT(CASE WHEN v > 0 THEN 1 ELSE 0 END) AS n, COUNT(*) AS d",
       R"([{"expr":{"col":"k"},"name":"k"},{"expr":{"branches":[{"then":{"lit":1},"when":{"col":"v","literal":0,)"
       R"("op":"gt"}}],"else":{"lit":0},"op":"case"},"name":"__arg0"}])",
       R"([{"distinct":false,"fn":"count","input_column":"__arg0","name":"n","percentile":0,"separator":""},)"
       R"({"distinct":false,"fn":"count","input_column":"","name":"d","percentile":0,"separator":""}])"},
      {"a CASE of a computed value", "COUNT(CASE WHEN v > 0 THEN v * 2 END) AS n, COUNT(*) AS d",
       R"([{"expr":{"col":"k"},"name":"k"},{"expr":{"branches":[{"then":{"args":[{"col":"v"},{"lit":2}],"op":"mul"},)"
       R"("when":{"col":"v","literal":0,"op":"gt"}}],"op":"case"},"name":"__arg0"}])",
       R"([{"distinct":false,"fn":"count","input_column":"__arg0","name":"n","percentile":0,"separator":""},)"
       R"({"distinct":false,"fn":"count","input_column":"","name":"d","percentile":0,"separator":""}])"},
      {"a CASE a sum reads too", "COUNT(CASE WHEN v > 0 THEN v END) AS n, SUM(CASE WHEN v > 0 THEN v END) AS d",
       R"([{"expr":{"col":"k"},"name":"k"},{"expr":{"branches":[{"then":{"col":"v"},"when":{"col":"v","literal":0,)"
       R"("op":"gt"}}],"op":"case"},"name":"__arg0"}])",
       R"([{"distinct":false,"fn":"count","input_column":"__arg0","name":"n","percentile":0,"separator":""},)"
       R"({"distinct":false,"fn":"sum","input_column":"__arg0","name":"d","percentile":0,"separator":""}])"},
      {"a count DISTINCT of decimals beside a count of them",
       "COUNT(DISTINCT CASE WHEN v > 0 THEN amount END) AS n, COUNT(CASE WHEN v > 1 THEN amount END) AS d",
       R"([{"expr":{"col":"k"},"name":"k"},{"expr":{"branches":[{"then":{"col":"amount"},"when":{"col":"v",)"
       R"("literal":0,"op":"gt"}}],"op":"case"},"name":"__arg0"},{"expr":{"col":"amount"},"name":"amount"},)"
       R"({"expr":{"col":"v"},"name":"v"}])",
       R"([{"distinct":true,"fn":"count","input_column":"__arg0","name":"n","percentile":0,"separator":"",)"
       R"("values_of":"amount"},{"distinct":false,"fn":"count","input_case":{"branches":[{"then":{"col":"amount"},)"
       R"("when":{"col":"v","literal":1,"op":"gt"}}],"op":"case"},"input_column":"__arg1","name":"d","percentile":0,)"
       R"("separator":""}])"},
  };
  // All three columns of priced can be read by a CASE; amount is a decimal, the type whose
  // DISTINCT count goes through the projection. counts_log gives both aggregates a BIGINT column
  // to land in.
  ddl("CREATE TABLE priced (k BIGINT, v BIGINT, amount DECIMAL(10, 2)) WITH (connector = 'parquet', prefix = '/p/');"
      "CREATE TABLE counts_log (k BIGINT, n BIGINT, d BIGINT) WITH (connector = 'changelog', path = '/out/counts.log');");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto graph = compile(std::string("INSERT INTO counts_log SELECT k, ") + c.aggregates + " FROM priced GROUP BY k");
    // The text is compared exactly, so the order of the outputs counts too: the group key comes
    // first, then what the aggregates need.
    EXPECT_EQ(param(op(graph, "proj_1"), "outputs"), c.outputs);
    EXPECT_EQ(param(op(graph, "agg_3"), "aggregates"), c.entries);
  }
}

// NOT IN is true of no row once the subquery yields a null, so an instance that saw only its share
// of the subquery could let rows through wrongly. That is why the anti join runs as one, and the
// operators behind it inherit this until a key spreads the rows again.
TEST_F(Planner, SingletonsCarryDownstreamUntilTheInputIsKeyedAgain) {
  ddl("CREATE TABLE kept (k BIGINT, v BIGINT) WITH (connector = 'changelog', path = '/out/kept');");
  auto graph = compile(
      "INSERT INTO kept SELECT k, count(*) AS v FROM (SELECT k, v FROM parts WHERE k NOT IN (SELECT k FROM shards)) x "
      "GROUP BY k");
  // Raises the graph's operators in place from the planner's parallelism of 1 to 4, except those
  // marked as forced singletons. The graph is not const for this reason.
  cluster::apply_job_parallelism(graph, 4);
  std::vector<std::string> single;
  for (const auto& o : graph.ops) {
    if (o.is_forced_singleton()) single.push_back(o.type);
    EXPECT_EQ(o.parallelism, o.is_forced_singleton() ? 1u : 4u) << o.id;
  }
  // The null-aware anti join sees every row; what reads it without keys runs
  // as one too, the key operator included, but not the aggregate behind it.
  EXPECT_EQ(single, (std::vector<std::string>{"semi_join_row", "project_row", "row_compute_key"}));
}

// A sink that commits or overwrites as a whole cannot be split among writers, and an input read
// whole by every instance would be read several times. Both are held at one by the
// forced_singleton parameter, whatever parallelism the job asks for.
TEST_F(Planner, SourcesThatReadEverythingAndSinksThatWriteAsOneRunAtOne) {
  ddl("CREATE TABLE lake (k BIGINT, v BIGINT) WITH (connector = 'delta', path = '/out/lake');"
      "CREATE TABLE by_day (k BIGINT, v BIGINT) WITH (connector = 'file', path = '/out/by_day', partition_by = 'k', "
      "  write_mode = 'overwrite');");
  for (const char* sink : {"lake", "by_day"}) {
    auto graph = compile(std::string("INSERT INTO ") + sink + " SELECT k, v FROM parts");
    cluster::apply_job_parallelism(graph, 4);
    // The source keeps the job's parallelism, since parts names a prefix whose files can be shared
    // out. Being a singleton does not travel upstream from the sink.
    EXPECT_EQ(op(graph, "src_0").parallelism, 4u) << sink;
    EXPECT_EQ(op(graph, "snk_3").parallelism, 1u) << sink;
    EXPECT_EQ(param(op(graph, "snk_3"), "forced_singleton"), "true") << sink;
  }
  // A Parquet path that is a directory is shared among subtasks; a file is read whole.
  const std::string dir = ::testing::TempDir();
  // The directory has to exist, because the choice depends on what the path is on disk. x.parquet
  // is not created by this test: a path that is no directory is taken for a single file.
  ddl("CREATE TABLE in_dir (k BIGINT, v BIGINT) WITH (connector = 'parquet', path = '" + dir + "');"
      "CREATE TABLE in_file (k BIGINT, v BIGINT) WITH (connector = 'parquet', path = '" + dir + "/x.parquet');");
  EXPECT_EQ(param(op(compile("INSERT INTO kv_out SELECT k, v FROM in_dir"), "src_0"), "forced_singleton"), "<absent>");
  EXPECT_EQ(param(op(compile("INSERT INTO kv_out SELECT k, v FROM in_file"), "src_0"), "forced_singleton"), "true");

  // Only the source that reads its input whole runs as one: what reads it
  // keeps the job's parallelism.
  auto lines = compile("INSERT INTO lines_out SELECT line FROM lines WHERE line LIKE 'a%'");
  cluster::apply_job_parallelism(lines, 4);
  // One is for the source alone. The filter, projection and sink behind it run at 4, unlike the
  // operators behind the anti join in the test above.
  for (const auto& o : lines.ops) EXPECT_EQ(o.parallelism, o.id == "src_0" ? 1u : 4u) << o.id;
}

// columnar_output is set on an operator whose results may leave as column batches and holds their
// schema. Each pair of cases below changes one thing, the join kind or the sink, and shows the
// parameter going away with it.
TEST_F(Planner, ColumnarOutputOnlyWhereEveryConsumerReadsColumns) {
  ddl("CREATE TABLE pairs (k BIGINT, name VARCHAR) WITH (connector = 'blackhole');"
      "CREATE TABLE win (k BIGINT, n BIGINT) WITH (connector = 'blackhole');");
  const char* inner = "INSERT INTO pairs SELECT p.k, u.name FROM parts p JOIN users u ON p.k = u.id";
  const auto inner_graph = compile(inner);
  // Columns carry the alias of their side as a prefix, so the two columns named name or id could
  // not clash. All four are listed although the query reads only p.k and u.name, because no
  // optimizer has narrowed the plan here.
  EXPECT_EQ(param(op(inner_graph, "ejoin_4"), "columnar_output"),
            "p_k:i64;p_v:i64;u_id:i64;u_name:str");
  const auto left = compile("INSERT INTO pairs SELECT p.k, u.name FROM parts p LEFT JOIN users u ON p.k = u.id");
  EXPECT_EQ(param(op(left, "ejoin_4"), "columnar_output"), "<absent>");
  EXPECT_EQ(param(op(left, "ejoin_4"), "join_type"), "left_outer");

  // A window written only through a binder into a columnar sink; its bounds
  // join the schema though the query does not select them.
  const auto window = compile("INSERT INTO win SELECT k, count(*) AS n FROM shards GROUP BY k, TUMBLE(ts, 60000)");
  EXPECT_EQ(param(op(window, "agg_2"), "columnar_output"),
            "k:i64;n:i64;window_start:i64;window_end:i64");
  // __output_schema must not be left on an operator of the finished graph, here where batches are
  // in use and below where they are switched off.
  for (const auto& o : window.ops) EXPECT_FALSE(o.params.contains("__output_schema")) << o.id;
  const auto sessions = compile("INSERT INTO win SELECT k, count(*) AS n FROM shards GROUP BY k, SESSION(ts, 60000)");
  EXPECT_EQ(param(op(sessions, "agg_2"), "columnar_output"), "k:i64;n:i64;window_start:i64;window_end:i64");

  // A last-N aggregate always emits a changelog: into a collect table of
  // changelogs it leaves as batches with the row kind, elsewhere as rows.
  ddl("CREATE TABLE avg_changes (k BIGINT, a DOUBLE) WITH (connector = 'collect', changelog = 'true');"
      "CREATE TABLE parts_timed (k BIGINT, v BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/p/');"
      "CREATE TABLE avg_log (k BIGINT, a DOUBLE) WITH (connector = 'changelog', path = '/out/a');");
  // Begins with a blank so that it can follow the name of the table it is written to.
  const std::string last_n =
      " SELECT k, avg(v) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS a FROM shards";
  // Compiles the same query into the given table. The text returned when no such operator exists
  // shows up in the failed comparison, where an empty string would leave the reader guessing.
  const auto last_n_param = [&](const std::string& table) {
    for (const auto& o : compile("INSERT INTO " + table + last_n).ops) {
      if (o.type == "last_n_agg_row") return param(o, "columnar_output");
    }
    return std::string("<no last-N operator>");
  };
  // The kind of the row travels as a last column of the batch, __row_kind; the average of a BIGINT
  // column is a DOUBLE, written f64.
  EXPECT_EQ(last_n_param("avg_changes"), "k:i64;a:f64;__row_kind:str");
  EXPECT_EQ(last_n_param("avg_log"), "<absent>");
  // A last-N over a changelog reads its batches, kinds and all, through the
  // projection and the key computation in front of it.
  const auto over_top = compile(
      "INSERT INTO avg_changes SELECT k, avg(v) OVER (PARTITION BY k ORDER BY ts ROWS BETWEEN 2 PRECEDING AND "
      "CURRENT ROW) AS a FROM (SELECT k, v, ts FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY v ORDER BY ts DESC) "
      "AS r FROM parts_timed) AS R WHERE r <= 1) AS Q");
  // The ranking's parameters are gathered in a list, so the comparison also fails when there is no
  // ranking or more than one. The rank r is not in the batch, though the inner SELECT names it: it
  // serves the filter, and the query above reads only k, v and ts.
  std::vector<std::string> top_batches;
  for (const auto& o : over_top.ops) {
    if (o.type == "top_n_per_key_row") top_batches.push_back(param(o, "columnar_output"));
  }
  EXPECT_EQ(top_batches, std::vector<std::string>{"k:i64;v:i64;ts:i64;__row_kind:str"});

  // Running aggregates, never retracted, reach a collect table as its batches.
  ddl("CREATE TABLE timed (k BIGINT, v BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/t/',"
      "  event_time_column = 'ts');"
      "CREATE TABLE running (k BIGINT, v BIGINT, ts BIGINT, s BIGINT) WITH (connector = 'collect');");
  const auto running = compile("INSERT INTO running SELECT *, sum(v) OVER (PARTITION BY k ORDER BY ts) AS s FROM timed");
  const auto over = std::find_if(running.ops.begin(), running.ops.end(),
                                 [](const auto& o) { return o.type == "over_aggregate_row"; });
  // Ends the test when nothing was found, because the next line reads through the iterator.
  ASSERT_NE(over, running.ops.end());
  // No __row_kind here, in contrast to the last-N aggregate: a running sum is sent once per input
  // row and not corrected later.
  EXPECT_EQ(param(*over, "columnar_output"), "k:i64;v:i64;ts:i64;s:i64");
  // So do a window's.
  ddl("CREATE TABLE counted (k BIGINT, n BIGINT) WITH (connector = 'collect');");
  const auto counted = compile("INSERT INTO counted SELECT k, count(*) AS n FROM timed GROUP BY k, TUMBLE(ts, 60000)");
  const auto tumbled = std::find_if(counted.ops.begin(), counted.ops.end(),
                                    [](const auto& o) { return o.type == "tumbling_window_row"; });
  ASSERT_NE(tumbled, counted.ops.end());
  EXPECT_EQ(param(*tumbled, "columnar_output"), "k:i64;n:i64;window_start:i64;window_end:i64");
  // An inner interval join's pairs leave as batches (of every column here,
  // where no optimizer named those read above it); an outer one's as rows.
  const auto interval_param = [&](const std::string& join) {
    // Only the join kind changes between the two calls; the time bounds stay the same, so the
    // missing parameter of the second is due to the outer join.
    const std::string sql = "INSERT INTO pairs SELECT t.k, e.name FROM events e " + join +
                            " timed t ON e.id = t.k AND e.ts BETWEEN t.ts AND t.ts + INTERVAL '5' SECOND";
    for (const auto& o : compile(sql).ops) {
      if (o.type == "interval_join_row") return param(o, "columnar_output");
    }
    return std::string("<no interval join>");
  };
  // The columns of the left table come first, then those of the right, each with its alias. A
  // decimal carries its precision and scale in the type name: DECIMAL(10, 2) is dec_10_2.
  EXPECT_EQ(interval_param("JOIN"), "e_id:i64;e_user_id:i64;e_amount:dec_10_2;e_name:str;e_ts:i64;t_k:i64;t_v:i64;t_ts:i64");
  EXPECT_EQ(interval_param("LEFT JOIN"), "<absent>");

  ::setenv("RIVUL_DISABLE_COLUMNAR_OUTPUT", "1", 1);
  // The variable belongs to the whole process, so it is set around this one compilation and
  // removed straight after; left in place it would change the graphs of the tests that follow.
  const auto off = compile(inner);
  ::unsetenv("RIVUL_DISABLE_COLUMNAR_OUTPUT");
  for (const auto& o : off.ops) {
    EXPECT_FALSE(o.params.contains("columnar_output") || o.params.contains("__output_schema")) << o.id;
  }
  ::setenv("RIVUL_DISABLE_COLUMNAR_OUTPUT", "true", 1);
  // The value "true" does not switch anything off; only the "1" above did. The planner also has to
  // read the variable anew for each compilation, or this graph would come out like the one before.
  const auto on = compile(inner);
  ::unsetenv("RIVUL_DISABLE_COLUMNAR_OUTPUT");
  // Equality with the first graph covers the parameters too, so the columnar output is back in
  // full.
  EXPECT_EQ(on, inner_graph);
}

}  // namespace
}  // namespace rivul::sql::testing

namespace rivul::sql::testing {
namespace {

// Adds tables with an event time and with state retention, for tests that look at the parameters
// of a single operator. The tables of the base fixture are registered first and can be used beside
// these.
class PlannerParams : public Planner {
 protected:
  PlannerParams() {
    // kept_a keeps state for an hour and names no domain; kept_b keeps it for half an hour of
    // processing time. ticks has an event time but no retention, so it can stand in where a window
    // or a pattern is needed.
    ddl("CREATE TABLE ticks (k BIGINT, v BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/t/',"
        "  event_time_column = 'ts');"
        "CREATE TABLE kept_a (k BIGINT, v BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/a/',"
        "  state_ttl = '1h');"
        "CREATE TABLE kept_b (k BIGINT, w BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/b/',"
        "  state_ttl = '30m', state_ttl_domain = 'processing_time');"
        "CREATE TABLE k_log (k BIGINT) WITH (connector = 'changelog', format = 'json', path = '/out/k');"
        "CREATE TABLE kw_log (k BIGINT, w BIGINT) WITH (connector = 'changelog', path = '/out/kw');");
  }

  // A copy of the one operator of that kind in the graph.
  static cluster::OperatorSpec of_kind(const cluster::JobGraphSpec& graph, std::string_view kind) {
    const cluster::OperatorSpec* found = nullptr;
    for (const auto& o : graph.ops) {
      if (o.type != kind) continue;
      // A second match is reported as a failure but the search goes on, so the caller then works
      // with the last one found.
      EXPECT_EQ(found, nullptr) << "two operators of kind " << kind;
      found = &o;
    }
    if (found == nullptr) {
      ADD_FAILURE() << "no operator of kind " << kind;
      // An empty operator lets the caller's checks run and fail on their own terms instead of
      // reading through a null pointer.
      return {};
    }
    return *found;
  }
};

TEST_F(PlannerParams, StatefulOperatorsForgetAfterTheSmallestRetentionOfTheirTables) {
  struct Case {
    const char* sql;
    const char* kind;
    const char* ttl;
    const char* domain;
  };
  // With retentions of one hour and thirty minutes the join takes the smaller, 1800000 ms, and the
  // domain of the table it came from. A table without retention does not take part in the choice,
  // so kept_a joined with parts keeps 3600000 ms, in event time, the domain used when none is
  // named.
  const Case cases[] = {
      {"INSERT INTO kv_log SELECT a.k, p.v FROM kept_a a JOIN parts p ON a.k = p.k", "equi_join_row", "3600000",
       "event_time"},
      {"INSERT INTO kw_log SELECT a.k, b.w FROM kept_a a JOIN kept_b b ON a.k = b.k", "equi_join_row", "1800000",
       "processing_time"},
      {"INSERT INTO kv_log SELECT k, v FROM kept_a WHERE k IN (SELECT k FROM parts)", "semi_join_row", "3600000",
       "event_time"},
      {"INSERT INTO k_log SELECT k FROM kept_a EXCEPT SELECT k FROM parts", "set_op_row", "3600000", "event_time"},
      {"INSERT INTO kv_log SELECT k, count(*) AS v FROM kept_b GROUP BY k", "aggregate_row", "1800000",
       "processing_time"},
      {"INSERT INTO kv_log SELECT DISTINCT k, v FROM kept_a", "distinct_row", "3600000", "event_time"},
      {"INSERT INTO kv_log SELECT DISTINCT k, v FROM parts", "distinct_row", "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto o = of_kind(compile(c.sql), c.kind);
    // Durations are written as text in milliseconds, whatever unit the table option used. When no
    // table sets a retention both parameters are left out, as the last case shows.
    EXPECT_EQ(param(o, "state_ttl_ms"), c.ttl);
    EXPECT_EQ(param(o, "state_ttl_domain"), c.domain);
  }
  // An interval join forgets by its time bounds instead.
  const auto interval = of_kind(
      compile("INSERT INTO kw_log SELECT a.k, b.w FROM kept_a a JOIN kept_b b ON a.k = b.k AND "
              "a.ts BETWEEN b.ts - INTERVAL '5' SECOND AND b.ts"),
      "interval_join_row");
  // The offsets bound the left time relative to the right one: a.ts may lie from 5 seconds before
  // b.ts up to b.ts itself, so -5000 and 0.
  EXPECT_EQ(param(interval, "lower_offset_ms"), "-5000");
  EXPECT_EQ(param(interval, "upper_offset_ms"), "0");
  // Left out although both tables declare a retention, since the bounds already say when a row can
  // find no more partners.
  EXPECT_EQ(param(interval, "state_ttl_ms"), "<absent>");
  EXPECT_EQ(param(interval, "left_ts_column"), "ts");
  EXPECT_EQ(interval.key_by, "row_key");
}

// Without a partition or a group key there is nothing to spread rows by, and several instances
// would each give an answer over their own share. The planner therefore leaves key_by empty and
// forces one instance.
TEST_F(PlannerParams, KeylessRankingsAndAggregationsRunAsOne) {
  // DENSE_RANK without PARTITION BY: one instance ranks every row.
  auto ranked = compile(
      "INSERT INTO kv_log SELECT k, v FROM (SELECT *, DENSE_RANK() OVER (ORDER BY v DESC) AS rn FROM parts) x "
      "WHERE rn <= 3");
  const auto top = of_kind(ranked, "top_n_per_key_row");
  EXPECT_EQ(param(top, "rank_kind"), "dense_rank");
  EXPECT_EQ(param(top, "count"), "3");
  // Present but empty, which differs from "<absent>": the operator is told that it has no
  // partition columns.
  EXPECT_EQ(param(top, "partition_columns"), "");
  EXPECT_EQ(param(top, "forced_singleton"), "true");
  EXPECT_TRUE(top.key_by.empty());
  // Only the net changelog sink's rows are keyed, by the whole row.
  for (const auto& o : ranked.ops)
    if (o.type == "row_compute_key") { EXPECT_EQ(of_kind(ranked, "changelog_net_sink").inputs.at(0), o.id); }

  ddl("CREATE TABLE counted (k BIGINT, v BIGINT, ts BIGINT, n BIGINT) WITH (connector = 'blackhole');");
  const auto over = of_kind(compile("INSERT INTO counted SELECT *, count(*) OVER (ORDER BY ts) AS n FROM ticks"),
                            "over_aggregate_row");
  EXPECT_EQ(param(over, "forced_singleton"), "true");

  // A global aggregate, as a scalar subquery's plan is.
  ddl("CREATE TABLE n_log (n BIGINT) WITH (connector = 'changelog', format = 'json', path = '/out/n');");
  // In order: output name, function, input column (empty, as count(*) reads none), type, DISTINCT,
  // separator and percentile. These are the fields that the aggregates parameter spells out as
  // JSON in the tests above.
  AggregateOutput count{"n", "count", "", columnar::int64(), false, "", 0.0};
  // The empty list of group keys is what makes this a global aggregate: one row for the whole
  // input, changed as rows arrive.
  auto aggregate = std::make_unique<LogicalAggregate>(std::make_unique<LogicalScan>(catalog_.get_table("parts")),
                                                      std::vector<std::string>{}, std::vector<AggregateOutput>{count},
                                                      columnar::schema({columnar::field("n", columnar::int64())}));
  const LogicalSink sink(std::move(aggregate), catalog_.get_table("n_log"));
  const auto global = PhysicalPlanner{}.compile(sink);
  // No key computation stands before agg_1. The one behind it, key_3, serves the changelog sink
  // and is keyed by the bound row, whose only column is n.
  EXPECT_EQ(ids(global), (std::vector<std::string>{"src_0", "agg_1", "sinkbind_2", "key_3", "snk_4"}));
  EXPECT_EQ(param(op(global, "key_3"), "columns"), "n");
  EXPECT_EQ(op(global, "snk_4").key_by, "row_key");
  EXPECT_EQ(param(op(global, "agg_1"), "group_keys"), "");
  EXPECT_EQ(param(op(global, "agg_1"), "forced_singleton"), "true");
  EXPECT_EQ(param(op(global, "agg_1"), "emit_changelog"), "true");

}

// MATCH_RECOGNIZE is sent to its operator as JSON text in parameters. The test parses the pattern
// to compare its numbers and compares the shorter lists as text.
TEST_F(PlannerParams, PatternsAreWrittenAsJsonValues) {
  ddl("CREATE TABLE last_v (k BIGINT, lv BIGINT) WITH (connector = 'blackhole');");
  const auto graph = compile(
      "INSERT INTO last_v SELECT * FROM ticks MATCH_RECOGNIZE (PARTITION BY k ORDER BY ts MEASURES LAST(b.v) AS lv "
      "ONE ROW PER MATCH PATTERN (a b+) DEFINE b AS b.v > PREV(b.v)) AS m");
  const auto pattern = of_kind(graph, "match_recognize_row");
  EXPECT_EQ(param(pattern, "partition_keys"), "k");
  EXPECT_EQ(pattern.key_by, "row_key");
  EXPECT_EQ(op(graph, pattern.inputs.at(0)).type, "row_compute_key");
  // Every operator up to the key runs as one, so that a partition's rows
  // keep their order; the matchers run at the job's parallelism.
  for (const auto& o : graph.ops) {
    // Stops at the matcher, relying on the order of the graph: the operators before it are the
    // ones that feed it.
    if (o.id == pattern.id) break;
    EXPECT_EQ(param(o, "forced_singleton"), "true") << o.id;
  }
  EXPECT_FALSE(pattern.is_forced_singleton());
  EXPECT_EQ(param(pattern, "rows_per_match"), "one");
  EXPECT_EQ(param(pattern, "order_column"), "ts");
  // The counts are numbers; an unbounded repetition is the largest count.
  const auto steps = config::parse(param(pattern, "pattern"));
  // Ends the test if the pattern does not have its two steps, a and b+, because the next lines
  // read the second by index.
  ASSERT_EQ(steps.get<config::JsonValue::Array>().size(), 2u);
  EXPECT_EQ(steps.get<config::JsonValue::Array>()[1].at("max").as_number(), 4294967295.0);
  EXPECT_EQ(steps.get<config::JsonValue::Array>()[1].at("min").as_number(), 1.0);
  // PREV(b.v) has become a column of its own, __prev_v, so the condition is a plain comparison of
  // two columns. The variable a has no condition in the query and so no entry in the list.
  EXPECT_EQ(param(pattern, "defines"), R"([{"predicate":{"col":"v","op":"gt","rhs_col":"__prev_v"},"var":"b"}])");
  EXPECT_EQ(param(pattern, "measures"), R"([{"column":"v","fn":"last","name":"lv","var":"b"}])");
}

// A window has no lateness setting of its own in the SQL; it is taken from the tables below it.
// The two late tables set different options, so the join shows how values from two scans are
// combined.
TEST_F(PlannerParams, WindowsTakeLatenessFromTheFirstScanThatSetsIt) {
  ddl("CREATE TABLE late_l (k BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/l/',"
      "  event_time_column = 'ts', allowed_lateness_ms = '5000', late_records_to_dlq = 'true');"
      "CREATE TABLE late_r (k BIGINT, ts BIGINT) WITH (connector = 'parquet', prefix = '/r/',"
      "  event_time_column = 'ts', allowed_lateness_ms = '9000');"
      "CREATE TABLE win_out (k BIGINT, n BIGINT) WITH (connector = 'file', path = '/out/w');");
  // Binding a reference to the returned copy is fine: the language keeps that temporary alive as
  // long as the reference.
  const auto& single =
      of_kind(compile("INSERT INTO win_out SELECT k, count(*) AS n FROM late_l GROUP BY k, TUMBLE(ts, 60000)"),
              "tumbling_window_row");
  EXPECT_EQ(param(single, "allowed_lateness_ms"), "5000");
  EXPECT_EQ(param(single, "late_records_to_dlq"), "true");
  EXPECT_EQ(param(single, "size_ms"), "60000");
  const auto joined = of_kind(
      compile("INSERT INTO win_out SELECT r.k, count(*) AS n FROM late_r r JOIN late_l l ON r.k = l.k "
              "GROUP BY r.k, HOP(r.ts, 60000, 10000)"),
      "hopping_window_row");
  // Each option is looked for on its own. late_r comes first and gives 9000, not the 5000 of
  // late_l; but it says nothing about a dead-letter queue, so that setting comes from late_l.
  EXPECT_EQ(param(joined, "allowed_lateness_ms"), "9000");
  EXPECT_EQ(param(joined, "late_records_to_dlq"), "true");
  const auto& none =
      of_kind(compile("INSERT INTO win_out SELECT k, count(*) AS n FROM ticks GROUP BY k, SESSION(ts, 5000)"),
              "session_window_row");
  EXPECT_EQ(param(none, "allowed_lateness_ms"), "<absent>");
  EXPECT_EQ(param(none, "gap_ms"), "5000");
}

// The graph is written out as JSON and text, so whatever stands in a parameter can be read there.
// A literal credential is therefore refused at compile time, for sources, sinks and models alike,
// and a reference is passed on as it was written.
TEST_F(PlannerParams, CredentialsReachAJobOnlyAsReferences) {
  ddl("CREATE TABLE db_in (k BIGINT, v BIGINT) WITH (connector = 'kafka', topic = 'in',"
      "  sasl_password = 'hunter2');"
      "CREATE TABLE db_ref (k BIGINT, v BIGINT) WITH (connector = 'kafka', topic = 'in',"
      "  sasl_password = 'env://KAFKA_PASSWORD', primary_key = 'k', key_columns = 'k');"
      "CREATE TABLE db_out (k BIGINT, v BIGINT) WITH (connector = 'postgres', url = 'postgres://db/x',"
      "  secret_access_key = 'AKIA-not-shown');");
  PhysicalPlanner allowing;
  allowing.allow_unbounded_state = true;
  const PlanRefusal source = refusal("INSERT INTO kv_out SELECT k, v FROM db_in", allowing);
  // The full text is compared: it names the table and the option and explains the form to use,
  // without repeating the value.
  EXPECT_EQ(source.message,
            "table db_in: option 'sasl_password' holds a credential, which a job may carry only as a reference: "
            "give it as 'env://VARIABLE' naming the environment variable that holds it");
  const PlanRefusal sink = refusal("INSERT INTO db_out SELECT k, v FROM parts");
  EXPECT_NE(sink.message.find("option 'secret_access_key'"), std::string::npos) << sink.message;
  // The message may name the option but must not quote its value, since error texts end up in logs
  // and on screens.
  EXPECT_EQ(sink.message.find("AKIA"), std::string::npos) << sink.message;

  const auto graph = compile("INSERT INTO kv_out SELECT k, v FROM db_ref", allowing);
  // The reference is carried unresolved: the planner does not look the variable up, so it need not
  // be set for this test.
  EXPECT_EQ(param(op(graph, "src_0"), "sasl_password"), "env://KAFKA_PASSWORD");
  EXPECT_NE(graph.to_json().find("\"sasl_password\":\"env://KAFKA_PASSWORD\""), std::string::npos);
  EXPECT_NE(graph.serialize().find("sasl_password=env://KAFKA_PASSWORD"), std::string::npos);

  // Model options reach the prediction operator under "model."; the same rule holds there.
  ddl("CREATE TABLE feats (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION) WITH (connector = 'parquet', prefix = '/f/');"
      "CREATE TABLE scored (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION, score DOUBLE PRECISION) WITH ("
      "  connector = 'blackhole');"
      "CREATE MODEL literal_key INPUT (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION) OUTPUT (score DOUBLE PRECISION)"
      "  WITH ('provider' = 'http', 'api_key' = 'sk-live-1', 'temperature' = '0.2');"
      "CREATE MODEL referenced INPUT (f1 DOUBLE PRECISION, f2 DOUBLE PRECISION) OUTPUT (score DOUBLE PRECISION)"
      "  WITH ('provider' = 'http', 'api_key' = 'env://MODEL_KEY', 'temperature' = '0.2');");
  const PlanRefusal model =
      refusal("INSERT INTO scored SELECT * FROM ML_PREDICT(TABLE feats, MODEL literal_key, DESCRIPTOR(f1, f2))");
  EXPECT_NE(model.message.find("model literal_key: option 'api_key'"), std::string::npos) << model.message;
  EXPECT_EQ(model.message.find("sk-live"), std::string::npos) << model.message;
  const auto predict = of_kind(
      compile("INSERT INTO scored SELECT * FROM ML_PREDICT(TABLE feats, MODEL referenced, DESCRIPTOR(f1, f2))"),
      "ml_predict_row");
  // The prefix keeps a model's options apart from the operator's own parameters, so an option may
  // have the same name as one of them.
  EXPECT_EQ(param(predict, "model.api_key"), "env://MODEL_KEY");
  EXPECT_EQ(param(predict, "model.temperature"), "0.2");
  EXPECT_EQ(param(predict, "feature_columns"), "f1,f2");
  EXPECT_EQ(param(predict, "output_schema"), "score:f64");
}

TEST_F(PlannerParams, AnInnerLookupKeepsFoundRowsWhateverItsKeyColumnIsNamed) {
  // In a quoted SQL name two quotation marks stand for one, so the key column is called a"b. Such
  // a name has to be escaped again when the planner writes it into the JSON of a predicate.
  ddl("CREATE TABLE dim (\"a\"\"b\" BIGINT, name VARCHAR) WITH (connector = 'lookup', function = 'enrich');"
      "CREATE TABLE named (k BIGINT, name VARCHAR) WITH (connector = 'blackhole');");
  const auto graph = compile("INSERT INTO named SELECT p.k, d.name FROM parts p JOIN dim d ON p.k = d.\"a\"\"b\"");
  const auto lookup = of_kind(graph, "async_lookup_join_row");
  EXPECT_EQ(param(lookup, "join_type"), "inner");
  EXPECT_EQ(param(lookup, "function_name"), "enrich");
  // The inner lookup is completed by a filter behind it, which drops the rows whose key column
  // from the looked-up side came back null. It has to read the lookup directly, before a later
  // operator changes the columns.
  const auto keep = of_kind(graph, "filter_row_predicate");
  EXPECT_EQ(keep.inputs, std::vector<std::string>{lookup.id});
  // Parsed and not compared as text, so the test shows that the quotation mark in the name comes
  // back intact from the JSON.
  const auto predicate = config::parse(param(keep, "predicate"));
  EXPECT_EQ(predicate.at("op").get<std::string>(), "is_not_null");
  EXPECT_EQ(predicate.at("col").get<std::string>(), "d_a\"b");
  // Two members, op and col, and nothing else: a name that broke out of its string would leave
  // further members here.
  EXPECT_EQ(predicate.get<config::JsonValue::Object>().size(), 2u);

  const auto left = compile("INSERT INTO named SELECT p.k, d.name FROM parts p LEFT JOIN dim d ON p.k = d.\"a\"\"b\"");
  EXPECT_EQ(param(of_kind(left, "async_lookup_join_row"), "join_type"), "left_outer");
  // A LEFT JOIN keeps the rows that found nothing, so the filter must not be there.
  for (const auto& o : left.ops) EXPECT_NE(o.type, "filter_row_predicate");
}

// The join can test a candidate pair before it builds the joined row, so pairs the WHERE would
// drop cost less. This is a shortcut for the filter and not a replacement, which is why both are
// checked.
TEST_F(PlannerParams, AnInnerJoinChecksTheFiltersComparisonsOfALeftAndARightIntegerColumnOnItsPairs) {
  struct Case {
    const char* where;
    const char* join;
    const char* checks;  // the comparisons the join checks, or "<absent>"
  };
  // In the second case a.k > 3 compares with a constant, a.v = a.ts stays on one side and the last
  // term is an OR, so only p.v < a.v moves, with its sides in the order written. A LEFT JOIN hands
  // nothing down, and a.v + 1 is not a bare column.
  const Case cases[] = {
      {"a.v >= p.v", "JOIN", R"({"args":[{"col":"a_v","op":"ge","rhs_col":"p_v"}],"op":"and"})"},
      // Only the bare comparisons of one column of each side: the rest stays with the filter.
      {"p.v < a.v AND a.k > 3 AND a.v = a.ts AND (a.v = p.v OR a.k = p.k)", "JOIN",
       R"({"args":[{"col":"p_v","op":"lt","rhs_col":"a_v"}],"op":"and"})"},
      {"a.v >= p.v", "LEFT JOIN", "<absent>"},
      {"a.v + 1 >= p.v", "JOIN", "<absent>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const auto graph = compile(std::string("INSERT INTO kv_log SELECT a.k, p.v FROM kept_a a ") + c.join +
                               " parts p ON a.k = p.k WHERE " + c.where);
    const auto join = of_kind(graph, "equi_join_row");
    EXPECT_EQ(param(join, "pair_filter"), c.checks);
    // The filter keeps its whole predicate: the join only spares it the pairs it would drop.
    bool filtered = false;
    for (const auto& o : graph.ops) filtered = filtered || o.type == "filter_row_predicate";
    EXPECT_TRUE(filtered);
  }
  // A text column compares by its text in the pair as in the joined row, but
  // the join checks integers only.
  ddl("CREATE TABLE named_a (k BIGINT, name VARCHAR) WITH (connector = 'parquet', prefix = '/na/');");
  // The query has the shape of the first case with only the type of the compared columns changed,
  // so the missing parameter is due to the text.
  const auto texts = compile("INSERT INTO kv_log SELECT a.k, p.id AS v FROM named_a a JOIN users p ON a.k = p.id "
                             "WHERE a.name < p.name");
  EXPECT_EQ(param(of_kind(texts, "equi_join_row"), "pair_filter"), "<absent>");
}

// A WHERE of comparisons of a left and a right column, integers or
// timestamps of one unit, runs in the inner interval join below it, on its
// pairs' cells: no filter is compiled. Any other stays a filter.
TEST_F(PlannerParams, AnInnerIntervalJoinTakesAWhereOfComparisonsOfALeftAndARightColumn) {
  ddl("CREATE TABLE stamped_l (k BIGINT, a BIGINT, t TIMESTAMP(3), u TIMESTAMP(3), s VARCHAR) WITH ("
      "  connector = 'file', format = 'json', path = '/l.jsonl', event_time_column = 't', watermark_delay_ms = '1000');"
      "CREATE TABLE stamped_r (k BIGINT, b BIGINT, t TIMESTAMP(3), e TIMESTAMP(3), s VARCHAR) WITH ("
      "  connector = 'file', format = 'json', path = '/r.jsonl', event_time_column = 't', watermark_delay_ms = '1000');"
      "CREATE TABLE stamped_out (k BIGINT, a BIGINT) WITH (connector = 'collect');");
  struct Case {
    const char* where;
    const char* join;
    bool taken;
  };
  // Unlike the equi-join above, the WHERE is taken whole or not at all: in the last case L.a > R.b
  // would qualify alone, but the OR beside it keeps everything in the filter. L.a < R.t fails
  // because it compares an integer with a timestamp.
  const Case cases[] = {
      {"L.t <= R.e", "JOIN", true},
      {"L.a > R.b AND R.e > L.u", "JOIN", true},
      {"L.t <= R.e", "LEFT JOIN", false},
      {"L.s < R.s", "JOIN", false},
      {"L.a < R.t", "JOIN", false},
      {"L.a > R.b AND (L.a = R.b OR L.k = R.k)", "JOIN", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.join) + " WHERE " + c.where);
    const auto graph = compile(std::string("INSERT INTO stamped_out SELECT L.k, L.a FROM stamped_l AS L ") + c.join +
                               " stamped_r AS R ON L.k = R.k AND L.t BETWEEN R.t AND R.t + INTERVAL '5' SECOND WHERE " +
                               c.where);
    const auto join = of_kind(graph, "interval_join_row");
    const auto filter = std::find_if(graph.ops.begin(), graph.ops.end(),
                                     [](const auto& o) { return o.type == "filter_row_predicate"; });
    // The two sides are both true or both false: a predicate taken by the join leaves no filter in
    // the graph, and one that is not taken leaves one.
    EXPECT_EQ(filter == graph.ops.end(), c.taken);
    if (c.taken) {
      EXPECT_NE(param(join, "pair_filter"), "<absent>");
    } else {
      EXPECT_EQ(param(join, "pair_filter"), "<absent>");
      ASSERT_NE(filter, graph.ops.end());
      // The filter reads the join directly, so it sees the pairs before the projection drops the
      // columns it compares.
      EXPECT_EQ(filter->inputs, std::vector<std::string>{join.id});
    }
  }
  const auto one = compile(
      "INSERT INTO stamped_out SELECT L.k, L.a FROM stamped_l AS L JOIN stamped_r AS R ON L.k = R.k AND "
      "L.t BETWEEN R.t AND R.t + INTERVAL '5' SECOND WHERE L.t <= R.e");
  // A single comparison is written without an "and" around it, unlike the equi-join's pair_filter.
  // The aliases L and R appear in lower case in the column names.
  EXPECT_EQ(param(of_kind(one, "interval_join_row"), "pair_filter"), R"({"col":"l_t","op":"le","rhs_col":"r_e"})");
  // Optimized, its pairs carry only what is read above the WHERE, which the
  // join reads on its own.
  const PlanPtr optimized = optimize(bind_insert(
      "INSERT INTO stamped_out SELECT L.k, L.a FROM stamped_l AS L JOIN stamped_r AS R ON L.k = R.k AND "
      "L.t BETWEEN R.t AND R.t + INTERVAL '5' SECOND WHERE L.u <= R.e"));
  // The planner is called on the optimized plan by hand, because the fixture's compile was seen
  // above to list every column of a join.
  const auto narrowed = PhysicalPlanner{}.compile(dynamic_cast<const LogicalSink&>(*optimized));
  const auto join = of_kind(narrowed, "interval_join_row");
  // u and e are read by the comparison alone and are in neither list, since the join takes them
  // from its own inputs. read_columns is in alphabetical order, while the batch keeps the table's
  // order, k before a.
  EXPECT_EQ(param(join, "read_columns"), "l_a,l_k");
  EXPECT_EQ(param(join, "columnar_output"), "l_k:i64;l_a:i64");
}

// A keyed operator over an inner join's key column, passed on unchanged,
// reads the join's subtask one to one: each row is where keying it again would
// send it. Any other column, a computed one, an outer join or an operator
// whose results follow watermarks keeps its hash exchange.
TEST_F(PlannerParams, AKeyedOperatorOverAnInnerJoinsKeyReadsTheJoinsSubtaskOneToOne) {
  ddl("CREATE TABLE offers (item BIGINT, price BIGINT, t TIMESTAMP(3)) WITH (connector = 'file', format = 'json',"
      "  path = '/o.jsonl', event_time_column = 't', watermark_delay_ms = '1000');"
      "CREATE TABLE items (id BIGINT, seller BIGINT, t TIMESTAMP(3)) WITH (connector = 'file', format = 'json',"
      "  path = '/i.jsonl', event_time_column = 't', watermark_delay_ms = '1000');"
      "CREATE TABLE kept_items (id BIGINT, seller BIGINT, t TIMESTAMP(3)) WITH (connector = 'file', format = 'json',"
      "  path = '/k.jsonl', event_time_column = 't', state_ttl = '1h');"
      "CREATE TABLE best (id BIGINT, price BIGINT) WITH (connector = 'changelog', format = 'json', path = '/out/b');"
      "CREATE TABLE per_window (id BIGINT, n BIGINT) WITH (connector = 'collect');");
  // Builds a ranking over an interval join. key is the PARTITION BY list, join the kind of join,
  // and columns the SELECT list of the derived table, which has to supply id and price because the
  // outer query reads them.
  const auto ranked = [](const std::string& key, const std::string& join, const std::string& columns) {
    return "INSERT INTO best SELECT id, price FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY " + key +
           " ORDER BY price DESC) AS rn FROM (SELECT " + columns + " FROM offers AS O " + join +
           " items AS I ON O.item = I.id AND O.t BETWEEN I.t AND I.t + INTERVAL '20' SECOND) AS j) AS r WHERE rn <= 1";
  };
  struct Case {
    std::string sql;
    const char* kind;
    bool one_to_one;
  };
  // Equality on the join makes O.item and I.id the same value, so either of them, renamed or not,
  // is already in the right subtask. Hashing id and seller together would send rows elsewhere than
  // hashing id did, and I.id + 0 is a computed value that the planner does not trace back to the
  // key, so both keep their exchange.
  const Case cases[] = {
      {ranked("id", "JOIN", "I.id AS id, O.price AS price"), "top_n_per_key_row", true},
      // The left key, under a name of its own.
      {ranked("id", "JOIN", "O.item AS id, O.price AS price"), "top_n_per_key_row", true},
      {ranked("seller", "JOIN", "I.id AS id, I.seller AS seller, O.price AS price"), "top_n_per_key_row", false},
      {ranked("id", "JOIN", "I.id + 0 AS id, O.price AS price"), "top_n_per_key_row", false},
      {ranked("id, seller", "JOIN", "I.id AS id, I.seller AS seller, O.price AS price"), "top_n_per_key_row", false},
      // An outer join's unmatched rows have no key of the other side.
      {ranked("id", "LEFT JOIN", "I.id AS id, O.price AS price"), "top_n_per_key_row", false},
      {"INSERT INTO best SELECT I.id AS id, max(O.price) AS price FROM offers AS O JOIN items AS I ON O.item = I.id "
       "GROUP BY I.id",
       "aggregate_row", true},
      {"INSERT INTO best SELECT I.id AS id, max(O.price) AS price FROM offers AS O JOIN items AS I ON O.item = I.id "
       "WHERE O.price > 10 GROUP BY I.id",
       "aggregate_row", true},
      // Groups that expire by the watermark, and windows, follow the
      // watermarks of every subtask of the join.
      {"INSERT INTO best SELECT I.id AS id, max(O.price) AS price FROM offers AS O JOIN kept_items AS I "
       "ON O.item = I.id GROUP BY I.id",
       "aggregate_row", false},
      {"INSERT INTO per_window SELECT id, count(*) AS n FROM (SELECT I.id AS id, O.t AS t FROM offers AS O JOIN items "
       "AS I ON O.item = I.id AND O.t BETWEEN I.t AND I.t + INTERVAL '20' SECOND) AS j GROUP BY id, TUMBLE(t, 10000)",
       "tumbling_window_row", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    const auto keyed = of_kind(compile(c.sql), c.kind);
    // key_by names the column of a hash exchange; when it is empty the operator reads its input
    // one to one.
    EXPECT_EQ(keyed.key_by.empty(), c.one_to_one);
  }

  // At parallelism 4 the ranking runs in the join's reader's subtasks, fed by
  // one subtask of the join each, where it was fed by all four.
  static const bool installed = [] {
    // plan_job looks operators up in the default registries, so the SQL operators have to be
    // installed before it runs. The static variable makes this happen once per process, even when
    // the test is repeated.
    plugin::PluginRegistry registry;
    sql::install(registry);
    return true;
  }();
  (void)installed;
  auto graph = compile(ranked("id", "JOIN", "I.id AS id, O.price AS price"));
  cluster::apply_job_parallelism(graph, 4);
  const cluster::JobPlan plan = cluster::plan_job(graph, cluster::OperatorRegistry::default_instance(),
                                                  cluster::RunnerRegistry::default_instance());
  const std::string join = of_kind(graph, "interval_join_row").id;
  std::vector<std::uint32_t> join_tasks;
  for (const auto& task : plan.tasks)
    if (task.op_id == join) join_tasks.push_back(task.subtask_idx);
  // Ends the test early when the join does not have its four subtasks, since the loop below looks
  // peers up in this list.
  ASSERT_EQ(join_tasks.size(), 4u);
  int ranking = 0;
  for (const auto& task : plan.tasks) {
    // A task may run several operators chained together, so the ranking is sought inside each
    // task's chain and not by the task's own operator id.
    const auto chain = cluster::OperatorChainSpec::from_json(task.extra_config);
    const bool ranks = std::any_of(chain.ops.begin(), chain.ops.end(),
                                   [](const auto& o) { return o.type == "top_n_per_key_row"; });
    if (!ranks) continue;
    ++ranking;
    // The chain begins with the projection that reads the join, so the edge checked next is the
    // one from the join even though the ranking comes later in the chain.
    EXPECT_EQ(chain.ops.front().type, "project_row");
    ASSERT_EQ(chain.input_edges.size(), 1u);
    // With a hash exchange there would be four input edges, one from each subtask of the join. The
    // single edge has to come from the join's subtask with the same number, as another one would
    // bring rows of foreign keys.
    EXPECT_EQ(chain.input_edges[0].peer_subtask_idx, join_tasks.at(chain.subtask_idx_in_op));
  }
  // One ranking for each of the four subtasks; fewer would mean that the loop skipped some of the
  // checks.
  EXPECT_EQ(ranking, 4);
}

TEST_F(PlannerParams, AProjectedScanTellsItsSourceAndItsBridge) {
  ddl("CREATE TABLE wide (a BIGINT, b VARCHAR, c BIGINT) WITH (connector = 'kafka', format = 'json', topic = 'w',"
      "  event_time_column = 'c', watermark_delay_ms = '250', idle_timeout_ms = '1000');"
      "CREATE TABLE ac (a BIGINT, c BIGINT) WITH (connector = 'blackhole');");
  // The optimizer is not run, so the scan's projection is filled in by hand below, as if a pass
  // had found that b is not read.
  PlanPtr plan = bind_insert("INSERT INTO ac SELECT a, c FROM wide");
  // Follows the first input down to the scan. If a plan ended without one, at(0) would throw on
  // the empty list and the loop could not run on.
  const LogicalPlan* node = plan.get();
  while (node->kind() != "Scan") node = node->inputs().at(0);
  // The plan itself is not const, only the pointer used for walking it, so casting the const away
  // is allowed. The static cast rests on the kind that the loop has just checked.
  const_cast<LogicalScan*>(static_cast<const LogicalScan*>(node))->projection = {"a", "c"};
  PhysicalPlanner allowing;
  allowing.allow_unbounded_state = true;
  const auto graph = allowing.compile(dynamic_cast<const LogicalSink&>(*plan));
  EXPECT_EQ(param(op(graph, "src_0"), "projected_columns"), "a,c");
  // A Kafka table with format='json' delivers text, which this bridge turns into rows. It gets the
  // same list of columns as the source, so b is not decoded at all.
  EXPECT_EQ(op(graph, "bridge_1").type, "json_string_to_row_columnar");
  EXPECT_EQ(param(op(graph, "bridge_1"), "projected_columns"), "a,c");
  // The table options reach the operator under other names: event_time_column becomes column and
  // watermark_delay_ms becomes out_of_order_ms. The whole map is compared, so no projection or
  // other option may slip in.
  EXPECT_EQ(op(graph, "ts_2").params, (std::map<std::string, std::string>{
                                          {"column", "c"}, {"idle_timeout_ms", "1000"}, {"out_of_order_ms", "250"}}));
}

TEST_F(PlannerParams, TheOldNameOfTheWatermarkDelayIsRefusedWithTheRightOne) {
  try {
    // The option is refused when the table is created and not when a query first uses it, so the
    // mistake shows at the statement that holds it.
    ddl("CREATE TABLE lagging (k BIGINT, ts BIGINT) WITH (connector = 'file', format = 'json', path = '/x',"
        "  event_time_column = 'ts', watermark_lag_ms = '500');");
    ADD_FAILURE() << "registered";
  } catch (const TranslationError& e) {
    EXPECT_NE(std::string(e.what()).find("'watermark_delay_ms'"), std::string::npos) << e.what();
  }
  // A refused CREATE TABLE must leave nothing behind in the catalog, or a later query could still
  // read the table with its delay missing.
  EXPECT_EQ(catalog_.get_table("lagging"), nullptr);
}

}  // namespace
}  // namespace rivul::sql::testing
