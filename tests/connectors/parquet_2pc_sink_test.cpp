// The exactly-once Parquet sink on the local executor: each checkpoint's
// rows staged durably as one Parquet file and published once by its commit,
// an empty interval as a file without rows, and handles that name no staged
// file of the sink refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "sql/rows/row_text_format.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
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
using testing::error_of;
using testing::errors_of;
using testing::LineJob;
using testing::names_in;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_parquet;
using Names = std::vector<std::string>;
using Seen = std::vector<std::string>;
using Mode = CheckpointBarrier::Mode;



// The second argument is a count, not an upper bound: counting_ids(0, 10) gives 0 to 9. The result
// is ascending and without gaps, so comparing it with sorted ids shows a missing row as well as a
// repeated one.
std::vector<std::int64_t> counting_ids(std::int64_t first, std::int64_t n) {
  std::vector<std::int64_t> ids;
  for (std::int64_t i = 0; i < n; ++i) ids.push_back(first + i);
  return ids;
}

// Holds what the exactly-once tests share: an input file with a = 1 to 4 in batches of two, and an
// output directory under a temporary one. Tests drive the sink through a real job, then read its
// files back through a second one.
class ExactlyOnceParquetSink : public ::testing::Test {
 protected:
  // The kinds have to be registered before a test builds a source or sink by name. The sink's
  // directory is just named here, not created.
  void SetUp() override {
    testing::register_line_kinds();
    write_parquet(dir_ / "in.parquet", {{"a", columnar::int64(), counting(1, 4)}}, 2);
    out_ = dir_.path() / "out";
  }

  // Runs a whole job of its own over one file and returns what its sink saw: "d:" with the rows of
  // a batch joined by "|", then "wmax" at the end. A file without rows therefore gives "wmax"
  // alone. Errors of the job are reported as test failures, but the function still returns.
  Seen read_back(const std::filesystem::path& file) {
    auto sink = std::make_shared<RecordingSink<sql::Row>>(show_row);
    LineJob<sql::Row> job(testing::source_by_kind<sql::Row>(
                              "parquet_row_source", {{"path", file.string()}, {"schema_columns", "a:i64"}}),
                          {sink}, no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
    return sink->seen();
  }

  // Builds the state key under which subtask 0 keeps the handle of its staged file, so a test can
  // read or plant one. For checkpoint "1" the part before the operator prefix is added is
  // "_xo_pending_sub0_1". It has to match the sink's own naming, and it cannot reach another
  // subtask's handle.
  std::string key(const std::string& checkpoint) const {
    return StateBackend::prefix_operator_key_("_xo_pending_sub0_" + checkpoint);
  }

  TempDir dir_;
  std::filesystem::path out_;
};

TEST_F(ExactlyOnceParquetSink, CheckpointsStageDurablyAndCommitsPublishOnce) {
  // The last argument, 0, holds the source at its first batch until allow() is called, so the test
  // decides where the barriers fall.
  LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("parquet_row_source",
                                        {{"path", dir_ / "in.parquet"}, {"schema_columns", "a:i64"}}),
      {testing::sink_by_kind<sql::Row>("parquet_row_2pc_sink", {{"dir", out_.string()}, {"schema_columns", "a:i64"}})},
      no_key, 0);
  // The test keeps its own pointer to the sink because it calls on_commit itself. The injector is
  // likewise taken before the dag is moved into the executor.
  auto sink = job.sinks[0];
  auto inject = job.injectors().front();
  auto backend = std::make_shared<InMemoryStateBackend>();
  Acks acks;
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  // The log has to exist before the job starts, or the flushes made while staging would be missed.
  testing::FsyncLog log;
  LocalExecutor executor(std::move(job.dag), std::move(config));
  executor.start();
  // Checkpoints 1 and 2 both after the first batch: the second interval is empty.
  ASSERT_TRUE(job.source->wait_entered(1));
  // Both barriers are queued while the source is held in its first step. Once allow(1) lets that
  // step finish, rows 1 and 2 go out and the two barriers follow back to back.
  inject(CheckpointBarrier{1, false, Mode::Aligned});
  inject(CheckpointBarrier{2, false, Mode::Aligned});
  job.source->allow(1);
  ASSERT_TRUE(acks.wait_for(2));
  EXPECT_EQ(names_in(out_ / "staging"), (Names{"sub0-1.parquet", "sub0-2.parquet"}));
  const std::string staged1 = (out_ / "staging" / "sub0-1.parquet").string();
  // The handle in state is the staged file's path as plain bytes, which is what lets the test
  // plant one of its own further down.
  EXPECT_EQ(*backend->get(sink->id(), key("1")), testing::bytes_of(staged1));
  // The staged file and staging/ were flushed by the time the handle was acknowledged.
  std::vector<std::string> flushed = log.paths();
  // The flush is logged under the temporary name, so the contents were flushed before the file
  // became sub0-1.parquet.
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (out_ / "staging" / "sub0-pending.tmp").string()), flushed.end());
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (out_ / "staging").string()), flushed.end());
  // Nothing is published before a commit, so committed/ must not have been flushed yet. The same
  // search after the commits has to find it.
  EXPECT_EQ(std::find(flushed.begin(), flushed.end(), (out_ / "committed").string()), flushed.end());

  sink->on_commit(1);
  sink->on_commit(1);  // no handle left: nothing happens
  sink->on_commit(2);
  EXPECT_EQ(names_in(out_ / "committed"), (Names{"sub0-1.parquet", "sub0-2.parquet"}));
  EXPECT_EQ(names_in(out_ / "staging"), Names{});
  flushed = log.paths();
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (out_ / "committed").string()), flushed.end());
  // Rows 3 and 4 are in neither file: the source was allowed one batch and still holds the second.
  EXPECT_EQ(read_back(out_ / "committed" / "sub0-1.parquet"), (Seen{R"(d:{"a":1}|{"a":2})", "wmax"}));
  EXPECT_EQ(read_back(out_ / "committed" / "sub0-2.parquet"), (Seen{"wmax"}));

  // A handle planted in state that names a file outside staging/ is refused
  // and the file is left alone.
  testing::write_file(dir_ / "victim.parquet", "keep");
  backend->put(sink->id(), key("7"), (dir_ / "victim.parquet"));
  EXPECT_EQ(error_of<std::runtime_error>([&] { sink->on_commit(7); }),
            "[parquet_row_2pc_sink] handle '" + (dir_ / "victim.parquet") + "' is not a staged file of this sink");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "victim.parquet"));
  // A refused commit leaves its handle in state, just as it leaves the file on disk.
  EXPECT_TRUE(backend->get(sink->id(), key("7")));

  // The source is still waiting to be allowed its second batch, so the job is cancelled rather
  // than left to reach its end.
  executor.cancel();
  executor.await_termination();
}

