// The queue of keys by the earliest time each has work waiting: the order
// keys leave in, times moved earlier and later, keys with nothing waiting,
// and keys that come back after they left.
#include "sql_ops/due_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace rivul::sql_ops {
namespace {

std::vector<std::string> pop_all(DueQueue& q, std::int64_t w) {
  std::vector<std::string> keys;
  while (const auto id = q.pop_due(w)) keys.push_back(q.key(*id));
  return keys;
}

TEST(DueQueue, KeysLeaveByTimeThenByTheirBytesEachOnceAtTheirLatestTime) {
  DueQueue q;
  // Ids in an order unrelated to the keys' bytes.
  const auto e = q.id("e");
  const auto b = q.id("b");
  const auto a = q.id("a");
  const auto c = q.id("c");
  const auto d = q.id("d");
  EXPECT_EQ(q.id("b"), b);
  EXPECT_EQ(q.key(c), "c");

  q.lower(b, 10);
  q.lower(c, 5);
  q.lower(c, 20);  // later than its time: stays at 5
  q.lower(a, 7);
  q.lower(a, 3);  // earlier: moves
  q.set(b, 12);   // later: the entry at 10 no longer counts
  q.lower(d, 4);
  q.set(d, std::nullopt);  // nothing waiting: never leaves
  q.lower(e, 15);
  q.set(a, 15);  // a tie with e, which came first

  EXPECT_EQ(pop_all(q, 2), std::vector<std::string>{});
  EXPECT_EQ(pop_all(q, 11), std::vector<std::string>{"c"});
  EXPECT_EQ(pop_all(q, 15), (std::vector<std::string>{"b", "a", "e"}));
  EXPECT_EQ(pop_all(q, 100), std::vector<std::string>{});

  // Keys that left come back with a new time, and equal times leave by bytes.
  q.set(e, 200);
  q.lower(c, 200);
  q.lower(b, 150);
  EXPECT_EQ(pop_all(q, 1000), (std::vector<std::string>{"b", "c", "e"}));
}

TEST(DueQueue, ManyKeysLeaveInOrderWhateverOrderTheyCameIn) {
  DueQueue q;
  // Times 0..999 given out of order, every third moved later once.
  std::vector<DueQueue::Id> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(q.id("k" + std::to_string(i)));
  for (int i = 0; i < 1000; ++i) {
    const int j = (i * 7919) % 1000;
    q.lower(ids[static_cast<std::size_t>(j)], j);
    if (j % 3 == 0) q.set(ids[static_cast<std::size_t>(j)], j + 1000);
  }
  std::vector<std::string> expected;
  for (int j = 0; j < 1000; ++j) {
    if (j % 3 != 0) expected.push_back("k" + std::to_string(j));
  }
  for (int j = 0; j < 1000; j += 3) expected.push_back("k" + std::to_string(j));
  EXPECT_EQ(pop_all(q, 3000), expected);
}

}  // namespace
}  // namespace rivul::sql_ops
