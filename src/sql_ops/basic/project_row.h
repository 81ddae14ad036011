#pragma once

// "project_row", the SQL projection: each output row holds exactly the named
// outputs (and the input's row kind). On columnar batches a column reference
// passes the input array on, and arithmetic, CASE, DATE_FORMAT with a literal
// pattern, the text and time functions with a kernel over whole columns and
// SQL functions over them run column-wise; a batch with any other output is
// projected row by row.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columnar/type.h"
#include "json/interned_name.h"
#include "json/json.h"
#include "expr/columnar_call_program.h"
#include "expr/columnar_expr_program.h"
#include "expr/json_value_expr.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/row_operator_support.h"

namespace rivul {

class ColumnarRowProjectOperator final : public Operator<sql::Row, sql::Row> {
 public:
  using NamedExpr = std::pair<std::string, config::JsonValue>;  // (name, value expression)

  ColumnarRowProjectOperator(std::vector<NamedExpr> outputs, std::string name);

  void process(const Input& element, Output& out) override;
  // Moves the cells a column reference passes on instead of copying them.
  void process(Input&& element, Output& out) override;
  bool supports_columnar() const override { return true; }
  bool process_columnar(const Input& element, Output& out) override;
  std::string name() const override { return name_; }
  bool fuses_into_producer() const override { return true; }
  // How many batch schemas its columnar program was compiled for.
  std::uint64_t schema_compilations() const noexcept { return compilations_; }

 private:
  // How one output is made from a batch of the cached schema.
  struct ColumnarOutput {
    std::shared_ptr<columnar::Field> field;
    int source = -1;  // the input column passed on, or -1 for the program
    std::optional<operators::ColumnarValueProgram> program;
    std::optional<operators::ColumnarCaseProgram> case_program;
    std::optional<operators::ColumnarDateFormatProgram> date_format;
    std::optional<operators::ColumnarCallProgram> calls;
  };
  struct ColumnarPlan {
    std::vector<ColumnarOutput> outputs;
    int row_kind = -1;  // the input's "__row_kind" column, appended last
  };
  std::optional<ColumnarPlan> plan_for_(const columnar::Schema& schema) const;
  template <bool Take, typename R>
  sql::Row project_(R& row);

  std::vector<NamedExpr> outputs_;
  std::vector<config::InternedName> names_;
  std::vector<operators::CompiledValueExpr> compiled_;
  // Rows are made by the carrier when the output names are distinct: column
  // references are carried, the other outputs evaluated into supplied_.
  sql_ops::RowCarrier carrier_;
  std::vector<config::JsonValue> supplied_;
  std::vector<std::size_t> computed_;
  std::string name_;
  // The plan of the schema seen last (none: such batches go row by row).
  std::shared_ptr<columnar::Schema> schema_;
  std::uint64_t compilations_ = 0;
  std::optional<ColumnarPlan> plan_;
  // The schema of the batches the plan makes, built with the first of them.
  std::shared_ptr<columnar::Schema> out_schema_;
};

namespace sql_ops {
// Parameter "outputs": a JSON array of {"name": ..., "expr": ...} (required).
std::shared_ptr<Operator<sql::Row, sql::Row>> make_project_row(const plugin::BuildContext& ctx);
}  // namespace sql_ops

}  // namespace rivul
