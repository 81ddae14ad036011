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
#include "support/line_file_job.h"
#include "support/planted_state.h"
#include "support/registered_ops.h"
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

// Value-splitting aggregates (array_agg, count DISTINCT) beside the plain
// ones, so the partitioned layout keeps value cells.
constexpr char kAggregates[] =
    R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"},)"
    R"({"name":"vs","fn":"array_agg","input_column":"v"},{"name":"d","fn":"count","input_column":"k","distinct":true}])";

// The hopping windows of 1000 sliding by 500 with a lateness of 5: the
// third batch's watermark 2600 fires every window up to [1500, 2500); the
// rows at 500 and 1900 that come after it are late for all their windows
// and reported.
const Params kHopping = {{"time_column", "ts"},          {"size_ms", "1000"},
                         {"slide_ms", "500"},            {"group_keys", "k"},
                         {"allowed_lateness_ms", "5"},   {"late_records_to_dlq", "true"},
                         {"aggregates", kAggregates}};

const Params kTumbling = {{"time_column", "ts"}, {"size_ms", "1000"}, {"group_keys", "k"}, {"aggregates", kAggregates}};

// file_json_source (paced) -> assign_timestamps_row -> row_compute_key ->
// the window -> file_json_sink.
struct WindowJob : LineFileJob {
  OperatorId window{};

  WindowJob(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& kind,
            const Params& values)
      : LineFileJob(in, out,
                    {{"assign_timestamps_row", {{"column", "ts"}, {"out_of_order_ms", "0"}}},
                     {"row_compute_key", {{"columns", "k"}}},
                     {kind, values}}),
        window(stages.at(2)) {}
};

// The late rows a queue holds, sorted by their text.
std::vector<std::string> reported(const CollectingQueue& queue) {
  std::vector<std::string> out;
  for (const auto& r : queue.reports()) out.push_back(r.payload + " " + r.error);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WindowRowRestore, AJobRestoredFromItsCheckpointWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  std::ofstream(in) << kInput;

  const struct {
    const char* kind;
    const Params* values;
    std::size_t rows;            // of the whole run
    std::size_t before;          // written before the checkpoint
    std::size_t late;            // rows reported
  } jobs[] = {
      {"tumbling_window_row", &kTumbling, 7, 4, 0},
      {"hopping_window_row", &kHopping, 15, 9, 2},
  };
  const RestoreCase cases[] = {
      {"in memory", kInMemory, kInMemory},
      {"partitioned, value cells included", kPartitioned, kPartitioned},
      {"in memory, restored into the partitioned layout", kInMemory, kPartitioned},
      {"over a backend that reads asynchronously", kAsyncRead, kAsyncRead},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.kind);
    const std::string name = job.kind;
    CollectingQueue whole_queue;
    {
      WindowJob whole(in, dir.path() / (name + "-whole.jsonl"), job.kind, *job.values);
      JobConfig config;
      config.state_backend = std::make_shared<InMemoryStateBackend>();
      config.dead_letter_queue = &whole_queue;
      run_whole(whole, std::move(config));
    }
    const std::vector<std::string> expected = sorted_lines(dir.path() / (name + "-whole.jsonl"));
    ASSERT_EQ(expected.size(), job.rows);
    ASSERT_EQ(whole_queue.reports().size(), job.late);

    for (const auto& c : cases) {
      SCOPED_TRACE(c.title);
      RunPlace setup;
      const std::string run = name + "-" + std::to_string(&c - cases);
      setup.state = dir.path() / ("state-" + run);
      const auto out = dir.path() / ("restored-" + run + ".jsonl");
      CollectingQueue queue;
      // Checkpoint 1 after the third batch, then cancelled before the next.
      OperatorId window{};
      {
        RunSettings settings(c.first, setup);
        WindowJob first(in, out, job.kind, *job.values);
        window = first.window;
        JobConfig config = config_for(c.first, setup, first.window);
        config.dead_letter_queue = &queue;
        checkpoint_and_cancel(first, std::move(config), kBatchesBeforeCheckpoint);
        if (HasFatalFailure()) return;
      }
      // The windows fired before the checkpoint.
      EXPECT_EQ(sorted_lines(out).size(), job.before);
      if (!c.first.async) {
        // The watermark that fired them is stored.
        FileBackedStateBackend stored(setup.state);
        stored.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
        const auto mark = stored.get(window, StateBackend::prefix_operator_key_("winrow.wm"));
        ASSERT_TRUE(mark.has_value());
        ASSERT_EQ(mark->size(), 9u);
        EXPECT_EQ(detail::read_i64_le(mark->data()), 2600);
        EXPECT_EQ((*mark)[8], std::byte{1});
        // The checkpoint of the partitioned layout holds the lists, value cells too.
        EXPECT_EQ(slot_holds(stored, window, "win.values.rows"), c.first.spill_dir);
      }
      {
        RunSettings settings(c.second, setup);
        WindowJob restored(in, out, job.kind, *job.values);
        JobConfig config = config_for(c.second, setup, restored.window);
        config.dead_letter_queue = &queue;
        restore_from(config, 1);
        run_whole(restored, std::move(config));
      }
      // The late rows stay late after the restore: no window opens for them again.
      EXPECT_EQ(sorted_lines(out), expected);
      EXPECT_EQ(reported(queue), reported(whole_queue));
      EXPECT_TRUE(std::filesystem::is_empty(setup.spill.path())) << "a spill directory stayed";
    }
  }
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
  const struct {
    const char* title;
    std::function<void(StateBackend&, OperatorId)> plant;
    std::string error;
  } cases[] = {
      {"a window map cut short", [&](StateBackend& b, OperatorId op) { plant_window(b, op, "\x01\x00\x00"); }, damaged},
      {"a window map of other aggregates",
       [&](StateBackend& b, OperatorId op) { plant_window(b, op, std::string(detail::as_chars(two_states))); },
       damaged},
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
