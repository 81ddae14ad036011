// The partitioned JSON-line sinks built by kind and run on the local
// executor: the file of each partition value, appends and truncation across
// runs, more partitions than open files, failures that name the file; the
// overwrite set replaced whole and only ever at the normal end, confined to
// directories it made.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <fstream>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/child_process.h"
#include "common/error_of.h"
#include "common/scoped_env.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "common/wait.h"
#include "sql/rows/row_json_codec.h"
#include "state/in_memory_state_backend.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using testing::no_key;

namespace fs = std::filesystem;
using config::JsonValue;
using testing::error_of;
using testing::errors_of;
using testing::LineJob;
using testing::names_in;
using testing::Params;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;

// Emits the rows, `per_batch` at a time.
class RowsSource final : public Source<sql::Row> {
 public:
  // `per_batch` has to be at least 1. With 0, produce would emit nothing and still return true as
  // long as rows remain, so the job would not end.
  RowsSource(std::vector<sql::Row> rows, std::size_t per_batch) : rows_(std::move(rows)), per_batch_(per_batch) {}
  // Returns whether rows are left after this call: five rows at two per batch go out as 2, 2 and
  // 1, and the third call returns false. With no rows the first call emits nothing and returns
  // false, so no empty batch enters the job.
  bool produce(Emitter<sql::Row>& out) override {
    Batch<sql::Row> batch;
    for (std::size_t i = 0; i < per_batch_ && next_ < rows_.size(); ++i) batch.emplace(rows_[next_++]);
    if (!batch.empty()) out.emit_data(std::move(batch));
    return next_ < rows_.size();
  }
  bool is_bounded() const override { return true; }

 private:
  std::vector<sql::Row> rows_;
  std::size_t per_batch_;
  std::size_t next_ = 0;
};

// The order of the cells does not show in the written line: round_robin sets "k" before "i", yet
// its expected lines have "i" first. A name given twice keeps the later value.
sql::Row row_of(std::initializer_list<std::pair<const char*, JsonValue>> cells) {
  sql::Row row;
  for (const auto& [name, value] : cells) row[name] = value;
  return row;
}

// Expected lines go through the row codec rather than a second hand-made formatter, so tests built
// on this check which file a row lands in and in what order, not the JSON format itself. Tests
// that care about the format spell the line out.
std::string line_of(const sql::Row& row) { return config::JsonValue(sql::to_json_object(row)).serialize(0) + "\n"; }


// The rows through one sink subtask built by kind; the run's errors.
std::vector<std::string> run_rows(const std::string& kind, Params params, std::vector<sql::Row> rows,
                                  std::uint64_t restored_from = 0, std::uint32_t subtask = 0,
                                  std::uint32_t parallelism = 1, std::size_t per_batch = 2) {
  // Registration comes before sink_by_kind looks the kind up by name. It is repeated on each run,
  // so tests can run alone or in any order.
  testing::register_line_kinds();
  LineJob<sql::Row> job(std::make_shared<RowsSource>(std::move(rows), per_batch),
                        {testing::sink_by_kind<sql::Row>(kind, std::move(params), subtask, parallelism)}, no_key);
  JobConfig config;
  // Zero is a fresh run, in which the sinks drop old content; any other id makes them go on from
  // what is there. No snapshot is given with it, and RowsSource keeps no state, so the rows are
  // emitted from the first one either way.
  config.restore_from_checkpoint_id = restored_from;
  LocalExecutor executor(std::move(job.dag), std::move(config));
  // Blocks until the job has ended, so the errors collected next include those raised while the
  // sink finishes and closes, and the files can be read once this function returns.
  executor.run();
  return errors_of(executor);
}

