#pragma once

// "row_bind_columns": binds a query's output columns to a sink's columns by
// position, the i-th target column taking the i-th source column's value.
// Unbound columns are dropped except the row kind (and, in columnar batches,
// the source partition). Columnar batches are rebound without copying data.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "json/interned_name.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/row_operator_support.h"

namespace rivul::sql {

// A target column of type DECIMAL(precision, scale).
struct DecimalTarget {
  std::string name;
  std::int32_t precision = 0;
  std::int32_t scale = 0;
};

class ColumnarRowBindOperator final : public Operator<Row, Row> {
 public:
  // A numeric cell bound to a decimal target is rescaled to its scale, and
  // fails the stage with "column '<name>': <value> does not fit
  // DECIMAL(<p>,<s>)" when that would drop a digit or pass its precision.
  ColumnarRowBindOperator(std::vector<std::string> sources, std::vector<std::string> targets,
                          std::vector<DecimalTarget> decimals = {});

  void process(const Input& element, Output& out) override;
  // Moves the bound cells instead of copying them.
  void process(Input&& element, Output& out) override;
  bool supports_columnar() const override { return true; }
  bool process_columnar(const Input& element, Output& out) override;
  std::string name() const override { return "row_bind_columns"; }
  bool fuses_into_producer() const override { return true; }

  Row bind_row(const Row& row);
  // Whether a field after position index has the name of the field at index.
  static bool has_later_field(const columnar::Schema& schema, int index);

 private:
  std::vector<std::string> sources_;
  std::vector<config::InternedName> source_names_;
  std::vector<std::string> targets_;
  std::vector<config::InternedName> target_names_;
  // Binds rows when the targets are distinct; otherwise the later target wins.
  sql_ops::RowCarrier carrier_;
  // A target named `__row_kind` or `__source_partition`: those names mean
  // something else in columnar batches.
  bool row_path_only_ = false;
  struct Decimal {
    config::InternedName name;
    DecimalTarget target;
    std::shared_ptr<columnar::DataType> type;  // DECIMAL(precision, scale)
  };
  std::vector<Decimal> decimals_;
  // The schema of the last columnar batch bound and the one it was bound to:
  // the fields follow from the input schema alone, so they are laid out once
  // per input schema.
  std::shared_ptr<columnar::Schema> in_schema_;
  std::shared_ptr<columnar::Schema> out_schema_;
  void fit_decimals_(Row& row) const;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {
// Parameters "select_columns" and "sink_columns": comma-separated lists of the
// same, non-zero length; "fit_decimals": "name:precision:scale" of the
// targets of type DECIMAL, comma-separated.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_row_bind_columns(const plugin::BuildContext& ctx);
}  // namespace rivul::sql_ops
