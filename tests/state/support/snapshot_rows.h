/*
 * Flattens a snapshot payload into rows of operator id, key and value in stream order, and keeps
 * the batch sizes and schema metadata beside them so tests can check the layout as well as the
 * content.
 */
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "columnar/array.h"
#include "state/snapshot_stream.h"

namespace rivul::testing {

using Row = std::tuple<std::uint64_t, std::string, std::string>;

struct DecodedSnapshot {
  std::vector<Row> rows;
  // Sizes add up to rows.size(): with sizes 2 and 3, rows 0 to 1 are the first batch and rows 2 to
  // 4 the second.
  std::vector<std::int64_t> batch_sizes;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// Reads a payload with the snapshot stream reader, keeping batch boundaries.
inline DecodedSnapshot decode_snapshot(std::span<const std::byte> payload) {
  DecodedSnapshot out;
  detail::SnapshotStreamReader reader(payload, "open", "read", [](std::string_view step, const columnar::Status& st) {
    throw std::runtime_error(std::string(step) + ": " + st.ToString());
  });
  // The metadata pointer is null when the schema carries none.
  if (const auto& md = reader.schema()->metadata())
    for (int64_t i = 0; i < md->size(); ++i) out.metadata.emplace_back(md->key(i), md->value(i));
  while (auto batch = reader.next()) {
    out.batch_sizes.push_back(batch->num_rows());
    // These casts are unchecked, so the columns must be uint64, binary and binary, in this order.
    const auto& ops = static_cast<const columnar::UInt64Array&>(*batch->column(0));
    const auto& keys = static_cast<const columnar::BinaryArray&>(*batch->column(1));
    const auto& values = static_cast<const columnar::BinaryArray&>(*batch->column(2));
    for (int64_t i = 0; i < batch->num_rows(); ++i)
      out.rows.emplace_back(ops.Value(i), std::string(keys.GetView(i)), std::string(values.GetView(i)));
  }
  return out;
}

}  // namespace rivul::testing
