#pragma once

// The one wire format of a data-plane edge. Every frame is a 4-byte
// big-endian payload length, then the payload: a tag byte and a body laid out
// by the tag, integers big-endian. Downstream frames carry the edge token
// (first), stream elements and the end of stream; upstream frames carry
// credit in records. A batch body is a complete Arrow IPC stream of one
// record batch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "columnar/buffer.h"
#include "columnar/record_batch.h"
#include "core/arrow_batcher.h"
#include "core/secret_token.h"
#include "core/stream_element.h"
#include "runtime/network/network_socket.h"

namespace rivul {

// The Arrow IPC stream (schema, the batch, end-of-stream marker) of one
// record batch; empty on any failure.
std::vector<std::byte> arrow_batch_to_ipc(const columnar::RecordBatch& batch);
// The first record batch of an IPC stream, copied out of `data` and fully
// validated; null on any failure.
std::shared_ptr<columnar::RecordBatch> arrow_batch_from_ipc(const std::byte* data, std::size_t len);
// The same, read in place: the batch's arrays refer to `ipc` and keep it
// alive. Data at addresses unfit for their values is copied.
std::shared_ptr<columnar::RecordBatch> arrow_batch_from_ipc(std::shared_ptr<columnar::Buffer> ipc);

// The schema message that the batches of one stream of IPC streams last came
// with, and the schema it held. A sender writes the same schema ahead of
// every batch, so a receiver decodes it once and then compares bytes.
struct IpcSchemaMemo {
  std::vector<std::byte> message;
  std::shared_ptr<columnar::Schema> schema;
};
// The same, read in place, with the schema taken from `memo` when the stream
// starts with the exact bytes of its message; a schema message decoded
// instead is kept there, and `renewed` says so.
std::shared_ptr<columnar::RecordBatch> arrow_batch_from_ipc(std::shared_ptr<columnar::Buffer> ipc, IpcSchemaMemo& memo,
                                                            bool& renewed);

}  // namespace rivul

namespace rivul::network::wire {

// No payload may be longer than this, whatever the configured cap.
inline constexpr std::uint32_t kProtocolMaxFrameLength = 268'435'456;
// The receivers' default cap on a payload length.
inline constexpr std::uint32_t kDefaultMaxFrameLength = 64u << 20;
// Credit granted by a receiver as soon as it has admitted its peer.
inline constexpr std::uint32_t kInitialCredit = 2048;
// Batches above kInitialCredit records leave as slices of kSliceRecords.
inline constexpr std::uint32_t kSliceRecords = 1024;
// Longest edge token a receiver reads.
inline constexpr std::size_t kMaxTokenLength = 256;

enum Tag : std::uint8_t {
  kLegacyData = 0,  // never sent; refused
  kWatermark = 1,
  kBarrier = 2,
  kEndOfStream = 3,
  kCredit = 4,  // upstream
  kFlaggedBarrier = 5,
  kIdleWatermark = 6,
  kBatch = 7,
  kDrain = 8,
  kEdgeToken = 10,  // the first downstream frame, and only there
};

// Why a receiver failed its edge. Fixed texts: they are compared by address
// and quoted in error messages.
inline constexpr char kLengthCorrupt[] = "frame length corrupt";
inline constexpr char kTruncated[] = "frame truncated mid-body";
inline constexpr char kLegacyKind[] = "legacy Data frame kind";
inline constexpr char kUndecodable[] = "Arrow IPC payload undecodable";
inline constexpr char kSchemaMismatch[] = "Arrow schema mismatch";
inline constexpr char kParseFailed[] = "batch parse failed";
inline constexpr char kShortBody[] = "frame body too short for its kind";
inline constexpr char kEndedEarly[] = "connection ended before end of stream";

inline void put_u32_be(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v >> 24);
  p[1] = std::byte(v >> 16);
  p[2] = std::byte(v >> 8);
  p[3] = std::byte(v);
}

inline std::uint32_t get_u32_be(const std::byte* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | std::uint32_t(p[3]);
}

