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
#include "config/json.h"
#include "core/text_format.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::detail {
// Batches the DOM decoder produced, in this process.
std::atomic<std::uint64_t>& json_columnar_dom_arm_counter();
}  // namespace rivul::detail

namespace rivul::sql {

class JsonStringToRowColumnarOperator final : public Operator<std::string, Row> {
 public:
  // One declared column.
  struct Resolved {
    std::string name;
    std::shared_ptr<columnar::DataType> type;  // reduced
    std::int32_t type_id = 0;
    std::int32_t scale = 0;  // decimal128 only
    bool projected = true;
    std::uint32_t name_length = 0;
  };
  // The on-demand parser and its line buffer, made at the first attempt.
  struct Ondemand;
  struct OndemandDeleter {
    void operator()(Ondemand* ondemand) const;
  };

  static constexpr std::uint32_t kFailuresBeforeBackoff = 8;
  static constexpr std::uint32_t kBackoffPeriod = 64;

  JsonStringToRowColumnarOperator(std::vector<RowColumn> columns, std::vector<std::string> projected,
                                  std::string name);

  void process(const Input& element, Output& out) override;
  std::string name() const override { return name_; }

  // Whether the declared columns allow the columnar decoders at all.
  bool columnar_eligible() const noexcept { return eligible_; }

  // Each decoder: the columnar batch of every line, or nothing when it gives
  // the batch up.
  std::optional<Batch<Row>> build_columnar_ondemand_(const Batch<std::string>& batch) const;
  std::optional<Batch<Row>> build_columnar_direct_(const Batch<std::string>& batch) const;
  // The DOM decoder's cell conversion; false refuses the cell.
  static bool append_cell_(const Resolved& column, columnar::ArrayBuilder& builder, const config::JsonValue& cell);
  // The record batch of the event times and each builder's array (null
  // builders skipped), wrapped.
  std::optional<Batch<Row>> finish_columnar_(std::shared_ptr<columnar::Array> event_times,
                                             std::vector<std::unique_ptr<columnar::ArrayBuilder>>& builders,
                                             const std::vector<std::optional<std::int32_t>>& partitions,
                                             bool any_partition) const;
  // The batch over rb, with a last `__source_partition` column when any
  // record had a partition; nothing when that column cannot be built.
  std::optional<Batch<Row>> wrap_columnar_(std::shared_ptr<columnar::RecordBatch> rb,
                                           const std::vector<std::optional<std::int32_t>>& partitions,
                                           bool any_partition) const;

 private:
  int column_index_(std::string_view key) const;
  int column_index_miss_(std::string_view key, std::size_t position) const;
  bool attempt_columnar_();
  Batch<Row> decode_rows_(const Batch<std::string>& batch) const;

  TextFormat<Row> row_format_;
  std::map<std::string, int> decimal_scales_;
  mutable std::unique_ptr<Ondemand, OndemandDeleter> ondemand_;
  mutable std::vector<std::uint32_t> key_order_;
  // Text bytes per row of each column in the last on-demand batch.
  mutable std::vector<std::int64_t> text_bytes_per_row_;
  std::string name_;
  std::vector<Resolved> columns_;
  // The column names followed by eight zero bytes, for word-wise key comparison.
  std::vector<std::string> padded_names_;
  columnar::FieldVector output_fields_;
  bool eligible_ = true;
  // No declared name holds a quote, so raw key bytes equal to a name
  // followed by a quote are that name.
  bool names_without_quote_ = true;
  std::uint32_t consecutive_failures_ = 0;
  std::uint32_t retry_tick_ = 0;
};

}  // namespace rivul::sql

namespace rivul::sql_ops {
// Parameters "schema_columns" (row-schema text), "row_layout" (exactly "2":
// typed timestamps) and "projected_columns" (comma-separated names to keep;
// empty keeps every declared column).
std::shared_ptr<Operator<std::string, sql::Row>> make_json_string_to_row_columnar(const plugin::BuildContext& ctx);
}  // namespace rivul::sql_ops
