/*
 * Builds state backends from a StateBackendSpec and checks which checkpoint state comes back with
 * them. The fixture writes checkpoints as former subtasks of generation 1, asks the factory for a
 * generation 2 subtask that restores from them, and then restores the returned snapshot itself,
 * because build only hands it over. Absent or incomplete files are retried on a fake clock whose
 * sleeps the tests count, while damaged ones are refused at once. Environment variables and
 * completion markers change what the factory accepts, so each test starts with the variables fixed
 * by the fixture.
 */
#include "state/state_backend_factory.h"

#include <gtest/gtest.h>

#include <map>

#include "logging/log_buffer.h"
#include "state/checkpoint_integrity.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "support/scratch.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::keyed;
using testing::op_key;
using testing::entries_of;

using rivul::testing::ScopedEnv;
using rivul::testing::ScratchDir;
using rivul::testing::write_file;
using namespace std::chrono_literals;

using Entries = testing::OperatorEntries;


// With the defaults the state directory ends in /v1/0, the generation first and then the subtask.
StateBackendSpec spec_of(std::string uri, std::uint32_t subtask = 0, std::uint32_t generation = 1) {
  StateBackendSpec s;
  s.uri = std::move(uri);
  s.subtask = subtask;
  s.generation = generation;
  return s;
}


// The log buffer is shared by the whole process and may hold warnings of earlier tests, so callers
// pass a path below their own scratch directory to pick out theirs.
std::vector<std::string> factory_warnings_mentioning(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : LogBuffer::global().tail(1024, "warn", 0, "state.restore"))
    if (r.message.find(text) != std::string::npos) out.push_back(r.message);
  return out;
}

// Steady time that only moves when the restore sleeps; `on_sleep` runs at
// each sleep with the number of sleeps so far.
struct FakeClock {
  std::chrono::steady_clock::time_point t{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;

  // Both functions point back to this object, so it must stay in place for as long as a factory
  // uses the clock.
  RestoreRetryClock clock() {
    return {[this] { return t; },
            [this](std::chrono::milliseconds d) {
              // Time moves before the hook runs, so whatever the hook changes on disk is seen by
              // the next attempt at the later time.
              t += d;
              ++sleeps;
              if (on_sleep) on_sleep(sleeps);
            }};
  }
};

class FactoryTest : public ::testing::Test {
 protected:
  // Former subtask n of generation 1 persists checkpoint `id` holding `entries`.
  void persist(std::uint32_t n, std::uint64_t id, const Entries& entries) {
    // Goes through the real file backend, so the payload and its .meta sidecar have the names and
    // checksums that a restore expects. With n = 0 and id = 5 the payload is
    // v1/0/checkpoint-5.snap below the base directory.
    FileBackedStateBackend b(state_dir_for(base(), 1, n));
    for (const auto& [k, v] : entries) b.put(k.first, k.second, v);
    b.snapshot(id);
  }
  std::string base() const { return scratch_.path().native(); }
  std::filesystem::path payload(std::uint32_t n, std::uint64_t id) const {
    return std::filesystem::path(state_dir_for(base(), 1, n)) / ("checkpoint-" + std::to_string(id) + ".snap");
  }
  // New state goes to "next" and old state is read from the base directory, so the backend being
  // built does not write among the checkpoints it restores from.
  StateBackendSpec restore_spec(std::uint32_t subtask, std::uint64_t id) const {
    StateBackendSpec s;
    s.uri = (scratch_ / "next").native();
    s.subtask = subtask;
    s.generation = 2;
    s.restore_uri = "file://" + base();
    s.restore_checkpoint_id = id;
    return s;
  }
  // Builds, restores with the range, and returns the restored entries.
  Entries restored(const StateBackendFactory& f, const StateBackendSpec& spec, KeyGroupRange range = {}) {
    BuiltStateBackend built = f.build(spec);
    if (built.restore_snapshot) {
      EXPECT_EQ(built.restore_snapshot->checkpoint_id, CheckpointId(spec.restore_checkpoint_id));
      built.backend->restore(*built.restore_snapshot, range);
    }
    // Reads operators 1 to 3 only; an entry that a test stores under another operator would not
    // show up in the result.
    return entries_of(*built.backend, {1, 2, 3});
  }
  // Writes the marker as key=value lines; for job "7", checkpoint 5 and subtasks "0,1" the file is
  // _jobs/7/COMPLETED-5.
  void write_marker(const std::string& job, std::uint64_t id, const std::string& subtasks) {
    std::filesystem::create_directories(scratch_ / ("_jobs/" + job));
    write_file(scratch_ / ("_jobs/" + job + "/COMPLETED-" + std::to_string(id)),
               "job=" + job + "\ncheckpoint=" + std::to_string(id) + "\ngeneration=1\nsubtasks=" + subtasks + "\n");
  }

