#pragma once

// What the query tests over the suite's generated files share: the files of
// a number of events and a seed, the engine's declarations of the bid and
// auction files, and DuckDB's tables and answers over the same files.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/temp_dir.h"
#include "support/duckdb.h"
#include "support/rows.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::nexmark {

// The directory of the files of `events` events of `seed`, generated once
// per process for each pair.
inline const std::string& generated_data(int events, int seed) {
  struct Generated {
    testing::TempDir dir;
    bool ok = false;
    std::string path;
  };
  static std::map<std::pair<int, int>, std::unique_ptr<Generated>> generated;
  std::unique_ptr<Generated>& entry = generated[{events, seed}];
  if (!entry) {
    entry = std::make_unique<Generated>();
    entry->ok = generate(RIVUL_NEXMARK_GENERATE, entry->dir.path().string(), events, seed) == 0;
    entry->path = entry->dir.path().string();
  }
  if (!entry->ok) ADD_FAILURE() << "the generator " << RIVUL_NEXMARK_GENERATE << " failed";
  return entry->path;
}

// The bid and auction files as the suite's queries declare them, each on
// lines of its own after the text it follows.
constexpr char kBidTable[] = R"(
CREATE TABLE bid (
  auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, date_time TIMESTAMP(3),
  extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/bid.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');)";
constexpr char kAuctionTable[] = R"(
CREATE TABLE auction (
  id BIGINT, item_name VARCHAR, description VARCHAR, initial_bid BIGINT, reserve BIGINT,
  date_time TIMESTAMP(3), expires TIMESTAMP(3), seller BIGINT, category BIGINT, extra VARCHAR
) WITH (connector = 'file', format = 'json', path = '${NEXMARK_DATA}/auction.jsonl',
        event_time_column = 'date_time', watermark_delay_ms = '2000');)";

// The query's script with its collect table `table` declared WITH
// (`options`) instead; the table's column list goes to *columns and the
// options it had to *collect_options. Empty when the script has no such table.
inline std::string with_sink_options(const std::string& script, const std::string& table, const std::string& options,
                                     std::string* columns, std::string* collect_options = nullptr) {
  const std::string create = "CREATE TABLE " + table + " (";
  const std::size_t at = script.find(create);
  const std::string with = "WITH (connector = 'collect'";
  const std::size_t with_at = at == std::string::npos ? at : script.find(with, at);
  if (with_at == std::string::npos) return "";
  const std::size_t close = script.rfind(')', with_at);
  const std::size_t end = script.find(')', with_at);
  if (close == std::string::npos || close < at || end == std::string::npos) return "";
  *columns = script.substr(at + create.size(), close - at - create.size());
  if (collect_options != nullptr) *collect_options = script.substr(with_at + 6, end - with_at - 6);
  return script.substr(0, with_at) + "WITH (" + options + ")" + script.substr(end + 1);
}

// The rows of the JSON-lines file at `path`, with the columns `columns`,
// read back through the C interface and folded.
inline Folded read_back(const std::string& path, const std::string& columns, std::int64_t timeout_ms) {
  const std::string script = "CREATE TABLE written (" + columns +
                             ") WITH (connector = 'file', format = 'json', path = '" + path +
                             "'); CREATE TABLE read_back (" + columns +
                             ") WITH (connector = 'collect'); INSERT INTO read_back SELECT * FROM written;";
  return run_and_fold(script, "read_back", 1, timeout_ms);
}

// DuckDB's script of the suite's tables over the files in `data`.
inline std::string duckdb_tables(const std::string& data) {
  return suite_file(source_dir(RIVUL_SOURCE_DIR), "duckdb/tables.sql", data);
}

// DuckDB's answer to `sql` over its tables of the files in `data`. When the
// peer cannot start or refuses either script, the test fails with the reason
// and no rows come back: a caller stops on HasFailure().
inline interop::Table duckdb_answer(const std::string& data, const std::string& sql) {
  std::string error;
  interop::DuckDb* db = interop::DuckDb::Get(&error);
  if (db == nullptr) {
    ADD_FAILURE() << error;
    return {};
  }
  db->Query(duckdb_tables(data), &error);
  if (!error.empty()) {
    ADD_FAILURE() << "DuckDB refused duckdb/tables.sql: " << error;
    return {};
  }
  interop::Table answer = db->Query(sql, &error);
  if (!error.empty()) ADD_FAILURE() << "DuckDB refused\n" << sql << "\n" << error;
  return answer;
}

}  // namespace rivul::nexmark
