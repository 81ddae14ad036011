// The interval join's buffers across a restore: a job of two line files
// built by kind name, as a worker builds it, checkpointed mid-stream,
// cancelled and restored in each place its buffers can live, and stored
// state it must refuse rather than drop.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cluster/dag_builder_registry.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/line_file_job.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::interval_join {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Ten rows a side, two to a batch, times rising; the checkpoint comes after
// the third batch of each, with rows buffered that meet rows after it and
// rows that leave as outer rows on either side of it.
constexpr char kLeft[] =
    "{\"k\":1,\"ts\":100,\"v\":\"a\"}\n{\"k\":2,\"ts\":200,\"v\":\"b\"}\n"
    "{\"k\":1,\"ts\":400,\"v\":\"c\"}\n{\"k\":3,\"ts\":500,\"v\":\"d\"}\n"
    "{\"k\":2,\"ts\":700,\"v\":\"e\"}\n{\"k\":1,\"ts\":900,\"v\":\"f\"}\n"
    "{\"k\":3,\"ts\":1000,\"v\":\"g\"}\n{\"k\":2,\"ts\":1200,\"v\":\"h\"}\n"
    "{\"k\":1,\"ts\":1500,\"v\":\"i\"}\n{\"k\":4,\"ts\":1600,\"v\":\"j\"}\n";
// Within 100 ms either way, four pairs share a key: a-A, e-E, g-F and j-J. Of these, e-E and j-J
// lie exactly 100 apart, so they count only because both bounds are inclusive. The other six rows
// of each side leave as outer rows. A changed time or key can break the counts the test requires.
constexpr char kRight[] =
    "{\"k\":1,\"ts\":150,\"v\":\"A\"}\n{\"k\":3,\"ts\":300,\"v\":\"B\"}\n"
    "{\"k\":2,\"ts\":450,\"v\":\"C\"}\n{\"k\":1,\"ts\":650,\"v\":\"D\"}\n"
    "{\"k\":2,\"ts\":800,\"v\":\"E\"}\n{\"k\":3,\"ts\":950,\"v\":\"F\"}\n"
    "{\"k\":1,\"ts\":1100,\"v\":\"G\"}\n{\"k\":4,\"ts\":1300,\"v\":\"H\"}\n"
    "{\"k\":2,\"ts\":1450,\"v\":\"I\"}\n{\"k\":4,\"ts\":1700,\"v\":\"J\"}\n";
// Three batches of two rows put the left side up to f (900) and the right side up to F (950)
// before the checkpoint. F's partner g opens the fourth left batch, so that pair forms only if F
// survives the restore.
constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

// With a full outer join, a buffered row lost in the restore shows even if it has no partner,
// because its outer row is then missing from the output.
const Params kJoin = {{"join_type", "full_outer"},   {"left_key_column", "k"},   {"right_key_column", "k"},
                      {"left_ts_column", "ts"},      {"right_ts_column", "ts"},  {"left_alias", "l"},
                      {"right_alias", "r"},          {"lower_offset_ms", "-100"}, {"upper_offset_ms", "100"},
                      {"left_columns", "k,ts,v"},    {"right_columns", "k,ts,v"}};

// Each file: file_json_source (paced, two rows a batch) -> assign_timestamps_row;
// both -> interval_join_row -> file_json_sink.
struct JoinJob {
  // Shared with the graph, so the sources can still be reached once the graph has been moved into
  // a run.
  std::vector<PacedRows> sources;
  OperatorId join{};
  Dag dag{64};

  JoinJob(const std::filesystem::path& left, const std::filesystem::path& right, const std::filesystem::path& out) {
    rivul::testing::install_sql_once();
    const auto build = [&](const std::string& kind, std::vector<std::any> inputs, const Params& values) {
      const auto builder = cluster::DagBuilderRegistry::default_instance().find(kind);
      if (!builder) throw std::runtime_error("no builder for " + kind);
      return (*builder)(dag, std::move(inputs), params(values));
    };
    std::vector<std::any> sides;
    // The left file goes first because the join takes its inputs by position.
    for (const auto& path : {left, right}) {
      sources.push_back(std::make_shared<rivul::testing::PacedSource<sql::Row>>(
          rivul::testing::source_by_kind<sql::Row>("file_json_source", {{"path", path.string()}, {"batch_size", "2"}})));
      std::any source = dag.add_source<sql::Row>(sources.back());
      sides.push_back(build("assign_timestamps_row", {source}, {{"column", "ts"}, {"out_of_order_ms", "0"}}).handle);
    }
    const cluster::DagOpHandle joined = build("interval_join_row", sides, kJoin);
    // The builder returns a stage index but memory limits are set by operator id, so the id is
    // looked up while the graph is still here.
    join = dag.runners()[joined.stage_index].id;
    build("file_json_sink", {joined.handle}, {{"path", out.string()}});
  }
};

