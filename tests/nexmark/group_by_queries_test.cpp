// q17's GROUP BY (counts, a count of a CASE, min, max, avg and sum of the
// price per auction and day) through the C interface over bids of the test's
// making: its changelog is one, row for row, in a plain run, in a run with
// checkpoints on, which writes the groups' states at its end, and under a
// memory limit, which keeps every group's states in their general form, also
// where a group's sum passes 64 bits mid-stream; folded, it is DuckDB's
// GROUP BY of the same file. A GROUP BY over a changelog of the test's
// making gives from record batches what it gives from rows. Keys of
// integer and text cells from record batches group as the cells do.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

namespace rivul::group_by_queries {
namespace {

constexpr std::int64_t kJobTimeoutMs = 120000;
constexpr int kRows = 20000;

const char kAggregates[] =
    "COUNT(*) AS total_bids, COUNT(CASE WHEN price < 10000 THEN 1 END) AS "
    "rank1_bids, "
    "COUNT(CASE WHEN price >= 10000 THEN 1 END) AS rank2_bids, MIN(price) AS "
    "min_price, MAX(price) AS max_price, "
    "AVG(price) AS avg_price, SUM(price) AS sum_price";

// Bids of auctions of unequal sizes over three days; with `huge`, auction 5
// bids 3 * 10^18 on day 2, so that its sum passes 64 bits at its fourth bid.
std::string write_bids(const std::string &dir, bool huge) {
  const std::string path = dir + "/bids.jsonl";
  std::ofstream out(path);
  for (int i = 0; i < kRows; ++i) {
    const int auction = (i * i + 3 * i) % 31;
    const int day = (i / 7) % 3;
    const std::int64_t price = huge && auction == 5 && day == 2
                                   ? std::int64_t{3000000000000000000}
                                   : (std::int64_t{i} * 7919) % 20011;
    out << "{\"auction\":" << auction << ",\"day\":\"2015-07-1" << day
        << "\",\"price\":" << price << "}\n";
  }
  return path;
}

// The GROUP BY over the file into the collect table "per_day".
std::string script_over(const std::string &path) {
  return "CREATE TABLE bid (auction BIGINT, day VARCHAR, price BIGINT)\n"
         "  WITH (connector = 'file', format = 'json', path = '" +
         path +
         "');\n"
         "CREATE TABLE per_day (auction BIGINT, day VARCHAR, total_bids "
         "BIGINT, rank1_bids BIGINT, rank2_bids BIGINT,\n"
         "  min_price BIGINT, max_price BIGINT, avg_price DOUBLE, sum_price "
         "BIGINT)\n"
         "  WITH (connector = 'collect', changelog = 'true');\n"
         "INSERT INTO per_day SELECT auction, day, " +
         std::string(kAggregates) + " FROM bid GROUP BY auction, day;";
}

// The changelog the script's collect table `table` holds once its job
// ends, one line per row in arrival order.
std::vector<std::string> changelog_of(const std::string &script,
                                      const std::string &table,
                                      const char *checkpoint_dir = nullptr) {
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.checkpoint_dir = checkpoint_dir;
  options.checkpoint_interval_ms = 1;
  options.fresh_start = 1;
  std::unique_ptr<rivul_engine, void (*)(rivul_engine *)> engine(
      rivul_engine_open(&options), rivul_engine_close);
  EXPECT_NE(engine, nullptr) << rivul_open_error();
  if (engine == nullptr)
    return {};
  EXPECT_EQ(rivul_exec(engine.get(), script.c_str()), 0)
      << rivul_last_error(engine.get());
  EXPECT_EQ(rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0),
                           kJobTimeoutMs),
            0)
      << rivul_last_error(engine.get());
  ArrowArrayStream stream{};
  EXPECT_EQ(rivul_collect_stream(engine.get(), table.c_str(), &stream), 0)
      << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  if (!reader.ok())
    return {};
  std::vector<std::string> lines;
  for (std::shared_ptr<columnar::RecordBatch> batch;
       (*reader)->ReadNext(&batch).ok() && batch != nullptr;) {
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < batch->num_columns(); ++c) {
        const columnar::Array &column = *batch->column(c);
        if (column.IsNull(r)) {
          line += "null";
        } else if (column.type_id() == columnar::Type::STRING) {
          line +=
              static_cast<const columnar::StringArray &>(column).GetString(r);
        } else if (column.type_id() == columnar::Type::INT64) {
          line += std::to_string(
              static_cast<const columnar::Int64Array &>(column).Value(r));
        } else if (column.type_id() == columnar::Type::DOUBLE) {
          // Every bit of the mean counts.
          const double v =
              static_cast<const columnar::DoubleArray &>(column).Value(r);
          char text[32];
          std::snprintf(text, sizeof text, "%a", v);
          line += text;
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

std::vector<std::string> changelog(const std::string &path,
                                   const char *checkpoint_dir = nullptr) {
  return changelog_of(script_over(path), "per_day", checkpoint_dir);
}

TEST(GroupByQueries, TheChangelogIsOneWithCheckpointsAndUnderAMemoryLimit) {
  for (const bool huge : {false, true}) {
    SCOPED_TRACE(huge ? "a sum past 64 bits" : "sums within 64 bits");
    testing::TempDir dir;
    const std::string path = write_bids(dir.path().string(), huge);
    const std::vector<std::string> plain = changelog(path);
    const std::string checkpoints = (dir.path() / "checkpoints").string();
    const std::vector<std::string> checkpointed =
        changelog(path, checkpoints.c_str());
    EXPECT_FALSE(std::filesystem::is_empty(checkpoints));
    std::vector<std::string> general;
    {
      testing::ScopedEnv limit("RIVUL_EXECUTION_MEMORY_LIMIT_BYTES",
                               std::string("1073741824"));
      general = changelog(path);
    }
    ASSERT_GT(plain.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(checkpointed, plain);
    EXPECT_EQ(general, plain);
  }
}

// A GROUP BY over the changelog of another (the top price of each item,
// per category), read from a file of row kinds: its record batches give
// the changelog its rows give (columnar output off), row for row, whether
// it counts, sums and averages or keeps the extremes.
TEST(GroupByQueries, AChangelogsBatchesGiveWhatItsRowsGive) {
  // Rows written "<kind> <id> <cat> <price>", a + inserting and a - deleting.
  const auto file_rows = [](const std::string &text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string kind, id, cat, price; in >> kind >> id >> cat >> price;) {
      rows.push_back(std::string("{\"__row_kind\":\"") +
                     (kind == "+" ? "insert" : "delete") + "\",\"id\":" + id +
                     ",\"cat\":" + cat + ",\"price\":" + price + "}");
    }
    return rows;
  };
  // Many updates of one category's items to a batch: each top price rises.
  std::string rises;
  for (int i = 0; i < 3000; ++i) {
    rises += "+ " + std::to_string(i % 30) + " " + std::to_string(i % 3) +
             " " + std::to_string(10 + i) + " ";
  }
  const struct {
    const char *what;
    std::string rows;
  } cases[] = {
      {"inserts, then an update", "+ 1 1 5  + 2 1 7  + 3 2 3  + 1 1 9"},
      {"the last row retracted deletes the group, which comes back",
       "+ 1 1 5  - 1 1 5  + 1 1 4  + 2 2 1  + 3 2 2  - 2 2 1  - 3 2 2  "
       "+ 2 2 8"},
      {"the current extreme retracted",
       "+ 1 1 5  + 2 1 9  + 3 1 1  - 2 1 9  - 3 1 1  + 1 1 6"},
      {"sums and means beside nulls",
       "+ 1 1 null  + 2 1 4  + 1 1 6  + 3 1 null  - 2 1 4  + 2 1 null  "
       "- 1 1 null  - 1 1 6"},
      {"retractions of a group that is not there", "- 9 9 3  - 9 9 3  + 9 9 2"},
      {"one key's kinds mixed in one batch", rises},
  };
  const struct {
    const char *aggregates;
    const char *columns;
  } queries[] = {
      {"COUNT(*) AS n, COUNT(top) AS priced, SUM(top) AS s, AVG(top) AS m",
       "n BIGINT, priced BIGINT, s BIGINT, m DOUBLE"},
      {"COUNT(*) AS n, MIN(top) AS lo, MAX(top) AS hi",
       "n BIGINT, lo BIGINT, hi BIGINT"}};
  for (const auto &c : cases) {
    testing::TempDir dir;
    const std::string path = (dir.path() / "changes.jsonl").string();
    {
      std::ofstream out(path);
      for (const std::string &line : file_rows(c.rows))
        out << line << "\n";
    }
    for (const auto &q : queries) {
      SCOPED_TRACE(std::string(c.what) + ": " + q.aggregates);
      const std::string script =
          "CREATE TABLE ch (id BIGINT, cat BIGINT, price BIGINT, __row_kind "
          "VARCHAR)\n"
          "  WITH (connector = 'file', format = 'json', path = '" +
          path +
          "');\n"
          "CREATE TABLE per_cat (cat BIGINT, " +
          q.columns +
          ")\n"
          "  WITH (connector = 'collect', changelog = 'true');\n"
          "INSERT INTO per_cat SELECT cat, " +
          q.aggregates +
          " FROM (SELECT id, cat, MAX(price) AS top FROM ch GROUP BY id, "
          "cat) AS Q GROUP BY cat;";
      const std::vector<std::string> batches = changelog_of(script, "per_cat");
      std::vector<std::string> rows;
      {
        testing::ScopedEnv off("RIVUL_DISABLE_COLUMNAR_OUTPUT",
                               std::string("1"));
        rows = changelog_of(script, "per_cat");
      }
      EXPECT_FALSE(rows.empty());
      EXPECT_EQ(batches, rows);
    }
  }
}

// Counts alone, COUNT(*) among them, read from record batches give the
// changelog their rows give (columnar output off), also through
// checkpoints, and at four subtasks the rows they leave: keys of many
// groups to a batch and a null key, count DISTINCTs of a BIGINT and of an
// INT column under CASE filters (five of one column, more than one set
// holds), nulls among their values, values met again after other groups'
// rows; the least and greatest text beside them, some texts null and some
// a number's.
TEST(GroupByQueries, CountsAloneFromBatchesGiveWhatTheirRowsGive) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "rows.jsonl").string();
  {
    std::ofstream out(path);
    for (int i = 0; i < 6000; ++i) {
      out << "{\"k\":";
      if (i % 97 == 5) {
        out << "null";
      } else {
        out << (i % 200 < 150 ? 1 : i % 7);
      }
      out << ",\"b\":";
      if (i % 13 == 0) {
        out << "null";
      } else {
        out << (i * 7919) % 401;
      }
      out << ",\"v\":" << (i * 31) % 53 << ",\"p\":" << (i * 104729) % 1000 << ",\"s\":";
      if (i % 11 == 3) {
        out << "null";
      } else if (i % 1500 == 700) {
        out << "1.50";
      } else {
        out << "\"" << (i * 7) % 24 << ":" << (i * 13) % 60 << "\"";
      }
      out << "}\n";
    }
  }
  struct Case {
    const char* aggregates;
    const char* columns;
    bool every_row;  // COUNT(*) among them: each row changes its group
  };
  const Case cases[] = {
      {"COUNT(*) AS n, COUNT(DISTINCT b) AS db, COUNT(DISTINCT CASE WHEN p < 300 THEN b END) AS db1, "
       "COUNT(CASE WHEN p >= 300 THEN 1 END) AS n2, COUNT(DISTINCT CASE WHEN p >= 300 AND p < 700 THEN b END) AS db2, "
       "COUNT(DISTINCT CASE WHEN p >= 700 THEN b END) AS db3, COUNT(DISTINCT CASE WHEN p >= 900 THEN b END) AS db4, "
       "COUNT(DISTINCT v) AS dv, COUNT(b) AS nb",
       "n BIGINT, db BIGINT, db1 BIGINT, n2 BIGINT, db2 BIGINT, db3 BIGINT, db4 BIGINT, dv BIGINT, nb BIGINT", true},
      {"COUNT(DISTINCT v) AS dv, COUNT(*) AS n, COUNT(DISTINCT CASE WHEN p < 50 THEN b END) AS db1, "
       "MAX(s) AS hi, MIN(s) AS lo",
       "dv BIGINT, n BIGINT, db1 BIGINT, hi VARCHAR, lo VARCHAR", true},
      // Without COUNT(*) a row that meets only values its group holds changes nothing.
      {"COUNT(DISTINCT b) AS db, COUNT(DISTINCT CASE WHEN p < 300 THEN b END) AS db1, COUNT(DISTINCT v) AS dv, "
       "MIN(s) AS lo",
       "db BIGINT, db1 BIGINT, dv BIGINT, lo VARCHAR", false},
  };
  for (std::size_t q = 0; q < std::size(cases); ++q) {
    SCOPED_TRACE(cases[q].aggregates);
    const std::string script =
        "CREATE TABLE t (k BIGINT, b BIGINT, v INT, p BIGINT, s VARCHAR)\n"
        "  WITH (connector = 'file', format = 'json', path = '" +
        path + "');\nCREATE TABLE per_k (k BIGINT, " + cases[q].columns +
        ")\n  WITH (connector = 'collect', changelog = 'true');\nINSERT INTO per_k SELECT k, " +
        cases[q].aggregates + " FROM t GROUP BY k;";
    const std::vector<std::string> batches = changelog_of(script, "per_k");
    const std::string checkpoints = (dir.path() / ("checkpoints" + std::to_string(q))).string();
    const std::vector<std::string> checkpointed = changelog_of(script, "per_k", checkpoints.c_str());
    std::vector<std::string> rows;
    {
      testing::ScopedEnv off("RIVUL_DISABLE_COLUMNAR_OUTPUT", std::string("1"));
      rows = changelog_of(script, "per_k");
    }
    if (cases[q].every_row) {
      ASSERT_EQ(rows.size(), 2u * 6000u - 8u);
    } else {
      ASSERT_LT(rows.size(), 2u * 6000u - 8u);
    }
    EXPECT_EQ(batches, rows);
    EXPECT_EQ(checkpointed, rows);
    EXPECT_FALSE(std::filesystem::is_empty(checkpoints));
    // Four subtasks take parts of batches: each update's before-row is the
    // row its key showed last, and the keys end where the rows' do.
    const auto folded = [&](int parallelism) {
      const nexmark::Folded f = nexmark::run_and_fold(script, "per_k", parallelism, kJobTimeoutMs);
      EXPECT_EQ(f.error, "");
      if (cases[q].every_row) EXPECT_EQ(f.retractions, 6000u - 8u);
      std::vector<std::string> lines;
      for (const nexmark::Row& row : f.rows) {
        std::string line;
        for (const nexmark::Cell& cell : row) line += cell.text + ' ';
        lines.push_back(line);
      }
      return lines;
    };
    const std::vector<std::string> parted = folded(4);
    testing::ScopedEnv off("RIVUL_DISABLE_COLUMNAR_OUTPUT", std::string("1"));
    EXPECT_EQ(parted, folded(1));
  }
}

// Keys of two BIGINT columns and a VARCHAR column read from record batches
// group as their cells do: a null and a missing cell are one, the empty
// text is not null, a text comes back after another, a quote is its own.
TEST(GroupByQueries, KeysOfIntegersAndTextsGroupAsTheirCells) {
  const struct {
    const char *what;
    std::vector<std::string> rows;
    std::vector<std::string> changelog;
  } cases[] = {
      {"a null text, a missing one and the empty one",
       {R"({"a":1,"n":2,"d":null})", R"({"a":1,"n":2})", R"({"a":1,"n":2,"d":""})"},
       {"insert 1 2 null 1 ", "update_before 1 2 null 1 ", "update_after 1 2 null 2 ",
        "insert 1 2  1 "}},
      {"a text after another and back",
       {R"({"a":1,"n":2,"d":"x"})", R"({"a":1,"n":2,"d":"y"})", R"({"a":1,"n":2,"d":"x"})",
        R"({"a":1,"n":3,"d":"x"})"},
       {"insert 1 2 x 1 ", "insert 1 2 y 1 ", "update_before 1 2 x 1 ", "update_after 1 2 x 2 ",
        "insert 1 3 x 1 "}},
      {"null integers",
       {R"({"a":null,"n":2,"d":"x"})", R"({"n":2,"d":"x"})", R"({"a":0,"n":2,"d":"x"})",
        R"({"a":1,"d":"x"})"},
       {"insert null 2 x 1 ", "update_before null 2 x 1 ", "update_after null 2 x 2 ",
        "insert 0 2 x 1 ", "insert 1 null x 1 "}},
      {"texts with a quote and a backslash",
       {R"({"a":1,"n":2,"d":"q\"q"})", R"({"a":1,"n":2,"d":"q\\q"})", R"({"a":1,"n":2,"d":"q\"q"})"},
       {"insert 1 2 q\"q 1 ", "insert 1 2 q\\q 1 ", "update_before 1 2 q\"q 1 ",
        "update_after 1 2 q\"q 2 "}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string path = (dir.path() / "rows.jsonl").string();
    {
      std::ofstream out(path);
      for (const std::string &line : c.rows)
        out << line << "\n";
    }
    const std::string script =
        "CREATE TABLE t (a BIGINT, n BIGINT, d VARCHAR)\n"
        "  WITH (connector = 'file', format = 'json', path = '" +
        path +
        "');\n"
        "CREATE TABLE per_key (a BIGINT, n BIGINT, d VARCHAR, c BIGINT)\n"
        "  WITH (connector = 'collect', changelog = 'true');\n"
        "INSERT INTO per_key SELECT a, n, d, COUNT(*) AS c FROM t GROUP BY a, "
        "n, d;";
    EXPECT_EQ(changelog_of(script, "per_key"), c.changelog);
  }
}

// A value held by more rows than a narrow count holds keeps its count
// through retractions, also while checkpoints store it: count DISTINCTs of
// one column under two filters, one value held 70000 times, 69999 retracted.
TEST(GroupByQueries, AValueHeldPastANarrowCountStaysHeldThroughRetractions) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "changes.jsonl").string();
  {
    std::ofstream out(path);
    const char *held = R"("a":1,"b":7,"p":1})";
    for (int i = 0; i < 70000; ++i)
      out << R"({"__row_kind":"insert",)" << held << "\n";
    for (int i = 0; i < 69999; ++i)
      out << R"({"__row_kind":"delete",)" << held << "\n";
    out << R"({"__row_kind":"insert","a":1,"b":8,"p":20})" << "\n";
  }
  const std::string script =
      "CREATE TABLE ch (a BIGINT, b BIGINT, p BIGINT, __row_kind VARCHAR)\n"
      "  WITH (connector = 'file', format = 'json', path = '" +
      path +
      "');\n"
      "CREATE TABLE per_a (a BIGINT, d BIGINT, low BIGINT)\n"
      "  WITH (connector = 'collect', changelog = 'true');\n"
      "INSERT INTO per_a SELECT a, COUNT(DISTINCT b) AS d, COUNT(DISTINCT "
      "CASE WHEN p < 10 THEN b END) AS low FROM ch GROUP BY a;";
  const std::vector<std::string> expected = {
      "insert 1 1 1 ", "update_before 1 1 1 ", "update_after 1 2 1 "};
  EXPECT_EQ(changelog_of(script, "per_a"), expected);
  const std::string checkpoints = (dir.path() / "checkpoints").string();
  EXPECT_EQ(changelog_of(script, "per_a", checkpoints.c_str()), expected);
  EXPECT_FALSE(std::filesystem::is_empty(checkpoints));
}

