// The semi and anti join's state across a restore: checkpointed after half
// its input, cancelled, restored and run to the end, its output folds to
// what an uninterrupted run gives, in plain mode on a synchronous and an
// asynchronous backend, and in null-aware mode in memory and in the left
// rows' list on disk. (Spilled working sets: semi_join_row_test.cpp.)

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/two_input_restore.h"

namespace rivul::sql_ops::semi_join_restore {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Keys of two columns with NULL parts on both sides, on both sides of the
// checkpoint.
constexpr int kLeftRows = 60;

std::string cell(int v) { return v < 0 ? "null" : std::to_string(v); }

std::string left_rows() {
  std::string out;
  for (int id = 1; id <= kLeftRows; ++id) {
    const int a = id % 11 == 0 ? -1 : id % 40;
    const int b = id % 13 == 0 ? -1 : id % 9;
    out += "{\"id\":" + std::to_string(id) + ",\"a\":" + cell(a) + ",\"b\":" + cell(b) + "}\n";
  }
  return out;
}

std::string right_rows() {
  std::string out;
  for (int n = 1; n <= 30; ++n) {
    const int x = n == 25 ? -1 : (n * 7) % 50;
    const int y = n == 10 ? -1 : (n * 5) % 11;
    out += "{\"x\":" + cell(x) + ",\"y\":" + cell(y) + "}\n";
  }
  return out;
}

class SemiJoinRestore : public TwoInputRestore {
 protected:
  void SetUp() override { write_inputs(left_rows(), right_rows()); }

  void use(const char* null_aware) {
    op_ = {"semi_join_row",
           {{"anti", "1"}, {"null_aware", null_aware}, {"left_key_column", "a,b"}, {"right_key_column", "x,y"}},
           "a,b",
           "x,y"};
  }
};

TEST_F(SemiJoinRestore, EachModeRestoredFromItsCheckpointGivesTheUninterruptedOutput) {
  const struct {
    const char* null_aware;
    Mode mode;
    const char* slot;  // what the checkpoint holds the left rows in
  } runs[] = {
      {"0", in_memory(), "saL"},
      {"0", asynchronous(), "saL"},
      {"1", in_memory(), "saL"},
      {"1", partitioned(), "saExact.entries.groups"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(std::string(run.mode.name) + (run.null_aware[0] == '1' ? ", null-aware" : ", plain"));
    use(run.null_aware);
    const std::vector<std::string> expected = uninterrupted();
    EXPECT_GT(expected.size(), 0u);
    EXPECT_LT(expected.size(), static_cast<std::size_t>(kLeftRows));
    std::filesystem::remove_all(state_);
    const auto out = dir_.path() / "out.jsonl";
    std::filesystem::remove(out);
    const OperatorId join = checkpoint_and_cancel(run.mode, out);
    std::shared_ptr<StateBackend> stored = checkpoint_of(run.mode);
    EXPECT_GT(entries(*stored, join, run.slot), 0u);
    stored.reset();
    restore_and_finish(run.mode, out);
    EXPECT_EQ(folded(out), expected);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::semi_join_restore
