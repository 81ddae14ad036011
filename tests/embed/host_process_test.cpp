// The embedded engine as a host program in C runs it, in a child process
// the test kills and starts again: a job that finished is not run again by
// a host that restarts in resume mode, nor run anew under a changed plan, a
// job whose checkpoint directory is full or whose snapshot is missing fails
// at once, a second host on a checkpoint directory in use is refused, and
// closing an engine never waits out a task thread that has ended.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/held_fifo.h"
#include "common/temp_dir.h"
#include "test_paths.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// JSON-lines rows {"k":i,"v":10*i}, i from `first` to `last`.
std::string rows(int first, int last) {
  std::string out;
  for (int i = first; i <= last; ++i)
    out += "{\"k\":" + std::to_string(i) + ",\"v\":" + std::to_string(10 * i) + "}\n";
  return out;
}
std::string rows(int n) { return rows(1, n); }

// The host copying `input` into the exactly-once table at `output` with
// checkpoints in `checkpoints`.
ChildProgram copy_host(const std::string& checkpoints, const std::string& input, const std::string& output,
                       bool fresh = false) {
  return {RIVUL_EMBEDDED_HOST_FILE,
          {RIVUL_EMBEDDED_HOST_FILE, "copy", checkpoints, input, output, fresh ? "fresh" : "resume"}};
}

// Whether job 1 completed a checkpoint in `checkpoints`.
bool completed_checkpoint(const fs::path& checkpoints) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(checkpoints / "_jobs" / "1", ec))
    if (entry.path().filename().native().starts_with("COMPLETED-")) return true;
  return false;
}

// Rows in a directory of their own, copied by a host in resume mode into an
// exactly-once table, checkpointing into `checkpoints`: `count` rows in a
// file, or, held, rows the test feeds through a FIFO, so that the job runs
// until the test lets it end.
struct CopyJob {
  explicit CopyJob(int n) : count(n) {
    write_file(input, rows(count));
    write_script();
  }
  struct Held {};
  explicit CopyJob(Held) : count(0), fifo(std::make_unique<Fifo>(input)) { write_script(); }

  // Feeds the held input a few rows at a time until `done` (the job's
  // source reads, and lets barriers by, only as rows come); false when
  // `timeout` passed first or the rows were not read, unless `done` came
  // meanwhile: a job that ended reads no more, and the FIFO fills.
  template <typename Done>
  bool feed_until(const Done& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || !feed(10s)) return done();
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  // Until the job completed a checkpoint, then some more rows, which a
  // restore reads again.
  bool feed_until_checkpoint(std::chrono::milliseconds timeout) {
    return feed_until([&] { return completed_checkpoint(checkpoints); }, timeout) && feed(10s);
  }
  bool feed(std::chrono::milliseconds timeout) {
    if (!fifo->write_within(rows(count + 1, count + kFedRows), timeout)) return false;
    count += kFedRows;
    return true;
  }
  // The held input ends: a running job reads to its end.
  void end_input() { fifo->close(); }
  // The held input becomes a file of the same rows for a host started
  // again, which resumes at an offset a FIFO cannot seek to.
  void input_to_file() {
    fifo.reset();
    fs::remove(input);
    write_file(input, rows(count));
  }

  // The host at `parallelism`, the jobs' state in `backend` ("" the default).
  ChildProgram host(int parallelism, const std::string& backend = "") const {
    ChildProgram program{RIVUL_EMBEDDED_HOST_FILE,
                         {RIVUL_EMBEDDED_HOST_FILE, "resume", checkpoints, script, std::to_string(parallelism), ""}};
    if (!backend.empty()) program.argv.push_back(backend);
    return program;
  }

  // Under PIPE_BUF bytes.
  static constexpr int kFedRows = 100;
  TempDir dir;
  int count;
  std::string input = dir / "in.jsonl";
  std::string checkpoints = dir / "ckpt";
  std::string output = dir / "out";
  std::string script = dir / "copy.sql";
  std::unique_ptr<Fifo> fifo;

 private:
  void write_script() const {
    write_file(script, "CREATE TABLE src (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '" +
                           input +
                           "');\n"
                           "CREATE TABLE dst (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '" +
                           output + "', delivery_guarantee = 'exactly_once');\n"
                           "INSERT INTO dst SELECT k, v FROM src;\n");
  }
};

// How often each row was published to the exactly-once table at `output`.
std::map<std::string, int> published(const std::string& output) {
  std::map<std::string, int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(output) / "committed", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ++out[line];
  }
  return out;
}

