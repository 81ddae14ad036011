// What a script asks that cannot run is refused when it is compiled, through
// the C interface, where it is written: a call with a wrong number of
// arguments, an interval that does not read, a subquery where no operator
// takes it, and a correlated one.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "common/engine_handle.h"
#include "rivul/rivul.h"

namespace refusals {
namespace {

using rivul::testing::Engine;

// "line L, column C" of the first byte of `marker` in `script`, counted from 1.
std::string place_of(const std::string& script, const std::string& marker) {
  const std::size_t at = script.find(marker);
  EXPECT_NE(at, std::string::npos) << marker;
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < at && i < script.size(); ++i) {
    if (script[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

TEST(Refusals, WhatCannotRunIsRefusedAtItsPlaceWhenTheScriptCompiles) {
  Engine engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const std::string tables =
      "CREATE TABLE t (a BIGINT, b VARCHAR, ts BIGINT) WITH (connector = 'file', format = 'json', path = '/in/t');\n"
      "CREATE TABLE s (c BIGINT, d VARCHAR) WITH (connector = 'file', format = 'json', path = '/in/s');\n"
      "CREATE TABLE o (x BIGINT) WITH (connector = 'blackhole');\n"
      "CREATE TABLE o2 (x BIGINT, y BIGINT) WITH (connector = 'blackhole');\n";
  ASSERT_EQ(rivul_exec(engine.get(), tables.c_str()), 0) << rivul_last_error(engine.get());
  struct Case {
    std::string script;
    std::string marker;   // where the refusal points
    std::string message;  // what it says
  };
  const Case cases[] = {
      {"INSERT INTO o SELECT char_length() FROM t;", "char_length()", "char_length() takes 1 argument, not 0"},
      {"INSERT INTO o SELECT abs(a, a) FROM t;", "abs(", "abs() takes 1 argument, not 2"},
      {"INSERT INTO o SELECT a FROM t WHERE substring(b) = 'x';", "substring(", "substring() takes 2 to 3 arguments, not 1"},
      {"INSERT INTO o SELECT a FROM t\n  WHERE ts > ts - INTERVAL '10 seconds';", "'10 seconds'",
       "unsupported SQL construct: INTERVAL '10 seconds' is not supported: write the unit outside the quotes, as a whole number of one unit "
       "(e.g. INTERVAL '10' SECOND, or MINUTE, HOUR, DAY)"},
      {"INSERT INTO o SELECT a FROM t WHERE a + (SELECT max(c) FROM s) > 3;", "(SELECT max(c)",
       "a scalar subquery is supported only as a whole SELECT item (SELECT (SELECT max(x) FROM s), ... FROM t) or "
       "as one side of a WHERE comparison with a column (WHERE c > (SELECT max(x) FROM s)), not inside an "
       "expression"},
      {"INSERT INTO o SELECT 1 + (SELECT max(c) FROM s) FROM t;", "(SELECT max(c)",
       "a scalar subquery is supported only as a whole SELECT item"},
      {"INSERT INTO o SELECT a FROM t WHERE a > (SELECT max(c) FROM s WHERE s.d = t.b);", "t.b",
       "correlated subqueries are not supported: t.b names a column of the outer query, and a scalar subquery is "
       "computed once for every row; join the tables instead"},
      {"INSERT INTO o SELECT a FROM t WHERE a > (SELECT max(u.a) FROM t u WHERE u.b = t.b);", "t.b",
       "correlated subqueries are not supported: t.b names a column of the outer query"},
      {"INSERT INTO o2 SELECT a, (SELECT max(c) FROM s WHERE s.d = x.b) FROM t x;", "x.b",
       "correlated subqueries are not supported: x.b names a column of the outer query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ASSERT_NE(rivul_exec(engine.get(), c.script.c_str()), 0);
    const std::string error = rivul_last_error(engine.get());
    EXPECT_NE(error.find("at " + place_of(c.script, c.marker) + ": " + c.message), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace refusals
