// The sinks that end a job without a file: the print sink in a child process
// whose standard output the test chooses, and the blackhole fed columnar
// batches.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "common/child_process.h"
#include "common/error_of.h"
#include "common/temp_dir.h"
#include "core/arrow_batcher.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_schema.h"
#include "support/line_jobs.h"
#include "support/line_kinds.h"
#include "support/row_sinks.h"

namespace rivul {
namespace {

using testing::no_key;

using testing::ChildArgs;
using testing::ChildProcess;
using testing::errors_of;
using testing::LineJob;
using testing::read_file;
using testing::TempDir;
using testing::write_file;


// Reopens standard output on args "out", runs file_json_source of args "in"
// into print_sink_row with args "non_finite", then one batch holding a NaN
// cell; exit 1 with the job's first error on standard error.
int print_rows_role(const ChildArgs& args) {
  // Exit code 3 sets a failed reopen apart from 1, a failed job, and 0. The reopen comes before
  // any sink exists, so both the job's lines and the later NaN line land in "out".
  if (std::freopen(args.at("out").c_str(), "w", stdout) == nullptr) return 3;
  testing::register_line_kinds();
  const testing::Params params = {{"json_non_finite", args.at("non_finite")}};
  // With a single sink, LineJob adds no shuffle stage, so no_key is never called here.
  LineJob<sql::Row> job(testing::source_by_kind<sql::Row>("file_json_source", {{"path", args.at("in")}}),
                        {testing::sink_by_kind<sql::Row>("print_sink_row", params)}, no_key);
  // The lambdas handed to the dag point back at job. Being declared first, job is destroyed after
  // the executor.
  LocalExecutor executor(std::move(job.dag), JobConfig{});
  executor.run();
  if (const auto errors = errors_of(executor); !errors.empty()) {
    std::fprintf(stderr, "job failed: %s\n", errors.front().c_str());
    return 1;
  }
  // JSON text has no NaN literal, so the input file cannot carry one. The cell is set in memory
  // and given straight to a second sink with the same params, whose line follows the job's in the
  // same output.
  auto sink = testing::sink_by_kind<sql::Row>("print_sink_row", params);
  sql::Row row;
  row["x"] = config::JsonValue(std::nan(""));
  Batch<sql::Row> batch;
  batch.emplace(std::move(row));
  // No executor gathers errors for this direct call, so an exception is turned into the same
  // message and exit code as a failed job.
  try {
    sink->on_data(batch);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "job failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
// The initializer registers the role during static initialization, and its name must match the one
// passed to ChildProcess in PrintSink::run.
const bool print_rows_registered = testing::register_child_role("print_rows", print_rows_role);

class PrintSink : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_ / "in.jsonl",
               "{\"__row_kind\":\"update_after\",\"a\":1}\n"
               "{\"__row_kind\":\"update_before\",\"a\":0}\n"
               "{\"__row_kind\":\"delete\",\"b\":\"x\"}\n"
               "{\"__row_kind\":\"insert\",\"c\":2}\n"
               "{\"d\":3}\n"
               "{\"__row_kind\":\"retract\",\"e\":4}\n"
               "{\"__row_kind\":7,\"f\":5}\n"
               "{}\n");
  }

  // The child's exit status and its log.
  std::pair<std::optional<int>, std::vector<std::string>> run(const std::string& out, const std::string& non_finite) {
    // The status is optional, and an empty one equals neither 0 nor 1, so a child without an exit
    // status fails the tests' comparisons.
    ChildProcess child("print_rows", {{"in", dir_ / "in.jsonl"}, {"out", out}, {"non_finite", non_finite}});
    const auto status = child.wait_exit(std::chrono::seconds(60));
    return {status, child.lines()};
  }

