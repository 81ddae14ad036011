// Interval joins through the C interface: the suite's generated bids, with
// bids of a null and of no auction among them, joined to the auctions opened
// shortly before or after them. The collect stream holds the rows DuckDB's
// query over the same files gives, inner and left outer.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "sql/rows/row_columnar_output.h"
#include "support/keyless_bids.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::interval_join_queries {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 20150715;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

const std::string& data_dir() { return nexmark::data_with_keyless_bids(kEvents, kSeed); }

const std::string kTables = std::string(nexmark::kAuctionTable) + nexmark::kBidTable + R"(
CREATE TABLE joined (auction BIGINT, price BIGINT, bid_time TIMESTAMP(3), seller BIGINT, opened TIMESTAMP(3))
  WITH (connector = 'collect');
INSERT INTO joined
SELECT B.auction, B.price, B.date_time AS bid_time, A.seller, A.date_time AS opened
FROM bid AS B )";

// A bid up to 1 s before its auction opened and up to 5 s after.
constexpr char kOn[] =
    " auction AS A ON B.auction = A.id AND B.date_time BETWEEN A.date_time - INTERVAL '1' SECOND AND "
    "A.date_time + INTERVAL '5' SECOND;";
constexpr char kReference[] =
    "SELECT B.auction, B.price, B.date_time, A.seller, A.date_time FROM bid AS B %s auction AS A "
    "ON B.auction = A.id AND B.date_time BETWEEN A.date_time - 1000 AND A.date_time + 5000";

struct JoinQuery {
  const char* name;
  const char* join;  // in both dialects
};

const JoinQuery kJoinQueries[] = {{"inner", "JOIN"}, {"left_outer", "LEFT JOIN"}};

void PrintTo(const JoinQuery& query, std::ostream* out) { *out << query.name; }

class IntervalJoinQueries : public ::testing::TestWithParam<JoinQuery> {};

TEST_P(IntervalJoinQueries, EqualDuckDbsAnswer) {
  const JoinQuery& query = GetParam();
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  char reference[512];
  std::snprintf(reference, sizeof reference, kReference, query.join);
  const nexmark::Table theirs = nexmark::duckdb_answer(data, reference);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(theirs.size(), 100u);

  const std::string script = nexmark::with_data_dir(kTables, data) + query.join + kOn;
  const std::uint64_t bails = rivul::detail::columnar_output_bail_counter().load();
  const nexmark::Folded ours = nexmark::run_and_fold(script, "joined", kParallelism, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "") << query.name;
  // An inner join's pairs, their times among their cells, all leave in record batches.
  if (std::string_view(query.name) == "inner") {
    EXPECT_EQ(rivul::detail::columnar_output_bail_counter().load(), bails);
  }
}

INSTANTIATE_TEST_SUITE_P(Joins, IntervalJoinQueries, ::testing::ValuesIn(kJoinQueries),
                         [](const ::testing::TestParamInfo<JoinQuery>& info) { return info.param.name; });

}  // namespace
}  // namespace rivul::interval_join_queries
