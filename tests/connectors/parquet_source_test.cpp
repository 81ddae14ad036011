// The Parquet sources, built by kind name and run on the local executor:
// how a file's columns meet the declared schema, where a checkpoint leaves
// the read position and where a restore goes on, how objects are shared
// among subtasks, and that damaged files fail the job instead of ending it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/wait.h"
#include "sql/rows/row_text_format.h"
#include "state/file_state_backend.h"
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
using testing::ParquetColumn;
using testing::Params;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_parquet;
using Seen = std::vector<std::string>;
using Cells = std::vector<std::optional<std::string>>;

// Runs Parquet sources from file to sink: write_parquet makes the input, source_by_kind builds the
// source from string params, and a LineJob on a LocalExecutor feeds a RecordingSink. Tests compare
// the sink's lines, "d:" with a batch's rows joined by "|" and "wmax" closing a complete read, and
// the executor's errors. run_row_source does one whole run. RestoredParquetSource splits the work
// into a checkpoint and a later restore, which meet in a state directory under the fixture's
// temporary directory, so checkpoint_after has to run before restore or rewrite_as_checkpoint_2.
const auto kI64 = columnar::int64();
const auto kI32 = columnar::int32();
const auto kText = columnar::utf8();
const auto kFloats = columnar::list(columnar::float32());



// Batches in `seen` stand in the order they arrived. A failed run may still have lines there, so
// tests look at both fields.
struct RowRun {
  Seen seen;
  std::vector<std::string> errors;
};

// Blocks until the job ends, and a failure of the job comes back in `errors` instead of being
// thrown. `subtask` and `parallelism` reach only the building of the source: the job has a single
// source stage, which is why error texts begin with sub0 even when the source was built as subtask
// 1.
RowRun run_row_source(Params params, JobConfig config = {}, std::uint32_t subtask = 0, std::uint32_t parallelism = 1) {
  auto sink = std::make_shared<RecordingSink<sql::Row>>(show_row);
  LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("parquet_row_source", std::move(params), subtask, parallelism),
                        {sink}, no_key);
  LocalExecutor executor(std::move(job.dag), std::move(config));
  executor.run();
  return {sink->seen(), errors_of(executor)};
}

