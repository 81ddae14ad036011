/*
 * Restores checkpoints whose state versions differ from the ones a job declares, and checks which
 * stored values are rewritten on the way up. Most tests fill a backend with kStored, take a
 * snapshot under the old versions and start a LocalExecutor with the declared ones, then compare
 * entries, versions and fingerprints. Migration functions and Arrow schemas come from the
 * process-wide registry, which the executor also consults, so each of those tests uses type names
 * of its own. The last group checks the compatibility functions and their packed text forms
 * without running a job.
 */
#include "state/state_migration_on_restore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/error_of.h"
#include "runtime/dag.h"
#include "runtime/local_executor.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/remote_read_backend.h"
#include "state/snapshot_format.h"
#include "state/state_backend_factory.h"
#include "support/arrow_streams.h"
#include "support/scratch.h"
#include "support/snapshot_rows.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::keyed;
using testing::op_key;
using testing::entries_of;

using ::testing::StartsWith;
using rivul::testing::error_of;
using Bytes = StateMigrationRegistry::Bytes;
using Entries = testing::OperatorEntries;



// Appends the tag to the stored value.
StateMigrationRegistry::MigrationFn append(std::string tag) {
  return [tag](std::span<const std::byte> in) {
    Bytes out(in.begin(), in.end());
    for (char c : tag) out.push_back(static_cast<std::byte>(c));
    return out;
  };
}

// What a job restores: operator 7 keeps slot "acc" (and keys that only look
// like it), operator 8 the same slot name, operator 9 state without a slot,
// and both have operator state (offsets, timers) under 0xFF keys.
const Entries kStored = {
    {{7, keyed(3, "acc|k1")}, "a"},   {{7, keyed(90, "acc|k2")}, "b"}, {{7, keyed(5, "accx|k")}, "c"},
    {{7, keyed(5, "ac|k")}, "d"},     {{7, keyed(5, "acc")}, "e"},     {{7, op_key("acc|offset")}, "f"},
    {{7, keyed(5, "sum|k")}, "g"},    {{8, keyed(3, "acc|k1")}, "h"},  {{9, keyed(1, "k")}, "i"},
    {{9, keyed(2, "sum|x")}, "j"},    {{9, op_key("timer|1")}, "t"},   {{9, op_key("offset")}, "o"},
};

// Uses put, so an entry that already exists under the same operator and key is overwritten.
void fill(StateBackend& b, const Entries& entries) {
  for (const auto& [k, v] : entries) b.put(k.first, k.second, v);
}

// Restores `snapshot` into `backend` the way a subtask starts: through the
// executor, with the versions the job declares.
void start_restored(std::shared_ptr<StateBackend> backend, Snapshot snapshot, const StateVersionMap& declared) {
  JobConfig config;
  config.state_backend = std::move(backend);
  config.restore_snapshot = std::move(snapshot);
  config.state_versions = declared;
  LocalExecutor executor(Dag(8), std::move(config));
  executor.run();
}