TEST(PartitionFileSink, EachPartitionValueGetsOneFileNamedByItsEscapedText) {
  TempDir dir;
  struct Case {
    std::optional<JsonValue> cell;  // nullopt: the column is absent
    std::string component;
  };
  // ASCII letters, digits, '-' and '_' stand as they are; another byte becomes '%' and two hex
  // digits, so "a/b.c" gives "a%2Fb%2Ec" and cannot name a subdirectory. Since a '%' in the value
  // turns into "%25", the text "%null" cannot collide with the names "%null" and "%empty" kept for
  // a missing and an empty value.
  const std::vector<Case> cases = {
      {JsonValue("a/b.c"), "a%2Fb%2Ec"},
      {JsonValue("eu-west_1"), "eu-west_1"},
      {JsonValue(true), "true"},
      {JsonValue(-7), "-7"},
      {JsonValue(2.5), "2%2E5"},
      {JsonValue(3.0), "3"},
      {JsonValue(std::nan("")), "NaN"},
      {JsonValue(-INFINITY), "-Infinity"},
      {JsonValue(JsonValue::Array{JsonValue(1), JsonValue(2)}), "%5B1%2C2%5D"},
      {JsonValue(std::string("\x01") + "12.50"), "%0112%2E50"},
      {JsonValue("\xC3\xA9 x"), "%C3%A9%20x"},
      {std::nullopt, "%null"},
      {JsonValue(), "%null"},
      {JsonValue(""), "%empty"},
      {JsonValue("%null"), "%25null"},
  };
  std::vector<sql::Row> rows;
  std::map<std::string, std::string> expected;
  // Two rounds bring each value back after the others, so a file has to collect rows that did not
  // arrive together. The ids stay distinct because there are fewer than 100 cases: the decimal,
  // case 9, gets ids 9 and 109.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      sql::Row row = row_of({{"id", JsonValue(static_cast<std::int64_t>(round * 100 + i))}});
      // An absent column and an explicit null are different rows with different lines, but both
      // belong to "%null". That one file therefore expects four rows: ids 11, 12, 111 and 112.
      if (cases[i].cell) row["p"] = *cases[i].cell;
      // Only this copy is altered. The sink receives the original row, because the file name still
      // has to say "NaN" or "-Infinity" while the line inside holds null.
      sql::Row shown = row;
      if (const auto p = shown.find("p"); p != shown.end() && p->second.is<double>() && !std::isfinite(p->second.get<double>())) {
        p->second = JsonValue();  // written as null by default
      }
      // Appending in arrival order also fixes the order of lines within a file, which the byte
      // comparison at the end then checks.
      expected["out.jsonl." + cases[i].component] += line_of(shown);
      rows.push_back(std::move(row));
    }
  }
  // A decimal cell is written as its bare number.
  const std::string decimal_file = "out.jsonl.%0112%2E50";
  // Replaces what line_of built for this file with literal text, so the unquoted 12.50 does not
  // depend on the helper. The leading 0x01 byte shows up in the file name as "%01" but not in the
  // line.
  expected[decimal_file] = "{\"id\":9,\"p\":12.50}\n{\"id\":109,\"p\":12.50}\n";
  ASSERT_EQ(run_rows("partition_file_sink", {{"path", dir / "out.jsonl"}, {"partition_by", "p"}}, rows), Names{});
  // The map yields its keys in sorted order, which is the order names_in is compared in. Fifteen
  // cases give fourteen names, as two of them share "%null"; a stray extra file would fail the
  // comparison.
  Names names;
  for (const auto& [name, content] : expected) names.push_back(name);
  EXPECT_EQ(names_in(dir.path()), names);
  for (const auto& [name, content] : expected) EXPECT_EQ(read_file(dir / name), content) << name;
}

TEST(PartitionFileSink, TheFilesOfASubtaskCarryItsIndexAboveParallelismOne) {
  TempDir dir;
  const std::vector<sql::Row> rows = {row_of({{"r", JsonValue("eu")}})};
  // Subtask 2 of 3 puts ".2" between the path and the value, so parallel subtasks that meet the
  // same value do not write to one file. At parallelism 1 the index is left out, as the second run
  // shows.
  ASSERT_EQ(run_rows("partition_file_sink", {{"path", dir / "out.jsonl"}, {"partition_by", "r"}}, rows, 0, 2, 3),
            Names{});
  ASSERT_EQ(run_rows("partition_file_sink", {{"path", dir / "one.jsonl"}, {"partition_by", "r"}}, rows, 0, 0, 1),
            Names{});
  EXPECT_EQ(names_in(dir.path()), (Names{"one.jsonl.eu", "out.jsonl.2.eu"}));
}

