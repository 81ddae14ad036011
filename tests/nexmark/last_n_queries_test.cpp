// The last-N aggregate through the C interface: an average OVER a ROWS frame
// of the 10 preceding rows per seller, over a JSON-lines table without an
// event-time column whose order column arrives shuffled, gives a changelog;
// folded, it is DuckDB's average over each seller's last 11 rows of the same
// file, and every update arrives as update_before directly followed by
// update_after of the same seller.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "test_paths.h"

namespace rivul::last_n_queries {
namespace {

constexpr std::int64_t kJobTimeoutMs = 120000;
constexpr int kRows = 4000;

// Unique order values in shuffled arrival order; sellers of unequal sizes.
std::string write_table(const std::string& dir) {
  const std::string path = dir + "/t.jsonl";
  std::ofstream out(path);
  for (int i = 0; i < kRows; ++i) {
    const int seller = (i * i + 3 * i) % 29;
    const long ts = (static_cast<long>(i) * 7919) % 4001;
    out << "{\"seller\":" << seller << ",\"price\":" << (i * 37) % 1009 << ",\"ts\":" << ts << "}\n";
  }
  return path;
}

// The batches the query's collect table "averages" holds once the script's
// job ends; nothing after a failure, which the test is told.
std::vector<std::shared_ptr<columnar::RecordBatch>> collected(const std::string& script, int parallelism) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = parallelism;
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  EXPECT_NE(engine, nullptr) << rivul_open_error();
  if (engine == nullptr) return {};
  EXPECT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  EXPECT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), kJobTimeoutMs), 0)
      << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  EXPECT_EQ(rivul_collect_stream(engine.get(), "averages", &stream), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  if (!reader.ok()) return {};
  auto batches = (*reader)->ToRecordBatches();
  EXPECT_TRUE(batches.ok()) << batches.status().ToString();
  if (!batches.ok()) return {};
  return *batches;
}

TEST(LastNQueries, TheAverageOverTheLast11RowsPerSellerIsDuckDbsAndUpdatesComeInPairs) {
  testing::TempDir dir;
  const std::string path = write_table(dir.path().string());
  REQUIRE_DUCKDB(db, error);
  const nexmark::Table theirs = db->Query(
      "SELECT seller, avg_price FROM (\n"
      "  SELECT seller, avg(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 10 PRECEDING AND CURRENT ROW)\n"
      "    AS avg_price, row_number() OVER (PARTITION BY seller ORDER BY ts DESC) AS latest\n"
      "  FROM read_json('" + path + "', format = 'newline_delimited')\n"
      ") WHERE latest = 1",
      &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(theirs.size(), 15u);  // i² + 3i takes 15 of the 29 residues

  const std::string script =
      "CREATE TABLE t (seller BIGINT, price BIGINT, ts BIGINT)\n"
      "  WITH (connector = 'file', format = 'json', path = '" + path + "');\n"
      "CREATE TABLE averages (seller BIGINT, avg_price DOUBLE) WITH (connector = 'collect', changelog = 'true');\n"
      "INSERT INTO averages SELECT seller, avg(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 10 "
      "PRECEDING AND CURRENT ROW) AS avg_price FROM t;";
  const auto batches = collected(script, 2);
  ASSERT_FALSE(batches.empty());
  ASSERT_EQ(batches[0]->schema()->field(0)->name(), "row_kind");

  // Per seller, the kinds in arrival order: an update_before is answered by
  // the next row of its seller, an update_after.
  std::map<std::int64_t, std::string> last_kind;
  std::size_t updates = 0;
  for (const auto& batch : batches) {
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      const std::string kind = static_cast<const columnar::StringArray&>(*batch->column(0)).GetString(r);
      const std::int64_t seller = static_cast<const columnar::Int64Array&>(*batch->column(1)).Value(r);
      std::string& before = last_kind[seller];
      if (kind == "update_after") {
        EXPECT_EQ(before, "update_before") << "seller " << seller;
        ++updates;
      } else {
        EXPECT_NE(before, "update_before") << "seller " << seller << " had an update_before followed by " << kind;
      }
      EXPECT_TRUE(kind == "insert" || kind == "update_before" || kind == "update_after") << kind;
      before = kind;
    }
  }
  EXPECT_GT(updates, 500u);
  auto replay = columnar::RecordBatchReader::Make(batches);
  ASSERT_TRUE(replay.ok()) << replay.status().ToString();
  const nexmark::Folded ours = nexmark::fold(**replay);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
}

