// IN, EXISTS, NOT EXISTS and NOT IN subqueries through the C interface over
// the suite's generated persons and auctions: each collect stream, its
// changelog folded, holds DuckDB's rows for the same query. One auction of
// no seller makes NOT IN give nothing, in both engines, and leaves NOT
// EXISTS as it was; over a GROUP BY the subquery is refused before any job
// starts.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "common/temp_dir.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::semi_join_queries {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 85;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

// The generated files, and beside auction.jsonl a copy of it with one more
// auction whose seller is null.
const std::string& data_dir() {
  static testing::TempDir dir;
  static const bool ready = [&] {
    if (nexmark::generate(RIVUL_NEXMARK_GENERATE, dir.path().string(), kEvents, kSeed) != 0) return false;
    std::ifstream in(dir.path() / "auction.jsonl");
    std::ostringstream lines;
    lines << in.rdbuf();
    std::ofstream(dir.path() / "auction_null.jsonl")
        << lines.str()
        << "{\"id\":999999999,\"item_name\":\"x\",\"description\":\"x\",\"initial_bid\":1,\"reserve\":1,"
           "\"date_time\":0,\"expires\":0,\"seller\":null,\"category\":10,\"extra\":\"\"}\n";
    return !lines.str().empty();
  }();
  if (!ready) ADD_FAILURE() << "the generator " << RIVUL_NEXMARK_GENERATE << " failed";
  static const std::string path = dir.path().string();
  return path;
}

constexpr char kTables[] = R"(
CREATE TABLE person (
  id BIGINT, name VARCHAR, email_address VARCHAR, credit_card VARCHAR, city VARCHAR, state VARCHAR,
  date_time TIMESTAMP(3), extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/person.jsonl');
CREATE TABLE auction (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction.jsonl');
CREATE TABLE auction_null (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction_null.jsonl');
CREATE TABLE out (id BIGINT, name VARCHAR) WITH (connector = 'collect', changelog = 'true');
)";

constexpr char kDuckDbAuctionNull[] =
    "CREATE OR REPLACE VIEW auction_null AS SELECT * FROM read_json('${NEXMARK_DATA}/auction_null.jsonl', "
    "format = 'newline_delimited', columns = {id: 'BIGINT', item_name: 'VARCHAR', description: 'VARCHAR', "
    "initial_bid: 'BIGINT', reserve: 'BIGINT', date_time: 'BIGINT', expires: 'BIGINT', seller: 'BIGINT', "
    "category: 'BIGINT', extra: 'VARCHAR'})";

struct SubqueryQuery {
  const char* name;
  const char* where;   // the same predicate in both dialects, over person AS P
  bool retracts;       // an anti join: its stream may carry deletes
  bool empty;          // DuckDB's answer has no rows
};

const SubqueryQuery kQueries[] = {
    {"in", "P.id IN (SELECT seller FROM auction)", false, false},
    {"exists", "EXISTS (SELECT * FROM auction AS A WHERE A.seller = P.id)", false, false},
    {"not_exists", "NOT EXISTS (SELECT * FROM auction AS A WHERE A.seller = P.id)", true, false},
    {"not_in", "P.id NOT IN (SELECT seller FROM auction)", true, false},
    {"not_in_with_a_null_seller", "P.id NOT IN (SELECT seller FROM auction_null)", true, true},
    {"not_exists_with_a_null_seller", "NOT EXISTS (SELECT * FROM auction_null AS A WHERE A.seller = P.id)", true,
     false},
};

void PrintTo(const SubqueryQuery& query, std::ostream* out) { *out << query.name; }

class SubqueryQueries : public ::testing::TestWithParam<SubqueryQuery> {};

TEST_P(SubqueryQueries, FoldedEqualDuckDbsRows) {
  const SubqueryQuery& query = GetParam();
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  const std::string select = std::string("SELECT P.id, P.name FROM person AS P WHERE ") + query.where;
  const nexmark::Table theirs =
      nexmark::duckdb_answer(data, nexmark::with_data_dir(kDuckDbAuctionNull, data) + ";\n" + select);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(theirs.empty(), query.empty) << theirs.size() << " rows";

  const std::string script = nexmark::with_data_dir(kTables, data) + "INSERT INTO out " + select + ";";
  const nexmark::Folded ours = nexmark::run_and_fold(script, "out", kParallelism, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
  // A semi join never retracts. An anti join retracts the persons it emitted
  // before their first auction arrived; the two files are read side by side,
  // so how many that are depends on which source runs ahead.
  if (!query.retracts) { EXPECT_EQ(ours.retractions, 0u); }
}

INSTANTIATE_TEST_SUITE_P(Subqueries, SubqueryQueries, ::testing::ValuesIn(kQueries),
                         [](const ::testing::TestParamInfo<SubqueryQuery>& info) { return info.param.name; });

TEST(SubqueryQueriesRefused, AnInOverAGroupByIsRefusedWithTheGuardsTextAndPosition) {
  const std::string script = nexmark::with_data_dir(kTables, data_dir()) +
                             "INSERT INTO out SELECT id, name FROM person WHERE id IN\n"
                             "  (SELECT seller FROM (SELECT seller, COUNT(*) AS n FROM auction GROUP BY seller) AS g);";
  const nexmark::Folded ours = nexmark::run_and_fold(script, "out", kParallelism, kJobTimeoutMs);
  EXPECT_NE(ours.error.find("compile error at line 15, column 24: IN subquery over an updating input (GROUP BY at line 16, column 31) "
                            "is not supported: "
                            "its rows can be retracted"),
            std::string::npos)
      << ours.error;
}

}  // namespace
}  // namespace rivul::semi_join_queries
