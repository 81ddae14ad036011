/*
 * Exercises the file-backed state backend on a scratch directory. State is put in memory, written
 * by snapshot() or by capture() followed by persist(), and then read by a fresh backend over the
 * same directory, whose entries are compared with the expected ones. Restoring from a Snapshot
 * with no bytes is what sends the backend to its files. Other tests damage or remove those files,
 * or make a system call fail, and check the exact error and what is left on disk. Settings come
 * from environment variables that are overridden for one scope at a time.
 */
#include "state/file_state_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "common/error_of.h"
#include "logging/log_buffer.h"
#include "state/checkpoint_integrity.h"
#include "support/scratch.h"
#include "common/syscall_faults.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::entries_of;

using rivul::testing::names_in;
using rivul::testing::read_file;
using rivul::testing::ScopedEnv;
using rivul::testing::ScratchDir;
using rivul::testing::write_file;

using Entries = testing::OperatorEntries;


// Two rows of operator 1 in key groups 0x05 and 0x44, and one operator-wide row of operator 2. The
// group byte is a separate literal because 'c' is a hex digit: written together, "\x05count" would
// begin with the single byte 0x5c.
void fill(StateBackend& b) {
  b.put(1, std::string("\x05") + "count|a", "1");
  b.put(1, std::string("\x44") + "count|b", "22");
  b.put(2, StateBackend::prefix_operator_key_("offset"), "12345678");
}

// The log buffer is shared by the whole process, so callers should search for something of their
// own, such as a path in their scratch directory.
std::vector<std::string> warnings_mentioning(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& r : LogBuffer::global().tail(1024, "warn", 0, "state.restore"))
    if (r.message.find(text) != std::string::npos) out.push_back(r.message);
  return out;
}

using rivul::testing::error_of;

class FileBackendTest : public ::testing::Test {
 protected:
  ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  // Unset for every test, so a value in the caller's environment cannot turn an expected refusal
  // into a load.
  ScopedEnv no_unverified_{"RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", std::nullopt};
  ScratchDir scratch_;
  // Initialised from scratch_, so it must stay declared after it. The directory does not exist
  // until a backend creates it.
  std::filesystem::path dir_ = scratch_ / "v1/0";
};

TEST_F(FileBackendTest, PersistLeavesExactlyThePayloadAndItsSidecar) {
  FileBackedStateBackend b(dir_);
  EXPECT_EQ(b.description(), "file-backed state backend at " + dir_.native());
  EXPECT_TRUE(b.supports_async_persist());
  EXPECT_EQ(b.last_snapshot_bytes(), std::nullopt);
  fill(b);
  const Snapshot s = b.snapshot(5);
  EXPECT_EQ(s.checkpoint_id, CheckpointId(5));
  // The state went to the file, so the returned snapshot carries only its id.
  EXPECT_TRUE(s.bytes.empty());
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"checkpoint-5.snap", "checkpoint-5.snap.meta"}));
  const auto size = std::filesystem::file_size(dir_ / "checkpoint-5.snap");
  EXPECT_EQ(b.last_snapshot_bytes(), size);
  EXPECT_EQ(state::verify_checkpoint(b.path_for(5)).status, state::CheckpointStatus::valid);
  const std::string meta = read_file(dir_ / "checkpoint-5.snap.meta");
  // The sidecar records the payload's real size on the line after the id.
  EXPECT_NE(meta.find("checkpoint_id=5\npayload_bytes=" + std::to_string(size) + "\n"), std::string::npos) << meta;

  // A new backend over the directory restores the same state from the file.
  FileBackedStateBackend again(dir_);
  again.restore(Snapshot{5, {}}, KeyGroupRange{});
  EXPECT_EQ(entries_of(again, {1, 2}), entries_of(b, {1, 2}));

  // After the purge the checkpoint is gone and its restore starts empty.
  b.purge_checkpoint(5);
  b.purge_checkpoint(5);  // nothing left: no error
  EXPECT_TRUE(names_in(dir_).empty());
  FileBackedStateBackend empty(dir_);
  empty.restore(Snapshot{5, {}}, KeyGroupRange{});
  EXPECT_TRUE(entries_of(empty, {1, 2}).empty());
}

TEST_F(FileBackendTest, CaptureIsThePointInTimeThatPersistWrites) {
  FileBackedStateBackend b(dir_);
  fill(b);
  CaptureHandle h = b.capture(3);
  EXPECT_FALSE(h.bytes.empty());
  EXPECT_TRUE(names_in(dir_).empty());  // capture writes nothing
  // Overwrites a captured key. The restored value must still be "1", which shows that the handle
  // holds its own copy of the state.
  b.put(1, std::string("\x05") + "count|a", "changed after the barrier");
  b.persist(std::move(h));

  FileBackedStateBackend restored(dir_);
  // Key group 0x05 is 5 and lies in the range; 0x44 is 68 and does not. The operator-wide row
  // comes back even though its prefix 0xFF, or 255, is outside the range too.
  restored.restore(Snapshot{3, {}}, KeyGroupRange{0, 64});
  Entries expected = {{{1, std::string("\x05") + "count|a"}, "1"}, {{2, "\xFF" "offset"}, "12345678"}};
  EXPECT_EQ(entries_of(restored, {1, 2}), expected);  // group 0x44 is outside [0, 64)
}

