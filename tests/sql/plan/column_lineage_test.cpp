// Column lineage recorded in compiled job graphs: where each written column
// comes from, read back the way the job's lineage graph reads it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lineage/lineage_graph.h"
#include "support/plan_fixture.h"

namespace rivul::sql::testing {
namespace {

class ColumnLineage : public PlanFixture {
 protected:
  ColumnLineage() {
    ddl("CREATE TABLE s (a BIGINT, b BIGINT, k VARCHAR, ts BIGINT) WITH (connector = 'file', format = 'json',"
        "  path = '/data/s.jsonl', event_time_column = 'ts');"
        "CREATE TABLE r (id VARCHAR, label VARCHAR) WITH (connector = 'file', format = 'json', path = '/data/r.jsonl');"
        "CREATE TABLE plain (a BIGINT, b BIGINT) WITH (connector = 'parquet', prefix = '/p/');"
        "CREATE TABLE dim (id VARCHAR, label VARCHAR) WITH (connector = 'lookup', function = 'enrich');"
        "CREATE TABLE t (x BIGINT, y BIGINT) WITH (connector = 'file', format = 'json', path = '/out/t.jsonl');"
        "CREATE TABLE totals (key VARCHAR, n BIGINT, total BIGINT) WITH (connector = 'changelog', path = '/o');"
        "CREATE TABLE labelled (a BIGINT, label VARCHAR) WITH (connector = 'blackhole');"
        "CREATE TABLE windowed (k VARCHAR, ws BIGINT, we BIGINT, n BIGINT) WITH (connector = 'blackhole');");
  }

  // The entries recorded for the sink, one line each: output, class, inputs.
  std::vector<std::string> lineage(std::string_view sql) {
    const auto graph = compile(sql);
    const std::string& sink = graph.ops.back().id;
    std::vector<std::string> lines;
    const auto extracted = lineage::extract_lineage(graph);
    for (const auto& vertex : extracted.sinks) {
      if (vertex.id != sink) continue;
      for (const auto& dataset : vertex.datasets) {
        for (const auto& field : dataset.column_lineage) {
          std::string line = field.output + " " + field.transformation + " <-";
          for (const auto& input : field.inputs) line += " " + input.ns + ":" + input.name + "." + input.field;
          lines.push_back(line);
        }
      }
    }
    return lines;
  }
};

using Lines = std::vector<std::string>;

TEST_F(ColumnLineage, CopiesComputationsAndAggregatesByTheTargetsNames) {
  EXPECT_EQ(lineage("INSERT INTO t SELECT a, b + 1 AS c FROM s"),
            (Lines{"x IDENTITY <- file:/data/s.jsonl.a", "y TRANSFORMATION <- file:/data/s.jsonl.b"}));
  // A literal has no source: nothing is recorded for it. A column an
  // expression reads twice is one input.
  EXPECT_EQ(lineage("INSERT INTO t SELECT 7 AS c, a * a + b FROM s"),
            (Lines{"y TRANSFORMATION <- file:/data/s.jsonl.a file:/data/s.jsonl.b"}));
  EXPECT_EQ(lineage("INSERT INTO totals SELECT k, count(*) AS n, sum(a) AS total FROM s GROUP BY k"),
            (Lines{"key IDENTITY <- file:/data/s.jsonl.k", "n AGGREGATION <-", "total AGGREGATION <- file:/data/s.jsonl.a"}));
  // Doubling an aggregate keeps the higher class.
  EXPECT_EQ(lineage("INSERT INTO t SELECT 1 AS x, total * 2 AS y FROM "
                    "(SELECT k, sum(b) AS total FROM s GROUP BY k) g"),
            (Lines{"y AGGREGATION <- file:/data/s.jsonl.b"}));
}

TEST_F(ColumnLineage, WindowBoundsHaveNoSourceAndJoinsTraceEachSide) {
  EXPECT_EQ(lineage("INSERT INTO windowed SELECT k, window_start, window_end, count(*) AS n FROM s "
                    "GROUP BY k, TUMBLE(ts, 1000)"),
            (Lines{"k IDENTITY <- file:/data/s.jsonl.k", "n AGGREGATION <-"}));
  // A right-side column is found after the left side's columns; a column
  // that reaches the sink from both sides is listed once per source.
  EXPECT_EQ(lineage("INSERT INTO labelled SELECT s.a + s.b, r.label FROM s JOIN r ON s.k = r.id"),
            (Lines{"a TRANSFORMATION <- file:/data/s.jsonl.a file:/data/s.jsonl.b",
                   "label IDENTITY <- file:/data/r.jsonl.label"}));
  // The looked-up table's columns have no source in the job.
  EXPECT_EQ(lineage("INSERT INTO labelled SELECT s.a, d.label FROM s JOIN dim d ON s.k = d.id"),
            (Lines{"a IDENTITY <- file:/data/s.jsonl.a"}));
}

TEST_F(ColumnLineage, TheGraphKeepsTheEntriesUnderTheSinksId) {
  const auto graph = compile("INSERT INTO t SELECT b, a FROM s");
  EXPECT_EQ(graph.ops.back().id, "snk_4");
  EXPECT_EQ(graph.column_lineage,
            R"({"snk_4":[{"inputs":[{"field":"b","name":"/data/s.jsonl","namespace":"file"}],"output":"x",)"
            R"("transformation":"IDENTITY"},{"inputs":[{"field":"a","name":"/data/s.jsonl","namespace":"file"}],)"
            R"("output":"y","transformation":"IDENTITY"}]})");
  // Set operations record nothing, and the graph then has no lineage text.
  ddl("CREATE TABLE one (a BIGINT) WITH (connector = 'changelog', format = 'json', path = '/o1');");
  EXPECT_EQ(compile("INSERT INTO one SELECT a FROM s INTERSECT SELECT a FROM plain").column_lineage, "");
}

}  // namespace
}  // namespace rivul::sql::testing
