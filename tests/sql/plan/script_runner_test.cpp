// SQL scripts through run_script: what each statement does to the catalog,
// what reaches the submit callback, and the lines and status of a failure.

#include "sql/plan/script_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/fake_http_server.h"
#include "sql/bind/sql_function_language.h"
#include "sql/catalog/catalog.h"
#include "sql/plan/submit_callbacks.h"

namespace rivul::sql {
namespace {

// Feeds SQL text to run_script through one fixture that records the graphs and names handed to its
// submit callback, then compares status, printed text, catalog contents and recorded jobs. Within
// a test, catalog, options and record survive from one run to the next, so later scripts build on
// tables and functions made by earlier ones. The loops over cases reset just what must not leak
// between cases. The SubmitCallbacks tests leave out the fixture and the SQL: they call the print
// and HTTP callbacks directly, with string streams and a loopback server in place of a
// coordinator.
constexpr const char* kRunnerTables =
    "CREATE TABLE src (id BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '/in.jsonl');"
    "CREATE TABLE dst (id BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '/out.jsonl');";

// Holds copies, because the callback gets the graph and the name by reference and the tests look
// at them after run_script has returned.
struct Submitted {
  cluster::JobGraphSpec graph;
  std::string name;
};

// GoogleTest builds a new fixture object for each TEST_F, so the state below is shared by the runs
// of one test and not between tests.
class ScriptRunnerTest : public ::testing::Test {
 protected:
  // Empties both streams first, so out_ and err_ hold the text of the latest run alone, while
  // catalog_, options_ and submitted_ carry over. The answer is what the callback returns for
  // every job of the script; anything but 0 plays a failed submission.
  int run(const std::string& script, int answer = 0) {
    out_.str("");
    err_.str("");
    const ScriptIO io{out_, err_};
    return run_script(script, catalog_, options_, io, [&](const cluster::JobGraphSpec& graph, const std::string& name) {
      // Recorded before the answer is given, so a job that the callback refuses still counts in
      // submitted_.
      submitted_.push_back({graph, name});
      return answer;
    });
  }

