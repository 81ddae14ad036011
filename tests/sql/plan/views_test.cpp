// Views, materialized views and renames through run_script: what each
// statement registers, which maintenance job it submits, and its refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/plan/script_runner.h"

namespace rivul::sql {
namespace {

// The fixture tables play different parts. `src` is a bounded file source, and the rename test
// relies on its column order, with `k` at index 1 and `price` at index 2. `stream` is a kafka
// source, which a scheduled refresh must refuse. `dst` is both an insert target and the right side
// of a join.
constexpr const char* kViewTables =
    "CREATE TABLE src (id BIGINT, k BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', "
    "path = '/in.jsonl');"
    "CREATE TABLE stream (id BIGINT, k BIGINT) WITH (connector = 'kafka', topic = 't', format = 'json');"
    "CREATE TABLE dst (id BIGINT, k BIGINT) WITH (connector = 'file', format = 'json', path = '/out.jsonl');";

class Views : public ::testing::Test {
 protected:
  // A constructor cannot use ASSERT_EQ, which returns from the enclosing function, so a failed
  // setup is reported here but the test body still runs.
  Views() { EXPECT_EQ(run(kViewTables), 0) << err_.str(); }

  // Output, errors and job names are reset on each call, so assertions after a run see that script
  // alone. The catalog is kept, so later scripts build on the tables and views of earlier ones.
  int run(const std::string& script) {
    out_.str("");
    err_.str("");
    jobs_.clear();
    const ScriptIO io{out_, err_};
    // The callback takes the place of real job submission: it drops the graph, records the name
    // and returns 0 for success. Tests can therefore check which jobs a script submits, and in
    // what order, without executing them.
    return run_script(script, catalog_, {}, io, [&](const cluster::JobGraphSpec&, const std::string& name) {
      jobs_.push_back(name);
      return 0;
    });
  }

  // Missing tables and missing keys come back as distinct marker strings instead of failing, so a
  // case table can list "<absent>" as an expected value and a failure message shows which of the
  // two happened.
  std::string option(const std::string& table, const std::string& key) {
    const TableDef* def = catalog_.get_table(table);
    if (def == nullptr) return "<no table>";
    const auto it = def->properties.find(key);
    return it == def->properties.end() ? "<absent>" : it->second;
  }

