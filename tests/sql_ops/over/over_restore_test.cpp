// The OVER aggregate operator's state across a restore: a job graph built by
// kind name, as a worker builds it, checkpointed with rows waiting,
// cancelled and restored in each place its partitions can live and from the
// keyed slot into the entry lists; the watermark record; and stored state it
// must refuse rather than drop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "sql_ops/damaged_state.h"
#include "sql_ops/over/over_aggregate_row.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "state/remote_read_backend.h"
#include "support/line_file_job.h"
#include "support/planted_state.h"
#include "support/registered_ops.h"
#include "support/row_graph.h"

namespace rivul::sql_ops::over {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Sixteen rows two to a batch, the watermark 300 behind the latest time.
// By the checkpoint after the third batch the watermark is at 1200 and the
// rows at 1300 and 1500 wait; then a row at 1000 is late and one at 1450
// takes its place before the one at 1500.
constexpr char kInput[] =
    "{\"k\":1,\"ts\":100,\"v\":1}\n{\"k\":2,\"ts\":300,\"v\":2}\n"
    "{\"k\":1,\"ts\":900,\"v\":3}\n{\"k\":3,\"ts\":1200,\"v\":4}\n"
    "{\"k\":2,\"ts\":1500,\"v\":5}\n{\"k\":1,\"ts\":1300,\"v\":6}\n"
    "{\"k\":1,\"ts\":1000,\"v\":7}\n{\"k\":3,\"ts\":1700,\"v\":8}\n"
    "{\"k\":2,\"ts\":1450,\"v\":9}\n{\"k\":3,\"ts\":1900,\"v\":10}\n"
    "{\"k\":1,\"ts\":2000,\"v\":11}\n{\"k\":2,\"ts\":2000,\"v\":12}\n"
    "{\"k\":4,\"ts\":2500,\"v\":13}\n{\"k\":2,\"ts\":2600,\"v\":14}\n"
    "{\"k\":4,\"ts\":3000,\"v\":15}\n{\"k\":4,\"ts\":2800,\"v\":16}\n";
// Three batches are six rows, and the numbers the restore test checks in the checkpoint follow
// from that: the latest time is 1500, so the watermark is 1200, four rows have left and the
// arrival counter stands at 6. Changing this count or the first rows of the input changes all of
// them.
constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

// The outputs cover running values, a lag, a ROWS frame and a RANGE frame, so each needs something
// else from the restored state. For k = 1 the row at 1300 follows those at 100 and 900: s = 1 + 3
// + 6 = 10, n = 3, p = 3, f = 1, a2 = (3 + 6) / 2 = 4.5, and n500 = 2, as only 900 and 1300 lie
// within 500.
const Params kOverParams = {
    {"time_column", "ts"},
    {"partition_columns", "k"},
    {"outputs",
     R"([{"name":"s","fn":"sum","input_column":"v"},{"name":"n","fn":"count"},)"
     R"({"name":"p","fn":"lag","input_column":"v"},{"name":"f","fn":"first_value","input_column":"v"},)"
     R"({"name":"a2","fn":"avg","input_column":"v","frame_mode":1,"frame_start":1},)"
     R"({"name":"n500","fn":"count","frame_mode":2,"frame_start":500}])"}};

// file_json_source (paced) -> assign_timestamps_row -> row_compute_key ->
// over_aggregate_row -> file_json_sink.
struct OverJob : LineFileJob {
  // The id of the third stage, under which the operator's state is stored. The base class is
  // constructed first, so `stages` is already filled when this is read from it.
  OperatorId over{};