TEST(PartitionFileSink, AFreshRunEmptiesTheFilesItWritesAndARestoredOneAppends) {
  TempDir dir;
  const std::vector<sql::Row> rows = {row_of({{"r", JsonValue("eu")}, {"v", JsonValue(1)}})};
  for (const std::uint64_t restored_from : {0, 3}) {
    SCOPED_TRACE(restored_from);
    // Both files are written anew for each pass, so the restored pass does not start from what the
    // fresh one left.
    write_file(dir / "out.jsonl.eu", "old\n");
    write_file(dir / "out.jsonl.us", "untouched\n");
    ASSERT_EQ(run_rows("partition_file_sink", {{"path", dir / "out.jsonl"}, {"partition_by", "r"}}, rows,
                       restored_from),
              Names{});
    // With id 0 "old" is gone and only the new line remains; with id 3 the new line follows it. No
    // row has the value "us", so that file is left alone even by a fresh run: emptying happens per
    // file written, not for everything beside the path.
    EXPECT_EQ(read_file(dir / "out.jsonl.eu"), std::string(restored_from ? "old\n" : "") + "{\"r\":\"eu\",\"v\":1}\n");
    EXPECT_EQ(read_file(dir / "out.jsonl.us"), "untouched\n");
  }
}

// Rows 0..n-1 of partitions "k<i % partitions>", in that order.
std::vector<sql::Row> round_robin(int partitions, int n) {
  std::vector<sql::Row> rows;
  for (int i = 0; i < n; ++i) {
    // With round_robin(300, 900) partition k0 gets rows 0, 300 and 600. A partition returns only
    // after each of the others has had a row, the worst order for a sink that keeps a limited
    // number of files open.
    rows.push_back(row_of({{"k", JsonValue("k" + std::to_string(i % partitions))}, {"i", JsonValue(i)}}));
  }
  return rows;
}

