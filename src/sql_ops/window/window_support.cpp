/*
 * Builds and delivers the report of a late row, and keeps the watermark as a nine-byte record that
 * put_watermark_record writes and read_watermark_record finds again.
 */
#include "sql_ops/window/window_support.h"

#include <limits>

#include "core/saturating_add.h"
#include "runtime/dead_letter.h"
#include "sql/rows/row_json_codec.h"

namespace rivul::sql {

bool report_late_row(const RuntimeContext* ctx, const Row& row, std::string_view error, std::string_view origin) {
  // Having no queue counts as success, so a caller sees false only when a queue was there and
  // threw.
  if (ctx == nullptr || ctx->dead_letter_queue == nullptr) return true;
  BadRecord report;
  report.payload = config::JsonValue(to_json_object(row)).serialize_external(config::NonFinite::null);
  report.error = error;
  report.origin = origin;
  report.stage = "operator";
  try {
    ctx->dead_letter_queue->report(report);
  } catch (...) {
    return false;
  }
  return true;
}

Bytes watermark_record(std::int64_t watermark, bool seen) {
  Bytes mark(kWatermarkRecordBytes);
  detail::write_i64_le(mark.data(), watermark);
  // The watermark fills bytes 0 to 7, so the flag is the ninth and last byte.
  mark[8] = std::byte{seen ? std::uint8_t{1} : std::uint8_t{0}};
  return mark;
}

void put_watermark_record(StateBackend& backend, OperatorId op, const std::string& name, std::int64_t watermark,
                          bool seen) {
  backend.put(op, StateBackend::prefix_operator_key_(name), detail::chars(watermark_record(watermark, seen)));
}

std::optional<Bytes> read_watermark_record(StateBackend& backend, OperatorId op, const std::string& name) {
  auto mark = backend.get(op, StateBackend::prefix_operator_key_(name));
  // Writes go to the prefixed key only, so a record under the bare name counts just until the
  // first write.
  if (!mark) mark = backend.get(op, name);
  return mark;
}

}  // namespace rivul::sql
