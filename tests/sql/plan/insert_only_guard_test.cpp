// The compile-time guard of the constructs that take every row as an
// arrival: a top-N, ORDER BY ... LIMIT, LIMIT, DISTINCT or a semi or anti
// join over an input that retracts rows (an anti join among them) is refused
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

struct Outcome {
  int status = 0;
  std::string err;
  std::size_t submitted = 0;
};

Outcome run(const std::string& query) {
  Catalog catalog;
  ScriptRunOptions options;
  std::ostringstream out;
  std::ostringstream err;
  Outcome outcome;
  outcome.status = run_script(std::string(kTables) + query, catalog, options, ScriptIO{out, err},
                              [&](const cluster::JobGraphSpec&, const std::string&) {
                                ++outcome.submitted;
                                return 0;
                              });
  outcome.err = err.str();
  return outcome;
}

TEST(InsertOnlyGuard, RefusesEachConstructOverAnUpdatingInputAndPlansItOverArrivals) {
  struct Case {
    const char* what;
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
    EXPECT_EQ(outcome.err.substr(0, outcome.err.find('\n')), c.err);
    EXPECT_EQ(outcome.status, c.err.empty() ? 0 : 1);
    EXPECT_EQ(outcome.submitted, c.err.empty() ? 1u : 0u);
  }
}

}  // namespace
}  // namespace rivul::sql
