/*
 * Checks how parsed CREATE TABLE and CREATE MODEL statements become catalog definitions, without
 * any SQL text: the statements are put together by builder helpers and handed straight to the
 * conversion functions. Table options end up in a property map, from which yes/no questions are
 * answered and the typed primary key list is derived. The table tests also fix which statements
 * are refused, with the message and often the location of the error. Models go through a separate
 * conversion that takes over what tables refuse.
 */
#include "sql/catalog/catalog_objects.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "columnar/type.h"
#include "sql/front/errors.h"
#include "support/catalog_builders.h"

namespace rivul::sql {
namespace {

namespace col = rivul::columnar;
using namespace test_support;

// Shorthand that returns the definition by value; refused statements leave it as an exception,
// which refusal() below catches.
TableDef build(const ast::CreateTableStmt& stmt) { return detail::table_def_from_statement(stmt); }

// The questions are answered from the property text by exact comparison, so "Materialized" with a
// capital is no materialized view. An empty commit_group counts as none.
TEST(TableDefTest, Predicates) {
  EXPECT_TRUE(with_properties("t", {{"view_kind", "materialized"}}).is_materialized_view());
  EXPECT_FALSE(with_properties("t", {{"view_kind", "Materialized"}}).is_materialized_view());
  EXPECT_TRUE(with_properties("t", {{"view_kind", "logical"}}).is_logical_view());
  EXPECT_TRUE(with_properties("t", {{"connector", "lookup"}}).is_lookup());
  EXPECT_FALSE(with_properties("t", {}).is_upsert());
  EXPECT_TRUE(with_properties("t", {{"mode", "upsert"}}).is_upsert());
  EXPECT_FALSE(with_properties("t", {{"commit_group", ""}}).has_commit_group());
  EXPECT_TRUE(with_properties("t", {{"commit_group", "g"}}).has_commit_group());

  // Both spellings of the two-phase-commit guarantee make a transactional sink.
  EXPECT_FALSE(with_properties("t", {}).is_exactly_once());
  EXPECT_TRUE(with_properties("t", {{"delivery_guarantee", "exactly_once"}}).is_exactly_once());
  EXPECT_TRUE(with_properties("t", {{"delivery_guarantee", "exactly_once_two_phase_commit"}})
                  .is_exactly_once());
  // Only the two spellings above count. The atomic-publish guarantee also begins with
  // exactly_once, so a prefix comparison would wrongly accept it.
  EXPECT_FALSE(with_properties("t", {{"delivery_guarantee", "exactly_once_atomic_publish"}})
                   .is_exactly_once());
  EXPECT_FALSE(with_properties("t", {{"delivery_guarantee", "at_least_once"}}).is_exactly_once());
}

// The key list is split at commas, blanks and tabs around a name are trimmed, and empty pieces are
// dropped. Order and duplicates are kept: "\ta ,b,a" gives a, b, a.
TEST(TableDefTest, PrimaryKeyListFromProperty) {
  struct Case {
    const char* text;
    std::vector<std::string> keys;
  } cases[] = {
      {"a", {"a"}}, {" a ", {"a"}}, {"a,, b ,", {"a", "b"}}, {"\ta ,b,a", {"a", "b", "a"}},
      {" , ", {}},  {"", {}},
  };
  for (const auto& c : cases) {
    TableDef t = with_properties("t", {{"primary_key", c.text}});
    detail::lift_typed_fields(t);
    EXPECT_EQ(t.primary_key, c.keys) << c.text;
  }
  // Lifting replaces the typed list and does not add to it, so without the property an earlier
  // value is cleared.
  TableDef none = with_properties("t", {});
  none.primary_key = {"stale"};
  detail::lift_typed_fields(none);
  EXPECT_TRUE(none.primary_key.empty());
}

TEST(CreateTableTest, BuildsColumnsOptionsAndKeys) {
  // The connector option is given twice on purpose: the last one wins. The inline key on a is also
  // written to the properties as primary_key, so both forms of declaration can be read from one
  // place. An explicit NULL is accepted, as it demands nothing of the rows.
  const TableDef built = build(create(
      "t", {column("a", "int4", {ColumnConstraintKind::PrimaryKey, ColumnConstraintKind::Null}),
            column("b", "text")},
      {{"connector", "file"}, {"connector", "kafka"}, {"path", "/x"}}));
  const TableDef* t = &built;
  EXPECT_EQ(t->name, "t");
  ASSERT_EQ(t->columns.size(), 2u);
  EXPECT_TRUE(t->columns[0].type->Equals(col::int32()));
  EXPECT_TRUE(t->columns[1].type->Equals(col::utf8()));
  EXPECT_EQ(t->properties, (PropertyMap{{"connector", "kafka"}, {"path", "/x"}, {"primary_key", "a"}}));
  EXPECT_EQ(t->primary_key, std::vector<std::string>{"a"});

  // An inline key that agrees with the option keeps the option text as written.
  const TableDef u = build(create("u", {column("a", "int4", {ColumnConstraintKind::PrimaryKey})},
                                  {{"primary_key", " a "}}));
  // The property keeps its blanks while the typed list holds the trimmed name; the two are
  // compared after trimming, so " a " agrees with the inline a.
  EXPECT_EQ(u.properties.at("primary_key"), " a ");
  EXPECT_EQ(u.primary_key, std::vector<std::string>{"a"});
}

TEST(CreateTableTest, Refusals) {
  auto e = refusal([&] { build(create("t", {column("a", "int4", {ColumnConstraintKind::NotNull})})); });
  EXPECT_EQ(std::string(e.what()),
            "NOT NULL on column 'a' of table 't' is not supported: rivul does not evaluate per-row "
            "constraints, and silently ignoring one would let a job appear to validate data it "
            "never checks. Enforce it in the source system, or in a WHERE clause / user function "
            "in the pipeline.");
  EXPECT_EQ(e.location(), 40);

  // Inline keys cannot form a composite key. The message gives the option to write instead,
  // already filled in with both column names.
  e = refusal([&] {
    build(create("t", {column("a", "int4", {ColumnConstraintKind::PrimaryKey}),
                                  column("b", "int4", {ColumnConstraintKind::PrimaryKey})}));
  });
  EXPECT_EQ(std::string(e.what()),
            "table 't' declares PRIMARY KEY on more than one column; for a composite key use WITH "
            "(primary_key='a,b')");
  EXPECT_EQ(e.location(), 7);

  // The inline key a is part of a,b but not the same key, and that is enough for a conflict.
  e = refusal([&] {
    build(create("t", {column("a", "int4", {ColumnConstraintKind::PrimaryKey}), column("b")},
                            {{"primary_key", "a,b"}}));
  });
  EXPECT_EQ(std::string(e.what()),
            "table 't' declares conflicting primary keys: inline PRIMARY KEY names 'a' but WITH "
            "(primary_key='a,b') names a different key. Keep one declaration, or make them agree.");

  e = refusal([&] { build(create("t", {column("a", "interval")})); });
  EXPECT_EQ(std::string(e.what()), "SQL type pg_catalog.interval: type not supported");

  // Two separate mistakes in one statement, to show that option problems are gathered and reported
  // together rather than one per attempt.
  e = refusal([&] {
    build(create("t", {column("a")}, {{"mode", "Append"}, {"mod", "x"}}));
  });
  const std::string msg = e.what();
  // At the option the first problem names; these options were written nowhere, so at the table.
  EXPECT_EQ(e.location(), 7);
  // One newline means exactly two problems. This is an ASSERT because the checks below rely on
  // that layout.
  ASSERT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  // Comparing rfind from position 0 with 0 tests for a prefix. The misspelled name comes first
  // although the bad mode value stands earlier in the options.
  EXPECT_EQ(msg.rfind("table 't': unknown option 'mod' looks like a misspelling of 'mode'", 0), 0u);
  EXPECT_NE(msg.find("\ntable 't': option 'mode' has value 'Append'"), std::string::npos);
}


// The same input that a table refuses passes here: a NOT NULL column and the option 'mod' are both
// taken over without complaint. Repeated options still follow the rule that the last one wins, so
// provider is "c".
TEST(CreateModelTest, BuildsWithoutChecks) {
  ast::CreateModelStmt s;
  s.name = "m";
  s.input_columns = {column("x", "float8", {ColumnConstraintKind::NotNull})};
  s.output_columns = {column("y", "float4"), column("z", "text")};
  s.options = {{"provider", "a", {}}, {"mod", "b", {}}, {"provider", "c", {}}};
  ModelDef m = detail::model_def_from_statement(s);
  EXPECT_EQ(m.name, "m");
  ASSERT_EQ(m.input_columns.size(), 1u);
  // The column type is mapped as for tables: float8 becomes a 64-bit float, and text becomes
  // UTF-8.
  EXPECT_TRUE(m.input_columns[0].type->Equals(col::float64()));
  ASSERT_EQ(m.output_columns.size(), 2u);
  EXPECT_TRUE(m.output_columns[1].type->Equals(col::utf8()));
  EXPECT_EQ(m.properties, (PropertyMap{{"mod", "b"}, {"provider", "c"}}));
}

}  // namespace
}  // namespace rivul::sql
