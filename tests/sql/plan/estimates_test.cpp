// Row estimates through EXPLAIN: the statistics tables declare as options,
// the selectivity of WHERE predicates, groupings and joins, and how the
// estimate of every node is printed.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/plan/script_runner.h"
#include "sql/plan/statistics.h"

namespace rivul::sql {
namespace {

// Runs scripts that end in EXPLAIN against a catalog held by the fixture and compares the printed
// row counts with numbers worked out by hand. A test creates its tables with statistics in their
// WITH options, then either reads the parsed statistics straight from the catalog or picks the
// count off one plan line. Tables stay in the catalog between calls within a test, so a later
// script can query what an earlier one created. The last test leaves scripts aside and checks only
// how a count is formatted.
class Estimates : public ::testing::Test {
 protected:
  // The EXPLAIN output of the script.
  std::string explain(const std::string& script) {
    std::ostringstream out;
    std::ostringstream err;
    const ScriptIO io{out, err};
    const int status = run_script(script, catalog_, {}, io, [](const cluster::JobGraphSpec&, const std::string&) {
      // EXPLAIN must only print, so reaching this callback fails the test; the 0 returned lets the
      // script finish and the other checks still run.
      ADD_FAILURE() << "EXPLAIN submitted a job";
      return 0;
    });
    EXPECT_EQ(status, 0) << err.str();
    return out.str();
  }

  // The "(rows=...)" text of the first line whose node is kind.
  std::string rows_of(const std::string& text, const std::string& kind) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Plan lines are indented by depth, so the node name is compared from the first non-space
      // character.
      const auto start = line.find_first_not_of(' ');
      if (start == std::string::npos || line.compare(start, kind.size(), kind) != 0) continue;
      // The name must end here: a longer node name that merely starts with kind is passed over. A
      // line that ends right after the name counts as a match.
      const char next = line.size() > start + kind.size() ? line[start + kind.size()] : ' ';
      if (next != ' ') continue;
      const auto open = line.rfind("(rows=");
      // Skips the six characters of "(rows=" and drops the closing parenthesis: "(rows=10)" gives
      // "10". On a scan without statistics the note after the comma would be part of the result.
      return line.substr(open + 6, line.size() - open - 7);
    }
    // Never equal to a count, so a missing node fails the comparison with a text that names it.
    return "<no " + kind + " line>";
  }

  // GoogleTest builds a new fixture for each test, so tables never leak from one test to another.
  Catalog catalog_;
};

TEST_F(Estimates, DeclaredStatisticsAreReadLeniently) {
  // has_column tells a column without any usable statistic from one whose values are merely zero.
  struct Case {
    const char* options;
    double rows;
    double ndv;
    double null_frac;
    std::vector<double> hist;
    std::vector<std::pair<std::string, double>> mcv;
    bool has_column;
  };
  // Numbers are read from the front of the text, so '2500 rows' gives 2500 and '12abc' gives 12.
  // Values are then bounded: 500 distinct values in 100 rows become 100, and a null fraction of
  // 1.7 becomes 1. A histogram is sorted and skips empty items, but one bad item or a single bound
  // discards it whole. Common values are dropped one by one instead, and split at the last colon,
  // so 'k:v:0.2' is the value k:v.
  const std::vector<Case> cases = {
      {"", 0, 0, 0, {}, {}, false},
      {"row_count = '-5'", 0, 0, 0, {}, {}, false},
      {"row_count = 'abc'", 0, 0, 0, {}, {}, false},
      {"row_count = ''", 0, 0, 0, {}, {}, false},
      {"row_count = '2500 rows'", 2500, 0, 0, {}, {}, false},
      {"row_count = '1e3', ndv_x = '12abc'", 1000, 12, 0, {}, {}, true},
      {"row_count = '100', ndv_x = '500'", 100, 100, 0, {}, {}, true},
      {"nulls_x = '1.7'", 0, 0, 1, {}, {}, true},
      {"ndv_x = '0'", 0, 0, 0, {}, {}, false},
      {"hist_x = '5, 1 ,3'", 0, 0, 0, {1, 3, 5}, {}, true},
      {"hist_x = '1,,3'", 0, 0, 0, {1, 3}, {}, true},
      {"hist_x = '1,a,3'", 0, 0, 0, {}, {}, false},
      {"hist_x = '7'", 0, 0, 0, {}, {}, false},
      {"mcv_x = 'a:0.5,b:1.2,c,d:x,:0.1,e:,f:0.3'", 0, 0, 0, {}, {{"a", 0.5}, {"f", 0.3}}, true},
      {"mcv_x = 'k:v:0.2'", 0, 0, 0, {}, {{"k:v", 0.2}}, true},
      // Options of names that are not columns are never read.
      {"ndv_nope = '5'", 0, 0, 0, {}, {}, false},
  };
  for (const auto& c : cases) {
    std::string with = "connector = 'blackhole'";
    if (*c.options != '\0') with += std::string(", ") + c.options;
    // The cases share one catalog, hence the DROP. The assertion stops the test before the table
    // is dereferenced below if the script printed nothing.
    ASSERT_EQ(explain("DROP TABLE IF EXISTS t; CREATE TABLE t (x BIGINT) WITH (" + with + "); EXPLAIN SELECT x FROM t;")
                  .empty(),
              false);
    const RelStats stats = table_stats_from(*catalog_.get_table("t"));
    EXPECT_EQ(stats.rows, c.rows) << c.options;
    EXPECT_EQ(stats.columns.contains("x"), c.has_column) << c.options;
    // Also asked for when x has no entry; the expected values are then zeros and empty lists.
    const ColumnStats x = stats.column("x");
    EXPECT_EQ(x.ndv, c.ndv) << c.options;
    EXPECT_EQ(x.null_frac, c.null_frac) << c.options;
    EXPECT_EQ(x.hist, c.hist) << c.options;
    std::vector<std::pair<std::string, double>> mcv;
    for (const auto& e : x.mcv) mcv.emplace_back(e.value, e.freq);
    EXPECT_EQ(mcv, c.mcv) << c.options;
  }
}