  Catalog catalog_;
  // A setting made here stays on for all later runs of the same test.
  ScriptRunOptions options_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::vector<Submitted> submitted_;
};

TEST_F(ScriptRunnerTest, ScriptsWithoutAJobWarnWithTheirStatementCount) {
  EXPECT_EQ(run(""), 0);
  EXPECT_EQ(err_.str(), "warning: no INSERT / SELECT statement found; 0 statement(s) processed\n");
  // Two CREATE TABLE statements and SHOW TABLES give the count of 3. The listing has src before
  // dst, which is the order of creation and not of the alphabet.
  EXPECT_EQ(run(std::string(kRunnerTables) + "SHOW TABLES;"), 0);
  EXPECT_EQ(err_.str(), "warning: no INSERT / SELECT statement found; 3 statement(s) processed\n");
  EXPECT_EQ(out_.str(), "src\ndst\n");
  EXPECT_TRUE(submitted_.empty());
}

TEST_F(ScriptRunnerTest, AnInsertIsPlannedWithTheOptionsAndSubmitted) {
  options_.parallelism = 3;
  options_.job_name = "nightly";
  // kRunnerTables ends with a semicolon, so further statements can be joined on without a
  // separator.
  ASSERT_EQ(run(std::string(kRunnerTables) + "CREATE TABLE hole (id BIGINT, price BIGINT) WITH (connector = 'blackhole');"
                "INSERT INTO hole SELECT id, SUM(price) AS price FROM src WHERE id > 1 GROUP BY id;"),
            0)
      << err_.str();
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(submitted_.size(), 1u);
  EXPECT_EQ(submitted_[0].name, "nightly");
  // Asks for at least one operator with the parallelism of 3, without fixing which operators of
  // the plan take the option.
  bool parallel = false;
  for (const auto& op : submitted_[0].graph.ops) parallel = parallel || op.parallelism == 3;
  EXPECT_TRUE(parallel) << submitted_[0].graph.serialize();
}

TEST_F(ScriptRunnerTest, TheFirstFailingStatementEndsTheScriptWithItsLine) {
  // The answer goes to the callback, the status is what run_script must return, and submitted
  // counts the jobs recorded up to the failure.
  struct Case {
    const char* name;
    std::string script;
    int answer;
    int status;
    std::string err_prefix;
    std::size_t submitted;
  };
  const std::string ok_insert = "INSERT INTO dst SELECT id, price FROM src;";
  const std::vector<Case> cases = {
      {"parse", std::string(kRunnerTables) + "SELEC nothing;", 0, 1, "parse error at line 1, column ", 0},
      {"compile", std::string(kRunnerTables) + ok_insert + "INSERT INTO dst SELECT nope FROM src;", 0, 1,
       "compile error at line 1, column ", 1},
      {"callback", std::string(kRunnerTables) + ok_insert + ok_insert, 5, 5, "", 1},
      {"bare select", std::string(kRunnerTables) + "SELECT id FROM src;" + ok_insert, 0, 1,
       "error: bare SELECT must be wrapped in INSERT INTO ... SELECT (no print-to-stdout sink yet); use --explain to "
       "inspect the LogicalPlan\n",
       0},
      {"view", std::string(kRunnerTables) + "CREATE VIEW v AS SELECT nope FROM src;" + ok_insert, 0, 1,
       "compile error at line 1, column ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check on dst below needs a catalog that began empty: a dst left over from an earlier
    // case would look like DDL run from a script that does not parse.
    catalog_ = Catalog();
    submitted_.clear();
    EXPECT_EQ(run(c.script, c.answer), c.status);
    // substr cuts to what is there, so a message shorter than the prefix fails the comparison
    // instead of throwing.
    EXPECT_EQ(err_.str().substr(0, c.err_prefix.size()), c.err_prefix) << err_.str();
    EXPECT_EQ(submitted_.size(), c.submitted);
    // DDL before the failure stays; nothing runs of a script that does not parse.
    EXPECT_EQ(catalog_.get_table("dst") != nullptr, std::string(c.name) != "parse");
  }
}

// A parse, bind or compile error of a statement deep in a script points at
// the line and the column (in characters) of what it names, beside the
// first line of the statement it stands in.
TEST_F(ScriptRunnerTest, ErrorsPointAtTheLineAndColumnOfWhatTheyName) {
  const std::string tables =
      "CREATE TABLE src (id BIGINT, price BIGINT, name VARCHAR) WITH (connector = 'file', format = 'json',\n"
      "  path = '/in.jsonl');\n"
      "CREATE TABLE dst (id BIGINT, price BIGINT) WITH (connector = 'file', format = 'json', path = '/out.jsonl');\n"
      "CREATE TABLE lines (line VARCHAR) WITH (connector = 'file', path = '/lines.txt');\n"
      "CREATE TABLE stream (id BIGINT, price BIGINT) WITH (connector = 'kafka', topic = 'prices');\n"
      "CREATE TABLE totals (id BIGINT, price BIGINT) WITH (connector = 'changelog', path = '/totals.log');\n"
      "CREATE VIEW cheap AS SELECT id, price FROM src WHERE price < 10;\n"
      "INSERT INTO dst SELECT id, price FROM src;\n";
  const std::string unknown_function =
      "proctime() is not a known function. rivul implements a fixed set of scalar functions; register a "
      "user-defined function with CREATE FUNCTION if you need another.";
  struct Case {
    const char* name;
    std::string statement;  // starts a line of its own after the tables
    std::string marker;     // where the error points: its first occurrence in the statement
    std::string kind;
    std::string message;
  };
  // A marker has to be long enough for its first occurrence to be the right one: "id, price;"
  // takes in the semicolon because "id, price" also stands in the SELECT list, ahead of the GROUP
  // BY. An empty message leaves only the kind and the position to be checked.
  const Case cases[] = {
      {"syntax", "INSERT INTO dst\n  SELEC id FROM src;", "SELEC", "parse", "syntax error at or near \"SELEC\""},
      {"unknown column", "INSERT INTO dst\n  SELECT id, nope FROM src;", "nope", "compile",
       "column not found in src: nope"},
      {"type of an INSERT column", "INSERT INTO dst SELECT id,\n    name FROM src;", "name FROM", "compile",
       "INSERT INTO dst column 1 (price) expects BIGINT, SELECT projects VARCHAR"},
      {"unknown function", "INSERT INTO dst SELECT id, proctime() FROM src;", "proctime", "compile", unknown_function},
      {"wall clock", "INSERT INTO dst SELECT id, now() FROM src;", "now", "compile",
       "now() is not supported: rivul keeps SQL deterministic; use the event-time column or a windowing TVF"},
      {"GROUP BY without aggregates", "INSERT INTO dst SELECT id, price FROM src\n  GROUP BY id, price;",
       "id, price;", "compile", "GROUP BY without aggregate functions in SELECT is not yet supported"},
      {"append-only sink", "INSERT INTO\n  dst SELECT id, price FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY id ORDER BY price DESC) "
       "AS rn FROM src) x WHERE rn <= 3;", "dst", "compile",
       "sink dst is append-only but the SELECT produces a changelog stream; declare mode='upsert' (and "
       "primary_key='...'), use connector='changelog', or add changelog='true' to the sink table so rows are written "
       "verbatim with their __row_kind marker"},
      {"unknown table", "INSERT INTO dst SELECT id, price FROM nowhere;", "nowhere", "compile",
       "table not found: nowhere"},
      {"translation", "INSERT INTO dst SELECT id, price FROM src WHERE name ILIKE 'a%';", "ILIKE", "compile",
       "unsupported SQL construct: ILIKE"},
      {"planner", "INSERT INTO lines SELECT name FROM src;", "lines", "compile",
       "source and sink tables must use the same channel (string vs row): table 'lines' has one column and no "
       "format='json', so it carries text lines, while 'src' carries rows; add format='json' to 'lines'"},
      {"table option", "CREATE TABLE more (id BIGINT) WITH (connector = 'file',\n  fromat = 'json', path = '/m');",
       "fromat", "compile", "table 'more': unknown option 'fromat' for connector 'file'; did you mean 'format'?"},
      {"characters before it", "INSERT INTO dst SELECT id, length('\u00e9\u20ac') + nope FROM src;", "nope", "compile",
       "column not found in src: nope"},
      // The view's text is not the script's: a refusal of its body points at the name that reads it.
      {"inside a view", "ALTER TABLE src DROP COLUMN price;\nINSERT INTO dst SELECT id, price FROM\n  cheap;", "cheap",
       "compile", "column not found in src: price"},
      // The bounded-state check names the whole statement.
      {"the statement", "  INSERT INTO totals SELECT id, SUM(price) AS price FROM stream GROUP BY id;", "INSERT",
       "compile", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every script creates the same tables again, and the view case drops a column of src that
    // other cases read.
    catalog_ = Catalog();
    // With valid statements on both sides, the runner has to find the position and the text of the
    // failing one inside a longer script.
    const std::string script = tables + c.statement + "\nINSERT INTO dst SELECT id, price FROM src;";
    EXPECT_EQ(run(script), 1);
    // A byte offset into the whole script; line and column are derived from it independently of
    // the runner.
    const std::size_t at = tables.size() + c.statement.find(c.marker);
    const auto line = 1 + std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    // Searches backwards from the byte before the marker. The tables in front end with a line
    // break, so one is always found and at is never 0.
    const std::size_t line_start = script.rfind('\n', at - 1) + 1;
    std::size_t column = 1;
    // Counts each byte that is not a UTF-8 continuation byte (binary 10xxxxxx), which gives one
    // per character. In the case "characters before it", é takes 2 bytes and € takes 3, so nope is
    // at column 43, where counting bytes would give 46.
    for (std::size_t i = line_start; i < at; ++i) column += (static_cast<unsigned char>(script[i]) & 0xC0) != 0x80;
    const std::string head = c.kind + " error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                             ": " + c.message;
    // The statement begins after the last ';' before the marker.
    const std::size_t semicolon = script.rfind(';', at);
    const std::size_t begin = script.find_first_not_of(" \n", semicolon + 1);
    const auto statement_line = 1 + std::count(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(begin), '\n');
    // Quotes the statement up to its first line break only; the syntax case ends with "INSERT INTO
    // dst".
    const std::string tail = "\n  in the statement at line " + std::to_string(statement_line) + ": " +
                             script.substr(begin, script.find('\n', begin) - begin) + "\n";
    const std::string err = err_.str();
    EXPECT_EQ(err.substr(0, head.size()), head) << err;
    // Guards the subtraction below: with a shorter text the unsigned difference would wrap around
    // and substr would throw.
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  }
}

TEST_F(ScriptRunnerTest, BareSelectsRunIntoGeneratedPrintOrCollectTables) {
  // Creates the tables in a run of its own; the catalog keeps them for the SELECTs that follow.
  ASSERT_EQ(run(kRunnerTables), 0);
  options_.print_bare_select = true;
  // Each bare SELECT gets a table of its own, numbered from 0 in the order of the script, with the
  // projected columns as its columns.
  ASSERT_EQ(run("SELECT id FROM src; SELECT price FROM src;"), 0) << err_.str();
  ASSERT_NE(catalog_.get_table("__stdout_0"), nullptr);
  ASSERT_NE(catalog_.get_table("__stdout_1"), nullptr);
  EXPECT_EQ(catalog_.get_table("__stdout_1")->properties.at("connector"), "print");
  EXPECT_EQ(catalog_.get_table("__stdout_1")->properties.at("format"), "json");
  EXPECT_EQ(catalog_.get_table("__stdout_1")->columns.at(0).name, "price");

  // Collect tables win over print tables and count up across calls.
  std::vector<std::string> collected;
  // The options keep a pointer to this local vector, and each successful run from here on appends
  // the name of its table. print_bare_select is still on, which is what puts the precedence to the
  // test.
  options_.collect_tables = &collected;
  ASSERT_EQ(run("SELECT id FROM src;"), 0) << err_.str();
  ASSERT_EQ(run("SELECT id, price FROM src;"), 0) << err_.str();
  ASSERT_EQ(collected.size(), 2u);
  ASSERT_EQ(collected[0].rfind("__collect_", 0), 0u);
  // The prefix "__collect_" has 10 characters, so the rest is the number. Only the step of one
  // between two runs is fixed, not the number the count starts from.
  EXPECT_EQ(std::stoull(collected[1].substr(10)), std::stoull(collected[0].substr(10)) + 1);
  const TableDef* table = catalog_.get_table(collected[1]);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->properties.at("connector"), "collect");
  EXPECT_EQ(table->columns.size(), 2u);
  // Two jobs from the print tables and two from the collect tables.
  EXPECT_EQ(submitted_.size(), 4u);
  bool collect_sink = false;
  for (const auto& op : submitted_.back().graph.ops) {
    // The type is tested first because params.at throws for an operator that has no collect_table
    // entry.
    collect_sink = collect_sink || (op.type == "collect_sink_row" && op.params.at("collect_table") == collected[1]);
  }
  EXPECT_TRUE(collect_sink) << submitted_.back().graph.serialize();

  // A failed submission keeps the table but does not hand out its name.
  EXPECT_EQ(run("SELECT id FROM src;", 7), 7);
  EXPECT_EQ(collected.size(), 2u);
}

TEST_F(ScriptRunnerTest, ExplainPrintsPlansAndSubmitsNothing) {
  ASSERT_EQ(run(std::string(kRunnerTables) + "EXPLAIN INSERT INTO dst SELECT id, price FROM src WHERE id > 1;"), 0);
  // Searching backwards from position 0 can match only at the start, so this says the plan text
  // begins with the sink.
  EXPECT_EQ(out_.str().rfind("Sink", 0), 0u) << out_.str();
  // With this option a bare SELECT is explained although neither print_bare_select nor
  // collect_tables is set; without it the same statement ends the script with an error.
  options_.explain = true;
  ASSERT_EQ(run("SELECT id FROM src; INSERT INTO dst SELECT id, price FROM src;"), 0) << err_.str();
  EXPECT_NE(out_.str().find("Scan"), std::string::npos) << out_.str();
  EXPECT_TRUE(submitted_.empty());
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ScriptRunnerTest, DropReportsEveryNameItCannotDrop) {
  ASSERT_EQ(run(kRunnerTables), 0);
  // The first bad name does not stop the statement: both names are reported, in the order written,
  // and the status is 1.
  EXPECT_EQ(run("DROP VIEW src, missing;"), 1);
  EXPECT_EQ(err_.str(), "error: \"src\" is not a view\nerror: view does not exist: missing\n");
  // IF EXISTS silences the missing name only; a name that belongs to a table is still an error.
  EXPECT_EQ(run("DROP VIEW IF EXISTS src, missing;"), 1);
  EXPECT_EQ(err_.str(), "error: \"src\" is not a view\n");
  // Succeeds because the refused DROP VIEW statements left the table in place.
  EXPECT_EQ(run("DROP TABLE src;"), 0);
  EXPECT_EQ(catalog_.get_table("src"), nullptr);
}

TEST_F(ScriptRunnerTest, FunctionsAreCreatedOnceReplacedAndDropped) {
  // Must come before the CREATE FUNCTION statements, which name the language sql.
  register_sql_language();
  const std::string create = "CREATE FUNCTION runner_twice(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x * 2';";
  ASSERT_EQ(run(create), 0) << err_.str();
  EXPECT_EQ(out_.str(), "created function runner_twice (language sql)\n");
  ASSERT_NE(catalog_.get_function("runner_twice"), nullptr);
  // The catalog keeps the engine's type name, so BIGINT is recorded as int64.
  EXPECT_EQ(catalog_.get_function("runner_twice")->arg_types, std::vector<std::string>{"int64"});
  EXPECT_EQ(run(create), 1);
  EXPECT_EQ(err_.str(),
            "error: CREATE FUNCTION runner_twice: function 'runner_twice' already exists (use CREATE OR REPLACE "
            "FUNCTION to replace it)\n");
  EXPECT_EQ(run("CREATE OR REPLACE FUNCTION runner_twice(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x * 3';"), 0)
      << err_.str();
  // The three drops run in order within one script: the first removes the function, the second
  // finds nothing and says so on out_ without failing, and the third finds nothing and ends the
  // script with status 1.
  EXPECT_EQ(run("DROP FUNCTION runner_twice; DROP FUNCTION IF EXISTS runner_twice; DROP FUNCTION runner_twice;"), 1);
  EXPECT_EQ(out_.str(), "dropped function runner_twice\nfunction runner_twice does not exist, skipping\n");
  EXPECT_EQ(err_.str(), "error: DROP FUNCTION: function 'runner_twice' does not exist\n");
}

TEST_F(ScriptRunnerTest, AJobCarriesTheFunctionsItsOperatorsName) {
  register_sql_language();
  // attach_unused is called by no query, so it would show up in the lists below if a job carried
  // every function of the catalog.
  ASSERT_EQ(run("CREATE FUNCTION attach_twice(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x * 2';"
                "CREATE FUNCTION attach_unused(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x + 1';"),
            0)
      << err_.str();
  // A function of a language that registers itself, with no module: the
  // worker cannot rebuild it from the record, so it never travels.
  FunctionDef host;
  host.name = "attach_host";
  host.language = "host_language";
  host.arg_names = {"x"};
  host.arg_types = {"int64"};
  host.definitions = {"x"};
  catalog_.register_function(host, true);
  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> attached;
  };
  // The whole list of names is compared, so a function too many fails a case just as a missing one
  // does.
  const Case cases[] = {
      {"called", "INSERT INTO dst SELECT id, attach_twice(price) AS price FROM src;", {"attach_twice"}},
      {"none named", "INSERT INTO dst SELECT id, price FROM src;", {}},
      // Only a call is a use: a literal holding the name, or a longer name, is none.
      {"named in a literal", "INSERT INTO dst SELECT id, price FROM src WHERE 'attach_twice attach_host' <> '';",
       {}},
      {"inside a longer name", "INSERT INTO dst SELECT id, price AS attach_twice_price FROM src;", {}},
  };
  // The tables are created once and the catalog is not reset between cases, because it also holds
  // the functions registered above.
  ASSERT_EQ(run(kRunnerTables), 0) << err_.str();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    submitted_.clear();
    ASSERT_EQ(run(c.query), 0) << err_.str();
    ASSERT_EQ(submitted_.size(), 1u);
    std::vector<std::string> names;
    for (const auto& udf : submitted_[0].graph.udfs) names.push_back(udf.name);
    EXPECT_EQ(names, c.attached);
  }
  submitted_.clear();
  ASSERT_EQ(run("INSERT INTO dst SELECT id, attach_twice(price) AS price FROM src;"), 0);
  ASSERT_EQ(submitted_.size(), 1u);
  // The record carries the types under their engine names and the body without its SQL quotes.
  const cluster::UdfSpec expected{"attach_twice", "sql", {"x"}, {"int64"}, "int64", {"x * 2"}, "", ""};
  ASSERT_EQ(submitted_[0].graph.udfs.size(), 1u);
  EXPECT_EQ(submitted_[0].graph.udfs[0], expected);
}

TEST_F(ScriptRunnerTest, APersistedFunctionThatCannotLoadWarnsOnEveryRun) {
  FunctionDef def;
  def.name = "runner_foreign";
  def.language = "no_such_language";
  def.arg_names = {"x"};
  def.arg_types = {"int64"};
  def.definitions = {"x"};
  // Goes straight into the catalog, as a function loaded from storage would be, since its language
  // is one that nothing here registers.
  catalog_.register_function(def, true);
  // The second run shows that the warning is repeated: the first failure neither removes the
  // function nor marks it as reported.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(run(""), 0);
    // Compares the beginning only, which leaves open the reason and the warning an empty script
    // gets for having no job.
    EXPECT_EQ(err_.str().rfind("warning: persisted function 'runner_foreign' was not re-registered: ", 0), 0u)
        << err_.str();
  }
}

