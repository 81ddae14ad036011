// The rolling Parquet sink: parts finished at every barrier and at the end,
// named by subtask, run and sequence; the stale parts a start clears; how
// parts are published on file systems of each kind; what is flushed.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "connectors/parquet_rolling_sink.h"
#include "runtime/base/runtime_context.h"
#include "sql/rows/row_text_format.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/parquet_files.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using testing::show_row;
using testing::no_key;

using testing::Acks;
using testing::counting;
using testing::errors_of;
using testing::LineJob;
using testing::names_in;
using testing::Params;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_parquet;
using Seen = std::vector<std::string>;
using Names = std::vector<std::string>;



// Eighteen lowercase hex digits, the form the sink's own run tokens have, so names built from it
// count as parts of an earlier run.
const std::string kToken(18, 'a');

// Some tests here run the sink inside a job with rows_barrier_rows_close; others call its open,
// on_data and on_barrier directly, to look at the directory between steps.
class ParquetRollingSinks : public ::testing::Test {
 protected:
  void SetUp() override { testing::register_line_kinds(); }

  // parquet_row_source over two batches of two rows into parquet_row_sink,
  // with a barrier between the batches.
  std::vector<std::string> rows_barrier_rows_close(const std::string& out) {
    write_parquet(dir_ / "in.parquet", {{"a", columnar::int64(), counting(1, 4)}}, 2);
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("parquet_row_source",
                                          {{"path", dir_ / "in.parquet"}, {"schema_columns", "a:i64"}}),
        {testing::sink_by_kind<sql::Row>("parquet_row_sink", {{"path", out}, {"schema_columns", "a:i64"}})}, no_key,
        0);
    auto inject = job.injectors().front();
    Acks acks;
    JobConfig config;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    EXPECT_TRUE(job.source->wait_entered(1));
    // The source is held in its first step, so the barrier lands right after rows 1 and 2. Rows 3
    // and 4 follow it and go into the part finished at the end. No state backend is configured, as
    // this sink does not need one.
    inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
    EXPECT_TRUE(acks.wait_for(1));
    executor.await_termination();
    return errors_of(executor);
  }

  // Reads all the parts under a directory in one job. Each part's rows arrive as a batch of their
  // own, with a single "wmax" after the last, which shows how the rows were divided among the
  // parts.
  Seen read_back(const std::string& dir) {
    auto sink = std::make_shared<RecordingSink<sql::Row>>(show_row);
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("parquet_row_source", {{"prefix", dir}, {"schema_columns", "a:i64"}}),
        {sink}, no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
    return sink->seen();
  }

  TempDir dir_;
};

TEST_F(ParquetRollingSinks, EachBarrierAndTheEndFinishAPartOfOneRun) {
  const std::string out = dir_ / "out";
  // Trailing slashes in the path must make no difference: the parts are looked for under the plain
  // directory name.
  EXPECT_EQ(rows_barrier_rows_close(out + "//"), std::vector<std::string>{});
  const Names parts = names_in(out);
  ASSERT_EQ(parts.size(), 2u);
  // A part's name holds the subtask, a token of 18 lowercase hex digits and a six-digit sequence
  // number. The token is shared by the parts of one run, and the number tells them apart.
  const RE2 part(R"(sub0-([0-9a-f]{18})-(00000[01])\.parquet)");
  std::string first_token, first_number, second_token, second_number;
  ASSERT_TRUE(RE2::FullMatch(parts[0], part, &first_token, &first_number)) << parts[0];
  ASSERT_TRUE(RE2::FullMatch(parts[1], part, &second_token, &second_number)) << parts[1];
  EXPECT_EQ(first_token, second_token);
  EXPECT_EQ(first_number, "000000");
  EXPECT_EQ(second_number, "000001");
  EXPECT_EQ(read_back(out), (Seen{R"(d:{"a":1}|{"a":2})", R"(d:{"a":3}|{"a":4})", "wmax"}));

  // A second run starts again at 000000 under a new token, having cleared
  // the first run's parts.
  EXPECT_EQ(rows_barrier_rows_close(out), std::vector<std::string>{});
  const Names again = names_in(out);
  ASSERT_EQ(again.size(), 2u);
  std::string rerun_token;
  ASSERT_TRUE(RE2::FullMatch(again[0], part, &rerun_token, nullptr));
  EXPECT_NE(rerun_token, first_token);
}

