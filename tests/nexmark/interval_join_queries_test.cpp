// Interval joins through the C interface: the suite's generated bids, with
// bids of a null and of no auction among them, joined to the auctions opened
// shortly before or after them. The collect stream holds the rows DuckDB's
// query over the same files gives, inner and left outer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/temp_dir.h"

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
    "A.date_time + INTERVAL '5' SECOND";
constexpr char kReference[] =
    "SELECT B.auction, B.price, B.date_time, A.seller, A.date_time FROM bid AS B %s auction AS A "
    "ON B.auction = A.id AND B.date_time BETWEEN A.date_time - 1000 AND A.date_time + 5000%s";

struct JoinQuery {
  const char* name;
  const char* join;   // in both dialects
  const char* where;  // the same
};

const JoinQuery kJoinQueries[] = {
    {"inner", "JOIN", ""},
    {"left_outer", "LEFT JOIN", ""},
    // The inner join takes a WHERE of comparisons of a bid's and its auction's columns.
    {"inner_where", "JOIN", " WHERE B.date_time <= A.expires AND A.initial_bid <= B.price"},
};

void PrintTo(const JoinQuery& query, std::ostream* out) { *out << query.name; }

class IntervalJoinQueries : public ::testing::TestWithParam<JoinQuery> {};

TEST_P(IntervalJoinQueries, EqualDuckDbsAnswer) {
  const JoinQuery& query = GetParam();
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  char reference[512];
  std::snprintf(reference, sizeof reference, kReference, query.join, query.where);
  const nexmark::Table theirs = nexmark::duckdb_answer(data, reference);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(theirs.size(), 100u);

  const std::string script = nexmark::with_data_dir(kTables, data) + query.join + kOn + query.where + ";";
  const std::uint64_t bails = rivul::detail::columnar_output_bail_counter().load();
  const nexmark::Folded ours = nexmark::run_and_fold(script, "joined", kParallelism, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "") << query.name;
  // An inner join's pairs, their times among their cells, all leave in record batches.
  if (std::string_view(query.join) == "JOIN") {
    EXPECT_EQ(rivul::detail::columnar_output_bail_counter().load(), bails);
  }
}

INSTANTIATE_TEST_SUITE_P(Joins, IntervalJoinQueries, ::testing::ValuesIn(kJoinQueries),
                         [](const ::testing::TestParamInfo<JoinQuery>& info) { return info.param.name; });

// Rows shuffled to the join's subtasks reach it as the parts of many small
// batches, which it packs where they are: each join's rows, folded, are the
// ones it gives at parallelism one, where no part is cut. The watermark
// stays behind every row until the input ends, so what an outer side emits
// does not hang on the order the subtasks read in.
TEST(IntervalJoinOfShuffledParts, FoldsToTheRowsOfParallelismOne) {
  testing::TempDir dir;
  {
    // Several rows per key on both sides, some outside the bounds, and null
    // keys on both.
    std::ofstream l(dir.path() / "l.jsonl");
    for (int i = 0; i < 600; ++i) {
      const std::int64_t t = 1000000 + i * 37 % 5000;
      const std::string k = i % 13 == 0 ? "null" : std::to_string(i % 23);
      const std::string ks = i % 13 == 0 ? "null" : "\"k" + std::to_string(i % 23) + "\"";
      l << "{\"k\":" << k << ",\"ks\":" << ks << ",\"a\":" << i << ",\"s\":\"l" << i << "\",\"t\":" << t << "}\n";
    }
    std::ofstream r(dir.path() / "r.jsonl");
    for (int i = 0; i < 90; ++i) {
      const std::int64_t t = 1000000 + i * 53 % 5000;
      const std::string k = i % 9 == 4 ? "null" : std::to_string(i % 29);
      const std::string ks = i % 9 == 4 ? "null" : "\"k" + std::to_string(i % 29) + "\"";
      r << "{\"k\":" << k << ",\"ks\":" << ks << ",\"b\":" << i << ",\"t\":" << t << "}\n";
    }
  }
  const std::string tables =
      "CREATE TABLE l (k BIGINT, ks VARCHAR, a BIGINT, s VARCHAR, t TIMESTAMP(3)) WITH (connector = 'file', "
      "  format = 'json', batch_size = '8', path = '${DIR}/l.jsonl', event_time_column = 't', "
      "  watermark_delay_ms = '3600000');"
      "CREATE TABLE r (k BIGINT, ks VARCHAR, b BIGINT, t TIMESTAMP(3)) WITH (connector = 'file', format = 'json', "
      "  batch_size = '4', path = '${DIR}/r.jsonl', event_time_column = 't', watermark_delay_ms = '3600000');";
  const std::string bounds = " AND L.t BETWEEN R.t - INTERVAL '1' SECOND AND R.t + INTERVAL '2' SECOND;";
  const struct {
    const char* name;
    const char* out;
    std::string insert;
  } cases[] = {
      {"inner join on integers", "a BIGINT, s VARCHAR, k BIGINT, b BIGINT, lt TIMESTAMP(3), rt TIMESTAMP(3)",
       "INSERT INTO out SELECT L.a, L.s, L.k, R.b, L.t AS lt, R.t AS rt FROM l AS L JOIN r AS R ON L.k = R.k" +
           bounds},
      {"inner join on texts", "a BIGINT, ks VARCHAR, b BIGINT",
       "INSERT INTO out SELECT L.a, L.ks, R.b FROM l AS L JOIN r AS R ON L.ks = R.ks" + bounds},
      {"left outer join", "a BIGINT, k BIGINT, b BIGINT",
       "INSERT INTO out SELECT L.a, L.k, R.b FROM l AS L LEFT JOIN r AS R ON L.k = R.k" + bounds},
      {"full outer join on texts", "a BIGINT, s VARCHAR, b BIGINT, ks VARCHAR",
       "INSERT INTO out SELECT L.a, L.s, R.b, R.ks FROM l AS L FULL OUTER JOIN r AS R ON L.ks = R.ks" + bounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = tables + "CREATE TABLE out (" + c.out +
                         ") WITH (connector = 'collect', changelog = 'true');" + c.insert;
    for (auto at = script.find("${DIR}"); at != std::string::npos; at = script.find("${DIR}", at)) {
      script.replace(at, 6, dir.path().string());
    }
    EXPECT_EQ(nexmark::against_parallelism_one(script, "out", 101, kJobTimeoutMs), "");
  }
}

}  // namespace
}  // namespace rivul::interval_join_queries
