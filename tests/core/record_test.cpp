#include "core/record.h"

#include <gtest/gtest.h>

#include <thread>

#include "columnar/memory_pool.h"
#include "columnar/system_pool_cache.h"

namespace rivul {
namespace {

// The rows of a batch are filled on one thread and dropped on another: those
// of the sizes the block cache keeps come back from it for the next batch
// instead of from the C library, without counting as the pool's buffers;
// others go to the C library as before.
TEST(BatchRows, DroppedOnAnotherThreadAreKeptForTheNextBatch) {
  columnar::MemoryPool* system = columnar::system_memory_pool();
  struct Case {
    std::size_t records;
    bool kept;
  };
  for (const Case c : {Case{1024, true}, Case{200, true}, Case{16, true}, Case{4, false}, Case{1 << 16, false}}) {
    SCOPED_TRACE(c.records);
    system->ReleaseUnused();
    ASSERT_EQ(columnar::system_memory_pool_cached_bytes(), 0);
    const int64_t counted = system->bytes_allocated();
    Batch<std::int64_t> batch;
    batch.records.reserve(c.records);
    for (std::size_t i = 0; i < c.records; ++i) batch.emplace(static_cast<std::int64_t>(i), 7);
    const Record<std::int64_t>* rows = batch.records.data();
    std::thread([dropped = std::move(batch)]() mutable { dropped = Batch<std::int64_t>(); }).join();
    EXPECT_EQ(system->bytes_allocated(), counted);
    if (!c.kept) {
      EXPECT_EQ(columnar::system_memory_pool_cached_bytes(), 0);
      continue;
    }
    EXPECT_GE(columnar::system_memory_pool_cached_bytes(),
              static_cast<int64_t>(c.records * sizeof(Record<std::int64_t>)));
    Batch<std::int64_t> next;
    next.records.reserve(c.records);
    EXPECT_EQ(next.records.data(), rows);
    EXPECT_EQ(columnar::system_memory_pool_cached_bytes(), 0);
    next.emplace(1);
    EXPECT_EQ(next.rows().front().value, 1);
  }
  system->ReleaseUnused();
}

}  // namespace
}  // namespace rivul