TEST_F(FileBackendTest, DamagedCheckpointsAreRefused) {
  {
    FileBackedStateBackend b(dir_);
    fill(b);
    // Both checkpoints are published whole. Number 5 is then corrupted and number 6 loses its
    // sidecar, one for each kind of refusal.
    b.snapshot(5);
    b.snapshot(6);
  }
  // One flipped byte: corrupt, whatever RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS says.
  std::string payload = read_file(dir_ / "checkpoint-5.snap");
  // Flipping a bit keeps the payload's length, so only the checksum can reveal the change.
  payload[payload.size() / 2] ^= 0x01;
  write_file(dir_ / "checkpoint-5.snap", payload);
  for (const char* allow : {"0", "1"}) {
    ScopedEnv env("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", allow);
    FileBackedStateBackend b(dir_);
    try {
      b.restore(Snapshot{5, {}}, KeyGroupRange{});
      FAIL() << "no error";
    } catch (const state::CheckpointIntegrityError& e) {
      EXPECT_EQ(e.status(), state::CheckpointStatus::corrupt);
      // rfind with position 0 matches only at the start, which makes this a prefix test; the
      // checksums that follow are not spelled out.
      EXPECT_EQ(std::string(e.what()).rfind("checkpoint corrupt: " + (dir_ / "checkpoint-5.snap").native() +
                                                " checksum mismatch: computed ",
                                            0),
                0u)
          << e.what();
    }
  }

  // A missing sidecar: incomplete, unless the variable allows it.
  std::filesystem::remove(dir_ / "checkpoint-6.snap.meta");
  {
    FileBackedStateBackend b(dir_);
    try {
      b.restore(Snapshot{6, {}}, KeyGroupRange{});
      FAIL() << "no error";
    } catch (const state::CheckpointIntegrityError& e) {
      EXPECT_EQ(e.status(), state::CheckpointStatus::incomplete);
      EXPECT_EQ(std::string(e.what()), "checkpoint incomplete: no integrity sidecar beside " +
                                           (dir_ / "checkpoint-6.snap").native() +
                                           " - the checkpoint was never published (or predates integrity metadata)");
    }
  }
  ScopedEnv allow("RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS", "1");
  FileBackedStateBackend b(dir_);
  b.restore(Snapshot{6, {}}, KeyGroupRange{});
  // The payload of checkpoint 6 is intact, so all three rows load once the missing sidecar is
  // tolerated.
  EXPECT_EQ(entries_of(b, {1, 2}).size(), 3u);
  const auto warnings = warnings_mentioning((dir_ / "checkpoint-6.snap").native());
  // Exactly one warning names this file: the load that was allowed logs it, and the refused one
  // before it did not.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("loading an unverified checkpoint because RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS is set: "
                              "no integrity sidecar beside ",
                              0),
            0u);
}

TEST_F(FileBackendTest, RestoreOfBytesIgnoresTheDirectory) {
  InMemoryStateBackend source;
  source.put(7, "\x01k", "v");
  const Snapshot snap = source.snapshot(4);
  std::filesystem::create_directories(dir_);
  write_file(dir_.parent_path() / "unrelated", "x");
  write_file(dir_ / "checkpoint-4.snap", "not a snapshot");  // would fail if read
  FileBackedStateBackend b(dir_);
  // The snapshot's id, 4, matches the unreadable file above, so success shows that bytes in the
  // snapshot take precedence over the directory.
  b.restore(snap, KeyGroupRange{});
  EXPECT_EQ(entries_of(b, {7}), (Entries{{{7, "\x01k"}, "v"}}));
}

TEST_F(FileBackendTest, ListsOnlyPayloadFiles) {
  EXPECT_TRUE(FileBackedStateBackend(dir_).list_checkpoints().empty());
  for (const char* name : {"checkpoint-3.snap", "checkpoint-12.snap", "checkpoint-12.snap.meta",
                           "checkpoint-12.snap.part.0", "checkpoint-.snap", "notes.txt"})
    write_file(dir_ / name, "x");
  // The name fits the pattern but belongs to a directory, so 40 must not be listed.
  std::filesystem::create_directory(dir_ / "checkpoint-40.snap");
  auto ids = FileBackedStateBackend(dir_).list_checkpoints();
  // Sorted because the test relies on no particular listing order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<CheckpointId>{3, 12}));

  std::filesystem::remove_all(dir_);
  const FileBackedStateBackend gone = FileBackedStateBackend(scratch_ / "elsewhere");
  // The constructor created this directory. Listing after its removal must give an empty result
  // and not an error.
  std::filesystem::remove_all(scratch_ / "elsewhere");
  EXPECT_TRUE(gone.list_checkpoints().empty());
}