// The two refusals come at different times. A missing directory throws while the sink is being
// built; a missing state backend shows up once the job runs, and is read from the executor's
// errors instead of caught.
TEST_F(ExactlyOnceParquetSink, WithoutAStateBackendItRefusesToOpenAndWithoutADirToBuild) {
  EXPECT_EQ(error_of<std::runtime_error>([&] { (void)testing::sink_by_kind<sql::Row>("parquet_row_2pc_sink", {}); }),
            "parquet_row_2pc_sink: 'dir' or 'path' is required");
  LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("parquet_row_source",
                                        {{"path", dir_ / "in.parquet"}, {"schema_columns", "a:i64"}}),
      {testing::sink_by_kind<sql::Row>("parquet_row_2pc_sink", {{"path", out_.string()}})}, no_key);
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  const auto errors = errors_of(executor);
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("[parquet_row_2pc_sink] exactly-once output needs a state backend"), std::string::npos)
      << errors[0];
}

TEST_F(ExactlyOnceParquetSink, AnIntervalOutgrowingTheMemoryBudgetFailsTheJobWithTheBudgetsError) {
  // 400 batches of 100 rows, no barrier: the in-memory file outgrows 256 KiB
  // while no single batch comes near it. The rolling sink, which holds no
  // interval in memory, runs the same job within the budget.
  write_parquet(dir_ / "big.parquet", {{"a", columnar::int64(), counting(0, 40000)}}, 100);
  for (const std::string kind : {"parquet_row_2pc_sink", "parquet_row_sink"}) {
    SCOPED_TRACE(kind);
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("parquet_row_source",
                                          {{"path", dir_ / "big.parquet"}, {"schema_columns", "a:i64"}}),
        {testing::sink_by_kind<sql::Row>(kind, {{"path", (out_ / kind).string()}, {"schema_columns", "a:i64"}})},
        no_key);
    JobConfig config;
    // The exactly-once sink would fail without a backend, and that error would hide the one about
    // memory. The rolling sink runs without one.
    if (kind == "parquet_row_2pc_sink") config.state_backend = std::make_shared<InMemoryStateBackend>();
    // The limit is 262,144 bytes. The 40,000 ids take 320,000 bytes at eight each, while a batch
    // of 100 takes 800.
    config.memory_limit_bytes = 256 * 1024;
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.run();
    const auto errors = errors_of(executor);
    if (kind == "parquet_row_sink") {
      EXPECT_EQ(errors, std::vector<std::string>{});
      continue;
    }
    // The queue in front of the sink may be the one refused once the sink holds the rest.
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("MEMORY_LIMIT_EXCEEDED budget=execution"), std::string::npos) << errors[0];
  }
}