  // gtest builds a new fixture for each test, so this catalog is shared by the runs of one test
  // and by no other test.
  Catalog catalog_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::vector<std::string> jobs_;
};

TEST_F(Views, FreshnessDecidesBetweenALiveViewAndAFullRefresh) {
  struct Case {
    const char* freshness;  // nullptr: no option
    const char* job;
    // "<absent>" marks a continuous view. The loop also uses this field to choose the expected
    // refresh_arm and write_mode.
    const char* freshness_ms;
  };
  // Periods are stored in milliseconds: 5m is 5 * 60 * 1000 = 300000 and 1d is 24 * 3600 * 1000 =
  // 86400000. A zero with or without a unit, the word continuous and a missing option all give a
  // live view with no stored period.
  const std::vector<Case> cases = {
      {"5m", "refresh_v", "300000"}, {"1d", "refresh_v", "86400000"}, {"continuous", "mv_v", "<absent>"},
      {"0", "mv_v", "<absent>"},     {"0ms", "mv_v", "<absent>"},     {"0h", "mv_v", "<absent>"},
      {nullptr, "mv_v", "<absent>"},
  };
  for (const auto& c : cases) {
    // The fragment starts with a comma because it is spliced into a WITH list that is still open.
    // The null check has to come first, since a null pointer cannot be appended to a string.
    const std::string with = c.freshness == nullptr ? "" : std::string(", freshness = '") + c.freshness + "'";
    // Every case reuses the name `v`. IF EXISTS lets the first pass succeed, when there is nothing
    // to drop yet.
    ASSERT_EQ(run("DROP MATERIALIZED VIEW IF EXISTS v; CREATE MATERIALIZED VIEW v WITH (connector = 'file', "
                  "format = 'json', path = '/v.jsonl'" +
                  with + ") AS SELECT id, price FROM src;"),
              0)
        << err_.str();
    // Comparing the whole vector also shows that the drop submitted no job of its own.
    EXPECT_EQ(jobs_, std::vector<std::string>{c.job}) << with;
    EXPECT_EQ(option("v", "freshness_ms"), c.freshness_ms) << with;
    EXPECT_EQ(option("v", "view_kind"), "materialized");
    // Wrapping the literal in std::string makes this a text comparison; two const char* operands
    // would compare addresses.
    EXPECT_EQ(option("v", "refresh_arm"), c.freshness_ms == std::string("<absent>") ? "<absent>" : "full") << with;
    EXPECT_EQ(option("v", "write_mode"), c.freshness_ms == std::string("<absent>") ? "<absent>" : "overwrite");
    // The option text is kept as written, so '0h' stays "0h", while an omitted option is recorded
    // as "0".
    EXPECT_EQ(option("v", "freshness"), c.freshness == nullptr ? "0" : c.freshness);
    EXPECT_NE(option("v", "definition_sql").find("CREATE MATERIALIZED VIEW v"), std::string::npos);
  }
}

TEST_F(Views, MaterializedViewRefusalsLeaveNothingBehind) {
  struct Case {
    std::string statement;
    std::string error;
  };
  // The WITH list is left open so that each case can add options before closing the parenthesis.
  const std::string mv = "CREATE MATERIALIZED VIEW v WITH (connector = 'file', format = 'json', path = '/v.jsonl'";
  // The freshness errors show how the text is split: leading digits are the number and the rest is
  // the unit. '90' leaves an empty unit, '1.5h' leaves '.5h', and 'h1' has no number at all. The
  // twenty-digit count is too large even for 64 bits.
  const std::vector<Case> cases = {
      {mv + ", freshness = '90') AS SELECT id FROM src;", "freshness '90': unknown unit '' (expected ms/s/m/h/d)"},
      {mv + ", freshness = '1.5h') AS SELECT id FROM src;",
       "freshness '1.5h': unknown unit '.5h' (expected ms/s/m/h/d)"},
      {mv + ", freshness = 'h1') AS SELECT id FROM src;",
       "freshness 'h1': expected <number><unit> (ms/s/m/h/d) or '0'/'continuous'"},
      {mv + ", freshness = '99999999999999999999d') AS SELECT id FROM src;",
       "freshness '99999999999999999999d': the period does not fit in milliseconds"},
      {"CREATE MATERIALIZED VIEW v WITH (format = 'json') AS SELECT id FROM src;",
       "materialized view 'v': a connector is required (e.g. connector='file')"},
      {"CREATE MATERIALIZED VIEW v WITH (connector = 'print') AS SELECT id FROM src;",
       "materialized view 'v': connector='print' cannot back a view (it is not both readable and writable); use one "
       "of file, kafka, clickhouse, parquet, s3_parquet"},
      {mv + ", freshness = '1h') AS SELECT id FROM stream;",
       "materialized view 'v': full (scheduled) refresh requires bounded-readable sources; source 'stream' "
       "(connector='kafka') is not a bounded source. Use freshness='0' (continuous), or back it with a bounded "
       "snapshot (file / parquet / clickhouse)"},
      {mv + ", partition_by = 'id, nope') AS SELECT id, price FROM src;",
       "materialized view 'v': partition_by column 'nope' is not in the view's output columns"},
      {mv + ") AS SELECT k, SUM(price) AS total FROM src GROUP BY k;", ""},
  };
  for (const auto& c : cases) {
    const int status = run(c.statement);
    // An empty error marks a statement that must succeed. It needs its own branch because
    // searching for an empty string always matches.
    if (c.error.empty()) {
      // Grouped: the view becomes an upsert table keyed by its group keys.
      EXPECT_EQ(status, 0) << err_.str();
      EXPECT_EQ(option("v", "mode"), "upsert");
      EXPECT_EQ(option("v", "primary_key"), "k");
      // Dropping the view frees the name for any case added after this one.
      ASSERT_EQ(run("DROP MATERIALIZED VIEW v;"), 0);
      continue;
    }
    EXPECT_EQ(status, 1) << c.statement;
    EXPECT_NE(err_.str().find(c.error), std::string::npos) << err_.str();
    // A view left registered would also make the next case collide on the same name.
    EXPECT_EQ(catalog_.get_table("v"), nullptr) << c.statement;
    EXPECT_TRUE(jobs_.empty());
  }
}

TEST_F(Views, AMaterializedViewWhoseInsertIsRefusedCanBeCreatedAgain) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "views_catalog";
  // Leftovers from an interrupted run would make the file checks below meaningless.
  std::filesystem::remove_all(dir);
  catalog_.set_persistence_dir(dir.string());
  // The join makes a changelog that an append-only view cannot take.
  const std::string bad =
      "CREATE MATERIALIZED VIEW j WITH (connector = 'file', format = 'json', path = '/j.jsonl', mode = 'append') AS "
      "SELECT s.id AS id, d.k AS k FROM src s LEFT JOIN dst d ON s.id = d.id;";
  // The second attempt must fail with the same append-only error. Had the first left `j`
  // registered, a different refusal could appear instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(run(bad), 1);
    EXPECT_NE(err_.str().find("append-only"), std::string::npos) << err_.str();
    EXPECT_EQ(catalog_.get_table("j"), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "j.json"));
  }
  // The same join is accepted once the view is declared with changelog = 'true' in place of the
  // append mode.
  EXPECT_EQ(run("CREATE MATERIALIZED VIEW j WITH (connector = 'file', format = 'json', path = '/j.jsonl', "
                "changelog = 'true') AS SELECT s.id AS id, d.k AS k FROM src s LEFT JOIN dst d ON s.id = d.id;"),
            0)
      << err_.str();
  EXPECT_EQ(jobs_, std::vector<std::string>{"mv_j"});
  EXPECT_TRUE(std::filesystem::exists(dir / "j.json"));
  catalog_.set_persistence_dir({});
  std::filesystem::remove_all(dir);
}

