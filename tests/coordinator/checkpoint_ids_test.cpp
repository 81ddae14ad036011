/*
 * Exercises the durable numbering of checkpoints: how a trigger record's text is parsed and
 * written, how the record rises under competing claimants, and how a new run's floor follows from
 * marker names. The last test instead feeds pressure samples to an in-memory policy and checks the
 * mode after each. The disk tests work in temporary directories of their own, and later
 * expectations build on what earlier calls left there, so their statements cannot be reordered
 * freely.
 */
#include "coordinator/checkpoint_ids.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/temp_dir.h"
#include "ha/coordination_store.h"
#include "coordinator/adaptive_mode_policy.h"

namespace rivul::cluster {
namespace {

using testing::TempDir;

TEST(CheckpointIdRecordTest, BodiesReadOnlyAPlainNumberOnTheFirstLine) {
  struct Case {
    std::string body;
    std::uint64_t id;
    std::string claimant;
  };
  // An id of 0 means the body holds no usable number. Trailing blanks and a carriage return are
  // tolerated, a leading blank or sign is not. 18446744073709551616 is 2^64, one past the largest
  // 64-bit id, and must be refused rather than wrap.
  const Case cases[] = {
      {"7", 7, ""},
      {"7  ", 7, ""},
      {"7\r", 7, ""},
      {"7\nclaimant=run-a\n", 7, "run-a"},
      {"7\nclaimant=run-a \r\n", 7, "run-a"},
      {"7\nowner=run-a\n", 7, ""},
      {"7x", 0, ""},
      {"+7", 0, ""},
      {" 7", 0, ""},
      {"-1", 0, ""},
      {"18446744073709551616", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(triggered_id_in_body(c.body), c.id) << c.body;
    EXPECT_EQ(triggered_claimant_in_body(c.body), c.claimant) << c.body;
  }
  EXPECT_EQ(triggered_record_body(12, ""), "12");
  EXPECT_EQ(triggered_record_body(12, "run-a"), "12\nclaimant=run-a\n");
}

TEST(CheckpointIdRecordTest, TheRecordOnlyMovesUpAndKnowsItsClaimant) {
  TempDir dir;
  const std::string root = dir.path().string();
  EXPECT_EQ(latest_triggered_id_on_disk(root, 3), 0u);
  EXPECT_EQ(latest_triggered_id_on_disk("", 3), 0u);
  EXPECT_THROW(record_triggered_id(root, 3, 0, "A"), std::invalid_argument);

  // The pair tells whether the caller holds the id it asked for, then the id on record after the
  // call.
  EXPECT_EQ(record_triggered_id(root, 3, 5, "A"), std::make_pair(true, std::uint64_t{5}));
  EXPECT_EQ(testing::read_file(dir / "_jobs/3/TRIGGERED"), "5\nclaimant=A\n");
  EXPECT_EQ(record_triggered_id(root, 3, 5, "A"), std::make_pair(true, std::uint64_t{5}));   // already A's
  EXPECT_EQ(record_triggered_id(root, 3, 5, "B"), std::make_pair(false, std::uint64_t{5}));  // A's, not B's
  EXPECT_EQ(record_triggered_id(root, 3, 6, "B"), std::make_pair(true, std::uint64_t{6}));
  EXPECT_EQ(record_triggered_id(root, 3, 4, "A"), std::make_pair(false, std::uint64_t{6}));
  // B holds 6, yet asking for 4 still fails: owning the newest record gives no claim to a lower
  // id.
  EXPECT_EQ(record_triggered_id(root, 3, 4, "B"), std::make_pair(false, std::uint64_t{6}));
  EXPECT_EQ(latest_triggered_id_on_disk(root, 3), 6u);

  // Without a claimant the body is the id alone, and nobody owns it.
  EXPECT_EQ(record_triggered_id(root, 4, 2, ""), std::make_pair(true, std::uint64_t{2}));
  EXPECT_EQ(testing::read_file(dir / "_jobs/4/TRIGGERED"), "2");
  EXPECT_EQ(record_triggered_id(root, 4, 2, ""), std::make_pair(false, std::uint64_t{2}));

  // A record that cannot be moved up: a directory where the file goes.
  std::filesystem::create_directories(dir.path() / "_jobs/5/TRIGGERED");
  try {
    record_triggered_id(root, 5, 1, "A");
    ADD_FAILURE() << "recorded over a directory";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("TRIGGERED"), std::string::npos) << e.what();
  }
}

TEST(CheckpointIdRecordTest, ANewRunStartsAboveEveryMarkerOnDisk) {
  TempDir dir;
  const std::string root = dir.path().string();
  const auto store = make_coordination_store(root);
  // Of these names only the first two count for job 8: "x" is no number, and the 40 belongs to a
  // receipt, not a marker.
  for (const char* name : {"COMPLETED-3", "CONFIRMED-2", "COMPLETED-x", "receipts/sub0-40"})
    store->put(std::string("_jobs/8/") + name, "");
  store->put("_jobs/9/COMPLETED-50", "");
  // The largest candidate wins: marker 3 beats 0 and 1, then loses to 7 and to 9. With an empty
  // root the arguments alone decide.
  EXPECT_EQ(new_run_checkpoint_floor(root, 8, 0, 1), 3u);
  EXPECT_EQ(new_run_checkpoint_floor(root, 8, 0, 7), 7u);
  EXPECT_EQ(new_run_checkpoint_floor(root, 8, 9, 1), 9u);
  EXPECT_EQ(new_run_checkpoint_floor("", 8, 0, 4), 4u);

  store->put("_jobs/8/COMPLETED-12", "");
  store->put("_jobs/8/CONFIRMED-20", "");
  // A negative number would wrap to the largest id and end all numbering.
  store->put("_jobs/8/COMPLETED--1", "");
  store->put("_jobs/8/CONFIRMED--5", "");
  // Ids compare as numbers: 12 beats the earlier 3, although "3" sorts after "12" as text.
  EXPECT_EQ(latest_marker_id_on_disk(root, 8, "COMPLETED-"), 12u);
  EXPECT_EQ(latest_marker_id_on_disk(root, 8, "CONFIRMED-"), 20u);
  EXPECT_EQ(latest_marker_id_on_disk("", 8, "COMPLETED-"), 0u);
  EXPECT_EQ(new_run_checkpoint_floor(root, 8, 0, 1), 20u);
}

TEST(AdaptiveModePolicyTest, RunsOfSamplesSwitchTheMode) {
  using checkpoint::AdaptiveModePolicy;
  constexpr auto A = AdaptiveModePolicy::kAligned;
  constexpr auto U = AdaptiveModePolicy::kUnaligned;
  struct Step {
    double pressure;
    std::uint8_t mode;
  };
  // Two high samples switch to unaligned (that checkpoint already goes
  // unaligned); three low ones switch back; a broken run starts over.
  const Step steps[] = {{0.0, A}, {0.6, A}, {0.7, U}, {0.2, U}, {0.3, U}, {2.5, U},
                        {0.2, U}, {0.3, U}, {0.1, A}, {0.5, A}, {-1.0, A}, {0.9, A}, {0.9, U}};
  // One policy sees all the samples, since its run counts carry over. The 2.5 breaks the low run
  // of 0.2 and 0.3, so three more low samples are needed before 0.1 switches back.
  AdaptiveModePolicy policy;
  int i = 0;
  for (const Step& s : steps) EXPECT_EQ(policy.observe(s.pressure), s.mode) << "sample " << i++ << ": " << s.pressure;
}

}  // namespace
}  // namespace rivul::cluster
