#pragma once

// Predicates and arithmetic evaluated over whole Arrow columns of a typed row
// batch. Each program covers the common shapes only; a program that does not
// compile, or gives up on a batch, leaves the batch to the row-wise programs,
// which give the same answers.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/array.h"
#include "columnar/decimal.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "expr/builtin_functions.h"
#include "json/json.h"

namespace rivul::operators {

// The position of the batch field that a row column of this name reads from
// (the last field after the event time with exactly that name, as the rows of
// the batch hold the later one), or -1. `__source_partition` is never a row
// column, and neither is a synthetic operand name.
int row_field_index(const columnar::Schema& schema, std::string_view name);

class ColumnarPredicateProgram {
 public:
  enum class Kind : std::uint8_t {
    compare = 0,
    is_null = 1,
    is_not_null = 2,
    and_ = 3,
    or_ = 4,
    not_ = 5,
    compare_columns = 6
  };
  enum class LiteralKind : std::uint8_t { number = 0, decimal = 1, string = 2, boolean = 3 };
  enum class Op : std::uint8_t { eq = 0, ne = 1, lt = 2, le = 3, gt = 4, ge = 5 };

  struct Node {
    Kind kind = Kind::compare;
    int column = -1;
    // compare_columns: the column on the right, of the left one's type.
    int rhs_column = -1;
    columnar::Type::type type = columnar::Type::NA;
    LiteralKind literal_kind = LiteralKind::number;
    Op op = Op::eq;
    double number = 0;
    // An integer literal against an integer column compares exactly.
    std::optional<std::int64_t> integer;
    columnar::Decimal128 decimal;
    std::int32_t decimal_scale = 0;
    std::string string;
    bool boolean = false;
    std::int32_t column_scale = 0;
    std::vector<int> children;
  };

  // Per row: the truth value and whether it is known (0: unknown).
  struct TriVec {
    std::vector<std::uint8_t> value;
    std::vector<std::uint8_t> known;

    std::size_t rows() const noexcept { return std::max(value.capacity(), known.capacity()); }
    void clear() noexcept {
      value.clear();
      known.clear();
    }
  };

  // Present only when every node compiles against the schema.
  static std::optional<ColumnarPredicateProgram> compile(const config::JsonValue& predicate,
                                                         const columnar::Schema& schema);
  // The selection mask (boolean, no nulls, true where the predicate is true)
  // and the number of selected rows; nothing when the program gives up on the
  // batch (a utf8 column holding a decimal cell) or an allocation fails.
  // With rows listed (each a row of the batch), over those only: the mask is
  // of all the batch's rows, false where a row is not listed, and the count
  // is of the listed rows selected. A reader of a part of a shared batch
  // pays for its own rows.
  std::optional<std::pair<std::shared_ptr<columnar::Array>, std::int64_t>> evaluate(
      const columnar::RecordBatch& rb, std::span<const std::int32_t> rows = {}) const;

  // Appends the nodes of predicate; the position of its root, or -1 when it
  // does not compile.
  int compile_node_(const config::JsonValue& predicate, const columnar::Schema& schema);

  std::vector<Node> nodes;
  int root = -1;

 private:
  // Row i of `out` is batch row i, or rows[i] when rows are listed.
  bool eval_(int node, const columnar::RecordBatch& rb, std::span<const std::int32_t> rows, TriVec& out) const;
};

class ColumnarValueProgram {
 public:
  enum class Kind : std::uint8_t { column = 0, literal = 1, call = 2 };

  struct Node {
    Kind kind = Kind::column;
    int column = -1;
    columnar::Type::type type = columnar::Type::NA;
    double literal = 0;
    std::int64_t integer_literal = 0;
    bool integer = false;
    // A call: the built-in function's kernel over its children's columns.
    const value_expr_detail::ColumnarKernel* kernel = nullptr;
    std::vector<int> children;
    // An exact decimal: its values are unscaled at `scale`, of the type the
    // binder gives the expression (a decimal literal's value in decimal_literal).
    bool decimal = false;
    std::int32_t scale = 0;
    std::shared_ptr<columnar::DataType> decimal_type;
    __int128 decimal_literal = 0;
  };

  // Values of one node over a batch: borrowed from a float64 column, one
  // literal for every row, or computed into a buffer of its own; validity as
  // a bitmap of the batch's rows (null: every value is valid), borrowed from
  // a column or made for the node.
  struct DVec {
    const double* values = nullptr;
    bool scalar = false;
    double scalar_value = 0;
    std::shared_ptr<columnar::Buffer> storage;  // owned values, reusable by the parent node
    std::shared_ptr<columnar::Buffer> valid;
  };

