// The equi join's state across a restore: a job graph built by kind name, as
// a worker builds it, checkpointed after half its input, cancelled, restored
// and run to the end, in each state mode and from one mode into another.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/two_input_restore.h"

namespace rivul::sql_ops::join_restore {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

// Both sides keep their own order, so the rows each side holds at the end,
// and the folded output, do not depend on how the sides interleave: rows
// retracted and updated on both sides, keys on one side only, a key without
// partners on either.
constexpr char kLeft[] =
    "{\"id\":1,\"k\":1}\n{\"id\":2,\"k\":2}\n{\"id\":3,\"k\":3}\n{\"id\":4,\"k\":3}\n"
    "{\"id\":5,\"k\":4}\n{\"__row_kind\":\"delete\",\"id\":2,\"k\":2}\n{\"id\":6,\"k\":5}\n"
    "{\"__row_kind\":\"update_before\",\"id\":3,\"k\":3}\n{\"__row_kind\":\"update_after\",\"id\":3,\"k\":4}\n"
    "{\"id\":7,\"k\":null}\n{\"id\":8,\"k\":2}\n{\"id\":9,\"k\":6}\n";
constexpr char kRight[] =
    "{\"k\":2,\"v\":\"b\"}\n{\"k\":3,\"v\":\"c\"}\n{\"k\":4,\"v\":\"d\"}\n{\"k\":7,\"v\":\"g\"}\n"
    "{\"__row_kind\":\"delete\",\"k\":4,\"v\":\"d\"}\n{\"k\":4,\"v\":\"d2\"}\n{\"k\":5,\"v\":\"e\"}\n"
    "{\"k\":8,\"v\":\"h\"}\n{\"__row_kind\":\"delete\",\"k\":7,\"v\":\"g\"}\n{\"k\":6,\"v\":\"f\"}\n";
const Params kJoin = {{"join_type", "full_outer"}, {"left_key_column", "k"}, {"right_key_column", "k"},
                      {"left_alias", "l"},         {"right_alias", "r"},     {"left_columns", "id,k"},
                      {"right_columns", "k,v"}};

class EquiJoinRestore : public TwoInputRestore {
 protected:
  void SetUp() override {
    op_ = {"equi_join_row", kJoin, "k", "k"};
    write_inputs(kLeft, kRight);
  }
};

TEST_F(EquiJoinRestore, EachModeRestoredFromItsCheckpointGivesTheUninterruptedOutput) {
  const std::vector<std::string> expected = uninterrupted();
  ASSERT_EQ(expected.size(), 9u);
  const struct {
    Mode mode;
    bool lists;  // the checkpoint holds the partitioned lists, not the keyed slots
  } modes[] = {{in_memory(), false}, {partitioned(), true}, {asynchronous(), false}};
  for (const auto& [mode, lists] : modes) {
    SCOPED_TRACE(mode.name);
    std::filesystem::remove_all(state_);
    const auto out = dir_.path() / (std::string(mode.name) + ".jsonl");
    const OperatorId join = checkpoint_and_cancel(mode, out);
    std::shared_ptr<StateBackend> stored = checkpoint_of(mode);
    EXPECT_EQ(entries(*stored, join, "ejL") > 0, !lists);
    EXPECT_EQ(entries(*stored, join, "join.left.entries.groups") > 0, lists);
    stored.reset();
    restore_and_finish(mode, out);
    EXPECT_EQ(folded(out), expected);
  }
}

TEST_F(EquiJoinRestore, AnInMemoryCheckpointRestoredPartitionedMovesIntoTheListsAndLeavesTheSlots) {
  const std::vector<std::string> expected = uninterrupted();
  const auto out = dir_.path() / "out.jsonl";
  const OperatorId join = checkpoint_and_cancel(in_memory(), out);
  const auto stored = [&](std::uint64_t checkpoint, const char* slot) {
    FileBackedStateBackend backend(state_);
    backend.restore(Snapshot{CheckpointId(checkpoint), {}}, KeyGroupRange{});
    return entries(backend, join, slot);
  };
  ASSERT_GT(stored(1, "ejL"), 0u);
  ASSERT_GT(stored(1, "ejR"), 0u);
  EXPECT_EQ(stored(1, "join.left.entries.groups"), 0u);

  restore_and_finish(partitioned(), out, true);
  EXPECT_EQ(folded(out), expected);
  EXPECT_EQ(stored(2, "ejL"), 0u);
  EXPECT_EQ(stored(2, "ejR"), 0u);
  EXPECT_GT(stored(2, "join.left.entries.groups"), 0u);
  EXPECT_GT(stored(2, "join.right.entries.groups"), 0u);
}

}  // namespace
}  // namespace rivul::sql_ops::join_restore
