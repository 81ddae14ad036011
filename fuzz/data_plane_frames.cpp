// libFuzzer target for the readers of a data-plane edge. Downstream: any
// bytes go through the token check and the frame reader and decoder exactly
// as a receiver reads them from its socket; every element that decodes is
// sent again the way a sender writes it and must decode to the same element.
// Upstream: the sender's credit reader, fed the bytes whole and in pieces.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/arrow_batcher.h"
#include "runtime/network/wire.h"

namespace {

using namespace rivul;
namespace wire = rivul::network::wire;

constexpr char kToken[] = "0123456789abcdef";
// Small enough that the fuzzer's memory limit is never the finding.
constexpr std::uint32_t kCap = 1u << 20;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

struct SpanReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  bool operator()(std::byte* dst, std::size_t n) {
    if (size - pos < n) return false;
    std::memcpy(dst, data + pos, n);
    pos += n;
    return true;
  }
};

template <typename T>
std::vector<std::byte> resend(const StreamElement<T>& e, const ArrowBatcher<T>& batcher) {
  switch (e.kind()) {
    case StreamElement<T>::kData: {
      auto rb = batcher.build(e.batch());
      Check(rb != nullptr);
      return wire::batch_frame(*rb);
    }
    case StreamElement<T>::kWatermark:
      return wire::watermark_frame(e.watermark());
    case StreamElement<T>::kBarrier:
      return wire::barrier_frame(e.barrier());
    default:
      return wire::drain_frame(e.drain());
  }
}

template <typename T>
void CheckSame(const StreamElement<T>& a, const StreamElement<T>& b) {
  Check(a.kind() == b.kind());
  switch (a.kind()) {
    case StreamElement<T>::kData: {
      const auto& x = a.batch().rows();
      const auto& y = b.batch().rows();
      Check(x.size() == y.size() && x.size() == a.batch().size());
      for (std::size_t i = 0; i < x.size(); ++i) Check(x[i].value == y[i].value && x[i].event_time == y[i].event_time);
      break;
    }
    case StreamElement<T>::kWatermark:
      Check(a.watermark() == b.watermark());
      break;
    case StreamElement<T>::kBarrier:
      Check(a.barrier() == b.barrier());
      break;
    default:
      Check(a.drain() == b.drain());
  }
}

// The token check as a receiver runs it: the bytes handed over as they
// arrive, never more than the check asks for. True when the peer is admitted.
bool Admitted(SpanReader& read) {
  wire::TokenCheck check(kToken);
  while (check.verdict() == wire::TokenCheck::Verdict::kPending) {
    const std::size_t n = std::min(check.wanted(), read.size - read.pos);
    if (n == 0) return false;
    std::memcpy(check.next(), read.data + read.pos, n);
    read.pos += n;
    check.take(n);
  }
  return check.verdict() == wire::TokenCheck::Verdict::kAdmitted;
}

template <typename T>
void Receive(SpanReader& read, const ArrowBatcher<T>& batcher, bool admit) {
  if (admit && !Admitted(read)) return;
  const wire::FrameDecoder<T> decoder(batcher);
  // As the receiving thread reads: each payload in memory of its own.
  std::shared_ptr<columnar::Buffer> payload;
  for (int frames = 0; frames < 64; ++frames) {
    if (wire::read_frame(read, kCap, payload) != wire::ReadResult::kFrame) return;
    const auto decoded = decoder.decode(payload);
    using Kind = typename wire::DecodedFrame<T>::Kind;
    if (decoded.kind == Kind::kFailed) {
      Check(decoded.reason != nullptr);
      return;
    }
    if (decoded.kind == Kind::kEndOfStream) return;
    if (decoded.kind != Kind::kElement) continue;
    const auto again = resend(decoded.element, batcher);
    const auto redecoded = decoder.decode(std::span<const std::byte>(again).subspan(4));
    Check(redecoded.kind == Kind::kElement);
    CheckSame(decoded.element, redecoded.element);
  }
}

}  // namespace

// The sending end's reader of credit frames: however the bytes are cut, the
// same credit and the same verdict.
void ReadCredit(const std::uint8_t* data, std::size_t size, std::size_t piece) {
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  wire::CreditParser whole;
  std::uint64_t whole_granted = 0;
  const bool whole_ok = whole.feed(bytes, size, whole_granted);
  wire::CreditParser cut;
  std::uint64_t cut_granted = 0;
  bool cut_ok = true;
  for (std::size_t at = 0; at < size && cut_ok; at += piece) {
    cut_ok = cut.feed(bytes + at, std::min(piece, size - at), cut_granted);
  }
  Check(whole_ok == cut_ok);
  if (whole_ok) Check(whole_granted == cut_granted);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 4) != 0) {
    ReadCredit(data + 1, size - 1, 1 + (data[0] >> 3));
    return 0;
  }
  // Otherwise the first byte picks the edge's element type and whether the
  // stream starts with the token, as a fresh connection does.
  const std::uint8_t mode = data[0];
  SpanReader read{data + 1, size - 1};
  if ((mode & 1) == 0) {
    static const ArrowBatcher<std::int64_t> ints = int64_arrow_batcher();
    Receive(read, ints, (mode & 2) != 0);
  } else {
    static const ArrowBatcher<std::string> strings = string_arrow_batcher();
    Receive(read, strings, (mode & 2) != 0);
  }
  return 0;
}