TEST(MigrateRestoredStateTest, ChainRewritesOnlyTheSlotsKeyedEntriesThroughAFileCheckpoint) {
  auto& registry = StateMigrationRegistry::global();
  // Only single steps are registered, so going from version 1 to 3 requires the registry to chain
  // them.
  registry.register_migration("restore.agg", 1, 2, append("+2"));
  registry.register_migration("restore.agg", 2, 3, append("+3"));
  registry.register_migration("restore.whole", 1, 2, append("+w"));

  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::ScratchDir dir;
  {
    // The build that wrote the checkpoint: agg at 1 in slot acc, whole not
    // listed (so at 1), keep at 4.
    FileBackedStateBackend writer(state_dir_for(dir.path().native(), 1, 0));
    // The writer lives in an inner scope and is gone before the next generation opens the same
    // directory, as after a real restart.
    fill(writer, kStored);
    StateVersionMap written;
    // "restore.agg" is tied to slot "acc", while "restore.keep" names no slot and is not declared
    // by the new job, so it must pass through unchanged.
    written.set(7, "restore.agg", 1, "acc");
    written.set(7, "restore.keep", 4);
    writer.set_state_versions(written);
    // Three fingerprints for three outcomes: "acc" belongs to a migrated slot, "sum" to a slot
    // nobody migrates, and "x" to an operator that is migrated as a whole.
    writer.record_state_fingerprint(7, "acc", 0xabc);
    writer.record_state_fingerprint(7, "sum", 0x5);
    writer.record_state_fingerprint(9, "x", 0x9);
    writer.snapshot(CheckpointId(2));
  }
  StateBackendSpec spec;
  spec.uri = (dir / "next").native();
  spec.generation = 2;
  spec.restore_uri = "file://" + dir.path().native();
  spec.restore_checkpoint_id = 2;
  BuiltStateBackend built = StateBackendFactory().build(spec);
  ASSERT_TRUE(built.restore_snapshot);
  // The declared versions as a job graph carries them.
  start_restored(built.backend, *built.restore_snapshot,
                 StateVersionMap::unpack("7|restore.agg|3|acc\n9|restore.whole|2"));

  // For operator 7 only keyed entries that start with "acc|" change; "accx|k", "ac|k" and the bare
  // "acc" do not match, and operator 8 is not declared. Operator 9 is declared without a slot, so
  // all its keyed entries change. Keys with the 0xFF lead byte stay as they are in both.
  Entries expected = kStored;
  expected[{7, keyed(3, "acc|k1")}] = "a+2+3";
  expected[{7, keyed(90, "acc|k2")}] = "b+2+3";
  expected[{9, keyed(1, "k")}] = "i+w";
  expected[{9, keyed(2, "sum|x")}] = "j+w";
  const StateBackend& b = *built.backend;
  EXPECT_EQ(entries_of(b, {7, 8, 9}), expected);
  // The result merges both sides: migrated types stand at their declared version, and
  // "restore.keep" retains the version 4 that only the checkpoint knew.
  EXPECT_EQ(b.restored_state_versions().pack(), "7|restore.agg|3|acc\n7|restore.keep|4\n9|restore.whole|2");
  // A fingerprint describes the layout before the migration, so it is dropped for what was
  // rewritten and kept for slot "sum".
  EXPECT_EQ(b.restored_state_fingerprint(7, "acc"), std::nullopt);
  EXPECT_EQ(b.restored_state_fingerprint(7, "sum"), 0x5u);
  EXPECT_EQ(b.restored_state_fingerprint(9, "x"), std::nullopt) << "no slot: all of the operator's";

  // The next checkpoint carries the new versions.
  const CaptureHandle next = built.backend->capture(CheckpointId(3));
  const auto decoded = rivul::testing::decode_snapshot(next.bytes);
  std::map<std::string, std::string> metadata(decoded.metadata.begin(), decoded.metadata.end());
  EXPECT_EQ(metadata[std::string(kSnapshotStateVersionsKey)],
            "7|restore.agg|3|acc\n7|restore.keep|4\n9|restore.whole|2");
  // Only the surviving fingerprint is written, padded to 16 hex digits.
  EXPECT_EQ(metadata[std::string(kSnapshotStateFingerprintsKey)], "7|sum|0000000000000005");
}

// An in-memory snapshot of kStored with these versions.
Snapshot snapshot_of(const StateVersionMap& versions, const Entries& extra = {}) {
  InMemoryStateBackend b;
  fill(b, kStored);
  fill(b, extra);
  b.set_state_versions(versions);
  b.record_state_fingerprint(7, "acc", 0xabc);
  return b.snapshot(CheckpointId(4));
}

