#pragma once

// The state of an operator of two inputs across a restore: a job graph built
// by kind name, as a worker builds it, checkpointed after half its input,
// cancelled, restored and run to the end, in a mode of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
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

namespace rivul::sql_ops::testing {

// Batches of two lines: each side's checkpoint comes after its third batch.
inline constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

using Params = std::map<std::string, std::string>;

// What the job runs: the operator of two inputs by kind, its parameters and
// the key column of each input's file.
struct TwoInputOp {
  std::string kind;
  Params params;
  std::string left_key;
  std::string right_key;
};

// Two paced file_json_source -> row_compute_key, into the operator ->
// file_json_sink, each but the sources' pacing built by its kind's builder.
struct JoinJob {
  std::shared_ptr<rivul::testing::PacedSource<sql::Row>> left;
  std::shared_ptr<rivul::testing::PacedSource<sql::Row>> right;
  OperatorId join{};
  Dag dag{64};

  JoinJob(const TwoInputOp& op, const std::filesystem::path& dir, const std::filesystem::path& out) {
    rivul::testing::install_sql_once();
    const auto build = [&](const std::string& kind, std::vector<std::any> inputs, Params values) {
      const auto builder = cluster::DagBuilderRegistry::default_instance().find(kind);
      if (!builder) throw std::runtime_error("no builder for " + kind);
      const cluster::DagOpHandle added = (*builder)(dag, std::move(inputs), params(std::move(values)));
      if (kind == op.kind) join = dag.runners()[added.stage_index].id;
      return added.handle;
    };
    const auto side = [&](std::shared_ptr<rivul::testing::PacedSource<sql::Row>>& source, const char* file,
                          const std::string& key) {
      source = std::make_shared<rivul::testing::PacedSource<sql::Row>>(rivul::testing::source_by_kind<sql::Row>(
          "file_json_source", {{"path", (dir / file).string()}, {"batch_size", "2"}}));
      return build("row_compute_key", {std::any(dag.add_source<sql::Row>(source))}, {{"columns", key}});
    };
    const std::any l = side(left, "left.jsonl", op.left_key);
    const std::any r = side(right, "right.jsonl", op.right_key);
    const std::any joined = build(op.kind, {l, r}, op.params);
    build("file_json_sink", {joined}, {{"path", out.string()}});
  }
};

// The output folded: each delete takes away one line equal to it but for
// its row kind; what is left, sorted.
inline std::vector<std::string> folded(const std::filesystem::path& file) {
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
inline std::size_t entries(StateBackend& backend, OperatorId op, const char* slot) {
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

// A job checkpointed, cancelled and restored in a mode; a test sets op_ and
// writes the inputs with write_inputs.
class TwoInputRestore : public ::testing::Test {
 protected:
  void write_inputs(const std::string& left, const std::string& right) {
    std::ofstream(dir_.path() / "left.jsonl") << left;
    std::ofstream(dir_.path() / "right.jsonl") << right;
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
    JoinJob whole(op_, dir_.path(), dir_.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    LocalExecutor executor(std::move(whole.dag), std::move(config));
    executor.run();
    EXPECT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
    return folded(dir_.path() / "whole.jsonl");
  }

  // Checkpoint 1 after each side's third batch, then cancelled.
  OperatorId checkpoint_and_cancel(const Mode& mode, const std::filesystem::path& out) {
    JoinJob first(op_, dir_.path(), out);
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

  // What checkpoint 1 of a run in `mode` holds.
  std::shared_ptr<StateBackend> checkpoint_of(const Mode& mode) {
    std::shared_ptr<StateBackend> stored;
    if (mode.name == std::string("asynchronous")) {
      stored = std::make_shared<RemoteReadBackend>(pool_, 1, 0);
    } else {
      stored = std::make_shared<FileBackedStateBackend>(state_);
    }
    stored->restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
    return stored;
  }

  // Restored from checkpoint 1; with `second`, checkpoint 2 is taken after
  // two more batches of each side before the rest is read.
  void restore_and_finish(const Mode& mode, const std::filesystem::path& out, bool second = false) {
    JoinJob restored(op_, dir_.path(), out);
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

  TwoInputOp op_;
  rivul::testing::TempDir dir_;
  std::filesystem::path state_ = dir_.path() / "state";
  std::filesystem::path spill_ = dir_.path() / "spill";
  rivul::testing::ScopedEnv spill_dir_{"RIVUL_SQL_SPILL_DIR", spill_.string()};
  rivul::testing::ScopedEnv no_fsync_{"RIVUL_STATE_FSYNC", "0"};
  std::shared_ptr<InMemoryRemotePool> pool_ = std::make_shared<InMemoryRemotePool>();
};

}  // namespace rivul::sql_ops::testing