TEST_F(ParquetRollingSinks, PartsAndTheirDirectoryAreFlushedUnlessTurnedOff) {
  for (const char* fsync : {"true", "false"}) {
    SCOPED_TRACE(std::string("RIVUL_STATE_FSYNC=") + fsync);
    const std::string out = dir_ / (std::string("out-") + fsync);
    // The setting is in place before the sink is built and the job run, and ends with this turn of
    // the loop. Each turn has its own directory, so neither sees the other's parts.
    testing::ScopedEnv env("RIVUL_STATE_FSYNC", fsync);
    testing::FsyncLog log;
    EXPECT_EQ(rows_barrier_rows_close(out), std::vector<std::string>{});
    const std::vector<std::string> flushed = log.paths();
    const Names parts = names_in(out);
    ASSERT_EQ(parts.size(), 2u);
    for (const std::string& name : parts) {
      // The flush is logged under the ".inprogress" name, so a part's contents are flushed before
      // it takes its final name, and exactly once.
      const bool file_flushed =
          std::count(flushed.begin(), flushed.end(), out + "/" + name + ".inprogress") == 1;
      EXPECT_EQ(file_flushed, std::string(fsync) == "true") << name;
    }
    // Two parts are published, one at the barrier and one at the end, and the directory is flushed
    // once for each.
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), out), std::string(fsync) == "true" ? 2 : 0);
  }
}

// Opens a sink built by kind on `dir` as subtask 0 of 2, freshly or restored.
void open_sink(const std::string& dir, bool restored) {
  auto sink = testing::sink_by_kind<std::int64_t>("parquet_int64_sink", {{"path", dir}}, 0, 2);
  RuntimeContext ctx;
  // A nonzero checkpoint id is what makes the start a restored one; 0 means a fresh start.
  ctx.restore_from_checkpoint_id = restored ? 3 : 0;
  sink->set_context(&ctx);
  sink->open();
  sink->close();
  // `ctx` is declared after `sink` and so is destroyed first. Clearing the pointer keeps the sink
  // from holding a dangling context in its destructor.
  sink->set_context(nullptr);
}

// The sink is subtask 0 of 2. It clears its own parts and those of subtasks 2 and 3, whose numbers
// no subtask of this run has, and leaves subtask 1's to subtask 1.
TEST_F(ParquetRollingSinks, AStartClearsOnlyTheStalePartsOfItsSubtask) {
  using Sink = ParquetRollingSink<std::int64_t>;
  // The cases below pick entries out of this list by index, so its order matters.
  const Names planted = {
      Sink::part_name(0, kToken, 0),
      Sink::part_name(0, kToken, 1) + ".inprogress",
      "sub0-" + kToken + "-000002.parquet",  // planted empty below
      Sink::part_name(1, kToken, 0),
      Sink::part_name(1, kToken, 1) + ".inprogress",
      Sink::part_name(2, kToken, 0),
      Sink::part_name(3, kToken, 0) + ".inprogress",
      "sub00-" + kToken + "-000000.parquet",
      "sub0-" + std::string(18, 'A') + "-000000.parquet",
      "sub0-" + std::string(17, 'a') + "-000000.parquet",
      "sub0-" + kToken + "-00000.parquet",
      "notes.txt",
  };
  // Names that come close to a part's but must survive each start: a subtask number with a leading
  // zero, a token in capitals, a token one digit short and a sequence number of five digits.
  const Names lookalikes_and_others = {
      "notes.txt",
      "sub0-" + kToken + "-00000.parquet",
      "sub0-" + std::string(17, 'a') + "-000000.parquet",
      "sub0-" + std::string(18, 'A') + "-000000.parquet",
      "sub00-" + kToken + "-000000.parquet",
  };
  struct Case {
    const char* name;
    bool restored;
    Names kept;
  };
  Names fresh_kept = lookalikes_and_others;
  // Entries 3 and 4 are subtask 1's finished and unfinished parts.
  fresh_kept.push_back(planted[3]);
  fresh_kept.push_back(planted[4]);
  Names restored_kept = fresh_kept;
  // After a restore the finished parts of subtasks 0 and 2 stay too, since they may hold rows from
  // before the checkpoint that will not be read again. Entries 1 and 6 go as unfinished and entry
  // 2 as empty.
  restored_kept.push_back(planted[0]);
  restored_kept.push_back(planted[5]);
  const std::vector<Case> cases = {
      {"a fresh start deletes every part of subtasks 0, 2 and 3", false, fresh_kept},
      {"a restored start deletes only unfinished and empty parts", true, restored_kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path dir = dir_.path() / c.name;
    std::filesystem::create_directories(dir);
    for (const std::string& name : planted) {
      // One byte is enough to make a part count as not empty. It is not valid Parquet, so the
      // cleanup has to work from names and sizes.
      testing::write_file(dir / name, name == planted[2] ? "" : "x");
    }
    open_sink(dir, c.restored);
    Names kept = c.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(dir), kept);
  }
}