TEST(MigrateRestoredStateTest, AnUnreachableVersionFailsTheStartAndLeavesThatEntryUntouched) {
  auto& registry = StateMigrationRegistry::global();
  // Operator 7 gets a working step while operator 9 would have to go from 2 down to 1, for which
  // nothing is registered.
  registry.register_migration("restore.fail.agg", 1, 2, append("+2"));
  StateVersionMap restored;
  restored.set(7, "restore.fail.agg", 1, "acc");
  restored.set(9, "restore.fail.none", 2);
  StateVersionMap declared;
  declared.set(7, "restore.fail.agg", 2, "acc");
  declared.set(9, "restore.fail.none", 1);
  const Snapshot snapshot = snapshot_of(restored);

  // What a restore preflight answers for this checkpoint, and reads back.
  auto backend = std::make_shared<InMemoryStateBackend>();
  backend->restore(snapshot, {});
  const auto found = check_restore_compatibility(backend->restored_state_versions(), declared, registry);
  // The fields are the operator, the type, the restored version and the declared version. Operator
  // 7 is not reported, because its step from 1 to 2 exists.
  ASSERT_EQ(found, (std::vector<StateIncompatibility>{{9, "restore.fail.none", 2, 1}}));
  EXPECT_EQ(pack_incompatibilities(found), "9|restore.fail.none|2|1");
  EXPECT_EQ(unpack_incompatibilities(pack_incompatibilities(found)), found);

  // The same backend is restored a second time here; as a restore replaces the content, the check
  // above leaves no trace in the outcome.
  EXPECT_EQ(error_of<std::runtime_error>([&] { start_restored(backend, snapshot, declared); }),
            "migrate_restored_state: no migration path for op=9 state_type='restore.fail.none' from v2 to v1");
  // Operator 7 came first and was migrated; operator 9 and the versions were not.
  Entries expected = kStored;
  expected[{7, keyed(3, "acc|k1")}] = "a+2";
  expected[{7, keyed(90, "acc|k2")}] = "b+2";
  EXPECT_EQ(entries_of(*backend, {7, 8, 9}), expected);
  // After a failed start the values of operator 7 are already at version 2 while the recorded
  // versions still say 1. Such a backend has to be restored again before another attempt, or the
  // step would be applied twice.
  EXPECT_EQ(backend->restored_state_versions(), restored);
  EXPECT_EQ(backend->restored_state_fingerprint(7, "acc"), std::nullopt);
}

