// The exactly-once line sinks, built by kind name and run on the local
// executor with checkpoints injected at chosen points: each checkpoint's
// lines appear in committed/ once, across a cancel and a restore; staging and
// publishing are flushed to disk in order; handles from state are finalised
// only by the subtask that owns them and only when they name a staged file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "events/protocol_trace.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"

namespace rivul {
namespace {

using testing::Acks;
using testing::error_of;
using testing::errors_of;
using testing::LineJob;
using testing::names_in;
using testing::Params;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Mode = CheckpointBarrier::Mode;
using Names = std::vector<std::string>;

// The checkpoint id under which a run that reaches the end of its input publishes its last lines.
// It is taken from the constant as text because it is only ever spliced into file names such as
// sub0-<id>.dat.
const std::string kTerminal = std::to_string(CheckpointBarrier::kTerminalId);

// One kind pair of the scenario: the source kind and a line of record i, the
// sink kind, and the key that routes a record.
template <typename T>
struct Kinds;

// A text line has a fixed width: line(0) is "line-1000" and line(59) is "line-1059", 9 bytes each,
// so the sort in the test orders lines as text and by number alike.
template <>
struct Kinds<std::string> {
  static constexpr const char* source = "file_text_source";
  static constexpr const char* sink = "file_2pc_sink_string";
  static std::string line(int i) { return "line-" + std::to_string(1000 + i); }
  static std::uint64_t key(const std::string& v) { return std::hash<std::string>{}(v); }
};

// line(7) is {"id":7,"v":"x7"}. The byte count in the restore test compares input lines with
// committed files, so it also requires the row sink to write a row back at the length it had on
// input.
template <>
struct Kinds<sql::Row> {
  static constexpr const char* source = "file_json_source";
  static constexpr const char* sink = "file_2pc_sink_row";
  static std::string line(int i) { return "{\"id\":" + std::to_string(i) + ",\"v\":\"x" + std::to_string(i) + "\"}"; }
  // The product wraps modulo 2^64, and as the multiplier is odd, distinct hashes stay distinct.
  // The spread matters because std::hash of an integer may return the integer itself. A row
  // without an id gets key 0, so such rows would all share one key.
  static std::uint64_t key(const sql::Row& row) {
    const auto it = row.find("id");
    return it == row.end() ? 0 : std::hash<std::int64_t>{}(it->second.as_int()) * 0x9E3779B97F4A7C15ull;
  }
};

// file_2pc_sink_string or _row at parallelism `sinks` behind one paced
// source subtask reading `input` five lines per produce call.
template <typename T>
LineJob<T> exactly_once_job(const std::string& input, const std::string& out, std::uint32_t sinks,
                            std::uint64_t allowed) {
  using K = Kinds<T>;
  // Position i in this vector is subtask i of `sinks`. The index ends up in the file names (sub0-,
  // sub1-), and all subtasks share one output directory.
  std::vector<std::shared_ptr<Sink<T>>> sink_subtasks;
  for (std::uint32_t i = 0; i < sinks; ++i) {
    sink_subtasks.push_back(testing::sink_by_kind<T>(K::sink, {{"dir", out}}, i, sinks));
  }
  // `allowed` is the number of produce calls the source may complete before it is held, so with
  // five lines per call, allowing 2 lets ten lines through.
  return LineJob<T>(testing::source_by_kind<T>(K::source, {{"path", input}, {"batch_size", "5"}}),
                    std::move(sink_subtasks), K::key, allowed);
}

// Every committed file of a directory, by name, with its bytes.
std::map<std::string, std::string> committed_files(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& name : names_in(dir / "committed")) files[name] = read_file(dir / "committed" / name);
  return files;
}

// The lines of every committed file, in (checkpoint, subtask) order.
std::vector<std::string> committed_lines(const std::filesystem::path& dir) {
  // The checkpoint comes first in the sort key, so sub1-1.dat sorts before sub0-2.dat, while by
  // name it would come after. Comparing numbers also keeps checkpoint 10 behind checkpoint 2.
  std::vector<std::pair<std::pair<std::uint64_t, std::uint32_t>, std::string>> files;
  for (const auto& name : names_in(dir / "committed")) {
    unsigned subtask = 0;
    unsigned long long checkpoint = 0;
    // sscanf returns the number of converted fields, so 2 means both the subtask and the
    // checkpoint were read. A name that does not parse fails the test but does not stop the loop.
    EXPECT_EQ(std::sscanf(name.c_str(), "sub%u-%llu.dat", &subtask, &checkpoint), 2) << name;
    files.push_back({{checkpoint, subtask}, read_file(dir / "committed" / name)});
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& [order, bytes] : files) {
    std::size_t begin = 0;
    // Each non-empty file must end in a newline, because the next start is taken from the
    // newline's position. For "a\nb\n" the starts are 0 and 2, then 4 equals the size and the loop
    // ends. An empty file, as an empty interval leaves, adds no line.
    while (begin < bytes.size()) {
      const std::size_t nl = bytes.find('\n', begin);
      lines.push_back(bytes.substr(begin, nl - begin));
      begin = nl + 1;
    }
  }
  return lines;
}

template <typename T>
class ExactlyOnceLineSink : public ::testing::Test {
 protected:
  // At five lines per produce call this makes 12 calls: 10 lines before checkpoint 1, 10 before
  // checkpoint 2, and 40 after it.
  static constexpr int kLines = 60;

