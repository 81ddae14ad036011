#pragma once

// The SQL syntax tree: plain value types built by translating the parser's
// tree and read by the catalog, the binder and the planner. Nodes own their
// children; nothing is shared and there are no parent links.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace rivul::sql::ast {

// Byte offset of a construct in the script text as written (-1 where the
// parser had none, 0 where the tree carries none).
struct Loc {
  int32_t offset = 0;
};

// ---------------------------------------------------------------- expressions

struct ColumnRef {
  std::vector<std::string> names;
  bool star = false;
  Loc loc;
};

struct IntLiteral {
  int64_t value = 0;
  Loc loc;
};

struct FloatLiteral {
  double value = 0.0;
  std::string text;  // as written, for exact decimal or 64-bit readings
  Loc loc;
};

struct StringLiteral {
  std::string value;
  Loc loc;
};

struct BoolLiteral {
  bool value = false;
  Loc loc;
};

struct NullLiteral {
  Loc loc;
};

struct BinaryOp;
struct LogicalOp;
struct NotOp;
struct IsNullOp;
struct ArithOp;
struct FunctionCall;
struct CastOp;
struct CaseExpr;
struct SubLink;
struct ArrayLiteral;
struct Subscript;
struct RowConstructor;
struct FieldAccess;

// The alternative index is the node kind consumers switch on; keep the order.
using Expr = std::variant<ColumnRef, IntLiteral, FloatLiteral, StringLiteral, BoolLiteral,
                          NullLiteral, std::unique_ptr<BinaryOp>, std::unique_ptr<LogicalOp>,
                          std::unique_ptr<NotOp>, std::unique_ptr<IsNullOp>,
                          std::unique_ptr<ArithOp>, std::unique_ptr<FunctionCall>,
                          std::unique_ptr<CastOp>, std::unique_ptr<CaseExpr>,
                          std::unique_ptr<SubLink>, std::unique_ptr<ArrayLiteral>,
                          std::unique_ptr<Subscript>, std::unique_ptr<RowConstructor>,
                          std::unique_ptr<FieldAccess>>;

enum class CompareKind : int32_t { Eq = 0, NotEq = 1, Lt = 2, LtEq = 3, Gt = 4, GtEq = 5 };
enum class LogicalKind : int32_t { And = 0, Or = 1 };
enum class ArithKind : int32_t { Add = 0, Sub = 1, Mul = 2, Div = 3, Mod = 4, Concat = 5, Neg = 6 };
enum class FrameKind : int32_t { Unbounded = 0, Rows = 1, Range = 2 };
enum class SubLinkKind : int32_t { In = 0, NotIn = 1, Exists = 2, Scalar = 3 };

struct SortItem {
  Expr expr;
  bool descending = false;
  Loc loc;
};

struct BinaryOp {
  CompareKind op = CompareKind::Eq;
  Expr lhs;
  Expr rhs;
  Loc loc;
};

struct LogicalOp {
  LogicalKind op = LogicalKind::And;
  std::vector<Expr> operands;
  Loc loc;
};

struct NotOp {
  Expr operand;
  Loc loc;
};

struct IsNullOp {
  Expr operand;
  bool negated = false;
  Loc loc;
};

struct ArithOp {
  ArithKind op = ArithKind::Add;
  std::vector<Expr> operands;  // two, or one for Neg
  Loc loc;
};

struct OverClause {
  std::vector<Expr> partition_by;
  std::vector<SortItem> order_by;
  FrameKind frame = FrameKind::Unbounded;
  int64_t preceding = 0;  // rows for Rows; as written (or milliseconds) for Range
  Loc loc;
};

struct FunctionCall {
  std::string name;  // lower case, no schema
  std::vector<Expr> args;
  std::unique_ptr<OverClause> over;
  bool distinct = false;
  Loc loc;
};

struct CastOp {
  Expr operand;
  std::string target;              // "int", "float", "decimal", "str" or "bool"
  // "decimal": precision and scale; "int": 16 or 32 for a narrow integer
  // type (none for BIGINT); "str": the length of VARCHAR(n).
  std::vector<int32_t> modifiers;
  Loc loc;
};

struct CaseBranch {
  Expr when;
  Expr then;
  Loc loc;
};

struct CaseExpr {
  std::vector<CaseBranch> branches;
  std::optional<Expr> else_result;
  Loc loc;
};

struct SelectStmt;

struct SubLink {
  SubLinkKind kind = SubLinkKind::In;
  std::optional<Expr> test;
  std::vector<Expr> test_row;
  std::unique_ptr<SelectStmt> subquery;
  Loc loc;
};

struct ArrayLiteral {
  std::vector<Expr> elements;
  Loc loc;
};

