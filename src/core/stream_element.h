#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <variant>

#include "checkpoint/barrier.h"
#include "core/record.h"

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

}  // namespace rivul
