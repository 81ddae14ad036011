#include "runtime/network/wire_impl.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "columnar/buffer.h"
#include "columnar/io.h"
#include "columnar/ipc.h"
#include "runtime/network/network_socket.h"

namespace rivul {

namespace {

// Appends to a byte vector, so a frame's IPC stream is written once, straight
// behind its length and tag.
class VectorOutputStream final : public columnar::io::OutputStream {
 public:
  explicit VectorOutputStream(std::vector<std::byte>& out) : out_(out), start_(out.size()) {}

  columnar::Status Write(const void* data, int64_t nbytes) override {
    if (!open_) return columnar::Status::Invalid("stream closed");
    if (nbytes <= 0) return columnar::Status::OK();
    const auto* p = static_cast<const std::byte*>(data);
    out_.insert(out_.end(), p, p + nbytes);
    return columnar::Status::OK();
  }
  using columnar::io::OutputStream::Write;
  columnar::Status Reserve(int64_t nbytes) override {
    // Room for the message and the end-of-stream marker behind it.
    // Doubling at least: frames appended one behind another grow the vector
    // a few times, not once per frame.
    const std::size_t need = out_.size() + static_cast<std::size_t>(nbytes > 0 ? nbytes : 0) + 8;
    if (need > out_.capacity()) out_.reserve(std::max(need, 2 * out_.capacity()));
    return columnar::Status::OK();
  }
  columnar::Status Close() override {
    open_ = false;
    return columnar::Status::OK();
  }
  bool closed() const override { return !open_; }
  columnar::Result<int64_t> Tell() const override { return static_cast<int64_t>(out_.size() - start_); }

 private:
  std::vector<std::byte>& out_;
  std::size_t start_;
  bool open_ = true;
};

// Appends the IPC stream of `batch` to `out`; false (with `out` unspecified)
// when it cannot be written.
bool append_ipc(const columnar::RecordBatch& batch, std::vector<std::byte>& out) {
  VectorOutputStream sink(out);
  auto writer = columnar::ipc::MakeStreamWriter(&sink, batch.schema());
  if (!writer.ok()) return false;
  if (!(*writer)->WriteRecordBatch(batch).ok()) return false;
  return (*writer)->Close().ok();
}

// The stream's first batch, or null where there is none or it is invalid:
// the reader validates every batch fully before handing it out.
std::shared_ptr<columnar::RecordBatch> first_batch(columnar::ipc::RecordBatchStreamReader& reader) {
  std::shared_ptr<columnar::RecordBatch> batch;
  if (!reader.ReadNext(&batch).ok()) return nullptr;
  return batch;
}

}  // namespace

std::vector<std::byte> arrow_batch_to_ipc(const columnar::RecordBatch& batch) {
  std::vector<std::byte> out;
  out.reserve(4096);
  if (!append_ipc(batch, out)) return {};
  return out;
}

std::shared_ptr<columnar::RecordBatch> arrow_batch_from_ipc(const std::byte* data, std::size_t len) {
  if (len == 0 || len > static_cast<std::size_t>(INT64_MAX)) return nullptr;
  // A copy in pool memory: the batch must not refer to the caller's buffer,
  // and the pool's alignment lets the reader use it in place.
  auto buffer = columnar::AllocateBuffer(static_cast<int64_t>(len));
  if (!buffer.ok()) return nullptr;
  std::shared_ptr<columnar::Buffer> owned(std::move(*buffer));
  std::memcpy(owned->mutable_data(), data, len);
  return arrow_batch_from_ipc(std::move(owned));
}

std::shared_ptr<columnar::RecordBatch> arrow_batch_from_ipc(std::shared_ptr<columnar::Buffer> ipc) {
  if (ipc == nullptr || ipc->size() == 0) return nullptr;
  auto reader = columnar::ipc::RecordBatchStreamReader::Open(std::make_shared<columnar::io::BufferReader>(std::move(ipc)));
  if (!reader.ok()) return nullptr;
  return first_batch(**reader);
}

std::shared_ptr<columnar::RecordBatch> arrow_batch_from_ipc(std::shared_ptr<columnar::Buffer> ipc, IpcSchemaMemo& memo,
                                                            bool& renewed) {
  // A schema message longer than this is decoded every time rather than kept.
  constexpr std::size_t kLongestKept = 64 * 1024;
  renewed = false;
  if (ipc == nullptr || ipc->size() == 0) return nullptr;
  const auto* bytes = reinterpret_cast<const std::byte*>(ipc->data());
  const auto size = static_cast<std::size_t>(ipc->size());
  const std::size_t known = memo.message.size();
  auto input = std::make_shared<columnar::io::BufferReader>(std::move(ipc));
  std::shared_ptr<columnar::ipc::RecordBatchStreamReader> reader;
  if (known != 0 && size >= known && std::memcmp(bytes, memo.message.data(), known) == 0) {
    // The same bytes decode to the same schema and end where they end.
    if (!input->Seek(static_cast<int64_t>(known)).ok()) return nullptr;
    auto opened = columnar::ipc::RecordBatchStreamReader::OpenAfterSchema(input, memo.schema);
    if (!opened.ok()) return nullptr;
    reader = std::move(*opened);
  } else {
    auto opened = columnar::ipc::RecordBatchStreamReader::Open(input);
    if (!opened.ok()) return nullptr;
    reader = std::move(*opened);
    const auto end = input->Tell();
    if (!end.ok()) return nullptr;
    memo.message.clear();
    if (static_cast<std::size_t>(*end) <= kLongestKept) memo.message.assign(bytes, bytes + *end);
    memo.schema = reader->schema();
    renewed = true;
  }
  return first_batch(*reader);
}

}  // namespace rivul

