#pragma once

// Definitions of the keyed columnar split; include only where an element type
// is explicitly instantiated.

#include <memory>
#include <utility>

#include "columnar/array.h"
#include "columnar/buffer.h"
#include "columnar/compute.h"
#include "columnar/record_batch.h"
#include "runtime/columnar_split.h"
#include "runtime/key_routing.h"

namespace rivul {

template <typename T>
std::optional<std::vector<Batch<T>>> gather_columnar_by_target(const Batch<T>& batch, const std::vector<int>& targets,
                                                               std::size_t branches) {
  const std::shared_ptr<columnar::RecordBatch>& rb = batch.arrow;
  if (!rb) return std::nullopt;
  const std::int64_t rows = rb->num_rows();
  if (static_cast<std::int64_t>(targets.size()) != rows) return std::nullopt;
  const auto n = static_cast<std::int64_t>(branches);

  // Row indexes grouped by target in one buffer: a count, then a fill.
  std::vector<std::int64_t> start(branches + 1, 0);
  for (const int t : targets) {
    if (t >= 0 && t < n) ++start[static_cast<std::size_t>(t) + 1];
  }
  for (std::size_t j = 0; j < branches; ++j) start[j + 1] += start[j];
  const std::int64_t selected = start[branches];
  std::vector<Batch<T>> parts(branches);
  if (selected == 0) return parts;
  auto allocated = columnar::AllocateBuffer(selected * static_cast<std::int64_t>(sizeof(std::int32_t)));
  if (!allocated.ok()) return std::nullopt;
  std::shared_ptr<columnar::Buffer> indices(std::move(*allocated));
  auto* out = reinterpret_cast<std::int32_t*>(indices->mutable_data());
  std::vector<std::int64_t> next(start.begin(), start.end() - 1);
  for (std::int64_t i = 0; i < rows; ++i) {
    const int t = targets[static_cast<std::size_t>(i)];
    if (t >= 0 && t < n) out[next[static_cast<std::size_t>(t)]++] = static_cast<std::int32_t>(i);
  }

  for (std::size_t j = 0; j < branches; ++j) {
    const std::int64_t count = start[j + 1] - start[j];
    if (count == 0) continue;
    if (count == rows) {  // every row, in order: the record batch itself
      parts[j] = batch.with_arrow(rb, static_cast<std::uint64_t>(rows));
      continue;
    }
    const auto width = static_cast<std::int64_t>(sizeof(std::int32_t));
    const columnar::Int32Array index(std::make_shared<columnar::ArrayData>(
        columnar::int32(), count,
        std::vector<std::shared_ptr<columnar::Buffer>>{nullptr,
                                                       columnar::SliceBuffer(indices, start[j] * width, count * width)},
        0));
    auto taken = columnar::compute::Take(*rb, index, columnar::compute::TakeOptions::BoundsCheck());
    if (!taken.ok() || *taken == nullptr) return std::nullopt;
    const std::int64_t kept = (*taken)->num_rows();
    if (kept > 0) parts[j] = batch.with_arrow(std::move(*taken), static_cast<std::uint64_t>(kept));
  }
  return parts;
}

template <typename T>
ColumnarSplitter<T> make_keyed_columnar_split(ColumnarKeyFn<T> keys, std::size_t branches) {
  const auto n = static_cast<std::uint32_t>(branches);
  return [keys = std::move(keys), n](const Batch<T>& batch) -> std::optional<std::vector<Batch<T>>> {
    std::optional<std::vector<std::int64_t>> row_keys = keys(batch);
    if (!row_keys) return std::nullopt;
    return gather_columnar_by_target(batch, key_group_targets(row_keys->data(), row_keys->size(), n), n);
  };
}

}  // namespace rivul
