#pragma once

// Value-expression programs: the JSON form of a computed SQL value, compiled
// once into an immutable tree of nodes and evaluated per row.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "expr/column_lookup.h"
#include "expr/json_predicate.h"
#include "expr/scalar_function_registry.h"

namespace rivul::operators {

namespace value_expr_detail {

// A built-in function's position in the table of builtin_functions.h; the
// arithmetic ones are named, as the evaluators treat them apart. Udf calls a
// registered function by name.
enum class ValueOp : std::uint8_t { Add = 0, Sub, Mul, Div, Mod, Neg, Udf = 255 };

// Operation parameters that are not arguments.
struct OpExtras {
  std::int32_t scale = 9;       // cast_decimal
  std::int32_t precision = 38;  // cast_decimal
  std::vector<std::pair<std::uint64_t, std::string>> fields;  // make_row: argument index to field name
  std::optional<std::string> field;                           // field_at
  std::int32_t bits = 64;    // cast_int: a narrower integer type; values outside it are null
  std::int32_t length = -1;  // cast_str: the characters kept (VARCHAR(n)); -1 keeps all
};

// A value on the arithmetic path: a plain integer or double held unboxed, or
// any other value, lent by a row or literal or owned here.
struct Operand {
  enum class Kind : std::uint8_t { integer, real, other };
  Kind kind = Kind::other;
  union {
    std::int64_t integer;
    double real;
  };
  const config::JsonValue* ref = nullptr;  // the other value
  std::optional<config::JsonValue> owned;

  Operand() = default;
  Operand(const Operand&) = delete;  // ref may point into owned
  Operand& operator=(const Operand&) = delete;

  void own(config::JsonValue v) {
    kind = Kind::other;
    owned = std::move(v);
    ref = &*owned;
  }
  void set_null() {
    static const config::JsonValue null_value;
    kind = Kind::other;
    ref = &null_value;
  }
  config::JsonValue to_value() &&;
};

class ValueNode {
 public:
  virtual ~ValueNode() = default;
  virtual config::JsonValue eval(const ColumnLookup& lookup) const = 0;
  // The same value as eval, numbers unboxed and cells lent where possible.
  virtual void eval_operand(const ColumnLookup& lookup, Operand& out) const;
};

class ColNode final : public ValueNode {
 public:
  ColumnHandle column;
  explicit ColNode(std::string n) : column(std::move(n)) {}
  config::JsonValue eval(const ColumnLookup& lookup) const override;
  void eval_operand(const ColumnLookup& lookup, Operand& out) const override;
};

class LitNode final : public ValueNode {
 public:
  config::JsonValue value;
  explicit LitNode(config::JsonValue v) : value(std::move(v)) {}
  config::JsonValue eval(const ColumnLookup& lookup) const override;
  void eval_operand(const ColumnLookup& lookup, Operand& out) const override;
};

class OpNode final : public ValueNode {
 public:
  ValueOp op;
  std::string name;  // the op text as written, or the registered function's name
  std::vector<std::unique_ptr<ValueNode>> args;
  OpExtras extras;

  OpNode(ValueOp o, std::string n, std::vector<std::unique_ptr<ValueNode>> a, OpExtras e);
  ~OpNode() override;
  config::JsonValue eval(const ColumnLookup& lookup) const override;
  void eval_operand(const ColumnLookup& lookup, Operand& out) const override;

 private:
  // A registered function, looked up on first use and again only after the
  // registry changed. Every binding lives as long as the node, so a row reads
  // the current one through a plain atomic pointer.
  struct Binding {
    std::uint64_t generation;
    std::optional<ScalarFunctionRegistry::Entry> entry;
    const Binding* previous;
  };
  bool binary_arithmetic() const { return op <= ValueOp::Mod && args.size() == 2; }
  void operand_of(std::size_t i, const ColumnLookup& lookup, Operand& out) const;
  // The arguments that are plain columns, read without a virtual call.
  std::vector<const ColNode*> column_args_;
  config::JsonValue call_registered(const std::vector<config::JsonValue>& values) const;
  mutable std::atomic<const Binding*> binding_{nullptr};
  mutable std::mutex rebind_;
};

class CaseNode final : public ValueNode {
 public:
  struct Branch {
    std::unique_ptr<pred_detail::PredNode> when;
    std::unique_ptr<ValueNode> then;
  };
  std::vector<Branch> branches;
  std::unique_ptr<ValueNode> else_expr;  // may be empty
  config::JsonValue eval(const ColumnLookup& lookup) const override;
};

// A fault of the program, raised when evaluation reaches it.
class ValueThrowNode final : public ValueNode {
 public:
  std::string message;
  explicit ValueThrowNode(std::string m) : message(std::move(m)) {}
  config::JsonValue eval(const ColumnLookup& lookup) const override;
};

// Never throws for a malformed program: each fault becomes a throwing node.
std::unique_ptr<ValueNode> compile_value_expr(const config::JsonValue& program);
// The code of a built-in function's name or alias (exact match).
std::optional<ValueOp> lookup_value_op(std::string_view name);
// Every built-in function name, aliases included, in byte order.
const std::vector<std::string>& value_op_names();

// One operation over evaluated arguments; throws std::runtime_error for wrong
// argument counts, unknown units and fields, and unknown functions.
config::JsonValue eval_value_op(ValueOp op, const std::string& name, std::vector<config::JsonValue>& args,
                                const OpExtras& extras);

// The text form of a cell, used by the string functions and LIKE.
std::string to_text(const config::JsonValue& cell);
// A string as itself (a decimal cell without its tag), anything else as compact JSON.
std::string to_map_key(const config::JsonValue& cell);
// Doubles, integers and decimal cells.
std::optional<double> numeric_as_double(const config::JsonValue& cell);

}  // namespace value_expr_detail

// A compiled program shared by the copies of an operator.
struct CompiledValueExpr {
  std::shared_ptr<const value_expr_detail::ValueNode> root;

  config::JsonValue eval(const ColumnLookup& lookup) const { return root->eval(lookup); }
};

}  // namespace rivul::operators