inline std::uint64_t get_u64_be(const std::byte* p) {
  return std::uint64_t(get_u32_be(p)) << 32 | get_u32_be(p + 4);
}

// Complete frames, length bytes included.
std::vector<std::byte> watermark_frame(const Watermark& watermark);
std::vector<std::byte> barrier_frame(const CheckpointBarrier& barrier);
std::vector<std::byte> drain_frame(const DrainMarker& marker);
std::vector<std::byte> end_of_stream_frame(bool cancelled);
std::vector<std::byte> credit_frame(std::uint32_t records);
std::vector<std::byte> token_frame(std::string_view token);
// Tag 7 and the IPC stream of `batch`; empty when the stream cannot be written.
std::vector<std::byte> batch_frame(const columnar::RecordBatch& batch);
// The same frame written over `frame`, whose memory is reused: a sender
// keeps one buffer instead of growing a fresh one per batch. False (and
// `frame` empty) when the stream cannot be written.
bool write_batch_frame(const columnar::RecordBatch& batch, std::vector<std::byte>& frame);
// The same frame appended behind the frames already in `out`; false (and
// `out` as it was) when the stream cannot be written.
bool append_batch_frame(const columnar::RecordBatch& batch, std::vector<std::byte>& out);
// A batch frame whose IPC stream `append_ipc(out)` writes behind its tag, as
// ArrowBatcher::append_ipc does; false (and `out` as it was) when it fails.
bool append_batch_frame(const std::function<bool(std::vector<std::byte>&)>& append_ipc, std::vector<std::byte>& out);

enum class ReadResult { kFrame, kClosed, kLengthCorrupt, kTruncated };

// Reads one frame's payload into the `length` bytes that `place(length)`
// returns. `read(dst, n)` reads exactly n bytes or returns false. kClosed:
// not even the length arrived; kLengthCorrupt: a length of 0 or above
// `max_length`, nothing allocated; kTruncated: the payload did not arrive
// whole.
template <typename ReadExact, typename Place>
ReadResult read_frame_into(ReadExact& read, std::uint32_t max_length, Place&& place) {
  std::byte head[4];
  if (!read(head, sizeof(head))) return ReadResult::kClosed;
  const std::uint32_t length = get_u32_be(head);
  if (length == 0 || length > max_length || length > kProtocolMaxFrameLength) return ReadResult::kLengthCorrupt;
  if (!read(place(length), length)) return ReadResult::kTruncated;
  return ReadResult::kFrame;
}

template <typename ReadExact>
ReadResult read_frame(ReadExact& read, std::uint32_t max_length, std::vector<std::byte>& payload) {
  return read_frame_into(read, max_length, [&payload](std::uint32_t length) {
    payload.resize(length);
    return payload.data();
  });
}

// Pool memory for a payload of `length` bytes, placed so that the bytes after
// the tag start 64-byte aligned: a batch body is then read where it lies.
// Throws std::bad_alloc when the pool has no room.
std::shared_ptr<columnar::Buffer> allocate_payload(std::uint32_t length);

// Reads one frame's payload into fresh memory of allocate_payload.
template <typename ReadExact>
ReadResult read_frame(ReadExact& read, std::uint32_t max_length, std::shared_ptr<columnar::Buffer>& payload) {
  return read_frame_into(read, max_length, [&payload](std::uint32_t length) {
    payload = allocate_payload(length);
    return reinterpret_cast<std::byte*>(payload->mutable_data());
  });
}

// Decides from the first frame of a connection whether the peer presents the
// edge token `expected`, compared in constant time. Bytes are taken as they
// arrive and never beyond that one frame, so whatever the peer sent behind
// its token stays unread. A length too long for a token is refused before its
// body arrives; an empty `expected` admits nobody.
class TokenCheck {
 public:
  enum class Verdict : std::uint8_t { kPending, kAdmitted, kRefused };

  explicit TokenCheck(std::string_view expected) noexcept
      : expected_(expected), verdict_(expected.empty() ? Verdict::kRefused : Verdict::kPending) {}

