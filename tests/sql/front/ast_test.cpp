/*
 * Pins properties of the syntax tree that other code can depend on without the compiler noticing:
 * the position of each node type in its variant, some enum values, default field values and who
 * owns child nodes. Trees are move-only and own their children, so destroying the root releases
 * everything below it.
 */
#include <gtest/gtest.h>

#include "sql/front/ast.h"
#include "support/ast_dump.h"

namespace rivul::sql::ast {
namespace {

TEST(SqlAst, ConstraintKindTexts) {
  EXPECT_EQ(to_string(ColumnConstraintKind::PrimaryKey), "PRIMARY KEY");
  EXPECT_EQ(to_string(ColumnConstraintKind::NotNull), "NOT NULL");
  EXPECT_EQ(to_string(ColumnConstraintKind::References), "REFERENCES");
  EXPECT_EQ(to_string(ColumnConstraintKind::Collate), "COLLATE");
  EXPECT_EQ(to_string(ColumnConstraintKind::Other), "constraint");
  // A value outside the enum must still yield text, the same as for Other.
  EXPECT_EQ(to_string(static_cast<ColumnConstraintKind>(200)), "constraint");
}

// Inserting or reordering an alternative shifts the indexes after it. The sizes fail at compile
// time, the positions when the test runs.
TEST(SqlAst, VariantOrderIsTheNodeKind) {
  static_assert(std::variant_size_v<Expr> == 19);
  static_assert(std::variant_size_v<FromItem> == 7);
  static_assert(std::variant_size_v<Statement> == 15);
  EXPECT_EQ(Expr(std::make_unique<SubLink>()).index(), 14u);
  EXPECT_EQ(Expr(std::make_unique<FieldAccess>()).index(), 18u);
  EXPECT_EQ(FromItem(std::make_unique<VectorSearchClause>()).index(), 6u);
  EXPECT_EQ(Statement(CreateModelStmt{}).index(), 1u);
  EXPECT_EQ(Statement(std::make_unique<ExplainStmt>()).index(), 14u);
  EXPECT_EQ(static_cast<int32_t>(SetOpKind::ExceptAll), 6);
  EXPECT_EQ(static_cast<int32_t>(ArithKind::Neg), 6);
}

TEST(SqlAst, DefaultsAndOwnership) {
  OverClause over;
  EXPECT_EQ(over.frame, FrameKind::Unbounded);
  EXPECT_EQ(over.preceding, 0);

  static_assert(!std::is_copy_constructible_v<Expr>);
  static_assert(!std::is_copy_constructible_v<FromItem>);
  static_assert(std::is_copy_constructible_v<TableRef>);
  static_assert(std::is_copy_constructible_v<TypeName>);

  auto op = std::make_unique<BinaryOp>();
  op->lhs = ColumnRef{{"a"}, false, {}};
  op->rhs = IntLiteral{1, {}};
  Expr source = std::move(op);
  Expr target = std::move(source);
  // A moved-from variant keeps its alternative, but the pointer inside is null, so it must not be
  // dereferenced.
  EXPECT_EQ(std::get<std::unique_ptr<BinaryOp>>(source), nullptr);
  EXPECT_EQ(testing::dump(target), "(= a 1)");

  // An EXPLAIN holds a whole statement; destroying the script frees the tree.
  SelectStmt inner;
  inner.targets.push_back(SelectItem{IntLiteral{1, {}}, std::nullopt, {}});
  auto explain = std::make_unique<ExplainStmt>();
  explain->statement = std::move(inner);
  Script script;
  script.statements.push_back(std::move(explain));
  const auto& held = *std::get<std::unique_ptr<ExplainStmt>>(script.statements[0]);
  // Index 2 is SelectStmt, which shows that the inner statement kept its kind through two moves.
  EXPECT_EQ(held.statement.index(), 2u);
}

}  // namespace
}  // namespace rivul::sql::ast