namespace rivul::network::wire {

namespace {

std::vector<std::byte> frame_of(std::uint8_t tag, std::size_t body_length) {
  std::vector<std::byte> frame(5 + body_length);
  put_u32_be(frame.data(), static_cast<std::uint32_t>(1 + body_length));
  frame[4] = std::byte{tag};
  return frame;
}

void put_u64_be(std::byte* p, std::uint64_t v) {
  put_u32_be(p, static_cast<std::uint32_t>(v >> 32));
  put_u32_be(p + 4, static_cast<std::uint32_t>(v));
}

}  // namespace

std::vector<std::byte> watermark_frame(const Watermark& watermark) {
  auto frame = frame_of(watermark.idle ? kIdleWatermark : kWatermark, 8);
  put_u64_be(frame.data() + 5, static_cast<std::uint64_t>(watermark.timestamp));
  return frame;
}

std::vector<std::byte> barrier_frame(const CheckpointBarrier& barrier) {
  auto frame = frame_of(barrier.terminal ? kFlaggedBarrier : kBarrier, 9);
  put_u64_be(frame.data() + 5, barrier.checkpoint_id);
  frame[13] = std::byte{static_cast<std::uint8_t>(barrier.mode)};
  return frame;
}

std::vector<std::byte> drain_frame(const DrainMarker& marker) {
  auto frame = frame_of(kDrain, 8);
  put_u32_be(frame.data() + 5, marker.lo);
  put_u32_be(frame.data() + 9, marker.hi);
  return frame;
}

std::vector<std::byte> end_of_stream_frame(bool cancelled) {
  auto frame = frame_of(kEndOfStream, 1);
  frame[5] = std::byte{static_cast<std::uint8_t>(cancelled ? 1 : 0)};
  return frame;
}

std::vector<std::byte> credit_frame(std::uint32_t records) {
  auto frame = frame_of(kCredit, 4);
  put_u32_be(frame.data() + 5, records);
  return frame;
}

std::vector<std::byte> token_frame(std::string_view token) {
  auto frame = frame_of(kEdgeToken, token.size());
  if (!token.empty()) std::memcpy(frame.data() + 5, token.data(), token.size());
  return frame;
}

bool append_batch_frame(const std::function<bool(std::vector<std::byte>&)>& append_ipc, std::vector<std::byte>& out) {
  const std::size_t at = out.size();
  if (out.capacity() < at + 4096) out.reserve(std::max(at + 4096, 2 * out.capacity()));
  out.resize(at + 5);
  out[at + 4] = std::byte{kBatch};
  if (!append_ipc(out) || out.size() - at - 4 > UINT32_MAX) {
    out.resize(at);
    return false;
  }
  put_u32_be(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
  return true;
}

bool append_batch_frame(const columnar::RecordBatch& batch, std::vector<std::byte>& out) {
  return append_batch_frame([&batch](std::vector<std::byte>& o) { return append_ipc(batch, o); }, out);
}

bool write_batch_frame(const columnar::RecordBatch& batch, std::vector<std::byte>& frame) {
  frame.clear();
  return append_batch_frame(batch, frame);
}

std::vector<std::byte> batch_frame(const columnar::RecordBatch& batch) {
  std::vector<std::byte> frame;
  (void)write_batch_frame(batch, frame);
  return frame;
}

std::shared_ptr<columnar::Buffer> allocate_payload(std::uint32_t length) {
  // Pool memory is 64-byte aligned: the tag takes the last byte of a lead of 64.
  constexpr int64_t kLead = 63;
  auto buffer = columnar::AllocateBuffer(kLead + int64_t{length});
  if (!buffer.ok()) throw std::bad_alloc();
  return columnar::SliceBuffer(std::shared_ptr<columnar::Buffer>(std::move(*buffer)), kLead, length);
}

template class FrameDecoder<std::int64_t>;
template class FrameDecoder<std::string>;

TokenCheck::Verdict TokenCheck::take(std::size_t n) noexcept {
  if (verdict_ != Verdict::kPending) return verdict_;
  have_ += n;
  if (have_ < need_) return verdict_;
  if (need_ == 4) {
    const std::uint32_t length = get_u32_be(buf_.data());
    if (length == 0 || length > 1 + kMaxTokenLength) return verdict_ = Verdict::kRefused;
    need_ = 4 + std::size_t{length};
    if (have_ < need_) return verdict_;
  }
  const std::string_view presented(reinterpret_cast<const char*>(buf_.data() + 5), need_ - 5);
  const bool tagged = buf_[4] == std::byte{kEdgeToken};
  // Compared whatever the tag, so the time taken tells nothing about either.
  const bool equal = constant_time_equal(presented, expected_);
  return verdict_ = equal && tagged ? Verdict::kAdmitted : Verdict::kRefused;
}

bool CreditParser::feed(const std::byte* data, std::size_t n, std::uint64_t& granted) {
  while (n > 0) {
    if (skip_ > 0) {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n));
      skip_ -= take;
      data += take;
      n -= take;
      continue;
    }
    // The length first, then as much of tag and count as the frame has.
    std::size_t need = 4;
    if (have_ >= 4) need = std::min<std::size_t>(sizeof(head_), 4 + std::size_t{get_u32_be(head_)});
    const std::size_t take = std::min(need - have_, n);
    std::memcpy(head_ + have_, data, take);
    have_ += take;
    data += take;
    n -= take;
    if (have_ < need) continue;
    const std::uint32_t length = get_u32_be(head_);
    if (length == 0 || length > kProtocolMaxFrameLength) return false;
    if (need == 4) continue;  // the length is in; now its tag and count
    if (head_[4] == std::byte{kCredit} && length >= 5) granted += get_u32_be(head_ + 5);
    skip_ = 4 + std::uint64_t{length} - need;
    have_ = 0;
  }
  return true;
}