// Every partition file holds its rows of round_robin, nothing else.
void expect_round_robin_files(const TempDir& dir, int partitions, int n) {
  std::vector<std::string> expected(partitions);
  for (int i = 0; i < n; ++i) {
    expected[i % partitions] += "{\"i\":" + std::to_string(i) + ",\"k\":\"k" + std::to_string(i % partitions) + "\"}\n";
  }
  int wrong = 0;
  for (int p = 0; p < partitions; ++p) {
    // Each mismatch is counted but only the first three are printed, which keeps a broken run over
    // 10,000 partitions readable. Files beyond the expected ones go unnoticed here; a caller that
    // cares compares the directory listing.
    if (read_file(dir / ("out.jsonl.k" + std::to_string(p))) != expected[p] && ++wrong <= 3) {
      ADD_FAILURE() << "partition k" << p << " holds " << read_file(dir / ("out.jsonl.k" + std::to_string(p)));
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(PartitionFileSink, MorePartitionsThanOpenFilesAreReopenedToAppendAndEmptiedOnlyOnce) {
  TempDir dir;
  // Stale content a fresh run must drop, once, at the first open of a file.
  for (int p = 0; p < 300; ++p) write_file(dir / ("out.jsonl.k" + std::to_string(p)), "stale\n");
  // Emptying a file again at a later open would show up as lost rows: k0 would keep only row 600,
  // say, instead of 0, 300 and 600. Not emptying it at the first open would leave "stale" on top.
  ASSERT_EQ(run_rows("partition_file_sink", {{"path", dir / "out.jsonl"}, {"partition_by", "k"}}, round_robin(300, 900),
                     0, 0, 1, 7),
            Names{});
  expect_round_robin_files(dir, 300, 900);
}

// Runs 10,000 partitions, two rows each, in a process allowed 256
// descriptors; exit 1 with the job's error.
int many_partitions_role(const testing::ChildArgs& args) {
  // Soft and hard limit are both lowered, and an ordinary process cannot raise the hard one again.
  // That is why this runs in a child: the test process keeps its own limit. Exit code 3 tells a
  // failed setrlimit from a failed job.
  const rlimit limit{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  const auto errors = run_rows("partition_file_sink", {{"path", args.at("path")}, {"partition_by", "k"}},
                               round_robin(10000, 20000), 0, 0, 1, 256);
  if (!errors.empty()) {
    std::fprintf(stderr, "job failed: %s\n", errors.front().c_str());
    return 1;
  }
  return 0;
}
// Initialising this constant does the registration; the value itself is not read. The name must
// match the one passed to ChildProcess in the test below.
const bool many_partitions_registered = testing::register_child_role("many_partitions", many_partitions_role);

// A run restored from a checkpoint appends what followed it, so what came
// before is in the files once the checkpoint is acknowledged.
TEST(PartitionSinks, TheRowsBeforeABarrierAreInTheFilesWhenItIsAcknowledged) {
  TempDir dir;
  // The overwrite sink is checked in its staging directory, because until the job ends normally
  // its rows are not in the target.
  const std::vector<std::tuple<std::string, Params, std::string>> cases = {
      {"partition_file_sink", {{"path", dir / "out.jsonl"}, {"partition_by", "k"}}, dir / "out.jsonl.k0"},
      {"partition_overwrite_sink", {{"path", dir / "set"}, {"partition_by", "k"}}, dir / "set.staging/k0"},
  };
  for (const auto& [kind, params, file] : cases) {
    SCOPED_TRACE(kind);
    testing::register_line_kinds();
    // One row per batch makes a produce call equal a row. The final argument lets one call
    // through, so the source is held on entering its second.
    LineJob<sql::Row> job(std::make_shared<RowsSource>(round_robin(1, 5), 1),
                          {testing::sink_by_kind<sql::Row>(kind, params)}, no_key, 1);
    // Taken while `job` still owns the dag, which is moved into the executor below.
    const auto injectors = job.injectors();
    testing::Acks acks;
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    ASSERT_TRUE(job.source->wait_entered(2));
    // The barrier is injected while the second call is held, and allow(2) then lets just that call
    // finish. Rows 0 and 1 thus come before the barrier, and rows 2 to 4 are still in the source
    // when the file is read.
    for (const auto& inject : injectors) inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(2);
    ASSERT_TRUE(acks.wait_for(1));
    // The job is still running at this point, so the rows must have been pushed out to the file
    // for the checkpoint. Data left in a buffer until close would be missing here.
    EXPECT_EQ(read_file(file), "{\"i\":0,\"k\":\"k0\"}\n{\"i\":1,\"k\":\"k0\"}\n");
    executor.cancel();
    executor.await_termination();
  }
}

TEST(PartitionFileSink, TenThousandPartitionsUnderALimitOf256DescriptorsGiveCompleteFiles) {
  TempDir dir;
  testing::ChildProcess child("many_partitions", {{"path", dir / "out.jsonl"}});
  // k0 gets rows 0 and 10000, with 9,999 other partitions in between, so under 256 descriptors its
  // file has to be closed and opened again. Exit code 0 covers both the limit being set and the
  // job ending without errors.
  EXPECT_EQ(child.wait_exit(std::chrono::seconds(240)), 0);
  EXPECT_EQ(names_in(dir.path()).size(), 10000u);
  expect_round_robin_files(dir, 10000, 20000);
}

TEST(PartitionFileSink, FailuresNameTheFile) {
  TempDir dir;
  // The temporary stream closes at the end of this statement, so a regular file is in place before
  // a path below it is opened.
  std::ofstream(dir / "in_the_way") << "x";
  const std::vector<sql::Row> rows = {row_of({{"r", JsonValue("full")}, {"v", JsonValue(1)}})};
  struct Case {
    const char* name;
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a file in place of the parent", dir / "in_the_way/out.jsonl",
       "partition_file_sink: cannot open " + dir / "in_the_way/out.jsonl.full" + ": Not a directory"},
  };
  cases.push_back({"a full disk", dir / "out.jsonl",
                   "partition_file_sink: failed to write " + dir / "out.jsonl.full" + ": No space left on device"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Armed in both cases, but the first one fails on opening the file and does not get as far as
    // a write. It is limited to one pass of the loop, so it no longer applies when the close
    // failure below is tested.
    const testing::WriteFailure full("out.jsonl.full");
    const auto errors = run_rows("partition_file_sink", {{"path", c.path}, {"partition_by", "r"}}, rows);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
  // A close that fails fails the job too.
  testing::CloseFailure failing_close("out.jsonl.eu");
  const auto errors =
      run_rows("partition_file_sink", {{"path", dir / "out.jsonl"}, {"partition_by", "r"}}, {row_of({{"r", "eu"}})});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("partition_file_sink: failed to close " + dir / "out.jsonl.eu"), std::string::npos)
      << errors[0];
}

TEST(PartitionSinks, BuildRefusals) {
  testing::register_line_kinds();
  TempDir dir;
  const std::string out = dir / "set";
  struct Case {
    const char* kind;
    Params params;
    std::uint32_t parallelism;
    std::string error;
  };
  // An empty path counts as a missing one. The column list " , \t," is present but has no name
  // left after splitting and trimming, hence its different message, without "param". The home
  // directory is given with a trailing slash and reported without it, so the comparison cannot be
  // dodged by spelling.
  const std::vector<Case> cases = {
      {"partition_file_sink", {{"partition_by", "p"}}, 1, "partition_file_sink: 'path' param is required"},
      {"partition_file_sink", {{"path", out}}, 1, "partition_file_sink: 'partition_by' param is required"},
      {"partition_file_sink", {{"path", out}, {"partition_by", "p"}, {"json_non_finite", "x"}}, 1,
       "partition_file_sink: json_non_finite='x' is not one of 'null', 'string'"},
      {"partition_overwrite_sink", {{"path", ""}, {"partition_by", "p"}}, 1,
       "partition_overwrite_sink: 'path' param is required"},
      {"partition_overwrite_sink", {{"path", out}}, 1, "partition_overwrite_sink: 'partition_by' param is required"},
      {"partition_overwrite_sink", {{"path", out}, {"partition_by", "p"}}, 2,
       "partition_overwrite_sink: requires parallelism 1 (a single partitioned set is published atomically)"},
      {"partition_overwrite_sink", {{"path", out}, {"partition_by", " , \t,"}}, 1,
       "partition_overwrite_sink: 'partition_by' is required"},
      {"partition_overwrite_sink", {{"path", "/"}, {"partition_by", "p"}}, 1,
       "partition_overwrite_sink: / is the root or the home directory; a partition set needs a directory of its own"},
      {"partition_overwrite_sink", {{"path", dir / "home/"}, {"partition_by", "p"}}, 1,
       "partition_overwrite_sink: " + dir / "home" +
           " is the root or the home directory; a partition set needs a directory of its own"},
  };
  fs::create_directory(dir / "home");
  write_file(dir / "home/keep", "mine\n");
  // HOME points at a scratch directory, so the real home is not at stake. It has to be set before
  // the loop, since the refusal comes while the sink is being built.
  testing::ScopedEnv home("HOME", dir / "home");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // No executor is involved: the refusal must come from building the sink, before a job could
    // start. The whole message is compared, not just a part of it.
    EXPECT_EQ(error_of([&] { testing::sink_by_kind<sql::Row>(c.kind, c.params, 0, c.parallelism); }), c.error);
  }
  EXPECT_EQ(read_file(dir / "home/keep"), "mine\n");
  EXPECT_EQ(names_in(dir / "home"), Names{"keep"});
}

TEST(PartitionFileSink, ACommaInThePartitionTextIsPartOfOneColumnName) {
  TempDir dir;
  // The row also has a column "a" with another value. Splitting the text at the comma would bring
  // in "y" from it, whereas the only file expected is "out.x".
  ASSERT_EQ(run_rows("partition_file_sink", {{"path", dir / "out"}, {"partition_by", "a,b"}},
                     {row_of({{"a,b", JsonValue("x")}, {"a", JsonValue("y")}})}),
            Names{});
  EXPECT_EQ(names_in(dir.path()), Names{"out.x"});
}

class PartitionOverwrite : public ::testing::Test {
 protected:
  // An entry in each directory the sink makes. Its presence is what lets a later run replace or
  // remove the directory; without it the directory is refused as foreign.
  static constexpr char kMarker[] = ".rivul-partition-set";

  // Splits into the columns "day" and "region": blanks are trimmed and the empty item is dropped.
  // The values are joined by a dot, as in "2024-01-05.eu", which stays unambiguous because a dot
  // inside a value is escaped as "%2E".
  Params params() const { return {{"path", target_}, {"partition_by", " day , ,region "}}; }

  // Four rows for three partitions: the first and the last share a file although others come
  // between them, and the third has no region, so it goes to "2024-01-06.%null".
  std::vector<sql::Row> rows() const {
    return {row_of({{"day", "2024-01-05"}, {"region", "eu"}, {"v", 1}}),
            row_of({{"day", "2024-01-05"}, {"region", "us"}, {"v", 2}}),
            row_of({{"day", "2024-01-06"}, {"v", 3}}),
            row_of({{"day", "2024-01-05"}, {"region", "eu"}, {"v", 4}})};
  }

  // What a finished earlier run published.
  void publish_old_set() {
    // Uses a partition that rows() does not contain, so "old.x" in a listing means the earlier set
    // is still there. A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(run_rows("partition_overwrite_sink", params(), {row_of({{"day", "old"}, {"region", "x"}, {"v", 0}})}),
              Names{});
    ASSERT_EQ(names_in(target_), (Names{kMarker, "old.x"}));
  }

  void expect_old_set() const {
    EXPECT_EQ(names_in(target_), (Names{kMarker, "old.x"}));
    EXPECT_EQ(read_file(target_ + "/old.x"), "{\"day\":\"old\",\"region\":\"x\",\"v\":0}\n");
  }

  TempDir dir_;
  // Initialised from `dir_`, so it has to stay declared after it.
  std::string target_ = dir_ / "set";
};

TEST_F(PartitionOverwrite, TheSetIsReplacedWholeAtTheEndAndNeverWhileRunningOrAfterACancel) {
  publish_old_set();
  // Running, then cancelled: the published set stays as it was.
  {
    testing::register_line_kinds();
    LineJob<sql::Row> job(std::make_shared<RowsSource>(rows(), 1),
                          {testing::sink_by_kind<sql::Row>("partition_overwrite_sink", params())}, no_key, 2);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.start();
    ASSERT_TRUE(job.source->wait_entered(3));
    // The sink stage opens on a thread of its own, maybe after the source began.
    EXPECT_TRUE(testing::wait_until([&] { return fs::exists(target_ + ".staging/" + kMarker); }, std::chrono::seconds(20)));
    // Checked with the staging directory already in place and the source held on its third call,
    // that is, while the new set is being built next to the published one.
    expect_old_set();
    executor.cancel();
    executor.await_termination();
    // Closing after a cancel must not count as the normal end. The staging is kept as well, since
    // a restored run continues from it.
    expect_old_set();
    EXPECT_TRUE(fs::exists(target_ + ".staging"));
  }
  // A fresh run to the end: the old partitions are gone, the staging too.
  {
    // Has to be in place before the run starts, as it records the flushes made during its
    // lifetime.
    testing::FsyncLog log;
    // This run finds the staging left by the cancelled one. The exact contents below show that it
    // was discarded first: rows 1 and 4 appear once each in the "eu" file.
    ASSERT_EQ(run_rows("partition_overwrite_sink", params(), rows()), Names{});
    EXPECT_EQ(names_in(target_), (Names{kMarker, "2024-01-05.eu", "2024-01-05.us", "2024-01-06.%null"}));
    EXPECT_EQ(read_file(target_ + "/2024-01-05.eu"),
              "{\"day\":\"2024-01-05\",\"region\":\"eu\",\"v\":1}\n{\"day\":\"2024-01-05\",\"region\":\"eu\",\"v\":4}\n");
    EXPECT_EQ(read_file(target_ + "/2024-01-06.%null"), "{\"day\":\"2024-01-06\",\"v\":3}\n");
    EXPECT_EQ(names_in(dir_.path()), Names{"set"});
    // Files and the staging directory reach the disk before the renames,
    // the parent after them.
    const std::string base = fs::canonical(dir_.path()).string();
    std::vector<std::string> flushed;
    for (const auto& p : log.paths()) {
      // Keeps only paths under this test's directory, so other files flushed during the run do not
      // disturb the check on the last one.
      if (p.starts_with(base)) flushed.push_back(p);
    }
    ASSERT_FALSE(flushed.empty());
    // Renames become durable once the directory holding them is flushed, so the parent must come
    // last. The two paths looked up next still have the staging name, which places their flush
    // before the rename.
    EXPECT_EQ(flushed.back(), base);
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), base + "/set.staging/2024-01-05.eu"), flushed.end());
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), base + "/set.staging"), flushed.end());
  }
  // No rows: an empty set, only the marker.
  ASSERT_EQ(run_rows("partition_overwrite_sink", params(), {}), Names{});
  EXPECT_EQ(names_in(target_), Names{kMarker});
}