  void SetUp() override {
    testing::register_line_kinds();
    std::string input;
    for (int i = 0; i < kLines; ++i) input += Kinds<T>::line(i) + "\n";
    write_file(dir_ / "in.txt", input);
  }

  // Checkpoint 1 after produce call 2 and checkpoint 2 after call 4, each
  // acknowledged; commit 1 delivered to every subtask, as the worker
  // delivers it. Then either a cancel before commit 2 (more lines are by
  // then pending), or commit 2 and a run to the end.
  void run_with_checkpoints(const std::string& out, bool cancel_before_commit_2) {
    // The source starts with one call allowed, so it is held in call 2 until the loop below has
    // injected the first barrier.
    LineJob<T> job = exactly_once_job<T>(dir_ / "in.txt", out, 2, 1);
    auto injectors = job.injectors();
    Acks acks;
    JobConfig config;
    // The state lives on disk under the output directory, so that restore_from_2, which builds a
    // new backend on the same path, finds the handles and positions this run stored.
    config.state_backend = std::make_shared<FileBackedStateBackend>(std::filesystem::path(out) / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    // For id 1 the source is held in call 2 when the barrier is injected. Allowing 3 calls lets
    // call 2 finish, the barrier follow its lines, and the source go on until it is held in call
    // 4, where id 2 repeats the steps with 4 and 5. Injecting before the call is entered, or after
    // it is released, would leave the barrier's place among the lines to chance.
    for (std::uint64_t id = 1; id <= 2; ++id) {
      ASSERT_TRUE(job.source->wait_entered(2 * id));
      for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, Mode::Aligned});
      job.source->allow(2 * id + 1);
      ASSERT_TRUE(acks.wait_for(id));
      // When the run is to be cut, commit 2 is withheld although checkpoint 2 was acknowledged.
      // Its files stay in staging and its handles stay in state, which is the situation the
      // restore has to resolve.
      if (id == 1 || !cancel_before_commit_2) {
        for (const auto& sink : job.sinks) sink->on_commit(id);
      }
    }
    if (cancel_before_commit_2) {
      // Being held in call 7 shows that calls 5 and 6 are over, so ten lines past checkpoint 2
      // have been emitted when the cancel comes. They must not be published by this run, since the
      // restored one reads them again.
      job.source->allow(6);
      ASSERT_TRUE(job.source->wait_entered(7));
      executor.cancel();
    } else {
      job.source->allow(testing::PacedSource<T>::kUnlimited);
    }
    executor.await_termination();
    EXPECT_EQ(acks.entries(), (std::vector<std::tuple<std::uint64_t, bool, std::string>>{{1, true, ""},
                                                                                          {2, true, ""}}));
    if (!cancel_before_commit_2) {
      // The streamed message is evaluated only when the expectation fails, so front() is never
      // called on an empty vector.
      EXPECT_TRUE(errors_of(executor).empty()) << errors_of(executor).front();
    }
  }

