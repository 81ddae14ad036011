/*
 * Lets a set number of rows through after skipping a set number, using two counters that only
 * count down. The factory checks the parameters and sets the starting values, open() replaces them
 * when the state backend holds a record, and process() lowers them row by row. The record written
 * at a checkpoint has to match what open() reads.
 */
#include "sql_ops/topn/limit_row.h"

#include <optional>
#include <stdexcept>

#include "core/codec.h"
#include "core/leading_int64.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/insert_only.h"
#include "sql_ops/operator_kinds.h"
#include "sql_ops/row_operator_support.h"
#include "state/keyed_state.h"
#include "state/state_backend.h"

namespace rivul::sql {

namespace {
// Rows still to pass, then rows still to skip, each 8 bytes little-endian.
constexpr char kLimitRecord[] = "limit_row.remaining";
}  // namespace

std::string LimitRowOp::name() const { return sql_ops::kind::limit_row; }

void LimitRowOp::open() {
  if (ctx_ == nullptr || ctx_->state_backend == nullptr) return;
  const auto stored = ctx_->state_backend->get(ctx_->operator_id, StateBackend::prefix_operator_key_(kLimitRecord));
  if (!stored) return;
  if (stored->size() != 16) throw std::runtime_error(sql_ops::damaged_state_text(kLimitRecord, ""));
  const std::int64_t to_pass = rivul::detail::read_i64_le(stored->data());
  const std::int64_t to_skip = rivul::detail::read_i64_le(stored->data() + 8);
  // Both values are checked before either member is set, so a refused record leaves the counters
  // from the constructor untouched.
  if (to_pass < 0 || to_skip < 0) throw std::runtime_error(sql_ops::damaged_state_text(kLimitRecord, ""));
  to_pass_ = to_pass;
  to_skip_ = to_skip;
}

void LimitRowOp::snapshot_timers(StateBackend& backend, OperatorId op, const std::string& name) {
  Operator::snapshot_timers(backend, op, name);
  Bytes record(16);
  // open() reads these same offsets, 0 and 8, and requires 16 bytes, so a change of layout has to
  // be made in both places.
  rivul::detail::write_i64_le(record.data(), to_pass_);
  rivul::detail::write_i64_le(record.data() + 8, to_skip_);
  backend.put(op, StateBackend::prefix_operator_key_(kLimitRecord), rivul::detail::as_chars(record));
}

void LimitRowOp::process(const Input& element, Output& out) {
  if (!element.is_data()) return sql_ops::forward_control(*this, element, out);
  Batch<Row>::Rows passed;
  for (const auto& record : element.batch().rows()) {
    // Refused after the last row passed too: whether a job fails does not
    // hang on where in its input a retraction comes.
    sql_ops::require_insert_only(sql_ops::kind::limit_row, record.value);
    // Tested before the skip counter, so once nothing is left to pass neither counter moves again.
    // With count 2 and offset 1, rows a, b, c, d go: a is skipped, b and c pass, d stops here.
    if (to_pass_ < 1) continue;
    if (to_skip_ > 0) {
      --to_skip_;
      continue;
    }
    passed.push_back(record);
    --to_pass_;
  }
  // A batch whose rows were all dropped emits nothing, not an empty batch.
  if (!passed.empty()) out.emit_data(Batch<Row>(std::move(passed)));
}

}  // namespace rivul::sql

namespace rivul::sql_ops {

std::shared_ptr<Operator<sql::Row, sql::Row>> make_limit_row(const plugin::BuildContext& ctx) {
  const auto number = [&](const char* name) -> std::optional<std::int64_t> {
    const auto text = param(ctx, name);
    return text ? parse_leading_int64(*text) : std::nullopt;
  };
  const std::optional<std::int64_t> count = number("count");
  // A count whose text does not parse arrives here as nullopt and is refused like an absent one,
  // whereas zero is accepted and passes no row.
  if (!count || *count < 0) throw std::runtime_error("limit_row: 'count' param is required and must be >= 0");
  const std::int64_t offset = number("offset").value_or(0);
  if (offset < 0) throw std::runtime_error("limit_row: 'offset' must be >= 0");
  if (ctx.parallelism > 1) {
    throw std::runtime_error("limit_row: runs as one subtask; got parallelism " + std::to_string(ctx.parallelism));
  }
  return std::make_shared<sql::LimitRowOp>(*count, offset);
}

}  // namespace rivul::sql_ops
