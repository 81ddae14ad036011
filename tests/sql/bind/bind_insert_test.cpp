// INSERT statements bound from SQL text: column lists, the sink's column
// types, delivery rules, upsert keys, changelog streams, the asynchronous map
// and the bind metrics.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "columnar/type.h"
#include "expr/async_function_registry.h"
#include "sql/front/parse.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

// Keeps the three rows with the largest v for each k. A later row with a larger v can push out one
// already emitted, so the result is a stream of changes and not just of additions. Sinks with the
// four columns k, v, s and ts accept it, so rn does not count as an output column to be written.
constexpr const char* kRanked =
    "SELECT * FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY k ORDER BY v DESC) AS rn FROM t) x WHERE rn <= 3";

class InsertBinding : public BindFixture {
 protected:
  // Most of these tables differ from pair in one or two sink properties, so a refusal can be
  // traced to that property. The column order of wide matters too: the messages name a column by
  // its zero-based place, so d is column 1 and s is column 4.
  InsertBinding() {
    add_tables(
        "CREATE TABLE pair (a BIGINT, b INT);"
        "CREATE TABLE wide (i BIGINT, d DOUBLE, m DECIMAL(10, 2), r REAL, s VARCHAR);"
        "CREATE TABLE src (i INT, big DECIMAL(20, 4), k BIGINT, s VARCHAR);"
        "CREATE TABLE eo (a BIGINT, b INT) WITH (connector = 'filesystem', dir = '/o', "
        "  delivery_guarantee = 'exactly_once');"
        "CREATE TABLE eo_2pc (a BIGINT, b INT) WITH (connector = 'kafka', "
        "  delivery_guarantee = 'exactly_once_two_phase_commit');"
        "CREATE TABLE eo_print (a BIGINT, b INT) WITH (connector = 'print', "
        "  delivery_guarantee = 'exactly_once_two_phase_commit');"
        "CREATE TABLE eo_bare (a BIGINT, b INT) WITH (delivery_guarantee = 'exactly_once');"
        "CREATE TABLE eo_upsert (a BIGINT, b INT) WITH (connector = 'file', path = '/o', "
        "  delivery_guarantee = 'exactly_once', mode = 'upsert', primary_key = 'a');"
        "CREATE TABLE grouped (a BIGINT, b INT) WITH (connector = 'file', path = '/o', commit_group = 'g1');"
        "CREATE TABLE up (a BIGINT, b INT) WITH (connector = 'file', path = '/o', mode = 'upsert', "
        "  primary_key = 'a');"
        "CREATE TABLE up_nokey (a BIGINT, b INT) WITH (connector = 'file', path = '/o', mode = 'upsert');"
        "CREATE TABLE ranked (k BIGINT, v INT, s VARCHAR, ts BIGINT) WITH (connector = 'collect');"
        "CREATE TABLE ranked_log (k BIGINT, v INT, s VARCHAR, ts BIGINT) WITH (connector = 'collect', "
        "  changelog = 'true');"
        "CREATE TABLE ranked_print (k BIGINT, v INT, s VARCHAR, ts BIGINT) WITH (connector = 'print');"
        "CREATE TABLE ranked_file (k BIGINT, v INT, s VARCHAR, ts BIGINT) WITH (connector = 'file', "
        "  path = '/o');");
  }

  // Parses and binds one INSERT without running it. The parsed script is kept in scripts_, so the
  // statement outlives this call. The count check does not stop the helper: at(0) throws on an
  // empty script, and std::get throws if the statement is not an INSERT.
  PlanPtr bind_insert(std::string_view sql) {
    scripts_.push_back(parse(sql));
    EXPECT_EQ(scripts_.back().statements.size(), 1u) << sql;
    return binder_.bind_insert(std::get<ast::InsertStmt>(scripts_.back().statements.at(0)));
  }
  // Parsing happens inside the callable too, so each case gives plain SQL text and the plan is
  // dropped.
  Refusal insert_refusal(std::string_view sql) {
    return refusal_of([&] { bind_insert(sql); });
  }
  // A refusal of the INSERT itself points at the table it writes, unless
  // the case marks where.
  void check_insert_refusals(std::initializer_list<RefusedCase> cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.sql));
      // Offsets count from zero. "INSERT INTO " has 12 characters, so a case without a marker
      // expects 12, the first character of the table name; the cases must therefore begin with
      // exactly that text.
      const int32_t at = c.at.empty() ? static_cast<int32_t>(std::string_view("INSERT INTO ").size())
                                      : offset_of(c.sql, c.at);
      // The message and the offset are compared together, so a right message at the wrong place
      // still fails.
      EXPECT_EQ(insert_refusal(c.sql), (Refusal{std::string(c.message), at}));
    }
  }
};

