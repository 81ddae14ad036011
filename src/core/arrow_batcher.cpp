#include "core/arrow_batcher.h"

#include <array>
#include <cstring>
#include <new>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/buffer.h"
#include "columnar/io.h"
#include "columnar/ipc.h"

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

bool for_each_default_row(const columnar::RecordBatch& rb,
                          const std::function<bool(std::optional<EventTime>, std::span<const std::byte>)>& row) {
  if (rb.num_columns() < 2) return false;
  const auto& td = rb.column_data(0);
  const auto& vd = rb.column_data(1);
  // Columns of other types would be read as foreign memory.
  if (!td || !vd || td->type->id() != columnar::Type::INT64 || vd->type->id() != columnar::Type::BINARY) {
    return false;
  }
  const columnar::Int64Array times(td);
  const columnar::BinaryArray values(vd);
  const std::int64_t n = rb.num_rows();
  if (n < 0 || times.length() < n || values.length() < n) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string_view v = values.GetView(i);
    const std::optional<EventTime> time = times.IsValid(i) ? std::optional<EventTime>(times.Value(i)) : std::nullopt;
    if (!row(time, std::as_bytes(std::span<const char>(v.data(), v.size())))) return false;
  }
  return true;
}

}  // namespace detail

std::shared_ptr<columnar::Schema> default_batcher_schema() {
  return columnar::schema({arrow_event_time_field(), columnar::field("value_bytes", columnar::binary(), false)});
}

namespace {

const std::shared_ptr<columnar::Schema>& int64_schema() {
  // Immutable: one object serves every batch.
  static const std::shared_ptr<columnar::Schema> schema =
      columnar::schema({arrow_event_time_field(), columnar::field("value", columnar::int64(), false)});
  return schema;
}

columnar::Result<std::shared_ptr<columnar::RecordBatch>> build_int64s(const Batch<std::int64_t>& batch) {
  if (batch.arrow && batch.arrow->schema()->Equals(*int64_schema()) &&
      static_cast<std::uint64_t>(batch.arrow->num_rows()) == batch.size()) {
    return batch.arrow;
  }
  const auto n = static_cast<std::int64_t>(batch.size());
  const auto& rows = batch.rows();
  if (static_cast<std::int64_t>(rows.size()) != n) return columnar::Status::Invalid("batch rows unavailable");
  // Both columns are written straight into their buffers; the time column
  // gets a validity bitmap only when some record has no time. The two share
  // one block: a batch of a few hundred records then takes one block the
  // pool's cache keeps instead of two too small for it.
  const std::int64_t column_bytes = columnar::bit_util::RoundUpToMultipleOf64(n * 8);
  std::shared_ptr<columnar::Buffer> block;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(block, columnar::AllocateBuffer(2 * column_bytes));
  auto* t = block->mutable_data_as<std::int64_t>();
  auto* v = reinterpret_cast<std::int64_t*>(block->mutable_data() + column_bytes);
  std::int64_t nulls = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    const auto& r = rows[static_cast<std::size_t>(i)];
    v[i] = r.value;
    t[i] = r.event_time.value_or(0);
    nulls += r.event_time ? 0 : 1;
  }
  std::shared_ptr<columnar::Buffer> validity;
  if (nulls != 0) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(validity, columnar::AllocateEmptyBitmap(n));
    std::uint8_t* bits = validity->mutable_data();
    for (std::int64_t i = 0; i < n; ++i) {
      if (rows[static_cast<std::size_t>(i)].event_time) columnar::bit_util::SetBit(bits, i);
    }
  }
  auto times = columnar::SliceBuffer(block, 0, n * 8);
  auto values = columnar::SliceBuffer(std::move(block), column_bytes, n * 8);
  return columnar::RecordBatch::Make(
      int64_schema(), n,
      std::vector<std::shared_ptr<columnar::ArrayData>>{
          columnar::ArrayData::Make(columnar::int64(), n, {std::move(validity), std::move(times)}, nulls),
          columnar::ArrayData::Make(columnar::int64(), n, {nullptr, std::move(values)}, 0)});
}

// The IPC stream of a batch of `rows` records that all have an event time:
// its schema and batch messages depend on the count alone, and its body is
// the time values then the values. Taken from the stream the writer gives
// for a probe batch, whose values show where the columns lie; a layout the
// probe does not confirm is not used.
struct Int64StreamLayout {
  std::int64_t rows = -1;
  std::vector<std::byte> stream;  // the probe's stream
  std::size_t times_at = 0;       // where the time column starts; the values follow it
  bool usable = false;
};

