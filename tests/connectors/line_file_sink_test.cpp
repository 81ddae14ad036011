// The line file sinks, built by kind name and run on the local executor: one
// file per subtask, the three write modes, and failures of the disk that
// fail the job naming the file instead of leaving a short one behind.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"

namespace rivul {
namespace {

using testing::error_of;
using testing::errors_of;
using testing::LineJob;
using testing::names_in;
using testing::Params;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

std::uint64_t text_key(const std::string& s) { return std::hash<std::string>{}(s); }

class LineFileSinks : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_line_kinds();
    write_file(dir_ / "in.txt", "one\ntwo\nthree\n");
  }

  // file_text_source of in.txt (one line per produce call, `allowed` calls
  // at first) into `kind` at parallelism 1.
  LineJob<std::string> text_job(const std::string& kind, Params params,
                                std::uint64_t allowed = testing::PacedSource<std::string>::kUnlimited) {
    return LineJob<std::string>(
        testing::source_by_kind<std::string>("file_text_source", {{"path", dir_ / "in.txt"}, {"batch_size", "1"}}),
        {testing::sink_by_kind<std::string>(kind, std::move(params))}, text_key, allowed);
  }

  // Takes the job by value because its dag moves into the executor: one job serves one run.
  std::vector<std::string> run(LineJob<std::string> job, JobConfig config = {}) {
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.run();
    return errors_of(executor);
  }

  TempDir dir_;
};