struct Subscript {
  Expr base;
  Expr index;
  Loc loc;
};

struct RowConstructor {
  std::vector<Expr> fields;
  std::vector<std::optional<std::string>> names;  // as long as fields
  Loc loc;
};

struct FieldAccess {
  Expr base;
  std::string field;
  Loc loc;
};

// ----------------------------------------------------------------- type names

struct TypeName {
  std::string schema;
  std::string name;
  std::vector<int32_t> modifiers;
  int32_t array_dims = 0;
  std::vector<TypeName> type_args;       // ROW fields, MAP key and value, MULTISET element
  std::vector<std::string> field_names;  // ROW field names
  Loc loc;
};

// ----------------------------------------------------------------- FROM items

struct TableRef {
  std::string name;
  std::optional<std::string> schema;
  std::optional<std::string> alias;
  Loc loc;
};

struct JoinClause;
struct SubqueryItem;
struct MatchRecognizeClause;
struct ProcessTableFunctionClause;
struct MlPredictClause;
struct VectorSearchClause;

using FromItem =
    std::variant<TableRef, std::unique_ptr<JoinClause>, std::unique_ptr<SubqueryItem>,
                 std::unique_ptr<MatchRecognizeClause>,
                 std::unique_ptr<ProcessTableFunctionClause>, std::unique_ptr<MlPredictClause>,
                 std::unique_ptr<VectorSearchClause>>;

enum class JoinKind : int32_t { Inner = 0, Left = 1, Right = 2, Full = 3 };

struct JoinClause {
  JoinKind kind = JoinKind::Inner;
  FromItem left;
  FromItem right;
  std::optional<Expr> on;
  Loc loc;
};

struct SubqueryItem {
  std::unique_ptr<SelectStmt> query;
  std::string alias;
  Loc loc;
};

// ------------------------------------------------------- statement components

enum class ColumnConstraintKind : uint8_t {
  PrimaryKey = 0,
  NotNull = 1,
  Null = 2,
  Unique = 3,
  Check = 4,
  Default = 5,
  References = 6,
  Generated = 7,
  Identity = 8,
  Collate = 9,
  Other = 10,
};

std::string_view to_string(ColumnConstraintKind kind);

struct ColumnConstraint {
  ColumnConstraintKind kind = ColumnConstraintKind::PrimaryKey;
  std::string contype;  // the parser's constraint type name, e.g. "CONSTR_NOTNULL"
  Loc loc;              // of the owning column definition
};

struct ColumnDef {
  std::string name;
  TypeName type;
  std::vector<ColumnConstraint> constraints;
  Loc loc;
};

// One WITH, SET or RESET option; a RESET option has an empty value.
struct StorageOption {
  std::string key;
  std::string value;
  Loc loc;
};

struct SelectItem {
  Expr expr;
  std::optional<std::string> alias;
  Loc loc;
};

struct CommonTableExpr {
  std::string name;
  std::unique_ptr<SelectStmt> query;
  Loc loc;
};

enum class SetOpKind : int32_t {
  None = 0,
  UnionAll = 1,
  Union = 2,
  Intersect = 3,
  IntersectAll = 4,
  Except = 5,
  ExceptAll = 6,
};

// One query block, or one set operation over two blocks (then only set_op,
// left, right, ctes and loc are filled).
struct SelectStmt {
  std::vector<SelectItem> targets;
  std::vector<TableRef> tables;  // copies of the plain table references of from
  std::vector<FromItem> from;
  std::optional<Expr> where;
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  bool distinct = false;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  SetOpKind set_op = SetOpKind::None;
  std::unique_ptr<SelectStmt> left;
  std::unique_ptr<SelectStmt> right;
  std::vector<CommonTableExpr> ctes;
  std::vector<SortItem> order_by;
  Loc loc;
};

// ------------------------------------------------ clauses lifted before parsing

struct PatternVar {
  std::string name;
  int32_t min = 0;
  int32_t max = 0;  // -1: unbounded
};

struct MrDefine {
  std::string variable;
  std::string predicate;
};

struct MatchRecognizeClause {
  TableRef source;
  std::vector<std::string> partition_by;
  std::string order_by;
  std::vector<std::pair<std::string, std::string>> measures;  // (expression, alias)
  std::vector<PatternVar> pattern;
  std::vector<MrDefine> defines;
  bool all_rows_per_match = false;
  std::optional<std::string> alias;
  Loc loc;
};

struct ProcessTableFunctionClause {
  std::string function;
  TableRef table;
  std::vector<std::string> partition_by;
  std::string order_by;
  std::vector<std::string> args;
  std::optional<std::string> alias;
  Loc loc;
};

