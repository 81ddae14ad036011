// The window operator's state across a restore: a job graph built by kind
// name, as a worker builds it, checkpointed, cancelled and restored, and
// stored state the operator must refuse rather than drop.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "cluster/dag_builder_registry.h"
#include "common/keeping_backend.h"
#include "common/scoped_env.h"
#include "common/sql_installed.h"
#include "common/temp_dir.h"
#include "connectors/support/line_jobs.h"
#include "core/codec.h"
#include "sql_ops/aggregate/agg_codec.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Nine rows two to a batch: the third batch's watermark 2600 fires the
// windows [0, 1000) and [1000, 2000); the rows at 500 and 1900 come after
// it, late for a window that fired.
constexpr char kInput[] =
    "{\"k\":1,\"ts\":100,\"v\":1}\n{\"k\":2,\"ts\":300,\"v\":2}\n"
    "{\"k\":1,\"ts\":900,\"v\":3}\n{\"k\":3,\"ts\":1200,\"v\":4}\n"
    "{\"k\":2,\"ts\":1500,\"v\":5}\n{\"k\":1,\"ts\":2600,\"v\":6}\n"
    "{\"k\":1,\"ts\":500,\"v\":7}\n{\"k\":3,\"ts\":2700,\"v\":8}\n"
    "{\"k\":2,\"ts\":3100,\"v\":9}\n{\"k\":3,\"ts\":1900,\"v\":10}\n";
constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

// file_json_source (paced) -> assign_timestamps_row -> row_compute_key ->
// tumbling_window_row -> file_json_sink, each but the source's pacing built
// by its kind's registered builder.
struct WindowJob {
  std::shared_ptr<rivul::testing::PacedSource<sql::Row>> source;
  OperatorId window{};
  Dag dag{64};

  WindowJob(const std::filesystem::path& in, const std::filesystem::path& out) {
    rivul::testing::install_sql_once();
    source = std::make_shared<rivul::testing::PacedSource<sql::Row>>(rivul::testing::source_by_kind<sql::Row>(
        "file_json_source", {{"path", in.string()}, {"batch_size", "2"}}));
    std::any handle = dag.add_source<sql::Row>(source);
    const std::pair<std::string, Params> stages[] = {
        {"assign_timestamps_row", {{"column", "ts"}, {"out_of_order_ms", "0"}}},
        {"row_compute_key", {{"columns", "k"}}},
        {"tumbling_window_row",
         {{"time_column", "ts"},
          {"size_ms", "1000"},
          {"group_keys", "k"},
          {"aggregates", R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"}])"}}},
        {"file_json_sink", {{"path", out.string()}}},
    };
    for (const auto& [kind, values] : stages) {
      const auto builder = cluster::DagBuilderRegistry::default_instance().find(kind);
      if (!builder) throw std::runtime_error("no builder for " + kind);
      const cluster::DagOpHandle added = (*builder)(dag, {handle}, params(values));
      if (kind == "tumbling_window_row") window = dag.runners()[added.stage_index].id;
      handle = added.handle;
    }
  }
};