  // gtest builds a new fixture for each test, so these settings apply afresh every time. A value
  // inherited from the shell could otherwise change the number of retries or turn an expected
  // refusal into a restore.
  ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  ScopedEnv no_retry_env_{"RIVUL_RESTORE_VERIFY_RETRY_MS", std::nullopt};
  ScopedEnv no_missing_{"RIVUL_ALLOW_MISSING_RESTORE_STATE", std::nullopt};
  ScopedEnv no_unverified_{"RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", std::nullopt};
  ScratchDir scratch_;
  // Has to be declared before factory_, whose initializer calls fake_.clock(). Members are
  // destroyed in reverse order, so the clock also outlives the factory that refers to it.
  FakeClock fake_;
  StateBackendFactory factory_{fake_.clock()};
};

TEST_F(FactoryTest, SchemesAndStateDirectories) {
  EXPECT_EQ(state_dir_for("/ck", 3, 12), "/ck/v3/12");
  EXPECT_EQ(factory_.build({}).backend->description(), "in-memory state backend");
  EXPECT_EQ(factory_.build(spec_of("memory://")).backend->description(), "in-memory state backend");

  const std::string b = (scratch_ / "B").native();
  for (const std::string& uri : {b, "file://" + b}) {
    SCOPED_TRACE(uri);
    const BuiltStateBackend built = factory_.build(spec_of(uri));
    EXPECT_EQ(built.backend->description(), "file-backed state backend at " + b + "/v1/0");
    EXPECT_TRUE(std::filesystem::is_directory(b + "/v1/0"));
    EXPECT_FALSE(built.restore_snapshot);
  }
  const BuiltStateBackend third = factory_.build(spec_of(b, 3, 7));
  EXPECT_EQ(third.backend->description(), "file-backed state backend at " + b + "/v7/3");

  try {
    factory_.build(spec_of("rocksdb:///data"));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The message quotes both the scheme and the full URI, so a mistyped setting can be recognised
    // from the error alone.
    EXPECT_STREQ(e.what(), "state_backend_factory: no builder registered for scheme 'rocksdb' (uri='rocksdb:///data')");
  }
  try {
    factory_.build(spec_of("file://"));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "state_backend_factory: 'file' scheme requires a path");
  }

  EXPECT_FALSE(factory_.has_scheme("rocksdb"));
  factory_.register_scheme("rocksdb", [](const StateBackendSpec&) {
    // The snapshot with id 9 only serves to show that build passes on whatever a registered
    // builder returns.
    return BuiltStateBackend{std::make_shared<InMemoryStateBackend>(), Snapshot{9, {}}};
  });
  EXPECT_TRUE(factory_.has_scheme("rocksdb"));
  EXPECT_EQ(factory_.build(spec_of("rocksdb://x")).restore_snapshot->checkpoint_id, CheckpointId(9));
  // Registering a known scheme again replaces its builder. The bare path built below then yields
  // the in-memory backend too, which shows that paths without a scheme are resolved through
  // "file".
  factory_.register_scheme("file", [](const StateBackendSpec&) {
    return BuiltStateBackend{std::make_shared<InMemoryStateBackend>(), std::nullopt};
  });
  EXPECT_EQ(factory_.build(spec_of(b)).backend->description(), "in-memory state backend");
  // The default instance still has its own scheme table; the registrations above were made on this
  // fixture's factory.
  EXPECT_TRUE(StateBackendFactory::default_instance().has_scheme("file"));
}

