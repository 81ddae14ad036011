// Regular joins through the C interface against DuckDB over the same small
// files: each query's collect stream, its changelog folded, holds the
// multiset of rows DuckDB's join gives. Keys that differ only in how they
// are written (decimals of two scales, 1.50 and 1.5) meet, on any subtask.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "sql/rows/row_columnar_output.h"
#include "support/require_duckdb.h"
#include "support/rows.h"

namespace rivul::join_queries {
namespace {

constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

struct JoinQuery {
  const char* name;
  const char* left;   // lines of l.jsonl
  const char* right;  // lines of r.jsonl
  const char* tables;  // CREATE TABLE l, r and out, over ${DIR}
  const char* insert;
  const char* duckdb;  // the same join over the same files, ${DIR} for their directory
};

const JoinQuery kJoinQueries[] = {
    {"decimal_keys",
     "{\"k\":1.50,\"a\":1}\n{\"k\":2.00,\"a\":2}\n{\"k\":3.25,\"a\":3}\n{\"k\":null,\"a\":4}\n{\"k\":1.5,\"a\":5}\n"
     "{\"k\":10.10,\"a\":6}\n",
     "{\"k\":1.5,\"b\":10}\n{\"k\":2.0,\"b\":20}\n{\"k\":3.2,\"b\":30}\n{\"k\":1.5,\"b\":11}\n{\"k\":10.1,\"b\":40}\n"
     "{\"k\":null,\"b\":50}\n",
     "CREATE TABLE l (k DECIMAL(10,2), a BIGINT) WITH (connector = 'file', format = 'json', path = '${DIR}/l.jsonl');"
     "CREATE TABLE r (k DECIMAL(10,1), b BIGINT) WITH (connector = 'file', format = 'json', path = '${DIR}/r.jsonl');"
     "CREATE TABLE out (a BIGINT, lk DECIMAL(10,2), b BIGINT, rk DECIMAL(10,1))"
     "  WITH (connector = 'collect', changelog = 'true');",
     "INSERT INTO out SELECT L.a, L.k AS lk, R.b, R.k AS rk FROM l AS L JOIN r AS R ON L.k = R.k;",
     "SELECT L.a, L.k, R.b, R.k FROM "
     "read_json('${DIR}/l.jsonl', format = 'newline_delimited', columns = {k: 'DECIMAL(10,2)', a: 'BIGINT'}) AS L "
     "JOIN read_json('${DIR}/r.jsonl', format = 'newline_delimited', columns = {k: 'DECIMAL(10,1)', b: 'BIGINT'}) "
     "AS R ON L.k = R.k"},
    {"full_outer",
     "{\"id\":1,\"k\":1}\n{\"id\":2,\"k\":2}\n{\"id\":3,\"k\":2}\n{\"id\":4,\"k\":null}\n{\"id\":5,\"k\":5}\n"
     "{\"id\":6,\"k\":6}\n{\"id\":7,\"k\":1}\n",
     "{\"k\":2,\"v\":\"b\"}\n{\"k\":3,\"v\":\"c\"}\n{\"k\":1,\"v\":\"a\"}\n{\"k\":null,\"v\":\"n\"}\n"
     "{\"k\":2,\"v\":\"b2\"}\n{\"k\":9,\"v\":\"i\"}\n",
     "CREATE TABLE l (id BIGINT, k BIGINT) WITH (connector = 'file', format = 'json', path = '${DIR}/l.jsonl');"
     "CREATE TABLE r (k BIGINT, v VARCHAR) WITH (connector = 'file', format = 'json', path = '${DIR}/r.jsonl');"
     "CREATE TABLE out (id BIGINT, lk BIGINT, rk BIGINT, v VARCHAR) WITH (connector = 'collect', changelog = 'true');",
     "INSERT INTO out SELECT L.id, L.k AS lk, R.k AS rk, R.v FROM l AS L FULL OUTER JOIN r AS R ON L.k = R.k;",
     "SELECT L.id, L.k, R.k, R.v FROM "
     "read_json('${DIR}/l.jsonl', format = 'newline_delimited', columns = {id: 'BIGINT', k: 'BIGINT'}) AS L "
     "FULL OUTER JOIN read_json('${DIR}/r.jsonl', format = 'newline_delimited', columns = {k: 'BIGINT', v: "
     "'VARCHAR'}) AS R ON L.k = R.k"},
    // Both sides read one table: the join still sees two inputs, each row of
    // the table once on either side.
    {"self_join", "{\"id\":1,\"k\":1}\n{\"id\":2,\"k\":2}\n{\"id\":3,\"k\":1}\n{\"id\":4,\"k\":null}\n{\"id\":5,\"k\":1}\n",
     "{\"k\":1}\n",
     "CREATE TABLE l (id BIGINT, k BIGINT) WITH (connector = 'file', format = 'json', path = '${DIR}/l.jsonl');"
     "CREATE TABLE out (a BIGINT, b BIGINT, k BIGINT) WITH (connector = 'collect', changelog = 'true');",
     "INSERT INTO out SELECT A.id AS a, B.id AS b, A.k FROM l AS A JOIN l AS B ON A.k = B.k;",
     "SELECT A.id, B.id, A.k FROM "
     "read_json('${DIR}/l.jsonl', format = 'newline_delimited', columns = {id: 'BIGINT', k: 'BIGINT'}) AS A "
     "JOIN read_json('${DIR}/l.jsonl', format = 'newline_delimited', columns = {id: 'BIGINT', k: 'BIGINT'}) AS B "
     "ON A.k = B.k"},
    // The counts per (g, k) are written twice, once under the maximum per g:
    // one GROUP BY feeds both sides, and the pairs fold to DuckDB's.
    {"repeated_subquery",
     "{\"g\":1,\"k\":1}\n{\"g\":1,\"k\":2}\n{\"g\":1,\"k\":1}\n{\"g\":2,\"k\":3}\n{\"g\":2,\"k\":4}\n"
     "{\"g\":2,\"k\":4}\n{\"g\":2,\"k\":3}\n{\"g\":1,\"k\":2}\n{\"g\":1,\"k\":2}\n{\"g\":3,\"k\":5}\n",
     "{\"k\":1}\n",
     "CREATE TABLE l (g BIGINT, k BIGINT) WITH (connector = 'file', format = 'json', path = '${DIR}/l.jsonl');"
     "CREATE TABLE out (g BIGINT, k BIGINT, n BIGINT) WITH (connector = 'collect', changelog = 'true');",
     "INSERT INTO out SELECT C.g, C.k, C.n FROM (SELECT g, k, COUNT(*) AS n FROM l GROUP BY g, k) AS C "
     "JOIN (SELECT MAX(D.n) AS maxn, D.g AS g FROM (SELECT g, k, COUNT(*) AS n FROM l GROUP BY g, k) AS D "
     "GROUP BY D.g) AS M ON C.g = M.g WHERE C.n >= M.maxn;",
     "WITH C AS (SELECT g, k, count(*) AS n FROM read_json('${DIR}/l.jsonl', format = 'newline_delimited', "
     "columns = {g: 'BIGINT', k: 'BIGINT'}) GROUP BY g, k) "
     "SELECT C.g, C.k, C.n FROM C JOIN (SELECT max(n) AS maxn, g FROM C GROUP BY g) AS M ON C.g = M.g "
     "WHERE C.n >= M.maxn"},
};

void PrintTo(const JoinQuery& query, std::ostream* out) { *out << query.name; }

std::string in_dir(std::string text, const std::string& dir) {
  static const std::string kKey = "${DIR}";
  for (auto at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + dir.size())) {
    text.replace(at, kKey.size(), dir);
  }
  return text;
}

class JoinQueries : public ::testing::TestWithParam<JoinQuery> {};

TEST_P(JoinQueries, FoldedEqualDuckDbsJoinAtParallelismTwo) {
  const JoinQuery& query = GetParam();
  testing::TempDir dir;
  const std::string path = dir.path().string();
  std::ofstream(dir.path() / "l.jsonl") << query.left;
  std::ofstream(dir.path() / "r.jsonl") << query.right;

  REQUIRE_DUCKDB(db, error);
  const nexmark::Table theirs = db->Query(in_dir(query.duckdb, path), &error);
  ASSERT_EQ(error, "");
  ASSERT_FALSE(theirs.empty());

  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = kParallelism;
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const std::string script = in_dir(std::string(query.tables) + query.insert, path);
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), kJobTimeoutMs), 0)
      << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "out", &stream), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  const nexmark::Folded ours = nexmark::fold(**reader);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(rivul_await_all(engine.get(), 0), 0) << rivul_last_error(engine.get());
  EXPECT_EQ(nexmark::compare(ours, theirs), "") << query.name;
}

