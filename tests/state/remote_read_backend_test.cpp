#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "state/remote_read_backend.h"
#include "state/state_backend_factory.h"
#include "support/recording_pool.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::str;
using testing::loads;
using testing::hits;

using Bytes = StateBackend::Bytes;


std::uint64_t evictions() {
  return MetricsRegistry::global().counter(metrics::name::disagg_hot_evictions_total).value();
}

// A value and whether reading it asked the pool.
struct Read {
  std::optional<std::string> value;
  bool loaded;
  bool operator==(const Read&) const = default;
};
Read read(const StateBackend& b, OperatorId op, std::string_view key) {
  const std::uint64_t before = loads();
  auto v = str(b.get(op, key));
  return Read{std::move(v), loads() != before};
}

std::map<std::string, std::string> scan(const StateBackend& b, OperatorId op) {
  std::map<std::string, std::string> out;
  b.scan(op, [&](std::string_view k, std::string_view v) {
    EXPECT_TRUE(out.emplace(std::string(k), std::string(v)).second) << "scanned twice: " << k;
  });
  return out;
}

const std::string v39(39, 'v');  // with a one-byte key: a 40-byte entry

std::shared_ptr<StateBackend> disagg(std::string_view query) {
  StateBackendSpec spec;
  spec.uri = "disagg-local://anything?" + std::string(query);
  return StateBackendFactory().build(spec).backend;
}

// A 100-byte hot tier and three 40-byte entries, built through the factory's
// URI: nothing uncommitted is evicted; the commit evicts the oldest; a load
// then evicts the next oldest.
TEST(RemoteReadBackendTest, EvictsCleanEntriesOldestFirstDownToTheBound) {
  auto b = disagg("io_threads=0&hot_max_bytes=100&unknown=1");
  ASSERT_EQ(b->description(), "remote-read");
  auto& backend = static_cast<RemoteReadBackend&>(*b);
  const std::uint64_t evicted = evictions();
  for (const char* k : {"a", "b", "c"}) b->put(1, k, v39);
  EXPECT_EQ(backend.hot_bytes(), 120u) << "uncommitted entries stay above the bound";
  EXPECT_EQ(evictions(), evicted);

  b->snapshot(1);
  EXPECT_EQ(backend.hot_bytes(), 80u);
  EXPECT_EQ(evictions(), evicted + 1);
  EXPECT_EQ(MetricsRegistry::global().gauge(metrics::name::disagg_hot_resident_bytes).value(), 80);
  const std::uint64_t hits_before = hits();
  EXPECT_EQ(read(*b, 1, "b"), (Read{v39, false}));
  EXPECT_EQ(read(*b, 1, "c"), (Read{v39, false}));
  EXPECT_EQ(hits(), hits_before + 2);
  // Reads of b and c did not make them younger: loading a evicts b.
  EXPECT_EQ(read(*b, 1, "a"), (Read{v39, true}));
  EXPECT_EQ(read(*b, 1, "c"), (Read{v39, false}));
  EXPECT_EQ(read(*b, 1, "a"), (Read{v39, false}));
  EXPECT_EQ(read(*b, 1, "b"), (Read{v39, true}));
  EXPECT_EQ(backend.hot_bytes(), 80u);
}

TEST(RemoteReadBackendTest, ChargesAreKeyAndValueLengths) {
  auto pool = std::make_shared<InMemoryRemotePool>();
  RemoteReadBackend b(pool, 1, 1000);
  b.put(1, "key", "0123456789");
  EXPECT_EQ(b.hot_bytes(), 13u);
  b.put(1, "key", "0123");
  EXPECT_EQ(b.hot_bytes(), 7u);
  b.erase(1, "key");
  EXPECT_EQ(b.hot_bytes(), 0u);

  // Without a bound, or without a pool, nothing is tracked.
  std::vector<std::unique_ptr<RemoteReadBackend>> untracked;
  untracked.push_back(std::make_unique<RemoteReadBackend>(pool, 1, 0));
  untracked.push_back(std::make_unique<RemoteReadBackend>(nullptr, 1, 5));
  for (auto& owned : untracked) {
    owned->put(1, "key", "0123456789");
    owned->snapshot(1);
    EXPECT_EQ(owned->hot_bytes(), 0u);
    EXPECT_EQ(read(*owned, 1, "key"), (Read{"0123456789", false}));
  }
}