struct MlPredictClause {
  TableRef table;
  std::string model;
  std::vector<std::string> columns;
  std::optional<std::string> alias;
  Loc loc;
};

struct VectorSearchClause {
  TableRef table;
  std::string query_column;
  std::string vector_table;
  std::string index_column;
  int64_t top_k = 0;
  std::vector<StorageOption> options;
  std::optional<std::string> alias;
  Loc loc;
};

// ----------------------------------------------------------------- statements

struct CreateTableStmt {
  std::string name;
  std::optional<std::string> schema;
  std::vector<ColumnDef> columns;
  std::vector<StorageOption> options;
  bool if_not_exists = false;
  Loc loc;
};

struct CreateModelStmt {
  std::string name;
  std::optional<std::string> schema;
  std::vector<ColumnDef> input_columns;
  std::vector<ColumnDef> output_columns;
  std::vector<StorageOption> options;
  bool if_not_exists = false;
  Loc loc;
};

struct InsertStmt {
  TableRef target;
  SelectStmt source;
  std::vector<std::string> columns;
  Loc loc;
};

enum class DropKind : int32_t { Table = 0, MaterializedView = 1, View = 2 };

struct DropTableStmt {
  std::vector<std::string> names;
  bool if_exists = false;
  DropKind kind = DropKind::Table;
  Loc loc;
};

struct ShowTablesStmt {
  Loc loc;
};

struct CreateMaterializedViewStmt {
  std::string name;
  std::optional<std::string> schema;
  SelectStmt query;
  std::vector<StorageOption> options;
  Loc loc;
};

struct RefreshMatViewStmt {
  std::string name;
  std::optional<std::string> schema;
  Loc loc;
};

struct CreateViewStmt {
  std::string name;
  std::optional<std::string> schema;
  SelectStmt query;
  std::vector<std::string> column_aliases;
  bool or_replace = false;
  Loc loc;
};

// Scalar functions and aggregates alike.
struct CreateFunctionStmt {
  std::string name;
  std::vector<std::string> param_names;
  std::vector<TypeName> param_types;
  TypeName return_type;
  std::string language;
  std::vector<std::string> definition;
  bool or_replace = false;
  bool aggregate = false;
  Loc loc;
};

struct DropFunctionStmt {
  std::vector<std::string> names;
  bool if_exists = false;
  Loc loc;
};

enum class AlterTableCmdKind : int32_t {
  AddColumn = 0,
  DropColumn = 1,
  AlterColumnType = 2,
  SetOptions = 3,
  ResetOptions = 4,
};

struct AlterTableCmd {
  AlterTableCmdKind kind = AlterTableCmdKind::AddColumn;
  std::string column;
  TypeName type;
  bool if_exists = false;
  std::vector<StorageOption> options;
  Loc loc;
};

struct AlterTableStmt {
  std::string name;
  std::optional<std::string> schema;
  std::vector<AlterTableCmd> commands;
  bool if_exists = false;
  Loc loc;
};

enum class RenameKind : int32_t { Table = 0, Column = 1 };

struct RenameStmt {
  RenameKind kind = RenameKind::Table;
  std::string name;
  std::optional<std::string> schema;
  std::string column;
  std::string new_name;
  bool if_exists = false;
  Loc loc;
};

struct AnalyzeStmt {
  std::string table;
  std::vector<std::string> columns;
  Loc loc;
};

struct ExplainStmt;

// The alternative index is the statement kind consumers switch on; keep the order.
using Statement =
    std::variant<CreateTableStmt, CreateModelStmt, SelectStmt, InsertStmt, DropTableStmt,
                 ShowTablesStmt, CreateMaterializedViewStmt, RefreshMatViewStmt, CreateViewStmt,
                 CreateFunctionStmt, DropFunctionStmt, AlterTableStmt, RenameStmt, AnalyzeStmt,
                 std::unique_ptr<ExplainStmt>>;

struct ExplainStmt {
  Statement statement;
  Loc loc;
};

struct Script {
  std::vector<Statement> statements;
  // Where each statement's text begins (the byte after the ';' before it, or
  // 0), in the text as written.
  std::vector<int32_t> statement_offsets;
  bool allow_unbounded_state = false;
};

// Calls visitor on expr and, for each node on which it returns true, on that
// node's child expressions in source order. Subqueries and OVER clauses are
// not entered (the tested operands of a subquery predicate are).
void visit(const Expr& expr, const std::function<bool(const Expr&)>& visitor);

// Where an expression or a FROM item is written: its node's Loc offset.
int32_t offset_of(const Expr& expr);
int32_t offset_of(const FromItem& item);

}  // namespace rivul::sql::ast
