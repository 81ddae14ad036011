#pragma once

// Arrow-backed int64 batches for tests of columnar paths: columns
// "event_time" (all null) and "value". Their rows are built only when asked
// for, which batch_materialize_counter counts.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "core/arrow_batcher.h"
#include "core/record.h"
#include "core/stream_element.h"
#include "support/elements.h"

namespace rivul::testing {

inline std::vector<std::int64_t> value_column(const columnar::RecordBatch& rb) {
  const columnar::Int64Array values(rb.column_data(1));
  return std::vector<std::int64_t>(values.raw_values(), values.raw_values() + rb.num_rows());
}

inline Batch<std::int64_t> columnar_int64(const std::vector<std::int64_t>& values) {
  columnar::Int64Builder times;
  columnar::Int64Builder column;
  for (std::int64_t v : values) {
    (void)times.AppendNull();
    (void)column.Append(v);
  }
  auto rb = columnar::RecordBatch::Make(
      columnar::schema({arrow_event_time_field(), columnar::field("value", columnar::int64(), false)}),
      static_cast<std::int64_t>(values.size()), columnar::ArrayVector{*times.Finish(), *column.Finish()});
  return Batch<std::int64_t>(rb, values.size(), [](const columnar::RecordBatch& batch) {
    Batch<std::int64_t>::Rows rows;
    for (std::int64_t v : value_column(batch)) rows.push_back(Record<std::int64_t>{v, std::nullopt, std::nullopt});
    return rows;
  });
}

// The keys of an Arrow-backed batch read straight from its value column.
inline std::optional<std::vector<std::int64_t>> value_keys(const Batch<std::int64_t>& batch) {
  if (!batch.arrow) return std::nullopt;
  return value_column(*batch.arrow);
}

// "c1,2" for an Arrow-backed batch of 1 and 2, read without building rows.
inline std::string describe_columnar(const Batch<std::int64_t>& batch) {
  std::string s = "c";
  for (std::int64_t v : value_column(*batch.arrow)) s += (s.size() > 1 ? "," : "") + std::to_string(v);
  return s;
}

// As describe, but an Arrow-backed batch read as describe_columnar does and
// followed by "@" and the address of its record batch, so that equal texts
// mean shared Arrow data.
inline std::string describe_sharing(const StreamElement<std::int64_t>& e) {
  if (!e.is_data() || !e.batch().arrow) return describe(e);
  char address[32];
  std::snprintf(address, sizeof address, "@%p", static_cast<const void*>(e.batch().arrow.get()));
  return describe_columnar(e.batch()) + address;
}

}  // namespace rivul::testing