  TempDir dir_;
};

TEST_F(PrintSink, WritesEachRowAsOneMarkedJsonLineOnStandardOutput) {
  // One line per input line, in order. The two updates and the delete get a marker; insert, a
  // missing kind, the unknown "retract" and the number 7 print bare. "__row_kind" itself is not
  // printed in any case.
  const char* kRows =
      "+U {\"a\":1}\n"
      "-U {\"a\":0}\n"
      "-D {\"b\":\"x\"}\n"
      "{\"c\":2}\n"
      "{\"d\":3}\n"
      "{\"e\":4}\n"
      "{\"f\":5}\n"
      "{}\n";
  for (const auto& [policy, nan_line] :
       std::vector<std::pair<std::string, std::string>>{{"null", "{\"x\":null}\n"}, {"string", "{\"x\":\"NaN\"}\n"}}) {
    SCOPED_TRACE(policy);
    const std::string out = dir_ / ("out-" + policy);
    const auto [status, log] = run(out, policy);
    EXPECT_EQ(status, 0);
    // The whole file is compared, so a missing, extra or reordered line fails too.
    EXPECT_EQ(read_file(out), kRows + nan_line);
  }
}

TEST_F(PrintSink, AStandardOutputThatCannotTakeALineFailsTheJob) {
  // /dev/full opens normally and fails writes with "No space left on device", so the child gets
  // past the reopen and fails in the sink.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const auto [status, log] = run("/dev/full", "null");
  EXPECT_EQ(status, 1);
  bool named = false;
  for (const auto& line : log) {
    // A substring search, because the child puts "job failed: " and possibly a stage name before
    // the sink's text.
    named = named || line.find("print_sink_row: cannot write to standard output: No space left on device") !=
                         std::string::npos;
  }
  EXPECT_TRUE(named);
}

// The sink is built in this process rather than in a child: the refusal comes from building it,
// before any batch is printed.
TEST(PrintSinkBuild, AnUnknownNonFinitePolicyIsRefused) {
  testing::register_line_kinds();
  EXPECT_EQ(testing::error_of([] { testing::sink_by_kind<sql::Row>("print_sink_row", {{"json_non_finite", "nan"}}); }),
            "print_sink_row: json_non_finite='nan' is not one of 'null', 'string'");
}

// Emits the rows as Arrow-backed batches, `batches` times.
class ColumnarRowSource final : public Source<sql::Row> {
 public:
  ColumnarRowSource(ArrowBatcher<sql::Row> batcher, Batch<sql::Row> rows, int batches)
      : batcher_(std::move(batcher)), rows_(std::move(rows)), left_(batches) {}
  bool produce(Emitter<sql::Row>& out) override {
    // With batches = 20, calls 1 to 20 see 20 down to 1 and emit; call 21 sees 0 and ends the
    // source.
    if (left_-- <= 0) return false;
    auto rb = batcher_.build(rows_);
    // A local copy lets the closure below own its parser instead of holding a pointer to this
    // source.
    auto parse = batcher_.parse;
    // The batch carries the record batch, its row count and a closure that builds the rows on
    // demand, so the count is known without parsing.
    out.emit_data(Batch<sql::Row>(rb, rows_.size(), [parse](const columnar::RecordBatch& b) {
      return parse(b)->rows();
    }));
    return true;
  }
  bool is_bounded() const override { return true; }

 private:
  ArrowBatcher<sql::Row> batcher_;
  Batch<sql::Row> rows_;
  int left_;
};

TEST(BlackholeSink, ConsumesColumnarBatchesWithoutBuildingTheirRows) {
  testing::register_line_kinds();
  auto batcher = sql::make_row_columnar_arrow_batcher(
      sql::parse_row_schema("a:i64;b:str", sql::RowLayout::text_timestamps));
  Batch<sql::Row> rows;
  for (int i = 0; i < 100; ++i) {
    sql::Row row;
    row["a"] = config::JsonValue(i);
    row["b"] = config::JsonValue("v" + std::to_string(i));
    rows.emplace(std::move(row));
  }
  // Building once up front stops the test here if these rows do not fit the schema, before a
  // source would emit a null record batch.
  ASSERT_NE(batcher.build(rows), nullptr);
  TempDir dir;
  // A sink that reads rows builds those of each batch: the batches do arrive
  // in columnar form.
  for (const auto& [kind, params, reads_rows] : std::vector<std::tuple<std::string, testing::Params, bool>>{
           {"blackhole_sink_row", {}, false}, {"file_json_sink", {{"path", dir / "rows.jsonl"}}, true}}) {
    SCOPED_TRACE(kind);
    // Earlier work in this process may already have raised the counter, so only the difference
    // across this run is judged.
    const std::uint64_t before = detail::batch_materialize_counter().load();
    // The batcher and rows are copied into each source, which leaves them intact for the second
    // sink kind.
    LineJob<sql::Row> job(std::make_shared<ColumnarRowSource>(batcher, rows, 20),
                          {testing::sink_by_kind<sql::Row>(kind, params)}, no_key);
    LocalExecutor executor(std::move(job.dag), JobConfig{});
    executor.run();
    // A job that failed early could also leave the count at 0, so the blackhole result means
    // something only after a run without errors.
    EXPECT_TRUE(errors_of(executor).empty());
    const std::uint64_t counted = detail::batch_materialize_counter().load() - before;
    if (reads_rows) {
      // Twenty batches were emitted, so at least one build each; the lower bound tolerates a batch
      // being built more than once.
      EXPECT_GE(counted, 20u);
    } else {
      EXPECT_EQ(counted, 0u);
    }
  }
}

}  // namespace
}  // namespace rivul