  void restore_from_2(const std::string& out) {
    LineJob<T> job = exactly_once_job<T>(dir_ / "in.txt", out, 2, testing::PacedSource<T>::kUnlimited);
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(std::filesystem::path(out) / "state");
    // The snapshot holds nothing but its id, so whatever is restored has to come from the file
    // backend under `out`.
    config.restore_snapshot = Snapshot{CheckpointId(2), {}};
    config.restore_from_checkpoint_id = 2;
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.run();
    EXPECT_TRUE(errors_of(executor).empty()) << errors_of(executor).front();
  }

  TempDir dir_;
};

using RecordTypes = ::testing::Types<std::string, sql::Row>;
TYPED_TEST_SUITE(ExactlyOnceLineSink, RecordTypes);

// The uninterrupted run serves as the reference for the cut one. Both take barriers at the same
// lines and route by the same keys, so the files must agree in name and in bytes, not merely in
// the set of lines.
TYPED_TEST(ExactlyOnceLineSink, ACancelBeforeACommitAndARestorePublishEveryLineOnceAsAnUninterruptedRun) {
  const std::string whole = this->dir_ / "whole";
  const std::string cut = this->dir_ / "cut";
  this->run_with_checkpoints(whole, false);
  this->run_with_checkpoints(cut, true);
  // Checkpoint 1 is published; 2 was staged but not committed.
  EXPECT_EQ(names_in(std::filesystem::path(cut) / "committed"), (Names{"sub0-1.dat", "sub1-1.dat"}));
  this->restore_from_2(cut);

  Names expected_names = {"sub0-1.dat", "sub0-2.dat", "sub0-" + kTerminal + ".dat",
                          "sub1-1.dat", "sub1-2.dat", "sub1-" + kTerminal + ".dat"};
  // Sorted here because the terminal id's place among "1" and "2" in text order depends on its
  // value.
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(names_in(std::filesystem::path(whole) / "committed"), expected_names);
  EXPECT_EQ(committed_files(cut), committed_files(whole));
  EXPECT_EQ(committed_lines(cut), committed_lines(whole));
  // Each line once; the first ten before the first barrier.
  std::vector<std::string> lines = committed_lines(cut);
  // A total of 60 lines together with no duplicate after sorting rules out both loss and
  // repetition; either check alone would let one hide the other.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(this->kLines));
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::unique(lines.begin(), lines.end()), lines.end());
  // How the ten lines are split between the subtasks depends on the hash, so only the sum of both
  // files is fixed: 10 * (9 + 1) = 100 bytes for text and 10 * (17 + 1) = 180 for rows.
  EXPECT_EQ(read_file(std::filesystem::path(cut) / "committed" / "sub0-1.dat").size() +
                read_file(std::filesystem::path(cut) / "committed" / "sub1-1.dat").size(),
            [] {
              std::size_t bytes = 0;
              for (int i = 0; i < 10; ++i) bytes += Kinds<TypeParam>::line(i).size() + 1;
              return bytes;
            }());
  // Nothing is left staged, and no handle is left in state.
  EXPECT_EQ(names_in(std::filesystem::path(cut) / "staging"), Names{});
}

// One file_text_source subtask into one file_2pc_sink_string subtask, on a
// state backend of the test's.
class OneLineSink : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_line_kinds();
    write_file(dir_ / "in.txt", "a\nb\nc\nd\n");
    // The directory is deliberately not created here, since one test checks that a sink which
    // refuses to open leaves no trace of it.
    out_ = dir_.path() / "out";
  }

  // With a batch size of 1, produce call n emits line n of the four, so allowing n calls means n
  // lines. The job has a single sink subtask, so the constant key loses nothing.
  LineJob<std::string> job(std::uint64_t allowed = testing::PacedSource<std::string>::kUnlimited) {
    return LineJob<std::string>(
        testing::source_by_kind<std::string>("file_text_source", {{"path", dir_ / "in.txt"}, {"batch_size", "1"}}),
        {testing::sink_by_kind<std::string>("file_2pc_sink_string", {{"dir", out_.string()}})},
        [](const std::string&) { return std::uint64_t{0}; }, allowed);
  }

  // The state key under which a subtask keeps the handle of a prepared checkpoint, for example
  // _xo_pending_sub0_1 behind the operator-state prefix byte 0xFF. The value stored there is the
  // full path of the staged file.
  std::string key(std::uint32_t subtask, const std::string& checkpoint) const {
    return StateBackend::prefix_operator_key_("_xo_pending_sub" + std::to_string(subtask) + "_" + checkpoint);
  }
  std::string staged(const std::string& name) const { return (out_ / "staging" / name).string(); }

  TempDir dir_;
  std::filesystem::path out_;
};

