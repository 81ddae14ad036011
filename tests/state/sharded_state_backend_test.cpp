/*
 * Exercises the in-memory backend that spreads its rows over 16 shards picked by the key's group
 * byte, mostly by comparing it with the plain in-memory backend. Rows go in through put() and are
 * read back by scan, or through snapshots that are decoded or restored into a fresh backend. Scan
 * order follows the shards, so comparisons between the two kinds sort the rows first. State
 * versions and fingerprints have to travel with the snapshot too.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "state/in_memory_state_backend.h"
#include "state/sharded_in_memory_state_backend.h"
#include "state/state_backend_factory.h"
#include "support/snapshot_rows.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::keyed;

using EntryList = std::vector<std::pair<std::string, std::string>>;

const std::string kShardedOffset = StateBackend::prefix_operator_key_("offset");

// Collects rows in the order scan visits them, copying the views into strings so that they outlive
// the callback.
EntryList scanned(const StateBackend& b, OperatorId op) {
  EntryList out;
  b.scan(op, [&](std::string_view k, std::string_view v) { out.emplace_back(k, v); });
  return out;
}

std::map<std::string, std::string> sorted(const EntryList& e) { return {e.begin(), e.end()}; }

// Goes through the factory so that the URI is tested along with the backend. The result has the
// base type, which is why the test checks the concrete class with a dynamic_cast.
std::shared_ptr<StateBackend> built_sharded() {
  StateBackendSpec spec;
  spec.uri = "memory+sharded://";
  return StateBackendFactory().build(spec).backend;
}

TEST(ShardedStateBackendTest, KeysLandInTheShardOfTheirKeyGroupAndScanGoesShardByShard) {
  // The shard is the group modulo 16: 0x11 is 17 and goes to shard 1, 0x7F is 127 and goes to 15,
  // 0x70 is 112 and goes to 0. The empty key and the operator-state key have no key group and go
  // to shard 0.
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(""), 0u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(keyed(0x00, "a")), 0u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(keyed(0x10, "a")), 0u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(keyed(0x70, "a")), 0u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(kShardedOffset), 0u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(keyed(0x80, "a")), 0u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(keyed(0x11, "a")), 1u);
  EXPECT_EQ(ShardedInMemoryStateBackend::shard_of(keyed(0x7F, "a")), 15u);

  auto b = built_sharded();
  ASSERT_NE(dynamic_cast<ShardedInMemoryStateBackend*>(b.get()), nullptr);
  EXPECT_EQ(b->description(), "sharded in-memory state backend (16 shards)");
  b->put(1, keyed(0x03, "c"), "3");
  b->put(1, keyed(0x11, "b"), "1");
  b->put(1, keyed(0x70, "x"), "0");
  b->put(1, kShardedOffset, "op");
  b->put(1, "", "empty");
  b->put(2, keyed(0x11, "other operator"), "-");
  // Shard 0 comes first, then 1, then 3, so group 0x03 is last although it was put first. Within
  // shard 0 the rows are expected in the order they were put.
  EXPECT_EQ(scanned(*b, 1), (EntryList{{keyed(0x70, "x"), "0"},
                                     {kShardedOffset, "op"},
                                     {"", "empty"},
                                     {keyed(0x11, "b"), "1"},
                                     {keyed(0x03, "c"), "3"}}));
  // Operator 2 has a row in the same shard, and it must survive an erase for operator 1.
  b->erase(1, keyed(0x11, "b"));
  EXPECT_FALSE(b->get(1, keyed(0x11, "b")));
  EXPECT_TRUE(b->get(2, keyed(0x11, "other operator")));
}

// Both directions between the two in-memory backends, with versions,
// fingerprints and a key-group range that drops keyed entries only.
TEST(ShardedStateBackendTest, SnapshotsRestoreIntoThePlainInMemoryBackendAndBack) {
  StateVersionMap versions;
  versions.set(1, "counter", 2, "counts");
  // Gives both backends the same content, so each can serve as the expected result for the other.
  auto fill = [&](StateBackend& b) {
    // Steps through groups 0, 9, up to 126, which makes 15 keyed rows; the next step, 135, ends
    // the loop and still fits in the byte.
    for (std::uint8_t g = 0; g < 128; g += 9) b.put(1, keyed(g, "k"), std::to_string(g));
    b.put(1, kShardedOffset, "offset");
    b.put(4, "", "empty key");
    b.set_state_versions(versions);
    b.record_state_fingerprint(1, "counts", 0xfeed);
  };
  ShardedInMemoryStateBackend sharded;
  InMemoryStateBackend plain;
  fill(sharded);
  fill(plain);

  struct Case {
    const char* name;
    StateBackend& from;
    StateBackend& expected;
  };
  for (const Case& c : {Case{"sharded into plain", sharded, plain}, Case{"plain into sharded", plain, sharded}}) {
    SCOPED_TRACE(c.name);
    const Snapshot s = c.from.snapshot(7);
    std::unique_ptr<StateBackend> into;
    // The target is always the other kind of backend, chosen by comparing addresses, which works
    // because Case holds references.
    if (&c.from == &sharded)
      into = std::make_unique<InMemoryStateBackend>();
    else
      into = std::make_unique<ShardedInMemoryStateBackend>();
    // No key-group range is given here, so all rows must come back.
    into->restore(s, {});
    for (OperatorId op : {OperatorId(1), OperatorId(4)})
      EXPECT_EQ(sorted(scanned(*into, op)), sorted(scanned(c.expected, op)));
    EXPECT_EQ(into->restored_state_versions(), versions);
    EXPECT_EQ(into->restored_state_fingerprint(1, "counts"), 0xfeedu);

    // A subtask owning key groups [0, 64) keeps those and all operator state.
    std::unique_ptr<StateBackend> half;
    if (&c.from == &sharded)
      half = std::make_unique<InMemoryStateBackend>();
    else
      half = std::make_unique<ShardedInMemoryStateBackend>();
    half->restore(s, KeyGroupRange{0, 64});
    std::map<std::string, std::string> expected;
    // Groups 0 to 63 in steps of 9 are 8 of the 15 keyed rows; the next one, 72, lies outside the
    // range.
    for (std::uint8_t g = 0; g < 64; g += 9) expected[keyed(g, "k")] = std::to_string(g);
    expected[kShardedOffset] = "offset";
    EXPECT_EQ(sorted(scanned(*half, 1)), expected);
    // The empty key has no group byte to compare with the range, so it must be kept as well.
    EXPECT_EQ(half->get(4, ""), into->get(4, ""));
  }
}

TEST(ShardedStateBackendTest, RefusedRestoreLeavesTheShardsUntouched) {
  ShardedInMemoryStateBackend b;
  b.put(1, keyed(5, "kept"), "v");
  b.record_state_fingerprint(1, "counts", 3);
  // These bytes are not a valid snapshot. The row and the fingerprint recorded above must both
  // still be there after the throw, so a restore may not clear anything before it has accepted its
  // input.
  std::vector<std::byte> garbage(32, std::byte{0x42});
  EXPECT_THROW(b.restore(Snapshot{1, garbage}, {}), std::exception);
  EXPECT_TRUE(b.get(1, keyed(5, "kept")));
  EXPECT_EQ(b.restored_state_fingerprint(1, "counts"), 3u);
}

TEST(ShardedStateBackendTest, FingerprintsCombineAndExport) {
  ShardedInMemoryStateBackend b;
  b.record_state_fingerprint(3, "slot", 42);
  EXPECT_EQ(b.restored_state_fingerprint(3, "slot"), 42u);
  b.clear_state_fingerprint(3, "slot");
  EXPECT_FALSE(b.restored_state_fingerprint(3, "slot"));

  ShardedInMemoryStateBackend x, y;
  x.put(1, keyed(1, "x"), "1");
  y.put(1, keyed(2, "y"), "2");
  // b only does the combining; the rows come from x and y, whose snapshots share checkpoint id 4,
  // and the result takes that id.
  const Snapshot combined = b.combine_snapshots({x.snapshot(4), y.snapshot(4)});
  EXPECT_EQ(combined.checkpoint_id, CheckpointId(4));
  EXPECT_EQ(testing::decode_snapshot(combined.bytes).rows,
            (std::vector<testing::Row>{{1, keyed(1, "x"), "1"}, {1, keyed(2, "y"), "2"}}));
  // Combining nothing still gives a snapshot that decodes, with id 0 and no rows.
  const Snapshot none = b.combine_snapshots({});
  EXPECT_EQ(none.checkpoint_id, CheckpointId(0));
  EXPECT_TRUE(testing::decode_snapshot(none.bytes).rows.empty());

  x.put(1, kShardedOffset, "o");
  EXPECT_EQ(testing::decode_snapshot(x.export_arrow_snapshot()).rows,
            (std::vector<testing::Row>{{1, kShardedOffset, "o"}, {1, keyed(1, "x"), "1"}}));
}

// Rows staged at a barrier are what that checkpoint holds, in every shard,
// whatever the operator wrote after staging.
TEST(ShardedStateBackendTest, StagedRowsAreWhatTheirCheckpointHolds) {
  ShardedInMemoryStateBackend b;
  b.put(1, kShardedOffset, "100");
  b.put(1, keyed(3, "k"), "a");
  // Fixes the values "100" and "a" for checkpoint 1. Keyed rows are staged along with the operator
  // state, and the writes below must not reach that checkpoint.
  b.stage_operator_rows(1, 1);
  b.put(1, kShardedOffset, "200");
  b.put(1, keyed(3, "k"), "b");
  b.put(1, keyed(4, "new"), "c");
  // "new" is absent altogether, not just older, because it did not exist when the rows were
  // staged.
  EXPECT_EQ(testing::decode_snapshot(b.snapshot(1).bytes).rows,
            (std::vector<testing::Row>{{1, kShardedOffset, "100"}, {1, keyed(3, "k"), "a"}}));
  // Nothing was staged for checkpoint 2, so it holds the current rows: the staging for checkpoint
  // 1 must not leak into later snapshots.
  EXPECT_EQ(testing::decode_snapshot(b.snapshot(2).bytes).rows,
            (std::vector<testing::Row>{{1, kShardedOffset, "200"}, {1, keyed(3, "k"), "b"}, {1, keyed(4, "new"), "c"}}));
}

}  // namespace
}  // namespace rivul
