#pragma once

// Input columns a GROUP BY computes itself: the cells of CASE WHEN c THEN x
// END (x a column or an integer literal) that a count reads. The plan hands
// the aggregate the CASE instead of a computed column, so that what crosses
// the exchange in front of it is c's and x's columns rather than one column
// per count. A cell is x where c holds and null elsewhere, as the projection
// gave it. Over a batch the column is x's own values under the validity of
// c and of x, nothing copied; the conditions of several counts are one
// evaluation per batch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/record_batch.h"
#include "expr/columnar_expr_program.h"
#include "expr/json_value_expr.h"
#include "json/json.h"
#include "sql/rows/row.h"

namespace rivul::sql {

class CaseInputs {
 public:
  struct Input {
    std::string column;      // the name the aggregate reads the cells under
    config::JsonValue expr;  // the CASE
  };

  CaseInputs() = default;
  // Throws std::invalid_argument "aggregate input '<column>': input_case must
  // be CASE WHEN <condition> THEN <column or integer> END" for another shape.
  explicit CaseInputs(std::vector<Input> inputs);

  bool empty() const noexcept { return inputs_.empty(); }
  // Sets each computed cell of the row.
  void fill(Row& row) const;
  // The batch with each computed column, in place of a column of its name or
  // after the others; null when one is not computed from the columns (a
  // condition or column of a type they do not take): the caller then reads
  // the batch as rows. With rows listed, the computed cells are those of the
  // listed rows and null at every other row, which the caller reads none of
  // (a part of a batch that other readers share).
  std::shared_ptr<columnar::RecordBatch> with_columns(const std::shared_ptr<columnar::RecordBatch>& rb,
                                                      std::span<const std::int32_t> rows = {});

 private:
  struct Plan {
    std::vector<operators::ColumnarPredicateProgram> conditions;
    std::vector<int> then_field;  // per input: x's field, or -1 for its literal
    std::vector<int> at;          // per input: its field in the output
    std::shared_ptr<columnar::Schema> schema;
  };
  std::optional<Plan> plan_for_(const columnar::Schema& schema) const;
  // n values of the literal, from a buffer kept for it.
  std::shared_ptr<columnar::Buffer> literal_values_(std::size_t input, std::int64_t n);

  std::vector<Input> inputs_;
  std::vector<operators::CompiledValueExpr> programs_;
  // The distinct conditions, and each input's among them.
  std::vector<config::JsonValue> conditions_;
  std::vector<std::size_t> condition_of_;
  std::vector<std::string> then_column_;  // empty for a literal
  std::vector<std::int64_t> literal_;
  std::vector<std::shared_ptr<columnar::Buffer>> literal_buffers_;
  std::shared_ptr<columnar::Schema> schema_;  // the last batch's, which plan_ is for
  std::optional<Plan> plan_;
};

}  // namespace rivul::sql