// The layouts of the last few counts a thread wrote: a sender mostly writes
// batches of one size, or slices of one size and their rest.
struct Int64StreamLayouts {
  static constexpr std::size_t kKept = 4;
  std::array<Int64StreamLayout, kKept> kept;
  std::size_t next = 0;             // the one to replace next
  std::vector<std::int64_t> columns;  // a batch's two columns, gathered
};

void probe_int64_layout(std::int64_t n, Int64StreamLayout& layout) {
  layout.rows = n;
  layout.usable = false;
  layout.stream.clear();
  Batch<std::int64_t> probe;
  probe.records.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) probe.emplace(-1 - i, i + 1);
  const auto rb = build_int64s(probe);
  if (!rb.ok()) return;
  auto sink = columnar::io::BufferOutputStream::Create(n * 16 + 1024);
  if (!sink.ok()) return;
  auto writer = columnar::ipc::MakeStreamWriter(*sink, int64_schema());
  if (!writer.ok() || !(*writer)->WriteRecordBatch(**rb).ok() || !(*writer)->Close().ok()) return;
  const auto written = (*sink)->Finish();
  if (!written.ok()) return;
  const auto* bytes = reinterpret_cast<const std::byte*>((*written)->data());
  layout.stream.assign(bytes, bytes + (*written)->size());
  const auto column = static_cast<std::size_t>(n) * 8;
  if (layout.stream.size() < 2 * column + 8) return;
  layout.times_at = layout.stream.size() - 8 - 2 * column;
  const auto* times = (*rb)->column_data(0)->buffers[1]->data();
  const auto* values = (*rb)->column_data(1)->buffers[1]->data();
  layout.usable = std::memcmp(layout.stream.data() + layout.times_at, times, column) == 0 &&
                  std::memcmp(layout.stream.data() + layout.times_at + column, values, column) == 0;
}

// A batch of rows that all have an event time, written into the layout of
// its count: no record batch, no metadata encoded, one pass over the rows.
bool append_int64_ipc(const Batch<std::int64_t>& batch, std::vector<std::byte>& out) {
  if (batch.is_columnar() || batch.is_deferred() || batch.records.empty()) return false;
  const auto& rows = batch.records;
  const auto n = static_cast<std::int64_t>(rows.size());
  thread_local Int64StreamLayouts layouts;
  Int64StreamLayout* found = nullptr;
  for (auto& kept : layouts.kept) {
    if (kept.rows == n) found = &kept;
  }
  if (found == nullptr) {
    found = &layouts.kept[layouts.next];
    layouts.next = (layouts.next + 1) % Int64StreamLayouts::kKept;
    probe_int64_layout(n, *found);
  }
  const Int64StreamLayout& layout = *found;
  if (!layout.usable) return false;
  const std::size_t head = layout.times_at;
  const std::size_t column = rows.size() * 8;
  // The columns are gathered in aligned memory and copied in whole: behind
  // a frame's length and tag they lie at odd addresses, where storing value
  // by value takes twice as long.
  layouts.columns.resize(2 * rows.size());
  std::int64_t* t = layouts.columns.data();
  std::int64_t* v = t + rows.size();
  bool all_times = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    all_times &= r.event_time.has_value();
    t[i] = r.event_time.value_or(0);
    v[i] = r.value;
  }
  // Otherwise its time column needs a validity bitmap: another layout.
  if (!all_times) return false;
  const auto* columns = reinterpret_cast<const std::byte*>(t);
  out.insert(out.end(), layout.stream.begin(), layout.stream.begin() + static_cast<std::ptrdiff_t>(head));
  out.insert(out.end(), columns, columns + 2 * column);
  out.insert(out.end(), layout.stream.end() - 8, layout.stream.end());
  return true;
}

// The rows of a record batch that parse_int64s accepted.
Batch<std::int64_t>::Rows int64_rows(const columnar::RecordBatch& rb) {
  const columnar::Int64Array times(rb.column_data(0));
  const columnar::Int64Array values(rb.column_data(1));
  const std::int64_t n = rb.num_rows();
  Batch<std::int64_t>::Rows rows;
  rows.reserve(static_cast<std::size_t>(n));
  const std::int64_t* v = values.raw_values();
  const std::int64_t* t = times.raw_values();
  const bool all_times = times.null_count() == 0;
  // Filled in place: a record built aside and pushed goes through the stack.
  for (std::int64_t i = 0; i < n; ++i) {
    auto& r = rows.emplace_back();
    r.value = v[i];
    if (all_times || times.IsValid(i)) r.event_time = t[i];
  }
  return rows;
}

