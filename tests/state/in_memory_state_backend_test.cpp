#include "state/in_memory_state_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "memory/memory_budget.h"
#include "state/changelog_state_backend.h"
#include "state/remote_read_backend.h"
#include "state/sharded_in_memory_state_backend.h"
#include "support/snapshot_rows.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::text;


std::map<std::string, std::string> entries(const StateBackend& b, OperatorId op) {
  std::map<std::string, std::string> out;
  b.scan(op, [&](std::string_view k, std::string_view v) { out.emplace(k, v); });
  return out;
}

// What one entry costs the budget: the backend's retained size plus the
// account's per-key overhead over the memory key.
std::uint64_t charge(OperatorId op, std::string_view key, std::uint64_t value_bytes) {
  return InMemoryStateBackend::memory_key_(op, key).size() + 65 + key.size() + value_bytes + 80;
}

TEST(InMemoryStateBackendTest, PutGetEraseScan) {
  InMemoryStateBackend b;
  EXPECT_EQ(b.description(), "in-memory state backend");
  EXPECT_EQ(text(b.get(1, "k")), "<absent>");
  b.put(1, "k", "v1");
  b.put(1, "k", "v2");
  b.put(2, "k", "other operator");
  b.put(1, std::string("bin\0key", 7), std::string("\0\xff", 2));
  EXPECT_EQ(text(b.get(1, "k")), "v2");
  EXPECT_EQ(text(b.get(2, "k")), "other operator");
  EXPECT_EQ(text(b.get(1, std::string("bin\0key", 7))), std::string("\0\xff", 2));
  b.erase(1, "k");
  b.erase(1, "absent");
  b.erase(9, "no table");
  EXPECT_EQ(text(b.get(1, "k")), "<absent>");
  b.erase(2, "k");
  // Tables outlive their last entry; unknown operators have none.
  EXPECT_EQ(b.operator_ids(), (std::vector<OperatorId>{1, 2}));
  EXPECT_TRUE(entries(b, 2).empty());
  EXPECT_EQ(InMemoryStateBackend::memory_key_(42, "ab"), "42:ab");
}

TEST(InMemoryStateBackendTest, ScanSeesTheStateAsItWasAndMayWriteBack) {
  InMemoryStateBackend b;
  for (int i = 0; i < 50; ++i) b.put(7, "k" + std::to_string(i), "v");
  int calls = 0;
  b.scan(7, [&](std::string_view k, std::string_view) {
    ++calls;
    b.erase(7, k);  // would deadlock or skip entries if the scan held the lock
    b.put(7, "new" + std::string(k), "x");
  });
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(entries(b, 7).size(), 50u);
  EXPECT_EQ(entries(b, 7).begin()->first.substr(0, 3), "new");
}

TEST(InMemoryStateBackendTest, BudgetChargesEntriesAndRefusalsKeepOldValues) {
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  InMemoryStateBackend b;
  b.set_memory_budget(budget);
  b.put(1, "key", "12345");
  EXPECT_EQ(budget->used_in(MemoryCategory::State), charge(1, "key", 5));
  // A smaller value reuses the buffer: the larger capacity stays charged.
  b.put(1, "key", "1");
  EXPECT_EQ(budget->used_in(MemoryCategory::State), charge(1, "key", 5));
  b.erase(1, "key");
  EXPECT_EQ(budget->used_in(MemoryCategory::State), 0u);

  b.set_memory_budget(budget);  // the same budget: nothing to do
  EXPECT_THROW(b.set_memory_budget(std::make_shared<MemoryBudget>(0, "other")), std::logic_error)
      << "a table exists, even if empty";
  try {
    b.set_memory_budget(nullptr);
    FAIL();
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "set memory budget before populating state");
  }

  auto tight = std::make_shared<MemoryBudget>(charge(1, "a", 10), "tight");
  InMemoryStateBackend t;
  t.set_memory_budget(tight);
  t.put(1, "a", "0123456789");
  EXPECT_THROW(t.put(1, "a", "01234567890"), MemoryLimitExceeded);
  EXPECT_EQ(text(t.get(1, "a")), "0123456789");
  EXPECT_THROW(t.put(1, "b", ""), MemoryLimitExceeded);
  EXPECT_EQ(text(t.get(1, "b")), "<absent>");

  t.clear();
  EXPECT_EQ(tight->used(), 0u);
  EXPECT_TRUE(t.operator_ids().empty());
  t.put(1, "a", "0123456789");  // the account is still bound after clear
  EXPECT_EQ(tight->used(), charge(1, "a", 10));
}

