#pragma once

// "json_string_to_row_columnar": the work of "json_string_to_row" written
// straight into typed Arrow columns. Three decoders try each batch in turn:
// the on-demand decoder (no document built), the DOM decoder (one parsed
// value per line) and the row decoder (the JSON-line format of the row
// operator). A columnar decoder takes a batch only when every line gives the
// cells the row decoder gives; otherwise it gives the whole batch up, so the
// rows a consumer sees never depend on which decoder ran. After 8 batches in
// a row that no columnar decoder took, only every 64th batch tries them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "json/json.h"
#include "core/text_format.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/json_columnar_decoder.h"
#include "sql/rows/row.h"

namespace rivul::detail {
// Batches the DOM decoder produced, in this process.
std::atomic<std::uint64_t>& json_columnar_dom_arm_counter();
}  // namespace rivul::detail

namespace rivul::sql {

class JsonStringToRowColumnarOperator final : public Operator<std::string, Row> {
 public:
  using Resolved = JsonColumnarDecoder::Column;

  JsonStringToRowColumnarOperator(std::vector<RowColumn> columns, std::vector<std::string> projected,
                                  std::string name);

  void process(const Input& element, Output& out) override;
  std::string name() const override { return name_; }

  // Whether the declared columns allow the columnar decoders at all.
  bool columnar_eligible() const noexcept { return decoder_.eligible(); }

  // Each decoder: the columnar batch of every line, or nothing when it gives
  // the batch up.
  std::optional<Batch<Row>> build_columnar_ondemand_(const Batch<std::string>& batch);
  std::optional<Batch<Row>> build_columnar_direct_(const Batch<std::string>& batch) const;
  // The DOM decoder's cell conversion; false refuses the cell.
  static bool append_cell_(const Resolved& column, columnar::ArrayBuilder& builder, const config::JsonValue& cell);

 private:
  Batch<Row> decode_rows_(const Batch<std::string>& batch) const;

  TextFormat<Row> row_format_;
  JsonColumnarDecoder decoder_;
  std::string name_;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {
// Parameters "schema_columns" (row-schema text), "row_layout" (exactly "2":
// typed timestamps) and "projected_columns" (comma-separated names to keep;
// empty keeps every declared column).
std::shared_ptr<Operator<std::string, sql::Row>> make_json_string_to_row_columnar(const plugin::BuildContext& ctx);
}  // namespace rivul::sql_ops
