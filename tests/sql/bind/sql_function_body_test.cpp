// SQL-bodied functions created from CREATE FUNCTION text, their bodies
// lowered by the binder, and called from bound queries.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/error_of.h"
#include "expr/scalar_function_registry.h"
#include "expr/udf_language_registry.h"
#include "sql/bind/sql_function_language.h"
#include "sql/catalog/type_mapping.h"
#include "sql/front/parse.h"
#include "support/bind_fixture.h"

namespace rivul::sql::testing {
namespace {

using config::JsonValue;
using rivul::testing::error_of;

// Fixture for SQL functions that live in a process-wide registry. The constructor registers the
// SQL language before a test creates anything, and the destructor removes the functions again, so
// a name left by one test cannot be found by the next.
class SqlFunctionBody : public BindFixture {
 protected:
  SqlFunctionBody() { register_sql_language(); }
  ~SqlFunctionBody() override {
    // This list has to name the functions the tests create. A test that adds a new name must add
    // it here too, or that function outlives its test.
    for (const char* name : {"add1", "twice", "g1", "f1", "h1", "diamond", "bad"}) {
      ScalarFunctionRegistry::global().remove(name);
    }
  }

  // Runs one CREATE FUNCTION statement the way the script runner does: the
  // declaration goes to the loader of its language.
  void create(std::string_view sql) {
    // stmt below refers into script, so script must stay a named local for as long as stmt is
    // read. std::get throws if the first statement is not a CREATE FUNCTION.
    const ast::Script script = parse(sql);
    const auto& stmt = std::get<ast::CreateFunctionStmt>(script.statements.at(0));
    UdfLanguageRegistry::FunctionDecl decl;
    decl.name = stmt.name;
    decl.param_names = stmt.param_names;
    for (const auto& type : stmt.param_types) decl.param_types.push_back(sql_type_to_arrow(type));
    decl.return_type = sql_type_to_arrow(stmt.return_type);
    decl.definitions = stmt.definition;
    decl.is_aggregate = stmt.aggregate;
    UdfLanguageRegistry::global().load(stmt.language, decl);
  }
  std::string create_error(std::string_view sql) {
    return error_of([&] { create(sql); });
  }
  JsonValue call(const std::string& name, std::vector<JsonValue> args) {
    // Looks the function up by name and dereferences the result, so the name must have been
    // created before. Arguments are passed by position.
    return ScalarFunctionRegistry::global().lookup(name)->function(args);
  }
};

TEST_F(SqlFunctionBody, BodiesAreLoweredByTheBinderAndCalledFromQueries) {
  create("CREATE FUNCTION add1(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x + 1'");
  EXPECT_EQ(call("add1", {JsonValue(41)}), JsonValue(42));
  // A missing argument reads as null, and null + 1 is null, so the call returns null and does not
  // fail.
  EXPECT_EQ(call("add1", {}), JsonValue());
  // add1 is created first because this body calls it. With a = 2 the first branch gives 'AB' ||
  // 'ab'; with a = 1 the ELSE branch joins add1(1) = 2 as text.
  create("CREATE FUNCTION twice(a BIGINT, s VARCHAR) RETURNS VARCHAR LANGUAGE sql AS "
         "'CASE WHEN a > 1 THEN upper(s) || s ELSE add1(a) || '''' END'");
  EXPECT_EQ(call("twice", {JsonValue(2), JsonValue("ab")}), JsonValue("ABab"));
  EXPECT_EQ(call("twice", {JsonValue(1), JsonValue("ab")}), JsonValue("2"));

  // The bound query keeps a call by name, a "udf" node with the column as argument, and its type
  // comes from RETURNS BIGINT.
  const PlanPtr plan = bind("SELECT add1(v) AS n FROM t");
  const auto& out = dynamic_cast<const LogicalProject&>(*plan).outputs.at(0);
  EXPECT_EQ(out.expr, R"({"args":[{"col":"v"}],"name":"add1","op":"udf"})");
  EXPECT_EQ(out.type->ToString(), "int64");
}

TEST_F(SqlFunctionBody, ClausesBesideTheExpressionAreRefused) {
  for (const std::string body :
       {"x FROM t", "x WHERE x > 1", "DISTINCT x", "x GROUP BY x", "x ORDER BY x", "x LIMIT 1", "x OFFSET 1",
        "x UNION SELECT 1", "x, 2"}) {
    SCOPED_TRACE(body);
    std::string quoted;
    // Doubles each single quote so that a body containing one would survive inside the quoted AS
    // text. The message is still compared with the undoubled body.
    for (char c : body) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    EXPECT_EQ(create_error("CREATE FUNCTION bad(x BIGINT) RETURNS BIGINT LANGUAGE sql AS '" + quoted + "'"),
              "LANGUAGE sql: the body must be a single expression: " + body);
  }
  // Parameters are resolved as columns of a table called __sql_udf_params, which is why an unknown
  // name is reported as a missing column.
  EXPECT_EQ(create_error("CREATE FUNCTION bad(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'y + 1'"),
            "column not found in __sql_udf_params: y");
  EXPECT_EQ(create_error("CREATE FUNCTION bad(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'now()'"),
            "now() is not supported: rivul keeps SQL deterministic; use the event-time column or a windowing TVF");
  // A refused CREATE registers nothing, even after the many attempts above.
  EXPECT_FALSE(ScalarFunctionRegistry::global().lookup("bad"));
}

TEST_F(SqlFunctionBody, CyclesAmongSqlFunctionsAreRefusedAtCreate) {
  create("CREATE FUNCTION g1(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'x + 1'");
  create("CREATE FUNCTION f1(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'g1(x) * 2'");
  // f1 already calls g1, so replacing g1 with a body that calls f1 closes the loop. The message
  // spells out the whole path.
  EXPECT_EQ(create_error("CREATE OR REPLACE FUNCTION g1(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'f1(x) - 1'"),
            "LANGUAGE sql: 'g1' would call itself through g1 -> f1 -> g1 (SQL functions cannot be recursive)");
  EXPECT_EQ(call("g1", {JsonValue(1)}), JsonValue(2));  // the earlier definition stays
  // The check looks at which functions the body names, not at which branch would run, so a
  // recursion that would end at x = 0 is refused as well.
  EXPECT_EQ(create_error("CREATE FUNCTION h1(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'CASE WHEN x > 0 THEN "
                         "h1(x - 1) ELSE 0 END'"),
            "LANGUAGE sql: 'h1' would call itself through h1 -> h1 (SQL functions cannot be recursive)");
  // Reaching one function along two paths is no cycle.
  create("CREATE FUNCTION diamond(x BIGINT) RETURNS BIGINT LANGUAGE sql AS 'f1(x) + g1(x)'");
  // g1(1) = 2 and f1(1) = 2 * 2 = 4, which add up to 6.
  EXPECT_EQ(call("diamond", {JsonValue(1)}), JsonValue(6));
}

}  // namespace
}  // namespace rivul::sql::testing
