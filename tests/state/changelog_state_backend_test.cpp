/*
 * The tests drive a changelog state backend through put, erase, capture, persist, restore and
 * purge, and check both the snapshot bytes and the state that comes back from them. A blob is
 * decoded into tuples by rows_of, and blob_of goes the other way for inputs built by hand, so
 * layout checks compare plain rows. The blob starts with a materialization row, then holds one row
 * per changed pair of operator and key. Once the log is large enough, a capture folds it into a
 * new materialization, which is kept in the blob itself or, with an external store, behind a
 * handle. Most backends come from the factory through built, so the URI and the chosen inner
 * backend are exercised too; FlakyStore is wired in directly to make a materialization fail.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "common/error_of.h"
#include "common/syscall_faults.h"
#include "core/codec.h"
#include "metrics/metrics_registry.h"
#include "state/changelog_state_backend.h"
#include "state/checkpoint_integrity.h"
#include "state/in_memory_state_backend.h"
#include "state/sharded_in_memory_state_backend.h"
#include "state/snapshot_stream.h"
#include "state/state_backend_factory.h"
#include "support/scratch.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::keyed;
using testing::text;
using testing::state_of;
using testing::counter;

namespace fs = std::filesystem;
using Bytes = StateBackend::Bytes;
using rivul::testing::error_of;
using rivul::testing::ScopedEnv;
using rivul::testing::ScratchDir;

// (row_kind, op_id, key_bytes, value_bytes)
using BlobRow = std::tuple<int, std::uint64_t, std::string, std::string>;
using BlobRows = std::vector<BlobRow>;

// Turns a failure of the snapshot stream into an exception that carries the step and the status
// text, so a blob that can't be read ends the test at that step instead of yielding partial rows.
const detail::SnapshotFailure kThrow = [](std::string_view step, const columnar::Status& st) {
  throw std::runtime_error(std::string(step) + ": " + st.ToString());
};

// The column order is a contract for the helpers below: rows_of casts columns by position and
// blob_of passes its arrays in this order. No column is nullable, so an absent key or value is
// written as empty bytes.
std::shared_ptr<columnar::Schema> blob_schema() {
  return columnar::schema({columnar::field("row_kind", columnar::uint8(), false),
                           columnar::field("op_id", columnar::uint64(), false),
                           columnar::field("key_bytes", columnar::binary(), false),
                           columnar::field("value_bytes", columnar::binary(), false)});
}

// Reads the blob through the stream reader and flattens its batch into tuples, keeping row order,
// which the layout tests compare as well.
BlobRows rows_of(const Bytes& blob) {
  BlobRows out;
  detail::SnapshotStreamReader reader(blob, "open", "read", kThrow);
  // The comparison leaves out schema metadata, because captured blobs carry versions and
  // fingerprints there that blob_schema() lacks. metadata_of reads those separately.
  EXPECT_TRUE(reader.schema()->Equals(*blob_schema(), false)) << reader.schema()->ToString();
  int batches = 0;
  while (auto batch = reader.next()) {
    ++batches;
    // These casts are unchecked and rely on the column types compared above.
    const auto& kinds = static_cast<const columnar::UInt8Array&>(*batch->column(0));
    const auto& ops = static_cast<const columnar::UInt64Array&>(*batch->column(1));
    const auto& keys = static_cast<const columnar::BinaryArray&>(*batch->column(2));
    const auto& values = static_cast<const columnar::BinaryArray&>(*batch->column(3));
    for (int64_t i = 0; i < batch->num_rows(); ++i)
      out.emplace_back(kinds.Value(i), ops.Value(i), std::string(keys.GetView(i)), std::string(values.GetView(i)));
  }
  // A blob holds exactly one batch, even for an empty state, since the materialization row is
  // always there. A stream without a batch fails here too.
  EXPECT_EQ(batches, 1);
  return out;
}

// The blob's schema metadata, key by key.
std::map<std::string, std::string> metadata_of(const Bytes& blob) {
  detail::SnapshotStreamReader reader(blob, "open", "read", kThrow);
  std::map<std::string, std::string> out;
  if (const auto& md = reader.schema()->metadata())
    for (int64_t i = 0; i < md->size(); ++i) out.emplace(md->key(i), md->value(i));
  return out;
}

// A blob written row by row, for inputs capture never makes.
Bytes blob_of(const BlobRows& rows) {
  // One builder per column, each appended to once per row, so the four arrays end up with the
  // length that is passed to the record batch below.
  columnar::UInt8Builder kinds;
  columnar::UInt64Builder ops;
  columnar::BinaryBuilder keys, values;
  for (const auto& [kind, op, key, value] : rows) {
    (void)kinds.Append(static_cast<std::uint8_t>(kind));
    (void)ops.Append(op);
    (void)keys.Append(std::string_view(key));
    (void)values.Append(std::string_view(value));
  }
  std::shared_ptr<columnar::Array> a, b, c, d;
  (void)kinds.Finish(&a);
  (void)ops.Finish(&b);
  (void)keys.Finish(&c);
  (void)values.Finish(&d);
  Bytes out;
  detail::write_snapshot_stream("test", blob_schema(),
                                {columnar::RecordBatch::Make(blob_schema(), static_cast<int64_t>(rows.size()),
                                                             {a, b, c, d})},
                                out, nullptr, kThrow);
  return out;
}

// An operator key rather than a keyed one: it belongs to no key group, so a restore limited to a
// range of groups still brings it back.
const std::string kOffset = StateBackend::prefix_operator_key_("offset");




// Builds through the factory and casts down to the changelog type; any other type gives null,
// which is reported here. Tests that look for files under v1/0 rely on the default generation.
std::shared_ptr<ChangelogStateBackend> built(const std::string& uri, std::uint32_t generation = 1) {
  StateBackendSpec spec;
  spec.uri = uri;
  spec.generation = generation;
  auto b = std::dynamic_pointer_cast<ChangelogStateBackend>(StateBackendFactory().build(spec).backend);
  EXPECT_NE(b, nullptr);
  return b;
}

// Takes the snapshot of a fresh backend that holds one entry under operator 1, as a string so that
// it compares directly with the value_bytes column of a blob row.
template <typename Backend>
std::string payload_of(const std::string& key, const std::string& value) {
  Backend m;
  m.put(1, key, value);
  const Bytes b = m.snapshot(1).bytes;
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The plain in-memory format, used as input that a changelog restore has to refuse, because its
// schema differs from that of a changelog blob.
std::string in_memory_payload_of(const std::string& key, const std::string& value) {
  return payload_of<InMemoryStateBackend>(key, value);
}

const std::string kOverSharded = "changelog state backend over (sharded in-memory state backend (16 shards))";

// Follows one log over several captures. Row kinds seen here: 0 is the materialization held in the
// blob, 1 a put and 2 an erase. Repeated changes to a pair collapse into one row, which keeps the
// place of the first change and takes the kind and value of the last.
TEST(ChangelogStateBackendTest, BlobLayoutOfTheLogAndItsMaterializationRow) {
  auto b = built("changelog://");
  EXPECT_EQ(b->description(), kOverSharded);
  EXPECT_FALSE(b->supports_async_persist());
  EXPECT_FALSE(b->last_snapshot_bytes());
  const std::string snapshots = "rivul_state_snapshot_total{backend=\"changelog\"}";
  const std::string restores = "rivul_state_restore_total{backend=\"changelog\"}";
  // The counters are read first and compared by difference, so captures and restores done earlier
  // in the same process don't matter.
  const std::uint64_t snapshots_before = counter(snapshots);
  const std::uint64_t restores_before = counter(restores);
  const Bytes empty = b->capture(1).bytes;
  // With nothing materialized yet the first row is still written, with an empty value. A reader
  // can thus tell an empty start from a blob that lacks the row, which restore refuses.
  EXPECT_EQ(rows_of(empty), (BlobRows{{0, 0, "", ""}}));
  // Every blob carries the versions and fingerprints of its checkpoint, also
  // when they are empty.
  EXPECT_EQ(metadata_of(empty), (std::map<std::string, std::string>{{"rivul.format_version", "1"},
                                                                    {"rivul.state_fingerprints", ""},
                                                                    {"rivul.state_versions", ""}}));
  EXPECT_EQ(b->last_snapshot_bytes(), empty.size());
  EXPECT_EQ(counter(snapshots), snapshots_before + 1);

  // The latest change of each pair, in order of first change.
  b->put(7, keyed(1, "a"), "1");
  b->put(7, keyed(2, "b"), "x");
  b->put(7, keyed(1, "a"), "2");
  b->put(7, keyed(1, "a"), "3");
  b->erase(7, keyed(2, "b"));
  b->erase(7, keyed(3, "never held"));
  b->put(8, kOffset, "o");
  // Seven changes to four pairs give four log rows. "a" was put as 1, 2 and 3, so one row with "3"
  // stays in first place; "b" was put and then erased, so its row becomes an erase with an empty
  // value. The erase of a key never held is logged all the same.
  const BlobRows expected{{0, 0, "", ""},
                          {1, 7, keyed(1, "a"), "3"},
                          {2, 7, keyed(2, "b"), ""},
                          {2, 7, keyed(3, "never held"), ""},
                          {1, 8, kOffset, "o"}};
  const Bytes first = b->snapshot(2).bytes;
  EXPECT_EQ(rows_of(first), expected);
  // A capture leaves the log in place: the next blob alone restores it all.
  b->put(7, keyed(4, "d"), "4");
  BlobRows more = expected;
  more.emplace_back(1, 7, keyed(4, "d"), "4");
  const Bytes second = b->snapshot(3).bytes;
  EXPECT_EQ(rows_of(second), more);
  // A pair changed again after a capture keeps its first place with its
  // latest value, also across several captures.
  b->put(7, keyed(1, "a"), "5");
  BlobRows latest = more;
  // Row 0 is the materialization, so index 1 is the row of "a" and index 2 the row of "b".
  std::get<3>(latest[1]) = "5";
  EXPECT_EQ(rows_of(b->snapshot(4).bytes), latest);
  b->put(7, keyed(2, "b"), "back");
  // A put after a logged erase turns the row from kind 2 back to kind 1 in place. Appending a
  // second row instead would break the rule of one row per pair.
  std::get<0>(latest[2]) = 1;
  std::get<3>(latest[2]) = "back";
  EXPECT_EQ(rows_of(b->snapshot(5).bytes), latest);

  auto r = built("changelog://");
  // The blob's row for this key is an erase, so the value put before the restore has to be gone
  // afterwards. This shows that erase rows are replayed and not just skipped as absent entries.
  r->put(7, keyed(2, "b"), "erased by the log");
  r->restore(Snapshot{3, second}, {});
  EXPECT_EQ(counter(restores), restores_before + 1);
  // "b" and the key never held leave nothing behind, and only operator 7 is listed. The offset
  // belongs to operator 8 and is read on its own below.
  EXPECT_EQ(state_of(*r, 7), (std::map<std::string, std::string>{{keyed(1, "a"), "3"}, {keyed(4, "d"), "4"}}));
  EXPECT_EQ(text(r->get(8, kOffset)), "o");
  // The restore materialized: the next blob carries the state in its first row.
  const BlobRows after = rows_of(r->capture(4).bytes);
  // A single row means the replayed log was folded in and emptied, so the next blob doesn't repeat
  // the changes it was restored from.
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(std::get<0>(after[0]), 0);
  EXPECT_FALSE(std::get<3>(after[0]).empty());
}

// One entry counts its key, its value and 64: a log of 65536 counted bytes
// is materialized at the checkpoint, one of 65535 is not.
TEST(ChangelogStateBackendTest, ALogAtTheThresholdMaterializesAndOneByteLessDoesNot) {
  const std::string key = keyed(5, "");
  // The key made by keyed(5, "") is one byte long, hence the 1. A value of 65471 bytes counts
  // 65471 + 1 + 64 = 65536 and materializes; one of 65470 bytes counts 65535 and stays in the log.
  for (const std::size_t value_size : {std::size_t{65536 - 64 - 1}, std::size_t{65535 - 64 - 1}}) {
    SCOPED_TRACE(value_size);
    auto b = built("changelog://");
    const std::string value(value_size, 'v');
    b->put(1, key, value);
    const BlobRows rows = rows_of(b->capture(1).bytes);
    if (value_size + 1 + 64 == 65536) {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(std::get<0>(rows[0]), 0);
      // The factory's changelog materializes its sharded inner backend, in
      // the format the plain in-memory backend restores.
      const std::string materialization = std::get<3>(rows[0]);
      // Byte equality holds because payload_of puts the same single entry under the same operator
      // and checkpoint id into a backend of the same inner type.
      EXPECT_EQ(materialization, payload_of<ShardedInMemoryStateBackend>(key, value));
      InMemoryStateBackend plain;
      const auto* p = reinterpret_cast<const std::byte*>(materialization.data());
      plain.restore(Snapshot{1, Bytes(p, p + materialization.size())}, {});
      EXPECT_EQ(text(plain.get(1, key)), value);
    } else {
      // Below the threshold the first row stays empty and the whole value travels in its log row.
      EXPECT_EQ(rows, (BlobRows{{0, 0, "", ""}, {1, 1, key, value}}));
    }
  }
}

// Covers the frame that joins the blobs of several former subtasks into one restore input, first
// byte by byte and then through an actual restore.
TEST(ChangelogStateBackendTest, FramesOfSeveralBlobs) {
  EXPECT_TRUE(ChangelogStateBackend::frame_blobs({}).empty());
  const Bytes one{std::byte{1}, std::byte{2}};
  const Bytes two{std::byte{3}};
  // A single blob is passed through without a frame, so restore has to accept both bare and framed
  // input and tells them apart by the leading magic bytes.
  EXPECT_EQ(ChangelogStateBackend::frame_blobs(std::vector<Bytes>{one}), one);
  const Bytes framed = ChangelogStateBackend::frame_blobs(std::vector<Bytes>{one, two});
  // After the four magic bytes comes the blob count, 2, as four bytes with the lowest first. Each
  // blob follows as a four-byte length and its bytes: length 2 with 1 and 2, then length 1 with 3.
  // That makes 4 + 4 + 6 + 5 = 19 bytes.
  const std::vector<int> expected{'R', 'V', 'M', 'B', 2, 0, 0, 0, 2, 0, 0, 0, 1, 2, 1, 0, 0, 0, 3};
  ASSERT_EQ(framed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(static_cast<int>(framed[i]), expected[i]) << i;

  // Two former subtasks, each materialized, restore into one: the inner
  // backend combines their materializations, then both logs replay.
  auto x = built("changelog://");
  auto y = built("changelog://");
  // A value of 70000 bytes is by itself over the 65536 threshold, so each backend materializes at
  // its next capture.
  x->put(1, keyed(1, "x"), std::string(70000, 'x'));
  y->put(1, keyed(70, "y"), std::string(70000, 'y'));
  x->put(1, kOffset, "9");
  const Bytes bx = x->capture(5).bytes;
  ASSERT_EQ(rows_of(bx).size(), 1u);  // materialized, the offset with it
  (void)y->capture(4);
  // Put after the capture for checkpoint 4 has folded the log, so this small change is the one log
  // row beside the materialization in the blob for 5.
  y->put(1, keyed(71, "late"), "l");
  const Bytes by = y->capture(5).bytes;
  ASSERT_EQ(rows_of(by).size(), 2u);  // y's materialization of 4 and its log
  Bytes input = ChangelogStateBackend::frame_blobs(std::vector<Bytes>{bx, by});
  input.push_back(std::byte{0x7f});  // bytes after the last blob are ignored
  auto r = built("changelog://");
  r->restore(Snapshot{5, input}, {});
  // The four entries are "x" and the offset from the first materialization, "y" from the second,
  // and "late" from the log of the second blob.
  EXPECT_EQ(state_of(*r, 1).size(), 4u);
  EXPECT_EQ(text(r->get(1, keyed(71, "late"))), "l");
  EXPECT_EQ(text(r->get(1, kOffset)), "9");

  // No blob at all: nothing restored, the unchanged state materialized.
  Bytes none{std::byte{'R'}, std::byte{'V'}, std::byte{'M'}, std::byte{'B'}, std::byte{0}, std::byte{0},
             std::byte{0}, std::byte{0}};
  r->restore(Snapshot{6, none}, {});
  EXPECT_EQ(state_of(*r, 1).size(), 4u);
  EXPECT_EQ(rows_of(r->capture(7).bytes).size(), 1u);
}

// Each refused input has its own message, and the refusal has to come before anything reaches the
// inner backend, so a failed restore leaves the earlier state readable.
TEST(ChangelogStateBackendTest, RefusedInputsNameTheirFault) {
  ScratchDir scratch;
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  auto in_blob = built("changelog://");
  auto external = built("changelog+file://" + scratch.path().native());
  in_blob->put(1, keyed(1, "a"), "1");
  const Bytes in_blob_blob = in_blob->capture(1).bytes;
  const Bytes external_blob = external->capture(1).bytes;
  // A backend with an external store writes kind 3 even while it has no handle to name. The kind
  // of the first row thus tells the producer's mode also for an empty state, which the two mode
  // cases below depend on.
  EXPECT_EQ(rows_of(external_blob), (BlobRows{{3, 0, "", ""}}));

  const auto bytes = [](std::initializer_list<int> v) {
    Bytes out;
    for (int c : v) out.push_back(static_cast<std::byte>(c));
    return out;
  };
  // The header is whole: one blob with a declared length of 9. Only 8 bytes follow, one too few,
  // so the payload is reported and not the frame.
  Bytes past_end = bytes({'R', 'V', 'M', 'B', 1, 0, 0, 0, 9, 0, 0, 0});
  past_end.insert(past_end.end(), 8, std::byte{0});
  // Only the start of this message is fixed here, as the schema that was found is printed after
  // it.
  const std::string schema_got = "ChangelogStateBackend restore: snapshot schema mismatch - got ";
  const std::string in_memory = in_memory_payload_of(keyed(1, "a"), "1");
  struct Case {
    const char* name;
    std::shared_ptr<ChangelogStateBackend> into;
    Bytes input;
    std::string error;
  };
  // The first two inputs end inside the header: seven bytes can't hold magic and count, and in the
  // second the count of 1 promises a length of which only two bytes are there. The two mode cases
  // use real blobs of the other mode; the last blob has a log row but no materialization row.
  const Case cases[] = {
      {"magic and 3 bytes", in_blob, bytes({'R', 'V', 'M', 'B', 1, 0, 0}),
       "ChangelogStateBackend restore: truncated multi-blob frame"},
      {"count without lengths", in_blob, bytes({'R', 'V', 'M', 'B', 1, 0, 0, 0, 9, 0}),
       "ChangelogStateBackend restore: truncated multi-blob frame"},
      {"length past the end", in_blob, past_end, "ChangelogStateBackend restore: truncated multi-blob payload"},
      {"external into in-blob", in_blob, external_blob,
       "ChangelogStateBackend restore: snapshot carries an external handle (row_kind=3) but no "
       "ExternalMaterializationStore is configured."},
      {"in-blob into external", external, in_blob_blob,
       "ChangelogStateBackend restore: snapshot is in-blob (row_kind=0) but this backend has an external "
       "materialization store; modes must match the producing backend."},
      {"no materialization row", in_blob, blob_of({{1, 1, keyed(1, "a"), "1"}}),
       "ChangelogStateBackend restore: blob contained no materialization row (row_kind 0/3). Snapshot is "
       "malformed."},
  };
  // The cases share their backends, so each one also shows that a backend goes on taking puts and
  // reads after the refusals before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.into->put(1, keyed(2, "kept"), "k");
    EXPECT_EQ(error_of([&] { c.into->restore(Snapshot{1, c.input}, {}); }), c.error);
    EXPECT_EQ(text(c.into->get(1, keyed(2, "kept"))), "k");  // nothing reached the inner backend
  }
  // An in-memory snapshot is a readable stream with other columns, so it gets past the frame check
  // and is refused for its schema.
  const std::string mismatch = error_of([&] {
    in_blob->restore(Snapshot{1, Bytes(reinterpret_cast<const std::byte*>(in_memory.data()),
                                       reinterpret_cast<const std::byte*>(in_memory.data()) + in_memory.size())},
                     {});
  });
  EXPECT_EQ(mismatch.rfind(schema_got, 0), 0u) << mismatch;
}

// Group 80 lies outside the range from 0 to 64 and is dropped, while group 10 is kept. The offset
// key and the empty key carry no key group, so they are replayed whatever the range is. A default
// range keeps all four entries.
TEST(ChangelogStateBackendTest, RestoreReplaysOnlyTheKeyedChangesOfItsRange) {
  auto b = built("changelog://");
  b->put(1, keyed(80, "out"), "o");
  b->put(1, keyed(10, "in"), "i");
  b->put(1, kOffset, "f");
  b->put(1, "", "e");
  const Bytes blob = b->capture(1).bytes;
  auto half = built("changelog://");
  half->restore(Snapshot{1, blob}, KeyGroupRange{0, 64});
  EXPECT_EQ(state_of(*half, 1),
            (std::map<std::string, std::string>{{"", "e"}, {keyed(10, "in"), "i"}, {kOffset, "f"}}));
  auto all = built("changelog://");
  all->restore(Snapshot{1, blob}, {});
  EXPECT_EQ(state_of(*all, 1).size(), 4u);
}

// Rows staged at a barrier are what that checkpoint holds, also when the
// checkpoint materializes the state as it is by then.
TEST(ChangelogStateBackendTest, StagedRowsAreWhatTheirCheckpointHolds) {
  // Runs once with the log alone and once with a value of 70000 bytes that forces a
  // materialization. The second run is the harder one, as the materialization taken at the first
  // capture already contains changes newer than the staged rows.
  for (const bool materialize : {false, true}) {
    SCOPED_TRACE(materialize);
    auto b = built("changelog://");
    if (materialize) b->put(2, keyed(9, "big"), std::string(70000, 'b'));
    b->put(1, kOffset, "100");
    b->put(1, keyed(3, "k"), "a");
    // Fixes what checkpoint 1 holds for operator 1: offset "100" and "k" as "a". The changes that
    // follow must not show in its blob.
    b->stage_operator_rows(1, 1);
    b->put(1, kOffset, "200");  // the source ran on before checkpoint 1 was taken
    b->put(1, keyed(3, "k"), "b");
    b->put(1, keyed(4, "new"), "c");
    b->stage_operator_rows(1, 2);
    // Made after the staging for checkpoint 2, so that checkpoint still holds "k" as "b", and
    // checkpoint 3, for which nothing is staged, is the first without it.
    b->erase(1, keyed(3, "k"));
    const Bytes one = b->capture(1).bytes;
    // The materialization value is empty exactly in the run without the large entry.
    EXPECT_EQ(std::get<3>(rows_of(one).front()).empty(), !materialize);
    const Bytes two = b->capture(2).bytes;
    const Bytes three = b->capture(3).bytes;

    // By the first capture the live state has offset "200", no "k" and a "new" entry. Restoring
    // that blob must still give the old offset, bring "k" back and leave "new" out.
    const std::map<std::string, std::string> at_one{{kOffset, "100"}, {keyed(3, "k"), "a"}};
    const std::map<std::string, std::string> at_two{{kOffset, "200"}, {keyed(3, "k"), "b"}, {keyed(4, "new"), "c"}};
    const std::map<std::string, std::string> at_three{{kOffset, "200"}, {keyed(4, "new"), "c"}};
    const std::pair<const Bytes*, const std::map<std::string, std::string>*> expected[] = {
        {&one, &at_one}, {&two, &at_two}, {&three, &at_three}};
    for (const auto& [blob, state] : expected) {
      auto r = built("changelog://");
      r->restore(Snapshot{1, *blob}, {});
      // Only operator 1 is compared, so the large entry under operator 2 doesn't appear in the
      // expected maps.
      EXPECT_EQ(state_of(*r, 1), *state);
    }
  }
}

// Files of "changelog+file": a blob per persisted checkpoint, durably
// written; materializations written before any blob names them, never
// replaced, and removed once no remaining blob names them.
TEST(ChangelogStateBackendTest, FilesOfBlobsAndMaterializations) {
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  ScratchDir scratch;
  const std::string uri = "changelog+file://" + scratch.path().native();
  auto b = built(uri);
  const fs::path dir = scratch / "v1" / "0";
  const fs::path mats = dir / "materializations";
  EXPECT_EQ(b->description(), kOverSharded + " ext_store=file://" + mats.native());
  EXPECT_TRUE(b->supports_async_persist());

  const std::string big(70000, 'v');
  b->put(1, keyed(1, "a"), big);
  CaptureHandle h1 = b->capture(1);
  // Captured, not persisted: the materialization is already in place.
  EXPECT_TRUE(fs::exists(mats / "mat-1.bin"));
  EXPECT_FALSE(fs::exists(dir / "changelog-1.snap"));
  // Kind 3 stores the path of the materialization file and not its content, so the blob stays
  // small but needs that file for as long as it may be restored.
  EXPECT_EQ(rows_of(h1.bytes), (BlobRows{{3, 0, "", (mats / "mat-1.bin").native()}}));
  const Snapshot s1 = b->persist(std::move(h1));
  EXPECT_FALSE(s1.bytes.empty());
  Bytes on_disk;
  ASSERT_TRUE(state::detail::read_file_bytes(dir / "changelog-1.snap", on_disk));
  EXPECT_EQ(on_disk, s1.bytes);

  // Another value over the threshold, so checkpoint 2 folds "a" and "b" into mat-2. The small "c"
  // then stays in the log, and blob 3 names mat-2 again and adds one row.
  b->put(1, keyed(2, "b"), big);
  b->snapshot(2);
  b->put(1, keyed(3, "c"), "small");
  b->snapshot(3);  // names mat-2
  EXPECT_TRUE(fs::exists(mats / "mat-2.bin"));

  // The next generation restores checkpoint 3 through the factory.
  StateBackendSpec spec;
  spec.uri = uri;
  spec.generation = 2;
  spec.restore_uri = uri;
  spec.restore_checkpoint_id = 3;
  BuiltStateBackend next = StateBackendFactory().build(spec);
  // The factory only loads the snapshot. The caller has to pass it to restore before the new
  // backend holds any state.
  ASSERT_TRUE(next.restore_snapshot);
  next.backend->restore(*next.restore_snapshot, {});
  // "a" and "b" come from mat-2, and "c" from the log row of blob 3.
  EXPECT_EQ(state_of(*next.backend, 1).size(), 3u);

  // A restore in the same directory materializes under the id it restored,
  // beside the file a persisted blob names, which stays as it was.
  Bytes mat2;
  ASSERT_TRUE(state::detail::read_file_bytes(mats / "mat-2.bin", mat2));
  // Same URI and same generation, so this backend works in the directory of the first one and
  // would meet its file names.
  auto same = built(uri);
  BuiltStateBackend again = StateBackendFactory().build([&] {
    StateBackendSpec s = spec;
    s.generation = 1;
    s.restore_generation = 1;
    s.restore_checkpoint_id = 2;
    return s;
  }());
  same->restore(*again.restore_snapshot, {});
  // The restore of checkpoint 2 would take the name mat-2.bin, which exists already, so the new
  // file gets the suffix -1.
  EXPECT_TRUE(fs::exists(mats / "mat-2-1.bin"));
  Bytes mat2_after;
  ASSERT_TRUE(state::detail::read_file_bytes(mats / "mat-2.bin", mat2_after));
  EXPECT_EQ(mat2_after, mat2);

  // Purging 1 removes its blob and mat-1, which nothing names any more;
  // mat-2 stays while blobs 2 and 3 name it.
  b->purge_checkpoint(1);
  EXPECT_FALSE(fs::exists(dir / "changelog-1.snap"));
  EXPECT_FALSE(fs::exists(mats / "mat-1.bin"));
  EXPECT_FALSE(fs::exists(dir / "changelog-1.snap.meta")) << "sidecars go with their files";
  EXPECT_FALSE(fs::exists(mats / "mat-1.bin.meta"));
  EXPECT_TRUE(fs::exists(mats / "mat-2.bin.meta"));
  // Blob 3 still names mat-2, so removing blob 2 doesn't release the file yet.
  b->purge_checkpoint(2);
  EXPECT_TRUE(fs::exists(mats / "mat-2.bin"));
  b->put(1, keyed(4, "d"), big);
  b->snapshot(4);  // names mat-4
  // This removes the last of the first backend's blobs that named mat-2. Blob 4 names mat-4, so
  // that file has to survive the same purge.
  b->purge_checkpoint(3);
  EXPECT_FALSE(fs::exists(mats / "mat-2.bin"));
  EXPECT_TRUE(fs::exists(mats / "mat-4.bin"));

  StateBackendSpec missing = spec;
  missing.restore_checkpoint_id = 99;
  // The message gives the full path that was looked for, which shows the directory the restore
  // settings led to.
  EXPECT_EQ(error_of([&] { StateBackendFactory().build(missing); }),
            "state_backend_factory: 'changelog+file' restore requested but snapshot not found: " +
                (scratch / "v1" / "0" / "changelog-99.snap").native());
  StateBackendSpec no_path;
  no_path.uri = "changelog+file://";
  EXPECT_EQ(error_of([&] { StateBackendFactory().build(no_path); }),
            "state_backend_factory: 'changelog+file' scheme requires a path");
}

// Blobs and materializations carry the file backend's integrity sidecars: a
// restore through the factory refuses a flipped byte in either as corrupt,
// whatever RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS says, and a missing sidecar as
// incomplete unless that variable allows it.
TEST(ChangelogStateBackendTest, DamagedBlobsAndMaterializationsAreRefused) {
  ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  ScopedEnv no_unverified("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", std::nullopt);
  enum class Fault { flipped_byte, no_sidecar };
  struct Case {
    const char* file;  // under the subtask's state directory
    Fault fault;
    const char* allow;
    std::optional<state::CheckpointStatus> refused;  // nothing: restores
  };
  const Case cases[] = {
      {"changelog-2.snap", Fault::flipped_byte, "0", state::CheckpointStatus::corrupt},
      {"changelog-2.snap", Fault::flipped_byte, "1", state::CheckpointStatus::corrupt},
      {"changelog-2.snap", Fault::no_sidecar, "0", state::CheckpointStatus::incomplete},
      {"changelog-2.snap", Fault::no_sidecar, "1", std::nullopt},
      {"materializations/mat-1.bin", Fault::flipped_byte, "0", state::CheckpointStatus::corrupt},
      {"materializations/mat-1.bin", Fault::flipped_byte, "1", state::CheckpointStatus::corrupt},
      {"materializations/mat-1.bin", Fault::no_sidecar, "0", state::CheckpointStatus::incomplete},
      {"materializations/mat-1.bin", Fault::no_sidecar, "1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.fault == Fault::flipped_byte ? " flipped" : " without sidecar") +
                 " allow=" + c.allow);
    ScratchDir scratch;
    const std::string uri = "changelog+file://" + scratch.path().native();
    std::map<std::string, std::string> expected;
    {
      // Checkpoint 1 materializes; checkpoint 2's blob names mat-1 and logs one more change.
      auto b = built(uri);
      // The number in each key keeps all 500 distinct although the key groups repeat after 128.
      // Each entry counts more than 264 bytes, in total above 132000, so checkpoint 1
      // materializes.
      for (int i = 0; i < 500; ++i) b->put(1, keyed(static_cast<std::uint8_t>(i % 128), std::to_string(i)), std::string(200, 'v'));
      b->snapshot(1);
      b->put(1, keyed(3, "late"), "logged");
      b->snapshot(2);
      // Taken before the backend goes away, as the reference for the cases that are allowed to
      // restore.
      expected = state_of(*b, 1);
    }
    const fs::path file = scratch / "v1" / "0" / c.file;
    // The += works on a temporary copy of the path, so file itself keeps naming the data file.
    ASSERT_TRUE(fs::exists(fs::path(file) += ".meta"));
    if (c.fault == Fault::flipped_byte) {
      std::string bytes = rivul::testing::read_file(file);
      // Flips the lowest bit of the middle byte. The length still matches the sidecar, so the
      // checksum alone gives the damage away and the status is corrupt, not incomplete.
      bytes[bytes.size() / 2] ^= 0x01;
      rivul::testing::write_file(file, bytes);
    } else {
      fs::remove(fs::path(file) += ".meta");
    }
    ScopedEnv allow("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", c.allow);
    StateBackendSpec spec;
    spec.uri = uri;
    spec.generation = 2;
    spec.restore_uri = uri;
    spec.restore_checkpoint_id = 2;
    // Both calls sit in the try block, because the refusal may come from loading the blob or from
    // restoring the materialization it names.
    try {
      BuiltStateBackend next = StateBackendFactory().build(spec);
      ASSERT_TRUE(next.restore_snapshot);
      next.backend->restore(*next.restore_snapshot, {});
      // Reached only when nothing was thrown, so the case must be one that expects a restore.
      EXPECT_FALSE(c.refused) << "restored";
      EXPECT_EQ(state_of(*next.backend, 1), expected);
    } catch (const state::CheckpointIntegrityError& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.status(), *c.refused);
      // The message has to name the damaged file, which tells a bad blob from a bad
      // materialization with the same status.
      EXPECT_NE(std::string(e.what()).find(file.native()), std::string::npos) << e.what();
    }
  }
}

// A store whose writes fail until told otherwise; it keeps what it stored.
class FlakyStore final : public ExternalMaterializationStore {
 public:
  bool failing = true;
  std::string write(CheckpointId checkpoint, std::span<const std::byte> bytes) override {
    if (failing) throw std::runtime_error("store down");
    // The handle follows from the checkpoint id alone, so a test can predict it: checkpoint 2
    // gives "m2". A second write for the same id replaces the bytes.
    const std::string handle = "m" + std::to_string(checkpoint.value());
    stored[handle].assign(bytes.begin(), bytes.end());
    return handle;
  }
  // An unknown handle throws std::out_of_range from at(), so a blob naming something never stored
  // or already erased fails the test.
  std::vector<std::byte> read(const std::string& handle) override { return stored.at(handle); }
  void erase(const std::string& handle) override { stored.erase(handle); }
  std::string description() const override { return "flaky"; }
  std::map<std::string, Bytes> stored;
};

// A checkpoint whose materialization fails keeps the whole log, changes made
// meanwhile included, for the next one.
TEST(ChangelogStateBackendTest, AFailedMaterializationKeepsTheLog) {
  auto store = std::make_shared<FlakyStore>();
  ChangelogStateBackend b(std::make_shared<InMemoryStateBackend>(), store);
  EXPECT_EQ(b.description(), "changelog state backend over (in-memory state backend) ext_store=flaky");
  b.put(1, keyed(1, "a"), std::string(70000, 'a'));
  b.put(1, keyed(2, "b"), "before");
  // The log is over the threshold, so this capture has to write to the store. The store's
  // exception reaches the caller unchanged.
  EXPECT_EQ(error_of([&] { b.capture(1); }), "store down");
  b.put(1, keyed(2, "b"), "after");
  b.put(1, keyed(3, "c"), "new");
  store->failing = false;
  const BlobRows rows = rows_of(b.capture(2).bytes);
  // One row shows that the retry folded the whole log, the entries from before the failure
  // included, and emptied it only now that the write succeeded.
  EXPECT_EQ(rows, (BlobRows{{3, 0, "", "m2"}}));
  ChangelogStateBackend r(std::make_shared<InMemoryStateBackend>(), store);
  // Nothing has changed since, so this blob names "m2" again. The second backend can follow the
  // handle because it shares the store.
  r.restore(Snapshot{2, b.capture(3).bytes}, {});
  EXPECT_EQ(state_of(r, 1), (std::map<std::string, std::string>{
                                {keyed(1, "a"), std::string(70000, 'a')}, {keyed(2, "b"), "after"}, {keyed(3, "c"), "new"}}));
}

// With durable writes on, a materialization is flushed, with its directory,
// when the checkpoint that takes it is captured: before the blob naming it is
// written at all.
TEST(ChangelogStateBackendTest, AMaterializationIsFlushedBeforeTheBlobThatNamesIt) {
  ScopedEnv fsync_on("RIVUL_STATE_FSYNC", "1");
  ScratchDir scratch;
  // The logged paths are compared as text, so symbolic links in the scratch path are resolved
  // beforehand.
  const fs::path root = fs::canonical(scratch.path());
  auto b = built("changelog+file://" + root.native());
  const fs::path dir = root / "v1" / "0";
  b->put(1, keyed(1, "a"), std::string(70000, 'v'));
  testing::FsyncLog log;
  CaptureHandle h = b->capture(1);
  // Copied before persist runs. The log goes on growing, so the first four entries of the later
  // copy are these same flushes.
  const std::vector<std::string> at_capture = log.paths();
  (void)b->persist(std::move(h));
  const std::vector<std::string> all = log.paths();
  const auto starts = [](const std::string& s, const fs::path& prefix) { return s.rfind(prefix.native(), 0) == 0; };
  // The materialization, then its sidecar (each with its directory).
  ASSERT_EQ(at_capture.size(), 4u);
  // Files are flushed under their temporary names, so the final name appears only once the content
  // is on disk; the directory flush after it makes the rename last. The end of a temporary name
  // varies, hence the prefix check.
  EXPECT_TRUE(starts(at_capture[0], dir / "materializations" / "mat-1.bin.part.")) << at_capture[0];
  EXPECT_EQ(at_capture[1], (dir / "materializations").native());
  EXPECT_TRUE(starts(at_capture[2], dir / "materializations" / "mat-1.bin.meta.tmp.")) << at_capture[2];
  EXPECT_EQ(at_capture[3], (dir / "materializations").native());
  // The blob, then its sidecar.
  ASSERT_EQ(all.size(), 8u);
  EXPECT_TRUE(starts(all[4], dir / "changelog-1.snap.part.")) << all[4];
  EXPECT_EQ(all[5], dir.native());
  EXPECT_TRUE(starts(all[6], dir / "changelog-1.snap.meta.tmp.")) << all[6];
  EXPECT_EQ(all[7], dir.native());
}

}  // namespace
}  // namespace rivul
