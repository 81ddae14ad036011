// libFuzzer target for the Parquet reader: any input must give batches that
// pass full validation, or an error status. Allocations go through a pool
// with a limit, so a count the input invents shows as an out-of-memory
// status rather than exhausting the process. Files that read whole are
// written back and must read back equal.

#include <cstdint>
#include <memory>
#include <string>

#include "columnar/api.h"
#include "columnar/io.h"
#include "columnar/parquet/reader.h"
#include "columnar/parquet/writer.h"

namespace {

using namespace rivul::columnar;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Refuses allocations past a total of 256 MiB.
class LimitedPool final : public MemoryPool {
 public:
  using MemoryPool::Allocate;
  using MemoryPool::Free;
  using MemoryPool::Reallocate;
  Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (size > kLimit - inner_.bytes_allocated()) return Status::OutOfMemory("fuzz pool limit");
    return inner_.Allocate(size, alignment, out);
  }
  Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    if (new_size - old_size > kLimit - inner_.bytes_allocated()) return Status::OutOfMemory("fuzz pool limit");
    return inner_.Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override { inner_.Free(buffer, size, alignment); }
  int64_t bytes_allocated() const override { return inner_.bytes_allocated(); }
  int64_t total_bytes_allocated() const override { return inner_.total_bytes_allocated(); }
  int64_t num_allocations() const override { return inner_.num_allocations(); }
  std::string backend_name() const override { return "fuzz"; }

 private:
  static constexpr int64_t kLimit = int64_t(256) << 20;
  ProxyMemoryPool inner_{system_memory_pool()};
};

struct Read {
  std::shared_ptr<Schema> schema;
  RecordBatchVector batches;
  bool whole = false;  // every column of every row group read
};

Read ReadAll(std::shared_ptr<Buffer> bytes, MemoryPool* pool) {
  Read out;
  auto reader = parquet::arrow::OpenFile(std::make_shared<io::BufferReader>(std::move(bytes)), pool);
  if (!reader.ok()) return out;
  (*reader)->set_batch_size(1000);
  Check((*reader)->GetSchema(&out.schema).ok() && out.schema != nullptr);
  std::vector<int> groups;
  for (int g = 0; g < (*reader)->num_row_groups(); ++g) groups.push_back(g);
  auto batches = (*reader)->GetRecordBatchReader(groups);
  if (!batches.ok()) return out;
  // Bounded: a file of many small row groups is still a valid file.
  for (int i = 0; i < 64; ++i) {
    auto batch = (*batches)->Next();
    if (!batch.ok()) return out;
    if (*batch == nullptr) {
      out.whole = true;
      return out;
    }
    Check((*batch)->num_rows() <= 1000);
    Check((*batch)->ValidateFull().ok());
    out.batches.push_back(std::move(*batch));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LimitedPool pool;
  const Read first = ReadAll(std::make_shared<Buffer>(data, int64_t(size)), &pool);
  if (!first.whole) return 0;

  // What reads whole, we write; and it reads back the same.
  auto sink = io::BufferOutputStream::Create().ValueOrDie();
  auto writer = parquet::arrow::FileWriter::Open(
      *first.schema, default_memory_pool(), sink, parquet::default_writer_properties(),
      parquet::ArrowWriterProperties::Builder().store_schema()->build());
  if (!writer.ok()) return 0;  // a type read from elsewhere that has no written form here
  for (const auto& b : first.batches) Check((*writer)->WriteRecordBatch(*b).ok());
  Check((*writer)->Close().ok());
  const Read again = ReadAll(sink->Finish().ValueOrDie(), default_memory_pool());
  Check(again.whole && again.schema->Equals(*first.schema));
  int64_t rows = 0, again_rows = 0;
  for (const auto& b : first.batches) rows += b->num_rows();
  for (const auto& b : again.batches) again_rows += b->num_rows();
  Check(rows == again_rows);
  // Same values, batch boundaries aside.
  size_t bi = 0;
  int64_t at = 0;
  for (const auto& b : again.batches) {
    for (int64_t r = 0; r < b->num_rows();) {
      while (first.batches[bi]->num_rows() == at) {
        ++bi;
        at = 0;
      }
      const int64_t n = std::min(b->num_rows() - r, first.batches[bi]->num_rows() - at);
      for (int c = 0; c < b->num_columns(); ++c)
        Check(b->column(c)->Slice(r, n)->Equals(*first.batches[bi]->column(c)->Slice(at, n)));
      r += n;
      at += n;
    }
  }
  return 0;
}