  OverJob(const std::filesystem::path& in, const std::filesystem::path& out)
      : LineFileJob(in, out,
                    {{"assign_timestamps_row", {{"column", "ts"}, {"out_of_order_ms", "300"}}},
                     {"row_compute_key", {{"columns", "k"}}},
                     {"over_aggregate_row", kOverParams}}),
        over(stages.at(2)) {}
};

TEST(OverAggregateRowRestore, AJobRestoredFromItsCheckpointWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  std::ofstream(in) << kInput;
  {
    OverJob whole(in, dir.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    run_whole(whole, std::move(config));
  }
  const std::vector<std::string> expected = sorted_lines(dir.path() / "whole.jsonl");
  ASSERT_EQ(expected.size(), 15u) << "one row is late";

  // A limit of 2^30 with both flags false, so this case has neither a spill directory nor
  // asynchronous reads.
  const Placement working_set{false, std::uint64_t{1} << 30, false};
  const RestoreCase cases[] = {
      {"in memory", kInMemory, kInMemory},
      {"in the working set", working_set, working_set},
      {"in the entry lists", kPartitioned, kPartitioned},
      {"over a backend that reads asynchronously", kAsyncRead, kAsyncRead},
      {"in memory, restored into the entry lists", kInMemory, kPartitioned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RunPlace setup;
    // The case's index in the array gives each case its own state directory and output file, so no
    // case restores or appends to what another left behind.
    setup.state = dir.path() / (std::string("state-") + std::to_string(&c - cases));
    const auto out = dir.path() / (std::string("restored-") + std::to_string(&c - cases) + ".jsonl");
    OperatorId over{};
    {
      // The settings and the job live in a block of their own, so both are gone before the next
      // job starts with a possibly different placement.
      RunSettings settings(c.first, setup);
      OverJob first(in, out);
      over = first.over;
      checkpoint_and_cancel(first, config_for(c.first, setup, first.over), kBatchesBeforeCheckpoint);
      // A failed ASSERT inside a helper returns only from the helper, so the test has to ask
      // before it goes on to read a checkpoint that may not exist.
      if (HasFatalFailure()) return;
    }
    // At watermark 1200 the rows at 100, 300, 900 and 1200 are out, as a row at the watermark
    // itself is released; those at 1300 and 1500 must come from the restored state.
    EXPECT_EQ(sorted_lines(out).size(), 4u) << "four rows left before the checkpoint";
    if (!c.first.async) {
      // The watermark, that one was seen, and the six rows admitted.
      FileBackedStateBackend stored(setup.state);
      stored.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
      const auto mark = stored.get(over, StateBackend::prefix_operator_key_("over.wm"));
      ASSERT_TRUE(mark.has_value());
      // The record is 17 bytes: the watermark in bytes 0 to 7, little-endian, the flag that one
      // was seen in byte 8, and the arrival counter in bytes 9 to 16.
      ASSERT_EQ(mark->size(), 17u);
      EXPECT_EQ(detail::read_i64_le(mark->data()), 1200);
      EXPECT_EQ((*mark)[8], std::byte{1});
      EXPECT_EQ(detail::read_i64_le(mark->data() + 9), 6);
    }
    // True only when the two placements differ in having a spill directory, which leaves the last
    // case. That case runs three jobs instead of two, so that the lists are both written from the
    // slot and read back from a checkpoint.
    const bool migrates = !c.first.spill_dir && c.second.spill_dir;
    if (migrates) {
      // Into the entry lists, up to a checkpoint two batches on.
      RunSettings settings(c.second, setup);
      OverJob second(in, out);
      JobConfig config = config_for(c.second, setup, second.over);
      restore_from(config, 1);
      checkpoint_and_cancel(second, std::move(config), 2, {}, 2);
      if (HasFatalFailure()) return;
      FileBackedStateBackend stored(setup.state);
      stored.restore(Snapshot{CheckpointId(2), {}}, KeyGroupRange{});
      for (const char* list : {"over.entries.meta", "over.entries.pending", "over.entries.history"}) {
        SCOPED_TRACE(list);
        const std::string marker = std::string(list) + ".format";
        // Each list has its own format marker, and the operator refuses to open when they
        // disagree, so the migration has to write all three.
        EXPECT_EQ(stored.get(over, StateBackend::prefix_operator_key_(marker)), std::optional<Bytes>(Bytes{std::byte{'1'}}));
        EXPECT_TRUE(slot_holds(stored, over, std::string(list) + ".groups"));
        EXPECT_TRUE(slot_holds(stored, over, std::string(list) + ".rows"));
      }
      // A partition present in both places could be read twice, so the move must empty the slot
      // and not just copy it.
      EXPECT_FALSE(slot_holds(stored, over, "over")) << "a migrated partition stayed in the slot";
    }
    {
      RunSettings settings(c.second, setup);
      OverJob restored(in, out);
      JobConfig config = config_for(c.second, setup, restored.over);
      // After a migration the last job goes on from checkpoint 2, which holds the entry lists; the
      // other cases go on from checkpoint 1.
      restore_from(config, migrates ? 2 : 1);
      run_whole(restored, std::move(config));
    }
    // All jobs of a case write to one file, so equality also rules out rows lost or repeated at a
    // restore. For k = 2 the row at 1450 arrives after the one at 1500 was stored, yet leaves
    // first: the sums are 11 and then 16, and the lag at 1500 is 9, not 2.
    EXPECT_EQ(sorted_lines(out), expected);
    EXPECT_TRUE(std::filesystem::is_empty(setup.spill.path())) << "a spill directory stayed";
  }
}

// State planted where the operator reads it, then what the operator does.
using Plant = std::function<void(StateBackend&, OperatorId)>;

// Builds the full 17 bytes and then cuts them to `size`: 9 leaves out the counter, 8 the flag as
// well.
std::string watermark_record(std::int64_t wm, std::size_t size, std::uint64_t seq = 0) {
  Bytes bytes(17);
  detail::write_i64_le(bytes.data(), wm);
  bytes[8] = std::byte{1};
  // Writes the counter low byte first; the conversion to std::byte keeps just the lowest eight
  // bits of each shifted value.
  for (std::size_t i = 0; i < 8; ++i) bytes[9 + i] = std::byte(seq >> (8 * i));
  bytes.resize(size);
  return std::string(detail::as_chars(bytes));
}

// A partition of one pending row at (time, sequence), for `outputs` outputs.
std::string stored_partition(std::int64_t time, std::uint64_t seq, const std::string& row, std::size_t outputs) {
  // Encoding with the operator's own codec gives bytes it accepts, so a case that damages them or
  // changes `outputs` fails for that reason alone. `aggs` has to have one entry per output of the
  // operator that reads it.
  sql::OverPartState state;
  state.aggs.resize(outputs);
  state.add_pending({time, seq}, row_from(row));
  return std::string(detail::as_chars(sql::OverAggregateRowOp::part_state_codec().encode(state)));
}

// One output and no partition columns: `n` numbers the rows in the order they leave, which shows
// where a restored row was placed.
const Params kCountParams = {{"time_column", "ts"}, {"outputs", R"([{"name":"n","fn":"count"}])"}};

struct PlantedRun {
  GraphRun<sql::Row> run;
  std::vector<std::string> lines;
};

PlantedRun run_planted(const Plant& plant, std::vector<StreamElement<sql::Row>> input, bool entries,
                       bool async = false) {
  // Declared before the environment variable that names it, so the directory is removed only after
  // the variable has been reset.
  rivul::testing::TempDir spill;
  rivul::testing::ScopedEnv spill_dir("RIVUL_SQL_SPILL_DIR",
                                      entries ? std::optional<std::string>(spill.path().string()) : std::nullopt);
  PlantedRun out;
  out.run = run_rows(std::move(input), {operator_of("over_aggregate_row", kCountParams)},
                     [&](JobConfig& config, const std::vector<OperatorId>& ids) {
                       if (async) {
                         // Here the state is planted straight into the backend the job runs on,
                         // with no restore, and the early return skips the in-memory setup below.
                         auto backend = std::make_shared<RemoteReadBackend>(nullptr, 1, 0);
                         plant(*backend, ids.at(0));
                         config.state_backend = backend;
                         return;
                       }
                       // Planted as a checkpoint the run restores.
                       InMemoryStateBackend planted;
                       plant(planted, ids.at(0));
                       config.restore_snapshot = planted.snapshot(CheckpointId(1));
                       config.restore_from_checkpoint_id = 1;
                       config.state_backend = std::make_shared<InMemoryStateBackend>();
                       if (entries) config.operator_memory_limits[ids.at(0)] = 1 << 30;
                     });
  out.lines = lines(out.run);
  return out;
}

TEST(OverAggregateRowRestore, TheWatermarkRecordBringsBackTheWatermarkAndTheArrivalCounter) {
  const struct {
    const char* title;
    Plant plant;
    std::vector<std::string> lines;
  } cases[] = {
      {"a record of 17 bytes: a row at the watermark is late, one after it is not",
       [](StateBackend& b, OperatorId op) {
         b.put(op, StateBackend::prefix_operator_key_("over.wm"), watermark_record(100, 17, 4));
       },
       {R"(@-9223372036854775808 {"id":"new","n":1,"ts":101})", "watermark 1000"}},
      {"a record of 9 bytes, written before the counter was kept",
       [](StateBackend& b, OperatorId op) { b.put(op, "over.wm", watermark_record(100, 9)); },
       {R"(@-9223372036854775808 {"id":"new","n":1,"ts":101})", "watermark 1000"}},
      {"a counter below the stored rows' sequences: a new row of their time still comes after them",
       [](StateBackend& b, OperatorId op) {
         // The stored row has sequence 30 and the counter says 3. Rows of one time are ordered by
         // sequence, so a new row numbered from 3 would leave before the old one with n = 1; the
         // expected n = 2 shows that the counter was raised above the stored sequences.
         b.put(op, StateBackend::prefix_operator_key_("over.wm"), watermark_record(100, 17, 3));
         plant_slot(b, op, "over", "", stored_partition(101, 30, R"({"id":"old","ts":101})", 1));
       },
       {R"(@-9223372036854775808 {"id":"old","n":1,"ts":101})",
        R"(@-9223372036854775808 {"id":"new","n":2,"ts":101})", "watermark 1000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    for (const bool entries : {false, true}) {
      SCOPED_TRACE(entries ? "entry lists" : "in memory");
      // With the watermark restored to 100, the row at 100 is late and the one at 101 is admitted.
      // Had the watermark been lost, both would be counted. The watermark of 1000 then releases
      // what waits.
      const auto planted = run_planted(c.plant, {rows({R"({"id":"late","ts":100})", R"({"id":"new","ts":101})"}), wm(1000)}, entries);
      ASSERT_TRUE(planted.run.errors.empty()) << planted.run.errors.front().second;
      EXPECT_EQ(planted.lines, c.lines);
      EXPECT_EQ(planted.run.dropped, std::vector<std::uint64_t>{1});
    }
  }
}

TEST(OverAggregateRowRestore, StoredStateItCannotReadFailsTheOpen) {
  const std::string damaged_over = damaged_state_text("over", "\"a\"");
  const struct {
    const char* title;
    bool entries;
    bool async;
    Plant plant;
    std::string error;
  } cases[] = {
      {"a partition cut short", false, false,
       [](StateBackend& b, OperatorId op) { plant_slot(b, op, "over", "\"a\"", std::string("\x01\x00\x00", 3)); },
       damaged_over},
      {"a partition cut short, met by the migration into the entry lists", true, false,
       [](StateBackend& b, OperatorId op) { plant_slot(b, op, "over", "\"a\"", std::string("\x01\x00\x00", 3)); },
       damaged_over},
      {"a partition whose row text is no object", false, false,
       [](StateBackend& b, OperatorId op) {
         std::string bytes = stored_partition(5, 0, R"({"ts":5})", 1);
         const std::size_t at = bytes.find(R"({"ts":5})");
         // Both texts are 8 characters long, so the lengths in the encoded partition still hold
         // and the decoding gets as far as the row, which is now an array and not an object.
         bytes.replace(at, 8, "[\"ts\",5]");
         plant_slot(b, op, "over", "\"a\"", bytes);
       },
       damaged_over},
      {"a partition stored for two outputs", false, false,
       [](StateBackend& b, OperatorId op) {
         // The planted partition holds two aggregates, while kCountParams declares one output.
         plant_slot(b, op, "over", "\"a\"", stored_partition(5, 0, R"({"ts":5})", 2));
       },
       damaged_over},
      {"a watermark record of 8 bytes", false, false,
       [](StateBackend& b, OperatorId op) {
         // Eight bytes hold the watermark but not the flag, so this fits neither of the accepted
         // lengths, 9 and 17.
         b.put(op, StateBackend::prefix_operator_key_("over.wm"), watermark_record(100, 8));
       },
       damaged_state_text("over.wm", "")},
      {"a waiting row of the entry lists that does not decode", true, false,
       [](StateBackend& b, OperatorId op) {
         // All three markers are planted so that the format check passes and the undecodable row
         // itself is what fails.
         for (const char* list : {"over.entries.meta", "over.entries.pending", "over.entries.history"}) {
           plant_marker(b, op, std::string(list) + ".format");
         }
         plant_slot(b, op, "over.entries.pending.rows", "3:\"a\":0", "x");
       },
       damaged_state_text("over.entries.pending.rows", "3:\"a\":0")},
      {"the meta list's marker alone", true, false,
       [](StateBackend& b, OperatorId op) { plant_marker(b, op, "over.entries.meta.format"); },
       "SQL_SPILL_ERROR: inconsistent OVER entry format"},
      {"a row list's marker without the meta list's", false, false,
       [](StateBackend& b, OperatorId op) { plant_marker(b, op, "over.entries.history.format"); },
       "SQL_SPILL_ERROR: inconsistent OVER entry format"},
      {"the entry lists' markers over a backend that reads asynchronously", false, true,
       [](StateBackend& b, OperatorId op) {
         // The markers agree with each other here, so what is refused is the backend and not the
         // format.
         for (const char* list : {"over.entries.meta", "over.entries.pending", "over.entries.history"}) {
           plant_marker(b, op, std::string(list) + ".format");
         }
       },
       "SQL_SPILL_ERROR: entry partitions require a synchronous backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The input is empty, so the error has to come from opening the operator and not from handling
    // a row.
    const auto planted = run_planted(c.plant, {}, c.entries, c.async);
    ASSERT_EQ(planted.run.errors.size(), 1u);
    EXPECT_EQ(planted.run.errors[0].second, c.error);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::over