// The changelog the script collects in "averages" at parallelism 1, one
// line per row in arrival order.
std::vector<std::string> collected_lines(const std::string& script) {
  std::vector<std::string> lines;
  for (const auto& batch : collected(script, 1)) {
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < batch->num_columns(); ++c) {
        const columnar::Array& column = *batch->column(c);
        if (column.IsNull(r)) {
          line += "null";
        } else if (column.type_id() == columnar::Type::STRING) {
          line += static_cast<const columnar::StringArray&>(column).GetString(r);
        } else if (column.type_id() == columnar::Type::INT64) {
          line += std::to_string(static_cast<const columnar::Int64Array&>(column).Value(r));
        } else if (column.type_id() == columnar::Type::DOUBLE) {
          line += std::to_string(static_cast<const columnar::DoubleArray&>(column).Value(r));
        } else {
          line += "?";
        }
        line += ' ';
      }
      lines.push_back(line);
    }
  }
  return lines;
}

// The changelog of the query over the file at parallelism 1.
std::vector<std::string> changelog_lines(const std::string& path, const char* price_type) {
  return collected_lines(
      std::string("CREATE TABLE t (seller BIGINT, price ") + price_type + ", ts BIGINT)\n"
      "  WITH (connector = 'file', format = 'json', path = '" + path + "');\n"
      "CREATE TABLE averages (seller BIGINT, avg_price DOUBLE, total " + price_type +
      ") WITH (connector = 'collect', changelog = 'true');\n"
      "INSERT INTO averages SELECT seller, avg(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 10 "
      "PRECEDING AND CURRENT ROW) AS avg_price, sum(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 2 "
      "PRECEDING AND CURRENT ROW) AS total FROM t;");
}

// The record batches the file source gives are read column by column, and
// under a memory limit as rows: both give one changelog, row for row, over
// times in order and shuffled, equal times, doubles, and nulls among the
// rows that send some batches the way of rows.
TEST(LastNQueries, RecordBatchesAndRowsGiveOneChangelog) {
  const struct {
    const char* title;
    const char* price_type;
    std::string (*line)(int i);
  } shapes[] = {
      {"times in order", "BIGINT",
       [](int i) {
         return "{\"seller\":" + std::to_string(i % 7) + ",\"price\":" + std::to_string((i * 37) % 1009) +
                ",\"ts\":" + std::to_string(i) + "}";
       }},
      {"shuffled and equal times", "BIGINT",
       [](int i) {
         return "{\"seller\":" + std::to_string((i * i + 3 * i) % 29) + ",\"price\":" + std::to_string((i * 37) % 1009) +
                ",\"ts\":" + std::to_string((i * 7919) % 401) + "}";
       }},
      {"doubles and nulls", "DOUBLE",
       [](int i) {
         const std::string price = i % 997 == 500 ? "null" : std::to_string((i * 37) % 1009) + ".25";
         return "{\"seller\":" + std::to_string(i % 11) + ",\"price\":" + price + ",\"ts\":" + std::to_string(i) +
                "}";
       }},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.title);
    testing::TempDir dir;
    const std::string path = dir.path().string() + "/t.jsonl";
    {
      std::ofstream out(path);
      for (int i = 0; i < kRows; ++i) out << shape.line(i) << "\n";
    }
    const std::vector<std::string> batches = changelog_lines(path, shape.price_type);
    testing::ScopedEnv limit("RIVUL_EXECUTION_MEMORY_LIMIT_BYTES", std::string("1073741824"));
    const std::vector<std::string> rows = changelog_lines(path, shape.price_type);
    ASSERT_GT(batches.size(), static_cast<std::size_t>(kRows / 4));
    EXPECT_EQ(batches, rows);
  }
}

