// Lookup joins through the C interface: the suite's bids joined with a
// person table whose rows the user-code plugin fetches from a file of every
// other person, so that half the bidders find none, through a function of
// one call per row ("person_by_bidder") and one of one call per batch
// ("person_by_bidder_batch"). Inner and LEFT, each collect stream holds the
// rows DuckDB's join of the same bid file with the same file of persons
// gives. Behind a lookup join, an event-time window counts every joined row
// in its window: no watermark overtakes the rows of calls still out.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/engine_handle.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "plugin_loading/support/plugin_path.h"
#include "rivul/rivul.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::lookup_join_queries {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 20150715;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

// The generated files, and persons.jsonl: id, name and city of each person
// of an even id.
const std::string& data_dir() {
  static testing::TempDir dir;
  static const bool ready = [] {
    if (nexmark::generate(RIVUL_NEXMARK_GENERATE, dir.path().string(), kEvents, kSeed) != 0) return false;
    std::ifstream in(dir.path() / "person.jsonl");
    std::ofstream out(dir.path() / "persons.jsonl");
    std::size_t kept = 0;
    for (std::string line; std::getline(in, line);) {
      const config::JsonValue person = config::parse(line);
      if (person.at("id").as_int() % 2 != 0) continue;
      config::JsonValue::Object row;
      for (const char* column : {"id", "name", "city"}) row[column] = person.at(column);
      out << config::JsonValue(std::move(row)).serialize() << '\n';
      ++kept;
    }
    return kept > 0;
  }();
  if (!ready) ADD_FAILURE() << "the generator " << RIVUL_NEXMARK_GENERATE << " failed";
  static const std::string path = dir.path().string();
  return path;
}

const std::string kScript = std::string(nexmark::kBidTable) + R"(
CREATE TABLE person (id BIGINT, name VARCHAR, city VARCHAR)
  WITH (connector = 'lookup', function = '%s');
CREATE TABLE enriched (auction BIGINT, bidder BIGINT, price BIGINT, name VARCHAR, city VARCHAR)
  WITH (connector = 'collect');
INSERT INTO enriched SELECT B.auction, B.bidder, B.price, P.name, P.city
FROM bid AS B %s JOIN person AS P ON B.bidder = P.id;
)";

constexpr char kReference[] = R"(
SELECT B.auction, B.bidder, B.price, P.name, P.city
FROM bid AS B %s JOIN read_json('%s/persons.jsonl', format = 'newline_delimited',
  columns = {id: 'BIGINT', name: 'VARCHAR', city: 'VARCHAR'}) AS P ON B.bidder = P.id
)";

std::string filled(const char* text, const std::string& first, const std::string& second) {
  std::vector<char> buffer(std::string(text).size() + first.size() + second.size() + 1);
  std::snprintf(buffer.data(), buffer.size(), text, first.c_str(), second.c_str());
  return buffer.data();
}

TEST(LookupJoinQueries, InnerAndLeftEqualDuckDbsJoinOfTheSameFiles) {
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  testing::ScopedEnv persons("USER_CODE_PERSON_FILE", data + "/persons.jsonl");
  const std::string plugins = testing::plugin_path("user_code_plugin");
  std::size_t inner_rows = 0;
  const struct {
    std::string function;
    std::string join;
  } cases[] = {{"person_by_bidder", ""},
               {"person_by_bidder", "LEFT"},
               {"person_by_bidder_batch", ""},
               {"person_by_bidder_batch", "LEFT"}};
  for (const auto& [function, join] : cases) {
    SCOPED_TRACE(function + (join.empty() ? " inner" : " LEFT"));
    const nexmark::Table theirs = nexmark::duckdb_answer(data, filled(kReference, join, data));
    ASSERT_FALSE(HasFailure());
    const std::size_t unmatched = static_cast<std::size_t>(
        std::count_if(theirs.begin(), theirs.end(), [](const auto& row) { return !row.at(3).has_value(); }));
    if (join.empty()) {
      EXPECT_EQ(unmatched, 0u);
      inner_rows = theirs.size();
    } else {
      // Half the bidders have no person: they keep their bids, with nulls.
      EXPECT_GT(unmatched, 100u);
      EXPECT_EQ(theirs.size() - unmatched, inner_rows);
    }

    rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
    options.parallelism = kParallelism;
    options.plugins = plugins.c_str();
    std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
    ASSERT_NE(engine, nullptr) << rivul_open_error();
    const std::string script = nexmark::with_data_dir(filled(kScript.c_str(), function, join), data);
    ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
    ASSERT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), kJobTimeoutMs), 0);
    ArrowArrayStream stream{};
    ASSERT_EQ(rivul_collect_stream(engine.get(), "enriched", &stream), 0) << rivul_last_error(engine.get());
    auto reader = columnar::ImportRecordBatchReader(&stream);
    ASSERT_TRUE(reader.ok()) << reader.status().ToString();
    const nexmark::Folded ours = nexmark::fold(**reader);
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(rivul_await_all(engine.get(), 0), 0) << rivul_last_error(engine.get());
    EXPECT_EQ(nexmark::compare(ours, theirs), "");
  }
}

