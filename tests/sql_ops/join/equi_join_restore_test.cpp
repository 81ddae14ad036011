// The equi join's state across a restore: a job graph built by kind name, as
// a worker builds it, checkpointed after half its input, cancelled, restored
// and run to the end, in each state mode and from one mode into another.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cluster/dag_builder_registry.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "connectors/support/line_jobs.h"
#include "memory/memory_budget.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_pool.h"
#include "state/remote_read_backend.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::join_restore {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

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
// Batches of two lines: each side's checkpoint comes after its third batch.
constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

const Params kJoin = {{"join_type", "full_outer"}, {"left_key_column", "k"}, {"right_key_column", "k"},
                      {"left_alias", "l"},         {"right_alias", "r"},     {"left_columns", "id,k"},
                      {"right_columns", "k,v"}};

// Two paced file_json_source -> row_compute_key, into equi_join_row ->
// file_json_sink, each but the sources' pacing built by its kind's builder.
struct JoinJob {
  std::shared_ptr<rivul::testing::PacedSource<sql::Row>> left;
  std::shared_ptr<rivul::testing::PacedSource<sql::Row>> right;
  OperatorId join{};
  Dag dag{64};

  JoinJob(const std::filesystem::path& dir, const std::filesystem::path& out) {
    rivul::testing::install_sql_once();
    const auto build = [&](const std::string& kind, std::vector<std::any> inputs, Params values) {
      const auto builder = cluster::DagBuilderRegistry::default_instance().find(kind);
      if (!builder) throw std::runtime_error("no builder for " + kind);
      const cluster::DagOpHandle added = (*builder)(dag, std::move(inputs), params(std::move(values)));
      if (kind == "equi_join_row") join = dag.runners()[added.stage_index].id;
      return added.handle;
    };
    const auto side = [&](std::shared_ptr<rivul::testing::PacedSource<sql::Row>>& source, const char* file) {
      source = std::make_shared<rivul::testing::PacedSource<sql::Row>>(rivul::testing::source_by_kind<sql::Row>(
          "file_json_source", {{"path", (dir / file).string()}, {"batch_size", "2"}}));
      return build("row_compute_key", {std::any(dag.add_source<sql::Row>(source))}, {{"columns", "k"}});
    };
    const std::any l = side(left, "left.jsonl");
    const std::any r = side(right, "right.jsonl");
    const std::any joined = build("equi_join_row", {l, r}, kJoin);
    build("file_json_sink", {joined}, {{"path", out.string()}});
  }
};

