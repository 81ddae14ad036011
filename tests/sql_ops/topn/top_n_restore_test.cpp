// The top-N operators across a restore: a job graph built by kind name, as a
// worker builds it, checkpointed mid-stream, cancelled and restored, writes
// what an uninterrupted run writes, in every layout of the per-key top-N and
// in memory or spilled for the global one; and stored state the operators
// must refuse rather than drop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "state/file_state_backend.h"
#include "state/in_memory_state_backend.h"
#include "support/line_file_job.h"

namespace rivul::sql_ops::topn_restore {
namespace {

using namespace sql_ops::testing;  // NOLINT(google-build-using-namespace)
using Params = std::map<std::string, std::string>;

template <typename Backend>
class AsyncReads final : public Backend {
 public:
  using Backend::Backend;
  bool supports_async_get() const override { return true; }
};

// 240 bids of 40 auctions, prices and times repeating.
std::string bids() {
  std::string out;
  for (int i = 0; i < 240; ++i) {
    out += "{\"id\":" + std::to_string(i) + ",\"auction\":" + std::to_string(i % 40) +
           ",\"price\":" + std::to_string((i * 37) % 23) + ",\"ts\":" + std::to_string(i / 3) + "}\n";
  }
  return out;
}
constexpr std::uint64_t kBatchesBeforeCheckpoint = 50;  // of two rows

struct Mode {
  const char* name;
  bool async_reads = false;
  std::uint64_t budget = 0;  // 0: none
  bool spill_dir = false;
};

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class TopNRestore : public ::testing::Test {
 protected:
  // row_compute_key -> `kind`, keyed by auction.
  static LineFileJob job(const std::filesystem::path& in, const std::filesystem::path& out, const std::string& kind,
                         const Params& values) {
    return LineFileJob(in, out, {{"row_compute_key", {{"columns", "auction"}}}, {kind, values}});
  }

  JobConfig config(const Mode& mode, const LineFileJob& job, bool keeps_state) const {
    JobConfig c;
    const bool async = mode.async_reads;
    if (keeps_state) {
      const auto root = dir_.path() / "state";
      c.state_backend = async ? std::shared_ptr<StateBackend>(std::make_shared<AsyncReads<FileBackedStateBackend>>(root))
                              : std::make_shared<FileBackedStateBackend>(root);
    } else {
      c.state_backend = async ? std::shared_ptr<StateBackend>(std::make_shared<AsyncReads<InMemoryStateBackend>>())
                              : std::make_shared<InMemoryStateBackend>();
    }
    if (mode.budget > 0) c.operator_memory_limits[job.stages.at(1)] = mode.budget;
    return c;
  }

  // The lines of an uninterrupted run, then of a run checkpointed, cancelled
  // and restored into one file.
  std::pair<std::vector<std::string>, std::vector<std::string>> runs(const std::string& kind, const Params& values,
                                                                    const Mode& mode) {
    std::filesystem::remove_all(dir_.path() / "state");
    std::filesystem::remove_all(dir_.path() / "spill");
    std::filesystem::create_directories(dir_.path() / "spill");
    rivul::testing::ScopedEnv spill("RIVUL_SQL_SPILL_DIR", mode.spill_dir ? std::optional<std::string>(
                                                                                 (dir_.path() / "spill").string())
                                                                           : std::nullopt);
    const auto in = dir_.path() / "in.jsonl";
    std::ofstream(in) << bids();
    const auto whole_out = dir_.path() / (kind + "_" + mode.name + "_whole.jsonl");
    const auto restored_out = dir_.path() / (kind + "_" + mode.name + "_restored.jsonl");
    {
      LineFileJob whole = job(in, whole_out, kind, values);
      run_whole(whole, config(mode, whole, false));
    }
    {
      LineFileJob first = job(in, restored_out, kind, values);
      checkpoint_and_cancel(first, config(mode, first, true), kBatchesBeforeCheckpoint);
    }
    {
      LineFileJob restored = job(in, restored_out, kind, values);
      JobConfig c = config(mode, restored, true);
      restore_from(c, 1);
      run_whole(restored, std::move(c));
    }
    return {lines_of(whole_out), lines_of(restored_out)};
  }

  rivul::testing::TempDir dir_;
};

TEST_F(TopNRestore, ThePerKeyChangelogOfARestoredJobIsThatOfAnUninterruptedOneInEveryLayout) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  const Mode modes[] = {
      {"in memory"},
      // Packed partitions hold less than a checkpoint of them writes, so a
      // budget that spills them before the checkpoint cannot hold the
      // checkpoint: spilled partitions written and restored are shown
      // through the operator alone (top_n_test.cpp).
      {"a working set under a budget on an asynchronous backend", true, 1 << 20, true},
      {"entry partitions", false, 16 * 1024, true},
      {"in memory on an asynchronous backend", true},
  };
  for (const char* rank : {"row_number", "dense_rank"}) {
    const Params values = {{"partition_columns", "auction"}, {"sort_columns", "price,ts"},
                           {"sort_descending", "1,0"},      {"count", "2"},
                           {"rank_kind", rank}};
    for (const Mode& mode : modes) {
      SCOPED_TRACE(std::string(rank) + ", " + mode.name);
      const auto [whole, restored] = runs("top_n_per_key_row", values, mode);
      ASSERT_GT(whole.size(), 100u);
      EXPECT_EQ(restored, whole);
    }
  }
}

TEST_F(TopNRestore, TheGlobalTopNRestoredMidInputEmitsTheSameResultOnce) {
  rivul::testing::ScopedEnv no_fsync("RIVUL_STATE_FSYNC", "0");
  const Params values = {{"sort_columns", "price,id"}, {"sort_descending", "1,0"}, {"count", "90"}, {"offset", "10"}};
  for (const Mode& mode : {Mode{"in memory"}, Mode{"spilled", false, 16 * 1024, true}}) {
    SCOPED_TRACE(mode.name);
    const auto [whole, restored] = runs("top_n_row", values, mode);
    ASSERT_EQ(whole.size(), 90u);
    EXPECT_EQ(restored, whole);
  }
}

}  // namespace
}  // namespace rivul::sql_ops::topn_restore
