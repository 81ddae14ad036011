// delta_row_sink built by kind and run on the local executor: the data file
// and log version of each barrier, a table that goes on from its log, the
// refusals, a version another writer committed first, an unreadable log,
// and the order in which a commit reaches the disk.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error_of.h"
#include "common/syscall_faults.h"
#include "common/temp_dir.h"
#include "json/json.h"
#include "connectors/delta_row_sink.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using testing::no_key;

namespace fs = std::filesystem;
using config::JsonValue;
using testing::Acks;
using testing::errors_of;
using testing::LineJob;
using testing::names_in;
using testing::Params;
using testing::read_file;
using testing::RecordingSink;
using testing::TempDir;
using testing::write_file;
using Names = std::vector<std::string>;
using Lines = std::vector<std::string>;

// The twenty digits of version 0, used to check data_file against a name spelled out by hand.
const std::string kZeros(20, '0');
const std::string kSchema = "id:i64;name:str";

// Emits one batch per produce call.
class BatchesSource final : public Source<sql::Row> {
 public:
  explicit BatchesSource(std::vector<std::vector<sql::Row>> batches) : batches_(std::move(batches)) {}
  // The return value says whether another batch remains, so the last batch is emitted by the call
  // that returns false. With two batches the first call returns true and the second false.
  bool produce(Emitter<sql::Row>& out) override {
    if (next_ < batches_.size()) {
      Batch<sql::Row> batch;
      // The rows are moved out of batches_, so a source serves one run only.
      for (auto& row : batches_[next_]) batch.emplace(std::move(row));
      ++next_;
      // An empty entry emits nothing but still uses up one call. Tests pass {} to place a barrier
      // or the end of the input where no rows have arrived.
      if (!batch.empty()) out.emit_data(std::move(batch));
    }
    return next_ < batches_.size();
  }
  bool is_bounded() const override { return true; }

 private:
  std::vector<std::vector<sql::Row>> batches_;
  std::size_t next_ = 0;
};

// Ids run from first to first + n - 1, and each name is derived from its id: rows(4, 2) gives 4
// with "n4" and 5 with "n5".
std::vector<sql::Row> rows(std::int64_t first, std::int64_t n) {
  std::vector<sql::Row> out;
  for (std::int64_t i = first; i < first + n; ++i) {
    sql::Row row;
    row["id"] = JsonValue(i);
    row["name"] = JsonValue("n" + std::to_string(i));
    out.push_back(std::move(row));
  }
  return out;
}


Lines lines_of(const std::string& path) {
  Lines out;
  std::string text = read_file(path);
  // The loop below collects only text that ends in a newline and would silently drop an unfinished
  // last line, so that case has to fail here.
  EXPECT_TRUE(text.empty() || text.back() == '\n') << path;
  std::size_t begin = 0;
  for (std::size_t nl; (nl = text.find('\n', begin)) != std::string::npos; begin = nl + 1) {
    out.push_back(text.substr(begin, nl - begin));
  }
  return out;
}

// Pads the version to twenty digits and appends the counter: data_file(6, 1) is "part-", nineteen
// zeros, "6-0-1.parquet". The version must not be negative, or the sign would be counted as a
// digit.
std::string data_file(std::int64_t version, int counter) {
  std::string digits = std::to_string(version);
  return "part-" + std::string(20 - digits.size(), '0') + digits + "-0-" + std::to_string(counter) + ".parquet";
}

// Builds the name separately from delta::version_filename, so the sink's file names are checked
// against a second source.
std::string version_file(std::int64_t version) {
  std::string digits = std::to_string(version);
  return std::string(20 - digits.size(), '0') + digits + ".json";
}

class DeltaRowSinkJobs : public ::testing::Test {
 protected:
  // The jobs below look up their sinks and sources by kind name, so the kinds are registered
  // before each test.
  void SetUp() override { testing::register_line_kinds(); }

  Params params(const std::string& root, const std::string& schema = kSchema) {
    return {{"path", root}, {"schema_columns", schema}};
  }