// The output folded: each delete takes away one line equal to it but for
// its row kind; what is left, sorted.
std::vector<std::string> folded(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> rows;
  for (std::string line; std::getline(in, line);) {
    auto object = config::parse_object(line);
    if (!object) {
      ADD_FAILURE() << "not a row: " << line;
      continue;
    }
    const std::string kind = object->contains("__row_kind") ? object->at("__row_kind").get<std::string>() : "insert";
    object->erase("__row_kind");
    const std::string bare = config::JsonValue(std::move(*object)).serialize();
    if (kind == "delete") {
      const auto it = std::find(rows.begin(), rows.end(), bare);
      if (it == rows.end()) {
        ADD_FAILURE() << "a delete without its insert: " << line;
      } else {
        rows.erase(it);
      }
    } else {
      rows.push_back(bare);
    }
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The entries of one keyed slot of the operator.
std::size_t entries(StateBackend& backend, OperatorId op, const char* slot) {
  std::size_t n = 0;
  KeyedState<std::string, std::string>(backend, op, slot, string_codec(), string_codec())
      .scan([&](const std::string&, const std::string&) { ++n; });
  return n;
}

// How a run keeps its state.
struct Mode {
  const char* name;
  std::function<void(JobConfig&)> configure;
};

class EquiJoinRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_.path() / "left.jsonl") << kLeft;
    std::ofstream(dir_.path() / "right.jsonl") << kRight;
    std::filesystem::create_directories(spill_);
  }

  Mode in_memory() {
    return {"in memory", [this](JobConfig& c) { c.state_backend = std::make_shared<FileBackedStateBackend>(state_); }};
  }
  Mode partitioned() {
    return {"partitioned", [this](JobConfig& c) {
              c.state_backend = std::make_shared<FileBackedStateBackend>(state_);
              c.memory_budget = std::make_shared<MemoryBudget>(std::uint64_t{1} << 30, "execution");
            }};
  }
  Mode asynchronous() {
    return {"asynchronous", [this](JobConfig& c) {
              c.state_backend = std::make_shared<RemoteReadBackend>(pool_, 2, 0);
            }};
  }

  std::vector<std::string> uninterrupted() {
    JoinJob whole(dir_.path(), dir_.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    LocalExecutor executor(std::move(whole.dag), std::move(config));
    executor.run();
    EXPECT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
    return folded(dir_.path() / "whole.jsonl");
  }

  // Checkpoint 1 after each side's third batch, then cancelled.
  OperatorId checkpoint_and_cancel(const Mode& mode, const std::filesystem::path& out) {
    JoinJob first(dir_.path(), out);
    for (auto* source : {first.left.get(), first.right.get()}) source->allow(kBatchesBeforeCheckpoint - 1);
    rivul::testing::Acks acks;
    const auto injectors = first.dag.barrier_injectors();
    JobConfig config;
    mode.configure(config);
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(first.dag), std::move(config));
    executor.start();
    for (auto* source : {first.left.get(), first.right.get()}) {
      EXPECT_TRUE(source->wait_entered(kBatchesBeforeCheckpoint));
    }
    for (const auto& inject : injectors) inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    for (auto* source : {first.left.get(), first.right.get()}) source->allow(kBatchesBeforeCheckpoint);
    EXPECT_TRUE(acks.wait_for(1));
    if (!acks.entries().empty()) {
      EXPECT_EQ(acks.entries().front(), std::make_tuple(std::uint64_t{1}, true, std::string()));
    }
    executor.cancel();
    executor.await_termination();
    EXPECT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
    return first.join;
  }

  // Restored from checkpoint 1; with `second`, checkpoint 2 is taken after
  // two more batches of each side before the rest is read.
  void restore_and_finish(const Mode& mode, const std::filesystem::path& out, bool second = false) {
    JoinJob restored(dir_.path(), out);
    rivul::testing::Acks acks;
    const auto injectors = restored.dag.barrier_injectors();
    if (second) {
      for (auto* source : {restored.left.get(), restored.right.get()}) source->allow(1);
    }
    JobConfig config;
    mode.configure(config);
    config.restore_snapshot = Snapshot{CheckpointId(1), {}};
    config.restore_from_checkpoint_id = 1;
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(restored.dag), std::move(config));
    executor.start();
    if (second) {
      for (auto* source : {restored.left.get(), restored.right.get()}) EXPECT_TRUE(source->wait_entered(2));
      for (const auto& inject : injectors) inject(CheckpointBarrier{2, false, CheckpointBarrier::Mode::Aligned});
      for (auto* source : {restored.left.get(), restored.right.get()}) source->allow(2);
      EXPECT_TRUE(acks.wait_for(1));
      for (auto* source : {restored.left.get(), restored.right.get()}) {
        source->allow(rivul::testing::PacedSource<sql::Row>::kUnlimited);
      }
    }
    executor.await_termination();
    EXPECT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
  }

  rivul::testing::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "state";
  std::filesystem::path spill_ = dir_.path() / "spill";
  rivul::testing::ScopedEnv spill_dir_{"RIVUL_SQL_SPILL_DIR", spill_.string()};
  rivul::testing::ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  std::shared_ptr<InMemoryRemotePool> pool_ = std::make_shared<InMemoryRemotePool>();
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
    std::shared_ptr<StateBackend> stored;
    if (mode.name == std::string("asynchronous")) {
      stored = std::make_shared<RemoteReadBackend>(pool_, 1, 0);
    } else {
      stored = std::make_shared<FileBackedStateBackend>(state_);
    }
    stored->restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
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
