// The GROUP BY operator over a backend that reads asynchronously: each row
// runs as a task of the stage's controller under its group's key, which
// reads the group from the keyed slot "agg", folds the row into it and
// writes it back (fold_keyed_).

#include <utility>

#include "runtime/base/async_execution_controller.h"
#include "sql_ops/aggregate/aggregate_row.h"

namespace rivul::sql {

void AggregateRowOp::process_async(const Input& element, Output& out, AsyncExecutionController& controller) {
  if (element.kind() != Input::kData) return;
  controller_ = &controller;
  const auto& records = element.batch().rows();
  if (ttl_.on() && ttl_.event_time()) {
    for (const auto& record : records) {
      if (record.event_time) ttl_.observe_event_time(*record.event_time);
    }
  }
  const Slot slot = keyed_state_();
  for (const auto& record : records) {
    Row row = record.value;
    if (!case_inputs_.empty()) case_inputs_.fill(row);
    std::string key(group_key_scratch_(row));
    const bool accepted = controller.submit_with_retry(
        key, [this, slot, row = std::move(row), key, out = &out] { return fold_async_(slot, row, key, out); });
    if (!accepted) return;  // the stage is stopping
  }
}

async::Task<void> AggregateRowOp::fold_async_(Slot slot, Row row, std::string key, Output* out) {
  std::optional<std::string> stored = co_await slot.get_async(key);
  Batch<Row> output;
  fold_keyed_(slot, key, stored, row, output);
  if (!output.records.empty()) out->emit_data(std::move(output));
}

}  // namespace rivul::sql