TEST_F(FactoryTest, RestoresItsOwnPayloadPlusOperatorStateOnlyOthersHad) {
  persist(0, 5, {{{1, keyed(3, "a")}, "own"}, {{2, op_key("offset")}, "own offset"}});
  persist(1, 5, {{{1, keyed(70, "b")}, "peer"}, {{2, op_key("offset")}, "peer offset"}, {{2, op_key("only")}, "x"}});

  // A restore needs both a checkpoint id other than 0 and a restore URI; when either is lacking
  // the backend comes up without a snapshot and without an error.
  StateBackendSpec no_id = restore_spec(0, 5);
  no_id.restore_checkpoint_id = 0;
  EXPECT_FALSE(factory_.build(no_id).restore_snapshot);
  StateBackendSpec no_dir = restore_spec(0, 5);
  no_dir.restore_uri.clear();
  EXPECT_FALSE(factory_.build(no_dir).restore_snapshot);

  // Both subtasks stored "offset" and the own value wins, while "only" exists just at the peer and
  // is added. The peer's keyed entry is in key group 70, outside the range 0 to 64, and does not
  // appear.
  const Entries got = restored(factory_, restore_spec(0, 5), KeyGroupRange{0, 64});
  EXPECT_EQ(got, (Entries{{{1, keyed(3, "a")}, "own"}, {{2, op_key("offset")}, "own offset"}, {{2, op_key("only")}, "x"}}));
  EXPECT_EQ(fake_.sleeps, 0);
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "next/v2/0"));
}

TEST_F(FactoryTest, MissingOwnPayloadIsRetriedThenRefused) {
  // Only the peer has a payload, so the directory of checkpoint 5 exists in part and subtask 0
  // finds nothing of its own.
  persist(1, 5, {{{2, op_key("peer")}, "p"}});
  const std::string missing = payload(0, 5).native();
  const std::string refusal =
      "refusing to restore subtask 0 with empty state: checkpoint 5 named it as a participant but " + missing +
      " is absent. Continuing would bring this subtask up holding nothing while its peers restore fully, which loses "
      "its state silently. Check whether the checkpoint directory is complete (rivul checkpoint-verify). If this "
      "operator is genuinely new and has no prior state, set RIVUL_ALLOW_MISSING_RESTORE_STATE=1.";
  try {
    factory_.build(restore_spec(0, 5));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(e.what(), refusal);
  }
  EXPECT_EQ(fake_.sleeps, 5);  // six attempts 2.5 s apart within 15 s
  const auto warnings = factory_warnings_mentioning(missing);
  // One warning goes with each sleep; the sixth attempt throws instead of warning. The assertion
  // is fatal because the next statement reads the first element.
  ASSERT_EQ(warnings.size(), 5u);
  EXPECT_EQ(warnings[0], "subtask 0: snapshot absent at " + missing +
                             "; re-checking within the visibility-retry budget (a shared mount can hide a "
                             "just-renamed file from a first lookup)");

  {
    // A retry budget of 0 leaves a single attempt with no sleep. The counter is reset by hand,
    // since it adds up over all builds in one test.
    ScopedEnv budget("RIVUL_RESTORE_VERIFY_RETRY_MS", "0");
    fake_.sleeps = 0;
    EXPECT_THROW(factory_.build(restore_spec(0, 5)), std::runtime_error);
    EXPECT_EQ(fake_.sleeps, 0);
  }
  ScopedEnv allow("RIVUL_ALLOW_MISSING_RESTORE_STATE", "1");
  fake_.sleeps = 0;
  // With the override the absent payload is accepted without waiting, and operator state of the
  // peer is still merged in.
  EXPECT_EQ(restored(factory_, restore_spec(0, 5)), (Entries{{{2, op_key("peer")}, "p"}}));
  EXPECT_EQ(fake_.sleeps, 0);
}