SocketReader::SocketReader(int fd, std::size_t buffer_bytes, bool look_first)
    : fd_(fd), look_first_(look_first), buffer_(buffer_bytes) {}

bool SocketReader::fill_() {
  const long n = look_first_ ? NetworkSocket::recv_some(fd_, buffer_.data(), buffer_.size(), spin_)
                             : NetworkSocket::recv_some(fd_, buffer_.data(), buffer_.size());
  if (n <= 0) return false;
  begin_ = 0;
  end_ = static_cast<std::size_t>(n);
  return true;
}

bool SocketReader::operator()(std::byte* dst, std::size_t n) {
  for (;;) {
    const std::size_t take = std::min(n, end_ - begin_);
    if (take > 0) {
      std::memcpy(dst, buffer_.data() + begin_, take);
      begin_ += take;
      dst += take;
      n -= take;
    }
    if (n == 0) return true;
    // The buffer is empty here: a large rest goes straight to its place.
    if (n >= buffer_.size()) return NetworkSocket::recv_all(fd_, dst, n);
    if (!fill_()) return false;
  }
}

bool SocketReader::skip(std::size_t n) {
  for (;;) {
    const std::size_t take = std::min(n, end_ - begin_);
    begin_ += take;
    n -= take;
    if (n == 0) return true;
    if (!fill_()) return false;
  }
}

}  // namespace rivul::network::wire