// Each of the `n` rows published, none twice.
void expect_each_row_once(const std::map<std::string, int>& seen, int n) {
  int twice = 0;
  for (const auto& [row, times] : seen) twice += times > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0) << "rows published more than once";
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(n));
}

// A host killed while it closes the engine after its job finished, started
// again in resume mode over the same checkpoint directory: the job finished
// in its last run, so nothing is run or published again, and the host is
// told that the job finished. Started fresh, it runs the job anew.
TEST(EmbeddedHostProcess, AJobThatFinishedIsNotRunAgainByAHostRestartedInResumeMode) {
  TempDir dir;
  constexpr int kRows = 2000;
  write_file(dir / "in.jsonl", rows(kRows));
  const std::string checkpoints = dir / "ckpt";
  const std::string output = dir / "out";
  {
    ChildProcess host(copy_host(checkpoints, dir / "in.jsonl", output));
    ASSERT_TRUE(host.wait_for_line("RIVUL_HOST_CLOSING", 60s));
    host.signal(SIGKILL);
    host.wait_exit(10s);
    EXPECT_TRUE(host.wait_for_line("RIVUL_HOST_DONE rc=0", 0s));
  }
  expect_each_row_once(published(output), kRows);

  ChildProcess again(copy_host(checkpoints, dir / "in.jsonl", output));
  EXPECT_EQ(again.wait_exit(60s), 0);
  EXPECT_TRUE(again.wait_for_line("RIVUL_HOST_SUBMITTED jobs=1", 0s));
  EXPECT_TRUE(again.wait_for_line("RIVUL_HOST_DONE rc=0", 0s));
  EXPECT_TRUE(again.wait_for_line("job_id=1 finished in its last run in " + checkpoints, 0s));
  expect_each_row_once(published(output), kRows);

  ChildProcess fresh(copy_host(checkpoints, dir / "in.jsonl", output, true));
  EXPECT_EQ(fresh.wait_exit(60s), 0);
  for (const auto& [row, times] : published(output)) EXPECT_EQ(times, 2) << row;
}

// A job that finished at parallelism 2, submitted again at parallelism 4
// over the same checkpoint directory: its plan changed, but its output is
// on record all the same, so it is refused (as a job killed mid-run is in
// the same situation) instead of publishing every row a second time.
TEST(EmbeddedHostProcess, AJobThatFinishedIsRefusedUnderAChangedPlan) {
  const CopyJob job(2000);
  {
    ChildProcess first(job.host(2));
    ASSERT_EQ(first.wait_exit(60s), 0);
  }
  expect_each_row_once(published(job.output), job.count);

  ChildProcess again(job.host(4));
  EXPECT_EQ(again.wait_exit(60s), 1);
  const auto refused = again.wait_for_line("RIVUL_HOST_EXEC_FAILED", 0s);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("refusing to run job 1 again from " + job.checkpoints +
                          ": it finished in its last run there (checkpoint "),
            std::string::npos)
      << *refused;
  EXPECT_NE(refused->find(" under a different job graph (fingerprint "), std::string::npos) << *refused;
  EXPECT_NE(refused->find("Use a new checkpoint directory, or start this job fresh (fresh_start)."),
            std::string::npos)
      << *refused;
  expect_each_row_once(published(job.output), job.count);
}

// A host killed once its job completed a checkpoint, and one subtask's
// snapshots taken out of the directory: started again, the job fails at
// its first attempt with the refusal of the missing snapshot, instead of
// restarting the whole job onto it until the restart budget is spent. For
// both backends that keep their snapshots in files.
TEST(EmbeddedHostProcess, ASnapshotMissingAtRestoreFailsTheJobAtItsFirstAttempt) {
  struct Case {
    std::string scheme;  // of a backend over the checkpoint directory; "" the default
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"", "refusing to restore subtask "},
      {"changelog+file://", "'changelog+file' restore requested but snapshot not found: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme.empty() ? "default backend" : c.scheme);
    CopyJob job{CopyJob::Held{}};
    const fs::path checkpoints = job.checkpoints;
    const std::string backend = c.scheme.empty() ? "" : c.scheme + job.checkpoints;
    {
      ChildProcess first(job.host(2, backend));
      ASSERT_TRUE(job.feed_until_checkpoint(120s));
      first.signal(SIGKILL);
      first.wait_exit(10s);
    }
    ASSERT_FALSE(fs::exists(checkpoints / "_jobs" / "1" / "FINISHED")) << "the job ended before the kill";
    ASSERT_GT(fs::remove_all(checkpoints / "v1" / "0"), 0u);
    job.input_to_file();

    ChildProcess again(job.host(2, backend), {"RIVUL_RESTORE_VERIFY_RETRY_MS=0"});
    EXPECT_EQ(again.wait_exit(120s), 1);
    const auto done = again.wait_for_line("RIVUL_HOST_DONE rc=", 0s);
    ASSERT_TRUE(done);
    EXPECT_NE(done->find(c.refusal), std::string::npos) << *done;
    EXPECT_EQ(again.count_lines("-> whole-job restart"), 0u);
  }
}

