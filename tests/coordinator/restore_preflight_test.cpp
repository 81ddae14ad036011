// The layout check before a job restores a checkpoint: the subtasks its
// COMPLETED marker records against those the plan deploys.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "coordinator/restore_preflight.h"

namespace rivul::cluster {
namespace {

// Creates the missing parent directories first, since an output stream does not make them and the
// marker paths lie two levels below the temporary directory.
void write(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // body is on disk before the check reads it.
  std::ofstream(path) << body;
}

// Each case asks for checkpoint 4. One malformed item voids the whole list: "0,1," gives no value
// rather than {0, 1}, so a partial set is never compared with a plan.
TEST(RestorePreflightTest, TheRecordedSubtasksAreReadOnlyFromOneWellFormedMarker) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative path, body
    std::optional<std::set<std::uint32_t>> expected;
  };
  // This body says checkpoint=4 even where it is stored as COMPLETED-5, and that case still
  // expects nothing: the file name selects the marker, not its content.
  const std::string ok = "job=1\ncheckpoint=4\ngeneration=1\nsubtasks=0,1,2,3\n";
  // 4294967295 is the largest 32-bit index and is accepted. 4294967296 also has ten digits, so a
  // limit on length alone would let it through; the value has to be range-checked too.
  const Case cases[] = {
      {"one marker", {{"_jobs/1/COMPLETED-4", ok}}, std::set<std::uint32_t>{0, 1, 2, 3}},
      {"the largest index", {{"_jobs/1/COMPLETED-4", "subtasks=4294967295\n"}}, std::set<std::uint32_t>{4294967295u}},
      {"another checkpoint only", {{"_jobs/1/COMPLETED-5", ok}}, std::nullopt},
      {"two jobs claim the id", {{"_jobs/1/COMPLETED-4", ok}, {"_jobs/2/COMPLETED-4", ok}}, std::nullopt},
      {"no subtasks line", {{"_jobs/1/COMPLETED-4", "job=1\ncheckpoint=4\n"}}, std::nullopt},
      {"an item of eleven digits", {{"_jobs/1/COMPLETED-4", "subtasks=0,12345678901\n"}}, std::nullopt},
      {"an index past 32 bits", {{"_jobs/1/COMPLETED-4", "subtasks=4294967296\n"}}, std::nullopt},
      {"a trailing comma", {{"_jobs/1/COMPLETED-4", "subtasks=0,1,\n"}}, std::nullopt},
      {"a sign", {{"_jobs/1/COMPLETED-4", "subtasks=+1\n"}}, std::nullopt},
      {"a carriage return", {{"_jobs/1/COMPLETED-4", "subtasks=0,1\r\n"}}, std::nullopt},
      {"an empty list", {{"_jobs/1/COMPLETED-4", "subtasks=\n"}}, std::nullopt},
  };
  // A new directory for each case keeps an earlier case's marker from counting as a second job
  // claiming checkpoint 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& [path, body] : c.files) write(dir.path() / path, body);
    EXPECT_EQ(recorded_restore_participants(dir.path().string(), 4), c.expected);
  }
  EXPECT_EQ(recorded_restore_participants("", 4), std::nullopt);
}

TEST(RestorePreflightTest, ADifferentLayoutIsRefusedNamingBothSetsAndTheLikelyCause) {
  testing::TempDir dir;
  // The job number 7 is not passed to the check below, which finds the marker by checkpoint id
  // alone.
  write(dir.path() / "_jobs/7/COMPLETED-4", "job=7\ncheckpoint=4\ngeneration=1\nsubtasks=0,1,2,3\n");
  const std::string plain = dir.path().string();
  // Kept apart from the advice because the sentence on single-instance operators, when there is
  // one, goes between the two.
  const std::string tail =
      " State is restored by job-global subtask index, so under a different layout the operators would receive "
      "each other's state.";
  const std::string advice =
      " Resubmit with the layout the checkpoint was taken with (the same graph and parallelism, on the engine "
      "version that took it), or submit without the savepoint to start from empty state.";

  EXPECT_EQ(check_restore_layout(plain, 4, {0, 1, 2, 3}, {}), "");
  // Deploying a subset of the recorded subtasks is refused as well; the sets must be equal.
  EXPECT_EQ(check_restore_layout(plain, 4, {0, 1}, {}),
            "refusing to restore checkpoint 4 from " + plain +
                ": its COMPLETED marker records 4 participating subtasks (0-3) and this plan deploys 2 (0-1)." +
                tail + advice);
  // A file URI is read as its path and quoted as given; another scheme or
  // checkpoint 0 is not judged.
  EXPECT_NE(check_restore_layout("file://" + plain, 4, {0}, {}).find("from file://" + plain + ": "), std::string::npos);
  // {0} differs from the four recorded subtasks, so an empty result here means the comparison was
  // skipped, not that the layouts matched.
  EXPECT_EQ(check_restore_layout("s3://" + plain, 4, {0}, {}), "");
  EXPECT_EQ(check_restore_layout(plain, 0, {0}, {}), "");

  // Consecutive indexes collapse into runs, even a run of two: {0, 1, 2, 5, 7, 8} prints as 0-2,
  // 5, 7-8, while the count before it stays at 6 subtasks.
  EXPECT_EQ(restore_layout_refusal("d", 9, {5}, {0, 1, 2, 5, 7, 8}, {"dedupe"}),
            "refusing to restore checkpoint 9 from d: its COMPLETED marker records 1 participating subtask (5) and "
            "this plan deploys 6 (0-2, 5, 7-8)." +
                tail +
                " This plan runs dedupe as a single instance whatever the submitted parallelism; a checkpoint taken "
                "by an engine version that ran it in parallel has a different layout, which is the likely cause "
                "after an upgrade." +
                advice);
  EXPECT_NE(restore_layout_refusal("d", 9, {0}, {1}, {"a", "b"})
                .find(" This plan runs 2 operators as single instances whatever the submitted parallelism (a, b); a "
                      "checkpoint taken by an engine version that ran any of them in parallel has a different layout"),
            std::string::npos);
  // Nine separate runs: the first eight, then an ellipsis.
  EXPECT_NE(restore_layout_refusal("d", 9, {0}, {0, 2, 4, 6, 8, 10, 12, 14, 16}, {})
                .find("this plan deploys 9 (0, 2, 4, 6, 8, 10, 12, 14, ...)."),
            std::string::npos);
}

}  // namespace
}  // namespace rivul::cluster
