#pragma once

// The parts a split cuts a columnar batch into, left for each branch's
// consumer to cut out of the shared batch when it takes its part from the
// channel: the split stage itself only hands out one small object per batch,
// and the copying of the rows runs on the consumers' threads side by side.
// A part holds the rows of its branch in input order, as the split's
// selector would have sent them; they stay columnar.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "columnar/compute.h"
#include "columnar/record_batch.h"
#include "core/stream_element.h"
#include "runtime/columnar_split.h"

namespace rivul::detail {

// A part's share of the buffers of the batch it is cut from. Counted when a
// channel with a memory budget first asks, not as the parts are made: without
// a budget nothing asks, and the count sorts the batch's buffers. Parts are
// asked from any thread; the batch's buffers do not change, so two threads
// that count at once count the same.
class SharedRetainedBytes {
 public:
  explicit SharedRetainedBytes(std::uint32_t parts) noexcept : parts_(std::max<std::uint32_t>(parts, 1)) {}

  std::uint64_t of(const std::shared_ptr<columnar::RecordBatch>& batch) const noexcept {
    std::uint64_t bytes = bytes_.load(std::memory_order_relaxed);
    if (bytes != kUncounted) return bytes;
    if (!batch) return 0;
    const std::uint64_t total = columnar::RetainedBytes(*batch);
    // A saturated sum is left whole, for the channel's estimate to refuse.
    if (total == std::numeric_limits<std::uint64_t>::max()) return total;
    bytes = total / parts_;
    bytes_.store(bytes, std::memory_order_relaxed);
    return bytes;
  }

 private:
  static constexpr std::uint64_t kUncounted = std::numeric_limits<std::uint64_t>::max();
  const std::uint32_t parts_;
  mutable std::atomic<std::uint64_t> bytes_{kUncounted};
};

// A part's share of what a batch still to be decoded holds (its text), taken
// as the parts are made, before any consumer decodes the batch in place: 0
// for a decoded batch, whose buffers SharedRetainedBytes counts.
template <typename T>
std::uint64_t undecoded_bytes(const Batch<T>& batch, std::uint32_t parts) noexcept {
  if (!batch.deferred) return 0;
  return batch.deferred->retained_bytes(batch.deferred_part) / std::max<std::uint32_t>(parts, 1);
}

// Rows of `indices`, cut from a columnar batch; its row form when it has
// built one (then as records).
template <typename T>
Batch<T> take_part(const Batch<T>& batch, const std::vector<std::int32_t>& indices) {
  if (indices.empty()) return Batch<T>();
  // Ascending rows as many as the batch's are all of them: nothing to copy.
  if (indices.size() == batch.size()) return batch.with_arrow(batch.arrow, batch.arrow_rows);
  auto taken = columnar::compute::TakeRows(*batch.arrow, indices.data(), static_cast<std::int64_t>(indices.size()));
  if (!taken.ok()) throw std::runtime_error("split: cutting a batch failed: " + taken.status().ToString());
  return batch.with_arrow(std::move(*taken), indices.size());
}

// Round robin: row i goes to branch (first_turn + i) % branches.
template <typename T>
class StridedParts final : public DeferredBatch<T> {
 public:
  StridedParts(Batch<T> batch, std::uint64_t first_turn, std::uint32_t branches)
      : batch_(std::move(batch)),
        rows_(batch_.size()),
        first_turn_(first_turn),
        branches_(branches),
        bytes_(branches),
        undecoded_(undecoded_bytes(batch_, branches)) {}

  Batch<T> resolve(std::uint32_t part) const override {
    std::vector<std::int32_t> indices;
    cut_rows(part, indices);
    return take_part(batch_, indices);
  }
  const Batch<T>* cut_source() const noexcept override { return &batch_; }
  bool cut_rows(std::uint32_t part, std::vector<std::int32_t>& indices) const override {
    indices.reserve(indices.size() + static_cast<std::size_t>(rows(part)));
    for (std::uint64_t i = first_row_(part); i < rows_; i += branches_) indices.push_back(static_cast<std::int32_t>(i));
    return true;
  }
  std::uint64_t rows(std::uint32_t part) const noexcept override {
    const std::uint64_t first = first_row_(part);
    return first >= rows_ ? 0 : (rows_ - first + branches_ - 1) / branches_;
  }
  std::uint64_t retained_bytes(std::uint32_t) const noexcept override {
    return undecoded_ != 0 ? undecoded_ : bytes_.of(batch_.arrow);
  }

 private:
  // The first row that falls to `part`.
  std::uint64_t first_row_(std::uint32_t part) const noexcept {
    const std::uint64_t at = first_turn_ % branches_;
    return (static_cast<std::uint64_t>(part) + branches_ - at) % branches_;
  }