// Bids of bidders 1 and 2 (found), 3 (missed) and none (a null key), a
// watermark right behind each file batch, counted per city and 10 s window
// behind the lookup: a row whose call is still out when a later batch's
// watermark closes its window would be late, and go uncounted.
TEST(LookupJoinQueries, AWindowBehindTheLookupCountsEveryJoinedRowInEveryBatching) {
  constexpr char kPersons[] = "{\"id\":1,\"name\":\"ann\",\"city\":\"oslo\"}\n"
                              "{\"id\":2,\"name\":\"bob\",\"city\":\"rome\"}\n";
  constexpr char kBids[] =
      "{\"bidder\":1,\"ts\":1000}\n{\"bidder\":2,\"ts\":2000}\n{\"bidder\":3,\"ts\":3000}\n"
      "{\"bidder\":null,\"ts\":4000}\n{\"bidder\":1,\"ts\":12000}\n{\"bidder\":2,\"ts\":15000}\n"
      "{\"bidder\":2,\"ts\":16000}\n{\"bidder\":1,\"ts\":25000}\n{\"bidder\":3,\"ts\":31000}\n";
  constexpr char kInner[] =
      "{\"city\":\"oslo\",\"n\":1,\"ws\":0}\n{\"city\":\"rome\",\"n\":1,\"ws\":0}\n"
      "{\"city\":\"oslo\",\"n\":1,\"ws\":10000}\n{\"city\":\"rome\",\"n\":2,\"ws\":10000}\n"
      "{\"city\":\"oslo\",\"n\":1,\"ws\":20000}\n";
  // The missed and the null key's bids keep their rows, with no city.
  const std::string left = "{\"city\":null,\"n\":2,\"ws\":0}\n" + std::string(kInner) +
                           "{\"city\":null,\"n\":1,\"ws\":30000}\n";
  const struct {
    const char* function;
    const char* join;
    bool checkpoints;  // every millisecond, so that barriers fall among calls still out
    const char* windows;
  } cases[] = {
      {"person_by_bidder_batch", "", false, kInner},
      {"person_by_bidder_batch", "", true, kInner},
      {"person_by_bidder", "", false, kInner},
      {"person_by_bidder", "", true, kInner},
      {"person_by_bidder_batch", "LEFT", false, left.c_str()},
      {"person_by_bidder_batch", "LEFT", true, left.c_str()},
      {"person_by_bidder", "LEFT", false, left.c_str()},
  };
  const std::string plugins = testing::plugin_path("user_code_plugin");
  for (const auto& c : cases) {
    for (const char* batch_size : {"1", "2", "3", "100"}) {
      SCOPED_TRACE(std::string(c.function) + " " + c.join + (c.checkpoints ? " checkpointed" : "") +
                   ", batch_size " + batch_size);
      rivul::testing::TempDir temp;
      const std::filesystem::path persons = temp.path() / "persons.jsonl";
      const std::filesystem::path bids = temp.path() / "bids.jsonl";
      const std::filesystem::path out = temp.path() / "windows.jsonl";
      std::ofstream(persons, std::ios::binary) << kPersons;
      std::ofstream(bids, std::ios::binary) << kBids;
      testing::ScopedEnv person_file("USER_CODE_PERSON_FILE", persons.string());
      const std::string script =
          "CREATE TABLE b (bidder BIGINT, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', batch_size = '" +
          std::string(batch_size) + "', event_time_column = 'ts', watermark_delay_ms = '0', path = '" +
          bids.string() + "'); CREATE TABLE person (id BIGINT, name VARCHAR, city VARCHAR) WITH (connector = "
          "'lookup', function = '" + c.function + "'); CREATE TABLE w (city VARCHAR, ws BIGINT, n BIGINT) WITH ("
          "connector = 'file', format = 'json', path = '" + out.string() + "'); INSERT INTO w WITH J AS (SELECT "
          "B.ts, P.city FROM b AS B " + c.join + " JOIN person AS P ON B.bidder = P.id) SELECT city, window_start, "
          "COUNT(*) FROM J GROUP BY city, TUMBLE(ts, INTERVAL '10' SECOND);";
      const std::string checkpoints = (temp.path() / "checkpoints").string();
      rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
      options.plugins = plugins.c_str();
      if (c.checkpoints) {
        options.checkpoint_dir = checkpoints.c_str();
        options.checkpoint_interval_ms = 1;
      }
      rivul::testing::Engine engine(rivul_engine_open(&options));
      ASSERT_TRUE(engine) << rivul_open_error();
      ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
      ASSERT_EQ(rivul_await_all(engine.get(), kJobTimeoutMs), 0) << rivul_last_error(engine.get());
      std::ifstream written(out, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), c.windows);
    }
  }
}

}  // namespace
}  // namespace rivul::lookup_join_queries
