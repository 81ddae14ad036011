// The state table under the stateful operators: entries found by packed key
// through growth and removals (a removal lowers the counts of the lines its
// entry's probe passed, so none is lost), the changes a checkpoint writes
// listed once each by id, the slab its blocks come from reusing what was given
// back and handing its emptied pages back, and the one-word lists of an
// entry's rows.

#include "sql_ops/state_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace rivul::sql_ops {
namespace {

// q18's key: two integers.
std::string key_of(std::int64_t bidder, std::int64_t auction) {
  std::string packed;
  PackedKey key(packed);
  key.add_int(bidder);
  key.add_int(auction);
  return packed;
}

TEST(StateTable, EveryKeyIsFoundThroughGrowthAndRemovals) {
  StateTable<std::int64_t> table(2);
  constexpr std::int64_t kKeys = 20000;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    bool added = false;
    table.value(table.find_or_add(key_of(i % 97, i), added)) = i;
    ASSERT_TRUE(added);
  }
  // Every third key goes, then every other of those comes back.
  for (std::int64_t i = 0; i < kKeys; i += 3) table.erase(table.find(key_of(i % 97, i)));
  for (std::int64_t i = 0; i < kKeys; i += 6) {
    bool added = false;
    table.value(table.find_or_add(key_of(i % 97, i), added)) = -i;
    ASSERT_TRUE(added);
  }
  std::size_t held = 0;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    const auto id = table.find(key_of(i % 97, i));
    if (i % 3 == 0 && i % 6 != 0) {
      EXPECT_EQ(id, StateTable<std::int64_t>::kNone) << i;
      continue;
    }
    ASSERT_NE(id, StateTable<std::int64_t>::kNone) << i;
    EXPECT_EQ(table.value(id), i % 6 == 0 ? -i : i);
    bool added = true;
    EXPECT_EQ(table.find_or_add(key_of(i % 97, i), added), id);
    EXPECT_FALSE(added);
    std::string text;
    table.key_text(id, text);
    EXPECT_EQ(text, std::to_string(i % 97) + "\x1F" + std::to_string(i));
    ++held;
  }
  EXPECT_EQ(table.size(), held);
}

// Keys are compared by loads that overlap: of every length up to past the
// longest compared word by word, a key differing from another in any one
// byte is told from it, and a copy in other memory is not.
TEST(StateTable, KeysOfEveryLengthDifferingInAnyOneByteAreToldApart) {
  for (std::size_t n = 0; n <= 80; ++n) {
    std::string key;
    for (std::size_t i = 0; i < n; ++i) key.push_back(static_cast<char>(0x30 + i * 7));
    const std::string copy = key;
    EXPECT_TRUE(state_table_detail::same_key(key, copy)) << n;
    for (std::size_t at = 0; at < n; ++at) {
      std::string other = key;
      other[at] = static_cast<char>(other[at] ^ 0x01);
      EXPECT_FALSE(state_table_detail::same_key(key, other)) << n << " at " << at;
    }
    EXPECT_FALSE(state_table_detail::same_key(key, key + "x")) << n;
  }
}

// The index's hash of a key of bytes, as it was defined: words of eight
// bytes, the last bytes copied into the low bytes of a zeroed word.
std::uint64_t hash_by_copies(std::string_view key) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (key.size() * 0xC2B2AE3D27D4EB4FULL);
  for (std::size_t at = 0; at < key.size(); at += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, key.data() + at, std::min<std::size_t>(8, key.size() - at));
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 29);
}

