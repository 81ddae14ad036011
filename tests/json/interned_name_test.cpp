/*
 * Checks that equal texts intern to one pointer, both through InternedName and through
 * detail::InternTable. The InternedName tests share one static store, so they measure how its
 * count changes, while the table tests each build their own InternTable and can check exact counts
 * and slot numbers. A returned pointer must stay valid and unique through growth and when several
 * threads intern the same names.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "json/intern_table.h"
#include "json/interned_name.h"

namespace rivul::config {
namespace {

TEST(InternedName, EmptyNameIsNeverStored) {
  const std::size_t before = InternedName::interned_count();
  const InternedName e = InternedName::intern("");
  EXPECT_EQ(e.get(), InternedName::empty_());
  EXPECT_EQ(e, InternedName());
  EXPECT_TRUE(e.empty());
  EXPECT_EQ(InternedName::interned_count(), before);
}

TEST(InternedName, EqualTextsGiveTheSameHandle) {
  const std::size_t before = InternedName::interned_count();
  const std::string text = "interned_name_test_column";
  const InternedName a = InternedName::intern(text);
  const InternedName b = InternedName::intern(std::string(text));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.view(), text);
  EXPECT_NE(a, InternedName::intern("interned_name_test_column2"));
  // Two texts are new since `before`: `text`, stored once for a and b, and the one ending in 2.
  EXPECT_EQ(InternedName::interned_count(), before + 2);
  // Ordering is by text, not by address.
  EXPECT_LT(InternedName::intern("interned_a"), InternedName::intern("interned_b"));
  EXPECT_LT(InternedName(), InternedName::intern("x"));
}

TEST(InternTable, GrowsAtThe512thNameAndKeepsHandles) {
  detail::InternTable t;
  EXPECT_EQ(t.slot_count(), 1024u);
  std::vector<const std::string*> handles;
  // By the rule noted below, the 511th name gives 2 * 510 + 2 = 1022, under 1024, so the table
  // stays; the 512th gives 2 * 511 + 2 = 1024 and doubles it.
  for (int i = 0; i < 511; ++i) handles.push_back(t.intern("name" + std::to_string(i)));
  EXPECT_EQ(t.slot_count(), 1024u);
  EXPECT_EQ(t.count(), 511u);
  handles.push_back(t.intern("name511"));
  EXPECT_EQ(t.slot_count(), 2048u);
  EXPECT_EQ(t.count(), 512u);
  for (int i = 0; i < 512; ++i) {
    EXPECT_EQ(t.intern("name" + std::to_string(i)), handles[i]);
    EXPECT_EQ(*handles[i], "name" + std::to_string(i));
  }
  // The 1024th name grows again (2 * 1023 + 2 >= 2048).
  for (int i = 512; i < 1024; ++i) t.intern("name" + std::to_string(i));
  EXPECT_EQ(t.slot_count(), 4096u);
  EXPECT_EQ(t.count(), 1024u);
}

TEST(InternTable, HitsTakeNoLock) {
  detail::InternTable t;
  const std::string* a = t.intern("a");
  // Read after the first intern, since storing a new name may itself take the lock.
  const auto locked = t.locked_calls();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(t.intern("a"), a);
  EXPECT_EQ(t.locked_calls(), locked);
}

TEST(InternTable, ConcurrentInternsAgreeAcrossGrowth) {
  detail::InternTable t;
  constexpr int threads = 4, names = 3000;
  std::vector<std::vector<const std::string*>> seen(threads);
  std::vector<std::thread> pool;
  for (int k = 0; k < threads; ++k) {
    pool.emplace_back([&, k] {
      // Every thread interns the same names, in different orders.
      for (int i = 0; i < names; ++i) {
        const int n = (k % 2 == 0) ? i : names - 1 - i;
        // Each thread appends only to its own seen[k], and the outer vector was sized beforehand,
        // so no lock is needed here.
        seen[k].push_back(t.intern("n" + std::to_string(n)));
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(t.count(), std::size_t(names));
  for (int k = 1; k < threads; ++k) {
    for (int i = 0; i < names; ++i) {
      const int n = (k % 2 == 0) ? i : names - 1 - i;
      // Thread 0 went upwards, so seen[0][n] is the handle of name n. For k = 1 and i = 0, n is
      // 2999.
      const std::string* first = seen[0][n];
      EXPECT_EQ(seen[k][i], first);
    }
  }
}

}  // namespace
}  // namespace rivul::config
