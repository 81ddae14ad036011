/*
 * Splits a columnar batch in two steps: targets turns the row keys into one branch number per row,
 * and gather_columnar_by_target cuts the record batch by those numbers. The call operator joins
 * the two through a per-thread buffer, and a failure in either step comes back as an empty
 * optional.
 */
#pragma once

// Definitions of the keyed columnar split; include only where an element type
// is explicitly instantiated.

#include <memory>
#include <utility>

#include <climits>

#include "columnar/compute.h"
#include "columnar/record_batch.h"
#include "runtime/columnar_split.h"
#include "runtime/key_routing.h"

namespace rivul {

template <typename T>
std::optional<std::vector<Batch<T>>> gather_columnar_by_target(const Batch<T>& batch, const std::vector<int>& targets,
                                                               std::size_t branches) {
  static_assert(sizeof(int) == sizeof(std::int32_t));
  const std::shared_ptr<columnar::RecordBatch>& rb = batch.arrow;
  if (!rb) return std::nullopt;
  // Partition gets a bare pointer without a length, so the count must match the rows first; the
  // upper limit keeps the cast of branches in range.
  if (static_cast<std::int64_t>(targets.size()) != rb->num_rows() || branches > INT32_MAX) return std::nullopt;
  auto cut = columnar::compute::Partition(rb, reinterpret_cast<const std::int32_t*>(targets.data()),
                                          static_cast<std::int32_t>(branches));
  if (!cut.ok()) return std::nullopt;
  std::vector<Batch<T>> parts(branches);
  // Targets {1, 0, 1} over 3 branches give part 0 row 1, part 1 rows 0 and 2, and part 2 nothing.
  for (std::size_t j = 0; j < branches; ++j) {
    std::shared_ptr<columnar::RecordBatch>& part = (*cut)[j];
    if (part == nullptr) continue;
    // Read before the call below, which moves part away.
    const auto rows = static_cast<std::uint64_t>(part->num_rows());
    parts[j] = batch.with_arrow(std::move(part), rows);
  }
  return parts;
}

template <typename T>
bool KeyedColumnarSplit<T>::targets(const Batch<T>& batch, std::vector<int>& out) const {
  std::optional<std::vector<std::int64_t>> row_keys = keys(batch);
  // Checked before out is touched, so a refused batch leaves the caller's vector as it was.
  if (!row_keys || !batch.arrow || static_cast<std::int64_t>(row_keys->size()) != batch.arrow->num_rows()) {
    return false;
  }
  const std::size_t rows = row_keys->size();
  // Kept by the thread from batch to batch.
  thread_local std::vector<std::uint8_t> groups;
  groups.resize(rows);
  out.resize(rows);
  key_groups_of_int64(row_keys->data(), rows, groups.data());
  for (std::size_t i = 0; i < rows; ++i) out[i] = static_cast<int>(key_group_target(groups[i], branches));
  return true;
}

template <typename T>
std::optional<std::vector<Batch<T>>> KeyedColumnarSplit<T>::operator()(const Batch<T>& batch) const {
  thread_local std::vector<int> row_targets;
  if (!targets(batch, row_targets)) return std::nullopt;
  return gather_columnar_by_target(batch, row_targets, branches);
}

template <typename T>
ColumnarSplitter<T> make_keyed_columnar_split(ColumnarKeyFn<T> keys, std::size_t branches) {
  return KeyedColumnarSplit<T>{std::move(keys), static_cast<std::uint32_t>(branches)};
}

}  // namespace rivul