std::vector<std::string> sorted_lines(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowRowRestore, AJobRestoredFromItsCheckpointWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  std::ofstream(in) << kInput;

  {
    WindowJob whole(in, dir.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    LocalExecutor executor(std::move(whole.dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
  }
  const std::vector<std::string> expected = sorted_lines(dir.path() / "whole.jsonl");
  ASSERT_EQ(expected.size(), 7u);

  // Checkpoint 1 after the third batch, then cancelled before the next.
  const auto out = dir.path() / "restored.jsonl";
  OperatorId window{};
  {
    WindowJob first(in, out);
    window = first.window;
    // A barrier injected while a produce call waits leaves right after it.
    first.source->allow(kBatchesBeforeCheckpoint - 1);
    rivul::testing::Acks acks;
    const auto injectors = first.dag.barrier_injectors();
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(dir.path() / "state");
    config.on_checkpoint_ack = acks.callback();
    LocalExecutor executor(std::move(first.dag), std::move(config));
    executor.start();
    ASSERT_TRUE(first.source->wait_entered(kBatchesBeforeCheckpoint));
    for (const auto& inject : injectors) inject(CheckpointBarrier{1, false, CheckpointBarrier::Mode::Aligned});
    first.source->allow(kBatchesBeforeCheckpoint);
    ASSERT_TRUE(acks.wait_for(1));
    ASSERT_EQ(acks.entries().front(), std::make_tuple(std::uint64_t{1}, true, std::string()));
    executor.cancel();
    executor.await_termination();
    ASSERT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
  }
  // Four windows fired before the checkpoint; the watermark that fired them is stored.
  EXPECT_EQ(sorted_lines(out).size(), 4u);
  {
    FileBackedStateBackend stored(dir.path() / "state");
    stored.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
    const auto mark = stored.get(window, StateBackend::prefix_operator_key_("winrow.wm"));
    ASSERT_TRUE(mark.has_value());
    ASSERT_EQ(mark->size(), 9u);
    EXPECT_EQ(detail::read_i64_le(mark->data()), 2600);
    EXPECT_EQ((*mark)[8], std::byte{1});
  }

  {
    WindowJob restored(in, out);
    JobConfig config;
    config.state_backend = std::make_shared<FileBackedStateBackend>(dir.path() / "state");
    config.restore_snapshot = Snapshot{CheckpointId(1), {}};
    config.restore_from_checkpoint_id = 1;
    LocalExecutor executor(std::move(restored.dag), std::move(config));
    executor.run();
    ASSERT_TRUE(executor.operator_errors().empty()) << executor.operator_errors().front().second;
  }
  // The late rows stay late after the restore: no window opens for them again.
  EXPECT_EQ(sorted_lines(out), expected);
}

TEST(WindowRowRestore, StoredStateItCannotReadFailsTheOpen) {
  const Params values = {{"time_column", "ts"}, {"size_ms", "10"}, {"group_keys", "k"},
                         {"aggregates", R"([{"name":"n","fn":"count"}])"}};
  const auto plant_window = [](StateBackend& backend, OperatorId op, const std::string& bytes) {
    KeyedState<std::string, std::string>(backend, op, "win", string_codec(), string_codec()).put("\"a\"", bytes);
  };
  // A window map of one window holding two states, for an operator of one aggregate.
  Bytes two_states;
  detail::append_u32_le(two_states, 1);
  detail::append_le(two_states, std::uint64_t{10});
  detail::append_le(two_states, std::uint64_t{0});
  sql::agg_codec_detail::put_json(two_states, config::JsonValue(config::JsonValue::Object{}));
  detail::append_u32_le(two_states, 2);
  sql::agg_codec_detail::encode_agg_state(two_states, sql::AggState{});
  sql::agg_codec_detail::encode_agg_state(two_states, sql::AggState{});

  const std::string damaged = "SQL_STATE_ERROR: slot 'win' holds an entry that does not decode (key '\"a\"')";
  const std::string partitioned =
      "SQL_STATE_ERROR: the window state was written in the partitioned layout ('win.entries.format'), which this "
      "build cannot read";
  const struct {
    const char* title;
    std::function<void(StateBackend&, OperatorId)> plant;
    std::string error;
  } cases[] = {
      {"a window map cut short", [&](StateBackend& b, OperatorId op) { plant_window(b, op, "\x01\x00\x00"); }, damaged},
      {"a window map of other aggregates",
       [&](StateBackend& b, OperatorId op) { plant_window(b, op, std::string(detail::as_chars(two_states))); },
       damaged},
      {"the partitioned layout's marker",
       [](StateBackend& b, OperatorId op) { b.put(op, StateBackend::prefix_operator_key_("win.entries.format"), "1"); },
       partitioned},
      {"the marker as bare text", [](StateBackend& b, OperatorId op) { b.put(op, "win.entries.format", "1"); },
       partitioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto backend = std::make_shared<InMemoryStateBackend>();
    rivul::testing::install_sql_once();
    const auto factory =
        cluster::OperatorRegistry::default_instance().find_operator("tumbling_window_row", "row", "row");
    const auto op = std::static_pointer_cast<Operator<sql::Row, sql::Row>>(factory->build(params(values)));
    const auto run = run_rows({}, {op}, [&](JobConfig& config, const std::vector<OperatorId>& ids) {
      c.plant(*backend, ids.at(0));
      config.state_backend = backend;
    });
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].second, c.error);
  }
}

}  // namespace
}  // namespace rivul::sql_ops
