/*
 * Both public overloads of decode lead into decode_, which switches on the tag byte and reads the
 * body at fixed offsets behind it. The owner pointer selects how a batch is handled: with one, it
 * is read in place and its schema verdict is cached through the memo; without one, it is copied
 * and its schema compared afresh. A payload that fails a check comes back as kFailed with one of
 * the fixed reasons.
 */
#pragma once

// Member definitions of FrameDecoder; include only where an element type is
// explicitly instantiated.

#include <optional>
#include <utility>

#include "runtime/network/wire.h"

namespace rivul::network::wire {

template <typename T>
FrameDecoder<T>::FrameDecoder(ArrowBatcher<T> batcher) : batcher_(std::move(batcher)) {
  // Without a schema function schema_ stays null, and any schema then fits.
  if (batcher_.schema) schema_ = batcher_.schema();
}

template <typename T>
DecodedFrame<T> FrameDecoder<T>::decode(std::span<const std::byte> payload) const {
  return decode_(payload, nullptr);
}

template <typename T>
DecodedFrame<T> FrameDecoder<T>::decode(const std::shared_ptr<columnar::Buffer>& payload) const {
  const auto* data = reinterpret_cast<const std::byte*>(payload->data());
  return decode_(std::span<const std::byte>(data, static_cast<std::size_t>(payload->size())), &payload);
}

template <typename T>
DecodedFrame<T> FrameDecoder<T>::decode_(std::span<const std::byte> payload,
                                         const std::shared_ptr<columnar::Buffer>* owner) const {
  using Kind = typename DecodedFrame<T>::Kind;
  DecodedFrame<T> out;
  auto fail = [&out](const char* reason) {
    out.kind = Kind::kFailed;
    out.reason = reason;
    return out;
  };
  if (payload.empty()) return fail(kLengthCorrupt);
  const std::byte* p = payload.data();
  const std::size_t n = payload.size();
  const auto tag = std::to_integer<std::uint8_t>(p[0]);
  switch (tag) {
    case kLegacyData:
      return fail(kLegacyKind);
    case kWatermark:
    case kIdleWatermark:
      // One tag byte and eight bytes of timestamp make nine; anything longer passes and the excess
      // is ignored.
      if (n < 9) return fail(kShortBody);
      out.kind = Kind::kElement;
      out.element = Watermark{static_cast<std::int64_t>(get_u64_be(p + 1)), tag == kIdleWatermark};
      return out;
    case kBarrier:
    case kFlaggedBarrier: {
      if (n < 9) return fail(kShortBody);
      CheckpointBarrier barrier;
      barrier.checkpoint_id = get_u64_be(p + 1);
      barrier.terminal = tag == kFlaggedBarrier;
      // The mode byte is optional: a 9-byte barrier has only tag and id and gets mode 0, while
      // from 10 bytes on p[9] supplies it.
      barrier.mode = static_cast<CheckpointBarrier::Mode>(n >= 10 ? std::to_integer<std::uint8_t>(p[9]) : 0);
      out.kind = Kind::kElement;
      out.element = barrier;
      return out;
    }
    case kDrain:
      if (n < 9) return fail(kShortBody);
      out.kind = Kind::kElement;
      out.element = DrainMarker{get_u32_be(p + 1), get_u32_be(p + 5)};
      return out;
    case kEndOfStream:
      out.kind = Kind::kEndOfStream;
      // A frame of the tag alone is a normal end; only a second byte of exactly 1 means cancelled.
      out.cancelled = n >= 2 && p[1] == std::byte{1};
      return out;
    case kBatch: {
      std::shared_ptr<columnar::RecordBatch> batch;
      bool fits = true;
      if (owner != nullptr) {
        bool renewed = false;
        batch = arrow_batch_from_ipc(columnar::SliceBuffer(*owner, 1, static_cast<int64_t>(n - 1)), memo_, renewed);
        // The schemas are compared only after a new schema message was decoded; until then the
        // last verdict holds for each further batch.
        if (renewed) memo_fits_ = !schema_ || memo_.schema->Equals(*schema_, false);
        fits = memo_fits_;
      } else {
        batch = arrow_batch_from_ipc(p + 1, n - 1);
        fits = batch == nullptr || !schema_ || batch->schema()->Equals(*schema_, false);
      }
      // Tested before the fit, because memo_fits_ may still describe an earlier payload when this
      // one did not decode.
      if (batch == nullptr) return fail(kUndecodable);
      if (!fits) return fail(kSchemaMismatch);
      if (!batcher_.parse) return fail(kParseFailed);
      std::optional<Batch<T>> parsed = batcher_.parse(*batch);
      if (!parsed) return fail(kParseFailed);
      out.kind = Kind::kElement;
      out.element = StreamElement<T>::data(std::move(*parsed));
      return out;
    }
    // The kind keeps its initial kIgnored, so such a frame does not fail the edge.
    default:  // credit, and kinds this receiver does not know
      return out;
  }
}

}  // namespace rivul::network::wire
