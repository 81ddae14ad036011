// The retention of a bound plan and the bounded-state check, for queries
// parsed and bound from SQL text over tables whose connectors declare their
// boundedness.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "connectors/capabilities/capability.h"
#include "sql/bind/state_retention.h"
#include "sql/front/parse.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

using connectors::Boundedness;

// Fixture that declares test connectors with a known boundedness and one table per situation.
// check() parses, binds and examines a query, and leaves the bound plan in plans_, where a test
// can ask further questions about it.
class BoundedState : public BindFixture {
 protected:
  BoundedState() {
    declare("test_stream", Boundedness::unbounded);
    declare("test_files", Boundedness::bounded);
    declare("test_either", Boundedness::either);
    // The tables differ only in connector and retention. The plugin table names a connector nobody
    // declares and bare names none, which gives the two undeclared cases. Only stream_10m and
    // stream_1h carry a state_ttl, and only stream_1h names a time domain.
    add_tables(
        "CREATE TABLE stream (k BIGINT, v INT, ts BIGINT) WITH (connector = 'test_stream');"
        "CREATE TABLE stream_10m (k BIGINT, v INT, ts BIGINT) WITH (connector = 'test_stream', state_ttl = '10m');"
        "CREATE TABLE stream_1h (k BIGINT, v INT, ts BIGINT) WITH (connector = 'test_stream', state_ttl = '1h', "
        "  state_ttl_domain = 'processing_time');"
        "CREATE TABLE files (k BIGINT, v INT, ts BIGINT) WITH (connector = 'test_files');"
        "CREATE TABLE either (k BIGINT, v INT, ts BIGINT) WITH (connector = 'test_either');"
        "CREATE TABLE plugin (k BIGINT, v INT, ts BIGINT) WITH (connector = 'no_such_connector');"
        "CREATE TABLE bare (k BIGINT, v INT, ts BIGINT);");
  }
  ~BoundedState() override {
    // The capability registry is shared by the whole process, so each connector declared in the
    // constructor is withdrawn here. Keep this list and the declarations in step.
    for (const char* name : {"test_stream", "test_files", "test_either"}) {
      connectors::CapabilityRegistry::instance().undeclare(name);
    }
  }

  static void declare(const char* name, Boundedness boundedness) {
    connectors::ConnectorCapabilities caps;
    caps.name = name;
    caps.source = true;
    caps.boundedness = boundedness;
    connectors::CapabilityRegistry::instance().declare(std::move(caps));
  }

  // The script's one query, bound, checked with the script's own allow flag.
  BoundedStateReport check(const std::string& script_text) {
    // The script is stored before the reference to it is taken, so the statement handed to the
    // binder belongs to the fixture and not to a local that dies on return. The first statement
    // must be a SELECT, otherwise std::get throws.
    scripts_.push_back(parse(script_text));
    const ast::Script& script = scripts_.back();
    plans_.push_back(binder_.bind_select(std::get<ast::SelectStmt>(script.statements.at(0))));
    return check_plan_bounded_state(*plans_.back(), script.allow_unbounded_state);
  }

  // Keeps the order of the findings, so comparing with a list also checks the order in which
  // operators are reported.
  static std::vector<std::string> kinds(const BoundedStateReport& report) {
    std::vector<std::string> out;
    for (const auto& f : report.findings) out.push_back(f.operator_kind);
    return out;
  }

  // Grows by one plan per check(), so plans_.back() is the plan of the latest call. Read it before
  // calling check() again.
  std::vector<PlanPtr> plans_;
};

