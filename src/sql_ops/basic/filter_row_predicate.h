#pragma once

// "filter_row_predicate", the SQL WHERE filter: keeps the rows whose
// predicate is true, drops (and counts) the false and unknown ones. Columnar
// batches are filtered as Arrow columns and stay columnar.

#include <memory>
#include <optional>
#include <string>

#include "columnar/type.h"
#include "json/json.h"
#include "expr/columnar_call_program.h"
#include "expr/columnar_expr_program.h"
#include "expr/json_predicate.h"
#include "expr/predicate_operand_exprs.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {

class ColumnarRowFilterOperator final : public Operator<sql::Row, sql::Row> {
 public:
  ColumnarRowFilterOperator(const config::JsonValue& predicate, std::string name);

  void process(const Input& element, Output& out) override;
  bool supports_columnar() const override { return true; }
  bool process_columnar(const Input& element, Output& out) override;
  std::string name() const override { return name_; }
  bool fuses_into_producer() const override { return true; }
  // How many batch schemas its columnar program was compiled for.
  std::uint64_t schema_compilations() const noexcept { return compilations_; }

 private:
  config::JsonValue predicate_;
  sql_ops::RowPredicate row_predicate_;
  std::string name_;
  // The columnar program of the schema seen last (none: it does not compile).
  std::optional<operators::ColumnarPredicateProgram> program_;
  // Else the program over calls, when the predicate compares their values.
  std::optional<operators::ColumnarCallProgram> calls_;
  std::shared_ptr<columnar::Schema> schema_;
  std::uint64_t compilations_ = 0;
  sql_ops::DroppedCount dropped_;
};

namespace sql_ops {
// Parameter "predicate": the predicate program's JSON text (required).
std::shared_ptr<Operator<sql::Row, sql::Row>> make_filter_row_predicate(const plugin::BuildContext& ctx);
}  // namespace sql_ops

}  // namespace rivul