INSTANTIATE_TEST_SUITE_P(Joins, JoinQueries, ::testing::ValuesIn(kJoinQueries),
                         [](const ::testing::TestParamInfo<JoinQuery>& info) { return info.param.name; });

// The script's collect table `out`, its changelog folded, holds DuckDB's
// rows, and no operator on the way gave up its record batches.
void expect_folds_in_batches(const std::string& script, const nexmark::Table& theirs) {
  const std::uint64_t bails = rivul::detail::columnar_output_bail_counter().load();
  const nexmark::Folded ours = nexmark::run_and_fold(script, "out", kParallelism, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
  EXPECT_EQ(rivul::detail::columnar_output_bail_counter().load(), bails) << "the join gave up its record batches";
}

// A GROUP BY's counts joined to a table: each count's update withdraws the
// pairs of the count before it. The pairs, deletes among them, and the
// filter over them stay in record batches to the collect table, whose
// changelog folds to DuckDB's join of the final counts.
TEST(JoinOfAChangelog, WithdrawnPairsStayInRecordBatchesAndFoldToDuckDbsJoin) {
  testing::TempDir dir;
  const std::string path = dir.path().string();
  {
    std::ofstream l(dir.path() / "l.jsonl");
    for (int i = 0; i < 600; ++i) l << "{\"k\":" << (i * 7) % 23 << ",\"a\":" << i << "}\n";
    std::ofstream r(dir.path() / "r.jsonl");
    for (int k = 0; k < 23; ++k) {
      for (int b = 0; b < 3; ++b) r << "{\"k\":" << k << ",\"b\":" << (k * 3 + b * 11) % 40 << "}\n";
    }
  }
  REQUIRE_DUCKDB(db, error);
  const nexmark::Table theirs = db->Query(
      in_dir("SELECT C.k, C.n, R.b FROM (SELECT k, count(*) AS n FROM read_json('${DIR}/l.jsonl', format = "
             "'newline_delimited', columns = {k: 'BIGINT', a: 'BIGINT'}) GROUP BY k) AS C JOIN "
             "read_json('${DIR}/r.jsonl', format = 'newline_delimited', columns = {k: 'BIGINT', b: 'BIGINT'}) AS R "
             "ON C.k = R.k WHERE C.n >= R.b",
             path),
      &error);
  ASSERT_EQ(error, "");
  ASSERT_FALSE(theirs.empty());

  const std::string script = in_dir(
      "CREATE TABLE l (k BIGINT, a BIGINT) WITH (connector = 'file', format = 'json', batch_size = '16', "
      "  path = '${DIR}/l.jsonl');"
      "CREATE TABLE r (k BIGINT, b BIGINT) WITH (connector = 'file', format = 'json', path = '${DIR}/r.jsonl');"
      "CREATE TABLE out (k BIGINT, n BIGINT, b BIGINT) WITH (connector = 'collect', changelog = 'true');"
      "INSERT INTO out SELECT C.k, C.n, R.b FROM (SELECT k, COUNT(*) AS n FROM l GROUP BY k) AS C "
      "JOIN r AS R ON C.k = R.k WHERE C.n >= R.b;",
      path);
  expect_folds_in_batches(script, theirs);
}

// The counts of each key in sliding windows joined to the largest count of
// their window: every key is in several windows, keys tie for the largest,
// a null key counts as one, and the largest rises within a window's firing,
// so that the join withdraws the pairs of each smaller one. The changelog
// of the largest counts reaches the join in record batches; folded, the
// pairs are DuckDB's.
TEST(JoinOfAChangelog, CountsMeetTheLargestCountOfTheirWindow) {
  testing::TempDir dir;
  const std::string path = dir.path().string();
  {
    std::ofstream e(dir.path() / "e.jsonl");
    for (int i = 0; i < 500; ++i) {
      const std::string k = i % 17 == 0 ? "null" : std::to_string((i * 7 + i / 40) % 9);
      e << "{\"k\":" << k << ",\"t\":" << 1000 + i * 60 + (i % 3) * 7 << "}\n";
    }
  }
  REQUIRE_DUCKDB(db, error);
  const nexmark::Table theirs = db->Query(
      in_dir("WITH counts AS (SELECT k, s, count(*) AS n FROM (SELECT k, t - t % 2000 - w * 2000 AS s FROM "
             "read_json('${DIR}/e.jsonl', format = 'newline_delimited', columns = {k: 'BIGINT', t: 'BIGINT'}), "
             "range(0, 5) AS r(w)) GROUP BY k, s) "
             "SELECT c.k, c.n FROM counts AS c JOIN (SELECT s, max(n) AS m FROM counts GROUP BY s) AS x "
             "ON c.s = x.s WHERE c.n >= x.m",
             path),
      &error);
  ASSERT_EQ(error, "");
  ASSERT_GT(theirs.size(), 20u);

  const std::string counts =
      "(SELECT k, COUNT(*) AS n, window_start AS s FROM e GROUP BY k, HOP(t, INTERVAL '10' SECOND, "
      "INTERVAL '2' SECOND))";
  const std::string script = in_dir(
      "CREATE TABLE e (k BIGINT, t TIMESTAMP(3)) WITH (connector = 'file', format = 'json', batch_size = '16', "
      "  path = '${DIR}/e.jsonl', event_time_column = 't', watermark_delay_ms = '100');"
      "CREATE TABLE out (k BIGINT, n BIGINT) WITH (connector = 'collect', changelog = 'true');"
      "INSERT INTO out SELECT C.k, C.n FROM " + counts + " AS C JOIN (SELECT MAX(M.n) AS m, M.s AS s FROM " + counts +
          " AS M GROUP BY M.s) AS X ON C.s = X.s WHERE C.n >= X.m;",
      path);
  expect_folds_in_batches(script, theirs);
}

// Rows shuffled to the join's subtasks reach it as the parts of many small
// batches, which it packs where they are: the changelog of each join,
// folded, is the one it gives at parallelism one, where no part is cut.
TEST(JoinOfShuffledParts, FoldsToTheRowsOfParallelismOne) {
  testing::TempDir dir;
  const std::string path = dir.path().string();
  {
    // Several rows per key on both sides, and null keys on both. (A file
    // read in parallel has no order across its ranges: its retractions
    // come from a GROUP BY below.)
    std::ofstream l(dir.path() / "l.jsonl");
    for (int i = 0; i < 400; ++i) {
      if (i % 13 == 0) {
        l << "{\"k\":null,\"a\":" << i << ",\"s\":\"n" << i << "\"}\n";
      } else {
        l << "{\"k\":" << i % 11 << ",\"a\":" << i << ",\"s\":\"l" << i << "\"}\n";
      }
    }
    std::ofstream r(dir.path() / "r.jsonl");
    for (int i = 0; i < 60; ++i) {
      if (i % 9 == 4) {
        r << "{\"k\":null,\"b\":" << i << "}\n";
      } else {
        r << "{\"k\":" << i % 13 << ",\"b\":" << i << "}\n";
      }
    }
  }
  const std::string tables =
      "CREATE TABLE l (k BIGINT, a BIGINT, s VARCHAR) WITH (connector = 'file', format = 'json', "
      "  batch_size = '8', path = '${DIR}/l.jsonl');"
      "CREATE TABLE r (k BIGINT, b BIGINT) WITH (connector = 'file', format = 'json', batch_size = '4', "
      "  path = '${DIR}/r.jsonl');";
  const struct {
    const char* name;
    const char* out;
    const char* insert;
  } cases[] = {
      {"inner join of two batched sides", "a BIGINT, s VARCHAR, k BIGINT, b BIGINT",
       "INSERT INTO out SELECT L.a, L.s, L.k, R.b FROM l AS L JOIN r AS R ON L.k = R.k;"},
      {"left outer join", "a BIGINT, k BIGINT, b BIGINT",
       "INSERT INTO out SELECT L.a, L.k, R.b FROM l AS L LEFT JOIN r AS R ON L.k = R.k;"},
      // The right side a GROUP BY's changelog: its updates retract the
      // pairs of the count before them.
      {"join of batches to a changelog", "a BIGINT, s VARCHAR, k BIGINT, n BIGINT",
       "INSERT INTO out SELECT L.a, L.s, L.k, C.n FROM l AS L "
       "JOIN (SELECT k, COUNT(*) AS n FROM r GROUP BY k) AS C ON L.k = C.k;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = in_dir(tables + "CREATE TABLE out (" + c.out +
                                          ") WITH (connector = 'collect', changelog = 'true');" + c.insert,
                                      path);
    EXPECT_EQ(nexmark::against_parallelism_one(script, "out", 1, kJobTimeoutMs), "");
  }
}

}  // namespace
}  // namespace rivul::join_queries