TEST_F(Views, RefreshRecomputesOnlyFullRefreshViewsFromTheirStoredText) {
  ASSERT_EQ(run("CREATE TABLE other (a BIGINT) WITH (connector = 'blackhole');"
                "CREATE MATERIALIZED VIEW full_v WITH (connector = 'file', format = 'json', path = '/f.jsonl', "
                "freshness = '10s') AS SELECT id, price FROM src;"
                "CREATE MATERIALIZED VIEW live_v WITH (connector = 'file', format = 'json', path = '/l.jsonl') AS "
                "SELECT id FROM src;"),
            0)
      << err_.str();
  // The extra parentheses stop the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(jobs_, (std::vector<std::string>{"refresh_full_v", "mv_live_v"}));
  // The statement carries just a name, so the query has to come from the catalog. Since run()
  // cleared the earlier names, the job checked next was submitted by this refresh.
  ASSERT_EQ(run("REFRESH MATERIALIZED VIEW full_v;"), 0) << err_.str();
  EXPECT_EQ(jobs_, std::vector<std::string>{"refresh_full_v"});
  struct Case {
    const char* statement;
    const char* error;
  };
  for (const auto& c : {Case{"REFRESH MATERIALIZED VIEW live_v;",
                             "REFRESH: 'live_v' is a continuous materialized view (kept live by its maintenance job); "
                             "REFRESH applies to full-refresh views declared with freshness > 0"},
                        Case{"REFRESH MATERIALIZED VIEW nope;", "REFRESH: materialized view 'nope' does not exist"},
                        Case{"REFRESH MATERIALIZED VIEW src;", "REFRESH: 'src' is not a materialized view"}}) {
    EXPECT_EQ(run(c.statement), 1);
    EXPECT_NE(err_.str().find(c.error), std::string::npos) << err_.str();
  }
}

TEST_F(Views, LogicalViewsAreCheckedAndReplacedOnlyWhenAsked) {
  // The alias list renames by position, id to ident and price to cost. The insert reads the view
  // through those new names, so it fails if they do not resolve.
  ASSERT_EQ(run("CREATE VIEW cheap (ident, cost) AS SELECT id, price FROM src WHERE price < 10;"
                "INSERT INTO dst SELECT ident, cost FROM cheap;"),
            0)
      << err_.str();
  EXPECT_EQ(option("cheap", "view_kind"), "logical");
  EXPECT_EQ(catalog_.get_table("cheap")->columns.at(0).name, "ident");
  struct Case {
    const char* statement;
    const char* error;
  };
  // These refuse a duplicate name without OR REPLACE, a replacement that would overwrite a table,
  // and two aliases for a one-column query.
  for (const auto& c : {
           Case{"CREATE VIEW cheap AS SELECT id FROM src;",
                "view 'cheap' already exists (use CREATE OR REPLACE VIEW)"},
           Case{"CREATE OR REPLACE VIEW src AS SELECT id FROM src;", "'src' already exists and is not a view"},
           Case{"CREATE VIEW two (a, b) AS SELECT id FROM src;",
                "view 'two': column-alias list names 2 column(s) but the query produces 1"},
       }) {
    EXPECT_EQ(run(c.statement), 1) << c.statement;
    EXPECT_NE(err_.str().find(c.error), std::string::npos) << err_.str();
  }
  ASSERT_EQ(run("CREATE OR REPLACE VIEW cheap AS SELECT id FROM src;"), 0) << err_.str();
  // The old definition had two columns, so a count of one shows that the new query took effect.
  EXPECT_EQ(catalog_.get_table("cheap")->columns.size(), 1u);
}

TEST_F(Views, ARenameThatWouldBreakAViewIsUndone) {
  // `broken` loses its table before any rename is tried, so it already fails to resolve. A rename
  // check must blame just the views that the rename itself would break, here `priced`.
  ASSERT_EQ(run("CREATE VIEW priced AS SELECT id, price FROM src;"
                "CREATE TABLE gone (x BIGINT) WITH (connector = 'blackhole');"
                "CREATE VIEW broken AS SELECT x FROM gone;"
                "DROP TABLE gone;"),
            0)
      << err_.str();
  EXPECT_EQ(run("ALTER TABLE src RENAME COLUMN price TO cost;"), 1);
  EXPECT_NE(err_.str().find("rename would break dependent view(s) 'priced'; drop and recreate them (a logical view "
                            "tracks its sources by name)"),
            std::string::npos)
      << err_.str();
  // The old name at index 2 shows that the refused rename left the schema as it was.
  EXPECT_EQ(catalog_.get_table("src")->columns.at(2).name, "price");
  // A column no view reads renames; the already broken view does not block it.
  ASSERT_EQ(run("ALTER TABLE src RENAME COLUMN k TO kind;"), 0) << err_.str();
  EXPECT_EQ(catalog_.get_table("src")->columns.at(1).name, "kind");
  // Renaming the whole table is refused as well, because `priced` refers to `src` by name.
  EXPECT_EQ(run("ALTER TABLE src RENAME TO source;"), 1);
  EXPECT_NE(err_.str().find("'priced'"), std::string::npos) << err_.str();
  EXPECT_NE(catalog_.get_table("src"), nullptr);
}

}  // namespace
}  // namespace rivul::sql