// A columnar batch over the record batch: rows are built only when a
// consumer asks for them.
std::optional<Batch<std::int64_t>> parse_int64s(const columnar::RecordBatch& rb) {
  if (rb.num_columns() < 2) return std::nullopt;
  const auto& td = rb.column_data(0);
  const auto& vd = rb.column_data(1);
  if (!td || !vd || td->type->id() != columnar::Type::INT64 || vd->type->id() != columnar::Type::INT64) {
    return std::nullopt;
  }
  const std::int64_t n = rb.num_rows();
  if (n < 0 || td->length < n || vd->length < n) return std::nullopt;
  return Batch<std::int64_t>(std::make_shared<columnar::RecordBatch>(rb), static_cast<std::uint64_t>(n), int64_rows);
}

const std::shared_ptr<columnar::Schema>& string_schema() {
  static const std::shared_ptr<columnar::Schema> schema =
      columnar::schema({arrow_event_time_field(), columnar::field("value", columnar::utf8(), false)});
  return schema;
}

// The rows of a record batch in the string layout.
Batch<std::string>::Rows string_rows(const columnar::RecordBatch& rb) {
  const columnar::Int64Array times(rb.column_data(0));
  const columnar::StringArray values(rb.column_data(1));
  const std::int64_t n = rb.num_rows();
  Batch<std::string>::Rows rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    auto& r = rows.emplace_back();
    r.value = std::string(values.GetView(i));
    if (times.IsValid(i)) r.event_time = times.Value(i);
  }
  return rows;
}

columnar::Result<std::shared_ptr<columnar::RecordBatch>> build_strings(const Batch<std::string>& batch) {
  if (batch.arrow && batch.arrow->schema()->Equals(*string_schema()) &&
      static_cast<std::uint64_t>(batch.arrow->num_rows()) == batch.size()) {
    return batch.arrow;
  }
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
  return Batch<std::string>(string_rows(rb));
}

}  // namespace

void StringBatchWriter::append(std::string_view value, std::optional<EventTime> time) {
  if (values_.length() == 0 && last_rows_ > 0) {
    if (!times_.Reserve(last_rows_).ok() || !values_.Reserve(last_rows_).ok() ||
        !values_.ReserveData(last_bytes_).ok()) {
      throw std::bad_alloc();
    }
  }
  if (!detail::append_event_time(times_, time).ok() || !values_.Append(value).ok()) throw std::bad_alloc();
}

Batch<std::string> StringBatchWriter::finish() {
  const std::int64_t n = values_.length();
  last_rows_ = n;
  last_bytes_ = values_.value_data_length();
  std::shared_ptr<columnar::Array> t, v;
  if (!times_.Finish(&t).ok() || !values_.Finish(&v).ok()) throw std::bad_alloc();
  auto rb = columnar::RecordBatch::Make(string_schema(), n, columnar::ArrayVector{std::move(t), std::move(v)});
  return Batch<std::string>(std::move(rb), static_cast<std::uint64_t>(n), string_rows);
}

ArrowBatcher<std::int64_t> int64_arrow_batcher() {
  ArrowBatcher<std::int64_t> b;
  b.schema = int64_schema;
  b.build = [](const Batch<std::int64_t>& batch) -> std::shared_ptr<columnar::RecordBatch> {
    auto result = build_int64s(batch);
    return result.ok() ? *result : nullptr;
  };
  b.parse = parse_int64s;
  b.append_ipc = append_int64_ipc;
  return b;
}

std::span<const std::int64_t> int64_value_column(const Batch<std::int64_t>& batch) {
  if (batch.is_deferred() || !batch.arrow || !batch.records.empty() || !batch.materializer || batch.arrow_rows == 0) {
    return {};
  }
  const columnar::RecordBatch& rb = *batch.arrow;
  if (rb.num_rows() != static_cast<std::int64_t>(batch.arrow_rows) || !rb.schema()->Equals(*int64_schema())) return {};
  // Values are read as the rows would take them, whatever their validity.
  return {columnar::Int64Array(rb.column_data(1)).raw_values(), static_cast<std::size_t>(batch.arrow_rows)};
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
