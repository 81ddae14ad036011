// Every family's case file under tests/sql_ops/: each case's operators give
// its output for its input, played whole and cut by a checkpoint and a
// restore before each of its input elements, or fail with its error; a whole
// run drops and reports to the dead-letter queue what the case says.

#include <gtest/gtest.h>

#include <any>
#include <fstream>
#include <sstream>

#include "common/temp_dir.h"
#include "operators/operator_base.h"
#include "cluster/dag_builder_registry.h"
#include "runtime/dag.h"
#include "sql/rows/row.h"
#include "state/state_backend.h"
#include "support/operator_cases.h"
#include "test_paths.h"

namespace rivul::sql_ops::testing {
namespace {

const std::filesystem::path kRoot = std::filesystem::path(RIVUL_SOURCE_DIR) / "tests" / "sql_ops";

class OperatorCases : public ::testing::TestWithParam<std::string> {};

TEST_P(OperatorCases, GiveTheirOutputWholeAndCutByACheckpoint) {
  const std::vector<OperatorCase> cases = read_cases(case_files(kRoot).at(GetParam()));
  ASSERT_FALSE(cases.empty());
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE("case at line " + std::to_string(c.line) + ": " + c.title);
    try {
      {
        SCOPED_TRACE("whole run");
        expect_case_run(c, run_case(c), true);
      }
      for (std::size_t cut = 0; cut < cuts_of(c); ++cut) {
        SCOPED_TRACE("restored before input element " + std::to_string(cut));
        expect_case_run(c, run_case(c, cut), false);
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

std::vector<std::string> families() {
  std::vector<std::string> out;
  for (const auto& [family, file] : case_files(kRoot)) out.push_back(family);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Families, OperatorCases, ::testing::ValuesIn(families()),
                         [](const auto& info) { return info.param; });

// Numbers its rows in a column "n", counting on from its state in the
// backend, or from a count of its own that no checkpoint holds.
class CountingRows final : public Operator<sql::Row, sql::Row> {
 public:
  explicit CountingRows(bool durable) : durable_(durable) {}
  void open() override {
    if (!durable_ || ctx_ == nullptr || ctx_->state_backend == nullptr) return;
    // The count is kept as that many bytes.
    if (auto kept = ctx_->state_backend->get(ctx_->operator_id, "count")) {
      count_ = static_cast<std::int64_t>(kept->size());
    }
  }
  void process(const Input& element, Output& out) override {
    if (element.kind() == Input::kBarrier) return on_barrier(element.barrier(), out);
    if (element.kind() == Input::kWatermark) return on_watermark(element.watermark(), out);
    if (!element.is_data()) return;
    typename Batch<sql::Row>::Rows rows = element.batch().rows();
    for (auto& r : rows) {
      r.value["n"] = config::JsonValue(++count_);
      if (durable_ && ctx_ != nullptr && ctx_->state_backend != nullptr) {
        ctx_->state_backend->put(ctx_->operator_id, "count", std::string(static_cast<std::size_t>(count_), 'x'));
      }
    }
    out.emit_data(Batch<sql::Row>(std::move(rows)));
  }

 private:
  bool durable_;
  std::int64_t count_ = 0;
};

// The runner itself: a cut restores what the checkpoint holds and nothing
// else, so an operator that keeps state outside it gives other output.
TEST(OperatorCaseRunner, ACutFindsStateNoCheckpointHolds) {
  // The runner finds an operator by its kind's graph builder.
  for (const bool durable : {true, false}) {
    cluster::DagBuilderRegistry::default_instance().register_builder(
        durable ? "case_runner_durable_count" : "case_runner_memory_count", cluster::channels_text("row", "row"),
        [durable](Dag& dag, const std::vector<std::any>& inputs, const plugin::BuildContext&) {
          const auto out = dag.add_operator<sql::Row, sql::Row>(std::any_cast<StageHandle<sql::Row>>(inputs.at(0)),
                                                               std::make_shared<CountingRows>(durable));
          return cluster::DagOpHandle{out, out.index, 1};
        });
  }
  rivul::testing::TempDir dir;
  const auto file = dir.path() / "cases.txt";
  std::ofstream(file) << "case durable\noperator case_runner_durable_count\n"
                         "input\n  +I {\"id\":7}\n  barrier\n  +I {\"id\":8}\n"
                         "output\n  +I {\"id\":7,\"n\":1}\n  barrier\n  +I {\"id\":8,\"n\":2}\n  watermark max\n"
                         "case in memory only\noperator case_runner_memory_count\n"
                         "input\n  +I {\"id\":7}\n  barrier\n  +I {\"id\":8}\n"
                         "output\n  +I {\"id\":7,\"n\":1}\n  barrier\n  +I {\"id\":8,\"n\":2}\n  watermark max\n";
  const std::vector<OperatorCase> cases = read_cases(file);
  ASSERT_EQ(cases.size(), 2u);
  for (const OperatorCase& c : cases) {
    EXPECT_EQ(run_case(c).lines, c.output) << c.title;
    EXPECT_EQ(run_case(c, 0).lines, c.output) << c.title;
  }
  EXPECT_EQ(run_case(cases[0], 2).lines, cases[0].output);
  EXPECT_EQ(run_case(cases[1], 2).lines,
            (std::vector<std::string>{"+I {\"id\":7,\"n\":1}", "barrier", "+I {\"id\":8,\"n\":1}", "watermark max"}));

  std::ofstream(file) << "case one\noperator filter_row_predicate\ninput\n  +I {\"id\":1\n";
  try {
    (void)read_cases(file);
    ADD_FAILURE() << "a broken row was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), file.string() + ":4: not a row, watermark or barrier: +I {\"id\":1");
  }
}

// What a whole run gives beside its output, as a case states it: the error
// it fails with (at build time or while it runs), the rows its operators
// drop and their reports to the dead-letter queue.
TEST(OperatorCaseRunner, ReadsTheErrorTheDroppedRowsAndTheDeadLettersOfACase) {
  rivul::testing::TempDir dir;
  const auto file = dir.path() / "cases.txt";
  std::ofstream(file) << "case dropped\noperator filter_row_predicate\n  predicate {\"op\":\"gt\",\"col\":\"v\",\"literal\":2}\n"
                         "input\n  +I {\"v\":1}\n  +I {\"v\":3}\n  +I {\"v\":0}\noutput\n  +I {\"v\":3}\n  watermark max\n"
                         "dropped 2\n"
                         "case late\noperator tumbling_window_row\n  time_column ts\n  size_ms 10\n"
                         "  aggregates [{\"name\":\"n\",\"fn\":\"count\"}]\n  late_records_to_dlq true\n"
                         "input\n  +I {\"ts\":1}\n  watermark 20\n  +I {\"ts\":2}\noutput\n"
                         "  +I @9 {\"n\":1,\"window_end\":10,\"window_start\":0}\n  watermark 20\n  watermark max\n"
                         "dropped 1\ndead letters\n  {\"ts\":2} sql_window operator: late record dropped: window fired and purged\n"
                         "case unbuilt\noperator filter_row_predicate\ninput\n  +I {\"v\":1}\n"
                         "error filter_row_predicate: 'predicate' param is required\n";
  const std::vector<OperatorCase> cases = read_cases(file);
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].dropped, 2u);
  EXPECT_EQ(cases[1].dead_letters.size(), 1u);
  EXPECT_EQ(cases[2].error, "filter_row_predicate: 'predicate' param is required");
  EXPECT_EQ(cuts_of(cases[0]), 4u);
  EXPECT_EQ(cuts_of(cases[2]), 0u) << "a case that fails runs whole only";
  for (const OperatorCase& c : cases) {
    SCOPED_TRACE(c.title);
    const CaseRun run = run_case(c);
    EXPECT_EQ(run.lines, c.output);
    EXPECT_EQ(run.error, c.error.value_or(""));
    EXPECT_EQ(run.dropped, c.dropped);
    EXPECT_EQ(run.dead_letters, c.dead_letters);
  }
}

// The lines the runner refuses, by line: those of a case of two inputs that
// name no side or the wrong one, and those that state wrongly what a case
// gives beside its output.
TEST(OperatorCaseRunner, RefusesTheLinesThatStateACaseWrongly) {
  rivul::testing::TempDir dir;
  const auto file = dir.path() / "cases.txt";
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"case c\noperator equi_join_row\ninput\n  left +I {\"k\":1}\n  +I {\"k\":2}\n",
       ":1: a row of a case of two inputs names its side"},
      {"case c\noperator equi_join_row\ninput\n  left barrier\n", ":4: a barrier reaches both inputs: it names no side"},
      {"case c\noperator equi_join_row\ninput\n  left batch\n    right +I {\"k\":1}\n",
       ":5: a row of a batch goes to the batch's side"},
      {"case c\ntable t (k BIGINT)\nsql SELECT k FROM t\ninput\n  left +I {\"k\":1}\n",
       ":1: a case of two inputs names its operator"},
      {"case c\noperator identity_row\ninput\n  +I {}\noutput\n  +I {}\nerror it failed\n",
       ":1: a case that fails gives no output"},
      {"case c\noperator identity_row\nerror\n", ":3: an error names its text"},
      {"case c\noperator identity_row\ndropped two\n", ":3: dropped is a count of rows: two"},
      {"case c\noperator identity_row\ndropped 2x\n", ":3: dropped is a count of rows: 2x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(file, std::ios::trunc) << c.text;
    try {
      (void)read_cases(file);
      ADD_FAILURE() << "read";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), file.string() + c.error);
    }
  }
}

}  // namespace
}  // namespace rivul::sql_ops::testing
