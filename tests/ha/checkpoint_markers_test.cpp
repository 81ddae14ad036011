// The marker files of a job's commits: their names and keys, the completion
// body written and read back, and the scan for the highest snapshot id over a
// checkpoint directory on disk.

#include "ha/checkpoint_markers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/temp_dir.h"
#include "connectors/commit_receipt.h"

namespace rivul::cluster {
namespace {

namespace fs = std::filesystem;

TEST(CheckpointMarkersTest, NamesAndKeys) {
  EXPECT_EQ(connectors::commit_receipt_file_name(0, 1), "sub0-1");
  EXPECT_EQ(connectors::commit_receipt_file_name(3, 17), "sub3-17");
  EXPECT_EQ(commit_receipt_dir_for("/ck", 7), fs::path("/ck/_jobs/7/receipts"));
  EXPECT_EQ(completed_marker_dir_for("/ck", 7), fs::path("/ck/_jobs/7"));
  EXPECT_EQ(completed_marker_key(4, 12), "_jobs/4/COMPLETED-12");
  EXPECT_EQ(confirmed_marker_key(4, 12), "_jobs/4/CONFIRMED-12");
  // The largest 64-bit job and snapshot ids and the largest 32-bit subtask print in full, so a
  // signed or narrower conversion on the way into the key would show here.
  EXPECT_EQ(commit_receipt_key(18446744073709551615ull, 4294967295u, 18446744073709551615ull),
            "_jobs/18446744073709551615/receipts/sub4294967295-18446744073709551615");
}

TEST(CheckpointMarkersTest, ACompletionBodyListsItsParticipantsInOrderAndReadsBack) {
  // Participants go in as 3, 0, 1 and come out as 0,1,3: the body is sorted whatever order the
  // caller collected them in. Reading back yields only the generation and the subtasks; job and
  // checkpoint are not part of the parsed value.
  const std::string body = completed_marker_body(4, 12, 1, {3, 0, 1});
  EXPECT_EQ(body, "job=4\ncheckpoint=12\ngeneration=1\nsubtasks=0,1,3\n");
  EXPECT_EQ(read_completed_marker(body), (CompletedMarkerInfo{1, {0, 1, 3}}));
  EXPECT_EQ(completed_marker_body(4, 12, 2, {}), "job=4\ncheckpoint=12\ngeneration=2\nsubtasks=\n");
}

TEST(CheckpointMarkersTest, CompletionBodiesParse) {
  struct Case {
    const char* body;
    std::optional<CompletedMarkerInfo> parsed;
  };
  // Only a missing subtasks line makes a body unreadable; a bare "subtasks=" is a valid empty
  // list. Without a generation line the generation is 1. Repeated generation lines keep the last
  // value, while repeated subtasks lines add up. Empty pieces are skipped, but a piece with no
  // leading digit reads as 0, so "4x,y,12" gives 4, 0, 12.
  const Case cases[] = {
      {"subtasks=", CompletedMarkerInfo{1, {}}},
      {"subtasks=1,,3\n", CompletedMarkerInfo{1, {1, 3}}},
      {"subtasks=1\nsubtasks=2\n", CompletedMarkerInfo{1, {1, 2}}},
      {"job=4\ncheckpoint=12\n", std::nullopt},
      {"", std::nullopt},
      {"job=4\nsubtasks=5", CompletedMarkerInfo{1, {5}}},
      {"generation=3\ngeneration=7\nsubtasks=2", CompletedMarkerInfo{7, {2}}},
      {"generation=\nsubtasks=4x,y,12", CompletedMarkerInfo{0, {4, 0, 12}}},
      {"generation=9 later\nsubtasks=1\n", CompletedMarkerInfo{9, {1}}},
      // Only a line's start counts; a CR stays part of the piece, which reads its leading digits.
      {"xsubtasks=1\r\nsubtasks=6\r\n", CompletedMarkerInfo{1, {6}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_completed_marker(c.body), c.parsed) << c.body;
}

TEST(CheckpointMarkersTest, TheHighestSnapshotIdOnDiskSkipsWhatDoesNotNameASnapshot) {
  rivul::testing::TempDir dir;
  const auto put = [&](const std::string& relative) {
    const fs::path path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    rivul::testing::write_file(path.string(), "x");
  };
  // Just the first two names count, so 12 wins. The others carry larger numbers or break the
  // pattern in one place each: no digits after "v", trailing text, a missing directory level, a
  // sign, or twenty nines, which overflow 64 bits.
  put("v1/0/checkpoint-7.snap");
  put("v2/3/checkpoint-12.snap");
  put("v/0/checkpoint-99.snap");
  put("v1x/0/checkpoint-98.snap");
  put("v1/0/checkpoint-13.snap.tmp");
  put("v1/checkpoint-50.snap");
  put("v2/3/checkpoint-.snap");
  put("v2/3/checkpoint-99999999999999999999.snap");
  put("v2/3/checkpoint-+40.snap");
  put("v3");  // a file where a generation directory would be
  EXPECT_EQ(latest_snapshot_id_on_disk(dir.path().string()), 12u);

  // The middle directory need not be a number, and the largest 64-bit id is still accepted.
  put("v10/deep/checkpoint-18446744073709551615.snap");
  EXPECT_EQ(latest_snapshot_id_on_disk(dir.path().string()), 18446744073709551615ull);

  EXPECT_EQ(latest_snapshot_id_on_disk((dir.path() / "missing").string()), 0u);
  EXPECT_EQ(latest_snapshot_id_on_disk(""), 0u);
}

}  // namespace
}  // namespace rivul::cluster