// With parallelism 3 and one path, a sink adds its own index to the name, giving out.jsonl.0 to
// out.jsonl.2 and no plain out.jsonl. Without the suffix the subtasks would write over each other.
TEST_F(LineFileSinks, EachSubtaskWritesItsOwnFileAboveParallelismOne) {
  std::string input;
  // Enough distinct ids that hashing them leaves none of the three files empty, which is checked
  // below.
  for (int i = 0; i < 30; ++i) input += "{\"id\":" + std::to_string(i) + "}\n";
  write_file(dir_ / "rows.jsonl", input);
  std::vector<std::shared_ptr<Sink<sql::Row>>> sinks;
  for (std::uint32_t i = 0; i < 3; ++i) {
    sinks.push_back(testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", dir_ / "out.jsonl"}}, i, 3));
  }
  LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "rows.jsonl"}}),
                        std::move(sinks), [](const sql::Row& row) { return std::hash<std::string>{}(
                                                                        row.find("id")->second.serialize(0)); });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  // The streamed message is evaluated only when the check fails, so an empty list is not asked for
  // its front.
  ASSERT_TRUE(errors_of(executor).empty()) << errors_of(executor).front();
  EXPECT_EQ(names_in(dir_.path()), (Names{"in.txt", "out.jsonl.0", "out.jsonl.1", "out.jsonl.2", "rows.jsonl"}));
  std::vector<std::string> lines;
  for (int i = 0; i < 3; ++i) {
    const std::string part = read_file(dir_ / ("out.jsonl." + std::to_string(i)));
    EXPECT_FALSE(part.empty());
    // Walks a file line by line: nl is set in the body and then moves b past that newline. This
    // relies on the last line ending in a newline, as the sink writes it.
    for (std::size_t b = 0, nl; b < part.size(); b = nl + 1) {
      nl = part.find('\n', b);
      lines.push_back(part.substr(b, nl - b) + "\n");
    }
  }
  // Which file a row lands in depends on its hash, so both sides are sorted as text before
  // comparing. Sorting keeps duplicates, so a row written twice fails the test as surely as a lost
  // one.
  std::sort(lines.begin(), lines.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) expected.push_back("{\"id\":" + std::to_string(i) + "}\n");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(LineFileSinks, TruncateAndAppendAtAFreshStartAndOnARestore) {
  struct Case {
    const char* name;
    Params params;
    // 0 stands for a fresh start; another value marks the run as restored from that checkpoint.
    std::uint64_t restored_from;
    // Empty means that no file exists before the run.
    std::string before;
    std::string after;
  };
  const std::string out = dir_ / "out.txt";
  // A restored run appends even in the default mode, since the file may hold output from before
  // the checkpoint that truncating would lose. The append value is matched exactly: TRUE leaves
  // the sink truncating.
  const std::vector<Case> cases = {
      {"truncate, fresh", {{"path", out}}, 0, "old\n", "one\ntwo\nthree\n"},
      {"truncate, restored: appends", {{"path", out}}, 4, "old\n", "old\none\ntwo\nthree\n"},
      {"append", {{"path", out}, {"append", "true"}}, 0, "old\n", "old\none\ntwo\nthree\n"},
      {"an append of TRUE is no append", {{"path", out}, {"append", "TRUE"}}, 0, "old\n", "one\ntwo\nthree\n"},
      {"a missing file is created", {{"path", out}, {"append", "true"}}, 0, "", "one\ntwo\nthree\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    if (!c.before.empty()) write_file(out, c.before);
    JobConfig config;
    // The id alone tells the sink of the restore; no snapshot or state backend is set.
    config.restore_from_checkpoint_id = c.restored_from;
    EXPECT_EQ(run(text_job("file_text_sink", c.params), std::move(config)), Names{});
    EXPECT_EQ(read_file(out), c.after);
  }
}

TEST_F(LineFileSinks, AStringHoldingALineFeedIsWrittenAsItIs) {
  const std::string out = dir_ / "out.txt";
  // The source parts its text at the commas into three records: a\nb, an empty one and c. The sink
  // adds one newline to each and escapes nothing, so the file has four lines and a reader could
  // not tell where the records began.
  LineJob<std::string> job(testing::source_by_kind<std::string>("string_lines_source", {{"lines", "a\nb,,c"}}),
                           {testing::sink_by_kind<std::string>("file_text_sink", {{"path", out}})}, text_key);
  EXPECT_EQ(run(std::move(job)), Names{});
  EXPECT_EQ(read_file(out), "a\nb\n\nc\n");
}

TEST_F(LineFileSinks, OverwriteReplacesTheTargetWholeAtTheEndOnly) {
  write_file(dir_ / "rows.jsonl", "{\"a\":1}\n{\"a\":2}\n");
  const std::string target = dir_ / "out.jsonl";
  // The sink writes here and swaps the file in for the target at a clean end.
  const std::string staging = target + ".staging";
  // Builds a new source and sink on each call; allowed limits the produce calls, which read one
  // line each.
  auto job = [&](std::uint64_t allowed) {
    return LineJob<sql::Row>(
        testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "rows.jsonl"}, {"batch_size", "1"}}),
        {testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", target}, {"write_mode", "overwrite"}})},
        [](const sql::Row&) { return std::uint64_t{0}; }, allowed);
  };
  write_file(target, "old\n");

  // Running, then cancelled: the target keeps its content.
  {
    // One call is allowed, so the first row goes out and the second call is held: the job is still
    // unfinished when the target is read.
    LineJob<sql::Row> running = job(1);
    LocalExecutor executor(std::move(running.dag), JobConfig{});
    executor.start();
    ASSERT_TRUE(running.source->wait_entered(2));
    EXPECT_EQ(read_file(target), "old\n");
    // The sink stage opens on a thread of its own, maybe after the source began.
    EXPECT_TRUE(testing::wait_until([&] { return std::filesystem::exists(staging); }, std::chrono::seconds(20)));
    // A cancelled run does not reach the swap. Its staging file stays on disk, and the next block
    // shows that a fresh run starts it over: two rows come out, with nothing carried over.
    executor.cancel();
    executor.await_termination();
    EXPECT_EQ(read_file(target), "old\n");
    EXPECT_TRUE(std::filesystem::exists(staging));
  }
  // Run to the end: replaced whole, durably, and no staging file is left.
  {
    testing::FsyncLog log;
    LineJob<sql::Row> whole = job(testing::PacedSource<sql::Row>::kUnlimited);
    LocalExecutor executor(std::move(whole.dag), JobConfig{});
    executor.run();
    ASSERT_TRUE(errors_of(executor).empty()) << errors_of(executor).front();
    EXPECT_EQ(read_file(target), "{\"a\":1}\n{\"a\":2}\n");
    EXPECT_FALSE(std::filesystem::exists(staging));
    // Resolves links in the temporary directory's path, so that the prefix test compares real
    // names. Flushes of files elsewhere are left out.
    const std::string base = std::filesystem::canonical(dir_.path()).string();
    std::vector<std::string> flushed;
    for (const auto& p : log.paths()) {
      if (p.starts_with(base)) flushed.push_back(p);
    }
    // The order is the guarantee: the staging file's data is flushed first, so the target's name
    // cannot come to stand for content that is not on disk. The flush of the directory then makes
    // the swap itself last through a crash.
    EXPECT_EQ(flushed, (std::vector<std::string>{base + "/out.jsonl.staging", base}));
  }
}