// A second host on a checkpoint directory that a running host holds is
// refused at once, naming the holder; once the holder is killed, a host
// started on the directory takes it and resumes, publishing each row once.
TEST(EmbeddedHostProcess, ASecondHostOnACheckpointDirectoryInUseIsRefused) {
  CopyJob job{CopyJob::Held{}};
  {
    ChildProcess first(job.host(2));
    ASSERT_TRUE(first.wait_for_line("RIVUL_HOST_SUBMITTED jobs=1", 60s));
    ASSERT_TRUE(job.feed_until_checkpoint(60s));
    ChildProcess second(job.host(2));
    EXPECT_EQ(second.wait_exit(60s), 1);
    const auto refused = second.wait_for_line("RIVUL_HOST_EXEC_FAILED", 0s);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("checkpoint directory " + job.checkpoints + " is in use by process " +
                            std::to_string(first.pid()) + ":"),
              std::string::npos)
        << *refused;
    ASSERT_FALSE(first.wait_for_line("RIVUL_HOST_DONE", 0s)) << "the first host ended before the second started";
    first.signal(SIGKILL);
    first.wait_exit(10s);
  }
  job.input_to_file();
  ChildProcess again(job.host(2));
  EXPECT_EQ(again.wait_exit(120s), 0);
  EXPECT_TRUE(again.wait_for_line("resuming from checkpoint", 0s));
  expect_each_row_once(published(job.output), job.count);
}

// A host stopped with SIGSTOP for longer than any heartbeat or lease while
// its job runs, then continued: its coordinator and worker stood still
// together, so neither gives the other up, and the job finishes in its first
// run with every row once.
TEST(EmbeddedHostProcess, AHostStoppedAndContinuedFinishesItsJobWithoutARestart) {
  CopyJob job{CopyJob::Held{}};
  ChildProcess host(job.host(2));
  ASSERT_TRUE(host.wait_for_line("RIVUL_HOST_SUBMITTED jobs=1", 60s));
  ASSERT_TRUE(job.feed_until_checkpoint(60s));
  ASSERT_TRUE(host.suspend());
  std::this_thread::sleep_for(5s);
  host.signal(SIGCONT);
  job.end_input();
  EXPECT_EQ(host.wait_exit(120s), 0);
  EXPECT_EQ(host.count_lines("lease expired"), 0u);
  EXPECT_EQ(host.count_lines("worker re-registered"), 0u);
  EXPECT_EQ(host.count_lines("resuming from checkpoint"), 0u);
  expect_each_row_once(published(job.output), job.count);
}

// The checkpoint directory on a tmpfs of 512 KiB, filled up once the job's
// first checkpoint completed: the job fails at once (a final checkpoint
// alone would wait 30 s for its id), naming the full directory. Run again
// with room, it resumes from its last completed checkpoint, and no row is
// published twice.
TEST(EmbeddedHostProcess, AFullCheckpointDirectoryFailsTheJobAtOnceAndALaterRunWithRoomResumes) {
  CopyJob job{CopyJob::Held{}};
  ChildProcess host(ChildProgram{RIVUL_EMBEDDED_HOST_FILE, {RIVUL_EMBEDDED_HOST_FILE, "full", job.checkpoints,
                                                            job.input, job.output, "512"}});
  // The tmpfs, and its checkpoints, are the host's own: it tells when the job failed.
  const bool fed = job.feed_until(
      [&] {
        return host.wait_for_line("RIVUL_HOST_FAILED_AFTER_MS ", 0s) || host.wait_for_line("RIVUL_HOST_NO_TMPFS", 0s) ||
               host.wait_for_line("RIVUL_HOST_NOT_FILLED", 0s);
      },
      120s);
  if (const auto no_tmpfs = host.wait_for_line("RIVUL_HOST_NO_TMPFS", 0s)) {
    EXPECT_EQ(host.wait_exit(60s), 3);
    GTEST_SKIP() << "no tmpfs to fill: " << *no_tmpfs;
  }
  ASSERT_TRUE(fed);
  ASSERT_TRUE(host.wait_for_line("RIVUL_HOST_ROOM", 60s));
  job.input_to_file();
  ASSERT_TRUE(host.send_line("resume"));
  EXPECT_EQ(host.wait_exit(120s), 0);
  EXPECT_TRUE(host.wait_for_line("RIVUL_HOST_FILLED No space left on device", 0s));
  const auto failed = host.wait_for_line("RIVUL_HOST_FAILED_AFTER_MS ", 0s);
  ASSERT_TRUE(failed);
  EXPECT_LT(std::stol(failed->substr(27)), 10000) << *failed;
  EXPECT_NE(failed->find(" rc=1"), std::string::npos) << *failed;
  const auto first = host.wait_for_line("RIVUL_HOST_DONE rc=", 0s);
  ASSERT_TRUE(first);
  EXPECT_NE(first->find("checkpoint directory " + job.checkpoints + " is full: checkpoint id "), std::string::npos)
      << *first;
  EXPECT_TRUE(host.wait_for_line("job_id=1 resuming from checkpoint ", 0s));
  EXPECT_TRUE(host.wait_for_line("RIVUL_HOST_DONE rc=0", 0s));
  expect_each_row_once(published(job.output), job.count);
}

