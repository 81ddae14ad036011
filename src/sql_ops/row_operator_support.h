#pragma once

// Pieces shared by the SQL row operators.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "columnar/record_batch.h"
#include "config/json.h"
#include "operators/build_context.h"
#include "operators/operator_base.h"
#include "sql/rows/row.h"

namespace rivul::sql_ops {

// A parameter of the operator's specification, or nothing when absent. The
// values of these operators are programs, column names and options, never
// credentials, so they are used as written.
std::optional<std::string> param(const plugin::BuildContext& ctx, std::string_view name);

// Forwards a barrier; a watermark fires the due event-time timers and passes.
template <typename In, typename Out>
void forward_control(Operator<In, Out>& op, const StreamElement<In>& element, Emitter<Out>& out) {
  if (element.kind() == StreamElement<In>::kBarrier) {
    out.emit_barrier(element.barrier());
  } else {
    op.on_watermark(element.watermark(), out);
  }
}

// Adds n to the operator's "records_dropped_total" when its context has a
// metrics registry.
void count_dropped(const RuntimeContext* ctx, std::uint64_t n);

// Reads the cells of one row of a typed row batch by column name, as the
// batch's materialized rows would hold them (a missing column reads as null).
class ArrowRowReader {
 public:
  explicit ArrowRowReader(const columnar::RecordBatch& rb) : rb_(rb) {}
  void set_row(std::int64_t row) noexcept { row_ = row; }
  config::JsonValue operator()(const std::string& name) const;

 private:
  const columnar::RecordBatch& rb_;
  std::int64_t row_ = 0;
  // Field positions of the names asked for so far (-1: none).
  mutable std::vector<std::pair<std::string, int>> fields_;
};

}  // namespace rivul::sql_ops