TEST_F(LineFileSinks, ARestoredOverwriteGoesOnFromItsStagingOrACopyOfTheTarget) {
  const std::string target = dir_ / "out.txt";
  const std::string staging = target + ".staging";
  write_file(dir_ / "rows.jsonl", "{\"a\":1}\n");
  // Each call is a run restored from checkpoint 3 that adds the single row {"a":1}.
  auto restored_row_job = [&](const std::string& path) {
    JobConfig config;
    config.restore_from_checkpoint_id = 3;
    LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "rows.jsonl"}}),
                          {testing::sink_by_kind<sql::Row>("file_json_sink",
                                                           {{"path", path}, {"write_mode", "overwrite"}})},
                          [](const sql::Row&) { return std::uint64_t{0}; });
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.run();
    return errors_of(executor);
  };
  write_file(target, "old\n");
  write_file(staging, "staged\n");
  // Both files exist, and the staging file wins: old is dropped and the row goes after staged.
  EXPECT_EQ(restored_row_job(target), Names{});
  EXPECT_EQ(read_file(target), "staged\n{\"a\":1}\n");
  // The run before used up the staging file, so this one starts from a copy of the target and adds
  // the row again.
  EXPECT_EQ(restored_row_job(target), Names{});
  EXPECT_EQ(read_file(target), "staged\n{\"a\":1}\n{\"a\":1}\n");

  // A target that cannot be copied fails the open.
  const std::string dir_target = dir_ / "a_dir";
  // A target that exists but is no regular file, so the copy fails.
  std::filesystem::create_directory(dir_target);
  const Names errors = restored_row_job(dir_target);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("file_json_sink/sub0: FileSink: cannot copy " + dir_target + " to " + dir_target +
                                    ".staging: "))
      << errors[0];
  // The failed copy must leave no staging file, or a later restore would take it for the job's
  // earlier output.
  EXPECT_FALSE(std::filesystem::exists(dir_target + ".staging"));
}