// Counts of CASE filters over record batches count a value only where its
// filter holds and the value is not null, DISTINCT or not: filters of
// comparisons with literals and between columns, AND, OR, NOT and null
// tests, over a BIGINT, an INT and a VARCHAR value and a literal one, nulls
// among the prices and the values, a count and a count DISTINCT of one
// CASE; at one and four subtasks, and through checkpoints, they are
// DuckDB's counts.
TEST(GroupByQueries, CountsOfCaseFiltersAreDuckDbsCounts) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "rows.jsonl").string();
  {
    std::ofstream out(path);
    const auto cell = [&](bool null, auto value) {
      if (null) {
        out << "null";
      } else {
        out << value;
      }
    };
    for (int i = 0; i < 5000; ++i) {
      out << "{\"k\":" << (i % 10 < 8 ? 1 : i % 5) << ",\"b\":";
      cell(i % 13 == 0, (i * 7919) % 401);
      out << ",\"v\":";
      cell(i % 7 == 2, (i * 31) % 53);
      out << ",\"p\":";
      cell(i % 17 == 4, (i * 104729) % 1000);
      out << ",\"s\":";
      cell(i % 11 == 3, "\"s" + std::to_string((i * 13) % 97) + "\"");
      out << "}\n";
    }
  }
  const std::string aggregates =
      "COUNT(CASE WHEN p < 300 THEN 1 END) AS c1, COUNT(CASE WHEN p < 300 THEN b END) AS c2, "
      "COUNT(DISTINCT CASE WHEN p >= 300 AND p < 700 THEN b END) AS c3, "
      "COUNT(DISTINCT CASE WHEN NOT (p < 500) OR p IS NULL THEN v END) AS c4, "
      "COUNT(DISTINCT CASE WHEN p IS NOT NULL AND b > 100 THEN s END) AS c5, "
      "COUNT(DISTINCT CASE WHEN p < 2 THEN 1 END) AS c6, COUNT(CASE WHEN b < p THEN s END) AS c7, "
      "COUNT(DISTINCT b) AS db, COUNT(DISTINCT CASE WHEN p < 300 THEN b END) AS c8";
  REQUIRE_DUCKDB(db, error);
  const nexmark::Table theirs = db->Query("SELECT k, " + aggregates + " FROM read_json('" + path +
                                              "', format = 'newline_delimited', columns = {k: 'BIGINT', b: 'BIGINT', "
                                              "v: 'INTEGER', p: 'BIGINT', s: 'VARCHAR'}) GROUP BY k",
                                          &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(theirs.size(), 3u);
  const std::string script =
      "CREATE TABLE t (k BIGINT, b BIGINT, v INT, p BIGINT, s VARCHAR)\n"
      "  WITH (connector = 'file', format = 'json', path = '" +
      path +
      "');\nCREATE TABLE per_k (k BIGINT, c1 BIGINT, c2 BIGINT, c3 BIGINT, c4 BIGINT, c5 BIGINT, c6 BIGINT, "
      "c7 BIGINT, db BIGINT, c8 BIGINT)\n  WITH (connector = 'collect', changelog = 'true');\nINSERT INTO per_k SELECT k, " +
      aggregates + " FROM t GROUP BY k;";
  for (const int parallelism : {1, 4}) {
    SCOPED_TRACE(parallelism);
    const nexmark::Folded ours = nexmark::run_and_fold(script, "per_k", parallelism, kJobTimeoutMs);
    ASSERT_EQ(ours.error, "");
    EXPECT_EQ(nexmark::compare(ours, theirs), "");
  }
  // Its last row per key through checkpoints is the one of a plain run.
  const std::vector<std::string> plain = changelog_of(script, "per_k");
  const std::string checkpoints = (dir.path() / "checkpoints").string();
  EXPECT_EQ(changelog_of(script, "per_k", checkpoints.c_str()), plain);
  EXPECT_FALSE(std::filesystem::is_empty(checkpoints));
}

TEST(GroupByQueries, TheFoldedChangelogIsDuckDbsGroupBy) {
  testing::TempDir dir;
  const std::string path = write_bids(dir.path().string(), false);
  REQUIRE_DUCKDB(db, error);
  const nexmark::Table theirs = db->Query(
      "SELECT auction, day, " + std::string(kAggregates) + " FROM read_json('" +
          path + "', format = 'newline_delimited') GROUP BY auction, day",
      &error);
  ASSERT_EQ(error, "");
  ASSERT_GT(theirs.size(), 40u);
  const std::string script = script_over(path);
  const nexmark::Folded ours =
      nexmark::run_and_fold(script, "per_day", 1, kJobTimeoutMs);
  ASSERT_EQ(ours.error, "");
  EXPECT_EQ(nexmark::compare(ours, theirs), "");
}

} // namespace
} // namespace rivul::group_by_queries
