// Lookup joins through the C interface: the suite's bids joined with a
// person table whose rows the user-code plugin fetches from a file of every
// other person, so that half the bidders find none, through a function of
// one call per row ("person_by_bidder") and one of one call per batch
// ("person_by_bidder_batch"). Inner and LEFT, each collect stream holds the
// rows DuckDB's join of the same bid file with the same file of persons
// gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "columnar/c_data.h"
#include "columnar/record_batch.h"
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

}  // namespace
}  // namespace rivul::lookup_join_queries