TEST_F(PartitionOverwrite, APathWithATrailingSlashNamesTheSameSet) {
  publish_old_set();
  // Adding ".staging" to the path as given would make a directory inside the set, not beside it.
  // The two listings rule that out: the set holds only the marker and "d", and the parent holds
  // only the set.
  ASSERT_EQ(run_rows("partition_overwrite_sink", {{"path", target_ + "/"}, {"partition_by", "day"}},
                     {row_of({{"day", "d"}, {"v", 1}})}),
            Names{});
  EXPECT_EQ(names_in(target_), (Names{kMarker, "d"}));
  EXPECT_EQ(names_in(dir_.path()), Names{"set"});
}

TEST_F(PartitionOverwrite, ARestoredRunGoesOnWithTheStagingOfTheRunItReplaces) {
  publish_old_set();
  // The nonzero id is what keeps "old.x": a fresh run with the same row would publish "d.r" alone.
  ASSERT_EQ(run_rows("partition_overwrite_sink", params(), {row_of({{"day", "d"}, {"region", "r"}, {"v", 1}})}, 5),
            Names{});
  // No staging was left: the restored run began from the published set.
  EXPECT_EQ(names_in(target_), (Names{kMarker, "d.r", "old.x"}));
}

TEST_F(PartitionOverwrite, AFailedWriteOrPublishLeavesTheOldSetInPlace) {
  publish_old_set();
  {
    // Fails one of the three staged files at its close, which is late enough for the other rows to
    // have been written. A set with one doubtful file must not be published at all.
    testing::CloseFailure failing_close("set.staging/2024-01-05.us");
    const auto errors = run_rows("partition_overwrite_sink", params(), rows());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("partition_overwrite_sink: failed to close " + target_ + ".staging/2024-01-05.us"),
              std::string::npos)
        << errors[0];
    expect_old_set();
  }
  {
    // The second rename, of the staging set onto the target, fails.
    testing::RenameFailure failing_rename("set.staging");
    const auto errors = run_rows("partition_overwrite_sink", params(), rows());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("partition_overwrite_sink: cannot publish " + target_ + ".staging -> " + target_ +
                             ": Input/output error"),
              std::string::npos)
        << errors[0];
    expect_old_set();
  }
  // A process that died between the two renames left the old set under
  // ".previous" and no target: the next open puts it back.
  fs::rename(target_, target_ + ".previous");
  // Built and opened without an executor, so that the repair can only have come from open().
  auto sink = testing::sink_by_kind<sql::Row>("partition_overwrite_sink", params());
  sink->open();
  expect_old_set();
  EXPECT_FALSE(fs::exists(target_ + ".previous"));
  sink->close();
  // One left beside a newer target is only removed.
  fs::create_directory(target_ + ".previous");
  // The marker makes the leftover count as the sink's own. Without it the run would refuse the
  // directory, as the next test checks.
  write_file(target_ + ".previous/" + kMarker, "");
  ASSERT_EQ(run_rows("partition_overwrite_sink", params(), {}), Names{});
  EXPECT_EQ(names_in(dir_.path()), Names{"set"});
}