TEST_F(InsertBinding, ColumnListReordersIntoTheSink) {
  // The list pairs names by position: b takes v and a takes k. The sink declares a before b, so
  // the binder has to swap the two.
  const PlanPtr plan = bind_insert("INSERT INTO pair (b, a) SELECT v, k FROM t");
  // The inner Project is the SELECT as written; the outer one puts its columns in the sink's order
  // and gives them the sink's names.
  EXPECT_EQ(plan->explain(0),
            "Sink  [a BIGINT, b INTEGER]\n  Project  [a BIGINT, b INTEGER]\n    Project  [v INTEGER, k BIGINT]\n"
            "      Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  // A cast to a reference throws std::bad_cast on the wrong node type, which fails the test before
  // the node is read.
  const auto& sink = dynamic_cast<const LogicalSink&>(*plan);
  EXPECT_EQ(sink.table->name, "pair");
  const auto& reorder = dynamic_cast<const LogicalProject&>(*sink.input);
  // The reordering reads the SELECT's columns by name: output 0 is the sink's a and comes from k.
  EXPECT_EQ(reorder.outputs.at(0).expr, R"({"col":"k"})");
  EXPECT_EQ(reorder.outputs.at(1).expr, R"({"col":"v"})");
  // Without a list the SELECT's order is the sink's.
  EXPECT_EQ(bind_insert("INSERT INTO pair SELECT k, v FROM t")->inputs().at(0)->kind(), "Project");

  // The cases also fix the order of the checks. With both an unknown zz and a repeated s, the
  // duplicate is reported; with zz in place of b, the unknown name is reported before the
  // uncovered column.
  check_insert_refusals({
      {"INSERT INTO pair (a) SELECT k, v FROM t", "INSERT column list has 1 names but SELECT projects 2"},
      {"INSERT INTO wide (s, zz, s) SELECT s, k, s AS s2 FROM t", "INSERT column list has duplicate name: s"},
      {"INSERT INTO pair (a, zz) SELECT k, v FROM t", "INSERT column 'zz' is not a column of pair"},
      {"INSERT INTO pair (a) SELECT k FROM t",
       "INSERT column list must cover every sink column (partial inserts not supported)"},
  });
  EXPECT_EQ(insert_refusal("INSERT INTO nope SELECT k FROM t"),
            (Refusal{"table not found: nope", offset_of("INSERT INTO nope SELECT k FROM t", "nope")}));
}

TEST_F(InsertBinding, SelectTypesMustFitTheSinkColumns) {
  // Integers and decimals widen into decimals and floating columns; the rest must match.
  EXPECT_NO_THROW(bind_insert("INSERT INTO wide SELECT k, i, i AS i2, big, s FROM src"));
  // Here m, a DECIMAL(10, 2), is fed from a DECIMAL(20, 4), so a larger precision or scale in the
  // source is no reason to refuse at bind time.
  EXPECT_NO_THROW(bind_insert("INSERT INTO wide SELECT k, big, big AS big2, i, s FROM src"));
  // Widening does not extend to integers among themselves: an INTEGER for the BIGINT column i is
  // refused. The message counts columns in the sink's order while the offset follows the SELECT.
  // In the case with a list, d is sink column 1 but is filled by the third item, s AS d.
  check_insert_refusals({
      // A column of the wrong type points at the SELECT item that gives it.
      {"INSERT INTO wide SELECT i, i AS i2, i AS i3, i AS i4, s FROM src",
       "INSERT INTO wide column 0 (i) expects BIGINT, SELECT projects INTEGER", "i, i AS i2"},
      {"INSERT INTO wide SELECT k, s, i, i AS i2, s AS s2 FROM src",
       "INSERT INTO wide column 1 (d) expects DOUBLE, SELECT projects VARCHAR", "s, i"},
      {"INSERT INTO wide SELECT k, i, i AS i2, i AS i3, k AS k2 FROM src",
       "INSERT INTO wide column 4 (s) expects VARCHAR, SELECT projects BIGINT", "k AS k2"},
      // ... the same through a column list that orders them otherwise.
      {"INSERT INTO wide (s, i, d, m, r) SELECT s, k, s AS d, big, big AS r FROM src",
       "INSERT INTO wide column 1 (d) expects DOUBLE, SELECT projects VARCHAR", "s AS d"},
      {"INSERT INTO wide SELECT k, i FROM src", "INSERT INTO wide expects 5 columns, SELECT projects 2", "k, i FROM"},
  });
}

TEST_F(InsertBinding, DeliveryRulesOfTheSink) {
  // Both spellings of the two-phase-commit guarantee are the transactional sink.
  EXPECT_NO_THROW(bind_insert("INSERT INTO eo SELECT k, v FROM t"));
  // The longer spelling is accepted with kafka here, and the print case below shows that it is
  // held to the same list of connectors.
  EXPECT_NO_THROW(bind_insert("INSERT INTO eo_2pc SELECT k, v FROM t"));
  // The text stops just before the connector's name so that each case can add its own ending.
  // eo_bare sets no connector, so its message closes on an empty name.
  const std::string only =
      "delivery_guarantee='exactly_once' is supported only for connector='file', 'parquet', 'kafka', 'postgres', "
      "'s3', 's3_parquet', 'gcs_parquet', 'azure_parquet' or 'webhdfs_parquet' (got '";
  check_insert_refusals({
      {"INSERT INTO eo_print SELECT k, v FROM t", only + "print')"},
      {"INSERT INTO eo_bare SELECT k, v FROM t", only + "')"},
      {"INSERT INTO eo_upsert SELECT k, v FROM t",
       "delivery_guarantee='exactly_once' is not supported with mode='upsert' yet (upsert sinks aren't 2PC-aware)"},
      {"INSERT INTO grouped SELECT k, v FROM t",
       "commit_group requires delivery_guarantee='exactly_once' (commit groups coordinate 2PC commits; at-least-once "
       "sinks have no commit phase)"},
      {"INSERT INTO up_nokey SELECT k, v FROM t",
       "sink up_nokey is mode='upsert' but has no PRIMARY KEY (set primary_key='...')"},
      // The list renames the SELECT's columns to the sink's, so the key is found...
      // ...but a SELECT that renames the key away without a list is refused.
      {"INSERT INTO up SELECT k AS kk, v AS b FROM t",
       "upsert sink up primary key column 'a' is not present in the SELECT output"},
  });
  // The list maps the first item, kk, to a, so the key column exists by the time the upsert check
  // looks for it.
  EXPECT_NO_THROW(bind_insert("INSERT INTO up (a, b) SELECT k AS kk, v FROM t"));
  // An upsert sink takes a changelog.
  EXPECT_NO_THROW(bind_insert("INSERT INTO up SELECT k AS a, max(v) AS b FROM t GROUP BY k"));
}

TEST_F(InsertBinding, ChangelogStreamsNeedASinkThatWritesThem) {
  // This part is shared by sinks that cannot take changes. The collect connector adds a sentence
  // about the Arrow stream, which the file connector's message below does not have.
  const std::string append_only =
      "sink ranked is append-only but the SELECT produces a changelog stream; declare mode='upsert' (and "
      "primary_key='...'), use connector='changelog', or add changelog='true' to the sink table so rows are written "
      "verbatim with their __row_kind marker";
  // Only the message is compared in these two checks; the offset is left out.
  EXPECT_EQ(insert_refusal(std::string("INSERT INTO ranked ") + kRanked).message,
            append_only + " (the Arrow stream then carries a leading row_kind column)");
  EXPECT_EQ(insert_refusal(std::string("INSERT INTO ranked_file ") + kRanked).message,
            "sink ranked_file is append-only but the SELECT produces a changelog stream; declare mode='upsert' (and "
            "primary_key='...'), use connector='changelog', or add changelog='true' to the sink table so rows are "
            "written verbatim with their __row_kind marker");
  // The table differs from ranked only in changelog = 'true', so that property alone lifts the
  // refusal.
  EXPECT_NO_THROW(bind_insert(std::string("INSERT INTO ranked_log ") + kRanked));
  // The print connector takes the changelog without any such property.
  EXPECT_NO_THROW(bind_insert(std::string("INSERT INTO ranked_print ") + kRanked));
  // A windowed aggregation appends.
  EXPECT_NO_THROW(bind_insert("INSERT INTO pair SELECT window_start, min(w) FROM u GROUP BY TUMBLE(k, 10)"));
}

TEST_F(InsertBinding, AsynchronousFunctionBecomesAnAsyncMap) {
  // The registry is global and this test does not take the function out again, so the name has to
  // be one that no other test uses.
  AsyncFunctionRegistry::global().register_function("enrich_for_insert_test",
                                                    [](const Row& row) -> async::Task<Row> { co_return row; });
  // No column counts or types are compared: the function yields the sink's row.
  const PlanPtr plan = bind_insert("INSERT INTO wide SELECT enrich_for_insert_test(k) AS x FROM t");
  // AsyncMap stands where a Project would be and already has the sink's five columns, although the
  // SELECT has a single item.
  EXPECT_EQ(plan->explain(0),
            "Sink  [i BIGINT, d DOUBLE, m DECIMAL(10, 2), r REAL, s VARCHAR]\n"
            "  AsyncMap  [i BIGINT, d DOUBLE, m DECIMAL(10, 2), r REAL, s VARCHAR]\n"
            "    Scan  [k BIGINT, v INTEGER, s VARCHAR, ts BIGINT]\n");
  EXPECT_EQ(dynamic_cast<const LogicalAsyncMap&>(*plan->inputs().at(0)).function, "enrich_for_insert_test");
  // With a WHERE the SELECT is bound as usual, and the call is no scalar function.
  EXPECT_EQ(insert_refusal("INSERT INTO wide SELECT enrich_for_insert_test(k) FROM t WHERE v > 0").message.substr(0, 44),
            "enrich_for_insert_test() is not a known func");
}

// An INSERT ... SELECT counts once for its SELECT and once for itself, because the SELECT goes
// through a counted bind of its own.
TEST_F(InsertBinding, EveryInsertSelectCountsTwoBinds) {
  const BindCounters c;
  // The counters may already hold earlier binds, so the test compares differences from these
  // starting values and takes new ones before each step.
  auto b0 = c.binds(), e0 = c.errors(), h0 = c.timed();
  bind_insert("INSERT INTO pair SELECT k, v FROM t");
  EXPECT_EQ(c.binds() - b0, 2u);
  EXPECT_EQ(c.timed() - h0, 2u);
  EXPECT_EQ(c.errors(), e0);

  // The asynchronous form binds no SELECT.
  AsyncFunctionRegistry::global().register_function("enrich_for_count_test",
                                                    [](const Row& row) -> async::Task<Row> { co_return row; });
  b0 = c.binds();
  bind_insert("INSERT INTO pair SELECT enrich_for_count_test(k) FROM t");
  // Only the INSERT itself is counted here.
  EXPECT_EQ(c.binds() - b0, 1u);

  b0 = c.binds(), e0 = c.errors(), h0 = c.timed();
  // The unknown column fails the SELECT, and the error then passes through the INSERT, so both
  // count it. A failed bind adds to neither the bind count nor the timings.
  insert_refusal("INSERT INTO pair SELECT nope, v FROM t");
  EXPECT_EQ(c.errors() - e0, 2u);  // the SELECT's and the INSERT's
  EXPECT_EQ(c.binds(), b0);
  EXPECT_EQ(c.timed(), h0);

  e0 = c.errors();
  b0 = c.binds();
  // The SELECT is valid by itself. The INSERT fails afterwards, because v is INTEGER and the
  // sink's first column is BIGINT.
  insert_refusal("INSERT INTO pair SELECT v, v AS w FROM t");
  EXPECT_EQ(c.errors() - e0, 1u);  // the SELECT bound; the INSERT failed
  EXPECT_EQ(c.binds() - b0, 1u);
}

}  // namespace
}  // namespace rivul::sql::testing
