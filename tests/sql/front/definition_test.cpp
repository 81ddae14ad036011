/*
 * Checks how the column and option parts of a CREATE TABLE turn from parser JSON into the
 * translator's own nodes. A SQL text is looked up in the fixture file, the wanted part is cut out
 * of its tree, and the translated node is compared as dumped text. check_cases takes accepted
 * rows, refused rows and the function that makes such a dump from a SQL text. Trees the grammar
 * does not yield are written as JSON and go straight to the translators.
 */
#include <gtest/gtest.h>

#include "sql/front/parse_tree.h"
#include "support/ast_dump.h"
#include "support/cases.h"
#include "support/fixtures.h"

namespace rivul::sql::testing {
namespace {

constexpr std::string_view kDefinitionsFile = "definitions.jsonl";

// Gives a reference into the tree passed in, so the caller has to keep that tree in a variable
// while it uses the list. The key picks the list: "tableElts" holds the columns, "options" the
// WITH entries.
const config::JsonValue::Array& create_list(const config::JsonValue& tree, std::string_view key) {
  return statement_of(tree).at("CreateStmt").at(key).get<config::JsonValue::Array>();
}

// The first column definition of a CREATE TABLE.
std::string first_column(std::string_view sql) {
  auto tree = fixture_tree(kDefinitionsFile, sql);
  return dump(translate_column_def(create_list(tree, "tableElts").at(0).at("ColumnDef")));
}

// Every WITH option of a CREATE TABLE, separated by blanks.
std::string options(std::string_view sql) {
  auto tree = fixture_tree(kDefinitionsFile, sql);
  std::string out;
  // The list is walked as parsed, so order and duplicates survive: WITH (k = 'a', k = 'b') gives
  // "k='a' k='b'".
  for (const auto& option : create_list(tree, "options")) {
    if (!out.empty()) out += ' ';
    out += dump(translate_storage_option(option.at("DefElem")));
  }
  return out;
}

// INT comes out as pg_catalog.int4, with a schema the SQL did not write, while TEXT and my_type
// stay bare. The dump shows array dimensions without their bounds, so TEXT[3][] is text[][]. A
// type modifier must be an integer constant: a column reference, a string and 1.5 are refused.
TEST(SqlDefinitionTranslation, TypeNames) {
  // In a refused row the third string is the piece of SQL at which the error has to point. For a
  // bad modifier that is the type name, NUMERIC, not the modifier.
  check_cases(
      {
          {"CREATE TABLE t (x INT)", "x pg_catalog.int4"},
          {"CREATE TABLE t (x BIGINT)", "x pg_catalog.int8"},
          {"CREATE TABLE t (x DOUBLE PRECISION)", "x pg_catalog.float8"},
          {"CREATE TABLE t (x NUMERIC(10, 2))", "x pg_catalog.numeric(10,2)"},
          {"CREATE TABLE t (x NUMERIC)", "x pg_catalog.numeric"},
          {"CREATE TABLE t (x VARCHAR)", "x pg_catalog.varchar"},
          {"CREATE TABLE t (x VARCHAR(5))", "x pg_catalog.varchar(5)"},
          {"CREATE TABLE t (x TEXT)", "x text"},
          {"CREATE TABLE t (x INT[])", "x pg_catalog.int4[]"},
          {"CREATE TABLE t (x TEXT[3][])", "x text[][]"},
          {"CREATE TABLE t (x TIMESTAMP(3))", "x pg_catalog.timestamp(3)"},
          {"CREATE TABLE t (x my_type)", "x my_type"},
          {"CREATE TABLE t (x s.my_type)", "x s.my_type"},
          {"CREATE TABLE t (x INTERVAL MINUTE)", "x pg_catalog.interval(2048)"},
      },
      {
          {"CREATE TABLE t (x a.b.c)", "multi-level type namespace not supported", "a.b.c"},
          {"CREATE TABLE t (x NUMERIC(p))", "typmod must be A_Const, got ColumnRef", "NUMERIC"},
          {"CREATE TABLE t (x NUMERIC('a'))", "typmod expected integer", "NUMERIC"},
          {"CREATE TABLE t (x NUMERIC(1.5))", "typmod expected integer", "NUMERIC"},
      },
      first_column);
}

// Constraints dump in the order written, as a SQL word and the parser's kind. A kind without a
// word of its own, such as CONSTR_ATTR_DEFERRABLE, falls back to "constraint".
TEST(SqlDefinitionTranslation, ColumnConstraints) {
  check_cases(
      {
          {"CREATE TABLE t (x BIGINT NOT NULL PRIMARY KEY)",
           "x pg_catalog.int8 [NOT NULL CONSTR_NOTNULL] [PRIMARY KEY CONSTR_PRIMARY]"},
          {"CREATE TABLE t (x INT NULL UNIQUE CHECK (x > 0) DEFAULT 1 REFERENCES u (y))",
           "x pg_catalog.int4 [NULL CONSTR_NULL] [UNIQUE CONSTR_UNIQUE] [CHECK CONSTR_CHECK] "
           "[DEFAULT CONSTR_DEFAULT] [REFERENCES CONSTR_FOREIGN]"},
          {"CREATE TABLE t (x INT GENERATED ALWAYS AS (1) STORED)",
           "x pg_catalog.int4 [GENERATED CONSTR_GENERATED]"},
          {"CREATE TABLE t (x INT GENERATED ALWAYS AS IDENTITY)",
           "x pg_catalog.int4 [IDENTITY CONSTR_IDENTITY]"},
          {"CREATE TABLE t (x INT REFERENCES u DEFERRABLE)",
           "x pg_catalog.int4 [REFERENCES CONSTR_FOREIGN] [constraint CONSTR_ATTR_DEFERRABLE]"},
      },
      {
          // A collation would compare the column's text otherwise than the engine does.
          {"CREATE TABLE t (x TEXT COLLATE \"C\")", "COLLATE on column 'x' (text compares byte for byte)", "x TEXT"},
      },
      first_column);

  // Every constraint carries the column definition's location, not its own.
  const std::string sql = "CREATE TABLE t (a INT, x BIGINT NOT NULL PRIMARY KEY)";
  auto tree = fixture_tree(kDefinitionsFile, sql);
  auto column = translate_column_def(create_list(tree, "tableElts").at(1).at("ColumnDef"));
  const auto at = "@" + std::to_string(sql.find("x BIGINT"));
  // The type keeps its own offset, 25, while both constraints and the column share 23, where "x
  // BIGINT" starts.
  EXPECT_EQ(dump(column, true), "x pg_catalog.int8@" + std::to_string(sql.find("BIGINT")) +
                                    " [NOT NULL CONSTR_NOTNULL" + at + "] [PRIMARY KEY CONSTR_PRIMARY" +
                                    at + "]" + at);
}

// Option values are kept as text: true becomes 'true', but numbers and bare words such as json are
// refused, not converted. The dump does not double quotes, so 'it''s' reads as 'it's'.
TEST(SqlDefinitionTranslation, StorageOptions) {
  check_cases(
      {
          {"CREATE TABLE t (x INT) WITH (connector = 'kafka')", "connector='kafka'"},
          {"CREATE TABLE t (x INT) WITH (bounded = true, mode = false)",
           "bounded='true' mode='false'"},
          {"CREATE TABLE t (x INT) WITH (k = 'a', k = 'b')", "k='a' k='b'"},
          {"CREATE TABLE t (x INT) WITH (a.b = 'x')", "b='x'"},
          {"CREATE TABLE t (x INT) WITH (p = 'it''s')", "p='it's'"},
      },
      {
          {"CREATE TABLE t (x INT) WITH (parallelism = 4)", "expected String atom, got Integer"},
          {"CREATE TABLE t (x INT) WITH (ratio = 0.5)", "expected String atom, got Float"},
          {"CREATE TABLE t (x INT) WITH (format = json)", "expected String atom, got TypeName"},
          {"CREATE TABLE t (x INT) WITH (flag)", "CREATE TABLE storage option requires a value",
           "flag"},
      },
      options);
}

// Forms the grammar does not produce, built by hand.
TEST(SqlDefinitionTranslation, MalformedTrees) {
  auto refused = [](auto translate, std::string_view json, std::string_view message, int32_t loc) {
    SCOPED_TRACE(std::string(json));
    try {
      translate(config::parse(json));
      // The checks sit in the catch block, so without this line a tree that was accepted would
      // pass the test.
      ADD_FAILURE() << "translated";
    } catch (const TranslationError& e) {
      EXPECT_EQ(std::string(e.what()), "unsupported SQL construct: " + std::string(message));
      EXPECT_EQ(e.location(), loc);
    }
  };
  auto type = [](const config::JsonValue& v) { translate_type_name(v); };
  auto column = [](const config::JsonValue& v) { translate_column_def(v); };
  auto option = [](const config::JsonValue& v) { translate_storage_option(v); };
  refused(type, R"({"location":4})", "TypeName missing names", 4);
  refused(type, R"({"names":[],"location":4})", "TypeName has empty names", 4);
  // An ival that is present but not a number is refused; it does not count as 0 the way the empty
  // one below does.
  refused(type, R"({"names":[{"String":{"sval":"numeric"}}],"typmods":[{"A_Const":{"ival":{"ival":"x"}}}],"location":4})",
          "typmod expected integer", 4);
  refused(column, R"({"typeName":{"names":[{"String":{"sval":"int4"}}]},"location":2})",
          "ColumnDef missing colname", 2);
  refused(column, R"({"colname":"x","location":2})", "ColumnDef missing typeName", 2);
  refused(option, R"({"arg":{"String":{"sval":"v"}},"location":9})", "DefElem missing defname", 9);

  // A typmod constant without a value is the parser's form of 0; non-object
  // constraint entries and other keys are skipped.
  auto parsed = translate_column_def(config::parse(
      R"({"colname":"x","typeName":{"names":[{"String":{"sval":"numeric"}}],"typmods":[{"A_Const":{"ival":{}}}]},"constraints":[3,{"Other":{}},{"Constraint":{}}]})"));
  // The 3 and the "Other" entry leave no trace, while the empty Constraint stays, with nothing
  // after the blank where its kind would be.
  EXPECT_EQ(dump(parsed), "x numeric(0) [constraint ]");
}

TEST(SqlDefinitionTranslation, FixturesMatchTheInstalledParser) {
  EXPECT_EQ(stale_fixture_cases(kDefinitionsFile), "");
}

}  // namespace
}  // namespace rivul::sql::testing