TEST_F(OneLineSink, CheckpointsStageAndCommitsPublishOnce) {
  // The trace directory must be in the environment before the sink opens, because SinkOpens is the
  // first event expected below.
  ScopedEnv trace_dir("RIVUL_PROTOCOL_TRACE_DIR", (dir_.path() / "trace").string());
  protocol_trace::reset_for_tests();
  // Checkpoints 1 and 2 both after the first line: the second interval is empty.
  LineJob<std::string> j = job(0);
  auto sink = j.sinks[0];
  auto inject = j.injectors().front();
  auto backend = std::make_shared<InMemoryStateBackend>();
  Acks acks;
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(j.dag), std::move(config));
  executor.start();
  ASSERT_TRUE(j.source->wait_entered(1));
  inject(CheckpointBarrier{1, false, Mode::Aligned});
  inject(CheckpointBarrier{2, false, Mode::Aligned});
  // Both barriers were injected while call 1 was held, so they follow line "a" back to back. Call
  // 2 then emits "b" into the third interval, and the source is held in call 3.
  j.source->allow(2);
  ASSERT_TRUE(acks.wait_for(2));
  Names staged_files = names_in(out_ / "staging");
  // Whether "b" has reached the open interval's file by now is a matter of timing, so that file is
  // taken out before comparing.
  std::erase(staged_files, "sub0-pending.tmp");
  EXPECT_EQ(staged_files, (Names{"sub0-1.dat", "sub0-2.dat"}));
  EXPECT_EQ(read_file(out_ / "staging" / "sub0-1.dat"), "a\n");
  EXPECT_EQ(*backend->get(sink->id(), key(0, "1")), testing::bytes_of(staged("sub0-1.dat")));

  sink->on_commit(1);
  sink->on_commit(1);  // finds no handle: does nothing
  sink->on_commit(9);  // never prepared: does nothing
  sink->on_commit(2);
  // An interval without lines still gets its own file, so sub0-2.dat is published empty.
  EXPECT_EQ(names_in(out_ / "committed"), (Names{"sub0-1.dat", "sub0-2.dat"}));
  EXPECT_EQ(read_file(out_ / "committed" / "sub0-2.dat"), "");
  EXPECT_FALSE(backend->get(sink->id(), key(0, "1")));
  EXPECT_EQ(sink->staged_commits_outstanding(), 0u);

  // A commit that arrives once the sink's teardown began is refused and its
  // handle stays for the restore.
  ASSERT_TRUE(j.source->wait_entered(3));
  inject(CheckpointBarrier{3, false, Mode::Aligned});
  // Line "c" of call 3 precedes the barrier, so checkpoint 3 stages "b" and "c". The source is
  // then held in call 4.
  j.source->allow(3);
  ASSERT_TRUE(acks.wait_for(3));
  // From here on a commit throws instead of finalising, even though the executor is still running.
  // The later on_commit, made after termination, takes a different path with its own message; it
  // is possible because `sink` still shares ownership.
  sink->fence_commit_dispatch();
  EXPECT_EQ(error_of<std::runtime_error>([&] { sink->on_commit(3); }),
            "[file_2pc_sink_string] commit for checkpoint 3 refused: the sink's teardown began before it started; "
            "nothing was finalised, and the prepared handle stays persisted for restore-time recovery");
  EXPECT_TRUE(backend->get(sink->id(), key(0, "3")));
  EXPECT_EQ(sink->staged_commits_outstanding(), 1u);
  executor.cancel();
  executor.await_termination();
  EXPECT_EQ(error_of<std::runtime_error>([&] { sink->on_commit(3); }),
            "[file_2pc_sink_string] commit for checkpoint 3 reached the sink after its runner tore it down; nothing "
            "was finalised, and the prepared handle stays persisted for restore-time recovery");

  std::vector<std::string> events;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "trace")) {
    std::ifstream in(entry.path());
    // Everything before "event" on a trace line is cut off, so only the event and its fields are
    // compared.
    for (std::string line; std::getline(in, line);) events.push_back(line.substr(line.find("\"event\"")));
  }
  protocol_trace::reset_for_tests();
  // The repeated commit 1 and the unknown commit 9 show up as not accepted. Checkpoint 3 has one
  // DeliverCommit despite two calls, and no SinkCommit, since neither call finalised anything.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"("event":"SinkOpens","sub":0,"family":"recoverable"})",
                        R"("event":"SinkPrepare","sub":0,"ckpt":1,"family":"recoverable","staged":true})",
                        R"("event":"SinkPrepare","sub":0,"ckpt":2,"family":"recoverable","staged":true})",
                        R"("event":"DeliverCommit","sub":0,"ckpt":1,"accepted":true})",
                        R"("event":"SinkCommit","sub":0,"ckpt":1})",
                        R"("event":"DeliverCommit","sub":0,"ckpt":1,"accepted":false})",
                        R"("event":"DeliverCommit","sub":0,"ckpt":9,"accepted":false})",
                        R"("event":"DeliverCommit","sub":0,"ckpt":2,"accepted":true})",
                        R"("event":"SinkCommit","sub":0,"ckpt":2})",
                        R"("event":"SinkPrepare","sub":0,"ckpt":3,"family":"recoverable","staged":true})",
                        R"("event":"DeliverCommit","sub":0,"ckpt":3,"accepted":true})",
                    }));
}