  // Where the next bytes go, and how many more a verdict needs.
  std::byte* next() noexcept { return buf_.data() + have_; }
  std::size_t wanted() const noexcept { return verdict_ == Verdict::kPending ? need_ - have_ : 0; }
  // After n bytes, at most wanted(), were written at next().
  Verdict take(std::size_t n) noexcept;
  Verdict verdict() const noexcept { return verdict_; }

 private:
  std::string_view expected_;
  std::array<std::byte, 5 + kMaxTokenLength> buf_{};
  std::size_t have_ = 0;
  std::size_t need_ = 4;
  Verdict verdict_;
};

// One downstream frame, decoded.
template <typename T>
struct DecodedFrame {
  enum class Kind { kElement, kEndOfStream, kIgnored, kFailed };
  Kind kind = Kind::kIgnored;
  StreamElement<T> element;
  bool cancelled = false;        // end of stream: the sender closed as cancelled
  const char* reason = nullptr;  // kFailed: one of the texts above
};

// Turns downstream payloads into stream elements with the edge's batcher: a
// batch must decode, match the batcher's schema (metadata aside) and parse.
// Payloads in pool memory are decoded with the schema of the last one kept
// (IpcSchemaMemo), so one decoder serves one thread at a time.
template <typename T>
class FrameDecoder {
 public:
  explicit FrameDecoder(ArrowBatcher<T> batcher);
  DecodedFrame<T> decode(std::span<const std::byte> payload) const;
  // The same for a payload in `payload`: a batch refers to its memory
  // instead of copying it.
  DecodedFrame<T> decode(const std::shared_ptr<columnar::Buffer>& payload) const;

 private:
  DecodedFrame<T> decode_(std::span<const std::byte> payload, const std::shared_ptr<columnar::Buffer>* owner) const;

  ArrowBatcher<T> batcher_;
  std::shared_ptr<columnar::Schema> schema_;
  mutable IpcSchemaMemo memo_;
  // Whether the schema in memo_ is the batcher's.
  mutable bool memo_fits_ = false;
};

extern template class FrameDecoder<std::int64_t>;
extern template class FrameDecoder<std::string>;

// Takes the upstream byte stream of a sending end piece by piece, as it
// arrives, and adds up the credit granted by complete credit frames. Other
// frames are skipped without being buffered.
class CreditParser {
 public:
  // False on a length of 0 or above the protocol's limit: the stream is corrupt.
  bool feed(const std::byte* data, std::size_t n, std::uint64_t& granted);

 private:
  std::byte head_[9]{};     // length, tag and count of the current frame
  std::size_t have_ = 0;    // bytes of head_ filled
  std::uint64_t skip_ = 0;  // bytes of the current frame still to pass over
};

// Reads exactly the bytes asked for from a blocking socket through a buffer,
// so that small frames cost one receive for many; large payloads are read
// straight into their destination. A reader that looks first refills its
// buffer after a short look without waiting (ReceiveSpin): on a busy edge
// the next frame comes sooner than a sleeping thread is woken.
class SocketReader {
 public:
  static constexpr std::size_t kBufferBytes = 64 * 1024;
  explicit SocketReader(int fd, std::size_t buffer_bytes = kBufferBytes, bool look_first = false);
  bool operator()(std::byte* dst, std::size_t n);
  // The length of the buffered frame next in line; 0 while its length
  // bytes are not all in.
  std::uint32_t front_length() const noexcept {
    if (end_ - begin_ < 4) return 0;
    return get_u32_be(buffer_.data() + begin_);
  }
  // Reads and drops n bytes.
  bool skip(std::size_t n);
  // Whether a whole frame is buffered: reading it takes no receive.
  bool has_frame() const noexcept {
    if (end_ - begin_ < 4) return false;
    return end_ - begin_ - 4 >= get_u32_be(buffer_.data() + begin_);
  }

 private:
  bool fill_();

  int fd_;
  bool look_first_;
  ReceiveSpin spin_;
  std::vector<std::byte> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace rivul::network::wire