// The tail of a key is read by loads that overlap: a key of every length,
// at every alignment, of bytes high and low, hashes as before.
TEST(StateTable, KeysOfEveryLengthHashAsTheirBytesCopiedWordByWord) {
  std::string buffer(128, '\0');
  std::uint64_t seed = 88172645463325252ULL;
  for (std::size_t n = 0; n <= 70; ++n) {
    for (std::size_t offset = 0; offset < 8; ++offset) {
      for (int round = 0; round < 4; ++round) {
        for (char& c : buffer) {
          seed ^= seed << 13;
          seed ^= seed >> 7;
          seed ^= seed << 17;
          c = static_cast<char>(round == 0 ? 0 : round == 1 ? 0xFF : seed);
        }
        const std::string_view key(buffer.data() + offset, n);
        std::int64_t v = 0;
        if (PackedKey::one_int(key, v)) continue;  // hashed by its value
        EXPECT_EQ(state_table_detail::hash_key(key), hash_by_copies(key)) << n << " at " << offset;
      }
    }
  }
}

// Keys whose hashes share their top twelve bits all look for the last lines
// first: their probes run long, wrap around to the first line and pass one
// line more times than its count can hold. Every key is found through
// removals and returns, and a removed one is not.
TEST(StateTable, KeysOfOneHomeAreFoundThroughLongProbesAndRemovals) {
  std::vector<std::string> crowd;
  for (std::int64_t v = 0; crowd.size() < 600; ++v) {
    std::string packed;
    PackedKey(packed).add_int(v);
    if ((StateTable<std::int64_t>::hash(packed) >> 52) == 0xFFF) crowd.push_back(packed);
  }
  StateTable<std::int64_t> table(1);
  const auto add = [&](const std::string& key, std::int64_t value) {
    bool added = false;
    table.value(table.find_or_add(key, added)) = value;
    return added;
  };
  // Keys of other homes around them, so that the table grows under the crowd.
  for (std::int64_t i = 0; i < 2000; ++i) ASSERT_TRUE(add(key_of(i, -i), -1 - i));
  for (std::size_t i = 0; i < crowd.size(); ++i) ASSERT_TRUE(add(crowd[i], std::int64_t(i)));
  const auto check = [&](std::size_t gone_from) {
    for (std::size_t i = 0; i < crowd.size(); ++i) {
      const auto id = table.find(crowd[i]);
      if (i >= gone_from && i % 2 == 1) {
        EXPECT_EQ(id, StateTable<std::int64_t>::kNone) << i;
        continue;
      }
      ASSERT_NE(id, StateTable<std::int64_t>::kNone) << i;
      EXPECT_EQ(table.value(id), std::int64_t(i));
    }
    for (std::int64_t i = 0; i < 2000; i += 7) {
      const auto id = table.find(key_of(i, -i));
      ASSERT_NE(id, StateTable<std::int64_t>::kNone) << i;
      EXPECT_EQ(table.value(id), -1 - i);
    }
  };
  check(crowd.size());
  for (std::size_t i = 1; i < crowd.size(); i += 2) table.erase(table.find(crowd[i]));
  check(0);
  for (std::size_t i = 1; i < crowd.size(); i += 2) ASSERT_TRUE(add(crowd[i], std::int64_t(i)));
  check(crowd.size());
  EXPECT_EQ(table.size(), 2000 + crowd.size());
}

// Keys that come and go, as rows that expire behind a window: none is lost
// and the index does not grow with them.
TEST(StateTable, AWindowOfKeysThatComeAndGoKeepsItsKeysAndItsSize) {
  StateTable<std::int64_t> table(2);
  constexpr std::int64_t kWindow = 3000;
  constexpr std::int64_t kSteps = 40 * kWindow;
  std::uint64_t settled = 0;
  for (std::int64_t i = 0; i < kSteps; ++i) {
    bool added = false;
    table.value(table.find_or_add(key_of(i % 7, i), added)) = i;
    ASSERT_TRUE(added) << i;
    if (i >= kWindow) {
      const auto gone = table.find(key_of((i - kWindow) % 7, i - kWindow));
      ASSERT_NE(gone, StateTable<std::int64_t>::kNone) << i;
      table.erase(gone);
    }
    if (i == 2 * kWindow) settled = table.bytes();
    if (i % 997 != 0) continue;
    // The window is there, and what left it is not.
    for (std::int64_t k = std::max<std::int64_t>(0, i - kWindow + 1); k <= i; k += 13) {
      const auto id = table.find(key_of(k % 7, k));
      ASSERT_NE(id, StateTable<std::int64_t>::kNone) << i << " " << k;
      EXPECT_EQ(table.value(id), k);
    }
    for (std::int64_t k = std::max<std::int64_t>(0, i - 3 * kWindow); k <= i - kWindow; k += 17) {
      ASSERT_EQ(table.find(key_of(k % 7, k)), StateTable<std::int64_t>::kNone) << i << " " << k;
    }
  }
  EXPECT_EQ(table.size(), std::size_t(kWindow));
  EXPECT_LE(table.bytes(), settled * 5 / 4);
}

