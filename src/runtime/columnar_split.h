#pragma once

// Cutting an Arrow-backed batch over the branches of a keyed output without
// building its records: keys for all rows at once, one target per row by the
// key-group rule of runtime/key_routing.h, and one take per branch. Any
// failure answers nothing, and the split routes the batch row by row instead.
// Definitions in runtime/columnar_split_impl.h; int64 and string are
// instantiated in the library.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"

namespace rivul {

// One key per row, in row order, or nothing for a batch it cannot key.
template <typename T>
using ColumnarKeyFn = std::function<std::optional<std::vector<std::int64_t>>(const Batch<T>&)>;
// One batch per branch (index = branch), or nothing to decline.
template <typename T>
using ColumnarSplitter = std::function<std::optional<std::vector<Batch<T>>>(const Batch<T>&)>;

// The splitter of a keyed output: the branch of each row's key group, as
// runtime/key_routing.h routes it. A function object of its own type, so that
// a split stage that finds one leaves the cutting to each branch's consumer.
template <typename T>
struct KeyedColumnarSplit {
  ColumnarKeyFn<T> keys;
  std::uint32_t branches;
  // The branch of every row, or false when the batch cannot be keyed.
  bool targets(const Batch<T>& batch, std::vector<int>& out) const;
  std::optional<std::vector<Batch<T>>> operator()(const Batch<T>& batch) const;
};

// The splitter of a keyed output of `branches` branches. `keys` must be set.
template <typename T>
ColumnarSplitter<T> make_keyed_columnar_split(ColumnarKeyFn<T> keys, std::size_t branches);

// Batch j of the result holds, in input order, the rows whose target is j;
// rows with a target outside [0, branches) are left out and a branch without
// rows gets an empty batch. Nothing for a batch without record batch, a
// target count that differs from its rows, or an Arrow failure.
template <typename T>
std::optional<std::vector<Batch<T>>> gather_columnar_by_target(const Batch<T>& batch, const std::vector<int>& targets,
                                                                 std::size_t branches);

extern template struct KeyedColumnarSplit<std::int64_t>;
extern template struct KeyedColumnarSplit<std::string>;
extern template ColumnarSplitter<std::int64_t> make_keyed_columnar_split(ColumnarKeyFn<std::int64_t>, std::size_t);
extern template ColumnarSplitter<std::string> make_keyed_columnar_split(ColumnarKeyFn<std::string>, std::size_t);
extern template std::optional<std::vector<Batch<std::int64_t>>> gather_columnar_by_target(
    const Batch<std::int64_t>&, const std::vector<int>&, std::size_t);
extern template std::optional<std::vector<Batch<std::string>>> gather_columnar_by_target(
    const Batch<std::string>&, const std::vector<int>&, std::size_t);

}  // namespace rivul