// Builds a source without running it and returns the exception's text, or an empty string if the
// build succeeded. The row kind needs sql::Row as its element type; every other kind passed here
// is built as a string source.
std::string build_error(const std::string& kind, Params params, std::uint32_t parallelism = 1) {
  try {
    if (kind == "parquet_row_source") (void)testing::source_by_kind<sql::Row>(kind, std::move(params), 0, parallelism);
    else (void)testing::source_by_kind<std::string>(kind, std::move(params), 0, parallelism);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// GoogleTest makes a new fixture object for each test, so every test has its own dir_ and can
// reuse names such as in.parquet.
class ParquetSources : public ::testing::Test {
 protected:
  // Has to run before a test builds a source, since the kinds are looked up by name.
  void SetUp() override { testing::register_line_kinds(); }
  TempDir dir_;
};

TEST_F(ParquetSources, FilesAreReadThroughTheDeclaredSchema) {
  // `schema_columns` and `projected` go to the source as params; `seen` is the complete output, so
  // an extra or split batch fails the case too.
  struct Case {
    const char* name;
    std::vector<ParquetColumn> columns;
    std::string schema_columns;
    std::string projected;
    Seen seen;
  };
  // Columns are matched by name, not position, and undeclared ones such as z and event_time leave
  // no trace in the rows. In the list cells, spaces separate elements: "null 3" is a list of two,
  // "" is an empty list, and nullopt is a null cell. A file without rows still ends with wmax.
  const std::vector<Case> cases = {
      {"exactly the declared schema",
       {{"event_time", kI64, {"5", std::nullopt}}, {"a", kI64, {"1", "2"}}},
       "a:i64",
       "",
       {R"(d:{"a":1}|{"a":2})", "wmax"}},
      {"extra columns and another order, no event_time",
       {{"z", kText, {"x", "y"}}, {"b", kText, {"p", std::nullopt}}, {"a", kI64, {"1", "2"}}},
       "a:i64;b:str",
       "",
       {R"(d:{"a":1,"b":"p"}|{"a":2,"b":null})", "wmax"}},
      {"a column that differs only in nullability",
       {{"a", kI64, {"7"}, false}},
       "a:i64",
       "",
       {R"(d:{"a":7})", "wmax"}},
      {"a projection with an empty piece and a repeat keeps schema order",
       {{"a", kI64, {"1"}}, {"b", kI64, {"2"}}, {"c", kI64, {"3"}}},
       "a:i64;b:i64;c:i64",
       "c,,a,c",
       {R"(d:{"a":1,"c":3})", "wmax"}},
      {"a projection naming a blank name reads every schema column",
       {{"b", kI64, {"2"}}, {"c", kI64, {"3"}}},
       "b:i64;c:i64",
       " b,c",
       {R"(d:{"b":2,"c":3})", "wmax"}},
      {"a list keeps its null elements apart from its empty and null cells",
       {{"l", kFloats, {"null 3", "", std::nullopt, "1.5 null"}}},
       "l:list_f32",
       "",
       {R"(d:{"l":[null,3]}|{"l":[]}|{"l":null}|{"l":[1.5,null]})", "wmax"}},
      {"a file without rows", {{"a", kI64, {}}}, "a:i64", "", {"wmax"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same path, so the run below has to finish before the next case
    // writes.
    write_parquet(dir_ / "in.parquet", c.columns);
    Params params{{"path", dir_ / "in.parquet"}, {"schema_columns", c.schema_columns}};
    // An empty `projected` leaves the param out altogether, so those cases cover a missing
    // projection and not an empty one.
    if (!c.projected.empty()) params["projected_columns"] = c.projected;
    const RowRun run = run_row_source(params);
    EXPECT_EQ(run.errors, std::vector<std::string>{});
    EXPECT_EQ(run.seen, c.seen);
  }
}

TEST_F(ParquetSources, FilesThatDoNotFitFailTheJobNamingWhy) {
  const std::string in = dir_ / "in.parquet";
  // `error` is only the start of the message, without the operator's name; for an unreadable file
  // the Parquet library's own text follows.
  struct Case {
    const char* name;
    std::vector<ParquetColumn> columns;  // empty: write `raw` instead
    std::string raw;
    std::string error;
  };
  // Types have to match exactly: an int32 column is refused where int64 is declared, although each
  // of its values would fit.
  const std::vector<Case> cases = {
      {"int32 in the file, int64 declared",
       {{"a", kI32, {"1"}}},
       "",
       "ParquetSource: column 'a' is int32 in the file but int64 in the declared schema"},
      {"a declared column missing",
       {{"b", kI64, {"1"}}},
       "",
       "ParquetSource: file " + in + " has no column 'a' (file schema: b: int64)"},
      {"not a Parquet file", {}, "just text, no footer", "ParquetSource: open reader: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.columns.empty()) testing::write_file(in, c.raw);
    else write_parquet(in, c.columns);
    const RowRun run = run_row_source({{"path", in}, {"schema_columns", "a:i64"}});
    ASSERT_EQ(run.errors.size(), 1u);
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this text.
    EXPECT_EQ(run.errors[0].rfind("parquet_row_source/sub0: " + c.error, 0), 0u) << run.errors[0];
    // Not even wmax may arrive: a file that failed must not look like an empty one, whose output
    // is wmax alone.
    EXPECT_EQ(run.seen, Seen{});
  }
  // A missing file is found when the source opens it, not when it is built: run_row_source returns
  // here with the error in its result, where a failing build would have thrown.
  const RowRun missing = run_row_source({{"path", dir_ / "missing.parquet"}, {"schema_columns", "a:i64"}});
  ASSERT_EQ(missing.errors.size(), 1u);
  EXPECT_EQ(missing.errors[0].rfind("parquet_row_source/sub0: ParquetSource: open " + (dir_ / "missing.parquet") + ": ", 0),
            0u)
      << missing.errors[0];
}

TEST_F(ParquetSources, TheBuildRefusesWhatCannotWork) {
  write_parquet(dir_ / "in.parquet", {{"a", kI64, {"1"}}});
  // The directory out holds nothing but an empty committed/, the one layout that brings up the
  // last error in the table.
  std::filesystem::create_directories(dir_.path() / "out" / "committed");
  struct Case {
    std::string kind;
    Params params;
    std::uint32_t parallelism;
    std::string error;
  };
  // An empty path counts as no path. A single file is refused at parallelism 2 because each
  // subtask would read all of it and every row would appear twice.
  const std::vector<Case> cases = {
      {"parquet_row_source", {}, 1, "parquet_row_source: 'path' or 'prefix' param is required"},
      {"parquet_string_source", {{"path", ""}}, 1, "parquet_string_source: 'path' or 'prefix' param is required"},
      {"parquet_row_source",
       {{"path", dir_ / "in.parquet"}},
       2,
       "parquet_row_source: reads its whole input in every subtask; run it at parallelism 1"},
      {"parquet_row_source",
       {{"path", dir_ / "out"}},
       1,
       "parquet_row_source: " + (dir_ / "out") +
           " holds no Parquet parts but has a committed/ directory, the layout of an exactly-once Parquet sink; "
           "read " +
           (dir_ / "out") + "/committed instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The whole text is compared. If the build wrongly succeeds, build_error returns an empty
    // string, which equals none of the expected texts.
    EXPECT_EQ(build_error(c.kind, c.params, c.parallelism), c.error);
  }
}

TEST_F(ParquetSources, TheBuiltInKindsReadTheirOwnLayout) {
  // The second event_time is null, yet both values have to come through, in one batch and without
  // the event_time.
  write_parquet(dir_ / "n.parquet", {{"event_time", kI64, {"1", std::nullopt}}, {"value", kI64, {"10", "20"}, false}});
  write_parquet(dir_ / "s.parquet", {{"value", kText, {"x", "y"}, false}});
  {
    auto sink = std::make_shared<RecordingSink<std::int64_t>>([](std::int64_t v) { return std::to_string(v); });
    // The lookup takes the output type beside the kind name; the null check that follows stops the
    // test before the factory is used.
    auto factory = cluster::OperatorRegistry::default_instance().find_source("parquet_int64_source", "int64");
    ASSERT_NE(factory, nullptr);
    // The cast is unchecked. It holds because the factory was looked up under "int64", so the
    // source it builds has to be a Source<std::int64_t>.
    auto source = std::static_pointer_cast<Source<std::int64_t>>(factory->build({{{"path", dir_ / "n.parquet"}}, 0, 1}));
    // Every record gets the key 0, as keys play no part in this test.
    LineJob<std::int64_t> job(source, {sink}, [](std::int64_t) { return 0; });
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
    EXPECT_EQ(sink->seen(), (Seen{"d:10|20", "wmax"}));
  }
  auto sink = std::make_shared<RecordingSink<std::string>>([](const std::string& v) { return v; });
  LineJob<std::string> job(testing::source_by_kind<std::string>("parquet_string_source", {{"path", dir_ / "s.parquet"}}),
                           {sink}, [](const std::string&) { return 0; });
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
  EXPECT_EQ(sink->seen(), (Seen{"d:x|y", "wmax"}));
}

// A checkpoint after produce call `after`, then a restore from it.
class RestoredParquetSource : public ParquetSources {
 protected:
  // Takes checkpoint 1 at a known point and returns the bytes saved under `key`, or none if there
  // is no entry. The source may finish `after` - 1 produce calls and is then held inside the next
  // one; the barrier is injected while it waits, so the saved position covers exactly `after`
  // calls. With `after` = 3, two batches go out freely, the third is held, and the offset saved is
  // 3. `after` has to be at least 1, since the subtraction is unsigned.
  std::vector<std::byte> checkpoint_after(std::uint64_t after, const Params& params, const std::string& key,
                                          std::uint32_t subtask = 0, std::uint32_t parallelism = 1) {
    auto sink = std::make_shared<RecordingSink<sql::Row>>(show_row);
    LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("parquet_row_source", params, subtask, parallelism), {sink},
                          no_key, after - 1);
    // State is filed under the operator's id; it is kept here for the lookup at the end and in
    // source_op_ for rewrite_as_checkpoint_2.
    const OperatorId source_op = job.source->id();
    source_op_ = source_op;
    // Taken before the job's dag is moved into the executor below.
    auto inject = job.injectors().front();
    Acks acks;
    JobConfig config;
    // restore opens the same directory with a new backend, so the files in it are the only link
    // between the two runs.
    config.state_backend = std::make_shared<FileBackedStateBackend>(dir_.path() / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    // Once this returns, the source is inside call `after` and cannot finish it, so the barrier
    // cannot come too early or too late.
    EXPECT_TRUE(job.source->wait_entered(after));
    inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    // Only now can the held call return and the source reach the barrier. The rest of the input is
    // let through as well, so that the job ends by itself.
    job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
    EXPECT_TRUE(acks.wait_for(1));
    executor.await_termination();
    EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
    // A fresh backend reads the checkpoint back from disk, so the bytes returned are those a
    // restore would find and not what the job held in memory.
    FileBackedStateBackend backend(dir_.path() / "state");
    backend.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
    return backend.get(source_op, StateBackend::prefix_operator_key_(key)).value_or(std::vector<std::byte>{});
  }

  // Runs the source from a checkpoint that has to be in the state directory already. The params
  // may be the same while the files behind them have changed, which is what most callers test.
  RowRun restore(const Params& params, std::uint64_t checkpoint = 1, std::uint32_t subtask = 0,
                 std::uint32_t parallelism = 1) {
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(dir_.path() / "state");
    // The snapshot carries the id but no bytes; the backend finds the contents in its directory by
    // that id.
    config.restore_snapshot = Snapshot{CheckpointId(checkpoint), {}};
    config.restore_from_checkpoint_id = checkpoint;
    return run_row_source(params, std::move(config), subtask, parallelism);
  }

  // Checkpoint 1's state with the source's position rewritten as checkpoint 2:
  // `prefixed` and `bare` (no value: no entry) under the key and its bare form.
  void rewrite_as_checkpoint_2(const std::string& key, const std::optional<std::string>& prefixed,
                               const std::optional<std::string>& bare) {
    FileBackedStateBackend backend(dir_.path() / "state");
    // Starting from checkpoint 1 keeps all other state as it was, and entries written by an
    // earlier call do not carry over.
    backend.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
    // The erase makes nullopt mean "no entry"; without it the position of checkpoint 1 would still
    // be found.
    backend.erase(source_op_, StateBackend::prefix_operator_key_(key));
    if (prefixed) backend.put(source_op_, StateBackend::prefix_operator_key_(key), *prefixed);
    if (bare) backend.put(source_op_, key, *bare);
    (void)backend.snapshot(CheckpointId(2));
  }

  // The eight bytes of the number in the machine's own byte order, the form u64_at reads back.
  static std::string u64_text(std::uint64_t v) {
    std::string bytes(8, '\0');
    std::memcpy(bytes.data(), &v, 8);
    return bytes;
  }

  // Returns 0 when fewer than eight bytes are left at `at`, so an expected value other than 0 also
  // proves that the bytes are there: reading at 8 takes a value of at least 16 bytes.
  static std::uint64_t u64_at(const std::vector<std::byte>& bytes, std::size_t at) {
    std::uint64_t v = 0;
    if (bytes.size() >= at + 8) std::memcpy(&v, bytes.data() + at, 8);
    return v;
  }

  // Set by checkpoint_after; rewrite_as_checkpoint_2 would edit the state of the wrong operator
  // before that.
  OperatorId source_op_{};
};

TEST_F(RestoredParquetSource, GoesOnAfterTheLastBatchReadBeforeTheBarrier) {
  // Five row groups of two rows: five batches.
  write_parquet(dir_ / "in.parquet", {{"a", kI64, counting(0, 10)}}, 2);
  const Params params{{"path", dir_ / "in.parquet"}, {"schema_columns", "a:i64"}};
  const auto saved = checkpoint_after(3, params, "__parquet_source_offset__");
  // For a single file the position is one 64-bit count of batches and nothing else.
  ASSERT_EQ(saved.size(), 8u);
  EXPECT_EQ(u64_at(saved, 0), 3u);
  // Three batches of two rows cover 0 to 5, so the restored run starts at 6.
  EXPECT_EQ(restore(params).seen, (Seen{R"(d:{"a":6}|{"a":7})", R"(d:{"a":8}|{"a":9})", "wmax"}));

  // The same offset over a file of fewer batches: nothing is left to read.
  write_parquet(dir_ / "in.parquet", {{"a", kI64, counting(0, 4)}}, 2);
  // The file now has two batches and the offset is 3: the source ends normally, without repeating
  // rows.
  EXPECT_EQ(restore(params).seen, (Seen{"wmax"}));
}

TEST_F(RestoredParquetSource, AnObjectIsFoundAgainByNameAfterTheListingChanged) {
  std::filesystem::create_directory(dir_.path() / "objs");
  write_parquet(dir_ / "objs/b.parquet", {{"a", kI64, counting(0, 4)}}, 2);
  write_parquet(dir_ / "objs/c.parquet", {{"a", kI64, counting(10, 4)}}, 2);
  // A prefix selects the source for many objects, which saves its position under a key of its own.
  const Params params{{"prefix", dir_ / "objs"}, {"schema_columns", "a:i64"}};
  // Batches: b0 b1 c0 | c1.
  const auto saved = checkpoint_after(3, params, "__multi_parquet_source_offset__");
  // The value holds two counts and a name: at 0 all batches read (b0, b1, c0), at 8 those read in
  // the current object (c0), and from 16 to the end the object's path without a terminator.
  EXPECT_EQ(u64_at(saved, 0), 3u);
  EXPECT_EQ(u64_at(saved, 8), 1u);
  const std::string c_path = dir_ / "objs/c.parquet";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved.data()) + 16, saved.size() - 16), c_path);

  // The new object sorts ahead of b, so a total of 3 would now point at another batch. The name
  // still leads to c, where one batch is skipped; rows 100 and 101 are not read, as their object
  // lies before the restored one.
  write_parquet(dir_ / "objs/a.parquet", {{"a", kI64, counting(100, 2)}});
  EXPECT_EQ(restore(params).seen, (Seen{R"(d:{"a":12}|{"a":13})", "wmax"}));

  // With the named object gone there is no place to go on from, and the job fails instead of
  // starting over or skipping ahead.
  std::filesystem::remove(c_path);
  const RowRun run = restore(params);
  EXPECT_EQ(run.errors, (std::vector<std::string>{"parquet_row_source/sub0: MultiObjectParquetSource: restored object " +
                                                  c_path + " is not among the objects of subtask 0 under '" +
                                                  (dir_ / "objs") + "'"}));
}

TEST_F(RestoredParquetSource, OlderPositionFormsResumeWhereTheySay) {
  // Five row groups of two rows: five batches; the checkpoint after three.
  write_parquet(dir_ / "in.parquet", {{"a", kI64, counting(0, 10)}}, 2);
  const Params params{{"path", dir_ / "in.parquet"}, {"schema_columns", "a:i64"}};
  const std::string key = "__parquet_source_offset__";
  (void)checkpoint_after(3, params, key);
  // Offset 4 leaves one batch of five. The checkpoint itself says 3, so this output can come only
  // from a rewritten value.
  const Seen after_4 = {R"(d:{"a":8}|{"a":9})", "wmax"};
  const Seen from_start = {R"(d:{"a":0}|{"a":1})", R"(d:{"a":2}|{"a":3})", R"(d:{"a":4}|{"a":5})",
                           R"(d:{"a":6}|{"a":7})", R"(d:{"a":8}|{"a":9})", "wmax"};
  // `prefixed` and `bare` are the raw values stored under the two forms of the key; nullopt stores
  // nothing there.
  struct Case {
    const char* name;
    std::optional<std::string> prefixed, bare;
    Seen seen;
  };
  // The bare key counts only when the prefixed one has no entry. A prefixed value that is too
  // short still hides it: were the bare 1 used, the output would begin at row 2 and not at 0.
  const std::vector<Case> cases = {
      {"a position under the bare key of older versions", std::nullopt, u64_text(4), after_4},
      {"the prefixed key wins over the bare one", u64_text(4), u64_text(1), after_4},
      {"a short value reads from the start, the bare key left unread", std::string("\x04", 1), u64_text(1),
       from_start},
      {"no position at all reads from the start", std::nullopt, std::nullopt, from_start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rewrite_as_checkpoint_2(key, c.prefixed, c.bare);
    const RowRun run = restore(params, 2);
    EXPECT_EQ(run.errors, std::vector<std::string>{});
    EXPECT_EQ(run.seen, c.seen);
  }
}

TEST_F(RestoredParquetSource, AMultiObjectPositionOfOlderVersionsCountsBatchesAcrossTheListing) {
  std::filesystem::create_directory(dir_.path() / "objs");
  write_parquet(dir_ / "objs/b.parquet", {{"a", kI64, counting(0, 4)}}, 2);
  write_parquet(dir_ / "objs/c.parquet", {{"a", kI64, counting(10, 4)}}, 2);
  const Params params{{"prefix", dir_ / "objs"}, {"schema_columns", "a:i64"}};
  const std::string key = "__multi_parquet_source_offset__";
  (void)checkpoint_after(3, params, key);
  // A count alone: the batches of every object in listing order, b0 b1 c0 | c1.
  rewrite_as_checkpoint_2(key, std::nullopt, u64_text(3));
  // The count of 3 passes over b0, b1 and c0 and leaves c1, although the value names no object.
  EXPECT_EQ(restore(params, 2).seen, (Seen{R"(d:{"a":12}|{"a":13})", "wmax"}));
  // Seven bytes are one short of a count, so the value is ignored and both objects are read from
  // their first batch.
  rewrite_as_checkpoint_2(key, std::string(7, '\x01'), std::nullopt);
  EXPECT_EQ(restore(params, 2).seen,
            (Seen{R"(d:{"a":0}|{"a":1})", R"(d:{"a":2}|{"a":3})", R"(d:{"a":10}|{"a":11})", R"(d:{"a":12}|{"a":13})",
                  "wmax"}));
}

TEST_F(RestoredParquetSource, AtParallelismTwoEachSubtaskResumesInItsOwnObject) {
  const std::filesystem::path objs = dir_.path() / "objs";
  std::filesystem::create_directory(objs);
  // Two batches each; subtask 1 of 2 reads b and d.
  std::int64_t first = 0;
  // Each object's rows start ten above those of the one before: a at 0, b at 10, c at 20, d at 30.
  // The second batch of d is therefore 32 and 33.
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    write_parquet(objs / (std::string(name) + ".parquet"), {{"a", kI64, counting(first, 4)}}, 2);
    first += 10;
  }
  const Params params{{"path", objs.string()}, {"schema_columns", "a:i64"}};
  // Batches of subtask 1: b0 b1 d0 | d1.
  const auto saved = checkpoint_after(3, params, "__multi_parquet_source_offset__", 1, 2);
  // Both counts cover only what this subtask read: b0, b1 and d0 make 3, and d0 alone makes 1.
  // Objects of subtask 0 do not enter.
  EXPECT_EQ(u64_at(saved, 0), 3u);
  EXPECT_EQ(u64_at(saved, 8), 1u);
  const Seen d1 = {R"(d:{"a":32}|{"a":33})", "wmax"};
  EXPECT_EQ(restore(params, 1, 1, 2).seen, d1);
  // Two objects listed ahead of d keep d with subtask 1 (a, a1, a2, b, c, d,
  // e: subtask 1 reads a1, b, d), and the position in d holds.
  write_parquet(objs / "a1.parquet", {{"a", kI64, {"100"}}});
  write_parquet(objs / "a2.parquet", {{"a", kI64, {"200"}}});
  // Objects are dealt out in turn by their place in path order. d moves from index 3 to 5, still
  // odd and so still with subtask 1; a1, now in front of d, is not read by the restored run.
  EXPECT_EQ(restore(params, 1, 1, 2).seen, d1);
  // One more moves d to subtask 0: subtask 1 fails naming it (the job's one
  // source stage runs it as its sub0).
  write_parquet(objs / "a3.parquet", {{"a", kI64, {"300"}}});
  // With a3 the index of d is 6, which is even and belongs to subtask 0.
  const std::string d_path = (objs / "d.parquet").string();
  EXPECT_EQ(restore(params, 1, 1, 2).errors,
            (std::vector<std::string>{"parquet_row_source/sub0: MultiObjectParquetSource: restored object " + d_path +
                                      " is not among the objects of subtask 1 under '" + objs.string() + "'"}));
}

TEST_F(ParquetSources, ObjectsAreSharedAmongSubtasksInPathOrder) {
  const std::filesystem::path objs = dir_.path() / "objs";
  std::filesystem::create_directories(objs / "sub");
  int n = 0;
  // Each file holds a single row whose value is the file's place in the list, so the output shows
  // which objects were read and in what order.
  for (const char* name : {"a", "b", "c", "d", "e"}) write_parquet(objs / (std::string(name) + ".parquet"), {{"a", kI64, {std::to_string(n++)}}});
  // Does not end in .parquet, so the default suffix leaves it out; its row 99 shows up only where
  // a case asks for it.
  write_parquet(objs / "x.parquet.inprogress", {{"a", kI64, {"99"}}});
  write_parquet(objs / "sub" / "f.parquet", {{"a", kI64, {"5"}}});
  struct Case {
    const char* name;
    Params params;
    std::uint32_t subtask, parallelism;
    Seen seen;
  };
  const std::string a0 = R"(d:{"a":0})", a1 = R"(d:{"a":1})", a2 = R"(d:{"a":2})", a3 = R"(d:{"a":3})",
                    a4 = R"(d:{"a":4})", a5 = R"(d:{"a":5})", a99 = R"(d:{"a":99})";
  // A directory given as `path` is not searched below its top level, while a `prefix` is unless
  // `recursive` is set to something other than the exact text "true". Two subtasks take turns: a,
  // c, e and b, d. A prefix that names a file reads it whatever its suffix, and one that does not
  // exist is an empty input, whereas a missing `path` fails the job.
  const std::vector<Case> cases = {
      {"a directory path, subtask 0 of 2", {{"path", objs}}, 0, 2, {a0, a2, a4, "wmax"}},
      {"a directory path, subtask 1 of 2", {{"path", objs}}, 1, 2, {a1, a3, "wmax"}},
      {"a prefix lists subdirectories", {{"prefix", objs}}, 0, 1, {a0, a1, a2, a3, a4, a5, "wmax"}},
      {"recursive other than true does not", {{"prefix", objs}, {"recursive", "TRUE"}}, 0, 1, {a0, a1, a2, a3, a4, "wmax"}},
      {"an empty suffix reads every file", {{"prefix", objs}, {"recursive", "false"}, {"suffix", ""}}, 0, 1,
       {a0, a1, a2, a3, a4, a99, "wmax"}},
      {"a prefix naming one file", {{"prefix", objs / "x.parquet.inprogress"}}, 0, 1, {a99, "wmax"}},
      {"a prefix that does not exist", {{"prefix", objs / "none"}}, 0, 1, {"wmax"}},
      {"prefix wins over path", {{"prefix", objs / "sub"}, {"path", objs / "a.parquet"}}, 0, 1, {a5, "wmax"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the schema is added to a copy.
    Params params = c.params;
    params["schema_columns"] = "a:i64";
    const RowRun run = run_row_source(params, {}, c.subtask, c.parallelism);
    EXPECT_EQ(run.errors, std::vector<std::string>{});
    EXPECT_EQ(run.seen, c.seen);
  }
}

TEST_F(ParquetSources, ALaterObjectLackingAColumnFailsAfterTheEarlierRows) {
  std::filesystem::create_directory(dir_.path() / "objs");
  write_parquet(dir_ / "objs/a.parquet", {{"a", kI64, {"1"}}});
  write_parquet(dir_ / "objs/b.parquet", {{"b", kI64, {"2"}}});
  // The failure cancels the job: the first row is let through before it.
  auto sink = std::make_shared<RecordingSink<sql::Row>>(show_row);
  // One produce call is allowed at first, enough for the row of a.parquet; the source is held
  // before it can get to b.parquet.
  LineJob<sql::Row> job(
      testing::source_by_kind<sql::Row>("parquet_row_source", {{"prefix", dir_ / "objs"}, {"schema_columns", "a:i64"}}),
      {sink}, no_key, 1);
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.start();
  // The row has to be in the sink before the source goes on, or the cancellation could overtake
  // it. The time limit turns a hang into a failed check.
  EXPECT_TRUE(testing::wait_until([&] { return !sink->seen().empty(); }, std::chrono::seconds(20)));
  job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
  executor.await_termination();
  // There is no wmax after the row, so the failed read is not taken for a finished one.
  EXPECT_EQ(sink->seen(), (Seen{R"(d:{"a":1})"}));
  EXPECT_EQ(errors_of(executor),
            (std::vector<std::string>{"parquet_row_source/sub0: MultiObjectParquetSource: schema mismatch in " +
                                      (dir_ / "objs/b.parquet") +
                                      " - column 'a' is missing (file has b: int64; ArrowBatcher expects a: int64)"}));
}

// Every cut of a small file, and every flipped byte, either fails the job
// with a reader's text or reads a whole, valid file: never a crash, never a
// short read taken for the end.
TEST_F(ParquetSources, DamagedFilesFailTheJobAndNeverEndItEarly) {
  const std::string good = dir_ / "good.parquet";
  // Six rows in row groups of three give two batches. Nulls and an empty string are included so
  // that damage can strike their encoding as well.
  write_parquet(good, {{"a", kI64, counting(0, 6)}, {"b", kText, {"x", std::nullopt, "zz", "", "w", "v"}}}, 3);
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Params params{{"path", dir_ / "bad.parquet"}, {"schema_columns", "a:i64;b:str"}};
  testing::write_file(dir_ / "bad.parquet", bytes);
  // The undamaged bytes are run first as the measure for the flips: two batches and wmax make
  // three lines.
  const RowRun whole = run_row_source(params);
  ASSERT_EQ(whole.errors, std::vector<std::string>{});
  ASSERT_EQ(whole.seen.size(), 3u);
  // Accepts exactly one error that starts with a text of the Parquet source, from opening the file
  // to reading a batch. Any other failure, or a second error, counts as wrong.
  const auto failed_so = [](const RowRun& run) {
    if (run.errors.size() != 1) return false;
    for (const char* text : {"ParquetSource: open reader: ", "ParquetSource: ReadNext: ", "ParquetSource: get schema: ",
                             "ParquetSource: column '", "ParquetSource: file "}) {
      if (run.errors[0].rfind(std::string("parquet_row_source/sub0: ") + text, 0) == 0) return true;
    }
    return false;
  };
  // Covers every length from 0 up to one byte less than the whole. A Parquet file keeps its footer
  // at the end, so each cut has to fail and none may pass as a shorter file.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    testing::write_file(dir_ / "bad.parquet", bytes.substr(0, cut));
    const RowRun run = run_row_source(params);
    EXPECT_TRUE(failed_so(run)) << "cut at " << cut << ": " << ::testing::PrintToString(run.errors);
  }
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    // A new copy for each round, so that exactly one byte differs from the good file.
    std::string flipped = bytes;
    // XOR with a value other than zero changes the byte in every case, so no round tests the
    // undamaged file by accident.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    testing::write_file(dir_ / "bad.parquet", flipped);
    const RowRun run = run_row_source(params);
    // Damage inside a stored value can go unnoticed by the reader, so a clean run is allowed. It
    // still has to deliver as many lines as the good file, which rules out a lost batch or a
    // missing wmax.
    if (run.errors.empty()) {
      // Read as a valid file: every batch whole (a flipped value may differ).
      EXPECT_EQ(run.seen.size(), whole.seen.size()) << "flip at " << at;
    } else {
      EXPECT_TRUE(failed_so(run)) << "flip at " << at << ": " << ::testing::PrintToString(run.errors);
    }
  }
}

}  // namespace
}  // namespace rivul