// Twenty engines opened and closed while their job runs, one after the
// other: the close cancels the job, and none waits for a task thread that
// has ended.
TEST(EmbeddedHostProcess, EveryCloseOfAnEngineWithARunningJobIsQuick) {
  TempDir dir;
  write_file(dir / "in.jsonl", rows(200000));
  ChildProcess host(ChildProgram{RIVUL_EMBEDDED_HOST_FILE,
                                 {RIVUL_EMBEDDED_HOST_FILE, "cycles", "20", dir / "in.jsonl", dir.path().string()}});
  EXPECT_EQ(host.wait_exit(120s), 0);
  std::vector<long> closes;
  for (const auto& line : host.lines())
    if (line.rfind("RIVUL_HOST_CLOSE_MS ", 0) == 0) closes.push_back(std::stol(line.substr(20)));
  ASSERT_EQ(closes.size(), 20u);
  // A lost wake-up sleeps out the worker's whole five-second wait for its
  // task threads; anything shorter is the machine's load, not that fault.
  for (std::size_t i = 0; i < closes.size(); ++i) {
    EXPECT_LT(closes[i], 4500) << "close " << i << " took " << closes[i] << " ms";
    // The close found the job running: it had not copied every row.
    const std::string copied = read_file(dir / ("run-" + std::to_string(i) + ".jsonl"));
    EXPECT_LT(std::count(copied.begin(), copied.end(), '\n'), 200000) << "run " << i;
  }
}

// A host in C runs EXPLAIN through rivul_exec and reads the plans on its
// own standard output, before rivul_exec returns; none of it goes to
// standard error or waits in the handle for a call that never reads it.
TEST(EmbeddedHostProcess, ExplainWritesItsPlansToTheHostsStandardOutput) {
  TempDir dir;
  write_file(dir / "in.jsonl", rows(3));
  write_file(dir / "script.sql",
             "CREATE TABLE src (k BIGINT, v BIGINT) WITH (connector = 'file', format = 'json', path = '" +
                 (dir / "in.jsonl") + "');\n"
                 "CREATE TABLE dst (k BIGINT, v BIGINT) WITH (connector = 'blackhole');\n"
                 "EXPLAIN INSERT INTO dst SELECT k, v FROM src WHERE v > 10;\n"
                 "EXPLAIN SELECT k FROM src;\n");
  ChildProcess host(ChildProgram{"/bin/sh",
                                 {"/bin/sh", "-c", "exec \"$0\" exec \"$1\" >\"$2\" 2>\"$3\"",
                                  RIVUL_EMBEDDED_HOST_FILE, dir / "script.sql", dir / "stdout", dir / "stderr"}});
  EXPECT_EQ(host.wait_exit(60s), 0);
  const std::string out = read_file(dir / "stdout");
  const std::size_t insert_plan = out.find("Sink  [k BIGINT, v BIGINT]  (rows=");
  const std::size_t filter = out.find("    Filter  [k BIGINT, v BIGINT]");
  const std::size_t report = out.find("replay determinism: deterministic\n");
  const std::size_t select_plan = out.find("Project  [k BIGINT]  (rows=");
  const std::size_t done = out.find("RIVUL_HOST_SUBMITTED jobs=0");
  EXPECT_NE(insert_plan, std::string::npos) << out;
  EXPECT_LT(insert_plan, filter);
  EXPECT_LT(filter, report);
  EXPECT_LT(report, select_plan);
  EXPECT_LT(select_plan, done);
  EXPECT_EQ(read_file(dir / "stderr").find("rows="), std::string::npos);
}

}  // namespace
}  // namespace rivul::testing
