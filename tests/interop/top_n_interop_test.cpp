// ORDER BY price DESC LIMIT 10 OFFSET 5 compiled from SQL text over a
// JSON-lines bid table and run on the local executor into a file table gives,
// in order, the rows DuckDB gives for the same query over the same file: with
// its candidates in memory, and with a memory budget too small for them and
// RIVUL_SQL_SPILL_DIR set, which moves them to disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/parse.h"
#include "sql/plan/physical_planner.h"
#include "support/auction_bids.h"
#include "support/job_graph_runner.h"
#include "support/require_duckdb.h"

namespace rivul::top_n_interop {
namespace {

using interop::Table;

// Shared by the reads of the input and of the output, so both sides are typed alike. Since
// date_time is text, no timestamp formatting can make them differ.
constexpr char kColumns[] =
    "auction: 'BIGINT', bidder: 'BIGINT', price: 'BIGINT', channel: 'VARCHAR', url: 'VARCHAR', date_time: "
    "'VARCHAR', extra: 'VARCHAR'";
// DuckDB runs this text as it is, and the runs below put it behind INSERT INTO dst. It selects
// rows 6 to 15 by falling price.
constexpr char kSelect[] =
    "SELECT auction, bidder, price, channel, url, date_time, extra FROM bid ORDER BY price DESC LIMIT 10 OFFSET 5";

TEST(TopNInterop, OrderByPriceDescLimitOffsetGivesDuckDbsRowsInMemoryAndSpilled) {
  REQUIRE_DUCKDB(db, error);
  rivul::testing::install_sql_once();
  testing::TempDir dir;
  const std::string in = dir / "bid.jsonl";
  testing::write_file(in, interop::auction_bid_lines(20000));

  db->Query("CREATE VIEW bid AS SELECT * FROM read_json('" + in + "', format='newline_delimited', columns={" +
                kColumns + "})",
            &error);
  ASSERT_EQ(error, "");
  const Table expected = db->Query(kSelect, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(expected.size(), 10u);
  // The query sorts by price alone, so a tie across a cut-off would leave the choice of rows open.
  // Rows 5 and 6 lie on either side of the offset, 15 and 16 on either side of the limit's end;
  // four distinct prices show that neither cut falls inside a tie.
  const Table edges = db->Query(
      "SELECT count(DISTINCT price) FROM (SELECT price, row_number() OVER (ORDER BY price DESC) AS n FROM bid) "
      "WHERE n IN (5, 6, 15, 16)",
      &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(edges.at(0).at(0), std::optional<std::string>("4")) << "two bids tie at a cut-off";

  // The last two runs have the same budget and differ only in the spill directory. The failure of
  // the last one shows that 4096 bytes really are too few, so the run before it cannot have
  // succeeded in memory.
  const struct {
    const char* what;
    std::uint64_t budget;  // 0: none
    bool spill_dir;
    std::string error;  // the run's, empty when it gives the rows
  } runs[] = {
      {"in memory", 0, false, ""},
      {"spilled", 4096, true, ""},
      {"over budget without a spill directory", 4096, false, "MEMORY_LIMIT_EXCEEDED"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.what);
    // Named after the run, so no run reads rows that another one wrote.
    const std::string out = dir / (std::string(run.what) + ".jsonl");
    sql::Catalog catalog;
    for (const auto& statement :
         sql::parse("CREATE TABLE bid (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, "
                    "date_time VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = '" + in +
                    "');"
                    "CREATE TABLE dst (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, "
                    "date_time VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = '" + out +
                    "');")
             .statements) {
      catalog.register_table(std::get<sql::ast::CreateTableStmt>(statement));
    }
    const sql::ast::Script script = sql::parse(std::string("INSERT INTO dst ") + kSelect);
    const sql::PlanPtr plan = sql::Binder(catalog).bind_insert(std::get<sql::ast::InsertStmt>(script.statements.at(0)));
    // The cast is to a reference, so a plan whose root is not a LogicalSink throws std::bad_cast
    // here.
    const cluster::JobGraphSpec graph = sql::PhysicalPlanner{}.compile(dynamic_cast<const sql::LogicalSink&>(*plan));
    std::map<std::string, std::uint64_t> limits;
    // The planner chooses the op ids, so the operator to limit is found by its type.
    for (const auto& op : graph.ops) {
      if (op.type == "top_n_row" && run.budget > 0) limits[op.id] = run.budget;
    }
    // Without this check, a plan with no operator of that type would run without a budget, and the
    // spilled case would pass without spilling.
    ASSERT_EQ(limits.size(), run.budget > 0 ? 1u : 0u) << graph.serialize();

    testing::TempDir spill;
    // Set before the run starts and kept until the end of the iteration. The directory is created
    // in every run, but the variable names it only in the spilled one.
    testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR",
                                 run.spill_dir ? std::optional<std::string>(spill.path().string()) : std::nullopt);
    const std::vector<std::string> errors = interop::run_job_graph_locally(graph, limits);
    // The expected failure must be the only one. Its code is searched for within the text because
    // the runner puts the stage name in front; there are no rows to compare afterwards.
    if (!run.error.empty()) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_NE(errors[0].find(run.error), std::string::npos) << errors[0];
      continue;
    }
    ASSERT_EQ(errors, std::vector<std::string>{});
    EXPECT_TRUE(std::filesystem::is_empty(spill.path())) << "the spill store was left behind";
    // In the order the rows were written.
    const Table ours = db->Query("SELECT auction, bidder, price, channel, url, date_time, extra FROM read_json('" +
                                     out + "', format='newline_delimited', columns={" + kColumns + "})",
                                 &error);
    ASSERT_EQ(error, "");
    // Tables are nested vectors, so this compares row order as well as cells.
    EXPECT_EQ(ours, expected);
  }
}

}  // namespace
}  // namespace rivul::top_n_interop
