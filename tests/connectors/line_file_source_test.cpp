// The line file sources, built by kind name and run on the local executor:
// how lines become records and batches, where a checkpoint leaves the read
// position and where a restore goes on, and every way reading can fail.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/temp_dir.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "state/file_state_backend.h"

namespace rivul {
namespace {

using testing::Acks;
using testing::error_of;
using testing::errors_of;
using testing::LineJob;
using testing::Params;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_file;
using Seen = std::vector<std::string>;

// A record of more than 16 bytes is shown by its length, which keeps the million-byte line out of
// expectations and failure messages.
std::string show_text(const std::string& s) { return s.size() > 16 ? "<" + std::to_string(s.size()) + " bytes>" : s; }

std::uint64_t source_text_key(const std::string& s) { return std::hash<std::string>{}(s); }

// What one run leaves: the sink's record, with an entry such as d:a|b for a batch and wmax at the
// end of input, and the errors of the job.
struct TextRun {
  Seen seen;
  std::vector<std::string> errors;
};

// One file_text_source subtask into a recording sink.
TextRun run_text_source(Params params, JobConfig config = {}) {
  auto sink = std::make_shared<RecordingSink<std::string>>(show_text);
  LineJob<std::string> job(testing::source_by_kind<std::string>("file_text_source", std::move(params)), {sink},
                           source_text_key);
  LocalExecutor executor(std::move(job.dag), std::move(config));
  executor.run();
  return {sink->seen(), errors_of(executor)};
}

class LineFileSources : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_line_kinds(); }
  TempDir dir_;
};

TEST_F(LineFileSources, EveryLineIsOneRecordInBatchesOfTheBatchSize) {
  const std::string long_line(1'000'000, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::string batch_size;  // empty: absent
    Seen seen;
  };
  // The entry d:a| is one batch of a and an empty record. A long last line without a newline comes
  // in a batch of its own even at batch size 8, after the lines before it. The NUL case passes
  // lengths to std::string, since a plain literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"an empty file", "", "", {"wmax"}},
      {"an empty line between two", "a\n\nb\n", "2", {"d:a|", "d:b", "wmax"}},
      {"a carriage return stays, a last line without newline counts", "x\r\ny", "", {"d:x\r|y", "wmax"}},
      {"five lines by two", "1\n2\n3\n4\n5\n", "2", {"d:1|2", "d:3|4", "d:5", "wmax"}},
      {"a line longer than the read buffer", long_line + "\nz\n", "1", {"d:<1000000 bytes>", "d:z", "wmax"}},
      {"a long last line without newline ends the batch before it", "a\nb\n" + long_line, "8",
       {"d:a|b", "d:<1000000 bytes>", "wmax"}},
      {"NUL is a line byte", std::string("a\0b\n", 4), "", {std::string("d:a\0b", 5), "wmax"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir_ / "in.txt", c.content);
    Params params{{"path", dir_ / "in.txt"}};
    // Left out, the default applies, which holds at least the two lines of the carriage return
    // case.
    if (!c.batch_size.empty()) params["batch_size"] = c.batch_size;
    const TextRun run = run_text_source(params);
    EXPECT_TRUE(run.errors.empty()) << run.errors.front();
    EXPECT_EQ(run.seen, c.seen);
  }

}

