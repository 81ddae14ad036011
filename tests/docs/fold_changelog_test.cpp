// The examples' folding routine (examples/fold_changelog.c) over the streams
// a host reads: a GROUP BY's changelog through the C interface folds to the
// table the query gives at its end, cells read as their types' texts, and a
// stream that no table can come from is refused with its reason.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "fold_changelog.h"
#include "rivul/rivul.h"

namespace rivul::docs_test {
namespace {

// What one fold gives, copied into C++ strings so that it can be compared after the C table and
// the stream are gone.
struct Folded {
  std::vector<std::string> names;
  std::vector<std::string> rows;  // each present row once per count, sorted
  bool changelog = false;
  // Counts the changes read and not the rows left: the GROUP BY test below reads 9 and keeps 3
  // rows.
  std::int64_t changes = 0;
  std::string error;  // empty when the fold succeeded
};

// Takes over the stream: it is released here whether the fold succeeds or is refused, so a caller
// must neither release it nor read it again.
Folded fold(ArrowArrayStream& stream) {
  folded_table table;
  char error[512];
  Folded out;
  // The table is still read and freed after a refusal, so this relies on fold_changelog leaving it
  // in a valid state when it returns nonzero.
  if (fold_changelog(&stream, &table, error, sizeof error) != 0) out.error = error;
  for (std::size_t c = 0; c < table.column_count; ++c) out.names.emplace_back(table.column_names[c]);
  for (std::size_t r = 0; r < table.row_count; ++r) {
    // A row with count 2 is listed twice, so duplicates show in the comparison, and one with count
    // 0 is not listed.
    for (std::int64_t n = 0; n < table.rows[r].count; ++n) out.rows.emplace_back(table.rows[r].text);
  }
  // Sorting makes the tests independent of the order in which the fold keeps its rows. The order
  // is that of the texts, so "10" would come before "2".
  std::sort(out.rows.begin(), out.rows.end());
  out.changelog = table.changelog != 0;
  out.changes = table.changes;
  folded_table_free(&table);
  stream.release(&stream);
  return out;
}

// Runs the script in an engine and folds the collect table it fills.
Folded run_and_fold(const std::string& script, const std::string& table) {
  testing::Engine engine(rivul_engine_open(nullptr));
  Folded failed;
  // Without an engine there is no handle to ask, so the reason comes from rivul_open_error.
  if (engine == nullptr) {
    failed.error = rivul_open_error();
    return failed;
  }
  ArrowArrayStream stream{};
  if (rivul_exec(engine.get(), script.c_str()) != 0 ||
      rivul_collect_stream(engine.get(), table.c_str(), &stream) != 0) {
    failed.error = rivul_last_error(engine.get());
    return failed;
  }
  // The stream is read to its end and released while the engine is still open; the engine closes
  // when this function returns.
  Folded out = fold(stream);
  // Appended, so that a failed or overlong job does not hide the reason of a refused fold. Any
  // nonzero result counts, and the wait is at most one minute.
  if (rivul_await_all(engine.get(), 60000) != 0) out.error += rivul_last_error(engine.get());
  return out;
}

TEST(FoldChangelog, GroupByChangelogFoldsToTheTableAtItsEnd) {
  testing::TempDir dir;
  const std::string input = dir / "bids.jsonl";
  // The temporary ofstream closes at the end of this statement, so the whole file is on disk
  // before the engine reads it.
  std::ofstream(input) << "{\"auction\":1,\"price\":100}\n{\"auction\":2,\"price\":80}\n{\"auction\":1,\"price\":150}\n"
                          "{\"auction\":2,\"price\":60}\n{\"auction\":1,\"price\":120}\n{\"auction\":3,\"price\":5}\n";
  // One row a batch: every bid updates its auction's row.
  const std::string script =
      "CREATE TABLE bids (auction BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '" + input +
      "', batch_size = '1');"
      "CREATE TABLE per_auction (auction BIGINT, bids BIGINT, top BIGINT, mean DOUBLE) WITH (connector = 'collect');"
      "INSERT INTO per_auction SELECT auction, COUNT(*), MAX(price), AVG(price) FROM bids GROUP BY auction;";
  const Folded folded = run_and_fold(script, "per_auction");
  ASSERT_EQ(folded.error, "");
  EXPECT_TRUE(folded.changelog);
  EXPECT_EQ(folded.names, (std::vector<std::string>{"auction", "bids", "top", "mean"}));
  // Auction 1 has the prices 100, 150 and 120: three bids, top 150, mean 370 / 3. Auction 2 has 80
  // and 60, whose mean is written 70 and not 70.0.
  EXPECT_EQ(folded.rows, (std::vector<std::string>{"1\t3\t150\t123.33333333333333", "2\t2\t80\t70", "3\t1\t5\t5"}));
  // Three inserts, and a retraction and an addition for each of the three updates.
  EXPECT_EQ(folded.changes, 9);
}

TEST(FoldChangelog, CellsReadAsTheTextsOfTheirTypes) {
  testing::TempDir dir;
  const std::string input = dir / "cells.jsonl";
  std::ofstream(input) << "{\"i\":-7,\"n\":70000,\"d\":0.1,\"dec\":\"-0.005\",\"s\":\"a b\",\"b\":true}\n"
                          "{\"i\":null,\"n\":null,\"d\":null,\"dec\":null,\"s\":null,\"b\":null}\n";
  const std::string columns = "(i BIGINT, n INTEGER, d DOUBLE, dec DECIMAL(10, 3), s VARCHAR, b BOOLEAN)";
  const Folded folded = run_and_fold("CREATE TABLE t " + columns +
                                         " WITH (connector = 'file', format = 'json', path = '" + input +
                                         "'); CREATE TABLE c " + columns +
                                         " WITH (connector = 'collect'); INSERT INTO c SELECT * FROM t;",
                                     "c");
  ASSERT_EQ(folded.error, "");
  // A plain SELECT only adds rows, so its stream is not marked as a changelog.
  EXPECT_FALSE(folded.changelog);
  // The decimal keeps its three places and its sign, and a null of each type reads as the word
  // null.
  EXPECT_EQ(folded.rows, (std::vector<std::string>{"-7\t70000\t0.1\t-0.005\ta b\ttrue",
                                                   "null\tnull\tnull\tnull\tnull\tnull"}));
}

// A stream of one row_kind column and one BIGINT column.
ArrowArrayStream changelog_stream(const std::vector<std::pair<std::string, std::int64_t>>& rows) {
  columnar::StringBuilder kinds;
  columnar::Int64Builder values;
  for (const auto& [kind, value] : rows) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(kinds.Append(kind).ok());
    EXPECT_TRUE(values.Append(value).ok());
  }
  auto schema = columnar::schema({columnar::field("row_kind", columnar::utf8()), columnar::field("v", columnar::int64())});
  auto batch = columnar::RecordBatch::Make(schema, static_cast<std::int64_t>(rows.size()),
                                           {*kinds.Finish(), *values.Finish()});
  auto reader = columnar::RecordBatchReader::Make({batch}, schema);
  ArrowArrayStream stream{};
  EXPECT_TRUE(columnar::ExportRecordBatchReader(*reader, &stream).ok());
  return stream;
}

TEST(FoldChangelog, StreamsNoTableComesFromAreRefusedWithTheirReason) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::int64_t>> rows;
    std::string error;
  } cases[] = {
      {"a row taken back that is not there", {{"insert", 1}, {"delete", 2}}, "a row taken back that is not there: 2"},
      {"taken back once too often", {{"insert", 1}, {"update_before", 1}, {"delete", 1}},
       "a row taken back that is not there: 1"},
      {"an unknown kind", {{"insert", 1}, {"upsert", 1}}, "a row of unknown kind 'upsert'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a stream of its own, because fold releases the one it is given.
    ArrowArrayStream stream = changelog_stream(c.rows);
    EXPECT_EQ(fold(stream).error, c.error);
  }
  // Two equal inserts count 2 and the retraction leaves 1, so one of the rows stays next to the
  // added 4.
  ArrowArrayStream stream = changelog_stream({{"insert", 1}, {"insert", 1}, {"update_before", 1}, {"update_after", 4}});
  const Folded folded = fold(stream);
  EXPECT_EQ(folded.error, "");
  EXPECT_EQ(folded.rows, (std::vector<std::string>{"1", "4"}));
}

}  // namespace
}  // namespace rivul::docs_test