  // The first batch, a barrier, the other batches, the end of the input;
  // `between` runs once the barrier is acknowledged. The run's errors.
  std::vector<std::string> run(Params sink_params, std::vector<std::vector<sql::Row>> batches,
                               const std::function<void()>& between = {}) {
    // The final 0 starts the source with no calls allowed, which lets the test place the barrier
    // exactly. run_to_end leaves the argument out.
    LineJob<sql::Row> job(std::make_shared<BatchesSource>(std::move(batches)),
                          {testing::sink_by_kind<sql::Row>("delta_row_sink", std::move(sink_params))}, no_key, 0);
    // Taken before the dag is moved into the executor below.
    auto inject = job.injectors().front();
    Acks acks;
    JobConfig config;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(job.dag), std::move(config));
    executor.start();
    // The order matters: the source is waiting in its first call when the barrier is injected, and
    // is then allowed that one call. The barrier so falls between the first batch and the second.
    EXPECT_TRUE(job.source->wait_entered(1));
    inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    job.source->allow(1);
    // The source is still held after its one call, so whatever `between` does to the table comes
    // before any later batch.
    EXPECT_TRUE(acks.wait_for(1));
    if (between) between();
    // Releases the remaining calls. Without this the source would stay held and the wait for
    // termination would not end.
    job.source->allow(testing::PacedSource<sql::Row>::kUnlimited);
    executor.await_termination();
    return errors_of(executor);
  }

  // The batches and the end of the input, no barrier. The run's errors.
  std::vector<std::string> run_to_end(Params sink_params, std::vector<std::vector<sql::Row>> batches) {
    // Since no barrier comes, rows are committed only when the input ends, in a single version.
    LineJob<sql::Row> job(std::make_shared<BatchesSource>(std::move(batches)),
                          {testing::sink_by_kind<sql::Row>("delta_row_sink", std::move(sink_params))}, no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    return errors_of(executor);
  }

  // The rows of one data file as JSON lines.
  Lines read_back(const std::string& file, const std::string& schema = kSchema) {
    // Non-finite numbers are written as null. Being static, the format can be used in the lambda
    // without a capture.
    static const TextFormat<sql::Row> json = sql::row_json_text_format(config::NonFinite::null);
    auto sink = std::make_shared<RecordingSink<sql::Row>>([](const sql::Row& r) { return json.encode(r); });
    LineJob<sql::Row> job(
        testing::source_by_kind<sql::Row>("parquet_row_source", {{"path", file}, {"schema_columns", schema}}), {sink},
        no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    // A read error fails the calling test here, so a short result is not mistaken for the file's
    // contents.
    EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
    Lines out;
    for (const sql::Row& row : sink->values()) out.push_back(json.encode(row));
    return out;
  }

  TempDir dir_;
};

TEST_F(DeltaRowSinkJobs, EachBarrierWithRowsCommitsOneDataFileAsTheNextVersion) {
  const std::string root = dir_ / "table";
  // Rows 1 to 3 come before the barrier and become version 0. Rows 4 and 5 come after it and are
  // committed at the end of the input as version 1.
  ASSERT_EQ(run(params(root), {rows(1, 3), rows(4, 2)}), std::vector<std::string>{});

  // The full listing is compared, so a leftover temporary file would fail the test too.
  EXPECT_EQ(names_in(root), (Names{"_delta_log", data_file(0, 0), data_file(1, 1)}));
  EXPECT_EQ(data_file(0, 0), "part-" + kZeros + "-0-0.parquet");
  EXPECT_EQ(names_in(fs::path(root) / "_delta_log"), (Names{version_file(0), version_file(1)}));

  const Lines v0 = lines_of(root + "/_delta_log/" + version_file(0));
  // The version that creates the table has four lines, in the order protocol, metaData,
  // commitInfo, add. Later versions have only the last two.
  ASSERT_EQ(v0.size(), 4u);
  EXPECT_EQ(v0[0], R"({"protocol":{"minReaderVersion":1,"minWriterVersion":2}})");
  const JsonValue meta = config::parse(v0[1]);
  const JsonValue& m = meta.get<JsonValue::Object>().at("metaData");
  // The table id differs from run to run, so only its form is checked: a random UUID, with 4 as
  // the version digit and 8, 9, a or b as the variant digit.
  EXPECT_TRUE(RE2::FullMatch(m.get<JsonValue::Object>().at("id").get<std::string>(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  const auto field = [](const char* name, const char* type) {
    return std::string(R"({"metadata":{},"name":")") + name + R"(","nullable":true,"type":")" + type + R"("})";
  };
  EXPECT_EQ(m.get<JsonValue::Object>().at("schemaString").get<std::string>(),
            R"({"fields":[)" + field("id", "long") + "," + field("name", "string") + R"(],"type":"struct"})");
  // The clock's value cannot be known in advance, so it is read from metaData and then expected in
  // commitInfo and add: one commit uses one time throughout.
  const std::string time = std::to_string(m.get<JsonValue::Object>().at("createdTime").get<std::int64_t>());
  EXPECT_EQ(v0[2], R"({"commitInfo":{"engineInfo":"rivul","operation":"WRITE","operationParameters":{},"timestamp":)" +
                       time + "}}");
  // The size in the log must be that of the finished file on disk.
  const auto size0 = fs::file_size(fs::path(root) / data_file(0, 0));
  EXPECT_EQ(v0[3], R"({"add":{"dataChange":true,"modificationTime":)" + time +
                       R"(,"partitionValues":{},"path":")" + data_file(0, 0) + R"(","size":)" +
                       std::to_string(size0) + R"(,"stats":"{\"numRecords\":3}"}})");

  const Lines v1 = lines_of(root + "/_delta_log/" + version_file(1));
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_TRUE(v1[0].starts_with(R"({"commitInfo":)"));
  EXPECT_NE(v1[1].find(R"("path":")" + data_file(1, 1) + "\""), std::string::npos);
  EXPECT_NE(v1[1].find(R"(\"numRecords\":2)"), std::string::npos);
  EXPECT_NE(v1[1].find(R"("size":)" + std::to_string(fs::file_size(fs::path(root) / data_file(1, 1)))),
            std::string::npos);

  // Reading the Parquet files back shows that each holds just the rows its version counts, in
  // input order.
  EXPECT_EQ(read_back(root + "/" + data_file(0, 0)),
            (Lines{R"({"id":1,"name":"n1"})", R"({"id":2,"name":"n2"})", R"({"id":3,"name":"n3"})"}));
  EXPECT_EQ(read_back(root + "/" + data_file(1, 1)), (Lines{R"({"id":4,"name":"n4"})", R"({"id":5,"name":"n5"})"}));
}

TEST_F(DeltaRowSinkJobs, ABarrierOrCloseWithoutRowsWritesNothing) {
  const std::string root = dir_ / "table";
  ASSERT_EQ(run(params(root), {{}, {}}), std::vector<std::string>{});
  // The log directory is there even though no row came and no version was written.
  EXPECT_EQ(names_in(root), Names{"_delta_log"});
  EXPECT_EQ(names_in(fs::path(root) / "_delta_log"), Names{});
  // Rows before the barrier only: the close finds nothing more to commit.
  ASSERT_EQ(run(params(root), {rows(1, 1), {}}), std::vector<std::string>{});
  EXPECT_EQ(names_in(fs::path(root) / "_delta_log"), Names{version_file(0)});
}

TEST_F(DeltaRowSinkJobs, AnExistingLogGoesOnAfterItsHighestVersion) {
  const fs::path root = dir_ / "table";
  const fs::path log = root / "_delta_log";
  fs::create_directories(log / "00000000000000000009.json");  // a directory, not a version
  // Version 0 names the table's columns.
  write_file(log / version_file(0),
             R"({"metaData":{"schemaString":"{\"fields\":[{\"name\":\"id\",\"type\":\"long\"},)"
             R"({\"name\":\"name\",\"type\":\"string\",\"nullable\":false}],\"type\":\"struct\"}"}})" "\n");
  // The highest real version is 4, so the run must go on at 5.
  for (int v = 1; v <= 4; ++v) write_file(log / version_file(v), "{}\n");
  // The names from here on look like log entries with higher numbers but are not versions: a
  // checkpoint, a pointer file, a name with four digits and one with a letter among its twenty
  // characters. Counting 7 or 8 would move the next version and fail the checks below.
  write_file(log / "00000000000000000007.checkpoint.parquet", "x");
  write_file(log / "_last_checkpoint", R"({"version":7})");
  write_file(log / "0008.json", "{}\n");
  write_file(log / "0000000000000000000a.json", "{}\n");

  // The sink's columns are nullable while the log marks name as not nullable and says nothing for
  // id. The names and types agree, and the run is accepted.
  ASSERT_EQ(run(params(root), {rows(1, 2), rows(3, 1)}), std::vector<std::string>{});
  // The version in the file name goes on from the log, but the counter starts at 0 with each run:
  // 5 goes with 0, then 6 with 1.
  EXPECT_TRUE(fs::exists(root / data_file(5, 0)));
  EXPECT_TRUE(fs::exists(root / data_file(6, 1)));
  const Lines v5 = lines_of(log / version_file(5));
  // The table already has its protocol and metaData, so the first version of this run holds only
  // commitInfo and add.
  ASSERT_EQ(v5.size(), 2u);
  EXPECT_TRUE(v5[0].starts_with(R"({"commitInfo":)"));
  EXPECT_NE(v5[1].find(data_file(5, 0)), std::string::npos);
  EXPECT_EQ(lines_of(log / version_file(6)).size(), 2u);
}

TEST_F(DeltaRowSinkJobs, RootsAreLocalPathsOrFileUris) {
  const std::string root = dir_ / "by uri";
  // The URI's %20 must be decoded: the table is looked for in a directory with a space in its
  // name.
  ASSERT_EQ(run(params("file://" + std::string(dir_ / "by%20uri")), {rows(1, 1), {}}), std::vector<std::string>{});
  EXPECT_EQ(names_in(fs::path(root) / "_delta_log"), Names{version_file(0)});

  // "table_root" serves when "path" is empty.
  const std::string other = dir_ / "other";
  ASSERT_EQ(run({{"path", ""}, {"table_root", other}, {"schema_columns", kSchema}}, {rows(1, 1), {}}),
            std::vector<std::string>{});
  EXPECT_EQ(names_in(fs::path(other) / "_delta_log"), Names{version_file(0)});
}

TEST_F(DeltaRowSinkJobs, RefusalsNameTheirCause) {
  using testing::error_of;
  // These two refusals come while the sink is being built, before any job exists.
  EXPECT_EQ(error_of([&] { testing::sink_by_kind<sql::Row>("delta_row_sink", {{"schema_columns", kSchema}}); }),
            "delta_row_sink: 'path' (the table root) is required");
  EXPECT_EQ(error_of([&] { testing::sink_by_kind<sql::Row>("delta_row_sink", params(dir_ / "t"), 1, 2); }),
            "delta_row_sink: requires parallelism 1 (only subtask 0 writes the table; rows reaching other subtasks "
            "would be lost)");

  struct Case {
    std::string root;
    std::string schema;
    std::string error;
  };
  // These roots pass the building of the sink and are refused only when the job runs, so they need
  // run_to_end even though no rows are given.
  const std::vector<Case> cases = {
      {"s3://bucket/t", kSchema,
       "delta: this build of rivul links an Arrow without S3 support, so s3:// paths are unavailable; use a local "
       "path"},
      {"gs://bucket/t", kSchema,
       "delta: cannot open gs://bucket/t: NotImplemented: File systems for scheme 'gs' are not available: only local "
       "paths and file:// URIs are"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const std::vector<std::string> errors = run_to_end(params(c.root, c.schema), {{}});
    ASSERT_EQ(errors.size(), 1u);
    // The message is searched for rather than compared whole, so text around it in the executor's
    // error does not matter.
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
  }
}

TEST_F(DeltaRowSinkJobs, AListColumnIsAnArrayOfItsElementTypeInTheSchema) {
  const fs::path root = dir_ / "vectors";
  sql::Row row;
  row["id"] = JsonValue(1);
  // The null element goes with containsNull in the schema and must survive the round trip. 0.5 is
  // exact in 32 bits, so it reads back unchanged.
  row["v"] = JsonValue(JsonValue::Array{JsonValue(0.5), JsonValue()});
  ASSERT_EQ(run_to_end(params(root.string(), "id:i64;v:list_f32"), {{row}}), std::vector<std::string>{});
  // Index 1 is the metaData line, which follows protocol in the version that creates the table.
  const JsonValue meta = config::parse(lines_of((root / "_delta_log" / version_file(0)).string())[1]);
  EXPECT_EQ(meta.get<JsonValue::Object>().at("metaData").get<JsonValue::Object>().at("schemaString").get<std::string>(),
            R"({"fields":[{"metadata":{},"name":"id","nullable":true,"type":"long"},{"metadata":{},"name":"v",)"
            R"("nullable":true,"type":{"containsNull":true,"elementType":"float","type":"array"}}],"type":"struct"})");
  EXPECT_EQ(read_back((root / data_file(0, 0)).string(), "id:i64;v:list_f32"), (Lines{R"({"id":1,"v":[0.5,null]})"}));
}

TEST_F(DeltaRowSinkJobs, AVersionAnotherWriterCommittedFirstIsNeverOverwritten) {
  const fs::path root = dir_ / "table";
  const fs::path planted = root / "_delta_log" / version_file(1);
  const std::string foreign = R"({"commitInfo":{"engineInfo":"elsewhere"}})" "\n";
  // The other writer's file appears after the barrier's acknowledgement and before the second
  // batch. The sink has committed version 0 and meets the conflict when it commits rows 3 and 4 as
  // version 1.
  const auto errors = run(params(root), {rows(1, 2), rows(3, 2)}, [&] { write_file(planted, foreign); });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("delta: version 1 already exists in " + root.string() +
                           "/_delta_log; another writer committed it"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(read_file(planted), foreign);
  // Nothing of the refused commit is left in the log.
  EXPECT_EQ(names_in(root / "_delta_log"), (Names{version_file(0), version_file(1)}));
}

TEST_F(DeltaRowSinkJobs, TheDataFileReachesTheDiskBeforeTheVersionThatNamesIt) {
  const fs::path root = dir_ / "table";
  // Must exist before the run starts, so that it records the flushes the sink makes.
  testing::FsyncLog log;
  ASSERT_EQ(run(params(root), {rows(1, 2), {}}), std::vector<std::string>{});
  const std::vector<std::string> flushed = log.paths();
  // Gives the position of the first matching flush, or the size of the list if there is none. The
  // assertions below rule that out before a position is compared or used as an index.
  const auto at = [&](const std::function<bool(const std::string&)>& match) {
    return std::find_if(flushed.begin(), flushed.end(), match) - flushed.begin();
  };
  const auto data = at([&](const std::string& p) { return p == (root / data_file(0, 0)).string(); });
  const auto version = at([&](const std::string& p) {
    return p.starts_with((root / "_delta_log" / version_file(0)).string());
  });
  const auto log_dir = at([&](const std::string& p) { return p == (root / "_delta_log").string(); });
  ASSERT_LT(data, static_cast<std::ptrdiff_t>(flushed.size()));
  ASSERT_LT(version, static_cast<std::ptrdiff_t>(flushed.size()));
  ASSERT_LT(log_dir, static_cast<std::ptrdiff_t>(flushed.size()));
  // If the version came first, a crash between the two could leave a log that names a data file
  // whose contents never reached the disk.
  EXPECT_LT(data, version);
  // The version is flushed under its temporary name before the link, the
  // directory after it.
  EXPECT_NE(flushed[version], (root / "_delta_log" / version_file(0)).string());
  // The link is an entry in the directory, so the directory has to be flushed after it for the
  // version's name to survive a crash.
  EXPECT_LT(version, log_dir);
}

// Emits the rows once, as one columnar batch in the layout of `schema`.
class ColumnarSource final : public Source<sql::Row> {
 public:
  ColumnarSource(std::vector<sql::Row> rows, const std::string& schema)
      : rows_(std::move(rows)),
        batcher_(sql::make_row_columnar_arrow_batcher(sql::parse_row_schema(schema, sql::RowLayout::text_timestamps))) {}
  bool produce(Emitter<sql::Row>& out) override {
    Batch<sql::Row> rows;
    for (auto& row : rows_) rows.emplace(std::move(row));
    // The lambda holds its own copy of the parse function, so the emitted batch does not depend on
    // this source still being alive.
    auto parse = batcher_.parse;
    // Hands over the built record batch, its row count and a function that turns it back into
    // rows, for a sink that cannot take the columns as they are.
    out.emit_data(Batch<sql::Row>(batcher_.build(rows), rows.size(),
                                  [parse](const columnar::RecordBatch& rb) { return parse(rb)->rows(); }));
    return false;
  }
  bool is_bounded() const override { return true; }

 private:
  std::vector<sql::Row> rows_;
  ArrowBatcher<sql::Row> batcher_;
};

// A columnar batch in the data files' layout is written as it is, one in
// another layout through its rows: the same file either way.
TEST_F(DeltaRowSinkJobs, ColumnarBatchesWriteTheSameRows) {
  // The first layout is the sink's own. The second puts the columns in another order and adds
  // extra, which the rows never set and the data file must not contain.
  for (const std::string& layout : {kSchema, std::string("name:str;id:i64;extra:i32")}) {
    SCOPED_TRACE(layout);
    // The layouts are 15 and 25 characters long, so each gets its own table, and both runs start
    // at version 0.
    const std::string root = dir_ / ("table-" + std::to_string(layout.size()));
    LineJob<sql::Row> job(std::make_shared<ColumnarSource>(rows(1, 3), layout),
                          {testing::sink_by_kind<sql::Row>("delta_row_sink", params(root))}, no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    ASSERT_EQ(errors_of(executor), std::vector<std::string>{});
    EXPECT_EQ(read_back(root + "/" + data_file(0, 0)),
              (Lines{R"({"id":1,"name":"n1"})", R"({"id":2,"name":"n2"})", R"({"id":3,"name":"n3"})"}));
  }
}

TEST(DeltaRowSink, AnInstanceOfAnotherSubtaskTouchesNothing) {
  TempDir dir;
  sql::DeltaRowSinkOptions options;
  options.table_root = dir / "table";
  options.batcher = sql::make_row_columnar_arrow_batcher(sql::parse_row_schema(kSchema, sql::RowLayout::text_timestamps));
  // The kind refuses a parallelism above 1, so the sink is built directly here to get an instance
  // with an index other than 0.
  options.subtask_index = 1;
  auto sink = std::make_shared<sql::DeltaRowSink>(std::move(options));
  LineJob<sql::Row> job(std::make_shared<BatchesSource>(std::vector<std::vector<sql::Row>>{rows(1, 3)}), {sink},
                        no_key);
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  EXPECT_EQ(errors_of(executor), std::vector<std::string>{});
  // The three rows are taken without an error, yet not even the table's directory is created.
  EXPECT_FALSE(fs::exists(dir / "table"));
}

// A log whose entries cannot be examined: the log directory's path is so
// long that the path of a version file in it exceeds the system's limit.
TEST_F(DeltaRowSinkJobs, ALogThatCannotBeListedFailsTheOpenAndWritesNothing) {
  fs::path root = dir_.path();
  const std::size_t log_length = 4080;  // the limit is 4095 bytes
  while (root.string().size() + 201 + 11 < log_length) root /= std::string(200, 'd');
  // The last component fills the rest exactly. From a 20-byte temporary path the loop stops at
  // 4040, so this one has 4080 - 11 - 4040 - 1 = 28 letters.
  root /= std::string(log_length - 11 - root.string().size() - 1, 't');
  const fs::path log = root / "_delta_log";
  ASSERT_EQ(log.string().size(), log_length);
  fs::create_directories(log);
  // The directory's own path still fits, but a version file in it would need 4080 + 1 + 25 = 4106
  // bytes. It can be created only by a name relative to this descriptor.
  const int dir_fd = ::open(log.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  const int file_fd = ::openat(dir_fd, version_file(0).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file_fd, 0);
  ::close(file_fd);

  const std::vector<std::string> errors = run_to_end(params(root), {rows(1, 2)});
  ASSERT_EQ(errors.size(), 1u);
  // The sink must report the failed listing. Taking the log for empty would make it start a new
  // table at version 0, which already exists.
  EXPECT_NE(errors[0].find("delta: list _delta_log: "), std::string::npos) << errors[0];
  // The job was given two rows, but no data file may appear beside the log.
  EXPECT_EQ(names_in(root), Names{"_delta_log"});
  struct stat planted {};
  // The planted file is checked through the descriptor as well, and must still be there and still
  // be empty.
  EXPECT_EQ(::fstatat(dir_fd, version_file(0).c_str(), &planted, 0), 0);
  EXPECT_EQ(planted.st_size, 0);
  // Removed through the descriptor, because its full path is too long to be passed to a system
  // call.
  EXPECT_EQ(::unlinkat(dir_fd, version_file(0).c_str(), 0), 0);
  ::close(dir_fd);
}

}  // namespace
}  // namespace rivul