TEST(SubmitCallbacks, PrintWritesOneJsonDocumentPerJob) {
  std::ostringstream out;
  const auto submit = make_print_submit(out);
  cluster::JobGraphSpec graph;
  EXPECT_EQ(submit(graph, "a"), 0);
  EXPECT_EQ(submit(graph, "b"), 0);
  // The job name is not part of the output: "a" and "b" give the same line for the same graph.
  EXPECT_EQ(out.str(), graph.to_json() + "\n" + graph.to_json() + "\n");
}

TEST(SubmitCallbacks, HttpTargetsCarryTheSetOptionsEncoded) {
  struct Case {
    std::string name;
    SubmitCheckpointOptions options;
    std::string target;
  };
  SubmitCheckpointOptions all;
  all.state_backend = "rocks";
  all.checkpoint_dir = "/ck dir";
  all.checkpoint_interval_ms = 5000;
  all.restore_from_dir = "/r";
  all.restore_from_checkpoint_id = 9;
  all.alignment = "unaligned";
  all.max_restarts_on_worker_loss = 2;
  SubmitCheckpointOptions negative;
  // A negative interval counts as not set and is left out of the target.
  negative.checkpoint_interval_ms = -1;
  // Without a name and options no question mark is added either. Encoding works on bytes: a space
  // becomes %20, a slash %2F, and the two UTF-8 bytes of é become %C3%A9. The order of the
  // parameters is part of the expected text.
  const std::vector<Case> cases = {
      {"", {}, "/api/v1/jobs/spec"},
      {"my job", {}, "/api/v1/jobs/spec?name=my%20job"},
      {"", negative, "/api/v1/jobs/spec"},
      {"j\xc3\xa9", all,
       "/api/v1/jobs/spec?name=j%C3%A9&state_backend=rocks&checkpoint_dir=%2Fck%20dir&checkpoint_interval_ms=5000"
       "&restore_from_dir=%2Fr&restore_from_checkpoint_id=9&max_restarts_on_worker_loss=2&alignment=unaligned"},
  };
  for (const auto& c : cases) EXPECT_EQ(http_submit_target(c.name, c.options), c.target);
}