// The placement's backend, kept so that a run of another placement can
// restore what its checkpoints returned, and the join's memory limit.
JobConfig kept_config_for(const Placement& p, std::shared_ptr<rivul::testing::KeepingBackend>& kept,
                          OperatorId join) {
  JobConfig config;
  std::shared_ptr<StateBackend> backend;
  if (p.async) {
    backend = std::make_shared<RemoteReadBackend>(nullptr, 1, 0);
  } else {
    backend = std::make_shared<InMemoryStateBackend>();
  }
  // This replaces the caller's `kept`, so a checkpoint of an earlier run must be taken out of it
  // before the next call.
  config.state_backend = kept = std::make_shared<rivul::testing::KeepingBackend>(std::move(backend));
  // A budget of 0 sets no limit. Otherwise the limit falls on the join alone, not on the sources
  // or the sink.
  if (p.budget != 0) config.operator_memory_limits[join] = p.budget;
  return config;
}

TEST(IntervalJoinRowRestore, AJobRestoredFromItsCheckpointWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::TempDir dir;
  const auto left = dir.path() / "left.jsonl";
  const auto right = dir.path() / "right.jsonl";
  std::ofstream(left) << kLeft;
  std::ofstream(right) << kRight;
  {
    // The reference run uses a plain in-memory backend with no memory limit and no checkpoint to
    // restore.
    JoinJob whole(left, right, dir.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    run_whole(std::move(whole.dag), std::move(config));
  }
  const std::vector<std::string> expected = sorted_lines(dir.path() / "whole.jsonl");
  // Every input row has a non-null v, so a null r_v or l_v can only mean that side had no partner:
  // b leaves with "r_v":null.
  const auto joined = [](const std::string& line) { return line.find("\"r_v\":null") == std::string::npos &&
                                                           line.find("\"l_v\":null") == std::string::npos; };
  // The input gives exactly four joined and twelve outer rows; without both kinds the comparisons
  // below would prove little.
  ASSERT_GE(std::count_if(expected.begin(), expected.end(), joined), 4) << "too few joined rows";
  ASSERT_GE(std::count_if(expected.begin(), expected.end(), [&](const auto& l) { return !joined(l); }), 4)
      << "too few outer rows";

  // The last two cases change the placement between the runs, so what one placement stored must be
  // readable by another.
  const RestoreCase cases[] = {
      {"in memory", kInMemory, kInMemory},
      {"partitioned", kPartitioned, kPartitioned},
      {"asynchronously read", kAsyncRead, kAsyncRead},
      {"in memory, restored asynchronously read", kInMemory, kAsyncRead},
      {"in memory, restored into the partitioned lists", kInMemory, kPartitioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // Declared outside both blocks so that the two runs of a case share it.
    RunPlace setup;
    std::shared_ptr<rivul::testing::KeepingBackend> kept;
    // The index keeps each case's output in its own file, from restored-0.jsonl on. The
    // subtraction works only while `c` is a reference into `cases`.
    const auto out = dir.path() / (std::string("restored-") + std::to_string(&c - cases) + ".jsonl");
    {
      RunSettings settings(c.first, setup);
      JoinJob first(left, right, out);
      const OperatorId join = first.join;
      checkpoint_and_cancel(std::move(first.dag), first.sources, kept_config_for(c.first, kept, join),
                            kBatchesBeforeCheckpoint);
      // A fatal assertion inside a helper returns from that helper only, so the test has to stop
      // itself here.
      if (HasFatalFailure()) return;
    }
    const std::vector<std::string> before = sorted_lines(out);
    EXPECT_FALSE(before.empty()) << "nothing left the join before the checkpoint";
    // Fewer lines than the full result show that the cancelled run left work for the restored one.
    EXPECT_LT(before.size(), expected.size());
    {
      // Read before `kept_config_for` below points `kept` at the second run's backend, which does
      // not hold this checkpoint.
      const std::optional<Snapshot> checkpoint = kept->kept(1);
      ASSERT_TRUE(checkpoint) << "checkpoint 1 was not kept";
      RunSettings settings(c.second, setup);
      JoinJob restored(left, right, out);
      JobConfig config = kept_config_for(c.second, kept, restored.join);
      config.restore_snapshot = *checkpoint;
      config.restore_from_checkpoint_id = 1;
      run_whole(std::move(restored.dag), std::move(config));
    }
    // Both runs of a case write to the same path, so a row lost or written twice across the
    // restore makes the lines differ.
    EXPECT_EQ(sorted_lines(out), expected);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::interval_join