// One parquet_row_source subtask reading 60 ids, five per batch, routed by
// id to two subtasks of parquet_row_2pc_sink or parquet_row_sink on
// file-backed state: checkpoints 1 and 2, then either commits and a run to
// the end, or a cancel before commit 2 and a restore from 2.
class ParquetSinksAcrossARestore : public ExactlyOnceParquetSink {
 protected:
  // Sixty ids at five per batch make twelve batches; the step numbers in run_with_checkpoints rely
  // on there being more than seven.
  static constexpr int kIds = 60;

  void SetUp() override {
    ExactlyOnceParquetSink::SetUp();
    write_parquet(dir_ / "ids.parquet", {{"id", columnar::int64(), counting(0, kIds)}}, 5);
  }

  // Two sink subtasks share out/parts and are told their index and the total of 2. The key depends
  // on the id alone, so a row reaches the same subtask in each run; comparing the runs file by
  // file needs that. A row without an id gets key 0.
  LineJob<sql::Row> job(const std::string& kind, const std::filesystem::path& out, std::uint64_t allowed) {
    std::vector<std::shared_ptr<Sink<sql::Row>>> sinks;
    for (std::uint32_t i = 0; i < 2; ++i) {
      sinks.push_back(testing::sink_by_kind<sql::Row>(
          kind, {{"path", (out / "parts").string()}, {"schema_columns", "id:i64"}}, i, 2));
    }
    return LineJob<sql::Row>(testing::source_by_kind<sql::Row>(
                                 "parquet_row_source", {{"path", dir_ / "ids.parquet"}, {"schema_columns", "id:i64"}}),
                             std::move(sinks),
                             [](const sql::Row& row) {
                               const auto it = row.find("id");
                               return it == row.end() ? 0 : std::uint64_t(it->second.as_int()) * 0x9E3779B97F4A7C15ull;
                             },
                             allowed);
  }

