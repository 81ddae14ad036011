// OVER aggregates through the C interface over the suite's generated bid
// file, whose times are unique, so rows of equal order cannot differ from
// arrival order: a running sum, a ROWS and a RANGE frame, lag and
// first_value per auction, and over the whole stream as one partition. Each
// query's collect stream holds the rows DuckDB's window functions give over
// the same file, whether the operator takes and gives record batches or
// rows (without its output columns, and in a process without columnar
// processing at all).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "common/child_process.h"
#include "common/scoped_env.h"
#include "runtime/columnar_delivery.h"

#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::over_queries {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 20150715;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

const std::string& data_dir() { return nexmark::generated_data(kEvents, kSeed); }

const std::string kTables = std::string(nexmark::kBidTable) + R"(
CREATE TABLE running (
  auction BIGINT, price BIGINT, date_time TIMESTAMP(3), run_sum BIGINT, avg3 DOUBLE, n10 BIGINT, prev BIGINT,
  first_price BIGINT
) WITH (connector = 'collect');
INSERT INTO running
)";

// The window functions with the window's PARTITION BY in place of %1$s,
// and its RANGE offset in place of %2$s.
constexpr char kWindows[] =
    "sum(price) OVER (%1$sORDER BY date_time) AS run_sum,\n"
    "  avg(price) OVER (%1$sORDER BY date_time ROWS BETWEEN 2 PRECEDING AND CURRENT ROW) AS avg3,\n"
    "  count(*) OVER (%1$sORDER BY date_time RANGE BETWEEN %2$s PRECEDING AND CURRENT ROW) AS n10,\n"
    "  lag(price) OVER (%1$sORDER BY date_time) AS prev,\n"
    "  first_value(price) OVER (%1$sORDER BY date_time) AS first_price";

std::string windows(const char* partition, const char* range) {
  char text[1024];
  std::snprintf(text, sizeof text, kWindows, partition, range);
  return text;
}

constexpr char kColumns[] = "auction, price, date_time";
constexpr char kOutputs[] = "run_sum, avg3, n10, prev, first_price";

struct OverQuery {
  const char* name;
  const char* partition;
};

void PrintTo(const OverQuery& query, std::ostream* out) { *out << query.name; }

class OverQueries : public ::testing::TestWithParam<OverQuery> {};

TEST_P(OverQueries, EqualDuckDbsWindowFunctions) {
  const OverQuery& query = GetParam();
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  // DuckDB's times are BIGINT milliseconds: its RANGE offset is one too.
  const nexmark::Table theirs = nexmark::duckdb_answer(
      data, std::string("SELECT ") + kColumns + ",\n  " + windows(query.partition, "10000") + "\nFROM bid");
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(theirs.size(), 1000u);

  // An OVER query adds its columns to every input row: the columns it
  // names are those of a query over it.
  const std::string script = nexmark::with_data_dir(kTables, data) + "SELECT " + kColumns + ", " + kOutputs +
                             " FROM (SELECT *,\n  " + windows(query.partition, "INTERVAL '10' SECOND") +
                             "\nFROM bid) AS running_bids;";
  for (const bool columnar : {true, false}) {
    SCOPED_TRACE(columnar ? "columnar output on" : "RIVUL_DISABLE_COLUMNAR_OUTPUT=1");
    testing::ScopedEnv off("RIVUL_DISABLE_COLUMNAR_OUTPUT", columnar ? std::nullopt : std::optional<std::string>("1"));
    const nexmark::Folded ours = nexmark::run_and_fold(script, "running", kParallelism, kJobTimeoutMs);
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(nexmark::compare(ours, theirs), "") << query.name;
  }
}

// The setting is read once per process: without columnar processing the
// operator takes rows, and the queries give the same rows.
TEST(OverQueriesWithoutColumnar, EqualDuckDbsWindowFunctions) {
  if (!detail::columnar_enabled()) GTEST_SKIP() << "columnar processing is off in this process already";
  testing::ChildProcess child(
      testing::ChildProgram{"/proc/self/exe", {"/proc/self/exe", "--gtest_filter=Over/OverQueries.*"}},
      {"RIVUL_DISABLE_COLUMNAR=1"});
  EXPECT_EQ(child.wait_exit(std::chrono::milliseconds(4 * kJobTimeoutMs)), 0);
}

INSTANTIATE_TEST_SUITE_P(Over, OverQueries,
                         ::testing::Values(OverQuery{"per_auction", "PARTITION BY auction "},
                                           OverQuery{"one_partition", ""}),
                         [](const ::testing::TestParamInfo<OverQuery>& info) { return info.param.name; });

}  // namespace
}  // namespace rivul::over_queries
