/*
 * Exercises the in-memory state backend's snapshot path: real payloads are built, passed through
 * snapshot, restore, combine, merge, extract and export, and checked either by reading a second
 * backend or by decoding the bytes. Rows are triples of operator id, key and value, and the shape
 * of the key decides whether a row is keyed state, filtered by key group, or operator state, which
 * is kept on every restore. The metrics registry and the log buffer are shared by the whole
 * process, so counter checks compare against a value read just before the call. The later tests
 * cover staged copies, memory limits and refusal of damaged or foreign streams.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "metrics/metrics_registry.h"
#include "logging/log_buffer.h"
#include "state/checkpoint_integrity.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/snapshot_format.h"
#include "state/snapshot_stream.h"
#include "support/snapshot_rows.h"
#include "common/error_of.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::keyed;
using testing::le8;
using testing::text;
using testing::counter;

using testing::decode_snapshot;
using testing::Row;




using rivul::testing::error_of;

// Writes the rows in the order given and keeps duplicates, which the repeated-key test depends on.
// Both arguments of finish are empty, so the payload's metadata holds the format version and
// nothing else.
StateBackend::Bytes payload_of(std::initializer_list<Row> rows) {
  SnapshotArrowWriter w(rows.size(), nullptr);
  for (const auto& [op, k, v] : rows) w.append(op, k, v);
  return w.finish({}, {});
}


TEST(InMemorySnapshotTest, RoundTripWithVersionsFingerprintsAndMetrics) {
  InMemoryStateBackend b;
  KeyedState<std::string, std::int64_t> counts(b, 3, "counts", string_codec(), int64_codec());
  counts.put("alice", 1);
  counts.put("bob", 2);
  b.put(3, StateBackend::prefix_operator_key_("offset"), le8(77));
  b.put(9, "", "empty key");
  StateVersionMap v;
  v.set(3, "counter", 2, "counts");
  b.set_state_versions(v);
  b.record_state_fingerprint(3, "counts", 0xfeed);

  // Counters keep growing across tests in the same process, so only the difference is meaningful.
  // The gauge below is compared outright, since the snapshot sets it to this backend's own total:
  // alice, bob, the offset and the empty key make 4.
  const auto snapshots_before = counter("rivul_state_snapshot_total{backend=\"in_memory\"}");
  Snapshot s = b.snapshot(5);
  EXPECT_EQ(s.checkpoint_id, CheckpointId(5));
  EXPECT_EQ(b.last_snapshot_bytes(), s.bytes.size());
  EXPECT_EQ(counter("rivul_state_snapshot_total{backend=\"in_memory\"}"), snapshots_before + 1);
  EXPECT_EQ(MetricsRegistry::global().gauge("rivul_state_keyed_keys{backend=\"in_memory\"}").value(), 4);

  // The target starts with a row and a fingerprint of its own, so the checks below show that
  // restore replaces what was there and does not merge into it.
  InMemoryStateBackend r;
  r.put(1, "stale", "gone after restore");
  r.record_state_fingerprint(1, "old", 1);
  const auto restores_before = counter("rivul_state_restore_total{backend=\"in_memory\"}");
  r.restore(s, {});
  EXPECT_EQ(counter("rivul_state_restore_total{backend=\"in_memory\"}"), restores_before + 1);
  KeyedState<std::string, std::int64_t> restored(r, 3, "counts", string_codec(), int64_codec());
  EXPECT_EQ(restored.get("alice"), 1);
  EXPECT_EQ(restored.get("bob"), 2);
  EXPECT_EQ(text(r.get(9, "")), "empty key");
  EXPECT_EQ(text(r.get(1, "stale")), "<absent>");
  EXPECT_EQ(r.restored_state_versions(), v);
  EXPECT_EQ(r.restored_state_fingerprint(3, "counts"), 0xfeedu);
  EXPECT_EQ(r.restored_state_fingerprint(1, "old"), std::nullopt);

  // An empty payload restores an empty state, empty maps, and still counts.
  r.restore(Snapshot{6, {}}, {});
  EXPECT_TRUE(r.operator_ids().empty());
  EXPECT_TRUE(r.restored_state_versions().empty());
  EXPECT_EQ(r.restored_state_fingerprint(3, "counts"), std::nullopt);
  EXPECT_EQ(counter("rivul_state_restore_total{backend=\"in_memory\"}"), restores_before + 2);
}

TEST(InMemorySnapshotTest, KeyGroupFilterKeepsOperatorState) {
  // The first byte of a keyed row is its key group, 0 to 127. The last three rows fall outside
  // that form: an operator-state prefix, a leading byte of 0x80 (128) and an empty key, which has
  // no first byte at all. None of them may be filtered by range.
  const auto payload = payload_of({
      {1, keyed(63, "s|in"), "a"},
      {1, keyed(64, "s|out"), "b"},
      {1, keyed(127, "s|out"), "c"},
      {1, StateBackend::prefix_operator_key_("offsets"), "d"},
      {1, "\x80" "legacy", "e"},
      {1, "", "f"},
  });
  InMemoryStateBackend full;
  full.restore(Snapshot{1, payload}, {0, 128});
  EXPECT_EQ(text(full.get(1, keyed(64, "s|out"))), "b");

  const auto dropped_before = counter("rivul_state_restore_keys_dropped_total{backend=\"in_memory\"}");
  InMemoryStateBackend half;
  // The range is half open: group 63 stays, while 64 and 127 go, which gives the 2 dropped keys
  // counted below.
  half.restore(Snapshot{1, payload}, {0, 64});
  EXPECT_EQ(text(half.get(1, keyed(63, "s|in"))), "a");
  EXPECT_EQ(text(half.get(1, keyed(64, "s|out"))), "<absent>");
  EXPECT_EQ(text(half.get(1, keyed(127, "s|out"))), "<absent>");
  EXPECT_EQ(text(half.get(1, StateBackend::prefix_operator_key_("offsets"))), "d");
  EXPECT_EQ(text(half.get(1, "\x80" "legacy")), "e");
  EXPECT_EQ(text(half.get(1, "")), "f");
  EXPECT_EQ(counter("rivul_state_restore_keys_dropped_total{backend=\"in_memory\"}"), dropped_before + 2);
  // Takes the newest warning only, so it must be read before another restore can log one. The slot
  // named in the message is the part of the key before the bar: "s|out" is counted under "s".
  const auto warnings = LogBuffer::global().tail(1, "warn", 0, "state.restore");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message.rfind("restore discarded 2 keyed entries whose key group falls outside this "
                                      "subtask's assigned range [0, 64) (operator 1: 2 in slot \"s\"). During a "
                                      "rescale that is correct",
                                      0),
            0u);

  // Restarting under the range it wrote, a subtask that finds entries of
  // another's key groups refuses to resume on the rest.
  InMemoryStateBackend restarted;
  try {
    // The third field marks the range as exact. The same two foreign rows that only caused a
    // warning above now make restore throw, with the same text as that warning.
    restarted.restore(Snapshot{1, payload}, KeyGroupRange{0, 64, true});
    ADD_FAILURE() << "an exact restore with foreign key groups went through";
  } catch (const state::RestoreRefusal& e) {
    EXPECT_EQ(std::string(e.what()), warnings[0].message);
  }
}

TEST(InMemorySnapshotTest, RepeatedKeysResolveAsTheMergeOfSeveralParents) {
  const std::string offset = StateBackend::prefix_operator_key_("offset");
  const std::string name = StateBackend::prefix_operator_key_("name");
  // Both orders are needed to tell the two rules apart. With 5 then 9, taking the last row would
  // also give 9; with 9 then 5, only taking the larger value does. The keyed row must come out as
  // "second" either way.
  for (bool nine_first : {false, true}) {
    InMemoryStateBackend b;
    const auto first = payload_of({{1, offset, le8(nine_first ? 9 : 5)}, {1, keyed(3, "k"), "first"}});
    const auto second = payload_of({{1, offset, le8(nine_first ? 5 : 9)}, {1, keyed(3, "k"), "second"}});
    b.restore(b.combine_snapshots({Snapshot{4, first}, Snapshot{5, second}}), {});
    EXPECT_EQ(text(b.get(1, offset)), le8(9)) << "the largest 8-byte operator-state value wins";
    EXPECT_EQ(text(b.get(1, keyed(3, "k"))), "second") << "keyed state: the last row wins";
  }
  // Negative values compare as signed numbers.
  InMemoryStateBackend neg;
  // As 8 bytes, -1 is all 0xff and would be the largest unsigned value. It is also the later row,
  // so 3 wins only through a signed comparison.
  neg.restore(Snapshot{1, payload_of({{1, offset, le8(3)}, {1, offset, le8(-1)}})}, {});
  EXPECT_EQ(text(neg.get(1, offset)), le8(3));
  // Other lengths: the later row.
  InMemoryStateBackend other;
  other.restore(Snapshot{1, payload_of({{1, name, "1234567"}, {1, name, "123456789"}})}, {});
  EXPECT_EQ(text(other.get(1, name)), "123456789");
  // One value is 8 bytes long and the other 9, so there is no numeric comparison and the later row
  // wins, even though it encodes 0.
  other.restore(Snapshot{1, payload_of({{1, name, "123456789"}, {1, name, le8(0)}})}, {});
  EXPECT_EQ(text(other.get(1, name)), le8(0));
}

TEST(InMemorySnapshotTest, StagedRowsReplaceLiveOnesForTheirCheckpoint) {
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  InMemoryStateBackend b;
  b.set_memory_budget(budget);
  const std::string offset = StateBackend::prefix_operator_key_("offset");
  b.put(1, offset, "at-5");
  b.stage_operator_rows(1, 5);
  b.put(1, offset, "at-7");
  b.stage_operator_rows(1, 7);
  b.put(2, "src", "at-9");
  b.stage_operator_rows(2, 9);
  b.erase(2, "src");
  b.put(1, offset, "live");
  b.stage_operator_rows(42, 7);  // an operator without a table: an empty copy

  // For checkpoint 7, operator 1 comes from its staged "at-7" although the live row has moved on.
  // Operator 2 has no copy for 7, so its live table is read, and that row was erased.
  auto rows = decode_snapshot(b.snapshot(7).bytes).rows;
  std::map<std::pair<std::uint64_t, std::string>, std::string> by_key;
  for (const auto& [op, k, v] : rows) by_key[{op, k}] = v;
  EXPECT_EQ(by_key.at({1, offset}), "at-7");
  EXPECT_FALSE(by_key.count({2, "src"})) << "checkpoint 9's copy is not used for 7";

  // 5 and 7 were pruned, 9 survived.
  rows = decode_snapshot(b.snapshot(5).bytes).rows;
  // The copy for 5 is gone, so this snapshot falls back to live rows. The offset is the only one
  // left, which is why index 0 is enough.
  EXPECT_EQ(std::get<2>(rows.at(0)), "live");
  rows = decode_snapshot(b.snapshot(9).bytes).rows;
  by_key.clear();
  for (const auto& [op, k, v] : rows) by_key[{op, k}] = v;
  EXPECT_EQ(by_key.at({2, "src"}), "at-9");
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), 0u) << "pruning released the staged copies";
}

TEST(InMemorySnapshotTest, BudgetTooSmallForTheSnapshotThrows) {
  auto budget = std::make_shared<MemoryBudget>(400000, "execution");
  InMemoryStateBackend b;
  b.set_memory_budget(budget);
  // By the per-entry charge, these rows take roughly 335,000 of the 400,000 bytes. Their keys and
  // values alone come to over 105,000 bytes, so a payload holding a second copy cannot fit in the
  // remainder.
  for (int i = 0; i < 1500; ++i) b.put(1, "key" + std::to_string(i), std::string(64, 'v'));
  const auto used = budget->used();
  ASSERT_LT(used, 400000u);
  EXPECT_THROW(b.snapshot(1), std::runtime_error);
  EXPECT_EQ(budget->used(), used) << "a failed snapshot gives its memory back";
  // The size is recorded only for a snapshot that succeeded, so it stays unset here.
  EXPECT_EQ(b.last_snapshot_bytes(), std::nullopt);
  EXPECT_EQ(text(b.get(1, "key7")), std::string(64, 'v'));
}

TEST(InMemorySnapshotTest, MergeExtractAndExport) {
  const auto a = payload_of({{1, keyed(1, "k"), "a"}, {1, StateBackend::prefix_operator_key_("o"), "oa"}});
  StateVersionMap versions;
  versions.set(1, "t", 3);
  SnapshotArrowWriter wb(1, nullptr);
  wb.append(2, StateBackend::prefix_operator_key_("p"), "pb");
  const auto b = wb.finish(versions, {});

  // Empty payloads are skipped; the output carries the first non-empty input's metadata.
  const std::vector<StateBackend::Bytes> inputs{{}, a, b};
  const auto merged = InMemoryStateBackend::merge_snapshot_bytes(inputs);
  auto d = decode_snapshot(merged);
  // Each input keeps its own batch: two rows from the first, one from the second, not regrouped
  // into a batch of three.
  EXPECT_EQ(d.batch_sizes, (std::vector<std::int64_t>{2, 1}));
  EXPECT_EQ(d.metadata, (std::vector<std::pair<std::string, std::string>>{{"rivul.format_version", "1"}}));
  const std::vector<StateBackend::Bytes> reversed{b, a};
  // With b in front, its state versions travel along as a second metadata entry beside the format
  // version.
  EXPECT_EQ(decode_snapshot(InMemoryStateBackend::merge_snapshot_bytes(reversed)).metadata.size(), 2u);

  const std::vector<StateBackend::Bytes> empties{{}, {}};
  // With nothing to merge, the result is still a readable stream with a schema and no batches, and
  // restoring it clears the existing row.
  const auto none = InMemoryStateBackend::merge_snapshot_bytes(empties);
  EXPECT_TRUE(decode_snapshot(none).batch_sizes.empty());
  InMemoryStateBackend r;
  r.put(1, "x", "y");
  r.restore(Snapshot{1, none}, {});
  EXPECT_TRUE(r.operator_ids().empty());

  // Three rows were merged, but the keyed one is not operator state and is left out, both here and
  // in the extractions below.
  const auto keys = InMemoryStateBackend::operator_state_keys(merged);
  EXPECT_EQ(keys, (InMemoryStateBackend::OperatorStateKeySet{{1, StateBackend::prefix_operator_key_("o")},
                                                             {2, StateBackend::prefix_operator_key_("p")}}));
  EXPECT_TRUE(InMemoryStateBackend::operator_state_keys({}).empty());
  const InMemoryStateBackend::OperatorStateKeySet exclude{{1, StateBackend::prefix_operator_key_("o")}};
  d = decode_snapshot(InMemoryStateBackend::extract_operator_state_bytes(merged, &exclude));
  EXPECT_EQ(d.rows, (std::vector<Row>{{2, StateBackend::prefix_operator_key_("p"), "pb"}}));
  EXPECT_EQ(d.metadata.size(), 1u) << "only the format version";
  // Without an exclusion set, both operator-state rows come through.
  EXPECT_EQ(decode_snapshot(InMemoryStateBackend::extract_operator_state_bytes(merged, nullptr)).rows.size(), 2u);

  // Export sees the live rows, not staged copies, and counts no snapshot.
  InMemoryStateBackend live;
  live.put(1, "k", "old");
  live.stage_operator_rows(1, 3);
  live.put(1, "k", "new");
  const auto before = counter("rivul_state_snapshot_total{backend=\"in_memory\"}");
  d = decode_snapshot(live.export_arrow_snapshot());
  EXPECT_EQ(d.rows, (std::vector<Row>{{1, "k", "new"}}));
  EXPECT_EQ(counter("rivul_state_snapshot_total{backend=\"in_memory\"}"), before);
  EXPECT_EQ(live.last_snapshot_bytes(), std::nullopt);
}

TEST(InMemorySnapshotTest, MalformedPayloadsAreRefused) {
  InMemoryStateBackend b;
  const StateBackend::Bytes garbage(64, std::byte{0x42});
  EXPECT_EQ(error_of([&] { b.restore(Snapshot{1, garbage}, {}); }).rfind("InMemoryStateBackend restore (open reader): ", 0),
            0u);
  // A valid snapshot stream cut short.
  auto good = payload_of({{1, "k", std::string(100, 'v')}});
  // Half the length lands inside the stream's content, so the reader fails partway instead of at
  // its opening bytes.
  StateBackend::Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  EXPECT_THROW(b.restore(Snapshot{1, cut}, {}), std::runtime_error);

  // Cut on a message boundary: without the end marker every writer puts last,
  // no reader takes what is left for the whole state.
  // The schema message: continuation word, metadata length, metadata, no body.
  std::uint32_t schema_metadata = 0;
  // Bytes 0 to 3 are the continuation word and 4 to 7 the metadata length, so the schema message
  // ends at 8 plus that length.
  std::memcpy(&schema_metadata, good.data() + 4, 4);
  const std::size_t schema_only = 8 + schema_metadata;
  // Dropping the last 8 bytes removes just the end marker and leaves every row. Keeping only the
  // schema leaves what would otherwise pass for a valid empty state.
  for (const std::size_t keep : {good.size() - 8, schema_only}) {
    SCOPED_TRACE(keep);
    const StateBackend::Bytes boundary(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(keep));
    // The intact payload comes first, so merging has to check the later inputs as well.
    const std::vector<StateBackend::Bytes> parts{good, boundary};
    InMemoryStateBackend fresh;
    const std::function<void()> readers[] = {
        [&] { fresh.restore(Snapshot{1, boundary}, {}); },
        [&] { InMemoryStateBackend::merge_snapshot_bytes(parts); },
        [&] { InMemoryStateBackend::extract_operator_state_bytes(boundary, nullptr); },
        [&] { InMemoryStateBackend::operator_state_keys(boundary); },
    };
    for (const auto& read : readers) {
      // Each entry point puts its own context in front of the message, so the shared text is
      // searched for anywhere in it.
      EXPECT_NE(error_of(read).find("IPC: stream ends without its end-of-stream marker"), std::string::npos);
    }
  }

  // A stream of another schema.
  auto other_schema = columnar::schema({columnar::field("op_id", columnar::uint64(), true)});
  StateBackend::Bytes foreign;
  // The stream is written in full by the snapshot stream writer, so it is the schema check that
  // refuses it, not the check for the end marker. The callback turns a write error into an
  // exception, which would fail the test here.
  detail::write_snapshot_stream("test", other_schema, {}, foreign, nullptr,
                                [](std::string_view, const columnar::Status& st) { throw std::runtime_error(st.ToString()); });
  EXPECT_EQ(error_of([&] { b.restore(Snapshot{1, foreign}, {}); }),
            "InMemoryStateBackend restore: snapshot schema mismatch - expected [op_id:uint64, key_bytes:binary, "
            "value_bytes:binary], got " +
                other_schema->ToString());
  const std::vector<StateBackend::Bytes> inputs{foreign};
  EXPECT_EQ(error_of([&] { InMemoryStateBackend::merge_snapshot_bytes(inputs); }),
            "InMemoryStateBackend merge_snapshot_bytes: input schema mismatch - got " + other_schema->ToString());
  EXPECT_EQ(error_of([&] { InMemoryStateBackend::extract_operator_state_bytes(foreign, nullptr); }),
            "InMemoryStateBackend extract_operator_state_bytes: input schema mismatch");
}

}  // namespace
}  // namespace rivul
