// The session window's state across a restore: a job graph built by kind
// name, as a worker builds it, checkpointed mid-stream, cancelled and
// restored in each place its sessions can live, and stored state it must
// refuse rather than drop.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "core/private_files.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/planted_state.h"
#include "support/registered_ops.h"
#include "support/line_file_job.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::session_window {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Sixteen rows two to a batch, a watermark at the latest time after each.
// The third batch's watermark 2600 fires three sessions; then a row at 500
// is late, a row at 1900 joins the session at 2700, one at 2000 the session
// of 2500 and 3100, and in the last batch a row at 4300 merges the sessions
// at 3500 and 5000.
constexpr char kInput[] =
    "{\"k\":1,\"ts\":100,\"v\":1,\"tag\":\"a\"}\n{\"k\":2,\"ts\":300,\"v\":2,\"tag\":\"b\"}\n"
    "{\"k\":1,\"ts\":900,\"v\":3,\"tag\":\"c\"}\n{\"k\":3,\"ts\":1200,\"v\":4,\"tag\":\"d\"}\n"
    "{\"k\":2,\"ts\":2500,\"v\":5,\"tag\":\"e\"}\n{\"k\":1,\"ts\":2600,\"v\":6,\"tag\":\"f\"}\n"
    "{\"k\":1,\"ts\":500,\"v\":7,\"tag\":\"g\"}\n{\"k\":3,\"ts\":2700,\"v\":8,\"tag\":\"h\"}\n"
    "{\"k\":2,\"ts\":3100,\"v\":9,\"tag\":\"i\"}\n{\"k\":3,\"ts\":1900,\"v\":10,\"tag\":\"j\"}\n"
    "{\"k\":1,\"ts\":3000,\"v\":11,\"tag\":\"k\"}\n{\"k\":2,\"ts\":2000,\"v\":12,\"tag\":\"l\"}\n"
    "{\"k\":4,\"ts\":3500,\"v\":13,\"tag\":\"m\"}\n{\"k\":2,\"ts\":3600,\"v\":14,\"tag\":\"n\"}\n"
    "{\"k\":4,\"ts\":5000,\"v\":15,\"tag\":\"o\"}\n{\"k\":4,\"ts\":4300,\"v\":16,\"tag\":\"p\"}\n";
constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

// Value-splitting aggregates (array_agg, string_agg, count DISTINCT) beside
// the plain ones, so the partitioned layout keeps value cells.
const Params kSessionParams = {
    {"time_column", "ts"},
    {"gap_ms", "1000"},
    {"group_keys", "k"},
    {"aggregates",
     R"([{"name":"n","fn":"count"},{"name":"total","fn":"sum","input_column":"v"},)"
     R"({"name":"hi","fn":"max","input_column":"v"},{"name":"vs","fn":"array_agg","input_column":"v"},)"
     R"({"name":"tags","fn":"string_agg","input_column":"tag","separator":"|"},)"
     R"({"name":"d","fn":"count","input_column":"tag","distinct":true}])"}};

// file_json_source (paced) -> assign_timestamps_row -> row_compute_key ->
// session_window_row -> file_json_sink.
struct SessionJob : LineFileJob {
  OperatorId session{};

  SessionJob(const std::filesystem::path& in, const std::filesystem::path& out)
      : LineFileJob(in, out,
                    {{"assign_timestamps_row", {{"column", "ts"}, {"out_of_order_ms", "0"}}},
                     {"row_compute_key", {{"columns", "k"}}},
                     {"session_window_row", kSessionParams}}),
        session(stages.at(2)) {}
};

// Whether a spill store under dir holds an entry.
bool holds_a_file(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().filename() != ScratchDirectory::kMarker) return true;
  }
  return false;
}