TEST(MigrateRestoredStateTest, ArrowValuesMigrateOnTheirOwnAndForeignOnesFailTheStart) {
  using columnar::field;
  auto& registry = StateMigrationRegistry::global();
  // Version 2 adds the nullable column "seen". No migration function is registered for this type:
  // the registry works out the conversion from the two schemas.
  const auto v2 = columnar::schema({field("id", columnar::int64(), false), field("name", columnar::utf8()),
                                    field("seen", columnar::int64())});
  registry.register_arrow_schema("restore.rows", 1, rivul::testing::id_name_schema());
  registry.register_arrow_schema("restore.rows", 2, v2);
  const Bytes v1_value = rivul::testing::id_name_stream(rivul::testing::id_name_schema(), {41, -2});
  // The stream is binary, so the string is built from pointer and size; zero bytes inside it must
  // not cut it short.
  const std::string value(reinterpret_cast<const char*>(v1_value.data()), v1_value.size());
  StateVersionMap restored;
  restored.set(7, "restore.rows", 1, "acc");
  StateVersionMap declared;
  declared.set(7, "restore.rows", 2, "acc");

  {
    // The slot holds only Arrow values.
    auto backend = std::make_shared<InMemoryStateBackend>();
    Entries rows = kStored;
    // Both keyed entries of the slot are replaced, since the letters in kStored are no Arrow
    // streams and would fail the migration.
    rows[{7, keyed(3, "acc|k1")}] = value;
    rows[{7, keyed(90, "acc|k2")}] = "";  // an empty value becomes an empty stream of v2
    InMemoryStateBackend writer;
    fill(writer, rows);
    writer.set_state_versions(restored);
    start_restored(backend, writer.snapshot(CheckpointId(4)), declared);

    const auto migrated = backend->get(7, keyed(3, "acc|k1"));
    ASSERT_TRUE(migrated);
    const auto r = rivul::testing::read_stream(*migrated);
    EXPECT_TRUE(r.schema->Equals(*v2));
    ASSERT_EQ(r.batches.size(), 1u);
    // The cast is valid because the schema comparison above has established that column 0 is
    // int64.
    const auto& ids = static_cast<const columnar::Int64Array&>(*r.batches[0]->column(0));
    EXPECT_EQ(ids.Value(0), 41);
    EXPECT_EQ(ids.Value(1), -2);
    // Both rows come from version 1, which had no such column, so both read as null.
    EXPECT_EQ(r.batches[0]->column(2)->null_count(), 2);
    const auto empty = rivul::testing::read_stream(*backend->get(7, keyed(90, "acc|k2")));
    EXPECT_TRUE(empty.schema->Equals(*v2));
    // The empty value turned into a stream that has a schema but no batches, so readers find
    // version 2 in every value of the slot.
    EXPECT_TRUE(empty.batches.empty());
    // This value is no Arrow stream either, so the migration would have failed had it touched the
    // key.
    EXPECT_EQ(backend->get(7, keyed(5, "accx|k")), Bytes({std::byte{'c'}})) << "outside the slot";
  }
  {
    // One value of the slot is not a stream: the registry's error passes
    // through, and none of the slot's values is rewritten.
    auto backend = std::make_shared<InMemoryStateBackend>();
    Entries rows = kStored;
    // The entry in key group 90 keeps its plain "b", which is the value the reader can't open.
    rows[{7, keyed(3, "acc|k1")}] = value;
    InMemoryStateBackend writer;
    fill(writer, rows);
    writer.set_state_versions(restored);
    EXPECT_THAT(error_of<std::runtime_error>(
                    [&] { start_restored(backend, writer.snapshot(CheckpointId(4)), declared); }),
                StartsWith("rivul::StateMigrationRegistry auto_migrate (open reader): "));
    // The comparison is against the rows as stored, so the valid stream in key group 3 must also
    // still be in its old form.
    EXPECT_EQ(entries_of(*backend, {7, 8, 9}), rows);
    EXPECT_EQ(backend->restored_state_versions(), restored);
  }
}

TEST(MigrateRestoredStateTest, DeclaredVersionOneOfAnUnlistedTypeRewritesNothing) {
  StateVersionMap declared;
  declared.set(7, "restore.new", 1, "acc");
  auto backend = std::make_shared<InMemoryStateBackend>();
  // The snapshot lists no versions at all, and an unlisted type counts as version 1. The declared
  // version is also 1, so no step is needed and none has to be registered.
  start_restored(backend, snapshot_of({}), declared);
  EXPECT_EQ(entries_of(*backend, {7, 8, 9}), kStored);
  // The declared version is recorded even though no value changed, so the next checkpoint will
  // list the type.
  EXPECT_EQ(backend->restored_state_versions(), declared);
  EXPECT_EQ(backend->restored_state_fingerprint(7, "acc"), 0xabcu) << "nothing migrated, fingerprint kept";
  EXPECT_TRUE(check_restore_compatibility({}, declared, StateMigrationRegistry::global()).empty());
}

