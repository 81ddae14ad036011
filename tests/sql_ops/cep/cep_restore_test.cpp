// The pattern-matching operator across a restore: a job graph built by kind
// name, as a worker builds it, checkpointed while matches are in progress,
// cancelled and restored, writes what an uninterrupted run writes, and the
// matches that span the checkpoint complete after it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "core/codec.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "state/keyed_state.h"
#include "support/dip_pattern.h"
#include "support/line_file_job.h"

namespace rivul::cep {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

// Three symbols, two rows a batch. By the checkpoint after the fourth batch
// p has fallen 10, 9, 8 and q risen 5, 6 and fallen to 4; after it p falls to
// 7 and rises to 9 and q rises to 5, completing two matches begun before the
// checkpoint. r's equal prices end what they start; two more dips follow.
constexpr char kInput[] =
    "{\"symbol\":\"p\",\"ts\":1,\"price\":10}\n{\"symbol\":\"q\",\"ts\":2,\"price\":5}\n"
    "{\"symbol\":\"p\",\"ts\":3,\"price\":9}\n{\"symbol\":\"q\",\"ts\":4,\"price\":6}\n"
    "{\"symbol\":\"p\",\"ts\":5,\"price\":8}\n{\"symbol\":\"r\",\"ts\":6,\"price\":3}\n"
    "{\"symbol\":\"q\",\"ts\":7,\"price\":4}\n{\"symbol\":\"r\",\"ts\":8,\"price\":3}\n"
    "{\"symbol\":\"p\",\"ts\":9,\"price\":7}\n{\"symbol\":\"p\",\"ts\":10,\"price\":9}\n"
    "{\"symbol\":\"q\",\"ts\":11,\"price\":5}\n{\"symbol\":\"r\",\"ts\":12,\"price\":2}\n"
    "{\"symbol\":\"r\",\"ts\":13,\"price\":2}\n{\"symbol\":\"p\",\"ts\":14,\"price\":8}\n"
    "{\"symbol\":\"p\",\"ts\":15,\"price\":7}\n{\"symbol\":\"p\",\"ts\":16,\"price\":8}\n"
    "{\"symbol\":\"r\",\"ts\":17,\"price\":5}\n{\"symbol\":\"r\",\"ts\":18,\"price\":4}\n"
    "{\"symbol\":\"r\",\"ts\":19,\"price\":6}\n{\"symbol\":\"q\",\"ts\":20,\"price\":1}\n";
constexpr std::uint64_t kBatchesBeforeCheckpoint = 4;

// file_json_source (paced) -> assign_timestamps_row -> row_compute_key ->
// match_recognize_row -> file_json_sink.
struct DipJob : LineFileJob {
  OperatorId matcher{};

  DipJob(const std::filesystem::path& in, const std::filesystem::path& out, const char* rows_per_match)
      : LineFileJob(in, out,
                    {{"assign_timestamps_row", {{"column", "ts"}, {"out_of_order_ms", "0"}}},
                     {"row_compute_key", {{"columns", "symbol"}}},
                     {"match_recognize_row", dip_params("symbol", rows_per_match)}}),
        matcher(stages.at(2)) {}
};

// The keys of slot __cep_partials__ in checkpoint 1 under `dir`.
std::size_t stored_keys(const std::filesystem::path& dir, OperatorId op) {
  FileBackedStateBackend stored(dir);
  stored.restore(Snapshot{CheckpointId(1), {}}, KeyGroupRange{});
  std::size_t n = 0;
  KeyedState<std::int64_t, std::string>(stored, op, "__cep_partials__", int64_codec(), string_codec())
      .scan([&](const std::int64_t&, const std::string&) { ++n; });
  return n;
}

TEST(CepRestore, AJobRestoredWhileMatchesAreInProgressWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  std::ofstream(in) << kInput;
  const struct {
    const char* rows_per_match;
    std::vector<std::string> expected;  // sorted
  } outputs[] = {
      {"one",
       {R"({"cls":"C","end_price":5,"low":4,"start_price":6,"symbol":"q"})",
        R"({"cls":"C","end_price":6,"low":4,"start_price":5,"symbol":"r"})",
        R"({"cls":"C","end_price":8,"low":7,"start_price":8,"symbol":"p"})",
        R"({"cls":"C","end_price":9,"low":7,"start_price":10,"symbol":"p"})"}},
      // Every captured row of the same matches: counted below.
      {"all", {}},
  };
  const Placement in_memory{false, 0, false};
  const Placement charged{false, std::uint64_t{1} << 20, false};
  const Placement async{false, 0, true};
  const struct {
    const char* title;
    Placement place;
  } cases[] = {
      {"on a file backend", in_memory},
      {"charged to a budget", charged},
      {"over a backend that reads asynchronously", async},
  };
  for (const auto& output : outputs) {
    const auto whole_out = dir.path() / (std::string("whole-") + output.rows_per_match + ".jsonl");
    {
      DipJob whole(in, whole_out, output.rows_per_match);
      JobConfig config;
      config.state_backend = std::make_shared<InMemoryStateBackend>();
      run_whole(whole, std::move(config));
    }
    const std::vector<std::string> expected = sorted_lines(whole_out);
    if (!output.expected.empty()) {
      EXPECT_EQ(expected, output.expected);
    } else {
      // Four matches of five, three, three and three rows.
      EXPECT_EQ(expected.size(), 14u);
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(output.rows_per_match) + ", " + c.title);
      RunPlace setup;
      const std::string name = std::string(output.rows_per_match) + "-" + std::to_string(&c - cases);
      setup.state = dir.path() / ("state-" + name);
      const auto out = dir.path() / ("restored-" + name + ".jsonl");
      {
        RunSettings settings(c.place, setup);
        DipJob first(in, out, output.rows_per_match);
        checkpoint_and_cancel(first, config_for(c.place, setup, first.matcher), kBatchesBeforeCheckpoint);
        if (HasFatalFailure()) return;
        // p, q and r each have matches in progress.
        if (!c.place.async) {
          EXPECT_EQ(stored_keys(setup.state, first.matcher), 3u);
        }
      }
      EXPECT_EQ(sorted_lines(out).size(), 0u) << "no match completes before the checkpoint";
      {
        RunSettings settings(c.place, setup);
        DipJob restored(in, out, output.rows_per_match);
        JobConfig config = config_for(c.place, setup, restored.matcher);
        config.restore_snapshot = Snapshot{CheckpointId(1), {}};
        config.restore_from_checkpoint_id = 1;
        run_whole(restored, std::move(config));
      }
      EXPECT_EQ(sorted_lines(out), expected);
    }
  }
}

}  // namespace
}  // namespace rivul::cep
