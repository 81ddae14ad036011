// The compile-time guard of the constructs that take every row as an
// arrival: a top-N, ORDER BY ... LIMIT, LIMIT, DISTINCT, a semi or anti
// join, a window, an OVER aggregate, an interval join or MATCH_RECOGNIZE
// over an input that retracts rows (an anti join among them) is refused
// by the script with one text that names both constructs and where the
// updating one stands; over an input of arrivals only it is planned.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sql/catalog/catalog.h"
#include "sql/plan/script_runner.h"

namespace rivul::sql {
namespace {

constexpr char kTables[] =
    "CREATE TABLE bid (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT) WITH (connector = 'file', "
    "format = 'json', path = '/bid.jsonl', event_time_column = 'ts');\n"
    "CREATE TABLE person (id BIGINT, name VARCHAR) WITH (connector = 'file', format = 'json', "
    "path = '/person.jsonl');\n"
    "CREATE TABLE pairs (auction BIGINT, n BIGINT) WITH (connector = 'blackhole');\n";

// The bids with their bidders' names, a LEFT JOIN: an updating input.
constexpr char kJoined[] =
    "CREATE VIEW joined AS SELECT b.auction AS auction, b.price AS price, b.ts AS ts FROM bid AS b\n"
    "  LEFT JOIN person AS p ON b.bidder = p.id;\n";

// An accepted query shows as status 0, an empty err and one submission; a refused one as status 1,
// a message in err and no submission.
struct Outcome {
  int status = 0;
  std::string err;
  std::size_t submitted = 0;
};

// Normal output is collected in a local stream and dropped, so a case can only judge the error
// text, the status and the submissions.
Outcome run(const std::string& query) {
  // A new catalog for each call keeps the tables of one case out of the next; the cases all define
  // bid, person and pairs again, and two of them define copy.
  Catalog catalog;
  ScriptRunOptions options;
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.status = run_script(std::string(kTables) + query, catalog, options, ScriptIO{out, err},
                              [&](const cluster::JobGraphSpec&, const std::string&) {
                                // Stands in for the submission of a job: it ignores the graph and
                                // the string it is given, counts the call and reports 0. The count
                                // shows whether a query got past planning, which the error text
                                // alone would not prove.
                                ++outcome.submitted;
                                return 0;
                              });
  outcome.err = err.str();
  return outcome;
}

// The expected positions can be worked out by hand. "INSERT INTO pairs " takes 18 characters and
// "SELECT " seven, so the first selected item stands at column 26, the place most refusals here
// give for the refused construct; "DISTINCT " adds nine and moves it to column 35. The position in
// parentheses belongs to the updating construct, and for a GROUP BY it is the first selected item
// of the grouping query, not the words GROUP BY.
TEST(InsertOnlyGuard, RefusesEachConstructOverAnUpdatingInputAndPlansItOverArrivals) {
  struct Case {
    const char* what;
    // Owned by the case, because the MATCH_RECOGNIZE query is put together from kJoined and a
    // literal at run time.
    std::string query;
    std::string err;  // the first line of the refusal; empty: planned and submitted
  };
  const Case cases[] = {
      {"a top-N over a GROUP BY",
       "INSERT INTO pairs\n"
       "SELECT auction, n FROM (\n"
       "  SELECT *, ROW_NUMBER() OVER (ORDER BY n DESC) AS rn\n"
       "  FROM (SELECT auction, COUNT(*) AS n FROM bid GROUP BY auction) AS c\n"
       ") AS r\n"
       "WHERE rn <= 3;",
       "compile error at line 5, column 8: ROW_NUMBER() over an updating input (GROUP BY at line 7, column 16) is not "
       "supported: its rows can be retracted"},
      {"ORDER BY ... LIMIT over a GROUP BY",
       "INSERT INTO pairs SELECT auction, n FROM (SELECT auction, COUNT(*) AS n FROM bid GROUP BY auction) AS c "
       "ORDER BY n DESC LIMIT 3;",
       "compile error at line 4, column 26: ORDER BY \u2026 LIMIT over an updating input (GROUP BY at line 4, column 50) "
       "is not supported: its rows can be retracted"},
      {"LIMIT over a top-N",
       "INSERT INTO pairs SELECT auction, price FROM (SELECT *, RANK() OVER (PARTITION BY auction ORDER BY price) "
       "AS r FROM bid) AS t WHERE r <= 2 LIMIT 5;",
       "compile error at line 4, column 26: LIMIT over an updating input (RANK() at line 4, column 26) is not supported: "
       "its rows can be retracted"},
      {"SELECT DISTINCT over a GROUP BY",
       "INSERT INTO pairs SELECT DISTINCT auction, n FROM (SELECT auction, COUNT(*) AS n FROM bid GROUP BY auction) AS c;",
       "compile error at line 4, column 35: SELECT DISTINCT over an updating input (GROUP BY at line 4, column 59) is not "
       "supported: its rows can be retracted"},
      {"ORDER BY ... LIMIT over a LEFT JOIN",
       "INSERT INTO pairs SELECT auction, price FROM (SELECT b.auction AS auction, b.price AS price FROM bid AS b "
       "LEFT JOIN person AS p ON b.bidder = p.id) AS j ORDER BY price DESC LIMIT 3;",
       "compile error at line 4, column 26: ORDER BY \u2026 LIMIT over an updating input (LEFT JOIN at line 4, column 54) "
       "is not supported: its rows can be retracted"},
      {"SELECT DISTINCT over an INTERSECT",
       "INSERT INTO pairs SELECT DISTINCT auction, auction AS n FROM (SELECT auction FROM bid INTERSECT SELECT id FROM "
       "person) AS s;",
       "compile error at line 4, column 35: SELECT DISTINCT over an updating input (INTERSECT at line 4, column 70) is not "
       "supported: its rows can be retracted"},
      {"an EXISTS whose outer side is a GROUP BY",
       "INSERT INTO pairs SELECT auction, n FROM (SELECT auction, COUNT(*) AS n FROM bid GROUP BY auction) AS c "
       "WHERE EXISTS (SELECT * FROM person AS p WHERE p.id = c.auction);",
       "compile error at line 4, column 26: EXISTS subquery over an updating input (GROUP BY at line 4, column 50) is "
       "not supported: its rows can be retracted"},
      {"SELECT DISTINCT over a NOT IN",
       "INSERT INTO pairs SELECT DISTINCT auction, price FROM bid WHERE bidder NOT IN (SELECT id FROM person);",
       "compile error at line 4, column 35: SELECT DISTINCT over an updating input (NOT IN subquery at line 4, column "
       "35) is not supported: its rows can be retracted"},
      // A window or a pattern would count a retraction as one more row.
      {"a TUMBLE over a LEFT JOIN",
       "INSERT INTO pairs SELECT auction, COUNT(*) FROM (SELECT b.auction AS auction, b.ts AS ts FROM bid AS b "
       "LEFT JOIN person AS p ON b.bidder = p.id) AS j GROUP BY auction, TUMBLE(ts, INTERVAL '10' SECOND);",
       "compile error at line 4, column 26: TUMBLE over an updating input (LEFT JOIN at line 4, column 57) is not "
       "supported: its rows can be retracted"},
      {"a SESSION over a LEFT JOIN",
       "INSERT INTO pairs SELECT auction, COUNT(*) FROM (SELECT b.auction AS auction, b.ts AS ts FROM bid AS b "
       "LEFT JOIN person AS p ON b.bidder = p.id) AS j GROUP BY auction, SESSION(ts, INTERVAL '10' SECOND);",
       "compile error at line 4, column 26: SESSION over an updating input (LEFT JOIN at line 4, column 57) is not "
       "supported: its rows can be retracted"},
      {"MATCH_RECOGNIZE over a LEFT JOIN",
       std::string(kJoined) + "INSERT INTO pairs SELECT * FROM joined MATCH_RECOGNIZE (PARTITION BY auction ORDER BY "
                              "ts MEASURES LAST(A.price) AS n ONE ROW PER MATCH AFTER MATCH SKIP PAST LAST ROW PATTERN (A) "
                              "DEFINE A AS A.price > 0);",
       "compile error at line 6, column 26: MATCH_RECOGNIZE over an updating input (LEFT JOIN at line 6, column 33) "
       "is not supported: its rows can be retracted"},
      {"an IN over the rows of two tables",
       "INSERT INTO pairs SELECT auction, price FROM bid WHERE bidder IN (SELECT id FROM person);",
       ""},
      {"a top-N over the rows of a table",
       "INSERT INTO pairs SELECT auction, price FROM (SELECT *, ROW_NUMBER() OVER (PARTITION BY auction ORDER BY "
       "price DESC) AS rn FROM bid) AS t WHERE rn <= 2;",
       ""},
      {"ORDER BY ... LIMIT over window aggregates",
       "INSERT INTO pairs SELECT auction, n FROM (SELECT auction, COUNT(*) AS n FROM bid GROUP BY auction, "
       "TUMBLE(ts, INTERVAL '10' SECOND)) AS w ORDER BY n DESC LIMIT 3;",
       ""},
      {"ORDER BY ... LIMIT over an inner join",
       "INSERT INTO pairs SELECT auction, price FROM (SELECT b.auction AS auction, b.price AS price FROM bid AS b "
       "JOIN person AS p ON b.bidder = p.id) AS j ORDER BY price DESC LIMIT 3;",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.query);
    // Only the first line counts, so text after it can change freely. Without a newline, find()
    // gives npos and substr() keeps the whole string; for an accepted query the first line has to
    // be empty, so a warning printed there would fail the case.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.err);
    // The expected message decides the other two values as well: an empty one asks for status 0
    // and one submission, any other for status 1 and none.
    EXPECT_EQ(outcome.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(outcome.submitted, c.err.empty() ? 1u : 0u);
  }
}

// A file sink replaces its file when it opens, and the directory sinks add to
// what the scan lists: an INSERT that reads what it writes would read its own
// output or nothing, and lose the table it read.
TEST(InsertOnlyGuard, AnInsertThatReadsTheFilesItWritesIsRefused) {
  struct Case {
    const char* what;
    std::string query;
    std::string err;
  };
  const std::string copy =
      "CREATE TABLE copy (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT) WITH (connector = 'file', "
      "format = 'json', path = '/x/../bid.jsonl');\n";
  // The two refusals differ in wording: a table that reads itself is named once, while a second
  // table over the same path is reported with its position and the path they share. The last case
  // shows that sharing a path is no error in itself, since copy is only read there and pairs has
  // no file.
  const Case cases[] = {
      {"the table itself",
       "CREATE TABLE b2 (auction BIGINT, bidder BIGINT, price BIGINT, ts BIGINT) WITH (connector = 'file', "
       "format = 'json', path = '/b2.jsonl');\nINSERT INTO b2 SELECT * FROM b2;",
       "compile error at line 5, column 30: INSERT INTO b2 reads the table it writes: its sink would replace or add "
       "to the files the query is reading; write into another table and copy that one back in a second INSERT"},
      {"another table over the same path",
       copy + "INSERT INTO copy SELECT b.auction, b.bidder, b.price, b.ts FROM bid AS b JOIN person AS p ON b.bidder = p.id;",
       "compile error at line 5, column 65: INSERT INTO copy reads table bid at line 5, column 65, whose path "
       "'/bid.jsonl' it writes: its sink would replace or add to the files the query is reading; write into another "
       "table and copy that one back in a second INSERT"},
      {"another file", copy + "INSERT INTO pairs SELECT auction, bidder FROM copy;", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = run(c.query);
    // The message is compared in full, including its advice to go through another table, so a
    // change of wording in the planner has to be repeated in the cases above.
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.err);
    EXPECT_EQ(outcome.submitted, c.err.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace rivul::sql