// Each kind of backend, built by the factory, carries the state versions and
// fingerprints of a checkpoint into the next generation: state migrated once
// to version 2 and checkpointed again is not migrated a second time.
TEST(MigrateRestoredStateTest, EveryBackendRestoresTheVersionsItCheckpointed) {
  auto& registry = StateMigrationRegistry::global();
  registry.register_migration("restore.kinds", 1, 2, append("+2"));
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  struct Kind {
    const char* scheme;
    bool on_disk;  // restores through the factory, else from the returned bytes
  };
  const Kind kinds[] = {{"memory", false},    {"file", true},           {"memory+sharded", false},
                        {"changelog", false}, {"changelog+file", true}, {"disagg-shared", false}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.scheme);
    rivul::testing::ScratchDir dir;
    // A remote-read backend over one pool that outlives each generation's
    // backend, as a pool outside the process would.
    StateBackendFactory factory;
    auto pool = std::make_shared<InMemoryRemotePool>();
    // The lambda holds its own reference to the pool and wraps it in a new backend on every build,
    // so generations share data through the pool and not through a backend object.
    factory.register_scheme("disagg-shared", [pool](const StateBackendSpec&) {
      return BuiltStateBackend{std::make_shared<RemoteReadBackend>(pool, 1, 0), std::nullopt};
    });
    const std::string uri = std::string(kind.scheme) + "://" + dir.path().native();
    // A restore_from of 0 stands for a first start. Otherwise the checkpoint is looked up under
    // the previous generation, so generation 3 reads what generation 2 wrote.
    const auto spec = [&](std::uint32_t generation, std::uint64_t restore_from) {
      StateBackendSpec s;
      s.uri = uri;
      s.generation = generation;
      if (restore_from != 0) {
        s.restore_uri = uri;
        s.restore_generation = generation - 1;
        s.restore_checkpoint_id = restore_from;
      }
      return s;
    };
    // One checkpoint as the runtime takes it; the snapshot a restore gets.
    const auto checkpoint = [&](StateBackend& b, std::uint64_t id) {
      return b.supports_async_persist() ? b.persist(b.capture(CheckpointId(id))) : b.snapshot(CheckpointId(id));
    };
    // For backends on disk the factory must find the checkpoint by its id. For the others the id
    // is passed as 0, so nothing is looked up, and the bytes in hand are restored.
    const auto restart = [&](std::uint32_t generation, const Snapshot& taken) {
      BuiltStateBackend built = factory.build(spec(generation, kind.on_disk ? taken.checkpoint_id.value() : 0));
      Snapshot from = taken;
      if (kind.on_disk) {
        // A fatal assertion can't be used in a lambda that returns a value, so value_or supplies
        // an empty snapshot when the check fails and the optional is not dereferenced while empty.
        EXPECT_TRUE(built.restore_snapshot);
        from = built.restore_snapshot.value_or(Snapshot{});
      }
      start_restored(built.backend, from, StateVersionMap::unpack("7|restore.kinds|2|acc"));
      return built.backend;
    };

    Snapshot first;
    {
      // The first writer is released at the end of this scope, before generation 2 is built.
      auto writer = factory.build(spec(1, 0)).backend;
      fill(*writer, kStored);
      writer->set_state_versions(StateVersionMap::unpack("7|restore.kinds|1|acc"));
      writer->record_state_fingerprint(7, "acc", 0xabc);
      writer->record_state_fingerprint(7, "sum", 0x5);
      first = checkpoint(*writer, 1);
    }
    Entries expected = kStored;
    expected[{7, keyed(3, "acc|k1")}] = "a+2";
    expected[{7, keyed(90, "acc|k2")}] = "b+2";

    // Migrated once on its way up, then checkpointed at version 2.
    auto second = restart(2, first);
    EXPECT_EQ(entries_of(*second, {7, 8, 9}), expected);
    const Snapshot taken = checkpoint(*second, 2);

    // Restored again: already at version 2, nothing to migrate.
    auto third = restart(3, taken);
    // A second run of the step would show as "a+2+2", so unchanged entries prove that version 2
    // was carried through the checkpoint.
    EXPECT_EQ(entries_of(*third, {7, 8, 9}), expected);
    EXPECT_EQ(third->restored_state_versions().pack(), "7|restore.kinds|2|acc");
    EXPECT_EQ(third->restored_state_fingerprint(7, "acc"), std::nullopt) << "cleared by the migration";
    // The fingerprint of "sum" has passed through two checkpoints by now and must still have its
    // first value.
    EXPECT_EQ(third->restored_state_fingerprint(7, "sum"), 0x5u);
  }
}

