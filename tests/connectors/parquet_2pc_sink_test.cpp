// The exactly-once Parquet sink on the local executor: each checkpoint's
// rows staged durably as one Parquet file and published once by its commit,
// an empty interval as a file without rows, and handles that name no staged
// file of the sink refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "sql/rows/row_text_format.h"
#include "state/in_memory_state_backend.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/parquet_files.h"

namespace rivul {
namespace {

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

std::string show_row(const sql::Row& row) {
  static const TextFormat<sql::Row> json = sql::row_json_text_format(config::NonFinite::null);
  return json.encode(row);
}

std::uint64_t no_key(const sql::Row&) { return 0; }

class ExactlyOnceParquetSink : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::register_line_kinds();
    write_parquet(dir_ / "in.parquet", {{"a", columnar::int64(), counting(1, 4)}}, 2);
    out_ = dir_.path() / "out";
  }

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

  std::string key(const std::string& checkpoint) const {
    return StateBackend::prefix_operator_key_("_xo_pending_sub0_" + checkpoint);
  }

  TempDir dir_;
  std::filesystem::path out_;
};

TEST_F(ExactlyOnceParquetSink, CheckpointsStageDurablyAndCommitsPublishOnce) {
  LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("parquet_row_source",
                                        {{"path", dir_ / "in.parquet"}, {"schema_columns", "a:i64"}}),
      {testing::sink_by_kind<sql::Row>("parquet_row_2pc_sink", {{"dir", out_.string()}, {"schema_columns", "a:i64"}})},
      no_key, 0);
  auto sink = job.sinks[0];
  auto inject = job.injectors().front();
  auto backend = std::make_shared<InMemoryStateBackend>();
  Acks acks;
  JobConfig config;
  config.state_backend = backend;
  config.on_checkpoint_ack = acks.callback();
  testing::FsyncLog log;
  LocalExecutor executor(std::move(job.dag), std::move(config));
  executor.start();
  // Checkpoints 1 and 2 both after the first batch: the second interval is empty.
  ASSERT_TRUE(job.source->wait_entered(1));
  inject(CheckpointBarrier{1, false, Mode::Aligned});
  inject(CheckpointBarrier{2, false, Mode::Aligned});
  job.source->allow(1);
  ASSERT_TRUE(acks.wait_for(2));
  EXPECT_EQ(names_in(out_ / "staging"), (Names{"sub0-1.parquet", "sub0-2.parquet"}));
  const std::string staged1 = (out_ / "staging" / "sub0-1.parquet").string();
  EXPECT_EQ(*backend->get(sink->id(), key("1")), testing::bytes_of(staged1));
  // The staged file and staging/ were flushed by the time the handle was acknowledged.
  std::vector<std::string> flushed = log.paths();
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (out_ / "staging" / "sub0-pending.tmp").string()), flushed.end());
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (out_ / "staging").string()), flushed.end());
  EXPECT_EQ(std::find(flushed.begin(), flushed.end(), (out_ / "committed").string()), flushed.end());

  sink->on_commit(1);
  sink->on_commit(1);  // no handle left: nothing happens
  sink->on_commit(2);
  EXPECT_EQ(names_in(out_ / "committed"), (Names{"sub0-1.parquet", "sub0-2.parquet"}));
  EXPECT_EQ(names_in(out_ / "staging"), Names{});
  flushed = log.paths();
  EXPECT_NE(std::find(flushed.begin(), flushed.end(), (out_ / "committed").string()), flushed.end());
  EXPECT_EQ(read_back(out_ / "committed" / "sub0-1.parquet"), (Seen{R"(d:{"a":1}|{"a":2})", "wmax"}));
  EXPECT_EQ(read_back(out_ / "committed" / "sub0-2.parquet"), (Seen{"wmax"}));

  // A handle planted in state that names a file outside staging/ is refused
  // and the file is left alone.
  testing::write_file(dir_ / "victim.parquet", "keep");
  backend->put(sink->id(), key("7"), (dir_ / "victim.parquet"));
  EXPECT_EQ(error_of<std::runtime_error>([&] { sink->on_commit(7); }),
            "[parquet_row_2pc_sink] handle '" + (dir_ / "victim.parquet") + "' is not a staged file of this sink");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "victim.parquet"));
  EXPECT_TRUE(backend->get(sink->id(), key("7")));

  executor.cancel();
  executor.await_termination();
}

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
    if (kind == "parquet_row_2pc_sink") config.state_backend = std::make_shared<InMemoryStateBackend>();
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

}  // namespace
}  // namespace rivul