TEST_F(LineFileSinks, AFullDiskOrAFailingCloseFailsTheJobNamingTheFile) {
  const std::string out = dir_ / "out.txt";
  {
    SCOPED_TRACE("a full disk");
    // Writes to /dev/full fail on Linux with no space left. At parallelism 1 the path is used
    // without a suffix, so the device itself is opened.
    EXPECT_EQ(run(text_job("file_text_sink", {{"path", "/dev/full"}})),
              (Names{"file_text_sink/sub0: FileSink: failed to write /dev/full: No space left on device"}));
  }
  {
    SCOPED_TRACE("a close that reports a deferred write error");
    // Makes closing out.txt report an error until the end of this block. The system may report a
    // failed write as late as the close, so a sink that ignored the result could end well with a
    // short file.
    testing::CloseFailure failure("out.txt");
    EXPECT_EQ(run(text_job("file_text_sink", {{"path", out}})),
              (Names{"file_text_sink/sub0: FileSink: failed to close " + out + ": Input/output error"}));
  }
  {
    SCOPED_TRACE("overwrite: a staging file whose close failed is never published");
    write_file(dir_ / "rows.jsonl", "{\"a\":1}\n");
    write_file(dir_ / "target.jsonl", "old\n");
    testing::CloseFailure failure("target.jsonl.staging");
    LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("file_json_source", {{"path", dir_ / "rows.jsonl"}}),
                          {testing::sink_by_kind<sql::Row>(
                              "file_json_sink", {{"path", dir_ / "target.jsonl"}, {"write_mode", "overwrite"}})},
                          [](const sql::Row&) { return std::uint64_t{0}; });
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    EXPECT_EQ(errors_of(executor), (Names{"file_json_sink/sub0: FileSink: failed to close " + (dir_ / "target.jsonl") +
                                          ".staging: Input/output error"}));
    // The swap comes after the close, so a failed close leaves the old content in place.
    EXPECT_EQ(read_file(dir_ / "target.jsonl"), "old\n");
  }
  {
    // A missing directory is made; a file in its place is the system's reason.
    SCOPED_TRACE("a file where the directory should be");
    write_file(dir_ / "no", "x");
    const std::string missing = dir_ / "no/out.txt";
    EXPECT_EQ(run(text_job("file_text_sink", {{"path", missing}})),
              (Names{"file_text_sink/sub0: FileSink: cannot open " + missing + ": Not a directory"}));
  }
}

TEST_F(LineFileSinks, TheBuildRefusesParametersThatCannotWork) {
  const std::string out = dir_ / "out.jsonl";
  struct Case {
    const char* kind;
    Params params;
    std::uint32_t parallelism;
    std::string error;
  };
  // The conflict of append and overwrite is reported under FileSink, without the kind in front,
  // unlike the other messages.
  const std::vector<Case> cases = {
      {"file_text_sink", {}, 1, "file_text_sink: 'path' param is required"},
      {"file_json_sink", {{"path", ""}}, 1, "file_json_sink: 'path' param is required"},
      {"file_json_sink",
       {{"path", out}, {"write_mode", "overwrite"}},
       2,
       "file_json_sink: write_mode=overwrite requires parallelism 1 (a single output file is swapped atomically); set "
       "the maintenance job parallelism to 1"},
      {"file_json_sink",
       {{"path", out}, {"write_mode", "overwrite"}, {"append", "true"}},
       1,
       "FileSink: append and overwrite are mutually exclusive"},
      {"file_json_sink",
       {{"path", out}, {"json_non_finite", "STRING"}},
       1,
       "file_json_sink: json_non_finite='STRING' is not one of 'null', 'string'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of([&] {
                if (std::string(c.kind) == "file_text_sink") {
                  testing::sink_by_kind<std::string>(c.kind, c.params, 0, c.parallelism);
                } else {
                  testing::sink_by_kind<sql::Row>(c.kind, c.params, 0, c.parallelism);
                }
              }),
              c.error);
  }
  // Other write modes are no overwrite: the file is written at once.
  for (const char* mode : {"Overwrite", "append"}) {
    SCOPED_TRACE(mode);
    auto sink = testing::sink_by_kind<sql::Row>("file_json_sink", {{"path", out}, {"write_mode", mode}});
    // Opened by hand, without a job: a file under its final name right after the open, with no
    // staging file beside it, tells that the mode was not taken as overwrite.
    sink->open();
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_FALSE(std::filesystem::exists(out + ".staging"));
    sink->close();
    // Otherwise the second mode would pass its check on the first one's file.
    std::filesystem::remove(out);
  }
}

}  // namespace
}  // namespace rivul