TEST(InMemoryStateBackendTest, StagingChargesCheckpointCategory) {
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  InMemoryStateBackend b;
  b.set_memory_budget(budget);
  b.put(1, "k", "v");
  b.stage_operator_rows(1, 5);
  const std::uint64_t staged = budget->used_in(MemoryCategory::Checkpoint);
  EXPECT_GE(staged, 23u + 1 + 80);
  b.stage_operator_rows(1, 5);  // replaces the earlier copy and its charge
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), staged);
  b.stage_operator_rows(9, 5);  // no table: an empty copy, nothing charged
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), staged);
  b.clear();
  EXPECT_EQ(budget->used(), 0u);

  auto tight = std::make_shared<MemoryBudget>(200, "tight");
  InMemoryStateBackend t;
  t.set_memory_budget(tight);
  t.put(1, "k", "v");
  EXPECT_THROW(t.stage_operator_rows(1, 5), MemoryLimitExceeded);
}

TEST(InMemoryStateBackendTest, VersionsAndFingerprints) {
  InMemoryStateBackend b;
  StateVersionMap v;
  v.set(1, "agg", 2, "acc");
  b.set_state_versions(v);
  EXPECT_EQ(b.restored_state_versions(), v);
  b.record_state_fingerprint(1, "acc", 0xabc);
  b.record_state_fingerprint(1, "tmp", 1);
  b.record_state_fingerprint(2, "acc", 2);
  EXPECT_EQ(b.restored_state_fingerprint(1, "acc"), 0xabcu);
  b.clear_state_fingerprint(1, "acc");
  EXPECT_EQ(b.restored_state_fingerprint(1, "acc"), std::nullopt);
  b.clear_state_fingerprint(1, "");
  EXPECT_EQ(b.restored_state_fingerprint(1, "tmp"), std::nullopt);
  EXPECT_EQ(b.restored_state_fingerprint(2, "acc"), 2u);
  b.clear();
  EXPECT_EQ(b.restored_state_versions(), v) << "clear keeps versions";
  EXPECT_EQ(b.restored_state_fingerprint(2, "acc"), 2u);

  EXPECT_EQ(b.last_snapshot_bytes(), std::nullopt);
  auto none = b.combine_snapshots({});
  EXPECT_EQ(none.checkpoint_id, CheckpointId(0));
  EXPECT_TRUE(none.bytes.empty());
}


