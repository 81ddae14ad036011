// Window aggregates through the C interface over the suite's generated bid
// file, with bids of a null and of no auction added beside their neighbours
// in time: each query's collect stream holds the multiset of rows DuckDB's
// query over the same file gives, its windows computed by integer division.
// The rows are the same with columnar output turned off. Beside them, a small
// file whose times go back and forth over windows that stay open gives its
// windows in order of end, then key, whatever the batches it is read in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/engine_handle.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"
#include "support/keyless_bids.h"
#include "support/require_duckdb.h"
#include "support/rows.h"
#include "support/suite_tables.h"
#include "suite.h"
#include "test_paths.h"

namespace rivul::window_queries {
namespace {

constexpr int kEvents = 20000;
constexpr int kSeed = 20150715;
constexpr int kParallelism = 2;
constexpr std::int64_t kJobTimeoutMs = 120000;

const std::string& data_dir() { return nexmark::data_with_keyless_bids(kEvents, kSeed); }

const std::string kTables = std::string(nexmark::kBidTable) + R"(
CREATE TABLE windows (
  auction BIGINT, window_start BIGINT, window_end BIGINT, n BIGINT, top BIGINT, mean DOUBLE,
  total BIGINT
) WITH (connector = 'collect');
INSERT INTO windows
SELECT auction, window_start, window_end, count(*), max(price), avg(price), sum(price) FROM bid
GROUP BY auction, )";

// DuckDB's rows of (auction, ws, we) per bid and window.
constexpr char kReference[] =
    "SELECT auction, ws, we, count(*), max(price), avg(price), sum(price) FROM (%s) GROUP BY auction, ws, we";

struct WindowQuery {
  const char* name;
  const char* window;     // the GROUP BY's window call
  const char* reference;  // a bid's windows as rows of auction, price, ws, we
};

const WindowQuery kWindowQueries[] = {
    {"tumble", "TUMBLE(date_time, INTERVAL '10' SECOND)",
     "SELECT auction, price, date_time // 10000 * 10000 AS ws, date_time // 10000 * 10000 + 10000 AS we FROM bid"},
    {"hop", "HOP(date_time, INTERVAL '10' SECOND, INTERVAL '2' SECOND)",
     "SELECT auction, price, s AS ws, s + 10000 AS we FROM (SELECT auction, price, "
     "unnest(generate_series(date_time // 2000 * 2000 - 8000, date_time // 2000 * 2000, 2000)) AS s FROM bid)"},
    {"cumulate", "CUMULATE(date_time, INTERVAL '20' SECOND, INTERVAL '60' SECOND)",
     "SELECT auction, price, s AS ws, e AS we FROM (SELECT auction, price, s, "
     "unnest(generate_series(s + (date_time - s) // 20000 * 20000 + 20000, s + 60000, 20000)) AS e FROM "
     "(SELECT auction, price, date_time, date_time // 60000 * 60000 AS s FROM bid))"},
};

void PrintTo(const WindowQuery& query, std::ostream* out) { *out << query.name; }

class WindowQueries : public ::testing::TestWithParam<WindowQuery> {};

TEST_P(WindowQueries, EqualDuckDbsAnswerWithAndWithoutColumnarOutput) {
  const WindowQuery& query = GetParam();
  const std::string& data = data_dir();
  REQUIRE_DUCKDB_PEER();
  char reference[1024];
  std::snprintf(reference, sizeof reference, kReference, query.reference);
  const nexmark::Table theirs = nexmark::duckdb_answer(data, reference);
  ASSERT_FALSE(HasFailure());
  ASSERT_GT(theirs.size(), 100u);
  ASSERT_TRUE(std::any_of(theirs.begin(), theirs.end(), [](const auto& row) { return !row.at(0).has_value(); }))
      << "no window of a null auction";

  const std::string script = nexmark::with_data_dir(kTables, data) + query.window + ";";
  for (const bool columnar : {true, false}) {
    SCOPED_TRACE(columnar ? "columnar output on" : "RIVUL_DISABLE_COLUMNAR_OUTPUT=1");
    testing::ScopedEnv off("RIVUL_DISABLE_COLUMNAR_OUTPUT", columnar ? std::nullopt : std::optional<std::string>("1"));
    const nexmark::Folded ours = nexmark::run_and_fold(script, "windows", kParallelism, kJobTimeoutMs);
    ASSERT_EQ(ours.error, "");
    const std::string difference = nexmark::compare(ours, theirs);
    EXPECT_EQ(difference, "") << query.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowQueries, ::testing::ValuesIn(kWindowQueries),
                         [](const ::testing::TestParamInfo<WindowQuery>& info) { return info.param.name; });

// Rows of a file through a window that a watermark far behind keeps open,
// and the windows it gives in order: by end, then key, whatever the batches
// the file is read in (the watermark follows each batch).
struct FiringCase {
  const char* what;
  const char* window;  // the GROUP BY's window call
  const char* delay_ms;  // of the watermark
  const char* rows;
  const char* windows;
};

constexpr char kTumble10s[] = "TUMBLE(ts, INTERVAL '10' SECOND)";

const FiringCase kFiringCases[] = {
    {"times going back and forth: rows at a window's last millisecond and at the next one's first, an earlier end "
     "opened after a later one, gaps of empty windows, windows opened after a firing took the earliest ends, and a "
     "row for a window that fired (the eighth row takes the watermark to 25 s)",
     kTumble10s, "120000",
     "{\"k\":1,\"ts\":25000}\n{\"k\":2,\"ts\":5000}\n{\"k\":1,\"ts\":15000}\n{\"k\":2,\"ts\":29999}\n"
     "{\"k\":3,\"ts\":30000}\n{\"k\":1,\"ts\":5000}\n{\"k\":3,\"ts\":15000}\n{\"k\":2,\"ts\":145000}\n"
     "{\"k\":1,\"ts\":26000}\n{\"k\":4,\"ts\":9000}\n{\"k\":4,\"ts\":45000}\n{\"k\":3,\"ts\":35000}\n",
     "{\"k\":1,\"n\":1,\"ws\":0}\n{\"k\":2,\"n\":1,\"ws\":0}\n{\"k\":1,\"n\":1,\"ws\":10000}\n"
     "{\"k\":3,\"n\":1,\"ws\":10000}\n{\"k\":1,\"n\":2,\"ws\":20000}\n{\"k\":2,\"n\":1,\"ws\":20000}\n"
     "{\"k\":3,\"n\":2,\"ws\":30000}\n{\"k\":4,\"n\":1,\"ws\":40000}\n{\"k\":2,\"n\":1,\"ws\":140000}\n"},
    {"a window opens after a firing took the end the window opened before it took (the third row fires it)",
     kTumble10s, "115000",
     "{\"k\":2,\"ts\":141000}\n{\"k\":3,\"ts\":25000}\n{\"k\":2,\"ts\":149000}\n{\"k\":4,\"ts\":35000}\n",
     "{\"k\":3,\"n\":1,\"ws\":20000}\n{\"k\":4,\"n\":1,\"ws\":30000}\n{\"k\":2,\"n\":2,\"ws\":140000}\n"},
    // Hopping counts: a row counts in every window of its time that is still
    // open, and a window holds the rows of every pane of it.
    {"hopping 10 s by 2 s: the fourth and eighth rows fire windows; after them rows whose first windows fired, a "
     "row whose every window fired, a key's rows far apart leaving windows between them empty, rows back in time",
     "HOP(ts, INTERVAL '10' SECOND, INTERVAL '2' SECOND)", "20000",
     "{\"k\":1,\"ts\":1000}\n{\"k\":2,\"ts\":3000}\n{\"k\":1,\"ts\":9500}\n{\"k\":1,\"ts\":31000}\n"
     "{\"k\":1,\"ts\":8000}\n{\"k\":2,\"ts\":500}\n{\"k\":3,\"ts\":12000}\n{\"k\":1,\"ts\":40000}\n"
     "{\"k\":2,\"ts\":15000}\n{\"k\":1,\"ts\":19999}\n{\"k\":3,\"ts\":11000}\n{\"k\":1,\"ts\":31500}\n"
     "{\"k\":2,\"ts\":33000}\n{\"k\":3,\"ts\":36000}\n{\"k\":2,\"ts\":26000}\n{\"k\":1,\"ts\":21000}\n",
     "{\"k\":1,\"n\":1,\"ws\":-8000}\n{\"k\":1,\"n\":1,\"ws\":-6000}\n{\"k\":2,\"n\":1,\"ws\":-6000}\n"
     "{\"k\":1,\"n\":1,\"ws\":-4000}\n{\"k\":2,\"n\":1,\"ws\":-4000}\n{\"k\":1,\"n\":1,\"ws\":-2000}\n"
     "{\"k\":2,\"n\":1,\"ws\":-2000}\n{\"k\":1,\"n\":2,\"ws\":0}\n{\"k\":2,\"n\":1,\"ws\":0}\n"
     "{\"k\":1,\"n\":2,\"ws\":2000}\n{\"k\":2,\"n\":1,\"ws\":2000}\n{\"k\":1,\"n\":2,\"ws\":4000}\n"
     "{\"k\":3,\"n\":1,\"ws\":4000}\n{\"k\":1,\"n\":2,\"ws\":6000}\n{\"k\":3,\"n\":1,\"ws\":6000}\n"
     "{\"k\":1,\"n\":2,\"ws\":8000}\n{\"k\":3,\"n\":1,\"ws\":8000}\n{\"k\":3,\"n\":1,\"ws\":10000}\n"
     "{\"k\":1,\"n\":2,\"ws\":12000}\n{\"k\":2,\"n\":1,\"ws\":12000}\n{\"k\":3,\"n\":1,\"ws\":12000}\n"
     "{\"k\":1,\"n\":2,\"ws\":14000}\n{\"k\":2,\"n\":1,\"ws\":14000}\n{\"k\":1,\"n\":2,\"ws\":16000}\n"
     "{\"k\":1,\"n\":2,\"ws\":18000}\n{\"k\":2,\"n\":1,\"ws\":18000}\n{\"k\":1,\"n\":1,\"ws\":20000}\n"
     "{\"k\":2,\"n\":1,\"ws\":20000}\n{\"k\":1,\"n\":2,\"ws\":22000}\n{\"k\":2,\"n\":1,\"ws\":22000}\n"
     "{\"k\":1,\"n\":2,\"ws\":24000}\n{\"k\":2,\"n\":2,\"ws\":24000}\n{\"k\":1,\"n\":2,\"ws\":26000}\n"
     "{\"k\":2,\"n\":2,\"ws\":26000}\n{\"k\":1,\"n\":2,\"ws\":28000}\n{\"k\":2,\"n\":1,\"ws\":28000}\n"
     "{\"k\":3,\"n\":1,\"ws\":28000}\n{\"k\":1,\"n\":2,\"ws\":30000}\n{\"k\":2,\"n\":1,\"ws\":30000}\n"
     "{\"k\":3,\"n\":1,\"ws\":30000}\n{\"k\":1,\"n\":1,\"ws\":32000}\n{\"k\":2,\"n\":1,\"ws\":32000}\n"
     "{\"k\":3,\"n\":1,\"ws\":32000}\n{\"k\":1,\"n\":1,\"ws\":34000}\n{\"k\":3,\"n\":1,\"ws\":34000}\n"
     "{\"k\":1,\"n\":1,\"ws\":36000}\n{\"k\":3,\"n\":1,\"ws\":36000}\n{\"k\":1,\"n\":1,\"ws\":38000}\n"
     "{\"k\":1,\"n\":1,\"ws\":40000}\n"},
    {"hopping 10 s by 4 s, a size no multiple of the slide: a time lies in two windows or in three",
     "HOP(ts, INTERVAL '10' SECOND, INTERVAL '4' SECOND)", "20000",
     "{\"k\":1,\"ts\":1000}\n{\"k\":1,\"ts\":3000}\n{\"k\":2,\"ts\":7000}\n{\"k\":1,\"ts\":33000}\n"
     "{\"k\":1,\"ts\":5000}\n{\"k\":2,\"ts\":9000}\n{\"k\":1,\"ts\":12500}\n{\"k\":2,\"ts\":45000}\n"
     "{\"k\":1,\"ts\":21000}\n{\"k\":2,\"ts\":17999}\n{\"k\":1,\"ts\":24000}\n{\"k\":3,\"ts\":30000}\n",
     "{\"k\":1,\"n\":1,\"ws\":-8000}\n{\"k\":1,\"n\":2,\"ws\":-4000}\n{\"k\":1,\"n\":2,\"ws\":0}\n"
     "{\"k\":2,\"n\":1,\"ws\":0}\n{\"k\":1,\"n\":2,\"ws\":4000}\n{\"k\":2,\"n\":2,\"ws\":4000}\n"
     "{\"k\":1,\"n\":1,\"ws\":8000}\n{\"k\":2,\"n\":1,\"ws\":8000}\n{\"k\":1,\"n\":1,\"ws\":12000}\n"
     "{\"k\":1,\"n\":2,\"ws\":16000}\n{\"k\":2,\"n\":1,\"ws\":16000}\n{\"k\":1,\"n\":2,\"ws\":20000}\n"
     "{\"k\":1,\"n\":2,\"ws\":24000}\n{\"k\":3,\"n\":1,\"ws\":24000}\n{\"k\":1,\"n\":1,\"ws\":28000}\n"
     "{\"k\":3,\"n\":1,\"ws\":28000}\n{\"k\":1,\"n\":1,\"ws\":32000}\n{\"k\":2,\"n\":1,\"ws\":36000}\n"
     "{\"k\":2,\"n\":1,\"ws\":40000}\n{\"k\":2,\"n\":1,\"ws\":44000}\n"},
    {"hopping 9 s by 6 s: windows of three 3 s parts, a time in one window or in two",
     "HOP(ts, INTERVAL '9' SECOND, INTERVAL '6' SECOND)", "20000",
     "{\"k\":1,\"ts\":1000}\n{\"k\":1,\"ts\":4000}\n{\"k\":2,\"ts\":5000}\n{\"k\":1,\"ts\":30000}\n"
     "{\"k\":1,\"ts\":7000}\n{\"k\":1,\"ts\":13000}\n{\"k\":2,\"ts\":2000}\n{\"k\":2,\"ts\":42000}\n"
     "{\"k\":1,\"ts\":23000}\n{\"k\":2,\"ts\":16000}\n{\"k\":2,\"ts\":29999}\n{\"k\":1,\"ts\":30000}\n",
     "{\"k\":1,\"n\":1,\"ws\":-6000}\n{\"k\":1,\"n\":2,\"ws\":0}\n{\"k\":2,\"n\":1,\"ws\":0}\n"
     "{\"k\":1,\"n\":2,\"ws\":6000}\n{\"k\":1,\"n\":1,\"ws\":12000}\n{\"k\":1,\"n\":1,\"ws\":18000}\n"
     "{\"k\":1,\"n\":2,\"ws\":24000}\n{\"k\":2,\"n\":1,\"ws\":24000}\n{\"k\":1,\"n\":2,\"ws\":30000}\n"
     "{\"k\":2,\"n\":1,\"ws\":36000}\n{\"k\":2,\"n\":1,\"ws\":42000}\n"},
    {"hopping 10 s by 2 s: a key's rows of times near 2^60 ms, the first in a batch with rows of its early times "
     "or after them, and late rows",
     "HOP(ts, INTERVAL '10' SECOND, INTERVAL '2' SECOND)", "20000",
     "{\"k\":1,\"ts\":1000}\n{\"k\":2,\"ts\":3000}\n{\"k\":1,\"ts\":3500}\n{\"k\":1,\"ts\":1152921504606846976}\n"
     "{\"k\":2,\"ts\":4000}\n{\"k\":1,\"ts\":9000}\n{\"k\":1,\"ts\":1152921504606849000}\n",
     "{\"k\":1,\"n\":1,\"ws\":-8000}\n{\"k\":1,\"n\":2,\"ws\":-6000}\n{\"k\":2,\"n\":1,\"ws\":-6000}\n"
     "{\"k\":1,\"n\":2,\"ws\":-4000}\n{\"k\":2,\"n\":1,\"ws\":-4000}\n{\"k\":1,\"n\":2,\"ws\":-2000}\n"
     "{\"k\":2,\"n\":1,\"ws\":-2000}\n{\"k\":1,\"n\":2,\"ws\":0}\n{\"k\":2,\"n\":1,\"ws\":0}\n"
     "{\"k\":1,\"n\":1,\"ws\":2000}\n{\"k\":2,\"n\":1,\"ws\":2000}\n"
     "{\"k\":1,\"n\":1,\"ws\":1152921504606838000}\n{\"k\":1,\"n\":2,\"ws\":1152921504606840000}\n"
     "{\"k\":1,\"n\":2,\"ws\":1152921504606842000}\n{\"k\":1,\"n\":2,\"ws\":1152921504606844000}\n"
     "{\"k\":1,\"n\":2,\"ws\":1152921504606846000}\n{\"k\":1,\"n\":1,\"ws\":1152921504606848000}\n"},
};

TEST(WindowFirings, FireByEndThenKeyInEveryBatching) {
  for (const FiringCase& c : kFiringCases) {
    for (const char* batch_size : {"1", "2", "4"}) {
      SCOPED_TRACE(std::string(c.what) + ", batch_size " + batch_size);
      rivul::testing::TempDir temp;
      const std::filesystem::path in = temp.path() / "rows.jsonl";
      const std::filesystem::path out = temp.path() / "windows.jsonl";
      std::ofstream(in, std::ios::binary) << c.rows;
      const std::string script =
          "CREATE TABLE t (k BIGINT, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', batch_size = '" +
          std::string(batch_size) + "', event_time_column = 'ts', watermark_delay_ms = '" + c.delay_ms +
          "', path = '" + in.string() + "'); CREATE TABLE w (k BIGINT, ws BIGINT, n BIGINT) WITH (connector = "
          "'file', format = 'json', path = '" + out.string() + "'); INSERT INTO w SELECT k, window_start, COUNT(*) "
          "FROM t GROUP BY k, " + c.window + ";";
      rivul::testing::ScopedEnv fused("RIVUL_PLAN_FUSE_PAR1", "1");
      rivul::testing::Engine engine(rivul_engine_open(nullptr));
      ASSERT_TRUE(engine) << rivul_open_error();
      ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
      ASSERT_EQ(rivul_await_all(engine.get(), kJobTimeoutMs), 0) << rivul_last_error(engine.get());
      std::ifstream written(out, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), c.windows);
    }
  }
}

// Rows shuffled to the window's subtasks reach it as the parts of many
// small batches, which it folds where they are: keys of an integer and a
// text, nulls and a text that needs an escape among them, give the windows
// they give at parallelism one, where no part is cut.
TEST(WindowOfShuffledParts, FoldsToTheRowsOfParallelismOne) {
  rivul::testing::TempDir temp;
  const std::filesystem::path in = temp.path() / "rows.jsonl";
  {
    std::ofstream rows(in, std::ios::binary);
    const char* texts[] = {"\"a\"", "\"b\\\"q\"", "null", "\"\""};
    for (int i = 0; i < 600; ++i) {
      const std::string k = i % 17 == 0 ? "null" : std::to_string(i % 7);
      rows << "{\"k\":" << k << ",\"s\":" << texts[(i / 3) % 4] << ",\"ts\":" << i * 150 << "}\n";
    }
  }
  const std::string script =
      "CREATE TABLE t (k BIGINT, s VARCHAR, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', "
      "batch_size = '8', event_time_column = 'ts', watermark_delay_ms = '600000', path = '" + in.string() + "');"
      "CREATE TABLE out (k BIGINT, s VARCHAR, ws BIGINT, n BIGINT) WITH (connector = 'collect');"
      "INSERT INTO out SELECT k, s, window_start, COUNT(*) FROM t GROUP BY k, s, TUMBLE(ts, INTERVAL '10' SECOND);";
  EXPECT_EQ(nexmark::against_parallelism_one(script, "out", 101, kJobTimeoutMs), "");
}

// Counts of windows keyed by an integer and a text, through SQL: the rows
// and their order are those the operator's groups give, which take every
// window when the first row read is one of a null text (in a window of its
// own, before the others; the other run starts with a plain one there, so
// that both cut their batches and watermarks alike). Texts that look like
// numbers, the empty text, texts that extend another by a byte below or
// above the quote, equal integers with other texts, and at last texts that
// are no plain JSON string (beyond ASCII, escaped, a decimal's), then null
// texts; rows in time order give or take 300 ms, or 50 s with many late.
TEST(WindowOfIntegerAndTextKeys, GivesTheRowsOfTheGroups) {
  const char* texts[] = {"\"ab\"", "\"ab \"", "\"ab!\"", "\"abc\"", "\"\"", "\"123\"", "\"-5\"", "\"12\"", "\"Ab\""};
  const char* odd[] = {"\"\u00e9\"", "\"a\\\"b\"", "\"\\t\"", "\"\\u000112\""};
  const std::int64_t ids[] = {9, 10, -1, 1234567890123, -10};
  for (const std::uint64_t jitter_ms : {300, 50000}) {
    std::string rows;
    std::uint64_t state = 7;
    const auto next = [&] { return (state = state * 6364136223846793005ull + 1442695040888963407ull) >> 33; };
    for (int i = 0; i < 3000; ++i) {
      // Nulls come after the other odd texts: a batch holding one goes to the groups.
      const bool odd_part = i >= 2400 && next() % 4 == 0;
      const std::string text = !odd_part ? texts[next() % std::size(texts)]
                               : i >= 2800 ? "null"
                                           : odd[next() % std::size(odd)];
      rows += "{\"k\":" + std::to_string(ids[next() % std::size(ids)]) + ",\"s\":" + text + ",\"ts\":" +
              std::to_string(100000 + i * 40 + static_cast<int>(next() % jitter_ms)) + "}\n";
    }
    const std::string first = "{\"k\":1,\"s\":null,\"ts\":0}\n";
    const std::string plain_first = "{\"k\":1,\"s\":\"zz\",\"ts\":0}\n";
    for (const char* window : {kTumble10s, "HOP(ts, INTERVAL '10' SECOND, INTERVAL '4' SECOND)"}) {
      for (const char* batch_size : {"1", "64"}) {
        SCOPED_TRACE(std::string(window) + ", batch_size " + batch_size + ", jitter " + std::to_string(jitter_ms));
        const auto run = [&](const std::string& input) {
          rivul::testing::TempDir temp;
          const std::filesystem::path in = temp.path() / "rows.jsonl";
          const std::filesystem::path out = temp.path() / "windows.jsonl";
          std::ofstream(in, std::ios::binary) << input;
          const std::string script =
              "CREATE TABLE t (k BIGINT, s VARCHAR, ts TIMESTAMP(3)) WITH (connector = 'file', format = 'json', "
              "batch_size = '" + std::string(batch_size) + "', event_time_column = 'ts', watermark_delay_ms = '7000', "
              "path = '" + in.string() + "'); CREATE TABLE w (k BIGINT, s VARCHAR, ws BIGINT, n BIGINT) WITH "
              "(connector = 'file', format = 'json', path = '" + out.string() + "'); INSERT INTO w SELECT k, s, "
              "window_start, COUNT(*) FROM t GROUP BY k, s, " + window + ";";
          rivul::testing::ScopedEnv fused("RIVUL_PLAN_FUSE_PAR1", "1");
          rivul::testing::Engine engine(rivul_engine_open(nullptr));
          EXPECT_TRUE(engine) << rivul_open_error();
          if (!engine) return std::string();
          EXPECT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
          EXPECT_EQ(rivul_await_all(engine.get(), kJobTimeoutMs), 0) << rivul_last_error(engine.get());
          std::ifstream written(out, std::ios::binary);
          return std::string(std::istreambuf_iterator<char>(written), {});
        };
        // The first row's windows come first.
        const std::size_t own = std::string_view(window).starts_with("HOP") ? 3 : 1;
        const auto after_first = [&](const std::string& written, const char* text) {
          std::size_t skip = 0;
          for (std::size_t n = 0; n < own; ++n) {
            const std::size_t end = written.find('\n', skip);
            if (end == std::string::npos) return std::string();
            EXPECT_NE(written.substr(skip, end - skip).find(text), std::string::npos);
            skip = end + 1;
          }
          return written.substr(skip);
        };
        const std::string by_groups = after_first(run(first + rows), "\"s\":null");
        const std::string ours = after_first(run(plain_first + rows), "\"s\":\"zz\"");
        EXPECT_GT(std::count(ours.begin(), ours.end(), '\n'), 400);
        EXPECT_EQ(ours, by_groups);
      }
    }
  }
}

}  // namespace
}  // namespace rivul::window_queries