TEST_F(FactoryTest, ASidecarThatArrivesLateIsFound) {
  persist(0, 5, {{{1, keyed(1, "k")}, "v"}});
  const std::string meta = rivul::testing::read_file(payload(0, 5).native() + ".meta");
  std::filesystem::remove(payload(0, 5).native() + ".meta");
  // The sidecar returns during the second sleep, so attempts one and two fail and the third
  // succeeds: two sleeps, two warnings. A payload without its sidecar is thus treated as not yet
  // complete, not as damaged.
  fake_.on_sleep = [&](int n) {
    if (n == 2) write_file(payload(0, 5).native() + ".meta", meta);
  };
  EXPECT_EQ(restored(factory_, restore_spec(0, 5)), (Entries{{{1, keyed(1, "k")}, "v"}}));
  EXPECT_EQ(fake_.sleeps, 2);
  const auto warnings = factory_warnings_mentioning(payload(0, 5).native());
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("subtask 0: checkpoint incomplete: no integrity sidecar beside ", 0), 0u) << warnings[0];
}

TEST_F(FactoryTest, ADamagedPayloadIsRefusedAtOnceNamingAnOlderValidCheckpoint) {
  for (const std::uint64_t id : {3, 4, 6, 9}) persist(0, id, {{{1, keyed(1, "k")}, std::to_string(id)}});
  write_file(payload(0, 4), "damaged");  // 4 no longer verifies
  std::string p6 = rivul::testing::read_file(payload(0, 6));
  // Flipping one bit keeps the file length, so it is the checksum that has to catch the change.
  p6[10] ^= 0x20;
  write_file(payload(0, 6), p6);
  try {
    factory_.build(restore_spec(0, 6));
    FAIL() << "no error";
  } catch (const state::CheckpointIntegrityError& e) {
    EXPECT_EQ(e.status(), state::CheckpointStatus::corrupt);
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("checkpoint corrupt: " + payload(0, 6).native() + " checksum mismatch: computed ", 0), 0u);
    // Of the checkpoints older than 6, number 4 is damaged and 3 verifies, so 3 is named. Number 9
    // is intact but newer and must not be offered.
    EXPECT_NE(what.find(" An older checkpoint in the same directory does verify: 3. Restoring from it explicitly is a "
                        "recovery option, but it replays everything after it - check whether any sink has already "
                        "committed output for a later checkpoint first."),
              std::string::npos)
        << what;
  }
  // Waiting can't repair a checksum mismatch, so no time is spent on retries.
  EXPECT_EQ(fake_.sleeps, 0);

  // Checkpoint 1 has nothing older, whatever newer checkpoints verify.
  persist(0, 1, {{{1, keyed(1, "k")}, "1"}});
  write_file(payload(0, 1), "damaged");
  try {
    factory_.build(restore_spec(0, 1));
    FAIL() << "no error";
  } catch (const state::CheckpointIntegrityError& e) {
    EXPECT_NE(std::string(e.what()).find(" No older checkpoint in the same directory verifies either, so there is no "
                                         "earlier recovery point to fall back to."),
              std::string::npos)
        << e.what();
  }
}

