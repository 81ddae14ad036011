/*
 * Provides helpers that work across the node kinds of the syntax tree: keywords for column
 * constraints, source offsets, and a walk over expressions. Offsets and the walk both dispatch
 * with std::visit on the alternative a variant holds.
 */
#include "sql/front/ast.h"

#include <type_traits>
#include <variant>

namespace rivul::sql::ast {

std::string_view to_string(ColumnConstraintKind kind) {
  switch (kind) {
    case ColumnConstraintKind::PrimaryKey: return "PRIMARY KEY";
    case ColumnConstraintKind::NotNull: return "NOT NULL";
    case ColumnConstraintKind::Null: return "NULL";
    case ColumnConstraintKind::Unique: return "UNIQUE";
    case ColumnConstraintKind::Check: return "CHECK";
    case ColumnConstraintKind::Default: return "DEFAULT";
    case ColumnConstraintKind::References: return "REFERENCES";
    case ColumnConstraintKind::Generated: return "GENERATED";
    case ColumnConstraintKind::Identity: return "IDENTITY";
    case ColumnConstraintKind::Collate: return "COLLATE";
    default: return "constraint";
  }
}

namespace {

template <typename Variant>
int32_t node_offset(const Variant& node) {
  return std::visit(
      [](const auto& n) -> int32_t {
        // Alternatives held by pointer and those held by value need different access, chosen at
        // compile time. An alternative without a loc in either form does not compile.
        if constexpr (requires { n->loc; }) {
          return n->loc.offset;
        } else {
          return n.loc.offset;
        }
      },
      node);
}

}  // namespace

int32_t offset_of(const Expr& expr) { return node_offset(expr); }
int32_t offset_of(const FromItem& item) { return node_offset(item); }

void visit(const Expr& expr, const std::function<bool(const Expr&)>& visitor) {
  // The visitor sees a node before its children. Returning false skips only what lies below that
  // node; its siblings are still visited. For a + f(b) the order is the sum, a, the call, b, and
  // false at the call leaves out b alone.
  if (!visitor(expr)) return;
  const auto all = [&](const std::vector<Expr>& exprs) {
    for (const auto& e : exprs) visit(e, visitor);
  };
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<BinaryOp>>) {
          visit(node->lhs, visitor);
          visit(node->rhs, visitor);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<LogicalOp>>) {
          all(node->operands);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<NotOp>> ||
                             std::is_same_v<T, std::unique_ptr<IsNullOp>> ||
                             std::is_same_v<T, std::unique_ptr<CastOp>>) {
          visit(node->operand, visitor);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ArithOp>>) {
          all(node->operands);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<FunctionCall>>) {
          all(node->args);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<CaseExpr>>) {
          for (const auto& b : node->branches) {
            visit(b.when, visitor);
            visit(b.then, visitor);
          }
          if (node->else_result) visit(*node->else_result, visitor);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<SubLink>>) {
          // Only the test expressions are walked. A visitor that needs anything else the node
          // holds must reach it itself.
          if (node->test) visit(*node->test, visitor);
          all(node->test_row);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<ArrayLiteral>>) {
          all(node->elements);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Subscript>>) {
          visit(node->base, visitor);
          visit(node->index, visitor);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<RowConstructor>>) {
          all(node->fields);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<FieldAccess>>) {
          // The chain ends without an else: a node kind not listed counts as a leaf. A new kind
          // with child expressions needs a branch here, or the walk silently passes over them.
          visit(node->base, visitor);
        }
      },
      expr);
}

}  // namespace rivul::sql::ast