TEST(SubmitCallbacks, HttpPostsTheGraphAndOnlyStatus200Succeeds) {
  // Set before any thread of the test starts; a loopback server may see the token.
  ::setenv("RIVUL_AUTH_TOKEN", "tok-1", 1);
  {
    // Guards targets and status, which the server's handler and the test both use. All three are
    // declared before the server because the handler refers to them and locals are destroyed in
    // reverse order. The enclosing block ends the server before the token is removed from the
    // environment.
    std::mutex mutex;
    std::vector<std::string> targets;
    // 202 is a success code in HTTP, yet the callback has to report it as a failure.
    int status = 202;
    rivul::testing::FakeHttpServer server([&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      targets.push_back(req.target);
      res.status = status;
      res.set_content("reply", "text/plain");
    });
    std::ostringstream out;
    std::ostringstream err;
    SubmitCheckpointOptions options;
    options.checkpoint_interval_ms = 5000;
    const auto submit = make_http_submit("127.0.0.1", server.port(), options, out, err);
    cluster::JobGraphSpec graph;
    EXPECT_EQ(submit(graph, "my job"), 1);
    // The body of the reply is printed even though the submission failed.
    EXPECT_EQ(out.str(), "reply\n");
    EXPECT_EQ(err.str(), "error: coordinator returned status 202\n");
    {
      std::lock_guard lock(mutex);
      status = 200;
    }
    EXPECT_EQ(submit(graph, ""), 0);
    // Both submissions go through the same callback, so its options apply to each, while the name
    // is given per call.
    const auto requests = server.wait_for(2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, graph.to_json());
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[0].authorization, "Bearer tok-1");
    // Held to the end of the block. A further request to this server would hang in the handler,
    // which takes the same lock; the submissions below go to other targets.
    std::lock_guard lock(mutex);
    EXPECT_EQ(targets, (std::vector<std::string>{"/api/v1/jobs/spec?name=my%20job&checkpoint_interval_ms=5000",
                                                 "/api/v1/jobs/spec?checkpoint_interval_ms=5000"}));

    // A server that is not there is a transport failure.
    std::ostringstream err2;
    // Nothing is expected to listen on this port, so the connection itself fails and no status
    // line exists to report.
    const auto nowhere = make_http_submit("127.0.0.1", 1, {}, out, err2);
    EXPECT_EQ(nowhere(graph, ""), 1);
    EXPECT_EQ(err2.str().rfind("error: HTTP transport failure: ", 0), 0u) << err2.str();

    // Plain HTTP beyond this machine never carries the token: refused unsent.
    std::ostringstream err3;
    const auto remote = make_http_submit("192.0.2.1", 80, {}, out, err3);
    EXPECT_EQ(remote(graph, ""), 1);
    EXPECT_EQ(err3.str().rfind("error: HTTP transport failure: ", 0), 0u) << err3.str();
  }
  ::unsetenv("RIVUL_AUTH_TOKEN");
}

