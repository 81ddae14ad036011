#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "state/snapshot_stream.h"

namespace rivul::testing {

// Values stored as Arrow IPC streams: (id int32, name utf8) rows.
inline std::shared_ptr<columnar::Schema> id_name_schema() {
  return columnar::schema({columnar::field("id", columnar::int32(), false), columnar::field("name", columnar::utf8())});
}

[[noreturn]] inline void throw_stream_failure(std::string_view step, const columnar::Status& st) {
  throw std::runtime_error(std::string(step) + ": " + st.ToString());
}

// One stream of `schema` (two columns of id_name_schema()'s types) whose rows
// are (id, "n" + id).
inline std::vector<std::byte> id_name_stream(const std::shared_ptr<columnar::Schema>& schema,
                                             const std::vector<std::int32_t>& ids) {
  columnar::Int32Builder id_builder;
  columnar::StringBuilder name_builder;
  for (auto id : ids) {
    if (!id_builder.Append(id).ok() || !name_builder.Append("n" + std::to_string(id)).ok())
      throw std::runtime_error("append failed");
  }
  auto batch = columnar::RecordBatch::Make(
      schema, static_cast<int64_t>(ids.size()),
      columnar::ArrayVector{id_builder.Finish().ValueOrDie(), name_builder.Finish().ValueOrDie()});
  std::vector<std::byte> out;
  detail::write_snapshot_stream("test", schema, {batch}, out, {}, throw_stream_failure);
  return out;
}

// The stream's schema and batches; the batches point into `bytes`, kept here.
struct ReadStream {
  std::shared_ptr<std::vector<std::byte>> bytes;
  std::shared_ptr<columnar::Schema> schema;
  std::vector<std::shared_ptr<columnar::RecordBatch>> batches;
};

inline ReadStream read_stream(std::vector<std::byte> bytes) {
  ReadStream r{std::make_shared<std::vector<std::byte>>(std::move(bytes)), nullptr, {}};
  detail::SnapshotStreamReader reader(*r.bytes, "open", "read", throw_stream_failure);
  r.schema = reader.schema();
  while (auto b = reader.next()) r.batches.push_back(b);
  return r;
}

}  // namespace rivul::testing
