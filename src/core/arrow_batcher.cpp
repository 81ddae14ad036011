#include "core/arrow_batcher.h"

#include "columnar/array.h"

namespace rivul {

std::shared_ptr<columnar::Field> arrow_event_time_field() {
  return columnar::field("event_time", columnar::int64(), true);
}

namespace detail {

columnar::Status append_event_time(columnar::Int64Builder& builder, std::optional<EventTime> time) {
  // Reserve grows to max(2 * capacity, length + 1).
  if (builder.length() == builder.capacity()) RIVUL_COLUMNAR_RETURN_NOT_OK(builder.Reserve(1));
  return time ? builder.Append(*time) : builder.AppendNull();
}

}  // namespace detail

namespace {

std::shared_ptr<columnar::Schema> int64_schema() {
  return columnar::schema({arrow_event_time_field(), columnar::field("value", columnar::int64(), false)});
}

columnar::Result<std::shared_ptr<columnar::RecordBatch>> build_int64s(const Batch<std::int64_t>& batch) {
  if (batch.arrow && batch.arrow->schema()->Equals(*int64_schema()) &&
      static_cast<std::uint64_t>(batch.arrow->num_rows()) == batch.size()) {
    return batch.arrow;
  }
  const auto n = static_cast<std::int64_t>(batch.size());
  const auto& rows = batch.rows();
  if (static_cast<std::int64_t>(rows.size()) != n) return columnar::Status::Invalid("batch rows unavailable");
  columnar::Int64Builder times;
  columnar::Int64Builder values;
  RIVUL_COLUMNAR_RETURN_NOT_OK(times.Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(values.Reserve(n));
  for (const auto& r : rows) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(detail::append_event_time(times, r.event_time));
    values.UnsafeAppend(r.value);
  }
  std::shared_ptr<columnar::Array> t, v;
  RIVUL_COLUMNAR_RETURN_NOT_OK(times.Finish(&t));
  RIVUL_COLUMNAR_RETURN_NOT_OK(values.Finish(&v));
  return columnar::RecordBatch::Make(int64_schema(), n, columnar::ArrayVector{std::move(t), std::move(v)});
}

std::optional<Batch<std::int64_t>> parse_int64s(const columnar::RecordBatch& rb) {
  if (rb.num_columns() < 2) return std::nullopt;
  const auto& td = rb.column_data(0);
  const auto& vd = rb.column_data(1);
  if (!td || !vd || td->type->id() != columnar::Type::INT64 || vd->type->id() != columnar::Type::INT64) {
    return std::nullopt;
  }
  const columnar::Int64Array times(td);
  const columnar::Int64Array values(vd);
  const std::int64_t n = rb.num_rows();
  if (n < 0 || times.length() < n || values.length() < n) return std::nullopt;
  Batch<std::int64_t>::Rows rows(static_cast<std::size_t>(n));
  const std::int64_t* v = values.raw_values();
  const std::int64_t* t = times.raw_values();
  const bool all_times = times.null_count() == 0;
  for (std::int64_t i = 0; i < n; ++i) {
    auto& r = rows[static_cast<std::size_t>(i)];
    r.value = v[i];
    if (all_times || times.IsValid(i)) r.event_time = t[i];
  }
  return Batch<std::int64_t>(std::move(rows));
}

std::shared_ptr<columnar::Schema> string_schema() {
  return columnar::schema({arrow_event_time_field(), columnar::field("value", columnar::utf8(), false)});
}

columnar::Result<std::shared_ptr<columnar::RecordBatch>> build_strings(const Batch<std::string>& batch) {
  const auto n = static_cast<std::int64_t>(batch.size());
  columnar::Int64Builder times;
  columnar::StringBuilder values;
  RIVUL_COLUMNAR_RETURN_NOT_OK(times.Reserve(n));
  RIVUL_COLUMNAR_RETURN_NOT_OK(values.Reserve(n));
  const auto& rows = batch.rows();
  // A columnar batch without rows to offer cannot be written as n rows.
  if (static_cast<std::int64_t>(rows.size()) != n) return columnar::Status::Invalid("batch rows unavailable");
  for (const auto& r : rows) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(detail::append_event_time(times, r.event_time));
    RIVUL_COLUMNAR_RETURN_NOT_OK(values.Append(r.value));
  }
  std::shared_ptr<columnar::Array> t, v;
  RIVUL_COLUMNAR_RETURN_NOT_OK(times.Finish(&t));
  RIVUL_COLUMNAR_RETURN_NOT_OK(values.Finish(&v));
  return columnar::RecordBatch::Make(string_schema(), n, columnar::ArrayVector{std::move(t), std::move(v)});
}

std::optional<Batch<std::string>> parse_strings(const columnar::RecordBatch& rb) {
  if (rb.num_columns() < 2) return std::nullopt;
  const auto& td = rb.column_data(0);
  const auto& vd = rb.column_data(1);
  // Reading columns of other types would read foreign memory as offsets.
  if (!td || !vd || td->type->id() != columnar::Type::INT64 || vd->type->id() != columnar::Type::STRING) {
    return std::nullopt;
  }
  const columnar::Int64Array times(td);
  const columnar::StringArray values(vd);
  const std::int64_t n = rb.num_rows();
  if (times.length() < n || values.length() < n) return std::nullopt;
  Batch<std::string>::Rows rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    Record<std::string> r;
    r.value = std::string(values.GetView(i));
    if (times.IsValid(i)) r.event_time = times.Value(i);
    rows.push_back(std::move(r));
  }
  return Batch<std::string>(std::move(rows));
}

}  // namespace

ArrowBatcher<std::int64_t> int64_arrow_batcher() {
  ArrowBatcher<std::int64_t> b;
  b.schema = int64_schema;
  b.build = [](const Batch<std::int64_t>& batch) -> std::shared_ptr<columnar::RecordBatch> {
    auto result = build_int64s(batch);
    return result.ok() ? *result : nullptr;
  };
  b.parse = parse_int64s;
  return b;
}

ArrowBatcher<std::string> string_arrow_batcher() {
  ArrowBatcher<std::string> b;
  b.schema = string_schema;
  b.build = [](const Batch<std::string>& batch) -> std::shared_ptr<columnar::RecordBatch> {
    auto result = build_strings(batch);
    return result.ok() ? *result : nullptr;
  };
  b.parse = parse_strings;
  return b;
}

}  // namespace rivul
