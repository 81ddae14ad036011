// UNION ALL, INTERSECT and EXCEPT (with and without ALL), SELECT DISTINCT,
// LIMIT without ORDER BY and scalar subqueries through the C interface over
// the suite's generated bids and auctions: each collect stream, its changelog
// folded, holds DuckDB's rows for the same query. An ORDER BY-free LIMIT keeps
// whichever rows come first, so only its count is DuckDB's, and each of its
// rows must be one of the input's. Over a GROUP BY, LIMIT and DISTINCT are
// refused before any job starts; a set operation and a scalar subquery take
// its changelog.

#include <gtest/gtest.h>

#include <string>

#include "common/temp_dir.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::set_op_queries {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 86;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

const std::string& data_dir() {
  static testing::TempDir dir;
  static const bool ready =
      nexmark::generate(RIVUL_NEXMARK_GENERATE, dir.path().string(), kEvents, kSeed) == 0;
  if (!ready) ADD_FAILURE() << "the generator " << RIVUL_NEXMARK_GENERATE << " failed";
  static const std::string path = dir.path().string();
  return path;
}

constexpr char kTables[] = R"(
CREATE TABLE auction (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction.jsonl');
CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl');
)";

struct SetQuery {
  const char* name;
  const char* columns;  // of the collect table
  const char* select;   // the same text in both dialects
};

const SetQuery kQueries[] = {
    {"union_all", "a BIGINT, b BIGINT", "SELECT auction, bidder FROM bid UNION ALL SELECT id, seller FROM auction"},
    {"distinct", "a BIGINT, b BIGINT", "SELECT DISTINCT auction % 50, bidder % 7 FROM bid"},
    {"intersect", "a BIGINT", "SELECT bidder FROM bid INTERSECT SELECT seller FROM auction"},
    {"intersect_all", "a BIGINT", "SELECT bidder FROM bid INTERSECT ALL SELECT seller FROM auction"},
    {"except", "a BIGINT", "SELECT bidder FROM bid EXCEPT SELECT seller FROM auction"},
    {"except_all", "a BIGINT", "SELECT bidder FROM bid EXCEPT ALL SELECT seller FROM auction"},
    {"scalar_filter", "a BIGINT, b BIGINT, c BIGINT",
     "SELECT auction, bidder, price FROM bid WHERE price > (SELECT avg(price) FROM bid)"},
    {"scalar_project", "a BIGINT, b BIGINT", "SELECT auction, (SELECT max(price) FROM bid) AS top FROM bid"},
    // A GROUP BY below a set operation or the main rows of a scalar subquery
    // retracts each count it changes: without that every count it ever had
    // would stay in the result.
    {"intersect_of_a_group_by", "a BIGINT, b BIGINT",
     "SELECT a, count(*) % 5 AS n FROM (SELECT auction % 10 AS a FROM bid) AS g GROUP BY a "
     "INTERSECT SELECT bidder % 10, price % 5 FROM bid"},
    {"scalar_filter_of_a_group_by", "a BIGINT, b BIGINT",
     "SELECT a, n FROM (SELECT a, count(*) AS n FROM (SELECT auction % 1000 AS a FROM bid) AS r GROUP BY a) AS g "
     "WHERE n > (SELECT avg(price % 40) FROM bid)"},
};

void PrintTo(const SetQuery& query, std::ostream* out) { *out << query.name; }

std::string script_for(const std::string& columns, const std::string& select) {
  return nexmark::with_data_dir(kTables, data_dir()) + "CREATE TABLE out (" + columns +
         ") WITH (connector = 'collect', changelog = 'true');\nINSERT INTO out " + select + ";";
}

class SetQueries : public ::testing::TestWithParam<SetQuery> {};

TEST_P(SetQueries, FoldedEqualDuckDbsRows) {
  const SetQuery& query = GetParam();
  REQUIRE_DUCKDB_PEER();
  const nexmark::Table theirs = nexmark::duckdb_answer(data_dir(), query.select);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(theirs.empty());
  const nexmark::Folded ours =
      nexmark::run_and_fold(script_for(query.columns, query.select), "out", kParallelism, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
}

INSTANTIATE_TEST_SUITE_P(SetOperations, SetQueries, ::testing::ValuesIn(kQueries),
                         [](const ::testing::TestParamInfo<SetQuery>& info) { return info.param.name; });

TEST(LimitWithoutOrderBy, PassesDuckDbsCountOfRowsEachDrawnFromTheInput) {
  REQUIRE_DUCKDB_PEER();
  const nexmark::Table theirs =
      nexmark::duckdb_answer(data_dir(), "SELECT auction, bidder, price FROM bid LIMIT 5 OFFSET 10");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(theirs.size(), 5u);
  const nexmark::Folded ours =
      nexmark::run_and_fold(script_for("a BIGINT, b BIGINT, c BIGINT", "SELECT auction, bidder, price FROM bid LIMIT 5 OFFSET 10"),
                            "out", kParallelism, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  ASSERT_EQ(ours.rows.size(), theirs.size());
  for (const nexmark::Row& row : ours.rows) {
    ASSERT_EQ(row.size(), 3u);
    const std::string where = "SELECT count(*) FROM bid WHERE auction = " + row[0].text + " AND bidder = " +
                              row[1].text + " AND price = " + row[2].text;
    const nexmark::Table found = nexmark::duckdb_answer(data_dir(), where);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_NE(found[0][0].value_or("0"), "0") << where;
  }
}

TEST(LimitAndDistinctOverAGroupBy, AreRefusedWithTheGuardsTextAndPosition) {
  const struct {
    const char* select;
    const char* error;
  } cases[] = {
      {"SELECT DISTINCT bidder, n FROM\n  (SELECT bidder, COUNT(*) AS n FROM bid GROUP BY bidder) AS g",
       "compile error at line 11, column 33: SELECT DISTINCT over an updating input (GROUP BY at line 12, column 11) "
       "is not supported: its rows can be retracted"},
      {"SELECT bidder, n FROM\n  (SELECT bidder, COUNT(*) AS n FROM bid GROUP BY bidder) AS g LIMIT 3",
       "compile error at line 11, column 24: LIMIT over an updating input (GROUP BY at line 12, column 11) is not "
       "supported: its rows can be retracted"},
  };
  for (const auto& c : cases) {
    const nexmark::Folded ours = nexmark::run_and_fold(script_for("b BIGINT, n BIGINT", c.select), "out",
                                                       kParallelism, kJobTimeoutMs);
    EXPECT_NE(ours.error.find(c.error), std::string::npos) << ours.error;
  }
}

}  // namespace
}  // namespace rivul::set_op_queries
