#pragma once

// "row_compute_key": stamps every row with `__key`, the FNV-1a combination of
// the hashes of its key columns (hash_json_value; a missing or null cell adds
// 0), for routing and keying rows downstream. On a columnar batch the key is
// one new int64 column and every other column is passed on.

#include <memory>
#include <string>
#include <vector>

#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql {

class ColumnarRowComputeKeyOp final : public Operator<Row, Row> {
 public:
  explicit ColumnarRowComputeKeyOp(std::vector<std::string> columns);

  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  bool supports_columnar() const override { return true; }
  bool process_columnar(const Input& element, Output& out) override;
  std::string name() const override { return "row_compute_key"; }

  // The key of one row.
  std::int64_t key_of(const Row& row) const;

 private:
  std::vector<std::string> columns_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {
// Parameter "columns" (or, when absent or empty, "column"): the key column
// names, comma-separated, in order.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_row_compute_key(const plugin::BuildContext& ctx);
}  // namespace rivul::sql_ops