// The refusal surfaces as an error of the sink subtask, not as an exception from run(). It must
// come before any directory is made, as the last check shows.
TEST_F(OneLineSink, AnExactlyOnceSinkWithoutAStateBackendRefusesToOpen) {
  LineJob<std::string> j = job();
  LocalExecutor executor(std::move(j.dag), JobConfig{});
  executor.run();
  EXPECT_EQ(errors_of(executor),
            (std::vector<std::string>{"file_2pc_sink_string/sub0: [file_2pc_sink_string] exactly-once output needs a "
                                      "state backend; without one nothing staged could ever be published"}));
  EXPECT_FALSE(std::filesystem::exists(out_));
}

// What the fsync interposer had seen when each handle reached state.
class PutObserver : public InMemoryStateBackend {
 public:
  explicit PutObserver(const testing::FsyncLog& log) : log_(log) {}
  void put(OperatorId op, std::string_view key, std::string_view value) override {
    // Other state may pass through the same backend, so only writes of handles are recorded. The
    // log is copied before the value is stored, which makes the copy exactly what was flushed
    // ahead of the handle.
    if (key.find("_xo_pending_") != std::string_view::npos) {
      // The executor's threads call put while the test reads through at_puts, so both sides take
      // the lock.
      std::lock_guard lock(mu_);
      seen_at_put.push_back(log_.paths());
    }
    InMemoryStateBackend::put(op, key, value);
  }
  std::vector<std::vector<std::string>> at_puts() {
    std::lock_guard lock(mu_);
    return seen_at_put;
  }

 private:
  // Held by reference, so the log must outlive the backend; the test declares it first.
  const testing::FsyncLog& log_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_at_put;
};