// Over the changelog of a top-1 per id the last-N reads retractions: the
// record batches it reads column by column and, under a memory limit, its
// rows give one changelog, row for row. Each line is an id's bid: a better
// one retracts the id's row kept so far.
TEST(LastNQueries, RetractionsInRecordBatchesAndInRowsGiveOneChangelog) {
  const auto bid = [](int id, int seller, int price, int ts) {
    return "{\"id\":" + std::to_string(id) + ",\"seller\":" + std::to_string(seller) +
           ",\"price\":" + std::to_string(price) + ",\"ts\":" + std::to_string(ts) + "}";
  };
  const struct {
    const char* title;
    std::vector<std::string> lines;
  } cases[] = {
      {"inserts alone", {bid(1, 1, 10, 1), bid(2, 1, 20, 2), bid(3, 1, 30, 3), bid(4, 1, 40, 4)}},
      {"the newest row retracted", {bid(1, 1, 10, 1), bid(2, 1, 20, 2), bid(2, 1, 30, 3)}},
      {"a row inside the frame retracted", {bid(1, 1, 10, 1), bid(2, 1, 20, 2), bid(3, 1, 30, 3), bid(2, 1, 50, 4)}},
      {"a row behind the frame retracted",
       {bid(1, 1, 10, 1), bid(2, 1, 20, 2), bid(3, 1, 30, 3), bid(4, 1, 40, 4), bid(5, 1, 50, 5), bid(1, 1, 99, 6)}},
      {"a better bid older than the kept rows", {bid(1, 1, 10, 5), bid(2, 1, 20, 6), bid(1, 1, 30, 1)}},
      {"equal order values", {bid(1, 1, 10, 5), bid(2, 1, 20, 5), bid(3, 1, 30, 5), bid(2, 1, 40, 5), bid(4, 1, 5, 5)}},
      {"the only row retracted and another placed",
       {bid(7, 2, 10, 1), bid(7, 2, 20, 2), bid(7, 2, 5, 3), bid(7, 2, 30, 0)}},
      {"sellers interleaved",
       {bid(1, 1, 10, 1), bid(2, 2, 20, 1), bid(3, 1, 30, 2), bid(1, 1, 40, 3), bid(4, 2, 50, 2), bid(2, 2, 60, 4),
        bid(3, 1, 70, 2), bid(5, 1, 5, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testing::TempDir dir;
    const std::string path = dir.path().string() + "/t.jsonl";
    {
      std::ofstream out(path);
      for (const std::string& line : c.lines) out << line << "\n";
    }
    const std::string script =
        "CREATE TABLE t (id BIGINT, seller BIGINT, price BIGINT, ts BIGINT)\n"
        "  WITH (connector = 'file', format = 'json', path = '" + path + "');\n"
        "CREATE TABLE averages (seller BIGINT, avg_price DOUBLE, total BIGINT)\n"
        "  WITH (connector = 'collect', changelog = 'true');\n"
        "INSERT INTO averages SELECT seller, avg(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 2 "
        "PRECEDING AND CURRENT ROW) AS avg_price, sum(price) OVER (PARTITION BY seller ORDER BY ts ROWS BETWEEN 1 "
        "PRECEDING AND CURRENT ROW) AS total\n"
        "FROM (SELECT id, seller, price, ts FROM (\n"
        "  SELECT *, ROW_NUMBER() OVER (PARTITION BY id ORDER BY price DESC) AS rownum FROM t) AS r\n"
        "  WHERE rownum <= 1) AS q;";
    const std::vector<std::string> batches = collected_lines(script);
    testing::ScopedEnv limit("RIVUL_EXECUTION_MEMORY_LIMIT_BYTES", std::string("1073741824"));
    const std::vector<std::string> rows = collected_lines(script);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(batches, rows);
  }
}

}  // namespace
}  // namespace rivul::last_n_queries