TEST(RestoreChecksTest, RestoreCompatibilityCases) {
  // A registry of its own keeps these edges away from the global one. The check only asks whether
  // a path exists, so functions that append nothing will do.
  StateMigrationRegistry registry;
  registry.register_migration("agg", 1, 2, append(""));
  registry.register_migration("agg", 2, 3, append(""));
  struct Case {
    std::string name;
    std::string restored, declared;  // version texts
    std::string incompatibilities;   // packed
  };
  // An empty result means compatible. The last case shows the order of the report: by operator id
  // as a number, so 7 comes before 12 although text order would reverse them, and then by type
  // name.
  const std::vector<Case> cases = {
      {"unlisted and declared 1", "", "7|agg|1|acc", ""},
      {"a chain of edges", "7|agg|1|acc", "7|agg|3|acc", ""},
      {"unlisted counts as 1", "", "7|agg|3|acc", ""},
      {"no downgrade edge", "7|agg|2|acc", "7|agg|1|acc", "7|agg|2|1"},
      {"unknown type", "7|win|1", "7|win|2", "7|win|1|2"},
      {"restored-only types are not examined", "7|gone|9", "", ""},
      {"in entry order", "12|b|2\n7|z|2\n7|a|5", "12|b|1\n7|z|3\n7|a|1", "7|a|5|1\n7|z|2|3\n12|b|2|1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pack_incompatibilities(check_restore_compatibility(
                  StateVersionMap::unpack(c.restored), StateVersionMap::unpack(c.declared), registry)),
              c.incompatibilities);
  }
}

TEST(RestoreChecksTest, FingerprintCompatibilityCases) {
  struct Case {
    std::string name;
    std::string stored, declared;                    // fingerprint texts
    std::string stored_versions, declared_versions;  // version texts
    std::string mismatches;                          // packed
  };
  // A changed fingerprint is tolerated only if a version that covers the slot changed as well. For
  // slot "acc" of operator 7 that is a type tied to "acc" or one without a slot; "7|all|2" counts
  // because its unlisted stored version is 1. Changes for slot "other" or operator 8 excuse
  // nothing.
  const std::vector<Case> cases = {
      {"equal", "7|acc|1", "7|acc|1", "", "", ""},
      {"not stored", "", "7|acc|1", "", "", ""},
      {"changed without a version change", "7|acc|1", "7|acc|2", "7|agg|1|acc", "7|agg|1|acc",
       "7|acc|0000000000000001|0000000000000002"},
      {"excused by the slot's version", "7|acc|1", "7|acc|2", "7|agg|1|acc", "7|agg|2|acc", ""},
      {"excused by a slotless version", "7|acc|1", "7|acc|2", "", "7|all|2", ""},
      {"unlisted stored version counts as 1", "7|acc|1", "7|acc|2", "", "7|agg|1|acc",
       "7|acc|0000000000000001|0000000000000002"},
      {"another slot's version does not excuse", "7|acc|1", "7|acc|2", "7|w|1|other", "7|w|2|other",
       "7|acc|0000000000000001|0000000000000002"},
      {"another operator's version does not excuse", "7|acc|1", "7|acc|2", "8|w|1", "8|w|2",
       "7|acc|0000000000000001|0000000000000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pack_fingerprint_mismatches(check_fingerprint_compatibility(
                  StateFingerprintMap::unpack(c.stored), StateFingerprintMap::unpack(c.declared),
                  StateVersionMap::unpack(c.stored_versions), StateVersionMap::unpack(c.declared_versions))),
              c.mismatches);
  }

  // Stored fingerprints as a restored checkpoint reports them.
  auto backend = std::make_shared<InMemoryStateBackend>();
  // The type stays at version 1 on both sides, so the difference between the recorded 0xabc and
  // the declared 0x1 has nothing to excuse it.
  backend->restore(snapshot_of(StateVersionMap::unpack("7|agg|1|acc")), {});
  StateFingerprintMap stored;
  stored.set(7, "acc", backend->restored_state_fingerprint(7, "acc").value());
  StateFingerprintMap declared;
  declared.set(7, "acc", 0x1);
  // The result lists the operator, the slot, the stored fingerprint and then the declared one.
  EXPECT_EQ(check_fingerprint_compatibility(stored, declared, backend->restored_state_versions(),
                                            StateVersionMap::unpack("7|agg|1|acc")),
            (std::vector<StateFingerprintMismatch>{{7, "acc", 0xabc, 0x1}}));
}