TEST(StateTable, ACheckpointTakesEachChangedOrRemovedKeyOnceInTheOrderTheyFirstChanged) {
  StateTable<std::int64_t> table(2);
  table.track_changes(true);
  const auto put = [&](std::int64_t k, std::int64_t v) {
    bool added = false;
    const auto id = table.find_or_add(key_of(k, k), added);
    table.value(id) = v;
    table.changed(id);
  };
  using Taken = std::vector<std::pair<std::string, std::string>>;
  const auto take = [&] {
    Taken taken;
    table.take_changes(
        [&](std::string_view key, const std::int64_t* value) {
          taken.emplace_back(std::string(key), value == nullptr ? "removed" : std::to_string(*value));
        },
        [](std::string_view, std::span<const std::byte>) { FAIL() << "nothing is spilled"; });
    return taken;
  };
  put(1, 10);
  put(2, 20);
  put(1, 11);
  put(3, 30);
  // A key no checkpoint holds leaves no removal to write, nor its entry behind.
  table.erase(table.find(key_of(2, 2)));
  EXPECT_EQ(take(), (Taken{{"1\x1F" "1", "11"}, {"3\x1F" "3", "30"}}));
  EXPECT_EQ(take(), Taken{});
  put(5, 50);
  table.erase(table.find(key_of(5, 5)));
  put(6, 60);
  EXPECT_EQ(take(), (Taken{{"6\x1F" "6", "60"}}));
  table.erase(table.find(key_of(6, 6)));
  // A key removed and added again before the checkpoint is written once, as it is then.
  table.erase(table.find(key_of(3, 3)));
  put(3, 31);
  put(4, 40);
  EXPECT_EQ(take(), (Taken{{"6\x1F" "6", "removed"}, {"3\x1F" "3", "removed"}, {"3\x1F" "3", "31"}, {"4\x1F" "4", "40"}}));
  EXPECT_EQ(table.size(), 3u);
}

// The change list keeps runs of consecutive ids in two words: each case is a
// sequence of keys changed (negative: removed), and the checkpoint takes them
// in the order they first changed, whether a run grows, a lone id meets its
// successor, or an id reused after a removal lands next to a run.
TEST(StateTable, ChangesInRunsOfIdsComeOutInTheOrderTheyFirstChanged) {
  const std::vector<std::vector<std::int64_t>> cases = {
      {0, 1, 2, 3, 4, 5},
      {0, 1, 2, 1, 0, 3},
      {5, 0, 1, 2, 6, 7, 3, 9, 8},
      {0, 2, 1, 3, 4, 6, 5},
      {0, 1, 2, -1, 3, 1, 4, 5},
      {0, 1, 2, 3, -2, -3, 2, 3, 4, 7},
  };
  for (const auto& steps : cases) {
    StateTable<std::int64_t> table(2);
    table.track_changes(true);
    // Ten keys a checkpoint holds, so that a removal is written too.
    for (std::int64_t k = 0; k < 10; ++k) {
      bool added = false;
      table.changed(table.find_or_add(key_of(k, k), added));
    }
    table.take_changes([](std::string_view, const std::int64_t*) {}, [](std::string_view, std::span<const std::byte>) {});
    std::vector<std::string> expected;
    std::map<std::int64_t, std::size_t> at;  // a key's place in the expected list
    for (const std::int64_t step : steps) {
      const std::int64_t k = step < 0 ? -step : step;
      const std::string text = std::to_string(k) + "\x1F" + std::to_string(k);
      if (step < 0) {
        table.erase(table.find(key_of(k, k)));
        if (!at.contains(k)) expected.push_back(text + " removed");
        else expected[at[k]] = text + " removed";
        at.erase(k);
        continue;
      }
      bool added = false;
      const auto id = table.find_or_add(key_of(k, k), added);
      table.value(id) = k;
      table.changed(id);
      if (!at.contains(k)) {
        at[k] = expected.size();
        expected.push_back(text + " " + std::to_string(k));
      }
    }
    std::vector<std::string> taken;
    table.take_changes(
        [&](std::string_view key, const std::int64_t* value) {
          taken.push_back(std::string(key) + " " + (value == nullptr ? "removed" : std::to_string(*value)));
        },
        [](std::string_view, std::span<const std::byte>) { FAIL() << "nothing is spilled"; });
    EXPECT_EQ(taken, expected) << "case of " << steps.size() << " steps starting " << steps.front();
  }
}

