#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"
#include "core/codec.h"
#include "core/record.h"

namespace rivul {

// The Arrow form of one element type's batches. Any member may be empty;
// callers test the one they are about to use. A null `build` result or an
// empty `parse` result means the batch could not be converted.
template <typename T>
struct ArrowBatcher {
  std::function<std::shared_ptr<columnar::Schema>()> schema;
  std::function<std::shared_ptr<columnar::RecordBatch>(const Batch<T>&)> build;
  std::function<std::optional<Batch<T>>(const columnar::RecordBatch&)> parse;
  // Appends to `out` the Arrow IPC stream (schema, the batch, end-of-stream
  // marker) that writing build()'s record batch would give, byte for byte,
  // without building it; false (with `out` as it was) for a batch it does not
  // take, which the caller then writes through build().
  std::function<bool(const Batch<T>&, std::vector<std::byte>&)> append_ipc;
};

// The leading column of every batcher's layout: "event_time", int64, nullable.
std::shared_ptr<columnar::Field> arrow_event_time_field();

namespace detail {
// Appends the event time, or a null when there is none.
columnar::Status append_event_time(columnar::Int64Builder& builder, std::optional<EventTime> time);
}  // namespace detail

// 64-bit integers: "event_time" then "value" (int64, not nullable). A batch
// that already holds a record batch of this schema is passed on as it is.
ArrowBatcher<std::int64_t> int64_arrow_batcher();

// The values of a batch held in the form of int64_arrow_batcher() whose rows
// were not built, as its rows would hold them; empty for any other batch.
std::span<const std::int64_t> int64_value_column(const Batch<std::int64_t>& batch);

// Strings: "event_time" then "value" (utf8, not nullable).
ArrowBatcher<std::string> string_arrow_batcher();

// Builds a string batch record by record in the layout of
// string_arrow_batcher(). A stage whose output another thread reads hands
// over a few buffers per batch this way instead of a heap allocation per
// value, each of which costs both threads a cache miss; the reading side
// builds rows only if it asks for them.
class StringBatchWriter {
 public:
  // Throws std::bad_alloc when a column cannot grow.
  void append(std::string_view value, std::optional<EventTime> time);
  std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(values_.length()); }
  bool empty() const noexcept { return size() == 0; }
  // The batch written so far, in columnar form; the writer starts over with
  // room for as much again.
  Batch<std::string> finish();

 private:
  columnar::Int64Builder times_;
  columnar::StringBuilder values_;
  std::int64_t last_rows_ = 0;
  std::int64_t last_bytes_ = 0;
};

// The layout any type with a codec can travel in: "event_time" then
// "value_bytes" (binary, not nullable) holding each value's codec bytes.
// Only the value and the event time travel.
std::shared_ptr<columnar::Schema> default_batcher_schema();

namespace detail {
// Calls `row` with the event time and value bytes of every row of a record
// batch in the default layout; false when its first two columns are not an
// int64 and a binary column, or as soon as `row` returns false.
bool for_each_default_row(const columnar::RecordBatch& batch,
                          const std::function<bool(std::optional<EventTime>, std::span<const std::byte>)>& row);
}  // namespace detail

template <typename T>
ArrowBatcher<T> make_default_arrow_batcher(Codec<T> codec) {
  ArrowBatcher<T> b;
  b.schema = default_batcher_schema;
  b.build = [codec](const Batch<T>& batch) -> std::shared_ptr<columnar::RecordBatch> {
    const auto& rows = batch.rows();
    const auto n = static_cast<std::int64_t>(rows.size());
    columnar::Int64Builder times;
    columnar::BinaryBuilder values;
    if (!times.Reserve(n).ok() || !values.Reserve(n).ok()) return nullptr;
    for (const auto& r : rows) {
      if (!detail::append_event_time(times, r.event_time).ok()) return nullptr;
      const Bytes bytes = codec.encode(r.value);
      if (!values.Append(reinterpret_cast<const std::uint8_t*>(bytes.data()), static_cast<std::int64_t>(bytes.size()))
               .ok()) {
        return nullptr;
      }
    }
    std::shared_ptr<columnar::Array> t, v;
    if (!times.Finish(&t).ok() || !values.Finish(&v).ok()) return nullptr;
    return columnar::RecordBatch::Make(default_batcher_schema(), n, columnar::ArrayVector{std::move(t), std::move(v)});
  };
  b.parse = [codec](const columnar::RecordBatch& rb) -> std::optional<Batch<T>> {
    typename Batch<T>::Rows rows;
    rows.reserve(static_cast<std::size_t>(rb.num_rows() > 0 ? rb.num_rows() : 0));
    const bool ok = detail::for_each_default_row(rb, [&](std::optional<EventTime> time, std::span<const std::byte> bytes) {
      std::optional<T> value = codec.decode(bytes);
      if (!value) return false;
      rows.push_back(Record<T>{std::move(*value), time, std::nullopt});
      return true;
    });
    if (!ok) return std::nullopt;
    return Batch<T>(std::move(rows));
  };
  return b;
}

// The batcher of a type registered without one: the default batcher.
template <typename T>
ArrowBatcher<T> make_auto_arrow_batcher(Codec<T> codec) {
  return make_default_arrow_batcher(std::move(codec));
}

}  // namespace rivul