TEST_F(PartitionOverwrite, DirectoriesItDidNotMakeAreRefusedAndUntouched) {
  for (const std::string& foreign : {target_, target_ + ".staging", target_ + ".previous"}) {
    SCOPED_TRACE(foreign);
    // Removes the scratch directory itself along with the previous case; create_directories then
    // builds it again, so each pass has only the one foreign directory.
    fs::remove_all(dir_.path());
    fs::create_directories(foreign);
    write_file(foreign + "/precious", "keep\n");
    const auto errors = run_rows("partition_overwrite_sink", params(), rows());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("partition_overwrite_sink: " + foreign +
                             " exists and was not written by this sink; move it away or choose another path"),
              std::string::npos)
        << errors[0];
    // A single foreign name among the three is enough to refuse the run, and the refusal must come
    // before anything is written into that directory or removed from it.
    EXPECT_EQ(names_in(foreign), Names{"precious"});
    EXPECT_EQ(read_file(foreign + "/precious"), "keep\n");
  }
  // A plain file in the target's place is not a set either.
  fs::remove_all(dir_.path());
  fs::create_directories(dir_.path());
  write_file(target_, "file\n");
  // Only the number of errors is checked for this case, not the wording. What counts is that the
  // file keeps its bytes.
  ASSERT_EQ(run_rows("partition_overwrite_sink", params(), rows()).size(), 1u);
  EXPECT_EQ(read_file(target_), "file\n");
}

}  // namespace
}  // namespace rivul
