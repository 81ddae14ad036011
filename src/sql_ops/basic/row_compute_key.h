#pragma once

// "row_compute_key": stamps every row with `__key`, the routing key of the
// key text its keyed consumer stores the row's state under (the key columns'
// texts joined as KeyColumns::joined_into or array_into writes them, hashed
// by key_text_routing_key), so that the subtask a row reaches owns the key
// group of its state. On a columnar batch the key is one new int64 column
// and every other column is passed on.

#include <memory>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"
#include "sql_ops/key_text.h"

namespace rivul::sql {

class ColumnarRowComputeKeyOp final : public Operator<Row, Row> {
 public:
  // How the consumer joins the key columns' texts into its key.
  enum class KeyText { joined, array };

  ColumnarRowComputeKeyOp(std::vector<std::string> columns, KeyText form);

  void process(const Input& element, Output& out) override;
  void process(Input&& element, Output& out) override;
  bool supports_columnar() const override { return true; }
  bool process_columnar(const Input& element, Output& out) override;
  std::string name() const override { return "row_compute_key"; }
  bool fuses_into_producer() const override { return true; }

  // The key of one row.
  std::int64_t key_of(const Row& row) const;

 private:
  std::vector<std::string> columns_;
  KeyText form_;
  sql_ops::KeyColumns key_columns_;
  mutable std::string text_;
  // The output schema of the last input schema, and where the key sits in it.
  std::shared_ptr<columnar::Schema> in_schema_;
  std::shared_ptr<columnar::Schema> out_schema_;
  int key_at_ = -1;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {
// Parameter "columns" (or, when absent or empty, "column"): the key column
// names, comma-separated, in order; "key_text": "joined" (the default) or
// "array", the form of the consumer's key.
std::shared_ptr<Operator<sql::Row, sql::Row>> make_row_compute_key(const plugin::BuildContext& ctx);
}  // namespace rivul::sql_ops
