// Queries through the C interface against DuckDB over the same generated
// bids file: a pass-through, a currency conversion and a selection must give
// the same rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "support/auction_bids.h"
#include "support/require_duckdb.h"

namespace rivul {
namespace {

using interop::Table;

// Must be large enough for the selection query to keep at least one bid (auction % 123 = 0), since
// the test refuses an empty DuckDB result.
constexpr std::int64_t kBids = 30000;

// Every row of a stream, each cell as text (null as none).
Table drain(rivul_engine* engine, const std::string& table, std::string* error) {
  // A failure at any step sets *error and returns the rows read so far, which may be none, so
  // callers must check *error before they trust the table. On success *error is left untouched.
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine, table.c_str(), &stream) != 0) {
    *error = rivul_last_error(engine);
    return {};
  }
  auto reader = columnar::ImportRecordBatchReader(&stream);
  if (!reader.ok()) {
    *error = reader.status().ToString();
    return {};
  }
  Table rows;
  for (;;) {
    auto next = (*reader)->Next();
    if (!next.ok()) {
      *error = next.status().ToString();
      return rows;
    }
    const auto batch = *next;
    // A null batch marks the end of the stream and is the only successful way out of the loop. A
    // batch with no rows is not the end: it adds nothing and the loop goes on.
    if (!batch) return rows;
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      std::vector<std::optional<std::string>> row;
      for (int c = 0; c < batch->num_columns(); ++c) {
        const auto& column = *batch->column(c);
        // Nulls are tested first, because the value slot under a null would otherwise turn into
        // text and no longer equal DuckDB's empty optional.
        if (column.IsNull(r)) {
          row.emplace_back();
        } else if (column.type()->id() == columnar::Type::INT64) {
          row.emplace_back(std::to_string(static_cast<const columnar::Int64Array&>(column).Value(r)));
        } else {
          // Whatever is not INT64 is cast to StringArray without a check, so the tables drained
          // here may declare only BIGINT and VARCHAR columns.
          row.emplace_back(static_cast<const columnar::StringArray&>(column).GetString(r));
        }
      }
      rows.push_back(std::move(row));
    }
  }
}

TEST(EngineDuckDbInterop, GeneratedBidsGiveDuckDbsRowsThroughTheCInterface) {
  REQUIRE_DUCKDB(db, error);

  testing::TempDir dir;
  const std::string input = (dir.path() / "bids.jsonl").string();
  // The stream is a temporary, closed at the end of this statement, so the file is complete on
  // disk before either engine opens it.
  std::ofstream(input, std::ios::binary) << interop::auction_bid_lines(kBids);

  struct Query {
    const char* name;
    const char* columns;  // the collect table's columns
    const char* ours;     // the SELECT list and clauses over bids
    const char* duckdb;   // the same query in DuckDB over the file, every cell as text
  };
  // Both sides must divide as integers. A price of 1234 gives 1234 * 908 = 1120472, then 1120.
  // DuckDB needs // for that, as its / gives a fraction. Its numbers are cast to VARCHAR to match
  // the text that drain makes.
  const Query queries[] = {
      {"pass_through",
       "auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time VARCHAR, extra VARCHAR",
       "SELECT auction, bidder, price, channel, url, date_time, extra FROM bids",
       "SELECT auction::VARCHAR, bidder::VARCHAR, price::VARCHAR, channel, url, date_time, extra FROM bids"},
      {"currency", "auction BIGINT, bidder BIGINT, price BIGINT, date_time VARCHAR",
       "SELECT auction, bidder, price * 908 / 1000 AS price, date_time FROM bids",
       "SELECT auction::VARCHAR, bidder::VARCHAR, ((price * 908) // 1000)::VARCHAR, date_time FROM bids"},
      {"selection", "auction BIGINT, price BIGINT", "SELECT auction, price FROM bids WHERE auction % 123 = 0",
       "SELECT auction::VARCHAR, price::VARCHAR FROM bids WHERE auction % 123 = 0"},
  };

  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(nullptr), rivul_engine_close);
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  std::string script =
      "CREATE TABLE bids (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time "
      "VARCHAR, extra VARCHAR) WITH (connector = 'file', format = 'json', path = '" +
      input + "');";
  for (const Query& q : queries) {
    script += std::string("CREATE TABLE ") + q.name + " (" + q.columns + ") WITH (connector = 'collect');";
    script += std::string("INSERT INTO ") + q.name + " " + q.ours + ";";
  }
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());

  // The column types are spelled out so that DuckDB does not infer its own. An inferred timestamp
  // for date_time, for example, could print differently from the text in the file.
  db->Query("CREATE OR REPLACE VIEW bids AS SELECT * FROM read_json('" + input +
                "', format = 'newline_delimited', columns = {auction: 'BIGINT', bidder: 'BIGINT', price: 'BIGINT', "
                "channel: 'VARCHAR', url: 'VARCHAR', date_time: 'VARCHAR', extra: 'VARCHAR'})",
            &error);
  ASSERT_EQ(error, "");

  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    std::string stream_error;
    Table ours = drain(engine.get(), q.name, &stream_error);
    ASSERT_EQ(stream_error, "");
    Table theirs = db->Query(q.duckdb, &error);
    ASSERT_EQ(error, "");
    // Without this check, two empty results would compare equal and the query would prove nothing.
    ASSERT_FALSE(theirs.empty());
    // None of the queries has an ORDER BY, so both tables are sorted before they are compared.
    // Duplicate rows stay in, and their number must match too.
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    EXPECT_EQ(ours.size(), theirs.size());
    // A failure prints just the first cell of each sorted table, with "-" for a missing row or a
    // null, instead of two tables of up to 30000 rows.
    EXPECT_TRUE(ours == theirs) << "first rows differ: "
                                << (ours.empty() || !ours[0][0] ? std::string("-") : *ours[0][0]) << " vs "
                                << (theirs.empty() || !theirs[0][0] ? std::string("-") : *theirs[0][0]);
  }
  EXPECT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
}

}  // namespace
}  // namespace rivul
