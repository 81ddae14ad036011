// Job graphs compiled from SQL text for every plan shape, compared with the
// JSON kept under golden/. RIVUL_UPDATE_GOLDEN=1 rewrites the files instead;
// review the difference before committing it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "json/json.h"
#include "support/plan_fixture.h"
#include "test_paths.h"

namespace rivul::sql::testing {
namespace {

// Guards the translation from SQL text to job graphs by comparing serialized text byte for byte.
// The fixture's constructor declares the source and sink tables, and the single test walks kShapes
// and compiles each statement against them. Each graph makes a round trip through JSON, then goes
// through pretty(), whose output is either written to or matched against the file that
// golden_path() names. The shapes share one fixture and so one set of tables, which means that an
// edit to a table can change the golden text of several shapes at once.
class GoldenGraphs : public PlanFixture {
 protected:
  // The sinks follow what the queries give out. The running count per user in group_by is revised
  // as rows arrive, so out_totals is an upsert sink keyed on user_id. The top-N, NOT IN, INTERSECT
  // ALL and EXCEPT shapes can withdraw a row they gave earlier and write to changelog sinks.
  // Several shapes share a sink: tumble, hop, session and cumulate all write to out_windows.
  GoldenGraphs() {
    ddl("CREATE TABLE events (id BIGINT, user_id BIGINT, amount DECIMAL(10, 2), name VARCHAR, ts BIGINT) WITH ("
        "  connector = 'file', format = 'json', path = '/data/events.jsonl', event_time_column = 'ts',"
        "  watermark_delay_ms = '2000');"
        "CREATE TABLE users (id BIGINT, name VARCHAR, region VARCHAR) WITH ("
        "  connector = 'file', format = 'json', path = '/data/users.jsonl');"
        "CREATE TABLE clicks (user_id BIGINT, url VARCHAR, ts BIGINT) WITH ("
        "  connector = 'kafka', format = 'json', topic = 'clicks', event_time_column = 'ts',"
        "  watermark_delay_ms = '500');"
        "CREATE TABLE out_rows (id BIGINT, next_id BIGINT, name VARCHAR, amount DECIMAL(10, 2)) WITH ("
        "  connector = 'file', format = 'json', path = '/out/rows.jsonl');"
        "CREATE TABLE out_clicks (user_id BIGINT, url VARCHAR) WITH ("
        "  connector = 'file', format = 'json', path = '/out/clicks.jsonl');"
        "CREATE TABLE out_joined (id BIGINT, name VARCHAR, amount DECIMAL(10, 2)) WITH ("
        "  connector = 'file', format = 'json', path = '/out/joined.jsonl');"
        "CREATE TABLE out_totals (user_id BIGINT, n BIGINT, total BIGINT) WITH ("
        "  connector = 'file', format = 'json', path = '/out/totals.jsonl', mode = 'upsert',"
        "  primary_key = 'user_id');"
        "CREATE TABLE out_windows (user_id BIGINT, window_start BIGINT, window_end BIGINT, n BIGINT) WITH ("
        "  connector = 'file', format = 'json', path = '/out/windows.jsonl');"
        "CREATE TABLE out_running (id BIGINT, user_id BIGINT, amount DECIMAL(10, 2), name VARCHAR, ts BIGINT,"
        "  running BIGINT) WITH (connector = 'file', format = 'json', path = '/out/running.jsonl');"
        "CREATE TABLE out_stamped (id BIGINT, ts BIGINT) WITH ("
        "  connector = 'file', format = 'json', path = '/out/stamped.jsonl');"
        "CREATE TABLE out_ranked (id BIGINT, user_id BIGINT, amount DECIMAL(10, 2), name VARCHAR, ts BIGINT) WITH ("
        "  connector = 'changelog', format = 'json', path = '/out/ranked.jsonl');"
        "CREATE TABLE out_pairs (id BIGINT, name VARCHAR) WITH ("
        "  connector = 'file', format = 'json', path = '/out/pairs.jsonl');"
        "CREATE TABLE out_pair_changes (id BIGINT, name VARCHAR) WITH ("
        "  connector = 'changelog', format = 'json', path = '/out/pair_changes.jsonl');"
        "CREATE TABLE out_ids (id BIGINT) WITH (connector = 'changelog', format = 'json', path = '/out/ids.jsonl');");
  }
};

struct Shape {
  // Doubles as the stem of the golden file, so it must be unique: two shapes of one name would
  // share, and in an update run overwrite, the same file.
  const char* name;
  const char* sql;
};

// A new entry needs its golden file, which an update run writes. Some results to expect when
// reading the graphs: row_number_top_n keeps the three highest amounts of each user,
// order_by_limit skips two rows and gives the third to the seventh latest, and repeated_subquery
// keeps the users whose count equals the highest of their window, so counts of 4, 7 and 7 leave
// two rows.
const Shape kShapes[] = {
    {"scan_filter_project",
     "INSERT INTO out_rows SELECT id, id + 1 AS next_id, name, amount FROM events "
     "WHERE amount > 10 AND name IS NOT NULL"},
    {"kafka_scan", "INSERT INTO out_clicks SELECT user_id, url FROM clicks WHERE url LIKE 'https:%'"},
    {"equi_join",
     "INSERT INTO out_joined SELECT e.id, u.name, e.amount FROM events e JOIN users u ON e.user_id = u.id"},
    {"group_by",
     "INSERT INTO out_totals SELECT user_id, count(*) AS n, sum(id) AS total FROM events GROUP BY user_id"},
    {"tumble",
     "INSERT INTO out_windows SELECT user_id, window_start, window_end, count(*) AS n FROM events "
     "GROUP BY user_id, TUMBLE(ts, 60000)"},
    {"hop",
     "INSERT INTO out_windows SELECT user_id, window_start, window_end, count(*) AS n FROM events "
     "GROUP BY user_id, HOP(ts, 60000, 10000)"},
    {"session",
     "INSERT INTO out_windows SELECT user_id, window_start, window_end, count(*) AS n FROM events "
     "GROUP BY user_id, SESSION(ts, INTERVAL '5' SECOND)"},
    {"cumulate",
     "INSERT INTO out_windows SELECT user_id, window_start, window_end, count(*) AS n FROM events "
     "GROUP BY user_id, CUMULATE(ts, 10000, 60000)"},
    {"over",
     "INSERT INTO out_running SELECT *, sum(id) OVER (PARTITION BY user_id ORDER BY ts) AS running FROM events"},
    {"row_number_top_n",
     "INSERT INTO out_ranked SELECT id, user_id, amount, name, ts FROM (SELECT *, ROW_NUMBER() OVER "
     "(PARTITION BY user_id ORDER BY amount DESC) AS rn FROM events) x WHERE rn <= 3"},
        {"not_in",
     "INSERT INTO out_pair_changes SELECT id, name FROM events WHERE user_id NOT IN (SELECT id FROM users)"},
    {"distinct", "INSERT INTO out_pairs SELECT DISTINCT user_id, name FROM events"},
    {"limit", "INSERT INTO out_pairs SELECT id, name FROM events LIMIT 10"},
    {"order_by_limit", "INSERT INTO out_stamped SELECT id, ts FROM events ORDER BY ts DESC LIMIT 5 OFFSET 2"},
    {"intersect_all", "INSERT INTO out_ids SELECT id FROM events INTERSECT ALL SELECT id FROM users"},
    {"except", "INSERT INTO out_ids SELECT id FROM events EXCEPT SELECT id FROM users"},
    // The window written twice is computed once and feeds both sides.
    {"repeated_subquery",
     "INSERT INTO out_ids SELECT a.user_id AS id FROM (SELECT user_id, count(*) AS n, window_start AS ws FROM events "
     "GROUP BY user_id, HOP(ts, 60000, 10000)) AS a JOIN (SELECT max(c.n) AS maxn, c.ws AS ws FROM (SELECT user_id, "
     "count(*) AS n, window_start AS ws FROM events GROUP BY user_id, HOP(ts, 60000, 10000)) AS c GROUP BY c.ws) AS m "
     "ON a.ws = m.ws WHERE a.n >= m.maxn"},
    // One scan; each side of the join keeps its own key stream.
    {"self_join", "INSERT INTO out_pair_changes SELECT a.id, b.name FROM events AS a JOIN events AS b ON a.user_id = b.user_id"},
};

// The name "hop" gives tests/sql/plan/golden/hop.json under RIVUL_SOURCE_DIR, so renaming a shape
// means renaming its file too.
std::filesystem::path golden_path(const std::string& name) {
  return std::filesystem::path(RIVUL_SOURCE_DIR) / "tests/sql/plan/golden" / (name + ".json");
}

// A file that cannot be opened gives an empty string, just as an empty file does, which is why the
// test checks that the path exists before it calls this.
std::string read_file(const std::filesystem::path& path) {
  // Binary here and in the update branch, so that no platform translates line ends and the
  // comparison sees the bytes that were written.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The graph's JSON form indented, without the writer's blanks at line ends.
std::string pretty(const cluster::JobGraphSpec& graph) {
  const std::string indented = config::parse(graph.to_json()).serialize(2);
  std::string out;
  out.reserve(indented.size() + 1);
  for (char c : indented) {
    // Trimming happens just before the newline is added, so a line ending in "1, " is kept as
    // "1,". Indentation is untouched because it comes after the newline, and so are string values,
    // since JSON escapes a line break inside a string.
    if (c == '\n') {
      while (!out.empty() && out.back() == ' ') out.pop_back();
    }
    out.push_back(c);
  }
  // Golden files end with this newline; one saved by an editor that strips it no longer matches.
  return out + "\n";
}

TEST_F(GoldenGraphs, EveryShapeCompilesToItsGoldenGraph) {
  const char* update = std::getenv("RIVUL_UPDATE_GOLDEN");
  for (const auto& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const cluster::JobGraphSpec graph = compile(shape.sql);
    // The JSON form reads back as the same graph.
    EXPECT_EQ(cluster::JobGraphSpec::from_json(graph.to_json()), graph);
    const std::string text = pretty(graph);
    const auto path = golden_path(shape.name);
    // The null check has to come first, since a std::string cannot be built from a null pointer.
    // Only the exact value "1" turns on rewriting; "true" or "0" still compares.
    if (update != nullptr && std::string(update) == "1") {
      // The temporary stream replaces the old content and is closed at the end of the statement.
      // An update run thus checks the round trip above but compares no golden text.
      std::ofstream(path, std::ios::binary) << text;
      continue;
    }
    // A missing file ends the whole test here, leaving later shapes unchecked, while a mismatch
    // below is recorded and the loop goes on.
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing (RIVUL_UPDATE_GOLDEN=1 writes it)";
    EXPECT_EQ(text, read_file(path));
  }
}

}  // namespace
}  // namespace rivul::sql::testing