  // Appends the nodes of expr; the position of its root, or -1 when it does
  // not compile. Calls of built-in functions with a columnar kernel over
  // int32, int64, float32, float64 and decimal columns and number literals
  // compile: in decimals (exact, null past 38 digits) when an operand is a
  // decimal and every other one an integer, in integers (exact, null where
  // the function has no value) when every operand is an integer and the
  // function keeps integers, else in doubles; an integer operation below a
  // double one, and a decimal beside a double, do not compile.
  int compile_node_(const config::JsonValue& expr, const columnar::Schema& schema);
  static std::optional<ColumnarValueProgram> compile(const config::JsonValue& expr, const columnar::Schema& schema);
  // Whether the root's values are integers.
  bool integer_result() const noexcept { return root >= 0 && nodes[std::size_t(root)].integer; }
  // The type of the root's values: int64, a decimal or float64.
  std::shared_ptr<columnar::DataType> result_type() const;
  // The root's values (null where a value is null), an array of
  // result_type(); null when an allocation fails.
  std::shared_ptr<columnar::Array> evaluate(const columnar::RecordBatch& rb) const;

  std::vector<Node> nodes;
  int root = -1;

 private:
  // Values of an integer node, and which are valid (empty: every one).
  struct IVec {
    std::vector<std::int64_t> values;
    std::vector<std::uint8_t> valid;

    std::size_t rows() const noexcept { return std::max(values.capacity(), valid.capacity()); }
    void clear() noexcept {
      values.clear();
      valid.clear();
    }
  };

  // Values of an exact node, unscaled at its scale: borrowed from a decimal
  // or int64 column, one for every row, or computed; which are valid (empty:
  // every one).
  struct XVec {
    std::vector<__int128> values;
    const __int128* wide = nullptr;
    const std::int64_t* integers = nullptr;
    bool scalar = false;
    __int128 scalar_value = 0;
    std::int32_t scale = 0;
    std::vector<std::uint8_t> valid;
  };

  // Types a call with a decimal operand as the binder does; false when it
  // has no columnar form.
  bool decimal_call(const value_expr_detail::BuiltinFunction& function, Node& node) const;
  bool eval_(int node, const columnar::RecordBatch& rb, DVec& out) const;
  bool eval_integer_(int node, const columnar::RecordBatch& rb, IVec& out) const;
  // Computes a call into dst when given, else into out.values.
  bool eval_decimal_(int node, const columnar::RecordBatch& rb, XVec& out, __int128* dst) const;
  std::shared_ptr<columnar::Array> evaluate_integer_(const columnar::RecordBatch& rb) const;
  std::shared_ptr<columnar::Array> evaluate_decimal_(const columnar::RecordBatch& rb) const;
};

// One operand of a choice over 64-bit cells (int64 or double): a column's
// values with their validity, or a constant, valid or null.
struct ChoiceOperand {
  const columnar::ArrayData* column = nullptr;  // null: the constant
  std::uint64_t constant = 0;
  bool constant_valid = false;
};

// Row i takes operands[k] for the first k whose condition (a boolean array;
// its values, not its validity) holds, else operands.back(); a null's slot
// holds zero. Null when an allocation fails.
std::shared_ptr<columnar::Array> choose_cells(std::shared_ptr<columnar::DataType> type, std::int64_t n,
                                              const std::vector<const columnar::ArrayData*>& conditions,
                                              const std::vector<ChoiceOperand>& operands);

// A CASE whose branches test predicates of ColumnarPredicateProgram and give
// integer literals, with an integer literal or nothing (null) otherwise:
// int64 values over whole columns, as the row-wise CASE gives them.
class ColumnarCaseProgram {
 public:
  static std::optional<ColumnarCaseProgram> compile(const config::JsonValue& expr, const columnar::Schema& schema);
  std::shared_ptr<columnar::DataType> result_type() const { return columnar::int64(); }
  // Null when a predicate gives up on the batch or an allocation fails.
  std::shared_ptr<columnar::Array> evaluate(const columnar::RecordBatch& rb) const;

 private:
  std::vector<ColumnarPredicateProgram> whens_;
  std::vector<std::int64_t> thens_;
  std::optional<std::int64_t> else_;
};

// DATE_FORMAT of an int64 or millisecond timestamp column with a literal
// pattern: utf8 values, as the row-wise call gives them.
class ColumnarDateFormatProgram {
 public:
  static std::optional<ColumnarDateFormatProgram> compile(const config::JsonValue& expr,
                                                          const columnar::Schema& schema);
  std::shared_ptr<columnar::DataType> result_type() const { return columnar::utf8(); }
  std::shared_ptr<columnar::Array> evaluate(const columnar::RecordBatch& rb) const;

 private:
  int column_ = -1;
  std::string pattern_;
  // The longest of a day, an hour, a minute and a second that the pattern
  // writes alike from its first to its last millisecond (1: none).
  std::int64_t unit_ms_ = 1;
};

}  // namespace rivul::operators