TEST(StateSlab, ABlockGivenBackIsTheNextOfItsSizeAndLargeBlocksComeAndGo) {
  StateSlab slab;
  std::byte* a = slab.allocate(40);
  std::byte* b = slab.allocate(48);
  EXPECT_EQ(slab.used(), 88u);
  slab.deallocate(a, 40);
  EXPECT_EQ(slab.allocate(33), a);  // one class of 40 bytes
  EXPECT_NE(slab.allocate(48), b);
  const std::uint64_t chunks = slab.bytes();
  std::byte* large = slab.allocate(10000);
  EXPECT_EQ(slab.bytes(), chunks + 10000);
  slab.deallocate(large, 10000);
  EXPECT_EQ(slab.bytes(), chunks);
  slab.deallocate(b, 48);
  EXPECT_EQ(slab.used(), 88u);
}

// Rows that leave in about the order they came give their pages back to the
// system, a class keeping at most one empty page; the rows that stay are not
// touched, new rows go to the newest page with room, not into the holes of
// old ones, and pages given back are cut again whole. What the slab holds is
// what it adds to the pages of all slabs.
TEST(StateSlab, PagesEmptiedByRowsThatLeftGoBackAndNewRowsFillTheNewest) {
  const std::uint64_t others = StateSlab::mapped_bytes();
  StateSlab slab;
  constexpr std::size_t kRows = 20'000, kLeft = 2'000, kRow = 88;
  std::vector<std::byte*> rows;
  const auto fill = [&](std::size_t from) {
    for (std::size_t i = from; i < kRows; ++i) {
      rows[i] = slab.allocate(kRow);
      std::memset(rows[i], int(i % 251), kRow);
    }
  };
  rows.resize(kRows);
  fill(0);
  const std::uint64_t full = slab.bytes();
  EXPECT_GE(full, kRows * kRow);
  EXPECT_EQ(StateSlab::mapped_bytes() - others, full);
  // Every other row of the first pages leaves first: their pages stay.
  for (std::size_t i = 0; i < kRows - kLeft; i += 2) slab.deallocate(rows[i], kRow);
  EXPECT_EQ(slab.bytes(), full);
  std::byte* fresh = slab.allocate(kRow);
  const auto page = [](const std::byte* block) { return reinterpret_cast<std::uintptr_t>(block) / StateSlab::kPage; };
  EXPECT_EQ(page(fresh), page(rows.back())) << "a new row goes to the newest page";
  slab.deallocate(fresh, kRow);
  for (std::size_t i = 1; i < kRows - kLeft; i += 2) slab.deallocate(rows[i], kRow);
  EXPECT_LE(slab.bytes(), (kLeft * kRow / StateSlab::kPage + 3) * StateSlab::kPage);
  EXPECT_EQ(StateSlab::mapped_bytes() - others, slab.bytes());
  EXPECT_EQ(slab.used(), kLeft * kRow);
  // The rows that stayed move to the front; the pages given back take new rows.
  for (std::size_t i = 0; i < kLeft; ++i) {
    EXPECT_EQ(rows[kRows - kLeft + i][kRow - 1], std::byte((kRows - kLeft + i) % 251)) << "row " << i;
    std::byte* kept = rows[kRows - kLeft + i];
    rows[i] = kept;
    std::memset(kept, int(i % 251), kRow);
  }
  fill(kLeft);
  EXPECT_EQ(slab.bytes(), full);
  for (std::size_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(rows[i][0], std::byte(i % 251)) << "row " << i;
    ASSERT_EQ(rows[i][kRow - 1], std::byte(i % 251)) << "row " << i;
    slab.deallocate(rows[i], kRow);
  }
  EXPECT_EQ(slab.bytes(), StateSlab::kPage);
  slab.clear();
  EXPECT_EQ(StateSlab::mapped_bytes(), others);
}

