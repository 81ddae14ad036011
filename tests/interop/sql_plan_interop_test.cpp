// A filter and projection compiled from SQL text over a JSON-lines file
// table, run on the local executor into a file table, gives the rows DuckDB
// (its shared library from tests/interop's npm packages) gives for the same
// query over the same file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/temp_dir.h"
#include "connectors/support/line_kinds.h"
#include "sql/bind/binder.h"
#include "sql/catalog/catalog.h"
#include "sql/front/parse.h"
#include "sql/plan/physical_planner.h"
#include "support/job_graph_runner.h"
#include "support/require_duckdb.h"

namespace rivul {
namespace {

using interop::Table;

// Integers, two-place decimals (some negative), text with multibyte
// characters and quotes, and nulls in every column but the key.
std::string generated_lines(int rows) {
  // Backslashes are doubled so that JSON escapes, not raw quotes or tabs, reach the file. The last
  // literal is split because a hex escape takes every hex digit after it and would swallow the b
  // and e of "ber".
  const char* words[] = {"plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "emoji \xF0\x9F\x8C\x8A",
                         "quote \\\"x\\\"", "tab\\tand\\\\slash", "", "\xC3\x9C" "ber"};
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    // Unsigned arithmetic wraps modulo 2^64, which this linear congruential step relies on. The
    // shift keeps the upper 31 bits, since the low bits of such a generator repeat after short
    // periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  std::string text;
  for (int i = 1; i <= rows; ++i) {
    const std::uint64_t r = next();
    text += "{\"id\":" + std::to_string(i);
    // qty runs from -5 to 35. Here a null is a missing field, while price and name write an
    // explicit null, so both forms are read.
    if (i % 17 != 0) text += ",\"qty\":" + std::to_string(static_cast<std::int64_t>(r % 41) - 5);
    if (i % 13 == 0) {
      text += ",\"price\":null";
    } else {
      const std::int64_t cents = static_cast<std::int64_t>(next() % 500000) - 20000;
      // The sign is written apart from the digits because integer division would lose it: -5 cents
      // gives 0 for the whole part, and has to print as -0.05.
      const std::string sign = cents < 0 ? "-" : "";
      const std::int64_t abs = cents < 0 ? -cents : cents;
      const std::string fraction = std::to_string(abs % 100);
      text += ",\"price\":" + sign + std::to_string(abs / 100) + "." + (fraction.size() == 1 ? "0" : "") + fraction;
    }
    if (i % 11 == 0) {
      text += ",\"name\":null";
    } else {
      text += ",\"name\":\"" + std::string(words[next() % 8]) + " " + std::to_string(i % 97) + "\"";
    }
    text += "}\n";
  }
  return text;
}

TEST(SqlPlanInterop, AFilteredProjectionOverJsonLinesMatchesDuckDb) {
  REQUIRE_DUCKDB(db, error);
  testing::register_line_kinds();

  testing::TempDir dir;
  const std::string in = dir / "in.jsonl";
  const std::string out = dir / "out.jsonl";
  testing::write_file(in, generated_lines(4000));

  sql::Catalog catalog;
  for (const auto& statement :
       sql::parse("CREATE TABLE src (id BIGINT, qty INT, price DECIMAL(10, 2), name VARCHAR) WITH ("
                  "  connector = 'file', format = 'json', path = '" + in + "');"
                  "CREATE TABLE dst (id BIGINT, q BIGINT, price DECIMAL(10, 2), name VARCHAR) WITH ("
                  "  connector = 'file', format = 'json', path = '" + out + "');")
           .statements) {
    // The tables must be in the catalog before the INSERT is bound against it. std::get throws if
    // a statement is anything but a CREATE TABLE.
    catalog.register_table(std::get<sql::ast::CreateTableStmt>(statement));
  }
  // Both engines get this same text. A null price leaves the first part unknown, so such a row
  // passes through the name tests alone.
  const char* where = "(price > 12.50 AND qty <> 7) OR name IS NULL OR name LIKE 'caf%'";
  const sql::ast::Script script =
      sql::parse(std::string("INSERT INTO dst SELECT id, qty * 3 + 1 AS q, price, name FROM src WHERE ") + where);
  const sql::Binder binder(catalog);
  const sql::PlanPtr plan = binder.bind_insert(std::get<sql::ast::InsertStmt>(script.statements.at(0)));
  // The cast to a reference throws std::bad_cast if the plan's root is not a sink.
  const cluster::JobGraphSpec graph = sql::PhysicalPlanner{}.compile(dynamic_cast<const sql::LogicalSink&>(*plan));
  ASSERT_EQ(interop::run_job_graph_locally(graph), std::vector<std::string>{});

  const std::string columns = "id: 'BIGINT', qty: 'INTEGER', price: 'DECIMAL(10,2)', name: 'VARCHAR'";
  const Table expected = db->Query("SELECT id, qty * 3 + 1, CAST(price AS VARCHAR), name FROM read_json('" + in +
                                       "', format='newline_delimited', columns={" + columns + "}) WHERE " + where +
                                       " ORDER BY id",
                                   &error);
  ASSERT_EQ(error, "");
  // The engine's output is read back through DuckDB too, so both sides share one formatting of
  // decimals and text. Ids are unique, so ORDER BY id fixes the order fully.
  const Table ours = db->Query("SELECT id, q, CAST(price AS VARCHAR), name FROM read_json('" + out +
                                   "', format='newline_delimited', columns={id: 'BIGINT', q: 'BIGINT', price: "
                                   "'DECIMAL(10,2)', name: 'VARCHAR'}) ORDER BY id",
                               &error);
  ASSERT_EQ(error, "");
  // Of 4000 rows the filter must keep a fair part and drop some; otherwise two empty or two
  // unfiltered results could agree without testing it.
  ASSERT_GT(expected.size(), 1000u);
  ASSERT_LT(expected.size(), 3900u);
  EXPECT_EQ(ours, expected);
}

}  // namespace
}  // namespace rivul