TEST(RestoreChecksTest, TextForms) {
  EXPECT_EQ(pack_incompatibilities({}), "");
  EXPECT_TRUE(unpack_incompatibilities("").empty());
  EXPECT_TRUE(unpack_fingerprint_mismatches("\n\n").empty());
  // Empty lines are skipped and leading zeros dropped, so "007" packs again as "7". 4294967295 is
  // the largest 32-bit version that fits.
  EXPECT_EQ(pack_incompatibilities(unpack_incompatibilities("7|agg|1|3\n\n007|b|0|4294967295\n")),
            "7|agg|1|3\n7|b|0|4294967295");
  EXPECT_EQ(unpack_incompatibilities("7||1|3"), (std::vector<StateIncompatibility>{{7, "", 1, 3}}));
  // Upper-case digits are read, but packing writes lower case padded to 16 digits, so a round trip
  // normalises the text and need not return it unchanged.
  EXPECT_EQ(pack_fingerprint_mismatches(unpack_fingerprint_mismatches("7|acc|ABC|1")),
            "7|acc|0000000000000abc|0000000000000001");
  EXPECT_EQ(pack_fingerprint_mismatches({{18446744073709551615ULL, "", 0, ~0ULL}}),
            "18446744073709551615||0000000000000000|ffffffffffffffff");

  // Each text has one defect, and the message names the field. The last field takes the rest of
  // the line, so "3|4" is an invalid to_version and not a wrong separator count.
  // 18446744073709551616 and 4294967296 are each one above the 64-bit and 32-bit maximum and must
  // be refused, not wrapped to 0.
  const std::vector<std::pair<std::string, std::string>> bad_incompatibilities = {
      {"7|agg|1", "unpack_incompatibilities: expected 3 '|' separators in line"},
      {"7", "unpack_incompatibilities: expected 3 '|' separators in line"},
      {"7|agg|1|3|4", "unpack_incompatibilities: invalid to_version"},
      {"x|agg|1|3", "unpack_incompatibilities: invalid op_id"},
      {"18446744073709551616|agg|1|3", "unpack_incompatibilities: invalid op_id"},
      {"7|agg|-1|3", "unpack_incompatibilities: invalid from_version"},
      {"7|agg|1|4294967296", "unpack_incompatibilities: invalid to_version"},
      {"7|agg||3", "unpack_incompatibilities: invalid from_version"},
  };
  for (const auto& [text, message] : bad_incompatibilities) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of<std::runtime_error>([&] { unpack_incompatibilities(text); }), message);
  }
  // Fingerprints are bare hex of at most 16 digits: the 17-digit value, the empty field and the 0x
  // prefix are refused. The operator id is a bare decimal, so a plus sign is refused too.
  const std::vector<std::pair<std::string, std::string>> bad_mismatches = {
      {"7|acc|1", "unpack_fingerprint_mismatches: expected 3 '|' separators in line"},
      {"+7|acc|1|1", "unpack_fingerprint_mismatches: invalid op_id"},
      {"7|acc|12345678901234567|1", "unpack_fingerprint_mismatches: invalid stored fingerprint"},
      {"7|acc||1", "unpack_fingerprint_mismatches: invalid stored fingerprint"},
      {"7|acc|1|0x1", "unpack_fingerprint_mismatches: invalid declared fingerprint"},
      {"7|acc|1|1|2", "unpack_fingerprint_mismatches: invalid declared fingerprint"},
  };
  for (const auto& [text, message] : bad_mismatches) {
    SCOPED_TRACE(text);
    EXPECT_EQ(error_of<std::runtime_error>([&] { unpack_fingerprint_mismatches(text); }), message);
  }
}

}  // namespace
}  // namespace rivul
