/*
 * Writes and reads Arrow IPC streams over memory the caller owns. Writing appends to a byte vector
 * through a small output stream that grows it on demand; reading walks a span in place, one batch
 * at a time. Failed statuses are not returned to the caller: they go to the failure handler with
 * the name of the step, and the code after each check relies on that handler throwing. Growth of
 * the output passes through one function, which asks the growth callback first, then reallocates,
 * then advises huge pages for the new room.
 */
#include "state/snapshot_stream.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "columnar/io.h"
#include "columnar/ipc.h"

namespace rivul::detail {

namespace {

// The handler throws; the return is for the compiler's sake.
template <typename T>
T value_or_fail(columnar::Result<T> result, const SnapshotFailure& fail, std::string_view step) {
  // A handler that returned would let the code go on to a result that holds no value.
  if (!result.ok()) fail(step, result.status());
  return std::move(result).ValueOrDie();
}

void ok_or_fail(const columnar::Status& st, const SnapshotFailure& fail, std::string_view step) {
  if (!st.ok()) fail(step, st);
}

// An output stream that appends to a caller's byte vector.
class ByteVectorOutputStream final : public columnar::io::OutputStream {
 public:
  // Both arguments are kept as references, so the vector and the callback must outlive the stream.
  ByteVectorOutputStream(std::vector<std::byte>& out, const SnapshotGrowth& grow) : out_(out), grow_(grow) {}

  columnar::Status Write(const void* data, int64_t nbytes) override {
    if (closed_) return columnar::Status::Invalid("write to a closed stream");
    const std::size_t n = static_cast<std::size_t>(nbytes);
    // Growing at least to double the capacity keeps many small writes from copying the bytes each
    // time. With 990 of 1000 bytes used, a write of 20 asks for max(1010, 2000) = 2000. The insert
    // below then has room and does not reallocate behind the callback's back.
    if (out_.size() + n > out_.capacity())
      RIVUL_COLUMNAR_RETURN_NOT_OK(reserve(std::max(out_.size() + n, 2 * out_.capacity())));
    const auto* p = static_cast<const std::byte*>(data);
    out_.insert(out_.end(), p, p + n);
    return columnar::Status::OK();
  }
  using columnar::io::OutputStream::Write;

  columnar::Status reserve(std::size_t capacity) {
    if (capacity <= out_.capacity()) return columnar::Status::OK();
    // The callback is told the new total capacity, not the increase, and is asked before the
    // vector changes, so a refusal leaves the output as it was. An empty callback means growth is
    // not checked.
    if (grow_) RIVUL_COLUMNAR_RETURN_NOT_OK(grow_(capacity));
    out_.reserve(capacity);
    // Only the room past the current size is advised, since the bytes before it were already
    // written when the vector was copied.
    advise_huge_pages(out_.data() + out_.size(), out_.capacity() - out_.size());
    return columnar::Status::OK();
  }

  columnar::Status Close() override {
    closed_ = true;
    return columnar::Status::OK();
  }
  bool closed() const override { return closed_; }
  columnar::Result<int64_t> Tell() const override { return static_cast<int64_t>(out_.size()); }

 private:
  std::vector<std::byte>& out_;
  const SnapshotGrowth& grow_;
  bool closed_ = false;
};

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
std::size_t padded(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// Buffers plus generous room for each message's header; a short estimate
// only costs a regrowth.
std::size_t estimate_stream_bytes(const columnar::Schema& schema, const columnar::RecordBatchVector& batches) {
  std::size_t total = 1024;
  if (const auto& md = schema.metadata())
    for (int64_t i = 0; i < md->size(); ++i) total += padded(md->key(i).size()) + padded(md->value(i).size()) + 16;
  for (const auto& batch : batches) {
    total += 512;
    for (const auto& column : batch->columns())
      for (const auto& buffer : column->data()->buffers)
        if (buffer) total += padded(static_cast<std::size_t>(buffer->size()));
  }
  return total;
}

}  // namespace

void advise_huge_pages(void* data, std::size_t size) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  // A range of 4 MiB holds at least one whole aligned 2 MiB page wherever it starts; a smaller one
  // may not.
  if (data == nullptr || size < 2 * kHuge) return;
  // The start is rounded up and the end down, so the advice stays inside the buffer. A buffer of 6
  // MiB at address 3 MiB is advised from 4 MiB to 8 MiB.
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  // Advice only: where huge pages are off or none is free, pages stay small.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void write_snapshot_stream(std::string_view what, const std::shared_ptr<columnar::Schema>& schema,
                           const columnar::RecordBatchVector& batches, std::vector<std::byte>& out,
                           const SnapshotGrowth& grow, const SnapshotFailure& fail) {
  const std::string w(what);
  ByteVectorOutputStream sink(out, grow);
  // The stream is appended, so bytes already in the output count towards the capacity.
  ok_or_fail(sink.reserve(out.size() + estimate_stream_bytes(*schema, batches)), fail, w + " (make writer)");
  auto writer = value_or_fail(columnar::ipc::MakeStreamWriter(&sink, schema), fail, w + " (make writer)");
  for (const auto& batch : batches) ok_or_fail(writer->WriteRecordBatch(*batch), fail, w + " (write batch)");
  ok_or_fail(writer->Close(), fail, w + " (close writer)");
}

// The reader holds a pointer to the input, so the input is declared first and destroyed last, and
// the struct must stay at one address.
struct SnapshotStreamReader::Impl {
  columnar::io::BufferReader input;
  std::shared_ptr<columnar::ipc::RecordBatchStreamReader> reader;
  std::shared_ptr<columnar::Schema> schema;
  std::string read_step;
  SnapshotFailure fail;

  Impl(std::span<const std::byte> payload, std::string step, SnapshotFailure f)
      : input(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<int64_t>(payload.size())),
        read_step(std::move(step)),
        fail(std::move(f)) {}
};

SnapshotStreamReader::SnapshotStreamReader(std::span<const std::byte> payload, std::string open_step,
                                           std::string read_step, SnapshotFailure fail)
    : impl_(std::make_unique<Impl>(payload, std::move(read_step), std::move(fail))) {
  // The writer always ends a payload with the end-of-stream marker, which the
  // reader requires: without it the payload was cut, and reading on would
  // restore part of the state.
  impl_->reader =
      value_or_fail(columnar::ipc::RecordBatchStreamReader::Open(&impl_->input), impl_->fail, open_step);
  // Kept here so that the schema accessor can hand out a reference.
  impl_->schema = impl_->reader->schema();
}

SnapshotStreamReader::~SnapshotStreamReader() = default;

const std::shared_ptr<columnar::Schema>& SnapshotStreamReader::schema() const { return impl_->schema; }

std::shared_ptr<columnar::RecordBatch> SnapshotStreamReader::next() {
  std::shared_ptr<columnar::RecordBatch> batch;
  ok_or_fail(impl_->reader->ReadNext(&batch), impl_->fail, impl_->read_step);
  return batch;
}

}  // namespace rivul::detail
