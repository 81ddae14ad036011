#include "state/snapshot_stream.h"

#include "columnar/io.h"
#include "columnar/ipc.h"

namespace rivul::detail {

namespace {

// The handler throws; the return is for the compiler's sake.
template <typename T>
T value_or_fail(columnar::Result<T> result, const SnapshotFailure& fail, std::string_view step) {
  if (!result.ok()) fail(step, result.status());
  return std::move(result).ValueOrDie();
}

void ok_or_fail(const columnar::Status& st, const SnapshotFailure& fail, std::string_view step) {
  if (!st.ok()) fail(step, st);
}

}  // namespace

std::shared_ptr<columnar::Buffer> write_snapshot_stream(std::string_view what,
                                                        const std::shared_ptr<columnar::Schema>& schema,
                                                        const columnar::RecordBatchVector& batches,
                                                        columnar::MemoryPool* pool, const SnapshotFailure& fail) {
  const std::string w(what);
  auto sink = value_or_fail(columnar::io::BufferOutputStream::Create(4096, pool), fail, w + " (create sink)");
  auto writer = value_or_fail(columnar::ipc::MakeStreamWriter(sink.get(), schema), fail, w + " (make writer)");
  for (const auto& batch : batches) ok_or_fail(writer->WriteRecordBatch(*batch), fail, w + " (write batch)");
  ok_or_fail(writer->Close(), fail, w + " (close writer)");
  return value_or_fail(sink->Finish(), fail, w + " (finish sink)");
}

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
  impl_->reader = value_or_fail(columnar::ipc::RecordBatchStreamReader::Open(&impl_->input), impl_->fail, open_step);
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