TEST_F(Estimates, PredicatesGroupingsAndJoinsThroughExplain) {
  const std::string tables =
      "CREATE TABLE t (v BIGINT, s VARCHAR, g BIGINT, h BIGINT) WITH (connector = 'file', format = 'json', "
      "path = '/t.jsonl', row_count = '1000', hist_v = '0,10,20,30,40', ndv_s = '10', mcv_s = 'a:0.4,b:0.2', "
      "ndv_g = '20', nulls_g = '0.25', ndv_h = '50');"
      "CREATE TABLE o (id BIGINT, n BIGINT) WITH (connector = 'file', format = 'json', path = '/o.jsonl', "
      "row_count = '1000', ndv_id = '100');"
      "CREATE TABLE c (id BIGINT, m BIGINT) WITH (connector = 'file', format = 'json', path = '/c.jsonl', "
      "row_count = '2000', ndv_id = '400');";
  // Run once for its side effect: the three tables stay in catalog_, and the cases below hold only
  // queries.
  explain(tables + "EXPLAIN SELECT v FROM t;");
  struct Case {
    const char* query;
    const char* kind;
    const char* rows;
  };
  // v < 15 covers one and a half of four equal buckets: 1.5 / 4 * 1000 = 375. AND multiplies,
  // 0.375 * 0.4 = 0.15, and OR subtracts that overlap, 0.375 + 0.4 - 0.15 = 0.625. Grouping by g
  // and h gives 20 * 50 = 1000. The join divides by the larger distinct count: 1000 * 2000 / 400 =
  // 5000. LIMIT 5 is expected to show its input's estimate, not 5.
  const std::vector<Case> cases = {
      {"SELECT v FROM t WHERE v < 15", "Filter", "375"},
      {"SELECT v FROM t WHERE v <= 15", "Filter", "375"},
      {"SELECT v FROM t WHERE v >= 15", "Filter", "625"},
      {"SELECT v FROM t WHERE v < -3", "Filter", "0"},
      {"SELECT v FROM t WHERE v > 40", "Filter", "0"},
      {"SELECT v FROM t WHERE g > 3", "Filter", "333"},  // no histogram: one third
      {"SELECT v FROM t WHERE s = 'a'", "Filter", "400"},
      {"SELECT v FROM t WHERE s = 'c'", "Filter", "50"},  // 0.4 left over 8 other values
      {"SELECT v FROM t WHERE s <> 'c'", "Filter", "950"},
      {"SELECT v FROM t WHERE h = 7", "Filter", "20"},
      {"SELECT v FROM t WHERE g IN (1, 2)", "Filter", "100"},
      {"SELECT v FROM t WHERE g IS NULL", "Filter", "250"},
      {"SELECT v FROM t WHERE g IS NOT NULL", "Filter", "750"},
      {"SELECT v FROM t WHERE s LIKE 'x%'", "Filter", "100"},
      {"SELECT v FROM t WHERE v < 15 AND s = 'a'", "Filter", "150"},
      {"SELECT v FROM t WHERE v < 15 OR s = 'a'", "Filter", "625"},
      {"SELECT g, COUNT(*) AS n FROM t GROUP BY g", "Aggregate", "20"},
      {"SELECT g, h, COUNT(*) AS n FROM t GROUP BY g, h", "Aggregate", "1000"},
      {"SELECT o.n, c.m FROM o JOIN c ON o.id = c.id", "EquiJoin", "5000"},
      {"SELECT v FROM t UNION ALL SELECT v FROM t", "Union", "2000"},
      {"SELECT v FROM t LIMIT 5", "Limit", "1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rows_of(explain(std::string("EXPLAIN ") + c.query + ";"), c.kind), c.rows) << c.query;
  }
}

TEST_F(Estimates, ExplainPrintsEveryNodeWithItsEstimateAndMarksUndeclaredScans) {
  const std::string text = explain(
      "CREATE TABLE big (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '/b.jsonl', "
      "row_count = '1000', ndv_k = '100');"
      "CREATE TABLE bare (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '/x.jsonl');"
      "CREATE TABLE out (k BIGINT, v BIGINT) WITH (connector = 'blackhole');"
      "EXPLAIN INSERT INTO out SELECT k, v FROM big WHERE k = 3;"
      "EXPLAIN SELECT k FROM bare;");
  // k = 3 keeps one of 100 distinct values, 1000 / 100 = 10, and the nodes above pass that on. A
  // table without statistics counts as 1000000 rows, and only its Scan line says so. The
  // determinism line follows the INSERT but not the plain SELECT.
  EXPECT_EQ(text,
            "Sink  [k BIGINT, v BIGINT]  (rows=10)\n"
            "  Project  [k BIGINT, v BIGINT]  (rows=10)\n"
            "    Filter  [k BIGINT, v BIGINT]  (rows=10)\n"
            "      Scan  [k BIGINT, v BIGINT]  (rows=1000)\n"
            "replay determinism: deterministic\n"
            "Project  [k BIGINT]  (rows=1000000)\n"
            "  Scan  [k BIGINT, v BIGINT]  (rows=1000000, no declared stats)\n");
}

TEST_F(Estimates, AnInsertThatDoesNotCompileStillShowsItsPlan) {
  const std::string text = explain(
      "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', path = '/lines.txt');"
      "CREATE TABLE line_rows (line VARCHAR) WITH (connector = 'file', format = 'json', path = '/l.jsonl');"
      "EXPLAIN INSERT INTO line_rows SELECT line FROM lines;");
  // The compile error becomes part of the output while the script still succeeds, as explain()
  // expects status 0.
  EXPECT_EQ(text,
            "Sink  [line VARCHAR]  (rows=1000000)\n"
            "  Project  [line VARCHAR]  (rows=1000000)\n"
            "    Scan  [line VARCHAR]  (rows=1000000, no declared stats)\n"
            "replay determinism: not computed (the plan does not compile: source and sink tables must use the same "
            "channel (string vs row): table 'lines' has one column and no format='json', so it carries text lines, "
            "while 'line_rows' carries rows; add format='json' to 'lines')\n");
}

TEST_F(Estimates, RowCountsPrintRoundedOrScientific) {
  struct Case {
    double rows;
    const char* text;
  };
  // 1234.5 rounds away from zero, where rounding to even would give 1234. Negative counts print as
  // 0. The last two cases sit on both sides of the switch to scientific form at 1e15.
  for (const Case c : {Case{1234.5, "1235"}, Case{0.4, "0"}, Case{-7, "0"}, Case{2e16, "2.00e+16"},
                       Case{1e15, "1.00e+15"}, Case{999999999999999.0, "999999999999999"}}) {
    EXPECT_EQ(cardinality_detail::fmt_rows(c.rows), c.text) << c.rows;
  }
}

}  // namespace
}  // namespace rivul::sql