// A GROUP BY's counts of CASE filters take the CASE themselves, which
// changes the operators their job graph carries; its fingerprint is still
// the one recorded with the checkpoints of the same script planned before,
// so that its job resumes them. Fingerprints pinned from that build: counts
// of literals beside other aggregates, counts DISTINCT of columns, one CASE
// a count takes beside ones it cannot, a column passed on under another
// name, and a GROUP BY without CASE counts. Another THEN value or another
// condition is another job.
TEST_F(ScriptRunnerTest, ACountOfACaseKeepsTheFingerprintItsScriptHadBefore) {
  // Each case joins one of these two sources with its own sink and query, so every script is
  // complete and can run on an empty catalog.
  const std::string bid =
      "CREATE TABLE bid (auction BIGINT, bidder BIGINT, price BIGINT, channel VARCHAR, url VARCHAR, "
      "date_time TIMESTAMP(3), extra VARCHAR) WITH (connector = 'file', format = 'json', path = '/data/bid.jsonl', "
      "event_time_column = 'date_time', watermark_delay_ms = '2000');";
  const std::string t =
      "CREATE TABLE t (k BIGINT, b BIGINT, v INT, p BIGINT, s VARCHAR, amount DECIMAL(10, 2)) "
      "WITH (connector = 'file', format = 'json', path = '/data/rows.jsonl');";
  // Takes only the three rank counts, so two scripts built here differ in nothing else and a
  // different fingerprint can come only from them. The text must project exactly three columns,
  // since the INSERT fills the ten columns of per_day by position.
  const auto per_day = [](const std::string& ranks) {
    return "CREATE TABLE per_day (auction BIGINT, day VARCHAR, total_bids BIGINT, rank1_bids BIGINT, "
           "rank2_bids BIGINT, rank3_bids BIGINT, min_price BIGINT, max_price BIGINT, avg_price DOUBLE, "
           "sum_price BIGINT) WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO per_day SELECT auction, day, COUNT(*) AS total_bids, " +
           ranks +
           ", MIN(price) AS min_price, MAX(price) AS max_price, AVG(price) AS avg_price, SUM(price) AS sum_price "
           "FROM (SELECT auction, DATE_FORMAT(date_time, 'yyyy-MM-dd') AS day, price FROM bid) AS B "
           "GROUP BY auction, day;";
  };
  // A CASE without ELSE yields NULL, which COUNT skips, so each price that is not NULL lands in
  // exactly one count: 9999 in the first, 10000 in the second, 1000000 in the third.
  const std::string ranks =
      "COUNT(CASE WHEN price < 10000 THEN 1 END) AS rank1_bids, "
      "COUNT(CASE WHEN price >= 10000 AND price < 1000000 THEN 1 END) AS rank2_bids, "
      "COUNT(CASE WHEN price >= 1000000 THEN 1 END) AS rank3_bids";
  // The fingerprints are fixed values: replacing one accepts that jobs whose checkpoints carry the
  // old value no longer match. In the last case the CASE stands inside a SUM, so it is not a count
  // of a CASE.
  const struct {
    const char* what;
    std::string script;
    const char* fingerprint;
  } cases[] = {
      {"counts of literals beside a minimum, a maximum, an average and a sum", bid + per_day(ranks), "311c72b370fd45f8"},
      {"counts and counts DISTINCT of literals and columns",
       bid +
           "CREATE TABLE per_day (day VARCHAR, total_bids BIGINT, rank1_bids BIGINT, rank2_bids BIGINT, "
           "total_bidders BIGINT, rank1_bidders BIGINT, rank2_bidders BIGINT, rank1_auctions BIGINT) "
           "WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO per_day SELECT day, COUNT(*) AS total_bids, COUNT(CASE WHEN price < 10000 THEN 1 END), "
           "COUNT(CASE WHEN price >= 10000 AND price < 1000000 THEN 1 END), COUNT(DISTINCT bidder), "
           "COUNT(DISTINCT CASE WHEN price < 10000 THEN bidder END), "
           "COUNT(DISTINCT CASE WHEN price >= 10000 AND price < 1000000 THEN bidder END), "
           "COUNT(DISTINCT CASE WHEN price < 10000 THEN auction END) "
           "FROM (SELECT DATE_FORMAT(date_time, 'yyyy-MM-dd') AS day, price, bidder, auction FROM bid) AS B "
           "GROUP BY day;",
       "5f90fa3a359a5a57"},
      {"one count DISTINCT of a CASE",
       t + "CREATE TABLE o (k BIGINT, n BIGINT) WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO o SELECT k, COUNT(DISTINCT CASE WHEN p < 10 THEN b END) FROM t GROUP BY k;",
       "e09807278dd0022c"},
      {"a CASE taken beside one with an ELSE, one of a computed value and one of decimals",
       t + "CREATE TABLE o (k BIGINT, n BIGINT, e BIGINT, m BIGINT, d BIGINT) "
           "WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO o SELECT k, COUNT(CASE WHEN v > 0 THEN 1 END), COUNT(CASE WHEN v > 0 THEN 1 ELSE 0 END), "
           "COUNT(CASE WHEN v > 1 THEN v * 2 END), COUNT(DISTINCT CASE WHEN v > 0 THEN amount END) "
           "FROM t GROUP BY k;",
       "ae5477af5b6f0001"},
      {"conditions between columns and on texts, below a filter",
       t + "CREATE TABLE o (k BIGINT, n BIGINT, d BIGINT) WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO o SELECT k, COUNT(CASE WHEN s = 'a' THEN b END), "
           "COUNT(DISTINCT CASE WHEN b < p THEN s END) FROM t WHERE v > 3 GROUP BY k;",
       "aae437513f2b01a1"},
      {"a column passed on under another name",
       t + "CREATE TABLE o (k BIGINT, bb BIGINT, n BIGINT, d BIGINT) WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO o SELECT k, bb, COUNT(DISTINCT CASE WHEN p < 10 THEN bb END), COUNT(DISTINCT bb) "
           "FROM (SELECT k, p, b AS bb FROM t) AS q GROUP BY k, bb;",
       "c35d58a86b39e008"},
      {"no CASE counts",
       t + "CREATE TABLE o (k BIGINT, n BIGINT, d BIGINT) WITH (connector = 'collect', changelog = 'true');"
           "INSERT INTO o SELECT k, COUNT(DISTINCT b), SUM(CASE WHEN p < 10 THEN b END) FROM t GROUP BY k;",
       "6399a89a7916d938"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    submitted_.clear();
    // Several cases create a table of the same name, per_day or o, with different columns.
    catalog_ = Catalog();
    ASSERT_EQ(run(c.script), 0) << err_.str();
    ASSERT_EQ(submitted_.size(), 1u);
    EXPECT_EQ(cluster::job_graph_fingerprint(submitted_[0].graph), c.fingerprint);
  }
  // Each entry changes only the first count of ranks: the literal 2 for 1, the bound 10001 for
  // 10000, a column for the literal. COUNT gives the same result for THEN 2 as for THEN 1, but the
  // fingerprint must still differ.
  const std::string changed[] = {
      "COUNT(CASE WHEN price < 10000 THEN 2 END) AS rank1_bids, "
      "COUNT(CASE WHEN price >= 10000 AND price < 1000000 THEN 1 END) AS rank2_bids, "
      "COUNT(CASE WHEN price >= 1000000 THEN 1 END) AS rank3_bids",
      "COUNT(CASE WHEN price < 10001 THEN 1 END) AS rank1_bids, "
      "COUNT(CASE WHEN price >= 10000 AND price < 1000000 THEN 1 END) AS rank2_bids, "
      "COUNT(CASE WHEN price >= 1000000 THEN 1 END) AS rank3_bids",
      "COUNT(CASE WHEN price < 10000 THEN auction END) AS rank1_bids, "
      "COUNT(CASE WHEN price >= 10000 AND price < 1000000 THEN 1 END) AS rank2_bids, "
      "COUNT(CASE WHEN price >= 1000000 THEN 1 END) AS rank3_bids",
  };
  // Starts from the fingerprint of the unchanged ranks, so the per_day case that uses them has to
  // stay first in cases.
  std::vector<std::string> seen{cases[0].fingerprint};
  for (const std::string& other : changed) {
    SCOPED_TRACE(other);
    submitted_.clear();
    catalog_ = Catalog();
    ASSERT_EQ(run(bid + per_day(other)), 0) << err_.str();
    ASSERT_EQ(submitted_.size(), 1u);
    const std::string fingerprint = cluster::job_graph_fingerprint(submitted_[0].graph);
    EXPECT_EQ(std::find(seen.begin(), seen.end(), fingerprint), seen.end());
    // Adding each fingerprint makes the next one differ from all before it, so the four are
    // distinct from each other and not just from the first.
    seen.push_back(fingerprint);
  }
}

}  // namespace
}  // namespace rivul::sql