// An eviction pass looks at no more than 256 entries it may not evict: with
// 257 uncommitted entries behind it, a clean entry stays resident.
TEST(RemoteReadBackendTest, AnEvictionPassStopsAfter256ProtectedEntries) {
  for (const int protected_entries : {256, 257}) {
    auto pool = std::make_shared<InMemoryRemotePool>();
    {
      RemoteReadBackend writer(pool, 1, 0);
      writer.put(1, "clean", "c");
      writer.snapshot(1);
    }
    RemoteReadBackend b(pool, 1, 1);
    b.restore(Snapshot{1, {}}, {});
    for (int i = 0; i < protected_entries; ++i) b.put(1, "p" + std::to_string(i), "x");
    EXPECT_EQ(read(b, 1, "clean"), (Read{"c", true}));
    EXPECT_EQ(read(b, 1, "clean").loaded, protected_entries == 256) << protected_entries;
  }
}

// Erased keys read as absent without a pool read, also while the checkpoint
// carrying the erase is being committed; a later put shows again.
TEST(RemoteReadBackendTest, TombstonesAnswerWithoutAPoolRead) {
  RemoteReadBackend b(std::make_shared<InMemoryRemotePool>(), 1, 1);
  b.put(1, "k", "v");
  b.put(1, "j", "w");
  b.snapshot(1);
  EXPECT_EQ(read(b, 1, "k"), (Read{"v", true})) << "evicted by the one-byte bound";
  b.erase(1, "k");
  EXPECT_EQ(read(b, 1, "k"), (Read{std::nullopt, false}));
  CaptureHandle h = b.capture(2);
  EXPECT_EQ(read(b, 1, "k"), (Read{std::nullopt, false})) << "while its commit is pending";
  EXPECT_EQ(scan(b, 1), (std::map<std::string, std::string>{{"j", "w"}}));
  b.persist(std::move(h));
  EXPECT_EQ(read(b, 1, "k"), (Read{std::nullopt, true})) << "the pool no longer has it";
  b.erase(1, "j");
  b.put(1, "j", "again");
  EXPECT_EQ(read(b, 1, "j"), (Read{"again", false}));
}

TEST(RemoteReadBackendTest, ScanOverlaysTheHotTierOnTheCommittedCheckpoint) {
  auto pool = std::make_shared<InMemoryRemotePool>();
  RemoteReadBackend b(pool, 1, 1);
  b.put(1, "pool-only", "p");
  b.put(1, "both", "old");
  b.put(1, "erased", "e");
  b.put(2, "other", "o");
  b.snapshot(1);
  b.put(1, "both", "new");
  b.put(1, "hot-only", "h");
  b.erase(1, "erased");
  EXPECT_EQ(scan(b, 1), (std::map<std::string, std::string>{{"pool-only", "p"}, {"both", "new"}, {"hot-only", "h"}}));
  EXPECT_EQ(scan(b, 2), (std::map<std::string, std::string>{{"other", "o"}}));
}

// A checkpoint commits the changes since the previous capture; each capture
// commits once; a restored backend reads the committed state from the pool.
TEST(RemoteReadBackendTest, CheckpointsCommitChangeSetsThatARestoreReads) {
  auto pool = std::make_shared<InMemoryRemotePool>();
  RemoteReadBackend b(pool, 1, 0);
  b.put(1, "a", "1");
  b.put(1, "b", "2");
  b.snapshot(3);
  b.put(1, "a", "10");
  b.erase(1, "b");
  b.put(1, "c", "3");
  CaptureHandle first = b.capture(5);
  EXPECT_TRUE(first.bytes.empty());
  CaptureHandle again = b.capture(5);
  // Changes after the capture, also to captured keys, wait for the next one.
  b.put(1, "d", "4");
  b.put(1, "a", "later");
  b.erase(1, "c");
  EXPECT_TRUE(b.persist(std::move(first)).bytes.empty());
  EXPECT_EQ(str(pool->read(5, 1, "a")), "10");
  EXPECT_EQ(pool->read(5, 1, "b"), std::nullopt);
  EXPECT_EQ(str(pool->read(5, 1, "c")), "3");
  EXPECT_EQ(read(b, 1, "a"), (Read{"later", false}));
  pool->purge(5);
  EXPECT_EQ(b.persist(std::move(again)).checkpoint_id, CheckpointId(5));
  EXPECT_EQ(pool->read(5, 1, "a"), std::nullopt) << "the second persist of 5 committed nothing";
  EXPECT_EQ(b.persist(CaptureHandle{4, {}}).bytes.size(), 0u) << "never captured";

  EXPECT_THROW(b.snapshot(6), std::runtime_error) << "its base 5 was purged";
  EXPECT_EQ(pool->read(6, 1, "d"), std::nullopt);

  pool->commit(8, 3, {{1, "z", {}}}, {});
  RemoteReadBackend restored(pool, 1, 0);
  restored.restore(Snapshot{8, {}}, {});
  EXPECT_EQ(read(restored, 1, "a"), (Read{"1", true}));
  EXPECT_EQ(read(restored, 1, "z"), (Read{"", true}));
  EXPECT_EQ(read(restored, 1, "c"), (Read{std::nullopt, true}));
  EXPECT_THROW(restored.restore(Snapshot{9, {}}, {}), std::runtime_error) << "the pool does not hold 9";
  EXPECT_EQ(read(restored, 1, "z"), (Read{"", false})) << "a refused restore changes nothing";
}

