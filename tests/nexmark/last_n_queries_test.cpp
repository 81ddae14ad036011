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
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = 2;
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), kJobTimeoutMs), 0)
      << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "averages", &stream), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok()) << reader.status().ToString();
  auto batches = (*reader)->ToRecordBatches();
  ASSERT_TRUE(batches.ok()) << batches.status().ToString();
  ASSERT_FALSE(batches->empty());
  ASSERT_EQ((*batches)[0]->schema()->field(0)->name(), "row_kind");

  // Per seller, the kinds in arrival order: an update_before is answered by
  // the next row of its seller, an update_after.
  std::map<std::int64_t, std::string> last_kind;
  std::size_t updates = 0;
  for (const auto& batch : *batches) {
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
  auto replay = columnar::RecordBatchReader::Make(*batches);
  ASSERT_TRUE(replay.ok()) << replay.status().ToString();
  const nexmark::Folded ours = nexmark::fold(**replay);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
}

}  // namespace
}  // namespace rivul::last_n_queries