TEST_F(BoundedState, UnwindowedGroupByOverAStreamIsReportedWithItsFix) {
  const BoundedStateReport report = check("SELECT k, count(*) FROM stream GROUP BY k");
  EXPECT_FALSE(report.all_inputs_bounded);
  EXPECT_FALSE(report.override_applied);
  EXPECT_TRUE(report.unknown_connectors.empty());
  EXPECT_EQ(kinds(report), (std::vector<std::string>{"Aggregate"}));
  // The full text is compared, including the line that names the operator, its fix line and the
  // closing advice, so any change of wording must be made here as well.
  EXPECT_EQ(report.error_message(),
            "this query retains state without bound over an unbounded input:\n"
            "  - Aggregate retains one accumulator per group, kept for the life of the job\n"
            "    fix: add a window (TUMBLE / HOP / SESSION), set 'state_ttl', or write ALLOW UNBOUNDED STATE\n"
            "State that only grows will eventually exhaust the worker. Choose one of the fixes above, read from a "
            "bounded table, or state the risk explicitly with ALLOW UNBOUNDED STATE.");

  // Nested stateful nodes are reported outer first.
  EXPECT_EQ(kinds(check("SELECT k, count(*) FROM (SELECT DISTINCT k, v FROM stream) d GROUP BY k")),
            (std::vector<std::string>{"Aggregate", "Distinct"}));
  // One unbounded side is enough: the join with files is still reported, because its other input
  // is a stream.
  EXPECT_EQ(kinds(check("SELECT * FROM stream s JOIN files f ON s.k = f.k")), (std::vector<std::string>{"EquiJoin"}));
  // NOT IN over a subquery is reported as a SemiJoin, and EXCEPT below as a SetOp, so the kinds
  // are names of plan operators and not SQL keywords.
  EXPECT_EQ(kinds(check("SELECT * FROM stream WHERE k NOT IN (SELECT k FROM files)")),
            (std::vector<std::string>{"SemiJoin"}));
  EXPECT_EQ(kinds(check("SELECT k FROM stream EXCEPT SELECT k FROM files")), (std::vector<std::string>{"SetOp"}));
  // Windows, interval joins and per-row operators keep bounded state.
  EXPECT_TRUE(check("SELECT k, count(*) FROM stream GROUP BY k, TUMBLE(ts, 1000)").findings.empty());
  // The time condition limits a match to 5 units either side, so old rows can be dropped. The same
  // join on k alone is reported above.
  EXPECT_TRUE(check("SELECT * FROM stream a JOIN files b ON a.k = b.k AND a.ts BETWEEN b.ts - 5 AND b.ts + 5")
                  .findings.empty());
  EXPECT_TRUE(check("SELECT k, v + 1 FROM stream WHERE v > 0").findings.empty());
}

TEST_F(BoundedState, BoundedInputsAndTheOverride) {
  // A connector that can be either kind counts as bounded here, just like the plain file table.
  for (const char* table : {"files", "either"}) {
    const BoundedStateReport report = check(std::string("SELECT k, count(*) FROM ") + table + " GROUP BY k");
    EXPECT_TRUE(report.all_inputs_bounded) << table;
    EXPECT_TRUE(report.findings.empty()) << table;
    EXPECT_EQ(report.error_message(), "");
  }
  // override_applied says that the clause changed the outcome, not merely that it was written.
  // Over files there is nothing to allow, so the flag stays false although the clause is present.
  const BoundedStateReport allowed = check("SELECT k, count(*) FROM stream GROUP BY k ALLOW UNBOUNDED STATE");
  EXPECT_TRUE(allowed.findings.empty());
  EXPECT_TRUE(allowed.override_applied);
  const BoundedStateReport not_needed = check("SELECT k, count(*) FROM files GROUP BY k ALLOW UNBOUNDED STATE");
  EXPECT_FALSE(not_needed.override_applied);
}