// A key's last change before a checkpoint is what the checkpoint commits,
// however its writes and erases alternate, also when they are split between
// batches staged for that checkpoint; what comes after the operator staged
// the checkpoint goes to the next one. Each case starts from a committed
// "base" and commits checkpoints 5 and 6.
TEST(RemoteReadBackendTest, TheLastChangeOfAKeyIsWhatItsCheckpointCommits) {
  using Changes = std::function<void(RemoteReadBackend&)>;
  struct Case {
    const char* name;
    Changes changes;
    std::optional<std::string> at5, at6;
  };
  const Case cases[] = {
      {"written twice", [](RemoteReadBackend& b) { b.put(1, "k", "x"); b.put(1, "k", "y"); }, "y", "y"},
      {"written then erased", [](RemoteReadBackend& b) { b.put(1, "k", "x"); b.erase(1, "k"); }, std::nullopt,
       std::nullopt},
      {"written, staged, written again",
       [](RemoteReadBackend& b) {
         b.put(1, "k", "x");
         b.stage_operator_rows(1, 5);
         b.put(1, "k", "y");
       },
       "x", "y"},
      {"another operator's key between two writes",
       [](RemoteReadBackend& b) {
         b.put(1, "k", "x");
         b.put(2, "k", "2");
         b.stage_operator_rows(1, 5);
         b.put(2, "k", "3");
         b.put(1, "k", "y");
       },
       "x", "y"},
      {"erased then written", [](RemoteReadBackend& b) { b.erase(1, "k"); b.put(1, "k", "y"); }, "y", "y"},
      {"erased, written, erased",
       [](RemoteReadBackend& b) {
         b.erase(1, "k");
         b.put(1, "k", "y");
         b.erase(1, "k");
       },
       std::nullopt, std::nullopt},
      {"written, staged, erased",
       [](RemoteReadBackend& b) {
         b.put(1, "k", "x");
         b.stage_operator_rows(1, 5);
         b.erase(1, "k");
       },
       "x", std::nullopt},
      {"erased, staged, written",
       [](RemoteReadBackend& b) {
         b.erase(1, "k");
         b.stage_operator_rows(1, 5);
         b.put(1, "k", "z");
       },
       std::nullopt, "z"},
      {"written, staged for 4, erased, staged for 5",
       [](RemoteReadBackend& b) {
         b.put(1, "k", "x");
         b.stage_operator_rows(1, 4);
         b.erase(1, "k");
         b.stage_operator_rows(1, 5);
       },
       std::nullopt, std::nullopt},
      {"erased, staged for 4, written, staged for 5",
       [](RemoteReadBackend& b) {
         b.erase(1, "k");
         b.stage_operator_rows(1, 4);
         b.put(1, "k", "z");
         b.stage_operator_rows(1, 5);
       },
       "z", "z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = std::make_shared<InMemoryRemotePool>();
    RemoteReadBackend b(pool, 1, 0);
    b.put(1, "k", "base");
    b.put(1, "other", "o");
    b.snapshot(3);
    c.changes(b);
    EXPECT_EQ(str(b.get(1, "k")), c.at6) << "read before the commits";
    b.snapshot(5);
    EXPECT_EQ(str(pool->read(5, 1, "k")), c.at5);
    b.snapshot(6);
    EXPECT_EQ(str(pool->read(6, 1, "k")), c.at6);
    EXPECT_EQ(str(pool->read(6, 1, "other")), "o");
    RemoteReadBackend restored(pool, 1, 0);
    restored.restore(Snapshot{6, {}}, {});
    EXPECT_EQ(str(restored.get(1, "k")), c.at6);
  }
}

// The in-memory pool, running a step once, inside the first read of one
// checkpoint, before it answers.
class PoolWithAStepInItsRead final : public RemotePool {
 public:
  std::optional<Bytes> read(CheckpointId c, OperatorId op, const std::string& key) const override {
    step_at(c);
    return inner.read(c, op, key);
  }
  std::vector<std::optional<Bytes>> read_many(CheckpointId c, OperatorId op,
                                              const std::vector<std::string>& keys) const override {
    step_at(c);
    return inner.read_many(c, op, keys);
  }
  void commit(CheckpointId c, CheckpointId base, const std::vector<RemotePoolEntry>& entries,
              const std::vector<RemotePoolKey>& deletes) override {
    inner.commit(c, base, entries, deletes);
  }
  void purge(CheckpointId c) override { inner.purge(c); }
  bool holds(CheckpointId c) const override { return inner.holds(c); }
  void prepare_restore(CheckpointId c, const KeyGroupRange& r) override { inner.prepare_restore(c, r); }
  void scan_checkpoint(CheckpointId c, const ScanFn& fn) const override { inner.scan_checkpoint(c, fn); }

  InMemoryRemotePool inner;
  std::uint64_t at = 0;
  mutable std::function<void()> step;

 private:
  void step_at(CheckpointId c) const {
    if (c.value() != at || !step) return;
    auto once = std::move(step);
    step = nullptr;
    once();
  }
};

// A load reads the checkpoint committed when it began. When that one is
// purged while the load runs, the load reads the checkpoint committed since;
// when no later one was committed, it fails: its keys are unreadable, never
// absent. Through a point read and a batch read.
TEST(RemoteReadBackendTest, ALoadWhoseCheckpointIsPurgedMeanwhileNeverReadsAsAbsent) {
  struct Case {
    const char* reader;
    bool committed_since;
  };
  for (const Case c : {Case{"get", true}, Case{"get", false}, Case{"get_many_async", true},
                       Case{"get_many_async", false}}) {
    SCOPED_TRACE(std::string(c.reader) + (c.committed_since ? ", 2 committed since" : ", none committed since"));
    auto pool = std::make_shared<PoolWithAStepInItsRead>();
    {
      RemoteReadBackend writer(pool, 1, 0);
      writer.put(1, "cold", "v1");
      writer.snapshot(1);
    }
    RemoteReadBackend b(pool, 1, 0);
    b.restore(Snapshot{1, {}}, {});
    pool->at = 1;
    pool->step = [&] {
      if (c.committed_since) {
        b.put(1, "other", "o");
        b.snapshot(2);
      }
      b.purge_checkpoint(1);
    };
    const auto load = [&]() -> std::optional<std::string> {
      if (std::string_view(c.reader) == "get") return str(b.get(1, "cold"));
      const std::vector<std::string> keys{"cold"};
      auto task = b.get_many_async(1, keys);
      task.resume();
      EXPECT_TRUE(task.done());
      return str(task.get().at(0));
    };
    if (c.committed_since) {
      EXPECT_EQ(load(), "v1");
      EXPECT_EQ(read(b, 1, "cold"), (Read{"v1", false})) << "read again from checkpoint 2, so kept";
    } else {
      try {
        const auto v = load();
        ADD_FAILURE() << "read " << v.value_or("<absent>");
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "RemoteReadBackend: checkpoint 1 was purged from the pool while it is the one reads use; its "
                     "keys cannot be read");
      }
    }
  }
}

