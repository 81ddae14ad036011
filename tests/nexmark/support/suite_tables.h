#pragma once

// What the query tests over the suite's generated files share: the files of
// a number of events and a seed, the engine's declarations of the bid and
// auction files, and DuckDB's tables over the same files.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "common/temp_dir.h"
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

// DuckDB's script of the suite's tables over the files in `data`.
inline std::string duckdb_tables(const std::string& data) {
  return suite_file(source_dir(RIVUL_SOURCE_DIR), "duckdb/tables.sql", data);
}

}  // namespace rivul::nexmark