// What the tests of snapshots taken while a writer runs share. Round after
// round the writer erases every even key in order (in the in-memory table
// the last entry moving into each hole), then puts every key back in order
// with the round's value (the even ones at the end of the table).
namespace writing {

constexpr int kKeys = 6000;

std::string value_of(std::uint64_t round) {
  std::string v;
  for (int copy = 0; copy < 3; ++copy) v.append(reinterpret_cast<const char*>(&round), sizeof round);
  return v;
}

// The round a value was written in; nullopt for a torn value.
std::optional<std::uint64_t> round_of(std::string_view v) {
  if (v.size() != 24 || v.substr(0, 8) != v.substr(8, 8) || v.substr(0, 8) != v.substr(16, 8)) return std::nullopt;
  std::uint64_t round = 0;
  std::memcpy(&round, v.data(), sizeof round);
  return round;
}

std::string key_of(int i) {
  std::string k(1, static_cast<char>(i % 128));  // the key group
  k.append(20, 'k');                              // long enough to live outside the string object
  k += std::to_string(i);
  return k;
}

// Writes round after round into the backend until destroyed, however the
// checks of the test end.
class Writer {
 public:
  explicit Writer(StateBackend& b)
      : thread_([this, &b] {
          for (std::uint64_t round = 1; !stop_.load(); ++round) {
            for (int i = 0; i < kKeys; i += 2) b.erase(1, key_of(i));
            for (int i = 0; i < kKeys; ++i) b.put(1, key_of(i), value_of(round));
          }
        }) {}
  ~Writer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// State taken at one point in time holds round g+1 up to some key and round
// g from there on, never a torn value, and misses exactly a run of even keys
// from the first or up to the last. `value_at(i)` reads key i of that state.
void expect_one_point_in_time(const std::function<std::optional<std::string>(int)>& value_at) {
  std::vector<std::uint64_t> rounds;
  std::vector<int> missing;
  for (int i = 0; i < kKeys; ++i) {
    const auto value = value_at(i);
    if (!value) {
      missing.push_back(i);
      continue;
    }
    const auto round = round_of(*value);
    ASSERT_TRUE(round) << i;
    rounds.push_back(*round);
  }
  ASSERT_TRUE(std::is_sorted(rounds.rbegin(), rounds.rend()));
  ASSERT_LE(rounds.front() - rounds.back(), 1u);
  for (std::size_t k = 0; k < missing.size(); ++k) ASSERT_EQ(missing[k], missing[0] + 2 * static_cast<int>(k));
  if (!missing.empty()) {
    ASSERT_EQ(missing[0] % 2, 0);
    EXPECT_TRUE(missing.front() == 0 || missing.back() == kKeys - 2)
        << "missing " << missing.front() << " .. " << missing.back();
  }
}

}  // namespace writing

// Snapshots and exports taken while another thread keeps writing are each one
// point in time, and no key is written twice. The keys are many more than a
// snapshot copies per hold of the lock, and spread over every key group: for
// the sharded backend the point in time spans its shards.
TEST(InMemoryStateBackendTest, SnapshotsTakenWhileWritingArePointsInTime) {
  using namespace writing;
  const std::function<std::shared_ptr<StateBackend>()> kinds[] = {
      [] { return std::make_shared<InMemoryStateBackend>(); },
      [] { return std::make_shared<ShardedInMemoryStateBackend>(); },
  };
  for (const auto& make : kinds) {
    std::shared_ptr<StateBackend> b = make();
    SCOPED_TRACE(b->description());
    for (int i = 0; i < kKeys; ++i) b->put(1, key_of(i), value_of(0));
    Writer writer(*b);
    for (int n = 0; n < 12; ++n) {
      SCOPED_TRACE(n);
      const StateBackend::Bytes payload = n % 4 == 3 ? b->export_arrow_snapshot() : b->snapshot(n + 1).bytes;
      InMemoryStateBackend restored;
      restored.restore(Snapshot{1, payload}, {});
      const auto rows = entries(restored, 1);
      EXPECT_EQ(rivul::testing::decode_snapshot(payload).rows.size(), rows.size()) << "a key written twice";
      expect_one_point_in_time([&](int i) -> std::optional<std::string> {
        const auto it = rows.find(key_of(i));
        if (it == rows.end()) return std::nullopt;
        return it->second;
      });
    }
  }
}

// The same for backends that capture a checkpoint and persist it after: a
// remote-read backend whose change sets are copied out after the capture
// while writes go on, and a changelog backend whose log is set aside for a
// materialization. Each checkpoint restores into a fresh backend as one
// point in time.
TEST(InMemoryStateBackendTest, CheckpointsCapturedWhileWritingRestoreOnePointInTime) {
  using namespace writing;
  auto pool = std::make_shared<InMemoryRemotePool>();
  struct Kind {
    std::function<std::shared_ptr<StateBackend>()> make;
  };
  const Kind kinds[] = {
      {[pool] { return std::make_shared<RemoteReadBackend>(pool, 1, 0); }},
      {[] { return std::make_shared<ChangelogStateBackend>(); }},
  };
  for (const Kind& kind : kinds) {
    std::shared_ptr<StateBackend> b = kind.make();
    SCOPED_TRACE(b->description());
    for (int i = 0; i < kKeys; ++i) b->put(1, key_of(i), value_of(0));
    Writer writer(*b);
    for (std::uint64_t id = 1; id <= 8; ++id) {
      SCOPED_TRACE(id);
      const Snapshot taken = b->persist(b->capture(id));
      std::shared_ptr<StateBackend> restored = kind.make();
      restored->restore(taken, {});
      expect_one_point_in_time([&](int i) -> std::optional<std::string> {
        const auto v = restored->get(1, key_of(i));
        if (!v) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(v->data()), v->size());
      });
    }
  }
}

}  // namespace
}  // namespace rivul
