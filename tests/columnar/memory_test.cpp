#include <algorithm>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "columnar/system_pool_cache.h"
#include "test_util.h"

namespace rivul::columnar {
namespace {

using testing::CountingPool;

TEST(MemoryPoolTest, AllocationsAreAlignedAndCounted) {
  ProxyMemoryPool pool(system_memory_pool());
  EXPECT_EQ(pool.backend_name(), "system");
  uint8_t* p = nullptr;
  ASSERT_OK(pool.Allocate(100, &p));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(pool.bytes_allocated(), 100);
  std::memset(p, 7, 100);
  // Grow past the threshold where realloc is used, keeping the contents.
  ASSERT_OK(pool.Reallocate(100, 3 << 20, &p));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(p[99], 7);
  ASSERT_OK(pool.Reallocate(3 << 20, 5 << 20, &p));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
  EXPECT_EQ(p[0], 7);
  EXPECT_EQ(pool.bytes_allocated(), 5 << 20);
  EXPECT_EQ(pool.max_memory(), 5 << 20);
  pool.Free(p, 5 << 20);
  EXPECT_EQ(pool.bytes_allocated(), 0);
  EXPECT_EQ(pool.num_allocations(), 3);
  EXPECT_EQ(pool.total_bytes_allocated(), 5 << 20);

  uint8_t* empty = nullptr;
  ASSERT_OK(pool.Allocate(0, &empty));
  EXPECT_NE(empty, nullptr);
  pool.Free(empty, 0);
  EXPECT_EQ(pool.Allocate(-1, &empty).ToString(), "Invalid: negative allocation size");
}

// Blocks of a few KiB are kept for reuse once freed; whatever size class a
// block comes from, its contents survive a resize and it stays aligned.
TEST(MemoryPoolTest, CachedBlocksKeepTheirContentsAcrossResizes) {
  ProxyMemoryPool pool(system_memory_pool());
  for (const int64_t size : {int64_t{2049}, int64_t{4096}, int64_t{5000}, int64_t{1} << 20}) {
    SCOPED_TRACE(size);
    uint8_t* p = nullptr;
    ASSERT_OK(pool.Allocate(size, &p));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (int64_t i = 0; i < size; ++i) p[i] = uint8_t(i % 251);
    ASSERT_OK(pool.Reallocate(size, size * 3, &p));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
    for (int64_t i = 0; i < size; ++i) ASSERT_EQ(p[i], uint8_t(i % 251)) << i;
    ASSERT_OK(pool.Reallocate(size * 3, 100, &p));
    for (int64_t i = 0; i < 100; ++i) ASSERT_EQ(p[i], uint8_t(i % 251)) << i;
    pool.Free(p, 100);
    // Taken again from a thread of its own, as a batch's memory is.
    std::thread other([&] {
      uint8_t* q = nullptr;
      ASSERT_OK(pool.Allocate(size, &q));
      std::memset(q, 1, size_t(size));
      pool.Free(q, size);
    });
    other.join();
  }
  EXPECT_EQ(pool.bytes_allocated(), 0);
}

// A block above the largest class shrunk to a size that has a class is
// freed as a block of that class: the next request of the class may use the
// class's bytes in full.
TEST(MemoryPoolTest, ALargeBlockShrunkIntoAClassIsAWholeBlockOfIt) {
  ProxyMemoryPool pool(system_memory_pool());
  struct Case {
    int64_t shrunk;  // a quarter step above a power of two: its class holds more
    int64_t class_bytes;
  };
  for (const Case c : {Case{int64_t{900} << 10, int64_t{1} << 20}, Case{5000, 5120}}) {
    SCOPED_TRACE(c.shrunk);
    uint8_t* p = nullptr;
    ASSERT_OK(pool.Allocate(int64_t{3} << 20, &p));
    std::memset(p, 3, size_t{3} << 20);
    ASSERT_OK(pool.Reallocate(int64_t{3} << 20, c.shrunk, &p));
    EXPECT_EQ(p[c.shrunk - 1], 3);
    pool.Free(p, c.shrunk);
    uint8_t* q = nullptr;
    ASSERT_OK(pool.Allocate(c.class_bytes, &q));
    EXPECT_GE(malloc_usable_size(q), size_t(c.class_bytes));
    std::memset(q, 1, size_t(c.class_bytes));
    pool.Free(q, c.class_bytes);
  }
  EXPECT_EQ(pool.bytes_allocated(), 0);
}

// Freed blocks kept for reuse are bounded by bytes over all size classes,
// count as freed (never as allocated), and go back on ReleaseUnused. A
// budget charged through a wrapping pool sees exactly the bytes asked for.
TEST(MemoryPoolTest, KeptBlocksAreCappedByBytesAndCountAsFreed) {
  MemoryPool* system = system_memory_pool();
  system->ReleaseUnused();
  ASSERT_EQ(system_memory_pool_cached_bytes(), 0);
  const int64_t cap = system_memory_pool_max_cached_bytes();
  const int64_t system_before = system->bytes_allocated();
  ProxyMemoryPool pool(system);
  // Sizes just past a class boundary: the most a block can exceed its request.
  struct Case { int64_t size; int count; };
  for (const Case c : {Case{(int64_t{1} << 19) + 1, 48}, Case{(int64_t{1} << 12) + 64, 200},
                       Case{(int64_t{1} << 16) + 64, 400}, Case{3277, 100}, Case{(int64_t{1} << 10) + 16, 200}}) {
    SCOPED_TRACE(c.size);
    std::vector<uint8_t*> blocks(size_t(c.count), nullptr);
    for (uint8_t*& b : blocks) {
      ASSERT_OK(pool.Allocate(c.size, &b));
      b[0] = 1;
      b[c.size - 1] = 2;
      // Memory the budget is not charged for stays within a quarter of what it is.
      EXPECT_LE(int64_t(malloc_usable_size(b)), c.size + c.size / 4 + 64);
    }
    EXPECT_EQ(pool.bytes_allocated(), c.size * c.count);
    EXPECT_EQ(system->bytes_allocated() - system_before, c.size * c.count);
    for (uint8_t* b : blocks) pool.Free(b, c.size);
    EXPECT_EQ(pool.bytes_allocated(), 0);
    EXPECT_EQ(system->bytes_allocated(), system_before);
    EXPECT_GT(system_memory_pool_cached_bytes(), 0);
    EXPECT_LE(system_memory_pool_cached_bytes(), cap);
    // Reused blocks count as allocated again, and leave the cache.
    const int64_t kept = system_memory_pool_cached_bytes();
    uint8_t* again = nullptr;
    ASSERT_OK(pool.Allocate(c.size, &again));
    EXPECT_EQ(pool.bytes_allocated(), c.size);
    EXPECT_LT(system_memory_pool_cached_bytes(), kept);
    pool.Free(again, c.size);
  }
  // The 48 freed blocks of 640 KiB alone would hold nearly twice the cap.
  EXPECT_LE(system_memory_pool_cached_bytes(), cap);
  // Sixteen classes of 256 KiB to 1 MiB, each full to its own limit, would
  // hold twice the cap: the whole cache stops at it. (A class keeps no more
  // than it has out, so each frees twice what it is to keep.)
  std::vector<std::pair<uint8_t*, int64_t>> many;
  for (int64_t size = int64_t{1} << 18; size <= int64_t{1} << 20; size += int64_t{1} << 16)
    for (int i = 0; i < 16; ++i) {
      uint8_t* b = nullptr;
      ASSERT_OK(pool.Allocate(size, &b));
      many.emplace_back(b, size);
    }
  for (auto [b, size] : many) pool.Free(b, size);
  EXPECT_LE(system_memory_pool_cached_bytes(), cap);
  EXPECT_GT(system_memory_pool_cached_bytes(), cap - (int64_t{1} << 20));
  system->ReleaseUnused();
  EXPECT_EQ(system_memory_pool_cached_bytes(), 0);
  EXPECT_EQ(pool.bytes_allocated(), 0);
}

// A class of a page or more keeps no more idle blocks than it has out, the
// one freed included: a batch's block freed and asked for again is still
// taken from the cache, while a class whose blocks all come back keeps half
// of them, not all. A smaller class keeps them all.
TEST(MemoryPoolTest, AClassKeepsNoMoreIdleBlocksThanItHasOut) {
  MemoryPool* system = system_memory_pool();
  ProxyMemoryPool pool(system);
  struct Case {
    int64_t size;
    int64_t class_bytes;
    int out;         // blocks of the class allocated, then all freed
    int64_t kept;    // blocks the cache holds after
  };
  for (const Case c : {Case{6000, 6144, 1, 1}, Case{6000, 6144, 2, 1}, Case{6000, 6144, 10, 5},
                       Case{6000, 6144, 64, 32}, Case{1000, 1024, 10, 10}, Case{1000, 1024, 64, 64}}) {
    SCOPED_TRACE(std::to_string(c.size) + " x" + std::to_string(c.out));
    system->ReleaseUnused();
    ASSERT_EQ(system_memory_pool_cached_bytes(), 0);
    std::vector<uint8_t*> blocks(size_t(c.out), nullptr);
    for (uint8_t*& b : blocks) ASSERT_OK(pool.Allocate(c.size, &b));
    for (uint8_t* b : blocks) pool.Free(b, c.size);
    EXPECT_EQ(system_memory_pool_cached_bytes(), c.kept * c.class_bytes);
    // What was kept is what the next requests of the class are given.
    for (int64_t i = 0; i < c.kept; ++i) {
      uint8_t* b = nullptr;
      ASSERT_OK(pool.Allocate(c.size, &b));
      EXPECT_NE(std::find(blocks.begin(), blocks.end(), b), blocks.end());
      pool.Free(b, c.size);
    }
  }
  system->ReleaseUnused();
  EXPECT_EQ(pool.bytes_allocated(), 0);
}

TEST(MemoryPoolTest, HugeAllocationIsOutOfMemory) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#endif
  uint8_t* p = nullptr;
  Status st = system_memory_pool()->Allocate(int64_t{1} << 62, &p);
  EXPECT_TRUE(st.IsOutOfMemory()) << st.ToString();
}

TEST(MemoryPoolTest, DefaultPoolIsTheSystemPool) {
  // ARROW_DEFAULT_MEMORY_POOL=system is what the engine sets before first use.
  EXPECT_EQ(default_memory_pool(), system_memory_pool());
  EXPECT_EQ(default_memory_pool()->backend_name(), "system");
}

TEST(BufferTest, AllocateResizeAndSlice) {
  CountingPool pool;
  {
    ASSERT_OK_AND_ASSIGN(auto buffer, AllocateResizableBuffer(10, &pool));
    EXPECT_EQ(buffer->size(), 10);
    EXPECT_EQ(buffer->capacity(), 64);
    EXPECT_EQ(buffer->memory_pool(), &pool);
    // Padding is zeroed.
    for (int64_t i = 10; i < 64; ++i) EXPECT_EQ(buffer->data()[i], 0);
    std::memcpy(buffer->mutable_data(), "abcdefghij", 10);
    ASSERT_OK(buffer->Reserve(100));
    EXPECT_EQ(buffer->capacity(), 128);
    EXPECT_EQ(buffer->size(), 10);
    ASSERT_OK(buffer->Resize(200));
    EXPECT_EQ(buffer->capacity(), 256);
    ASSERT_OK(buffer->Resize(5, /*shrink_to_fit=*/false));
    EXPECT_EQ(buffer->capacity(), 256);
    ASSERT_OK(buffer->Resize(5));
    EXPECT_EQ(buffer->capacity(), 64);
    EXPECT_EQ(buffer->view(), "abcde");

    std::shared_ptr<Buffer> owner(std::move(buffer));
    auto slice = SliceBuffer(owner, 1, 3);
    auto nested = SliceBuffer(slice, 1, 1);
    EXPECT_EQ(slice->view(), "bcd");
    EXPECT_EQ(nested->view(), "c");
    EXPECT_EQ(nested->parent(), slice);
    EXPECT_EQ(slice->parent(), owner);
    EXPECT_EQ(slice->capacity(), 3);
    EXPECT_TRUE(slice->is_mutable());
    ASSERT_OK_AND_ASSIGN(auto copy, owner->CopySlice(2, 2, &pool));
    EXPECT_EQ(copy->view(), "cd");
    EXPECT_EQ(copy->parent(), nullptr);
    EXPECT_FALSE(owner->CopySlice(4, 2).ok());
  }
  EXPECT_EQ(pool.bytes_allocated(), 0);
  EXPECT_EQ(pool.allocations.load(), pool.frees.load());
}

TEST(BufferTest, WrapsDoNotOwn) {
  std::string text = "hello";
  Buffer wrap(text);
  EXPECT_EQ(wrap.data(), reinterpret_cast<const uint8_t*>(text.data()));
  EXPECT_FALSE(wrap.is_mutable());
  EXPECT_EQ(wrap.mutable_data(), nullptr);
  EXPECT_EQ(wrap.capacity(), 5);
  auto owned = Buffer::FromString("hello");
  EXPECT_TRUE(owned->Equals(wrap));
  EXPECT_FALSE(owned->Equals(Buffer(std::string_view("help!"))));
  EXPECT_EQ(owned->span_as<char>().size(), 5u);
}

TEST(BufferTest, EmptyBitmapIsZeroed) {
  ASSERT_OK_AND_ASSIGN(auto bitmap, AllocateEmptyBitmap(17));
  EXPECT_EQ(bitmap->size(), 3);
  EXPECT_EQ(bit_util::CountSetBits(bitmap->data(), 0, 17), 0);
}

TEST(BitUtilTest, CopyCountAndCompareAtAnyOffset) {
  // A pattern long enough for the word paths, copied at every offset pair.
  std::vector<uint8_t> src(40);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 37 + 11);
  for (int64_t so : {0, 1, 3, 8, 13}) {
    for (int64_t dof : {0, 5, 8, 9}) {
      const int64_t len = 200;
      std::vector<uint8_t> dst(40, 0xAA);
      bit_util::CopyBitmap(src.data(), so, len, dst.data(), dof);
      for (int64_t i = 0; i < len; ++i)
        ASSERT_EQ(bit_util::GetBit(dst.data(), dof + i), bit_util::GetBit(src.data(), so + i));
      // Bits around the range are untouched.
      for (int64_t i = 0; i < dof; ++i) ASSERT_EQ(bit_util::GetBit(dst.data(), i), (0xAA >> (i & 7)) & 1);
      ASSERT_TRUE(bit_util::BitmapEquals(src.data(), so, dst.data(), dof, len));
      int64_t count = 0;
      for (int64_t i = 0; i < len; ++i) count += bit_util::GetBit(src.data(), so + i);
      ASSERT_EQ(bit_util::CountSetBits(src.data(), so, len), count);
    }
  }
  std::vector<uint8_t> bits(10, 0);
  bit_util::SetBitsTo(bits.data(), 3, 70, true);
  EXPECT_EQ(bit_util::CountSetBits(bits.data(), 0, 80), 70);
  EXPECT_FALSE(bit_util::GetBit(bits.data(), 2));
  EXPECT_TRUE(bit_util::GetBit(bits.data(), 72));
  EXPECT_FALSE(bit_util::GetBit(bits.data(), 73));
  EXPECT_FALSE(bit_util::BitmapEquals(bits.data(), 0, bits.data(), 1, 20));
}

}  // namespace
}  // namespace rivul::columnar
