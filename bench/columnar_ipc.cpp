// IPC stream write and in-place read of a 10^6-row (int64, string, binary)
// batch, each against a memcpy of the same bytes into pre-faulted memory.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>

#include "columnar/api.h"
#include "columnar/io.h"
#include "columnar/ipc.h"

namespace {

using namespace rivul::columnar;

constexpr int64_t kRows = 1'000'000;

struct Fixture {
  std::shared_ptr<RecordBatch> batch;
  std::shared_ptr<Buffer> stream;
  int64_t bytes = 0;  // the batch's buffer bytes: what a write or read moves
};

const Fixture& Data() {
  static const Fixture fixture = [] {
    Int64Builder ints;
    StringBuilder strings;
    BinaryBuilder binaries;
    std::string s, b;
    for (int64_t i = 0; i < kRows; ++i) {
      ints.Append(i * 7919).Abort();
      s = "value-" + std::to_string(i);
      strings.Append(s).Abort();
      b.assign(size_t(8 + i % 9), char(i));
      binaries.Append(b).Abort();
    }
    Fixture f;
    auto schema = rivul::columnar::schema(
        {field("i", int64()), field("s", utf8()), field("b", binary())});
    f.batch = RecordBatch::Make(schema, kRows,
                                {ints.Finish().ValueOrDie(), strings.Finish().ValueOrDie(),
                                 binaries.Finish().ValueOrDie()});
    for (const auto& column : f.batch->columns())
      for (const auto& buffer : column->data()->buffers)
        if (buffer) f.bytes += buffer->size();
    auto sink = io::BufferOutputStream::Create().ValueOrDie();
    auto writer = ipc::MakeStreamWriter(sink, schema).ValueOrDie();
    writer->WriteRecordBatch(*f.batch).Abort();
    writer->Close().Abort();
    f.stream = sink->Finish().ValueOrDie();
    return f;
  }();
  return fixture;
}

// The reference every figure is set beside: the batch's buffers copied into
// memory faulted in beforehand, timed in the same iterations as the operation
// so that both see the same machine. Counter "vs_memcpy": the operation's
// time over the copy's.
class WarmCopy {
 public:
  explicit WarmCopy(const Fixture& f) : f_(f), out_(AllocateBuffer(f.bytes).ValueOrDie()) {
    std::memset(out_->mutable_data(), 0, size_t(f.bytes));
  }
  void Run() {
    uint8_t* dst = out_->mutable_data();
    for (const auto& column : f_.batch->columns())
      for (const auto& buffer : column->data()->buffers)
        if (buffer) {
          std::memcpy(dst, buffer->data(), size_t(buffer->size()));
          dst += buffer->size();
        }
    benchmark::DoNotOptimize(out_->data());
    benchmark::ClobberMemory();
  }

 private:
  const Fixture& f_;
  std::shared_ptr<Buffer> out_;
};

template <typename Op>
void Paired(benchmark::State& state, Op&& op) {
  const auto& f = Data();
  WarmCopy reference(f);
  reference.Run();
  double own = 0, copy = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    op();
    const auto t1 = std::chrono::steady_clock::now();
    reference.Run();
    const auto t2 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    own += seconds;
    copy += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(state.iterations() * f.bytes);
  state.counters["vs_memcpy"] = own / copy;
  state.counters["memcpy_GBps"] = double(state.iterations() * f.bytes) / copy / 1e9;
}

// The same copy into a fresh allocation: what page faults add.
void BM_MemcpyIntoNewBuffer(benchmark::State& state) {
  const auto& f = Data();
  Paired(state, [&] {
    auto out = AllocateBuffer(f.bytes).ValueOrDie();
    uint8_t* dst = out->mutable_data();
    for (const auto& column : f.batch->columns())
      for (const auto& buffer : column->data()->buffers)
        if (buffer) {
          std::memcpy(dst, buffer->data(), size_t(buffer->size()));
          dst += buffer->size();
        }
    benchmark::DoNotOptimize(out->data());
  });
}
BENCHMARK(BM_MemcpyIntoNewBuffer)->UseManualTime()->Unit(benchmark::kMillisecond);

// Writing into a fresh growing buffer, page faults included.
void BM_WriteStream(benchmark::State& state) {
  const auto& f = Data();
  Paired(state, [&] {
    auto sink = io::BufferOutputStream::Create(4096).ValueOrDie();
    auto writer = ipc::MakeStreamWriter(sink, f.batch->schema()).ValueOrDie();
    writer->WriteRecordBatch(*f.batch).Abort();
    writer->Close().Abort();
    auto out = sink->Finish().ValueOrDie();
    benchmark::DoNotOptimize(out->data());
  });
}
BENCHMARK(BM_WriteStream)->UseManualTime()->Unit(benchmark::kMillisecond);

// A sink over memory that is already mapped, reused each iteration: the
// writer's own cost without the page faults of fresh memory.
class WarmSink final : public io::OutputStream {
 public:
  explicit WarmSink(int64_t capacity) : buffer_(AllocateBuffer(capacity).ValueOrDie()) {
    std::memset(buffer_->mutable_data(), 0, size_t(capacity));
  }
  Status Write(const void* data, int64_t nbytes) override {
    if (nbytes > buffer_->size() - position_) return Status::CapacityError("sink full");
    std::memcpy(buffer_->mutable_data() + position_, data, size_t(nbytes));
    position_ += nbytes;
    return Status::OK();
  }
  Status Close() override { return Status::OK(); }
  bool closed() const override { return false; }
  Result<int64_t> Tell() const override { return position_; }
  void Rewind() { position_ = 0; }

 private:
  std::shared_ptr<Buffer> buffer_;
  int64_t position_ = 0;
};

void BM_WriteStreamIntoWarmMemory(benchmark::State& state) {
  const auto& f = Data();
  WarmSink sink(f.stream->size());
  Paired(state, [&] {
    sink.Rewind();
    auto writer = ipc::MakeStreamWriter(&sink, f.batch->schema()).ValueOrDie();
    writer->WriteRecordBatch(*f.batch).Abort();
    writer->Close().Abort();
  });
}
BENCHMARK(BM_WriteStreamIntoWarmMemory)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reading in place: the batch references the stream's memory; the time is
// the checks of every offset and of the UTF-8 text.
void BM_ReadStreamInPlace(benchmark::State& state) {
  const auto& f = Data();
  Paired(state, [&] {
    auto reader = ipc::RecordBatchStreamReader::Open(std::make_shared<io::BufferReader>(f.stream))
                      .ValueOrDie();
    auto batch = reader->Next().ValueOrDie();
    if (batch == nullptr || batch->num_rows() != kRows) state.SkipWithError("bad read");
    benchmark::DoNotOptimize(batch.get());
  });
}
BENCHMARK(BM_ReadStreamInPlace)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