TEST_F(FileBackendTest, ConcurrentPersistsOfDifferentCheckpoints) {
  FileBackedStateBackend b(dir_);
  std::vector<CaptureHandle> handles;
  for (int i = 1; i <= 4; ++i) {
    // Each round adds a key to those already there, so capture i holds i keys and the payloads
    // differ in size.
    b.put(1, "\x02k" + std::to_string(i), std::string(1000 * i, 'x'));
    handles.push_back(b.capture(static_cast<std::uint64_t>(i)));
  }
  std::vector<std::thread> threads;
  // Captures were taken one after another above, and only the persists overlap. Each thread moves
  // from its own handle, and the vector no longer grows, so the references stay valid.
  for (auto& h : handles) threads.emplace_back([&b, &h] { b.persist(std::move(h)); });
  for (auto& t : threads) t.join();
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(state::verify_checkpoint(b.path_for(static_cast<std::uint64_t>(i))).status,
              state::CheckpointStatus::valid);
    FileBackedStateBackend r(dir_);
    r.restore(Snapshot{static_cast<std::uint64_t>(i), {}}, KeyGroupRange{});
    EXPECT_EQ(entries_of(r, {1}).size(), static_cast<std::size_t>(i));
  }
  // Four payloads and four sidecars; a leftover temporary file would raise the count.
  EXPECT_EQ(names_in(dir_).size(), 8u);
}

// A write error that shows only when the payload is closed (the file system
// deferred it) fails the persist with fsync on or off: the checkpoint is
// neither in place nor published.
TEST_F(FileBackendTest, AFailedCloseOfThePayloadFailsThePersist) {
  for (const char* fsync : {"0", "1"}) {
    SCOPED_TRACE(fsync);
    ScopedEnv env("RIVUL_STATE_FSYNC", fsync);
    FileBackedStateBackend b(dir_ / fsync);
    fill(b);
    std::string error;
    {
      // Only closes of the temporary payload file fail, and only in this block, so the checks
      // below run with normal system calls.
      testing::CloseFailure deferred(".snap.part.");
      error = error_of([&] { b.snapshot(5); });
    }
    EXPECT_EQ(error.rfind("durable_write: close failed for " + b.path_for(5).native() + ".part.", 0), 0u) << error;
    EXPECT_NE(error.find(std::strerror(EIO)), std::string::npos) << error;
    EXPECT_TRUE(b.list_checkpoints().empty());
    EXPECT_FALSE(std::filesystem::exists(b.path_for(5).native() + ".meta"));
    // A failed persist must not report a size, since no snapshot was completed.
    EXPECT_EQ(b.last_snapshot_bytes(), std::nullopt);
  }
}

// The directories a backend creates are flushed into their parents when
// durable writes fsync, so a crash cannot lose them under a published
// checkpoint; with fsync off nothing is flushed.
TEST_F(FileBackendTest, NewDirectoriesAreFlushedIntoTheirParents) {
  // Resolved first, so that the comparison of paths does not depend on a symlink leading to the
  // scratch directory.
  const std::filesystem::path root = std::filesystem::canonical(scratch_.path());
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    ScopedEnv env("RIVUL_STATE_FSYNC", on ? "1" : "0");
    const std::filesystem::path base = root / (on ? "on" : "off");
    // Must exist before the backend, because the directories are created and flushed in the
    // constructor.
    testing::FsyncLog log;
    FileBackedStateBackend b(base / "v1" / "0");
    std::vector<std::string> expected;
    // Outermost parent first: root holds the new base, base holds v1, and v1 holds 0. The
    // innermost directory is not in the list, having no new directory inside it.
    if (on) expected = {root.native(), base.native(), (base / "v1").native()};
    EXPECT_EQ(log.paths(), expected);
  }
}

TEST_F(FileBackendTest, DirectoryThatCannotBeCreated) {
  // A regular file in the middle of the path makes creating the directory below it impossible.
  write_file(scratch_ / "plain", "x");
  const auto bad = scratch_ / "plain" / "state";
  const std::string what = error_of([&] { FileBackedStateBackend b(bad); });
  EXPECT_EQ(what.rfind("FileBackedStateBackend: cannot create directory " + bad.native() + ": ", 0), 0u) << what;
}

}  // namespace
}  // namespace rivul
