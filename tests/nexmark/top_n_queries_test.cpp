// The global top-N through the C interface over the suite's generated bid
// file: ORDER BY price DESC LIMIT 10 OFFSET 5 gives DuckDB's rows, and over a
// GROUP BY it is refused before any job starts. (The same query with its
// candidates spilled to disk: tests/interop/top_n_interop_test.cpp.) The
// per-key top-N over partition columns its record batches key apart.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "rivul/rivul.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::top_n_queries {
namespace {

constexpr int kEvents = 20000;
// A seed whose bids tie on no price at either cut-off, so that the rows are one set.
constexpr int kSeed = 6;
constexpr std::int64_t kJobTimeoutMs = 120000;

const std::string& data_dir() { return nexmark::generated_data(kEvents, kSeed); }

const std::string kTables = std::string(nexmark::kBidTable) + R"(
CREATE TABLE top (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3), extra VARCHAR
) WITH (connector = 'collect');
CREATE TABLE counts (auction BIGINT, n BIGINT) WITH (connector = 'collect');
)";

constexpr char kReference[] =
    "SELECT auction, bidder, price, channel, url, date_time, extra FROM bid ORDER BY price DESC LIMIT 10 OFFSET 5";

struct Outcome {
  int status = 0;
  std::string error;
  nexmark::Folded rows;
};

Outcome run(const std::string& query, const char* table = "top") {
  const std::string text = nexmark::with_data_dir(kTables, data_dir()) + query;
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 2;
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  Outcome out;
  if (engine == nullptr) {
    out.status = -1;
    out.error = rivul_open_error();
    return out;
  }
  out.status = rivul_exec(engine.get(), text.c_str());
  if (out.status == 0) {
    out.status = rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), kJobTimeoutMs);
  }
  if (out.status != 0) {
    out.error = rivul_last_error(engine.get());
    return out;
  }
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine.get(), table, &stream) != 0) {
    out.status = -1;
    out.error = rivul_last_error(engine.get());
    return out;
  }
  auto reader = columnar::ImportRecordBatchReader(&stream);
  if (!reader.ok()) {
    out.status = -1;
    out.error = reader.status().ToString();
    return out;
  }
  out.rows = nexmark::fold(**reader);
  return out;
}

TEST(GlobalTopN, OrderByPriceDescLimitOffsetGivesDuckDbsRows) {
  REQUIRE_DUCKDB_PEER();
  const nexmark::Table theirs = nexmark::duckdb_answer(data_dir(), kReference);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(theirs.size(), 10u);
  const nexmark::Table edges = nexmark::duckdb_answer(
      data_dir(),
      "SELECT count(DISTINCT price) FROM (SELECT price, row_number() OVER (ORDER BY price DESC) AS n FROM bid) "
      "WHERE n IN (5, 6, 15, 16)");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(edges.at(0).at(0), std::optional<std::string>("4")) << "two bids tie at a cut-off: choose another seed";

  const Outcome ours = run(std::string("INSERT INTO top ") + kReference + ";");
  ASSERT_EQ(ours.status, 0) << ours.error;
  ASSERT_EQ(ours.rows.error, "");
  EXPECT_EQ(nexmark::compare(ours.rows, theirs), "");
}

// The per-key top-N finds a record batch's partitions by keys packed from its
// columns ahead of its rows: a partition column named twice keys as the
// column once more, and a decimal one, which is packed from its value, by
// the row's key as before. A partition's rows are held without their integer
// key cells, which what leaves the top reads back from the key: negative keys
// of several widths and a null key must come back as they went in.
TEST(PerKeyTopN, PartitionsOfEveryKeyFormGiveDuckDbsRows) {
  REQUIRE_DUCKDB_PEER();
  constexpr char kBidColumns[] = "auction, bidder, price, channel, url, date_time, extra";
  constexpr char kBidTypes[] =
      "auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3), "
      "extra VARCHAR";
  struct Case {
    const char* name;
    const char* partition;
    const char* key;
    const char* columns;
    const char* types;
  };
  const Case cases[] = {
      {"a column named twice", "auction, bidder, auction", "CAST(auction AS DECIMAL(12, 2))", kBidColumns, kBidTypes},
      {"a decimal column", "k", "CAST(auction AS DECIMAL(12, 2))", kBidColumns, kBidTypes},
      {"negative and positive keys of several widths", "k", "(auction - 1100) * 1000000007", "k, bidder, price, url",
       "k BIGINT, bidder BIGINT, price BIGINT, url VARCHAR"},
      {"a null key", "k", "CASE WHEN auction % 3 = 0 THEN CAST(NULL AS BIGINT) ELSE auction - 1100 END",
       "k, bidder, price, url", "k BIGINT, bidder BIGINT, price BIGINT, url VARCHAR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ranked = std::string("SELECT ") + c.columns +
                               " FROM (\n  SELECT *, ROW_NUMBER() OVER (PARTITION BY " + c.partition +
                               " ORDER BY price DESC, date_time, bidder) AS n\n  FROM (SELECT *, " + c.key +
                               " AS k FROM bid) AS B\n) AS T WHERE n <= 2";
    const nexmark::Table theirs = nexmark::duckdb_answer(data_dir(), ranked);
    ASSERT_FALSE(HasFailure());
    const Outcome ours = run(std::string("CREATE TABLE ranked (") + c.types +
                                 ") WITH (connector = 'collect', changelog = 'true');\n"
                                 "INSERT INTO ranked " + ranked + ";",
                             "ranked");
    ASSERT_EQ(ours.status, 0) << ours.error;
    ASSERT_EQ(ours.rows.error, "");
    EXPECT_EQ(nexmark::compare(ours.rows, theirs), "");
  }
}

TEST(GlobalTopN, OverAGroupByIsRefusedBeforeAnyJobStarts) {
  const Outcome ours = run(
      "INSERT INTO counts SELECT auction, n FROM (\n"
      "  SELECT auction, COUNT(*) AS n FROM bid GROUP BY auction\n"
      ") AS c ORDER BY n DESC LIMIT 3;");
  EXPECT_NE(ours.status, 0);
  EXPECT_NE(ours.error.find("ORDER BY \u2026 LIMIT over an updating input (GROUP BY at line 12, column 10) is not "
                            "supported: its rows can be retracted"),
            std::string::npos)
      << ours.error;
}

}  // namespace
}  // namespace rivul::top_n_queries