TEST_F(FactoryTest, ScaleDownMergesTheFormerSubtasksAndRefusesAMissingOne) {
  persist(1, 5, {{{1, keyed(10, "one")}, "1"}});
  persist(2, 5, {{{1, keyed(20, "two")}, "2"}, {{2, op_key("offset")}, "22222222"}});
  persist(3, 5, {{{1, keyed(100, "three")}, "3"}, {{2, op_key("offset")}, "33333333"}});
  StateBackendSpec spec = restore_spec(1, 5);
  // The new subtask 1 takes over former subtasks 2 and 3, a first index and a count. Former
  // subtask 1 is not in that span, so its entry "one" must be absent although the numbers match.
  spec.restore_subtask = 2;
  spec.restore_subtask_count = 2;
  // Key groups 20 and 100 both lie within the range. Both sources hold "offset", and the value of
  // the later one, former subtask 3, is the one that remains.
  EXPECT_EQ(restored(factory_, spec, KeyGroupRange{0, 128}),
            (Entries{{{1, keyed(20, "two")}, "2"}, {{1, keyed(100, "three")}, "3"}, {{2, op_key("offset")}, "33333333"}}));

  // A mapped former subtask whose payload stays absent is refused after the
  // visibility retry, as the subtask's own payload is.
  std::filesystem::remove(payload(3, 5));
  // The sidecar is removed as well, which makes the checkpoint absent for this subtask and not
  // merely incomplete.
  std::filesystem::remove(payload(3, 5).native() + ".meta");
  fake_.sleeps = 0;
  try {
    factory_.build(spec);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to restore subtask 1: checkpoint 5 needs the state of former subtask 3 "
                                     "but " + payload(3, 5).native() +
                                         " is absent. Continuing would bring this subtask up without that state, "
                                         "which loses it silently. Check whether the checkpoint directory is complete "
                                         "(rivul checkpoint-verify). If that subtask genuinely had no state, set "
                                         "RIVUL_ALLOW_MISSING_RESTORE_STATE=1.");
  }
  EXPECT_EQ(fake_.sleeps, 5);

  ScopedEnv allow("RIVUL_ALLOW_MISSING_RESTORE_STATE", "1");
  // Without former subtask 3 the offset falls back to the value of former subtask 2.
  EXPECT_EQ(restored(factory_, spec),
            (Entries{{{1, keyed(20, "two")}, "2"}, {{2, op_key("offset")}, "22222222"}}));
}

TEST_F(FactoryTest, TheCompletionMarkerNamesTheParticipants) {
  persist(0, 5, {{{1, keyed(1, "k")}, "0"}});
  persist(1, 5, {{{2, op_key("from1")}, "1"}});
  persist(2, 5, {{{2, op_key("from2")}, "2"}});  // another topology's leftover

  write_marker("7", 5, "0,1");
  // Subtask 2 has a valid payload on disk, but the marker lists 0 and 1 only, so "from2" must not
  // appear.
  EXPECT_EQ(restored(factory_, restore_spec(0, 5)), (Entries{{{1, keyed(1, "k")}, "0"}, {{2, op_key("from1")}, "1"}}));
  const auto warnings = factory_warnings_mentioning(state_dir_for(base(), 1, 2));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "ignoring " + state_dir_for(base(), 1, 2) +
                             ": checkpoint 5 did not record subtask 2 as a participant, so its state belongs to "
                             "another topology");

  // A recorded participant whose payload is absent is refused after the retry.
  std::filesystem::remove(payload(1, 5));
  // Starts the count anew, so that the five sleeps below belong to the refused build alone.
  fake_.sleeps = 0;
  EXPECT_THROW(factory_.build(restore_spec(0, 5)), std::runtime_error);
  EXPECT_EQ(fake_.sleeps, 5);

  // Markers of two jobs for the checkpoint: no participant set, every former
  // subtask directory is used and an absent payload there is tolerated.
  write_marker("8", 5, "0");
  // "from1" is missing from the result because its payload was removed above, and "from2" now
  // appears because the marker no longer restricts the sources.
  EXPECT_EQ(restored(factory_, restore_spec(0, 5)), (Entries{{{1, keyed(1, "k")}, "0"}, {{2, op_key("from2")}, "2"}}));
}

}  // namespace
}  // namespace rivul
