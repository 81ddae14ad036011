// A process table function's keyed state and timers across a restore: the
// job graph built by kind name, as a worker builds it, checkpointed
// mid-stream, cancelled, restored and run to the end, against an
// uninterrupted run.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "expr/ptf_registry.h"
#include "plugin_loading/libraries/count_per_key.h"
#include "support/line_file_job.h"

namespace rivul::sql_ops::external {
namespace {

using namespace rivul::sql_ops::testing;  // NOLINT(google-build-using-namespace)

// Three keys over four seconds, two rows a batch. The checkpoint after the
// third batch (ts 1400) falls after the first second's timers fired and
// before those of the second, whose counts it holds.
constexpr char kInput[] =
    "{\"k\":\"a\",\"ts\":100}\n{\"k\":\"b\",\"ts\":200}\n{\"k\":\"a\",\"ts\":900}\n{\"k\":\"c\",\"ts\":1100}\n"
    "{\"k\":\"a\",\"ts\":1300}\n{\"k\":\"b\",\"ts\":1400}\n{\"k\":\"c\",\"ts\":1600}\n{\"k\":\"c\",\"ts\":1700}\n"
    "{\"k\":\"b\",\"ts\":2300}\n{\"k\":\"b\",\"ts\":2400}\n{\"k\":\"a\",\"ts\":2500}\n{\"k\":\"c\",\"ts\":2600}\n"
    "{\"k\":\"a\",\"ts\":3100}\n{\"k\":\"a\",\"ts\":3200}\n{\"k\":\"b\",\"ts\":3300}\n{\"k\":\"a\",\"ts\":3900}\n";
constexpr std::uint64_t kBatchesBeforeCheckpoint = 3;

// file_json_source (paced) -> assign_timestamps_row -> row_compute_key ->
// process_table_function_row -> file_json_sink.
struct CountJob : LineFileJob {
  CountJob(const std::filesystem::path& in, const std::filesystem::path& out)
      : LineFileJob(in, out,
                    {{"assign_timestamps_row", {{"column", "ts"}, {"out_of_order_ms", "0"}}},
                     {"row_compute_key", {{"columns", "k"}}},
                     {"process_table_function_row", {{"function_name", "count_per_key"}, {"partition_keys", "k"}}}}) {}
};

// The function under its name for the life of the object.
struct RegisteredCountPerKey {
  RegisteredCountPerKey() {
    sql::PtfRegistry::global().register_function(
        "count_per_key", {[] { return std::make_shared<rivul::testing::CountPerKey>(); },
                          {{"k", columnar::utf8()}, {"window_end", columnar::int64()}, {"n", columnar::int64()}}});
  }
  ~RegisteredCountPerKey() { sql::PtfRegistry::global().remove("count_per_key"); }
};

TEST(ProcessTableFunctionRestore, AJobRestoredFromItsCheckpointWritesWhatAnUninterruptedRunWrites) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  const RegisteredCountPerKey registered;
  rivul::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  std::ofstream(in) << kInput;
  {
    CountJob whole(in, dir.path() / "whole.jsonl");
    JobConfig config;
    config.state_backend = std::make_shared<InMemoryStateBackend>();
    run_whole(whole, std::move(config));
  }
  const std::vector<std::string> expected = sorted_lines(dir.path() / "whole.jsonl");
  // Every key and second with rows, and one flush.
  EXPECT_EQ(expected, (std::vector<std::string>{
                          R"({"k":"a","n":1,"window_end":1999})", R"({"k":"a","n":1,"window_end":2999})",
                          R"({"k":"a","n":2,"window_end":999})", R"({"k":"a","n":3,"window_end":3999})",
                          R"({"k":"b","n":1,"window_end":1999})", R"({"k":"b","n":1,"window_end":3999})",
                          R"({"k":"b","n":1,"window_end":999})", R"({"k":"b","n":2,"window_end":2999})",
                          R"({"k":"c","n":1,"window_end":2999})", R"({"k":"c","n":3,"window_end":1999})",
                          R"({"k":"flush","n":1,"window_end":null})"}));

  RunPlace setup;
  setup.state = dir.path() / "state";
  const Placement on_file{};
  const auto out = dir.path() / "restored.jsonl";
  {
    RunSettings settings(on_file, setup);
    CountJob first(in, out);
    checkpoint_and_cancel(first, config_for(on_file, setup, first.stages.back()), kBatchesBeforeCheckpoint);
    if (HasFatalFailure()) return;
  }
  // Only the first second's timers fired before the cancel, and no flush.
  EXPECT_EQ(sorted_lines(out), (std::vector<std::string>{R"({"k":"a","n":2,"window_end":999})",
                                                         R"({"k":"b","n":1,"window_end":999})"}));
  {
    RunSettings settings(on_file, setup);
    CountJob restored(in, out);
    JobConfig config = config_for(on_file, setup, restored.stages.back());
    restore_from(config, 1);
    run_whole(restored, std::move(config));
  }
  EXPECT_EQ(sorted_lines(out), expected);
}

}  // namespace
}  // namespace rivul::sql_ops::external