// A list is one word in its entry: one held row in place, more in a block.
// Each list of a table of edits is checked against a vector after every
// edit, flags included across the move from the word into a block, and
// gives the slab back all it took.
template <typename T, typename Make, typename Same>
void check_lists(Make make, Same same) {
  struct Edit {
    char op;  // i: insert at, e: erase at, t: truncate to
    std::size_t at;
  };
  const std::vector<std::vector<Edit>> cases = {
      {{'i', 0}},
      {{'i', 0}, {'e', 0}, {'i', 0}},
      {{'i', 0}, {'i', 0}, {'i', 1}, {'e', 1}, {'e', 0}, {'e', 0}},
      {{'i', 0}, {'i', 1}, {'i', 2}, {'i', 0}, {'i', 4}, {'t', 2}, {'i', 1}, {'t', 0}, {'i', 0}},
      {{'i', 0}, {'t', 1}, {'t', 0}, {'i', 0}, {'i', 0}, {'i', 0}, {'e', 2}, {'t', 1}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    StateSlab slab;
    SlabVector<T> list;
    std::vector<T> want;
    int next = 1;
    for (const Edit& edit : cases[c]) {
      if (edit.op == 'i') {
        const T value = make(next++);
        list.insert(slab, edit.at, value);
        want.insert(want.begin() + static_cast<std::ptrdiff_t>(edit.at), value);
      } else if (edit.op == 'e') {
        list.erase(edit.at);
        want.erase(want.begin() + static_cast<std::ptrdiff_t>(edit.at));
      } else {
        list.truncate(edit.at);
        want.resize(std::min(want.size(), edit.at));
      }
      ASSERT_EQ(list.size(), want.size()) << "case " << c;
      ASSERT_EQ(list.empty(), want.empty()) << "case " << c;
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(same(list[i], want[i])) << "case " << c << " at " << i;
    }
    list.release(slab);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(slab.used(), 0u) << "case " << c;
  }
}

TEST(SlabVector, ListsOfHeldRowsAndOfWiderElementsEditLikeAVector) {
  alignas(8) static std::byte blocks[64 * 8];
  check_lists<HeldRow>(
      [](int n) {
        HeldRow row(blocks + 8 * n);
        row.set_flag(0, n % 2 == 1);
        row.set_flag(1, n % 3 == 0);
        return row;
      },
      [](HeldRow a, HeldRow b) { return a.block() == b.block() && a.flag(0) == b.flag(0) && a.flag(1) == b.flag(1); });
  struct Wide {
    std::int64_t ts;
    HeldRow row;
  };
  check_lists<Wide>([](int n) { return Wide{-n, HeldRow(blocks + 8 * n)}; },
                    [](const Wide& a, const Wide& b) { return a.ts == b.ts && a.row.block() == b.row.block(); });
  static_assert(sizeof(SlabVector<HeldRow>) == 8 && sizeof(SlabVector<Wide>) == 8);
}

}  // namespace
}  // namespace rivul::sql_ops