TEST(SessionWindowRowRestore, AJobRestoredFromItsCheckpointWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  std::ofstream(in) << kInput;
  {
    SessionJob whole(in, dir.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    run_whole(whole, std::move(config));
  }
  const std::vector<std::string> expected = sorted_lines(dir.path() / "whole.jsonl");
  ASSERT_EQ(expected.size(), 7u);

  const Placement spilling{false, 8000, false};
  const RestoreCase cases[] = {
      {"in memory, spilling under a small budget", spilling, spilling},
      {"partitioned, value cells included", kPartitioned, kPartitioned},
      {"asynchronously read", kAsyncRead, kAsyncRead},
      {"in memory, restored into the partitioned layout", kInMemory, kPartitioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RunPlace setup;
    setup.state = dir.path() / (std::string("state-") + std::to_string(&c - cases));
    const auto out = dir.path() / (std::string("restored-") + std::to_string(&c - cases) + ".jsonl");
    // Checkpoint 1 after the third batch, then cancelled before the next.
    OperatorId session{};
    {
      RunSettings settings(c.first, setup);
      SessionJob first(in, out);
      session = first.session;
      // Under a budget the sessions are on disk by now.
      checkpoint_and_cancel(first, config_for(c.first, setup, first.session), kBatchesBeforeCheckpoint, [&] {
        if (c.first.budget != 0) { EXPECT_TRUE(holds_a_file(setup.spill.path())) << "nothing was spilled"; }
      });
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(sorted_lines(out).size(), 3u) << "three sessions fired before the checkpoint";
    if (c.first.spill_dir) {
      // The checkpoint holds the partitioned lists, value cells too.
      FileBackedStateBackend stored(setup.state);
      stored.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
      EXPECT_TRUE(slot_holds(stored, session, "sesswin.values.rows")) << "no value cell in the checkpoint";
    }
    {
      RunSettings settings(c.second, setup);
      SessionJob restored(in, out);
      JobConfig config = config_for(c.second, setup, restored.session);
      restore_from(config, 1);
      run_whole(restored, std::move(config));
    }
    EXPECT_EQ(sorted_lines(out), expected);
    EXPECT_TRUE(std::filesystem::is_empty(setup.spill.path())) << "a spill directory stayed";
  }
}

// Stored state that does not decode fails the open with the one
// damaged-state text, in the layout that reads it.
TEST(SessionWindowRowRestore, StoredStateItCannotReadFailsTheOpen) {
  const Params values = {{"time_column", "ts"}, {"gap_ms", "10"}, {"group_keys", "k"},
                         {"aggregates", R"([{"name":"vs","fn":"array_agg","input_column":"v"}])"}};
  const struct {
    const char* title;
    bool partitioned;
    std::function<void(StateBackend&, OperatorId)> plant;
    std::string error;
  } cases[] = {
      {"a watermark record of 8 bytes", false,
       [](StateBackend& b, OperatorId op) { b.put(op, StateBackend::prefix_operator_key_("sesswin.wm"), "12345678"); },
       "SQL_STATE_ERROR: slot 'sesswin.wm' holds an entry that does not decode (key '')"},
      {"a session map cut short", false,
       [&](StateBackend& b, OperatorId op) { plant_slot(b, op, "session", "\"a\"", std::string("\x01\x00\x00", 3)); },
       "SQL_STATE_ERROR: slot 'session' holds an entry that does not decode (key '\"a\"')"},
      {"a session map cut short, met by the partitioned layout's migration", true,
       [&](StateBackend& b, OperatorId op) { plant_slot(b, op, "session", "\"a\"", std::string("\x01\x00\x00", 3)); },
       "SQL_STATE_ERROR: slot 'session' holds an entry that does not decode (key '\"a\"')"},
      {"a stored session that does not decode", true,
       [&](StateBackend& b, OperatorId op) {
         plant_marker(b, op, "sesswin.entries.format");
         plant_slot(b, op, "sesswin.entries.rows", "3:\"a\":0", "x");
       },
       "SQL_STATE_ERROR: slot 'sesswin.entries.rows' holds an entry that does not decode (key '3:\"a\":0')"},
      {"a value cell that does not decode", true,
       [&](StateBackend& b, OperatorId op) {
         plant_marker(b, op, "sesswin.entries.format");
         plant_marker(b, op, "sesswin.values.format");
         plant_slot(b, op, "sesswin.values.rows", "3:\"a\":0", "x");
       },
       "SQL_STATE_ERROR: slot 'sesswin.values.rows' holds an entry that does not decode (key '3:\"a\":0')"},
      {"value cells without sessions", true,
       [&](StateBackend& b, OperatorId op) { plant_marker(b, op, "sesswin.values.format"); },
       "SQL_SPILL_ERROR: session value format has no session metadata"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    rivul::testing::TempDir spill;
    rivul::testing::ScopedEnv spill_dir(
        "RIVUL_SQL_SPILL_DIR", c.partitioned ? std::optional<std::string>(spill.path().string()) : std::nullopt);
    const auto run = run_rows({}, {operator_of("session_window_row", values)},
                              [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                                // Planted as a checkpoint the run restores.
                                InMemoryStateBackend planted;
                                c.plant(planted, ids.at(0));
                                config.restore_snapshot = planted.snapshot(CheckpointId(1));
                                config.restore_from_checkpoint_id = 1;
                                config.state_backend = std::make_shared<InMemoryStateBackend>();
                                if (c.partitioned) config.operator_memory_limits[ids.at(0)] = 1 << 30;
                              });
    ASSERT_EQ(run.errors.size(), 1u);
    EXPECT_EQ(run.errors[0].second, c.error);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::session_window
