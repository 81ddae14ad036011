#pragma once

// A job of SQL row operators between two JSON-line files, each stage built by
// its kind's registered builder as a worker builds it, and the runs a restore
// test makes of it: whole, and up to a checkpoint after a number of source
// batches, then cancelled; with the places an operator's state can live in.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cluster/dag_builder_registry.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "connectors/support/line_jobs.h"
#include "runtime/local_executor.h"
#include "state/file_state_backend.h"
#include "state/remote_read_backend.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::testing {

// file_json_source (paced, two rows a batch) -> the stages -> file_json_sink.
struct LineFileJob {
  using Stages = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

  std::shared_ptr<rivul::testing::PacedSource<sql::Row>> source;
  std::vector<OperatorId> stages;  // the stages' operator ids, in order
  Dag dag{64};

  // `source_params` are added to the source's: "schema_columns" makes it
  // give record batches.
  LineFileJob(const std::filesystem::path& in, const std::filesystem::path& out, const Stages& kinds,
              std::map<std::string, std::string> source_params = {}) {
    rivul::testing::install_sql_once();
    source_params["path"] = in.string();
    source_params["batch_size"] = "2";
    source = std::make_shared<rivul::testing::PacedSource<sql::Row>>(
        rivul::testing::source_by_kind<sql::Row>("file_json_source", source_params));
    std::any handle = dag.add_source<sql::Row>(source);
    Stages all = kinds;
    all.push_back({"file_json_sink", {{"path", out.string()}}});
    for (const auto& [kind, values] : all) {
      const auto builder = cluster::DagBuilderRegistry::default_instance().find(kind);
      if (!builder) throw std::runtime_error("no builder for " + kind);
      const cluster::DagOpHandle added = (*builder)(dag, {handle}, params(values));
      if (kind != "file_json_sink") stages.push_back(dag.runners()[added.stage_index].id);
      handle = added.handle;
    }
  }
};

// Where one run keeps an operator's state.
struct Placement {
  bool spill_dir = false;    // RIVUL_SQL_SPILL_DIR set: with a budget, the partitioned lists
  std::uint64_t budget = 0;  // the operator's memory limit; 0: none
  bool async = false;        // a backend that reads asynchronously
};

// The placements the restore tests run in.
inline constexpr Placement kInMemory{false, 0, false};
inline constexpr Placement kPartitioned{true, std::uint64_t{1} << 30, false};
inline constexpr Placement kAsyncRead{false, 0, true};

// A restore case: where the run up to the checkpoint keeps the state, and
// where the run restored from it does.
struct RestoreCase {
  const char* title;
  Placement first;
  Placement second;
};

// What the runs of one placement share: the file backend's directory, the
// asynchronous backend's pool and the spill directory.
struct RunPlace {
  std::filesystem::path state;
  std::shared_ptr<RemotePool> pool = std::make_shared<InMemoryRemotePool>();
  rivul::testing::TempDir spill;
};

// The settings of one run, and the environment it needs while it lives.
struct RunSettings {
  rivul::testing::ScopedEnv spill_dir;
  rivul::testing::ScopedEnv temp_dir;
  RunSettings(const Placement& p, const RunPlace& setup)
      : spill_dir("RIVUL_SQL_SPILL_DIR", p.spill_dir ? std::optional<std::string>(setup.spill.path().string())
                                                     : std::nullopt),
        temp_dir("TMPDIR", setup.spill.path().string()) {}
};

// The backend of the placement, and the memory limit of operator `op`.
inline JobConfig config_for(const Placement& p, RunPlace& setup, OperatorId op) {
  JobConfig config;
  if (p.async) {
    config.state_backend = std::make_shared<RemoteReadBackend>(setup.pool, 1, 0);
  } else {
    config.state_backend = std::make_shared<FileBackedStateBackend>(setup.state);
  }
  if (p.budget != 0) config.operator_memory_limits[op] = p.budget;
  return config;
}

// Makes the job of `config` start from checkpoint `id`.
inline void restore_from(JobConfig& config, std::uint64_t id) {
  config.restore_snapshot = Snapshot{CheckpointId(id), {}};
  config.restore_from_checkpoint_id = id;
}

inline std::vector<std::string> sorted_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the job to its end; fails the test on an operator's error.
inline void run_whole(Dag dag, JobConfig config) {
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.run();
  ASSERT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
}

inline void run_whole(LineFileJob& job, JobConfig config) { run_whole(std::move(job.dag), std::move(config)); }

// Takes checkpoint `id` once each source produced `batches` batches, then
// cancels the job; `during` runs while the job still runs after the
// checkpoint.
using PacedRows = std::shared_ptr<rivul::testing::PacedSource<sql::Row>>;
inline void checkpoint_and_cancel(Dag dag, const std::vector<PacedRows>& sources, JobConfig config,
                                  std::uint64_t batches, const std::function<void()>& during = {},
                                  std::uint64_t id = 1) {
  // A barrier injected while a produce call waits leaves right after it.
  for (const auto& source : sources) source->allow(batches - 1);
  rivul::testing::Acks acks;
  const auto injectors = dag.barrier_injectors();
  config.on_checkpoint_ack = acks.callback();
  LocalExecutor executor(std::move(dag), std::move(config));
  executor.start();
  for (const auto& source : sources) ASSERT_TRUE(source->wait_entered(batches));
  for (const auto& inject : injectors) inject(CheckpointBarrier{id, false, CheckpointBarrier::Mode::Aligned});
  for (const auto& source : sources) source->allow(batches);
  const bool acked = acks.wait_for(1);
  if (acked && during) during();
  executor.cancel();
  executor.await_termination();
  ASSERT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
  ASSERT_TRUE(acked) << "checkpoint " << id << " was not acknowledged";
  ASSERT_EQ(acks.entries().front(), std::make_tuple(id, true, std::string()));
}

inline void checkpoint_and_cancel(LineFileJob& job, JobConfig config, std::uint64_t batches,
                                  const std::function<void()>& during = {}, std::uint64_t id = 1) {
  checkpoint_and_cancel(std::move(job.dag), {job.source}, std::move(config), batches, during, id);
}

}  // namespace rivul::sql_ops::testing
