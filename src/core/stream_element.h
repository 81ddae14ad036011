#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "core/checkpoint_barrier.h"
#include "core/record.h"
#include "memory/memory_budget.h"

namespace rivul {

struct Watermark {
  static constexpr std::int64_t kEndOfInput = std::numeric_limits<std::int64_t>::max();

  std::int64_t timestamp = 0;
  bool idle = false;

  bool operator==(const Watermark&) const = default;
};

// Sent by a source that stops on a drain request: lo is its subtask index, hi
// the drain request value it saw (or 0). Passed on unchanged by every stage.
struct DrainMarker {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;

  bool operator==(const DrainMarker&) const = default;
};

// The checkpoint behind whose barrier a reader ends an input that its stage
// no longer reads for it (0: none), set by that stage's owner.
using DrainCheckpoint = std::shared_ptr<const std::atomic<std::uint64_t>>;

// What travels between stages. The alternative's index is the element's kind:
// 0 batch, 1 watermark, 2 barrier, 3 drain marker.
template <typename T>
class StreamElement : public std::variant<Batch<T>, Watermark, CheckpointBarrier, DrainMarker> {
 public:
  using Base = std::variant<Batch<T>, Watermark, CheckpointBarrier, DrainMarker>;
  enum Kind : std::size_t { kData = 0, kWatermark = 1, kBarrier = 2, kDrain = 3 };

  StreamElement() = default;
  StreamElement(Watermark w) : Base(std::in_place_index<kWatermark>, w) {}              // NOLINT
  StreamElement(CheckpointBarrier b) : Base(std::in_place_index<kBarrier>, b) {}        // NOLINT
  StreamElement(DrainMarker d) : Base(std::in_place_index<kDrain>, d) {}                // NOLINT

  static StreamElement data(Batch<T> batch) {
    StreamElement e;
    e.template emplace<kData>(std::move(batch));
    return e;
  }

  std::size_t kind() const noexcept { return this->index(); }
  bool is_data() const noexcept { return this->index() == kData; }

  Batch<T>& batch() { return std::get<kData>(*this); }
  const Batch<T>& batch() const { return std::get<kData>(*this); }
  const Watermark& watermark() const { return std::get<kWatermark>(*this); }
  const CheckpointBarrier& barrier() const { return std::get<kBarrier>(*this); }
  const DrainMarker& drain() const { return std::get<kDrain>(*this); }
};

// Bytes a record value holds outside the record itself. Specialized per value
// type; the SQL row type adds its own.
template <typename T>
struct ValueRetainedBytes;

template <>
struct ValueRetainedBytes<std::int64_t> {
  static std::uint64_t of(const std::int64_t&) noexcept { return 0; }
};

template <>
struct ValueRetainedBytes<std::string> {
  static std::uint64_t of(const std::string& s) noexcept { return static_cast<std::uint64_t>(s.capacity()) + 1; }
};

// Bytes held by the buffers of a record batch, each underlying allocation
// counted once by its root buffer's capacity. 0 for null.
std::uint64_t arrow_retained_bytes(const std::shared_ptr<columnar::RecordBatch>& batch);

namespace detail {
inline void add_retained(std::uint64_t& total, std::uint64_t n) {
  if (n > std::numeric_limits<std::uint64_t>::max() - total) {
    throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  }
  total += n;
}
}  // namespace detail

// The memory an element holds, charged to a budget while it is queued:
// 120 bytes for a control element; for a batch, 120 plus its record storage,
// the values' own heap bytes, its record batch and what a part still to be
// resolved keeps alive. Throws
// MemoryLimitExceeded on overflow.
template <typename T>
std::uint64_t stream_element_retained_bytes(const StreamElement<T>& element) {
  constexpr std::uint64_t kElementBytes = 120;
  if (!element.is_data()) return kElementBytes;
  const Batch<T>& batch = element.batch();
  std::uint64_t total = kElementBytes;
  const std::uint64_t capacity = batch.records.capacity();
  constexpr std::uint64_t kRecordBytes = sizeof(Record<T>);
  if (capacity > std::numeric_limits<std::uint64_t>::max() / kRecordBytes) {
    throw MemoryLimitExceeded("MEMORY_LIMIT_EXCEEDED retained-size overflow");
  }
  detail::add_retained(total, capacity * kRecordBytes);
  for (const Record<T>& r : batch.records) detail::add_retained(total, ValueRetainedBytes<T>::of(r.value));
  if (batch.arrow) detail::add_retained(total, arrow_retained_bytes(batch.arrow));
  if (batch.deferred) detail::add_retained(total, batch.deferred->retained_bytes(batch.deferred_part));
  return total;
}

// The buffers a batch's columns hold, or what a part still to be resolved
// keeps alive: the bytes a channel's byte bound counts, without a walk over
// the records of a row batch (those count by the channel's capacity alone).
template <typename T>
std::uint64_t stream_element_column_bytes(const StreamElement<T>& element) {
  if (!element.is_data()) return 0;
  const Batch<T>& batch = element.batch();
  if (batch.deferred) return batch.deferred->retained_bytes(batch.deferred_part);
  return batch.arrow ? arrow_retained_bytes(batch.arrow) : 0;
}

extern template std::uint64_t stream_element_retained_bytes(const StreamElement<std::int64_t>&);
extern template std::uint64_t stream_element_retained_bytes(const StreamElement<std::string>&);

}  // namespace rivul
