#pragma once

// Values of any type over whole Arrow columns: calls of the built-in
// functions that have a kernel over whole columns (texts and times), CASE
// over predicates, calls of SQL functions (their bodies compiled in place of
// the call), with the arithmetic and the predicates of the programs of
// columnar_expr_program.h above and below them. A value one step needs from
// another call is computed first into a column of its own beside the batch's,
// which the arithmetic and predicate programs then read like any other. A
// program that does not compile, or gives up on a batch, leaves the batch to
// the row-wise programs, which give the same answers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "expr/builtin_functions.h"
#include "expr/columnar_expr_program.h"
#include "json/json.h"

namespace rivul::operators {

class ColumnarCallProgram {
 public:
  // A value expression.
  static std::optional<ColumnarCallProgram> compile(const config::JsonValue& expr, const columnar::Schema& schema);
  // A predicate whose comparisons may take value expressions as operands
  // ("col_expr"); its values are a boolean array without nulls, true where
  // the predicate is true.
  static std::optional<ColumnarCallProgram> compile_predicate(const config::JsonValue& predicate,
                                                              const columnar::Schema& schema);

  std::shared_ptr<columnar::DataType> result_type() const { return fields_.back()->type(); }
  // Null when a step gives up on the batch or an allocation fails.
  std::shared_ptr<columnar::Array> evaluate(const columnar::RecordBatch& rb) const;
  // A SQL function was registered or removed since the program took a body
  // in: it must be compiled again.
  bool stale() const noexcept;

 private:
  // An argument: a column of the working batch, or a literal.
  struct Operand {
    int column = -1;
    config::JsonValue literal;

    bool operator==(const Operand&) const = default;
  };
  enum class Kind : std::uint8_t { numeric, condition, call, choice };
  struct Step {
    Kind kind = Kind::numeric;
    // The working batch a numeric or condition step reads: the input's
    // fields and those of the steps before it.
    std::shared_ptr<columnar::Schema> schema;
    std::optional<ColumnarValueProgram> numeric;
    std::optional<ColumnarPredicateProgram> condition;
    // What a numeric or condition step compiled: it reads the input's
    // columns and the steps' by name, so equal sources give equal values.
    config::JsonValue source;
    const value_expr_detail::ColumnarKernel* kernel = nullptr;
    // A call's arguments; a choice's branch values, then its ELSE when it
    // has one.
    std::vector<Operand> args;
    std::vector<int> whens;  // a choice's condition columns
  };

  ColumnarCallProgram(const config::JsonValue& json, const columnar::Schema& schema);
  std::optional<Operand> value_(const config::JsonValue& expr, int depth);
  std::optional<Operand> numeric_(const config::JsonValue& expr, int depth);
  std::optional<Operand> choice_(const config::JsonValue& expr, int depth);
  std::optional<Operand> sql_function_(const config::JsonValue& expr, const std::string& name, int depth);
  int condition_(const config::JsonValue& predicate, int depth);
  bool lift_(config::JsonValue& predicate, int depth);
  int push_(Step step, std::shared_ptr<columnar::DataType> type);
  std::shared_ptr<columnar::Schema> working_schema_() const;
  const std::string& name_of_(int column) const { return fields_[std::size_t(column)]->name(); }
  std::shared_ptr<columnar::Array> choose_(const Step& step, const columnar::ArrayVector& columns,
                                           std::int64_t n) const;

  const columnar::Schema* input_ = nullptr;  // while compiling
  std::string prefix_;                       // of the steps' field names
  columnar::FieldVector fields_;             // the input's, then one per step
  std::vector<Step> steps_;
  std::uint64_t generation_ = 0;  // of the function registry, when a body was taken in
};

}  // namespace rivul::operators