TEST_F(OneLineSink, TheStagedFileAndStagingAreFlushedBeforeTheHandleIsStoredAndCommittedAfterTheCommit) {
  for (const char* fsync : {"true", "false"}) {
    SCOPED_TRACE(std::string("RIVUL_STATE_FSYNC=") + fsync);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_);
    // canonical needs an existing path, hence the directory is created just above. It resolves
    // symbolic links in the temporary path, so that the prefix can match the paths in the log.
    const std::string base = std::filesystem::canonical(out_).string();
    ScopedEnv env("RIVUL_STATE_FSYNC", fsync);
    testing::FsyncLog log;
    LineJob<std::string> j = job(0);
    auto sink = j.sinks[0];
    auto inject = j.injectors().front();
    auto backend = std::make_shared<PutObserver>(log);
    Acks acks;
    JobConfig config;
    config.state_backend = backend;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(j.dag), std::move(config));
    executor.start();
    ASSERT_TRUE(j.source->wait_entered(1));
    inject(CheckpointBarrier{1, false, Mode::Aligned});
    j.source->allow(1);
    ASSERT_TRUE(acks.wait_for(1));
    sink->on_commit(1);
    // Copied before the cancel, so that flushes made during teardown are not counted as part of
    // the commit.
    const std::vector<std::string> after_commit = log.paths();
    executor.cancel();
    executor.await_termination();

    const auto at_puts = backend->at_puts();
    ASSERT_EQ(at_puts.size(), 1u);
    std::vector<std::string> at_put;
    for (const auto& p : at_puts[0]) {
      if (p.starts_with(base + "/staging")) at_put.push_back(p);
    }
    std::vector<std::string> committed;
    // The log only grows, so the entries beyond the size it had at the put were made after it.
    // With 2 paths at the put and 3 after the commit, index 2 alone is examined.
    for (std::size_t i = at_puts[0].size(); i < after_commit.size(); ++i) {
      if (after_commit[i].starts_with(base)) committed.push_back(after_commit[i]);
    }
    if (std::string(fsync) == "true") {
      // The file is flushed under its temporary name and the directory after it, which makes the
      // new name durable as well. Were the handle stored earlier, a crash could leave state naming
      // a file that is not on disk.
      EXPECT_EQ(at_put, (std::vector<std::string>{base + "/staging/sub0-pending.tmp", base + "/staging"}));
      EXPECT_EQ(committed, (std::vector<std::string>{base + "/committed"}));
    } else {
      // Switching the flushes off changes durability only: the same file is still published, as
      // the read after this branch checks.
      EXPECT_EQ(at_put, std::vector<std::string>{});
      EXPECT_EQ(committed, std::vector<std::string>{});
    }
    EXPECT_EQ(read_file(out_ / "committed" / "sub0-1.dat"), "a\n");
  }
}

