/*
 * Tests byte accounting in MemoryBudget and the types built on it. A charge counts against a
 * budget and its ancestors, or against none of them if one refuses; the refusal throws
 * MemoryLimitExceeded and is counted at the level that decided it. MemoryReservation and
 * KeyedMemoryAccount hold charges and give them back on destruction, while MemoryBudgetScope makes
 * a budget the current one for a block. Several tests end by checking that used is back at zero,
 * which shows that no charge leaked.
 */
#include "memory/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/keyed_memory_account.h"

namespace rivul {
namespace {

// Turns the exception into its text for comparison. After "accepted" the charge stays on the
// budget, since nothing here releases it.
std::string refusal(MemoryBudget& b, std::uint64_t n, MemoryCategory c) {
  try {
    b.acquire(n, c);
  } catch (const MemoryLimitExceeded& e) {
    return e.what();
  }
  return "accepted";
}

TEST(MemoryBudget, RefusalTextAndCountersStayPut) {
  auto root = std::make_shared<MemoryBudget>(100, "execution");
  root->acquire(70, MemoryCategory::State);
  EXPECT_EQ(refusal(*root, 40, MemoryCategory::Queue),
            "MEMORY_LIMIT_EXCEEDED budget=execution category=queue requested=40 used=70 limit=100");
  EXPECT_EQ(root->used(), 70u);
  EXPECT_EQ(root->refused(), 1u);

  root->release(10, MemoryCategory::State);
  root->acquire(40, MemoryCategory::Queue);  // exactly to the limit
  auto s = root->stats();
  EXPECT_EQ(s.used, 100u);
  EXPECT_EQ(s.peak, 100u);
  // by_category is indexed by the enum's value: State at 0 holds 70 - 10 = 60 and Queue at 1 holds
  // 40.
  EXPECT_EQ(s.by_category[0], 60u);
  EXPECT_EQ(s.by_category[1], 40u);
  EXPECT_EQ(refusal(*root, 1, MemoryCategory::Arrow),
            "MEMORY_LIMIT_EXCEEDED budget=execution category=arrow requested=1 used=100 limit=100");
}

TEST(MemoryBudget, ParentRefusalNamesTheParentAndOnlyCountsThere) {
  auto parent = std::make_shared<MemoryBudget>(100, "execution");
  // A limit of 0 means no limit, so the child lets 150 pass and the parent's 100 decides. The
  // child must show no charge afterwards.
  auto child = std::make_shared<MemoryBudget>(0, "stage-7", parent);
  EXPECT_EQ(refusal(*child, 150, MemoryCategory::State),
            "MEMORY_LIMIT_EXCEEDED budget=execution category=state requested=150 used=0 limit=100");
  EXPECT_EQ(parent->refused(), 1u);
  EXPECT_EQ(child->refused(), 0u);
  EXPECT_EQ(parent->used(), 0u);
  EXPECT_EQ(child->used(), 0u);

  // A child limit refuses before the parent is asked.
  auto small = std::make_shared<MemoryBudget>(10, "small", parent);
  EXPECT_EQ(refusal(*small, 11, MemoryCategory::Checkpoint),
            "MEMORY_LIMIT_EXCEEDED budget=small category=checkpoint requested=11 used=0 limit=10");
  EXPECT_EQ(parent->refused(), 1u);

  // Reservations through the child reach every ancestor and come back.
  auto grandchild = std::make_shared<MemoryBudget>(0, "op", child);
  grandchild->acquire(30, MemoryCategory::Queue);
  EXPECT_EQ(child->used_in(MemoryCategory::Queue), 30u);
  EXPECT_EQ(parent->used_in(MemoryCategory::Queue), 30u);
  grandchild->release(30, MemoryCategory::Queue);
  EXPECT_EQ(parent->used(), 0u);
  EXPECT_EQ(child->used(), 0u);
  // The peak keeps the highest use reached; releasing does not lower it.
  EXPECT_EQ(parent->peak(), 30u);
}

// Many threads charging one root, directly and through an unlimited and a
// limited child: no limit is ever passed (no peak above it), every refusal is
// counted where it was decided, and the counters balance once everything is
// released.
TEST(MemoryBudget, ConcurrentChargesKeepTheLimitsAndBalance) {
  constexpr std::uint64_t kLimit = 10'000;
  constexpr std::uint64_t kChildLimit = 3'000;
  constexpr int kThreads = 9;
  auto root = std::make_shared<MemoryBudget>(kLimit, "execution");
  auto open = std::make_shared<MemoryBudget>(0, "open", root);
  auto bounded = std::make_shared<MemoryBudget>(kChildLimit, "bounded", root);
  MemoryBudget* const via[] = {root.get(), open.get(), bounded.get()};
  std::atomic<std::uint64_t> refusals{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      MemoryBudget& budget = *via[t % 3];
      const auto category = static_cast<MemoryCategory>(t % 4);
      std::vector<std::uint64_t> held;
      std::uint64_t n = static_cast<std::uint64_t>(t) + 1;
      for (int i = 0; i < 4'000; ++i) {
        // Each thread steps its own repeatable sequence, giving charges of 1 to 2048 bytes without
        // shared generator state.
        n = (n * 1103515245 + 12345) % 2048;
        try {
          budget.acquire(n + 1, category);
          held.push_back(n + 1);
        } catch (const MemoryLimitExceeded&) {
          ++refusals;
        }
        // Keeping up to three charges per thread creates the pressure for refusals: 27 charges of
        // about 1 KiB would far exceed the root's 10,000 bytes.
        if (held.size() > 3) {
          budget.release(held.front(), category);
          held.erase(held.begin());
        }
      }
      for (std::uint64_t h : held) budget.release(h, category);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_GT(refusals.load(), 0u);
  // A charge through open can be refused only by the root, because open has no limit of its own,
  // so these two counters must cover every caught exception.
  EXPECT_EQ(root->refused() + bounded->refused(), refusals.load());
  EXPECT_EQ(open->refused(), 0u);
  // open is held to the root's limit: its bytes are also charged to the root, and a charge that
  // the root refuses must not show in open's peak.
  for (const auto& [budget, limit] : {std::pair{root, kLimit}, {open, kLimit}, {bounded, kChildLimit}}) {
    const MemoryBudget::Stats s = budget->stats();
    EXPECT_EQ(s.used, 0u) << budget->name();
    for (std::uint64_t c : s.by_category) EXPECT_EQ(c, 0u) << budget->name();
    EXPECT_LE(s.peak, limit) << budget->name();
    EXPECT_GT(s.peak, 0u) << budget->name();
  }
}

TEST(MemoryBudget, UnlimitedUntilOverflowAndCategoryChecked) {
  MemoryBudget b(0, "free");
  const auto max = std::numeric_limits<std::uint64_t>::max();
  b.acquire(max - 1, MemoryCategory::State);
  b.acquire(1, MemoryCategory::State);
  // used is now 2^64 - 1 and one more byte would wrap it to 0, so even a budget without a limit
  // refuses.
  EXPECT_THROW(b.acquire(1, MemoryCategory::State), MemoryLimitExceeded);
  EXPECT_EQ(b.used(), max);
  try {
    // 4 lies just past the categories 0 to 3. This is an argument error and not a refusal, so
    // refused stays at 1 from the overflow above.
    b.acquire(1, static_cast<MemoryCategory>(4));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid memory category");
  }
  EXPECT_EQ(b.refused(), 1u);
}

TEST(MemoryReservation, ReleasesOnDestructionMoveAndResize) {
  auto b = std::make_shared<MemoryBudget>(100, "execution");
  {
    b->acquire(20, MemoryCategory::State);
    // The reservation takes over the 20 bytes acquired above without charging them again. resize
    // then charges just the difference, so 30 more bytes give 50, not 70.
    MemoryReservation r(b, MemoryCategory::State, 20);
    r.resize(50);
    EXPECT_EQ(b->used(), 50u);
    // Growing to 101 needs 51 bytes on top of the 50 in use; the refusal keeps the old size and
    // charge.
    EXPECT_THROW(r.resize(101), MemoryLimitExceeded);
    EXPECT_EQ(r.bytes(), 50u);
    r.resize(5);
    EXPECT_EQ(b->used(), 5u);

    MemoryReservation moved(std::move(r));
    EXPECT_EQ(r.bytes(), 0u);  // NOLINT(bugprone-use-after-move)
    b->acquire(7, MemoryCategory::Queue);
    MemoryReservation other(b, MemoryCategory::Queue, 7);
    other = std::move(moved);  // releases the 7 queue bytes first
    EXPECT_EQ(b->used_in(MemoryCategory::Queue), 0u);
    EXPECT_EQ(b->used(), 5u);
  }
  EXPECT_EQ(b->used(), 0u);

  // Without a budget the reservation just records its size, and no limit applies.
  MemoryReservation unbudgeted;
  unbudgeted.resize(1000);
  EXPECT_EQ(unbudgeted.bytes(), 1000u);
}

TEST(MemoryBudgetScope, InstallsAndRestores) {
  auto a = std::make_shared<MemoryBudget>(0, "a");
  auto b = std::make_shared<MemoryBudget>(0, "b");
  EXPECT_EQ(current_memory_budget, nullptr);
  {
    MemoryBudgetScope sa(a);
    EXPECT_EQ(current_memory_budget, a);
    {
      MemoryBudgetScope sb(b);
      // Scopes nest: the inner one hides a and puts it back when it ends, not null.
      EXPECT_EQ(current_memory_budget, b);
    }
    EXPECT_EQ(current_memory_budget, a);
  }
  EXPECT_EQ(current_memory_budget, nullptr);
}

TEST(ParseMemoryLimitBytes, AcceptsDigitsOnly) {
  EXPECT_EQ(parse_memory_limit_bytes("0"), 0u);
  EXPECT_EQ(parse_memory_limit_bytes("007"), 7u);
  EXPECT_EQ(parse_memory_limit_bytes("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  // The last two values have 20 digits, as many as the largest accepted one, so checking the
  // length alone would not reject them.
  for (const char* bad : {"", "+1", "-1", "1k", "1.5", " 1", "1 ", "18446744073709551616", "99999999999999999999"}) {
    try {
      parse_memory_limit_bytes(bad);
      ADD_FAILURE() << "accepted '" << bad << "'";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "memory limit must be an unsigned decimal byte count");
    }
  }
}

TEST(KeyedMemoryAccount, ChargesPerKeyAndReplaces) {
  auto b = std::make_shared<MemoryBudget>(1000, "execution");
  KeyedMemoryAccount acc;
  acc.bind(b);
  acc.update("abc", 10);  // 3 + 10 + 65
  EXPECT_EQ(b->used_in(MemoryCategory::State), 78u);
  acc.update("abc", 2);   // replaces the first charge
  EXPECT_EQ(b->used(), 70u);
  // A charge is the key's length plus the given bytes plus 65, so this entry costs 1 + 0 + 65 = 66
  // and brings the total to 70 + 66 = 136.
  acc.update("k", 0);
  EXPECT_EQ(b->used(), 136u);
  acc.erase("absent");
  EXPECT_EQ(b->used(), 136u);

  // A refused growth keeps the old charge.
  EXPECT_THROW(acc.update("abc", 2000), MemoryLimitExceeded);
  EXPECT_EQ(b->used(), 136u);
  // Adding 3 + 65 to this size would wrap to 57, which would look like a shrink from 70; it must
  // be refused as an overflow.
  EXPECT_THROW(acc.update("abc", std::numeric_limits<std::uint64_t>::max() - 10), MemoryLimitExceeded);

  try {
    // Binding is refused while keys are still charged, even to null. Once both keys are erased it
    // succeeds, and the account then works without a budget.
    acc.bind(nullptr);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "cannot rebind live memory account");
  }
  acc.erase("abc");
  acc.erase("k");
  EXPECT_EQ(b->used(), 0u);
  acc.bind(nullptr);
  acc.update("x", 5);
  acc.erase("x");
  EXPECT_EQ(acc.total(), 0u);

  // Move assignment releases the target's bytes and takes the source's.
  KeyedMemoryAccount a1, a2;
  a1.bind(b);
  a2.bind(b);
  a1.update("a", 0);
  a2.update("bb", 0);
  EXPECT_EQ(b->used(), 66u + 67u);
  a1 = std::move(a2);
  EXPECT_EQ(b->used(), 67u);
  a1.erase("bb");
  EXPECT_EQ(b->used(), 0u);
}

TEST(KeyedMemoryAccount, DestructionReleases) {
  auto b = std::make_shared<MemoryBudget>(0, "execution");
  {
    KeyedMemoryAccount acc;
    acc.bind(b);
    acc.update("key", 100);
  }
  EXPECT_EQ(b->used(), 0u);
}

}  // namespace
}  // namespace rivul