// The local file system under another type name.
class NamedFileSystem final : public columnar::fs::FileSystem {
 public:
  explicit NamedFileSystem(std::string type) : type_(std::move(type)) {}
  // The one answer that differs from the local file system's; the other calls are passed on to it.
  // Any difference in how the sink publishes therefore comes from this name, and the results can
  // be inspected on disk.
  std::string type_name() const override { return type_; }
  columnar::Result<columnar::fs::FileInfo> GetFileInfo(const std::string& p) override { return local_.GetFileInfo(p); }
  columnar::Result<std::vector<columnar::fs::FileInfo>> GetFileInfo(const columnar::fs::FileSelector& s) override {
    return local_.GetFileInfo(s);
  }
  columnar::Status CreateDir(const std::string& p, bool r) override { return local_.CreateDir(p, r); }
  columnar::Status DeleteDir(const std::string& p) override { return local_.DeleteDir(p); }
  columnar::Status DeleteFile(const std::string& p) override { return local_.DeleteFile(p); }
  columnar::Status Move(const std::string& s, const std::string& d) override { return local_.Move(s, d); }
  columnar::Status CopyFile(const std::string& s, const std::string& d) override { return local_.CopyFile(s, d); }
  columnar::Result<std::shared_ptr<columnar::io::RandomAccessFile>> OpenInputFile(const std::string& p) override {
    return local_.OpenInputFile(p);
  }
  columnar::Result<std::shared_ptr<columnar::io::OutputStream>> OpenOutputStream(
      const std::string& p, const std::shared_ptr<const columnar::KeyValueMetadata>& m) override {
    return local_.OpenOutputStream(p, m);
  }

 private:
  std::string type_;
  columnar::fs::LocalFileSystem local_;
};

TEST_F(ParquetRollingSinks, EachKindOfFileSystemPublishesItsOwnWay) {
  struct Case {
    std::string type;
    bool in_progress_while_open;  // else the final name
    bool flushed;
  };
  // Under "s3" a part is written under its final name from the start, while the other three use
  // ".inprogress" and rename. Flushing is expected for "local" alone.
  const std::vector<Case> cases = {
      {"s3", false, false}, {"webhdfs", true, false}, {"gcs", true, false}, {"local", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string dir = dir_ / c.type;
    ParquetRollingSink<std::int64_t>::Options options;
    options.dir = dir;
    testing::FsyncLog log;
    // Both turns use the same directory. The second finds the part published by the first, and its
    // open() must clear it, or the count of one file after on_data would be two.
    for (const bool finish : {true, false}) {
      auto sink = std::make_unique<ParquetRollingSink<std::int64_t>>(
          [&] { return std::make_shared<NamedFileSystem>(c.type); }, options, int64_arrow_batcher(), "sink");
      sink->open();
      Batch<std::int64_t> batch;
      batch.emplace(std::int64_t{7});
      sink->on_data(batch);
      const Names open = names_in(dir);
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].ends_with(".inprogress"), c.in_progress_while_open) << open[0];
      if (finish) {
        sink->on_barrier(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
        const Names published = names_in(dir);
        // The barrier finishes the open part without starting another, so there is still one file,
        // now under its final name with sequence number 000000.
        ASSERT_EQ(published.size(), 1u);
        EXPECT_TRUE(published[0].ends_with("-000000.parquet")) << published[0];
        EXPECT_EQ(std::filesystem::file_size(dir + "/" + published[0]) > 0, true);
      } else {
        // Destroyed with a part open: the unfinished file goes, except
        // where it was written under its final name.
        sink.reset();
        EXPECT_EQ(names_in(dir).size(), c.type == "s3" ? 1u : 0u);
      }
    }
    const auto flushed = log.paths();
    // The log covers both turns, so it includes the publishing done at the barrier in the first.
    EXPECT_EQ(std::count(flushed.begin(), flushed.end(), dir) > 0, c.flushed);
  }
}

TEST_F(ParquetRollingSinks, PathsThatCannotWorkAreRefused) {
  // The inner handler checks the message and throws again, because EXPECT_THROW has to see the
  // exception itself to check its type.
  EXPECT_THROW(
      {
        try {
          (void)testing::sink_by_kind<std::string>("parquet_string_sink", {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "parquet_string_sink: 'path' param is required");
          throw;
        }
      },
      std::runtime_error);
  testing::write_file(dir_ / "a_file", "x");
  // Building the sink succeeds even though the path is a file; the disk is first looked at in
  // open().
  auto sink = testing::sink_by_kind<std::string>("parquet_string_sink", {{"path", dir_ / "a_file"}});
  try {
    sink->open();
    // Reached only if open() returns, so a missing exception fails the test instead of passing
    // unnoticed.
    ADD_FAILURE() << "open succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "ParquetRollingSink: " + (dir_ / "a_file") +
                                         " is a file, where this sink writes a directory of part files. It was most "
                                         "likely written by the single-file Parquet sink of an earlier release; move "
                                         "or delete it, or point the sink at another path.");
  }
}

}  // namespace
}  // namespace rivul
