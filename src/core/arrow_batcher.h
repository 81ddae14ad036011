#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/status.h"
#include "columnar/type.h"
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

// Strings: "event_time" then "value" (utf8, not nullable).
ArrowBatcher<std::string> string_arrow_batcher();

}  // namespace rivul
