// ANALYZE through run_script over JSON-lines files: the statistics options it
// writes into the catalog (and its files), the estimates that then follow, and
// the tables and memory it refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "memory/memory_budget.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/script_runner.h"

namespace rivul::sql {
namespace {

namespace fs = std::filesystem;

// Gives each test its own catalog and an empty directory for table files. The catalog lives as
// long as the test, so a later run call can use tables an earlier one created.
class Analyze : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side apart. Clearing first removes what a
  // crashed run with the same id may have left behind.
  Analyze() : dir_(fs::path(::testing::TempDir()) / ("analyze_" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Analyze() override { fs::remove_all(dir_); }

  // A file table of the given lines.
  std::string table(const std::string& name, const std::string& columns, const std::vector<std::string>& lines,
                    const std::string& options = ", format = 'json'") {
    const fs::path path = dir_ / (name + ".jsonl");
    // The stream closes when the function returns, so the lines are on disk before the returned
    // statement is run.
    std::ofstream out(path);
    for (const auto& line : lines) out << line << '\n';
    // The options text is appended right after the path, so it has to bring its own leading comma.
    return "CREATE TABLE " + name + " (" + columns + ") WITH (connector = 'file', path = '" + path.string() + "'" +
           options + ");";
  }

  int run(const std::string& script) {
    // Both streams are emptied first, so a test sees just the output of its latest run.
    out_.str("");
    err_.str("");
    const ScriptIO io{out_, err_};
    // The callback that receives job graphs reports success without running anything. The
    // statistics checked below therefore come from the scan ANALYZE does itself.
    return run_script(script, catalog_, options_, io, [](const cluster::JobGraphSpec&, const std::string&) {
      return 0;
    });
  }

  std::string option(const std::string& name, const std::string& key) {
    const auto& properties = catalog_.get_table(name)->properties;
    const auto it = properties.find(key);
    // A marker instead of an empty string keeps a missing option distinct from one written with no
    // value.
    return it == properties.end() ? "<absent>" : it->second;
  }

  fs::path dir_;
  Catalog catalog_;
  ScriptRunOptions options_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(Analyze, CountsEveryColumnAndPersistsTheOptions) {
  // Set before the script runs, so that both the CREATE and the later statistics reach the files.
  catalog_.set_persistence_dir((dir_ / "catalog").string());
  // Four rows with gaps: x is null once, while b and d are each left out of one row, which for d
  // counts as a null. The second ANALYZE names x and an undeclared column; the results for s, b
  // and d from the first must survive it.
  ASSERT_EQ(run(table("t", "x BIGINT, s VARCHAR, b BOOLEAN, d DOUBLE",
                      {R"({"x": 1, "s": "a", "b": true, "d": 1.0})", R"({"x": 1, "s": "1", "b": false, "d": 2.5})",
                       R"({"x": 2, "s": "a,b", "b": true})", R"({"x": null, "s": "a", "d": 1})"}) +
                "ANALYZE TABLE t; ANALYZE TABLE t (x, nope);"),
            0)
      << err_.str();
  EXPECT_EQ(out_.str(), "analyzed t\nanalyzed t\n");
  // Reads the files into a fresh catalog, so values held just in memory would not pass.
  Catalog reopened;
  reopened.load_from_dir((dir_ / "catalog").string());
  const auto& properties = reopened.get_table("t")->properties;
  // Fractions are over all rows, nulls included: 1 occurs twice in four rows, giving 0.5, and one
  // null gives 0.25. The undeclared column reads as null throughout, hence 0 distinct values and a
  // null share of 1. For d, 1.0 and 1 are the same value, so two remain.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"row_count", "4"},
      {"ndv_x", "2"},
      {"nulls_x", "0.25"},
      {"hist_x", "1,1,2"},
      {"mcv_x", "1:0.5,2:0.25"},
      // A value with ',' counts but is never listed.
      {"ndv_s", "3"},
      {"mcv_s", "a:0.5,1:0.25"},
      {"ndv_b", "2"},
      {"mcv_b", "true:0.5,false:0.25"},
      {"ndv_d", "2"},
      {"nulls_d", "0.25"},
      {"hist_d", "1,1,2.5"},
      {"ndv_nope", "0"},
      {"nulls_nope", "1"},
  };
  for (const auto& [key, value] : expected) {
    const auto it = properties.find(key);
    EXPECT_EQ(it == properties.end() ? "<absent>" : it->second, value) << key;
  }
  // A column without nulls gets no nulls option, and text and boolean columns get no histogram.
  // mcv_d is the exception in this list: it must exist, though its value is not checked.
  for (const char* key : {"nulls_s", "hist_s", "hist_b", "hist_nope", "mcv_nope", "mcv_d"}) {
    EXPECT_EQ(properties.count(key), key == std::string("mcv_d") ? 1u : 0u) << key;
  }
  // The estimates read what ANALYZE wrote.
  options_.explain = true;
  ASSERT_EQ(run("SELECT x FROM t WHERE x = 1;"), 0) << err_.str();
  // Follows from the options above: 4 rows times the 0.5 recorded for the value 1 gives 2.
  EXPECT_NE(out_.str().find("Filter  [x BIGINT, s VARCHAR, b BOOLEAN, d DOUBLE]  (rows=2)"), std::string::npos)
      << out_.str();
  EXPECT_EQ(out_.str().find("no declared stats"), std::string::npos) << out_.str();
}

TEST_F(Analyze, HistogramsAndMostCommonValuesAreBounded) {
  std::vector<std::string> lines;
  // n is unique from 1 to 200, while k takes 20 values ten times each.
  for (int i = 1; i <= 200; ++i) lines.push_back("{\"n\": " + std::to_string(i) + ", \"k\": " + std::to_string(i % 20) + "}");
  ASSERT_EQ(run(table("many", "n BIGINT, k BIGINT", lines) + "ANALYZE TABLE many;"), 0) << err_.str();
  std::vector<std::string> bounds;
  std::stringstream hist(option("many", "hist_n"));
  for (std::string b; std::getline(hist, b, ',');) bounds.push_back(b);
  // 65 bounds enclose 64 buckets. With 200 values a bucket spans about 3.1 of them, which puts the
  // second bound at 4; the outer bounds are the exact minimum and maximum.
  ASSERT_EQ(bounds.size(), 65u);
  EXPECT_EQ(bounds.front(), "1");
  EXPECT_EQ(bounds[1], "4");
  EXPECT_EQ(bounds.back(), "200");
  const std::string mcv = option("many", "mcv_k");
  // 15 commas mean 16 entries, fewer than the 20 distinct values. They are equally frequent, so
  // the test does not say which are kept.
  EXPECT_EQ(std::count(mcv.begin(), mcv.end(), ','), 15) << mcv;
  EXPECT_EQ(option("many", "ndv_k"), "20");

  // An empty table writes nothing and keeps what an earlier run wrote.
  ASSERT_EQ(run(table("empty", "n BIGINT", {}, ", format = 'json', row_count = '7'") + "ANALYZE TABLE empty;"), 0)
      << err_.str();
  // The 7 was declared in the WITH options; a scan of no rows must not replace it with 0.
  EXPECT_EQ(option("empty", "row_count"), "7");
  EXPECT_EQ(option("empty", "ndv_n"), "<absent>");
}

TEST_F(Analyze, TablesItCannotScanAreRefusedBeforeAnyRow) {
  ASSERT_EQ(run("CREATE TABLE feed (a BIGINT) WITH (connector = 'kafka', topic = 'f', format = 'json');"),
            0)
      << err_.str();
  struct Case {
    const char* statement;
    const char* error;
  };
  // Covers a name the catalog does not know and a table that exists but has no bounded scan. The
  // second relies on the CREATE above having succeeded.
  for (const auto& c : {Case{"ANALYZE TABLE nope;", "error: ANALYZE nope: ANALYZE: unknown table 'nope'\n"},
                        Case{"ANALYZE TABLE feed;",
                             "error: ANALYZE feed: ANALYZE: table feed uses connector 'kafka', a string-channel "
                             "source that needs a string->row bridge and is not a bounded scan"}}) {
    EXPECT_EQ(run(c.statement), 1) << c.statement;
    // Finding the text at position 0 makes this a prefix check, so further output after the
    // message is allowed.
    EXPECT_EQ(err_.str().rfind(c.error, 0), 0u) << err_.str();
  }
}

TEST_F(Analyze, CountsPastTheMemoryBoundFailWithoutOverdrawingTheBudget) {
  std::vector<std::string> lines;
  // 5000 distinct strings leave about 13 bytes each within 65536, too little to hold the values
  // and count them.
  for (int i = 0; i < 5000; ++i) lines.push_back("{\"id\": \"value-" + std::to_string(i) + "\"}");
  const auto engine = std::make_shared<MemoryBudget>(0, "engine");
  options_.analyze_limits.memory_bytes = 64 * 1024;
  // Charges also reach this parent, which lets the test watch them from outside. It is created
  // with 0 yet admits the larger run below, so the limit that stops the first run is memory_bytes.
  options_.analyze_limits.parent = engine;
  ASSERT_EQ(run(table("wide", "id VARCHAR", lines) + "ANALYZE TABLE wide;"), 1);
  EXPECT_EQ(err_.str(),
            "error: ANALYZE wide: ANALYZE of 'wide' stopped: counting its columns needs more than its memory bound of "
            "65536 bytes; analyze fewer columns at a time\n");
  // The peak shows that a request over the bound was turned down before the parent was charged. A
  // peak above zero proves charging took place, and zero in use proves the failed run gave its
  // memory back.
  EXPECT_LE(engine->peak(), 64u * 1024u);
  EXPECT_GT(engine->peak(), 0u);
  EXPECT_EQ(engine->used(), 0u);
  // A failed run writes no partial statistics.
  EXPECT_EQ(option("wide", "row_count"), "<absent>");
  // Within the bound the same table is analysed.
  options_.analyze_limits.memory_bytes = 8 << 20;
  // The CREATE took effect although its script returned 1, so the table is still there to analyse.
  // With 8 MiB the distinct count is exact.
  ASSERT_EQ(run("ANALYZE TABLE wide;"), 0) << err_.str();
  EXPECT_EQ(option("wide", "ndv_id"), "5000");
  EXPECT_EQ(engine->used(), 0u);
}

}  // namespace
}  // namespace rivul::sql
