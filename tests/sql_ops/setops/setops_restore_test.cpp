// The set operation and the scalar projection across a restore: a job graph
// built by kind name, checkpointed after half its input with records still
// on their way, cancelled, restored and run to the end; its output folds to
// what an uninterrupted run gives, with the state in memory, read
// asynchronously, or (the projection's main rows) in the partitioned list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/two_input_restore.h"

namespace rivul::sql_ops::setops_restore {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Keys 0 to 6 on the left, 0 to 4 on the right, several copies of each on
// both sides of the checkpoint, some taken back on the right.
std::string left_rows() {
  std::string out;
  for (int id = 1; id <= 40; ++id) out += "{\"id\":" + std::to_string(id) + ",\"k\":" + std::to_string(id % 7) + "}\n";
  return out;
}

std::string right_rows() {
  std::string out;
  for (int n = 1; n <= 24; ++n) {
    const std::string kind = n % 6 == 0 ? ",\"__row_kind\":\"delete\"" : "";
    out += "{\"k\":" + std::to_string(n % 5) + ",\"v\":" + std::to_string(n) + kind + "}\n";
  }
  return out;
}

// Rows of a scalar subquery taken back one after another, on both sides of
// the checkpoint, until one is left: v 4.
std::string scalar_rows() {
  std::string out;
  for (const int v : {1, 2, 3, 5}) {
    out += "{\"k\":0,\"v\":" + std::to_string(v) + "}\n";
    if (v == 3) out += "{\"k\":0,\"v\":4}\n";
    out += "{\"k\":0,\"v\":" + std::to_string(v) + ",\"__row_kind\":\"delete\"}\n";
  }
  return out;
}

using SetOpsRestore = TwoInputRestore;

TEST_F(SetOpsRestore, EachModeRestoredFromItsCheckpointGivesTheUninterruptedOutput) {
  const TwoInputOp intersect_all{
      "set_op_row", {{"mode", "intersect"}, {"all", "true"}, {"left_columns", "k"}, {"right_columns", "k"}}, "k", "k"};
  const TwoInputOp except_all{
      "set_op_row", {{"mode", "except"}, {"all", "true"}, {"left_columns", "k"}, {"right_columns", "k"}}, "k", "k"};
  const TwoInputOp project{"scalar_project_row", {{"output_column", "top"}, {"scalar_column", "v"}}, "k", "k"};
  const struct {
    const char* title;
    TwoInputOp op;
    Mode mode;
    const char* slot;  // a slot the checkpoint holds entries in
    std::string right;
  } runs[] = {
      {"INTERSECT ALL in memory", intersect_all, in_memory(), "setop", right_rows()},
      {"INTERSECT ALL read asynchronously", intersect_all, asynchronous(), "setop", right_rows()},
      {"EXCEPT ALL read asynchronously", except_all, asynchronous(), "setop", right_rows()},
      {"the projection's rows in the partitioned list", project, partitioned(), "scalar_project.main.rows",
       scalar_rows()},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.title);
    op_ = run.op;
    write_inputs(left_rows(), run.right);
    const std::vector<std::string> expected = uninterrupted();
    EXPECT_GT(expected.size(), 0u);
    std::filesystem::remove_all(state_);
    const auto out = dir_.path() / "out.jsonl";
    std::filesystem::remove(out);
    const OperatorId op = checkpoint_and_cancel(run.mode, out);
    std::shared_ptr<StateBackend> stored = checkpoint_of(run.mode);
    EXPECT_GT(entries(*stored, op, run.slot), 0u);
    stored.reset();
    restore_and_finish(run.mode, out);
    EXPECT_EQ(folded(out), expected);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::setops_restore
