#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "columnar/array.h"
#include "columnar/small_object_pool.h"

namespace rivul::columnar {
namespace {

// Runs fn on a thread of its own, whose blocks start empty.
template <typename Fn>
void OnThread(Fn fn) {
  std::thread t(fn);
  t.join();
}

TEST(SmallObjectPoolTest, FreedBlocksAreReusedWithinTheirSizeClass) {
  OnThread([] {
    void* a = small_object_allocate(40);
    std::memset(a, 1, 40);
    small_object_free(a, 40);
    // A request of another class does not get it; one of the same class does.
    void* other = small_object_allocate(200);
    EXPECT_NE(other, a);
    void* b = small_object_allocate(33);
    EXPECT_EQ(b, a);
    small_object_free(b, 33);
    small_object_free(other, 200);
    small_object_pool_release();
    EXPECT_EQ(small_object_pool_cached_bytes(), 0);
  });
}

TEST(SmallObjectPoolTest, WhatIsKeptIsCappedAndGivenBackOnRelease) {
  OnThread([] {
    small_object_pool_release();
    const int64_t per_class = small_object_pool_thread_blocks_per_class() + small_object_pool_store_blocks_per_class();
    std::vector<void*> blocks;
    for (int64_t i = 0; i < 3 * per_class; ++i) blocks.push_back(small_object_allocate(64));
    for (void* p : blocks) small_object_free(p, 64);
    // The thread and the store each keep their cap; the rest went back.
    EXPECT_EQ(small_object_pool_cached_bytes(), 64 * per_class);
    small_object_pool_release();
    EXPECT_EQ(small_object_pool_cached_bytes(), 0);
  });
}

TEST(SmallObjectPoolTest, BlocksFreedOnAnotherThreadServeTheThreadsThatNeedThem) {
  OnThread([] { small_object_pool_release(); });
  constexpr int kBlocks = 500;
  std::vector<void*> made(kBlocks);
  OnThread([&] {
    for (int i = 0; i < kBlocks; ++i) {
      made[std::size_t(i)] = small_object_allocate(96);
      std::memset(made[std::size_t(i)], i & 0xff, 96);
    }
  });
  // Freed on a second thread, which keeps a few and hands the rest on, and
  // gives what it kept to the store when it ends.
  OnThread([&] {
    for (void* p : made) small_object_free(p, 96);
  });
  const std::set<void*> freed(made.begin(), made.end());
  OnThread([&] {
    std::vector<void*> again;
    int reused = 0;
    for (int i = 0; i < kBlocks; ++i) {
      again.push_back(small_object_allocate(90));
      std::memset(again.back(), 7, 90);
      reused += freed.count(again.back()) ? 1 : 0;
    }
    EXPECT_EQ(reused, kBlocks);
    for (void* p : again) small_object_free(p, 90);
    small_object_pool_release();
  });
}

TEST(SmallObjectPoolTest, PooledObjectsLiveAcrossThreads) {
  // Arrays made on one thread and dropped on another, as a batch crosses an
  // exchange; their buffer tables and buffers come from the pool too.
  std::vector<std::shared_ptr<Array>> arrays;
  OnThread([&] {
    for (int i = 0; i < 300; ++i) {
      auto values = AllocateBuffer(8 * 4);
      ASSERT_TRUE(values.ok());
      auto* v = (*values)->mutable_data_as<int64_t>();
      for (int j = 0; j < 4; ++j) v[j] = i + j;
      arrays.push_back(MakeArray(ArrayData::Make(int64(), 4, {nullptr, *values}, 0)));
    }
  });
  OnThread([&] {
    for (std::size_t i = 0; i < arrays.size(); ++i) {
      const auto& a = static_cast<const Int64Array&>(*arrays[i]);
      EXPECT_EQ(a.Value(3), int64_t(i) + 3);
    }
    arrays.clear();
  });
  // A table longer than the pool's blocks goes to the C++ allocator.
  BufferVector wide(100);
  EXPECT_EQ(wide.size(), 100u);
}

}  // namespace
}  // namespace rivul::columnar
