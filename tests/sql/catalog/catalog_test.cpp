/*
 * Checks the catalog's rules for registering, dropping, altering and renaming in memory, with no
 * persistence directory set. Statements are built by hand, and those for ALTER TABLE and RENAME
 * carry fixed source offsets, so a test can tell whether an error points at one command or at the
 * whole statement. refusal runs a call that must fail and hands back the error for its text and
 * location to be compared. Several tests then look at the catalog again, because a refused
 * statement must leave it unchanged.
 */
#include "sql/catalog/catalog.h"

#include <gtest/gtest.h>

#include "columnar/type.h"
#include "sql/front/errors.h"
#include "support/catalog_builders.h"

namespace rivul::sql {
namespace {

namespace col = rivul::columnar;
using namespace test_support;

TEST(CatalogTest, RegisterRulesAndNameSpaces) {
  Catalog c;
  c.register_table(create("t", {column("a")}));
  EXPECT_EQ(std::string(refusal([&] { c.register_table(create("t", {column("a")})); }).what()),
            "table already exists: t");
  // IF NOT EXISTS returns before the statement is even built.
  auto again = create("t", {column("a", "int4", {ColumnConstraintKind::Check})}, {{"mode", "bad"}});
  // The statement carries a CHECK constraint and the mode 'bad', so the call passes only because
  // the existing name settles it first.
  again.if_not_exists = true;
  c.register_table(again);

  TableDef view = with_properties("v", {{"view_kind", "logical"}});
  ast::SelectStmt q;
  // The limit marks this query, so the lookup below shows that the stored query is the one passed
  // in and not a default one.
  q.limit = 3;
  c.register_logical_view(view, std::move(q));
  EXPECT_EQ(c.get_view_query("v")->limit, 3);
  EXPECT_EQ(std::string(refusal([&] { c.register_logical_view(view, ast::SelectStmt{}); }).what()),
            "object 'v' is already registered");
  EXPECT_EQ(std::string(refusal([&] { c.register_table(view); }).what()), "table already exists: v");

  // Names are checked in one direction: a model may not take the name of a table, but a table may
  // later take the name of a model, as happens with m below.
  ModelDef m;
  m.name = "t";
  EXPECT_EQ(std::string(refusal([&] { c.register_model(m); }).what()),
            "cannot create model 't': a table with that name already exists");
  m.name = "m";
  c.register_model(m);
  EXPECT_EQ(std::string(refusal([&] { c.register_model(m); }).what()), "model already exists: m");
  c.register_table(create("m", {column("a")}));  // tables do not look at models

  FunctionDef f{"f", "python", {"x"}, {"int64"}, "int64", {"return x"}, "", ""};
  c.register_function(f, false);
  c.register_function(FunctionDef{"g", "sql", {}, {}, "", {}, "", "aggregate"}, false);
  EXPECT_EQ(std::string(refusal([&] { c.register_function(f, false); }).what()),
            "function already exists: f");
  f.language = "lua";
  // With true as the last argument the function is replaced, not added again, so f is listed once
  // and has the new language.
  c.register_function(f, true);
  EXPECT_EQ(c.get_function("f")->language, "lua");
  EXPECT_EQ(c.list_functions(), (std::vector<std::string>{"f", "g"}));
  // A logical view is listed among the tables, and the order is that of registration.
  EXPECT_EQ(c.list_tables(), (std::vector<std::string>{"t", "v", "m"}));
  EXPECT_EQ(c.list_models(), std::vector<std::string>{"m"});
}

TEST(CatalogTest, DropsByKind) {
  Catalog c;
  c.register_table(create("t", {column("a")}));
  c.register_table(with_properties("mv", {{"view_kind", "materialized"}}));
  c.register_logical_view(with_properties("v", {{"view_kind", "logical"}}), ast::SelectStmt{});

  EXPECT_EQ(c.drop_object("nope", ast::DropKind::Table), DropOutcome::not_found);
  // The name exists but under another kind, which is reported apart from a missing name. v is a
  // logical view, mv a materialized one and t a base table, and each has its own DropKind.
  EXPECT_EQ(c.drop_object("v", ast::DropKind::Table), DropOutcome::wrong_kind);
  EXPECT_EQ(c.drop_object("mv", ast::DropKind::View), DropOutcome::wrong_kind);
  EXPECT_EQ(c.drop_object("t", ast::DropKind::MaterializedView), DropOutcome::wrong_kind);
  // A value outside the enumeration matches no kind, so it is refused and t stays.
  EXPECT_EQ(c.drop_object("t", static_cast<ast::DropKind>(9)), DropOutcome::wrong_kind);
  // The refused drop of v as a table must leave its query alone. The successful drop below removes
  // both the query and the definition.
  EXPECT_NE(c.get_view_query("v"), nullptr);
  EXPECT_EQ(c.drop_object("v", ast::DropKind::View), DropOutcome::dropped);
  EXPECT_EQ(c.get_view_query("v"), nullptr);
  EXPECT_EQ(c.get_table("v"), nullptr);
  EXPECT_EQ(c.drop_object("mv", ast::DropKind::MaterializedView), DropOutcome::dropped);
  EXPECT_EQ(c.drop_object("t", ast::DropKind::Table), DropOutcome::dropped);
  EXPECT_TRUE(c.list_tables().empty());
  // For a missing name these calls report false and do not throw.
  EXPECT_FALSE(c.drop_table("t"));
  EXPECT_FALSE(c.drop_model("m"));
  EXPECT_FALSE(c.drop_function("f"));
  EXPECT_FALSE(c.merge_table_stats("t", {{"rows", "1"}}));
}

ast::AlterTableCmd add(std::string name, std::string type_name = "int4") {
  ast::AlterTableCmd cmd;
  cmd.kind = ast::AlterTableCmdKind::AddColumn;
  cmd.column = std::move(name);
  cmd.type = type(std::move(type_name));
  // The offsets differ on purpose: 30 for an added column, 31 for a dropped one and 3 for the
  // whole statement. An error's location thus names the command it came from.
  cmd.loc.offset = 30;
  return cmd;
}
ast::AlterTableCmd drop(std::string name, bool if_exists = false) {
  ast::AlterTableCmd cmd;
  cmd.kind = ast::AlterTableCmdKind::DropColumn;
  cmd.column = std::move(name);
  cmd.if_exists = if_exists;
  cmd.loc.offset = 31;
  return cmd;
}
// Also builds RESET commands through the kind argument. The callers then pass empty values, since
// only the key matters there.
ast::AlterTableCmd set(std::vector<std::pair<std::string, std::string>> options,
                       ast::AlterTableCmdKind kind = ast::AlterTableCmdKind::SetOptions) {
  ast::AlterTableCmd cmd;
  cmd.kind = kind;
  for (auto& [k, v] : options) cmd.options.push_back({k, v, {}});
  return cmd;
}
ast::AlterTableStmt alter(std::string table, std::vector<ast::AlterTableCmd> cmds) {
  ast::AlterTableStmt s;
  s.name = std::move(table);
  s.commands = std::move(cmds);
  s.loc.offset = 3;
  return s;
}

TEST(AlterTableTest, CommandsApplyAllOrNothing) {
  Catalog c;
  c.register_table(create("t", {column("a"), column("b", "text")}, {{"event_time_column", "b"}}));

  // Adding x would succeed by itself. Because the drop of y fails after it, x must not stay, so
  // the table still has its two columns, and the location 31 points at the drop.
  auto e = refusal([&] { c.alter_table(alter("t", {add("x"), drop("y")})); });
  EXPECT_EQ(std::string(e.what()), "column 'y' does not exist in 't'");
  EXPECT_EQ(e.location(), 31);
  EXPECT_EQ(c.get_table("t")->columns.size(), 2u);

  EXPECT_EQ(std::string(refusal([&] { c.alter_table(alter("t", {add("a")})); }).what()),
            "column 'a' already exists in 't'");
  EXPECT_EQ(std::string(refusal([&] { c.alter_table(alter("t", {drop("b")})); }).what()),
            "cannot drop column 'b': it is the event-time column");

  auto skip = add("a");
  // On an added column the flag means that an existing one is skipped, and on a dropped column
  // that a missing one is.
  skip.if_exists = true;
  ast::AlterTableCmd retype;
  retype.kind = ast::AlterTableCmdKind::AlterColumnType;
  retype.column = "a";
  retype.type = type("int8");
  // Starting from a and b: adding a is skipped, dropping zz is skipped, c is appended and a
  // becomes int64. That leaves a, b and c.
  c.alter_table(alter("t", {skip, drop("zz", true), add("c", "float8"), retype}));
  const TableDef* t = c.get_table("t");
  ASSERT_EQ(t->columns.size(), 3u);
  EXPECT_EQ(t->columns[0].name, "a");
  EXPECT_TRUE(t->columns[0].type->Equals(col::int64()));
  EXPECT_EQ(t->columns[2].name, "c");

  // Setting the option also refreshes the typed key, and the refused drop below depends on that.
  c.alter_table(alter("t", {set({{"primary_key", "c"}})}));
  EXPECT_EQ(c.get_table("t")->primary_key, std::vector<std::string>{"c"});
  EXPECT_EQ(std::string(refusal([&] { c.alter_table(alter("t", {drop("c")})); }).what()),
            "cannot drop column 'c': it is part of the primary key");
  // Resetting a key that was never set is no error. Resetting primary_key clears the property and
  // the typed key together.
  c.alter_table(alter("t", {set({{"primary_key", ""}, {"nothing", ""}},
                                ast::AlterTableCmdKind::ResetOptions)}));
  EXPECT_TRUE(c.get_table("t")->primary_key.empty());
  EXPECT_FALSE(c.get_table("t")->properties.contains("primary_key"));

  Catalog one;
  one.register_table(create("solo", {column("a")}));
  e = refusal([&] { one.alter_table(alter("solo", {drop("a")})); });
  EXPECT_EQ(std::string(e.what()), "ALTER TABLE would leave 'solo' with no columns");
  // The location is that of the statement, 3, and not 31 of the drop, because the fault lies in
  // the result of the commands taken together.
  EXPECT_EQ(e.location(), 3);
}

TEST(AlterTableTest, SetOptionsAreCheckedLikeCreate) {
  Catalog c;
  c.register_table(create("t", {column("a")}, {{"connector", "kafka"}}));
  auto e = refusal([&] {
    c.alter_table(alter("t", {set({{"mode", "upsrt"}, {"delivery_guarantee", "exactly-once"}})}));
  });
  const std::string msg = e.what();
  // One line break means two lines, so both bad options are reported at once. The
  // delivery_guarantee problem comes first although mode was given first.
  EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << msg;
  EXPECT_EQ(msg.rfind("table 't': delivery_guarantee='exactly-once'", 0), 0u);
  EXPECT_FALSE(c.get_table("t")->properties.contains("mode"));

  // Resetting the connector leaves insert_format on a non-ClickHouse table.
  Catalog ch;
  ch.register_table(create("t", {column("a")}, {{"connector", "clickhouse"}, {"insert_format", "native"}}));
  // The check looks at the options as they would stand after the command, not just at the key it
  // touches. insert_format is not mentioned here, yet it makes the reset fail.
  e = refusal([&] { ch.alter_table(alter("t", {set({{"connector", ""}}, ast::AlterTableCmdKind::ResetOptions)})); });
  EXPECT_NE(std::string(e.what()).find("insert_format applies to connector='clickhouse' only"),
            std::string::npos);
  EXPECT_TRUE(ch.get_table("t")->properties.contains("connector"));

  // With the accepted spellings, 'upsert' and 'exactly_once' with an underscore, the typed queries
  // follow the new options.
  c.alter_table(alter("t", {set({{"mode", "upsert"}, {"delivery_guarantee", "exactly_once"}})}));
  EXPECT_TRUE(c.get_table("t")->is_upsert());
  EXPECT_TRUE(c.get_table("t")->is_exactly_once());
}

TEST(AlterTableTest, MissingTablesAndViews) {
  Catalog c;
  auto missing = alter("nope", {add("x")});
  auto e = refusal([&] { c.alter_table(missing); });
  EXPECT_EQ(std::string(e.what()), "table does not exist: nope");
  EXPECT_EQ(e.location(), 3);
  // The flag covers a missing table only. The materialized view below exists, so it gets an error
  // of its own.
  missing.if_exists = true;
  c.alter_table(missing);

  c.register_table(with_properties("mv", {{"view_kind", "materialized"}}));
  EXPECT_EQ(std::string(refusal([&] { c.alter_table(alter("mv", {add("x")})); }).what()),
            "\"mv\" is not a table (ALTER TABLE applies to base tables only)");
}

ast::RenameStmt rename_column(std::string table, std::string from, std::string to) {
  ast::RenameStmt s;
  s.kind = ast::RenameKind::Column;
  s.name = std::move(table);
  s.column = std::move(from);
  s.new_name = std::move(to);
  s.loc.offset = 5;
  return s;
}
ast::RenameStmt rename_table(std::string from, std::string to) {
  ast::RenameStmt s;
  s.kind = ast::RenameKind::Table;
  s.name = std::move(from);
  s.new_name = std::move(to);
  s.loc.offset = 5;
  return s;
}

TEST(RenameTest, Columns) {
  Catalog c;
  c.register_table(create("t", {column("a"), column("b"), column("c")},
                          {{"primary_key", " a , b "}, {"event_time_column", "a"}}));
  // The new name must reach the properties as well as the column. " a , b " becomes "z,b" since
  // the list is split, trimmed and joined again, and the typed key follows.
  c.rename(rename_column("t", "a", "z"));
  const TableDef* t = c.get_table("t");
  EXPECT_EQ(t->columns[0].name, "z");
  EXPECT_EQ(t->properties.at("primary_key"), "z,b");
  EXPECT_EQ(t->properties.at("event_time_column"), "z");
  EXPECT_EQ(t->primary_key, (std::vector<std::string>{"z", "b"}));

  Catalog d;
  d.register_table(create("t", {column("a"), column("b"), column("c")}, {{"primary_key", " a , b "}}));
  d.rename(rename_column("t", "c", "y"));
  // Column c is not part of the key, yet the rename still rewrites the property without its
  // blanks.
  EXPECT_EQ(d.get_table("t")->properties.at("primary_key"), "a,b");

  // Renaming a column to its own name is accepted, but the column has to exist: the same request
  // for q fails.
  d.rename(rename_column("t", "a", "a"));
  auto e = refusal([&] { d.rename(rename_column("t", "q", "q")); });
  EXPECT_EQ(std::string(e.what()), "column 'q' does not exist in 't'");
  EXPECT_EQ(e.location(), 5);
  EXPECT_EQ(std::string(refusal([&] { d.rename(rename_column("t", "a", "b")); }).what()),
            "column 'b' already exists in 't'");
}

TEST(RenameTest, Tables) {
  Catalog c;
  c.register_table(create("s", {column("a")}));
  c.register_table(create("t", {column("a")}));
  c.register_table(create("u0", {column("a")}));
  c.rename(rename_table("t", "u"));
  // u takes the place of t between s and u0 and is not appended at the end.
  EXPECT_EQ(c.list_tables(), (std::vector<std::string>{"s", "u", "u0"}));
  EXPECT_EQ(c.get_table("t"), nullptr);
  EXPECT_EQ(c.get_table("u")->name, "u");
  // Giving a table its own name is accepted and does not count as a clash with an existing object.
  c.rename(rename_table("u", "u"));
  EXPECT_EQ(std::string(refusal([&] { c.rename(rename_table("u", "s")); }).what()),
            "object 's' already exists");
  EXPECT_EQ(std::string(refusal([&] { c.rename(rename_table("gone", "x")); }).what()),
            "table does not exist: gone");
  auto quiet = rename_table("gone", "x");
  quiet.if_exists = true;
  c.rename(quiet);

  c.register_logical_view(with_properties("v", {{"view_kind", "logical"}}), ast::SelectStmt{});
  EXPECT_EQ(std::string(refusal([&] { c.rename(rename_table("v", "w")); }).what()),
            "\"v\" is not a table (ALTER TABLE RENAME applies to base tables only)");
}

TEST(CatalogTest, MergeStatsKeepsTypedKey) {
  Catalog c;
  c.register_table(create("t", {column("a"), column("b")}, {{"primary_key", "a"}}));
  EXPECT_TRUE(c.merge_table_stats("t", {{"primary_key", "b"}, {"stats.rows", "10"}}));
  EXPECT_EQ(c.get_table("t")->properties.at("stats.rows"), "10");
  // The merge is given a primary_key of "b", but the typed key stays at a. Setting the same
  // property through ALTER TABLE does change it.
  EXPECT_EQ(c.get_table("t")->primary_key, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace rivul::sql