TEST_F(BoundedState, RetentionBoundsAllButRanking) {
  EXPECT_TRUE(check("SELECT k, count(*) FROM stream_10m GROUP BY k").findings.empty());
  // The same 10 minute retention that clears the GROUP BY above does not clear ROW_NUMBER, and the
  // message has to say so, since setting state_ttl is the usual fix.
  const BoundedStateReport ranked = check("SELECT *, ROW_NUMBER() OVER (PARTITION BY k ORDER BY v) FROM stream_10m");
  EXPECT_EQ(kinds(ranked), (std::vector<std::string>{"RowNumber"}));
  EXPECT_NE(ranked.error_message().find("Note that 'state_ttl' does NOT bound this operator"), std::string::npos);

  // The smaller retention of the two inputs wins: 10 minutes is 10 * 60 * 1000 = 600000 ms,
  // against 3600000 for the hour. One processing-time input is enough to take the whole plan off
  // event time.
  check("SELECT * FROM stream_1h a JOIN stream_10m b ON a.k = b.k");
  EXPECT_EQ(resolve_plan_retention(*plans_.back()), 600000);
  EXPECT_FALSE(plan_retention_uses_event_time(*plans_.back()));
  // A table without state_ttl does not take part in the minimum. If it counted as 0, this join
  // would resolve to 0 instead of 3600000.
  check("SELECT * FROM stream a JOIN stream_1h b ON a.k = b.k");
  EXPECT_EQ(resolve_plan_retention(*plans_.back()), 3600000);
  // No state_ttl_domain is given for this table, so event time is the default.
  check("SELECT * FROM stream_10m");
  EXPECT_TRUE(plan_retention_uses_event_time(*plans_.back()));
  // 0 means that no input sets a retention.
  check("SELECT * FROM stream");
  EXPECT_EQ(resolve_plan_retention(*plans_.back()), 0);
}

// A connector that declares no boundedness may be a stream, so it counts as
// unbounded; it is still listed for the caller to warn about.
TEST_F(BoundedState, UndeclaredConnectorsCountAsUnbounded) {
  const BoundedStateReport plugin = check("SELECT k, count(*) FROM plugin GROUP BY k");
  EXPECT_EQ(plugin.unknown_connectors, (std::vector<std::string>{"no_such_connector"}));
  EXPECT_FALSE(plugin.all_inputs_bounded);
  EXPECT_EQ(kinds(plugin), (std::vector<std::string>{"Aggregate"}));

  // A table without a connector option is listed under a placeholder name, so it is not lost from
  // the warning. Both stateful operators are reported, the aggregate before the join beneath it.
  const BoundedStateReport bare = check("SELECT a.k, count(*) FROM bare a JOIN plugin b ON a.k = b.k GROUP BY a.k");
  EXPECT_EQ(bare.unknown_connectors, (std::vector<std::string>{"(unnamed connector)", "no_such_connector"}));
  EXPECT_EQ(kinds(bare), (std::vector<std::string>{"Aggregate", "EquiJoin"}));
}

TEST_F(BoundedState, CheckFromGivenFacts) {
  // Run only to bind a plan; its report is dropped. The calls below pass retention, allow flag and
  // boundedness by hand, so the same plan over files can be judged as if its input were a stream.
  check("SELECT k, count(*) FROM files GROUP BY k");
  const LogicalPlan& plan = *plans_.back();
  EXPECT_EQ(kinds(check_bounded_state(plan, {0, false}, false)), (std::vector<std::string>{"Aggregate"}));
  // Any retention above 0 clears the aggregate; 60000 stands for one minute.
  EXPECT_TRUE(check_bounded_state(plan, {60000, false}, false).findings.empty());
  EXPECT_TRUE(check_bounded_state(plan, {0, true}, false).override_applied);
  // Bounded inputs are decided before the override: with both true the report shows bounded inputs
  // and no override applied.
  const BoundedStateReport bounded = check_bounded_state(plan, {0, true}, true);
  EXPECT_TRUE(bounded.all_inputs_bounded);
  EXPECT_FALSE(bounded.override_applied);
  // Operator kinds are matched by exact name, so the lower-case "aggregate" is not recognized,
  // while a windowed aggregate is known to keep bounded state.
  EXPECT_TRUE(retains_unbounded_state("RowNumber"));
  EXPECT_FALSE(retains_unbounded_state("WindowAggregate"));
  EXPECT_FALSE(retains_unbounded_state("aggregate"));
}

}  // namespace
}  // namespace rivul::sql::testing