// A checkpoint after the first batch of "ab\ncd\nef\n" at batch size 2, then
// a restore from it.
class RestoredTextSource : public LineFileSources {
 protected:
  // Runs to the end with checkpoint 1 after produce call `after`; what the
  // source saved for it.
  std::int64_t checkpoint_after(std::uint64_t after, const std::string& content) {
    write_file(dir_ / "in.txt", content);
    auto sink = std::make_shared<RecordingSink<std::string>>(show_text);
    // One call fewer than after is allowed, so call number after is entered and then held. For
    // after = 1 nothing is allowed: the barrier is injected while the first call waits, and takes
    // effect once that call has read its two lines.
    LineJob<std::string> job(
        testing::source_by_kind<std::string>("file_text_source", {{"path", dir_ / "in.txt"}, {"batch_size", "2"}}),
        {sink}, source_text_key, after - 1);
    source_op_ = job.source->id();
    auto inject = job.injectors().front();
    Acks acks;
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(dir_.path() / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    // The order matters: wait until the call is held, inject, then allow. A source running free
    // could reach the end of the file before the barrier came.
    EXPECT_TRUE(job.source->wait_entered(after));
    inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(testing::PacedSource<std::string>::kUnlimited);
    EXPECT_TRUE(acks.wait_for(1));
    executor.await_termination();
    EXPECT_TRUE(errors_of(executor).empty());

    // A second backend on the same directory reads what was stored on disk, not what the running
    // job held in memory.
    FileBackedStateBackend backend(dir_.path() / "state");
    backend.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
    const auto saved = backend.get(source_op_, StateBackend::prefix_operator_key_("__file_source_offset__"));
    // The offset is kept as the eight raw bytes of an int64 and copied out with memcpy. Without a
    // saved value the result stays 0, which no test here expects.
    EXPECT_TRUE(saved && saved->size() == 8);
    std::int64_t offset = 0;
    if (saved) std::memcpy(&offset, saved->data(), 8);
    return offset;
  }

  // Reads in.txt as it is at the time of the call, so a test can change the file between
  // checkpoint and restore. State directory and checkpoint id must match those used in
  // checkpoint_after.
  TextRun restore() {
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(dir_.path() / "state");
    config.restore_snapshot = Snapshot{CheckpointId(1), {}};
    config.restore_from_checkpoint_id = 1;
    return run_text_source({{"path", dir_ / "in.txt"}, {"batch_size", "2"}}, std::move(config));
  }

  OperatorId source_op_{};
};

TEST_F(RestoredTextSource, GoesOnAfterTheLastLineReadBeforeTheBarrier) {
  // The first batch is ab and cd, 3 bytes each with their newline, so the offset is 6 and ef is
  // left for the restore.
  EXPECT_EQ(checkpoint_after(1, "ab\ncd\nef\n"), 6);
  EXPECT_EQ(restore().seen, (Seen{"d:ef", "wmax"}));
}

TEST_F(RestoredTextSource, AFileReadToItsEndIsSavedAsMinusOneAndRestoresToNothing) {
  // The last line has no newline: the offset would equal the file size.
  EXPECT_EQ(checkpoint_after(1, "ab\ncd"), -1);
  // Nothing but the end of input is sent: cd is not read again.
  EXPECT_EQ(restore().seen, (Seen{"wmax"}));
}

TEST_F(RestoredTextSource, AnOffsetPastTheEndOfTheFileFailsTheOpen) {
  EXPECT_EQ(checkpoint_after(1, "ab\ncd\nef\n"), 6);
  // Cuts the file to 3 bytes, below the saved offset of 6. Reading on from there would look like a
  // plain end of file, so the source has to refuse at the open.
  write_file(dir_ / "in.txt", "ab\n");
  EXPECT_EQ(restore().errors, (std::vector<std::string>{"file_text_source/sub0: FileSource: the restored offset 6 "
                                                        "lies past the end of " +
                                                        (dir_ / "in.txt") + " (3 bytes)"}));
}

TEST_F(LineFileSources, ReadFailuresFailTheSourceAndNeverEndItsInput) {
  // On Linux a directory opens for reading but fails at the first read, so it tests the read error
  // where the missing file tests the open.
  std::filesystem::create_directory(dir_.path() / "a_dir");
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a missing file", dir_ / "missing.txt",
       "FileSource: cannot open " + (dir_ / "missing.txt") + ": No such file or directory"},
      {"a read error", dir_ / "a_dir", "FileSource: cannot read " + (dir_ / "a_dir") + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TextRun run = run_text_source({{"path", c.path}});
    EXPECT_EQ(run.errors, (std::vector<std::string>{"file_text_source/sub0: " + c.error}));
    // No wmax either: a failed source must not look like one that reached its end, or the sink
    // would take partial input for the whole.
    EXPECT_EQ(run.seen, Seen{});
  }
}

TEST_F(LineFileSources, TheBuildRefusesParametersThatCannotWork) {
  write_file(dir_ / "in.txt", "a\n");
  struct Case {
    const char* kind;
    Params params;
    std::uint32_t parallelism;
    std::string error;
  };
  const std::string path = dir_ / "in.txt";
  // The twenty nines exceed the largest unsigned 64-bit value, 18446744073709551615, and are
  // refused rather than wrapped or clipped.
  const std::vector<Case> cases = {
      {"file_text_source", {}, 1, "file_text_source: 'path' param is required"},
      {"file_text_source", {{"path", ""}}, 1, "file_text_source: 'path' param is required"},
      {"file_text_source",
       {{"path", path}, {"batch_size", "0"}},
       1,
       "file_text_source: 'batch_size' must be a whole number of at least 1, got '0'"},
      {"file_text_source",
       {{"path", path}, {"batch_size", " -3"}},
       1,
       "file_text_source: 'batch_size' must be a whole number of at least 1, got ' -3'"},
      // Read whole: nothing before or after the digits, no exponent, within 64 bits.
      {"file_text_source",
       {{"path", path}, {"batch_size", "12x"}},
       1,
       "file_text_source: 'batch_size' must be a whole number of at least 1, got '12x'"},
      {"file_text_source",
       {{"path", path}, {"batch_size", "1e3"}},
       1,
       "file_text_source: 'batch_size' must be a whole number of at least 1, got '1e3'"},
      {"file_text_source",
       {{"path", path}, {"max_line_bytes", "99999999999999999999"}},
       1,
       "file_text_source: 'max_line_bytes' must be a whole number of at least 1, got '99999999999999999999'"},
      {"file_text_source",
       {{"path", path}},
       2,
       "file_text_source: reads its whole input in every subtask; run it at parallelism 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(error_of<std::runtime_error>([&] { testing::source_by_kind<std::string>(c.kind, c.params, 0, c.parallelism); }),
              c.error);
  }
}

}  // namespace
}  // namespace rivul