  // Checkpoint 1 covers ids 0 to 9 and checkpoint 2 covers ids 10 to 19. For id 1 the source is
  // held in step 2 when the barriers are injected; allow(3) finishes that step, the barrier
  // follows batch 2, and batch 3 already belongs to the next interval. The source then stops in
  // step 4, where the next turn expects it.
  void run_with_checkpoints(const std::string& kind, const std::filesystem::path& out, bool cancel_before_commit_2) {
    LineJob<sql::Row> j = job(kind, out, 1);
    auto injectors = j.injectors();
    Acks acks;
    JobConfig config;
    // State goes to files under `out`, so that restore_from_2 can find it through a new backend
    // object after this executor is gone.
    config.state_backend = std::make_shared<FileBackedStateBackend>(out / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(j.dag), std::move(config));
    executor.start();
    for (std::uint64_t id = 1; id <= 2; ++id) {
      ASSERT_TRUE(j.source->wait_entered(2 * id));
      for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, Mode::Aligned});
      j.source->allow(2 * id + 1);
      ASSERT_TRUE(acks.wait_for(id));
      // Waiting for the acknowledgement first matters: by then the files are staged and their
      // handles stored, so the commit has something to publish.
      if (id == 1 || !cancel_before_commit_2) {
        for (const auto& sink : j.sinks) sink->on_commit(id);
      }
    }
    if (cancel_before_commit_2) {
      // More rows pending past checkpoint 2 when the job is cancelled.
      j.source->allow(6);
      // Entering step 7 means batches 5 and 6 have left the source. Ids 20 to 29 are thus past
      // checkpoint 2 and must be read again after a restore.
      ASSERT_TRUE(j.source->wait_entered(7));
      executor.cancel();
    } else {
      j.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
    }
    executor.await_termination();
    if (!cancel_before_commit_2) {
      EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
    }
  }

  // Builds a fresh job over the same `out`, hence the same parts and state directories, and lets
  // it run to the end. The snapshot passed in holds the id 2 and nothing more; the state itself
  // has to come from the files the first run left.
  void restore_from_2(const std::string& kind, const std::filesystem::path& out) {
    LineJob<sql::Row> j = job(kind, out, testing::PacedSource<sql::Row>::kUnlimited);
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(out / "state");
    config.restore_snapshot = Snapshot{CheckpointId(2), {}};
    config.restore_from_checkpoint_id = 2;
    LocalExecutor executor(std::move(j.dag), std::move(config));
    executor.run();
    EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
  }

  // The ids of each Parquet file in `dir`, by file name.
  std::map<std::string, std::vector<std::int64_t>> ids_by_file(const std::filesystem::path& dir) {
    std::map<std::string, std::vector<std::int64_t>> files;
    for (const std::string& name : names_in(dir)) {
      if (!name.ends_with(".parquet")) continue;
      auto sink = std::make_shared<RecordingSink<sql::Row>>(show_row);
      LineJob<sql::Row> j(testing::source_by_kind<sql::Row>(
                              "parquet_row_source", {{"path", (dir / name).string()}, {"schema_columns", "id:i64"}}),
                          {sink}, no_key);
      LocalExecutor executor(std::move(j.dag), JobConfig{});
      executor.run();
      EXPECT_EQ(errors_of(executor), std::vector<std::string>{}) << name;
      // The entry is made before any row is added, so a file without rows still appears in the map
      // and counts in comparisons.
      auto& ids = files[name];
      for (const sql::Row& row : sink->values()) ids.push_back(row.find("id")->second.as_int());
    }
    return files;
  }

  // Sorting removes the order in which the two subtasks' files are read. Duplicates are kept on
  // purpose, so an id committed twice makes the comparison fail.
  static std::vector<std::int64_t> all_ids(const std::map<std::string, std::vector<std::int64_t>>& files) {
    std::vector<std::int64_t> ids;
    for (const auto& [name, some] : files) ids.insert(ids.end(), some.begin(), some.end());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

TEST_F(ParquetSinksAcrossARestore, TheExactlyOnceSinkCommitsEveryRowOnceAsAnUninterruptedRun) {
  const std::filesystem::path whole = dir_.path() / "whole";
  const std::filesystem::path cut = dir_.path() / "cut";
  run_with_checkpoints("parquet_row_2pc_sink", whole, false);
  run_with_checkpoints("parquet_row_2pc_sink", cut, true);
  // Checkpoint 1 is published; 2 was staged but not committed.
  EXPECT_EQ(names_in(cut / "parts" / "committed"), (Names{"sub0-1.parquet", "sub1-1.parquet"}));
  const auto first = ids_by_file(cut / "parts" / "committed");
  // Checkpoint 1 holds two batches of five, spread over both subtasks.
  EXPECT_EQ(all_ids(first), counting_ids(0, 10));
  restore_from_2("parquet_row_2pc_sink", cut);

  const auto committed = ids_by_file(cut / "parts" / "committed");
  // The maps compare file names and the order of ids within each file, not just the total. The
  // restored run must therefore publish checkpoint 2 and the remaining ids 20 to 59 exactly as the
  // uninterrupted run did.
  EXPECT_EQ(committed, ids_by_file(whole / "parts" / "committed"));
  EXPECT_EQ(all_ids(committed), counting_ids(0, kIds));
  EXPECT_EQ(names_in(cut / "parts" / "staging"), Names{});
}

TEST_F(ParquetSinksAcrossARestore, TheRollingSinkHoldsEveryRowAtLeastOnce) {
  const std::filesystem::path cut = dir_.path() / "cut";
  run_with_checkpoints("parquet_row_sink", cut, true);
  restore_from_2("parquet_row_sink", cut);
  std::vector<std::int64_t> ids = all_ids(ids_by_file(cut / "parts"));
  // Ids past checkpoint 2 may be written by both runs, which at-least-once output permits, so
  // repeats are dropped before comparing. std::unique removes adjacent repeats only and relies on
  // all_ids having sorted them.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids, counting_ids(0, kIds));
  for (const std::string& name : names_in(cut / "parts")) EXPECT_FALSE(name.ends_with(".inprogress")) << name;
}

}  // namespace
}  // namespace rivul