// A commit that fails keeps its changes, and their protection from eviction;
// the next checkpoint commits them with its own on the last good base.
TEST(RemoteReadBackendTest, AFailedCommitIsCarriedIntoTheNext) {
  auto pool = std::make_shared<testing::RecordingPool>();
  RemoteReadBackend b(pool, 1, 1);
  b.put(1, "a", "1");
  b.put(1, "gone", "g");
  b.snapshot(1);
  b.put(1, "b", "2");
  b.erase(1, "gone");
  pool->fail_commits = true;
  EXPECT_THROW(b.snapshot(2), std::runtime_error);
  EXPECT_EQ(read(b, 1, "b"), (Read{"2", false})) << "not evicted: never committed";
  EXPECT_EQ(read(b, 1, "gone"), (Read{std::nullopt, false}));
  EXPECT_EQ(read(b, 1, "a"), (Read{"1", true})) << "misses still read checkpoint 1";
  b.put(1, "c", "3");
  pool->fail_commits = false;
  b.snapshot(3);
  EXPECT_EQ(pool->inner.read(2, 1, "b"), std::nullopt);

  RemoteReadBackend restored(pool, 1, 0);
  restored.restore(Snapshot{3, {}}, {});
  EXPECT_EQ(scan(restored, 1), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

// Operator rows staged at a barrier go into that barrier's checkpoint; what
// the operator writes after it waits for the next one, even when the
// checkpoint is captured later.
TEST(RemoteReadBackendTest, StagedOperatorRowsBelongToTheirCheckpoint) {
  auto pool = std::make_shared<InMemoryRemotePool>();
  RemoteReadBackend b(pool, 1, 1);
  const std::string offset = StateBackend::prefix_operator_key_("offset");
  b.put(1, offset, "100");
  b.stage_operator_rows(1, 4);
  b.put(1, offset, "200");
  b.stage_operator_rows(1, 5);
  b.put(1, offset, "300");
  b.put(2, "keyed", "k");
  b.snapshot(4);
  EXPECT_EQ(str(pool->read(4, 1, offset)), "100");
  EXPECT_EQ(str(pool->read(4, 2, "keyed")), "k");
  EXPECT_EQ(read(b, 1, offset), (Read{"300", false}));
  b.snapshot(5);
  EXPECT_EQ(str(pool->read(5, 1, offset)), "200");
  b.snapshot(6);
  EXPECT_EQ(str(pool->read(6, 1, offset)), "300");

  // Without a pool the hot tier stages as the in-memory backend does.
  RemoteReadBackend local(nullptr, 1, 0);
  local.put(1, offset, "100");
  local.stage_operator_rows(1, 4);
  local.put(1, offset, "200");
  RemoteReadBackend copy(nullptr, 1, 0);
  copy.restore(local.snapshot(4), {});
  EXPECT_EQ(read(copy, 1, offset), (Read{"100", false}));
}

TEST(RemoteReadBackendTest, WithoutAPoolItIsAnInMemoryBackend) {
  RemoteReadBackend b(nullptr, 1, 100);
  EXPECT_FALSE(b.supports_async_persist());
  EXPECT_TRUE(b.supports_async_get());
  b.put(1, "k", "v");
  CaptureHandle h = b.capture(1);
  EXPECT_FALSE(h.bytes.empty());
  const Snapshot s = b.persist(std::move(h));
  EXPECT_FALSE(s.bytes.empty());
  RemoteReadBackend other(nullptr, 1, 100);
  other.restore(s, {});
  EXPECT_EQ(read(other, 1, "k"), (Read{"v", false}));
  EXPECT_EQ(read(other, 1, "missing"), (Read{std::nullopt, true})) << "a miss counts as a load";
  try {
    (void)other.export_arrow_snapshot();
    FAIL() << "export without a pool";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "live state export not supported by this backend (remote-read); export from a checkpoint instead");
  }
}

TEST(RemoteReadBackendTest, ExportIsTheCommittedStateOverlaidWithTheHotTier) {
  auto pool = std::make_shared<InMemoryRemotePool>();
  RemoteReadBackend b(pool, 1, 1);
  StateVersionMap versions;
  versions.set(1, "agg", 2, "acc");
  b.set_state_versions(versions);
  b.record_state_fingerprint(1, "acc", 77);
  b.put(1, "cold", "c");
  b.put(1, "changed", "old");
  b.put(1, "erased", "e");
  b.snapshot(1);
  b.put(1, "changed", "new");
  b.erase(1, "erased");
  b.put(3, "fresh", "f");

  InMemoryStateBackend exported;
  exported.restore(Snapshot{1, b.export_arrow_snapshot()}, {});
  EXPECT_EQ(scan(exported, 1), (std::map<std::string, std::string>{{"cold", "c"}, {"changed", "new"}}));
  EXPECT_EQ(scan(exported, 3), (std::map<std::string, std::string>{{"fresh", "f"}}));
  EXPECT_EQ(exported.restored_state_versions(), versions);
  EXPECT_EQ(exported.restored_state_fingerprint(1, "acc"), 77u);
}

TEST(RemoteReadBackendTest, TheFactoryRefusesToRestoreAnInProcessPool) {
  StateBackendSpec spec;
  spec.uri = "disagg-local://";
  spec.restore_uri = "/some/checkpoints";
  spec.restore_checkpoint_id = 2;
  try {
    StateBackendFactory().build(spec);
    FAIL() << "restored a pool that cannot hold the checkpoint";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'disagg-local' keeps its pool in process memory and cannot restore "
                                         "checkpoint 2"),
              std::string::npos)
        << e.what();
  }
  spec.restore_checkpoint_id = 0;
  EXPECT_EQ(StateBackendFactory().build(spec).backend->description(), "remote-read");
}

}  // namespace
}  // namespace rivul