  const Batch<T> batch_;
  const std::uint64_t rows_;
  const std::uint64_t first_turn_;
  const std::uint32_t branches_;
  const SharedRetainedBytes bytes_;
  const std::uint64_t undecoded_;
};

// By key group: the targets of all rows are found once, by whichever part is
// taken first, and the rows ordered by part there, so that each part's rows
// are one run to copy instead of a scan of every row's target; a batch the
// columnar keys cannot key is routed by its rows.
template <typename T>
class KeyedParts final : public DeferredBatch<T> {
 public:
  // The split's routing, shared by the parts of every batch it cut. Each
  // batch's parts hold it: they may be cut in another subtask's graph after
  // the split's own has ended.
  struct Routing {
    KeyedColumnarSplit<T> split;
    std::function<int(const T&)> selector;
  };

  KeyedParts(Batch<T> batch, std::shared_ptr<const Routing> routing)
      : batch_(std::move(batch)),
        routing_(std::move(routing)),
        split_(routing_->split),
        selector_(routing_->selector),
        bytes_(split_.branches),
        undecoded_(undecoded_bytes(batch_, split_.branches)) {}

  Batch<T> resolve(std::uint32_t part) const override {
    route_();
    if (failure_) std::rethrow_exception(failure_);
    if (by_rows_) {
      typename Batch<T>::Rows rows;
      rows.reserve(counts_[part]);
      const auto& all = batch_.records;
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        if (targets_[i] == static_cast<int>(part)) rows.push_back(all[i]);
      }
      return Batch<T>(std::move(rows));
    }
    std::vector<std::int32_t> indices;
    cut_rows(part, indices);
    return take_part(batch_, indices);
  }
  const Batch<T>* cut_source() const noexcept override { return &batch_; }
  bool cut_rows(std::uint32_t part, std::vector<std::int32_t>& indices) const override {
    route_();
    if (failure_) std::rethrow_exception(failure_);
    if (by_rows_) return false;
    if (part >= counts_.size()) return true;
    const auto from = order_.begin() + static_cast<std::ptrdiff_t>(starts_[part]);
    indices.insert(indices.end(), from, from + static_cast<std::ptrdiff_t>(counts_[part]));
    return true;
  }
  std::uint64_t rows(std::uint32_t part) const noexcept override {
    route_();
    return failure_ || part >= counts_.size() ? 0 : counts_[part];
  }
  std::uint64_t retained_bytes(std::uint32_t) const noexcept override {
    return undecoded_ != 0 ? undecoded_ : bytes_.of(batch_.arrow);
  }

 private:
  void route_() const noexcept {
    std::call_once(routed_, [this] {
      try {
        if (!split_.targets(batch_, targets_)) {
          // The rows are built once, here, and only read afterwards.
          const auto& rows = batch_.rows();
          by_rows_ = true;
          targets_.resize(rows.size());
          for (std::size_t i = 0; i < rows.size(); ++i) targets_[i] = selector_(rows[i].value);
        }
        counts_.assign(split_.branches, 0);
        for (const int t : targets_) {
          if (t >= 0 && static_cast<std::uint32_t>(t) < split_.branches) ++counts_[static_cast<std::size_t>(t)];
        }
        if (by_rows_) return;
        // Rows with a target past the branches are in no part.
        starts_.assign(split_.branches, 0);
        std::size_t placed = 0;
        for (std::size_t j = 0; j < counts_.size(); ++j) {
          starts_[j] = placed;
          placed += counts_[j];
        }
        order_.resize(placed);
        std::vector<std::size_t> next = starts_;
        for (std::size_t i = 0; i < targets_.size(); ++i) {
          const int t = targets_[i];
          if (t >= 0 && static_cast<std::uint32_t>(t) < split_.branches) {
            order_[next[static_cast<std::size_t>(t)]++] = static_cast<std::int32_t>(i);
          }
        }
      } catch (...) {
        failure_ = std::current_exception();
      }
    });
  }

  const Batch<T> batch_;
  const std::shared_ptr<const Routing> routing_;
  const KeyedColumnarSplit<T>& split_;
  const std::function<int(const T&)>& selector_;
  const SharedRetainedBytes bytes_;
  const std::uint64_t undecoded_;
  mutable std::once_flag routed_;
  mutable std::vector<int> targets_;
  mutable std::vector<std::size_t> counts_;
  // The rows of part j, ascending: order_[starts_[j], starts_[j] + counts_[j]).
  mutable std::vector<std::int32_t> order_;
  mutable std::vector<std::size_t> starts_;
  mutable bool by_rows_ = false;
  mutable std::exception_ptr failure_;
};

}  // namespace rivul::detail