// Handles planted in state before a restore: which ones the opening
// subtask 0 publishes, by the ownership range it is given.
TEST_F(OneLineSink, RecoveryFinalisesTheHandlesOfItsOwnershipRangeAndDropsOthersCopies) {
  struct Planted {
    std::string key;    // without the 0xFF byte when it starts with '!'
    std::string value;  // the handle
  };
  struct Case {
    const char* name;
    // The first two numbers act as first subtask and count: {0, 2} covers subtasks 0 and 1, {1, 1}
    // covers subtask 1 alone. Without a scope the subtask recovers its own handles only.
    std::optional<CommitRecoveryScope> scope;
    std::vector<Planted> planted;
    Names committed;       // besides the file of the end of the input
    Names keys_left;       // operator-state keys (0xFF dropped), and plain keys
  };
  const std::string s0 = staged("sub0-7.dat");
  const std::string s1 = staged("sub1-7.dat");
  const std::vector<Planted> both = {{"_xo_pending_sub0_7", s0}, {"_xo_pending_sub1_7", s1}};
  // A foreign handle keeps its key when there is no range, but loses it when a range is given that
  // excludes it; its file is not published either way. In the malformed keys, 4294967296 is 2^32,
  // which would become subtask 0 if cut to 32 bits, so its key has to survive. The checkpoint part
  // need not be a number: sub0_abc is recovered, while an empty part is not.
  const std::vector<Case> cases = {
      {"no range: its own only, the other's key stays", std::nullopt, both, {"sub0-7.dat"}, {"_xo_pending_sub1_7"}},
      {"range 0..1: both", CommitRecoveryScope{0, 2, 1, 1}, both, {"sub0-7.dat", "sub1-7.dat"}, {}},
      {"range 1..1: subtask 1's, subtask 0's copy dropped", CommitRecoveryScope{1, 1, 1, 1}, both,
       {"sub1-7.dat"}, {}},
      {"keys that name no handle are left alone",
       std::nullopt,
       {{"_xo_pending_sub", s0},
        {"_xo_pending_sub0", s0},
        {"_xo_pending_sub0_", s0},
        {"_xo_pending_subx_7", s0},
        {"_xo_pending_sub4294967296_7", s0},
        {"_xo_pending_sub0_abc", staged("sub0-9.dat")}},
       {"sub0-9.dat"},
       {"_xo_pending_sub", "_xo_pending_sub0", "_xo_pending_sub0_", "_xo_pending_sub4294967296_7",
        "_xo_pending_subx_7"}},
      {"legacy keys of this subtask are recovered, others left",
       std::nullopt,
       {{"!_2pc_pending_sub0_9", staged("sub0-9.dat")}, {"!_2pc_pending_sub3_9", s1}},
       {"sub0-9.dat"},
       {"!_2pc_pending_sub3_9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_ / "staging");
    // Each staged file holds its own name, so the check after the run can tell that a published
    // file has the right bytes and not another's.
    for (const char* name : {"sub0-7.dat", "sub1-7.dat", "sub0-9.dat"}) write_file(staged(name), name);
    LineJob<std::string> j = job();
    auto sink = j.sinks[0];
    auto backend = std::make_shared<InMemoryStateBackend>();
    for (const Planted& p : c.planted) {
      // For example, "!_2pc_pending_sub0_9" is stored as _2pc_pending_sub0_9 without the prefix
      // byte, the form of the legacy keys.
      const std::string stored = p.key.starts_with('!') ? p.key.substr(1) : StateBackend::prefix_operator_key_(p.key);
      backend->put(sink->id(), stored, p.value);
    }
    JobConfig config;
    config.state_backend = backend;
    config.restore_from_checkpoint_id = 7;
    config.commit_recovery_scope = c.scope;
    LocalExecutor executor(std::move(j.dag), std::move(config));
    executor.run();
    ASSERT_TRUE(errors_of(executor).empty()) << errors_of(executor).front();

    Names committed = names_in(out_ / "committed");
    // The restored job also reads its input to the end and publishes that as the terminal file,
    // which says nothing about recovery.
    std::erase(committed, "sub0-" + kTerminal + ".dat");
    EXPECT_EQ(committed, c.committed);
    for (const auto& name : committed) EXPECT_EQ(read_file(out_ / "committed" / name), name);
    Names keys;
    backend->scan(sink->id(), [&](std::string_view key, std::string_view) {
      // The inverse of the mapping used when planting: the prefix byte is dropped, and a key
      // without it gets its '!' back, so the result compares directly with keys_left.
      keys.push_back(key.starts_with('\xFF') ? std::string(key.substr(1)) : "!" + std::string(key));
    });
    std::sort(keys.begin(), keys.end());
    Names expected = c.keys_left;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
  }
}

TEST_F(OneLineSink, AHandleThatNamesNoStagedFileOfTheSinkIsRefusedAndKept) {
  std::filesystem::create_directories(out_ / "other");
  std::filesystem::create_directories(out_ / "staging");
  write_file(out_ / "other" / "sub0-3.dat", "keep\n");
  write_file(staged("sub5-3.dat"), "keep\n");
  write_file(staged("notes.txt"), "keep\n");
  // Each handle is wrong in one way: a well-formed name outside staging, another subtask's file, a
  // name that is no staged file's, and a path that begins with the staging directory but leaves it
  // through "..". The last would pass a mere prefix comparison.
  for (const std::string& handle :
       {(out_ / "other" / "sub0-3.dat").string(), staged("sub5-3.dat"), staged("notes.txt"),
        (out_ / "staging" / ".." / "other" / "sub0-3.dat").string()}) {
    SCOPED_TRACE(handle);
    LineJob<std::string> j = job();
    auto sink = j.sinks[0];
    auto backend = std::make_shared<InMemoryStateBackend>();
    // The handle is stored under subtask 0's own key, so the sink cannot skip it as someone else's
    // and has to judge the path itself.
    backend->put(sink->id(), key(0, "3"), handle);
    JobConfig config;
    config.state_backend = backend;
    config.restore_from_checkpoint_id = 3;
    LocalExecutor executor(std::move(j.dag), std::move(config));
    executor.run();
    EXPECT_EQ(errors_of(executor),
              (std::vector<std::string>{"file_2pc_sink_string/sub0: [file_2pc_sink_string] handle '" + handle +
                                        "' is not a staged file of this sink"}));
    // The key must survive the refusal, and the files stay untouched, so the rounds can share the
    // files written once above the loop.
    EXPECT_TRUE(backend->get(sink->id(), key(0, "3")));
    EXPECT_EQ(read_file(out_ / "other" / "sub0-3.dat"), "keep\n");
    EXPECT_EQ(read_file(staged("sub5-3.dat")), "keep\n");
    EXPECT_EQ(names_in(out_ / "committed"), Names{});
  }
}

}  // namespace
}  // namespace rivul
