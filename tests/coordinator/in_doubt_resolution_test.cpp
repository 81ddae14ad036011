// The walk over a job's in-doubt checkpoints, on fixture checkpoint
// directories: COMPLETED markers, participants' snapshots holding staged
// handles in operator state, receipts, and resolvers scripted by the test.
#include "coordinator/in_doubt_resolution.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"
#include "connectors/txn_resume_registry.h"
#include "ha/checkpoint_markers.h"
#include "events/protocol_trace.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "support/staged_snapshot.h"

namespace rivul::cluster {
namespace {

namespace fs = std::filesystem;
using connectors::InDoubtResolution;
using connectors::TxnResumeRegistry;

// The literals job=9 and "job":9 in the expected marker bodies and trace events repeat this value,
// so both must change together.
constexpr std::uint64_t kJob = 9;
constexpr const char* kCategory = "coordinator.recovery";

// One staged handle: the key's part after "_rivul_txn_resume_" and the JSON text.
using Staged = std::pair<std::string, std::string>;

// `wm` ends up in the receipt the walk writes once a resolver commits the handle: a handle staged
// with "1700" yields the body "wm=1700". Tests that do not read such a receipt leave it empty.
std::string handle(std::uint64_t ckpt, const std::string& resolver, const std::string& wm = "") {
  return testing::staged_handle(ckpt, resolver, wm);
}

// The registry is global to the process and keeps counts from earlier tests, so callers take a
// value before the walk and compare the difference.
std::uint64_t counter_value(const char* name) { return MetricsRegistry::global().counter(name).value(); }

// Each test lays out markers, snapshots and receipts in `dir_`, runs the walk once or more, then
// checks its return value and the files, counters, log lines or trace it left. Resolvers live in a
// process-wide registry that the fixture does not clear, so a name stays registered after its
// test. The name "absent" must therefore stay unregistered throughout.
class InDoubtWalk : public ::testing::Test {
 protected:
  // Members are constructed before SetUp and destroyed after TearDown, so the trace directory
  // variable is set during both resets.
  void SetUp() override { protocol_trace::reset_for_tests(); }
  void TearDown() override { protocol_trace::reset_for_tests(); }

  std::string dir() const { return dir_->path().string(); }

  // The participant list decides which snapshots the walk expects for `c`; a participant listed
  // here without a snapshot() call is a missing one.
  void completed(std::uint64_t c, std::vector<std::uint32_t> participants) {
    write(completed_marker_key(kJob, c), completed_marker_body(kJob, c, 1, std::move(participants)));
  }
  // The participant's snapshot of checkpoint c, with keyed state beside the handles.
  void snapshot(std::uint32_t participant, std::uint64_t c, const std::vector<Staged>& staged) {
    // The test for a missing snapshot spells out this same path in its expected log line, so the
    // layout has to change in both places.
    testing::write_staged_snapshot(
        dir_->path() / "v1" / std::to_string(participant) / ("checkpoint-" + std::to_string(c) + ".snap"), c, staged);
  }
  void receipt(std::uint32_t subtask, std::uint64_t c) { write(commit_receipt_key(kJob, subtask, c), "wm=1\n"); }

  bool has(const std::string& key) const { return fs::exists(dir_->path() / key); }
  std::string body(const std::string& key) const { return testing::read_file((dir_->path() / key).string()); }
  // The file at this key holds the handle text itself, which is how the tests check what is handed
  // back to the sink.
  std::string unresolved(std::uint32_t subtask, std::uint64_t c) const {
    return commit_receipt_key(kJob, subtask, c) + ".unresolved";
  }

  // Registers `name` answering from `script` in turn (its last answer after
  // that); returns how many times it was asked.
  std::shared_ptr<std::atomic<int>> scripted(const std::string& name, std::deque<InDoubtResolution> script) {
    // The registered lambda outlives the test that made it, so it shares ownership of the counter,
    // the answers and the mutex instead of referring to locals.
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto answers = std::make_shared<std::deque<InDoubtResolution>>(std::move(script));
    auto mu = std::make_shared<std::mutex>();
    TxnResumeRegistry::instance().register_resolver(name, [=](const std::string&) {
      ++*calls;
      std::lock_guard lock(*mu);
      // The script must hold at least one answer, since front() on an empty deque is undefined.
      // The last one is never popped: {kUnreachable, kCommitted} answers unreachable once and
      // committed on every later call, while {kUnreachable} stays unreachable for good.
      InDoubtResolution next = answers->front();
      if (answers->size() > 1) answers->pop_front();
      return next;
    });
    return calls;
  }

  // The trace events of the walk, from "event" on, in order.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    // The trace directory is only named by the fixture, not created, so a walk that traced nothing
    // gives an empty list here instead of an exception from the iterator.
    if (!fs::exists(trace_dir_)) return out;
    for (const auto& entry : fs::directory_iterator(trace_dir_)) {
      std::ifstream in(entry.path());
      // Cutting at "event" drops the leading fields, so expected strings have a closing brace but
      // no opening one. A line without that key would make substr throw std::out_of_range.
      for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find("\"event\"")));
    }
    return out;
  }

  // Optional so that the table-driven test can swap in a fresh directory for each case with
  // emplace().
  std::optional<testing::TempDir> dir_{std::in_place};
  // Kept apart from `dir_` so that trace files do not mix with the checkpoint fixtures and survive
  // a replaced `dir_`. The next two members are each initialised from the one before, so their
  // declaration order matters.
  testing::TempDir trace_root_;
  fs::path trace_dir_ = trace_root_.path() / "trace";
  testing::ScopedEnv trace_env_{"RIVUL_PROTOCOL_TRACE_DIR", trace_dir_.string()};

 private:
  void write(const std::string& key, const std::string& text) {
    const fs::path file = dir_->path() / key;
    // An ofstream does not create missing directories, and without this the write would fail
    // silently.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
  }
};

// The last flag marks an answer as inconclusive: kUnreachable may be asked again, while kRefused
// has the same false verdict but is final.
const InDoubtResolution kCommitted{true, "offsets match", false};
const InDoubtResolution kUnreachable{false, "broker down", true};
const InDoubtResolution kRefused{false, "aborted by the broker", false};

TEST_F(InDoubtWalk, ReceiptsConfirmEveryCheckpointWithoutAResolverAndAMissingOneIsSkipped) {
  // 5 never completed; every handle of 6 and 7 has a receipt; nothing is registered under "absent".
  for (const std::uint64_t c : {6u, 7u}) {
    completed(c, {0, 2});
    snapshot(0, c, {{"sub0", handle(c, "absent")}});
    // The handle of c - 1 must not count against c. For checkpoint 6 it belongs to 5, which has
    // neither a receipt nor a resolver, and 6 is still confirmed.
    snapshot(2, c, {{"sub2-x", handle(c, "absent")}, {"sub2-old", handle(c - 1, "absent")}});
    receipt(0, c);
    receipt(2, c);
  }
  const std::uint64_t resolved_before = counter_value(metrics::name::recovery_in_doubt_resolved_total);
  // The lower bound is exclusive: from 4, the first checkpoint visited is 5. It has no marker and
  // is skipped without ending the walk, which then confirms 6 and 7 and returns the last one.
  EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 4, 7, std::chrono::milliseconds(1), nullptr), 7u);
  for (const std::uint64_t c : {6u, 7u})
    EXPECT_EQ(body(confirmed_marker_key(kJob, c)),
              "job=9\ncheckpoint=" + std::to_string(c) + "\nresolved=in-doubt\n");
  EXPECT_FALSE(has(confirmed_marker_key(kJob, 5)));
  // Only 6 and 7 count; the skipped 5 does not.
  EXPECT_EQ(counter_value(metrics::name::recovery_in_doubt_resolved_total), resolved_before + 2);
  // Receipts are read once per participant, not per handle: participant 2 staged two handles in
  // each snapshot but gives one event per checkpoint.
  EXPECT_EQ(events(), (std::vector<std::string>{
                          R"("event":"WalkSkips","job":9,"ckpt":5})",
                          R"("event":"WalkReadsReceipt","job":9,"ckpt":6,"sub":0})",
                          R"("event":"WalkReadsReceipt","job":9,"ckpt":6,"sub":2})",
                          R"("event":"WalkDecides","job":9,"ckpt":6,"confirmed":true})",
                          R"("event":"WalkReadsReceipt","job":9,"ckpt":7,"sub":0})",
                          R"("event":"WalkReadsReceipt","job":9,"ckpt":7,"sub":2})",
                          R"("event":"WalkDecides","job":9,"ckpt":7,"confirmed":true})",
                          R"("event":"WalkFinishes","job":9})",
                      }));
}

TEST_F(InDoubtWalk, FiveInconclusiveAnswersRetryFourTimesThenLeaveOrphansAndStop) {
  completed(6, {0, 1});
  snapshot(0, 6, {{"sub0", handle(6, "down")}});
  snapshot(1, 6, {{"sub1", handle(6, "down")}});
  receipt(1, 6);
  completed(7, {0, 1});
  snapshot(0, 7, {{"sub0", handle(7, "down")}});
  snapshot(1, 7, {{"sub1", handle(7, "down")}});
  receipt(1, 7);
  const auto calls = scripted("down", {kUnreachable});
  const std::uint64_t unresolved_before = counter_value(metrics::name::recovery_in_doubt_unresolved_total);
  const std::int64_t since = testing::wall_ms();

  // The walk stops at 6, so the result stays at the lower bound, 5.
  EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 5, 7, std::chrono::milliseconds(1), nullptr), 5u);
  // All five calls are for the handle of subtask 0 in checkpoint 6. Its neighbour has a receipt
  // and is not asked about, and the walk never gets to asking about 7.
  EXPECT_EQ(calls->load(), 5);
  for (int attempt = 2; attempt <= 5; ++attempt)
    EXPECT_TRUE(testing::logged(since, kCategory,
                                "in-doubt resolution: checkpoint 6 has unreachable broker(s); retrying (attempt " +
                                    std::to_string(attempt) + " of 5)"));
  // Five attempts make four retries, since the first attempt logs no such line.
  EXPECT_EQ(testing::count_logged(since, kCategory, "retrying"), 4u);
  EXPECT_FALSE(has(confirmed_marker_key(kJob, 6)));
  // The orphan of 6 and the unreceipted handle above it go back to their sink; receipted ones do not.
  EXPECT_EQ(body(unresolved(0, 6)), handle(6, "down"));
  EXPECT_EQ(body(unresolved(0, 7)), handle(7, "down"));
  EXPECT_FALSE(has(unresolved(1, 6)));
  EXPECT_FALSE(has(unresolved(1, 7)));
  // Two handles were left as unresolved, but the counter rises by one: it follows the checkpoint
  // that stopped the walk.
  EXPECT_EQ(counter_value(metrics::name::recovery_in_doubt_unresolved_total), unresolved_before + 1);
  const auto trace = events();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(std::count(trace.begin(), trace.end(), R"("event":"WalkRetries","job":9,"ckpt":6})"), 4);
  EXPECT_EQ(trace.back(), R"("event":"WalkExhausted","job":9,"ckpt":6})");
}

TEST_F(InDoubtWalk, ACheckpointThatStagedNothingIsConfirmedAndTheWalkGoesOn) {
  completed(6, {0, 1});
  snapshot(0, 6, {});
  snapshot(1, 6, {{"sub1", handle(5, "broker")}});  // an older checkpoint's handle only
  completed(7, {0});
  snapshot(0, 7, {{"sub0", handle(7, "broker", "1700")}});
  const auto calls = scripted("broker", {kCommitted});

  EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 5, 7, std::chrono::milliseconds(1), nullptr), 7u);
  EXPECT_EQ(body(confirmed_marker_key(kJob, 6)), "job=9\ncheckpoint=6\nresolved=in-doubt\n");
  EXPECT_EQ(body(confirmed_marker_key(kJob, 7)), "job=9\ncheckpoint=7\nresolved=in-doubt\n");
  // The single call is for the handle of 7. Asking about the older handle in the snapshot of 6
  // would have made it two.
  EXPECT_EQ(calls->load(), 1);
  // No receipt was laid out for 7; the walk wrote this one after the resolver committed, with the
  // watermark carried in the handle.
  EXPECT_EQ(body(commit_receipt_key(kJob, 0, 7)), "wm=1700\n");
}

TEST_F(InDoubtWalk, ACheckpointWithoutAnySnapshotOfItsParticipantsIsNeverConfirmedBlind) {
  completed(6, {0, 1});  // its state was written somewhere the walk does not look
  completed(7, {0});
  snapshot(0, 7, {{"sub0", handle(7, "absent")}});
  const std::uint64_t unresolved_before = counter_value(metrics::name::recovery_in_doubt_unresolved_total);
  const std::int64_t since = testing::wall_ms();

  EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 5, 7, std::chrono::milliseconds(1), nullptr), 5u);
  EXPECT_FALSE(has(confirmed_marker_key(kJob, 6)));
  EXPECT_TRUE(testing::logged(since, kCategory,
                              "in-doubt resolution: checkpoint 6 has no snapshot of any of its 2 participant(s) under " +
                                  dir() + "; stopping resolution"));
  EXPECT_EQ(body(unresolved(0, 7)), handle(7, "absent"));  // the handle above goes back to its sink
  EXPECT_EQ(counter_value(metrics::name::recovery_in_doubt_unresolved_total), unresolved_before + 1);
  // The last event is a negative decision, not WalkExhausted: a missing snapshot ends the walk
  // without using up retries.
  EXPECT_EQ(events().back(), R"("event":"WalkDecides","job":9,"ckpt":6,"confirmed":false})");
}

// One of three participants lost its snapshot: a restore from the checkpoint
// would refuse it, so the walk does not take the checkpoint for one that
// staged nothing there and says which snapshot is missing; restores that
// take missing state as empty let it through.
TEST_F(InDoubtWalk, ACheckpointMissingOneParticipantsSnapshotIsNotConfirmed) {
  completed(6, {0, 1, 2});
  snapshot(0, 6, {});
  snapshot(2, 6, {});
  const std::int64_t since = testing::wall_ms();

  EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 5, 6, std::chrono::milliseconds(1), nullptr), 5u);
  EXPECT_FALSE(has(confirmed_marker_key(kJob, 6)));
  EXPECT_TRUE(testing::logged(since, kCategory,
                              "in-doubt resolution: checkpoint 6 is missing the snapshot of 1 of its 3 participant(s) (" +
                                  (dir_->path() / "v1" / "1" / "checkpoint-6.snap").string() +
                                  "); a restore from it would refuse the lost state, so it is not confirmed; "
                                  "stopping resolution"));
  EXPECT_EQ(events().back(), R"("event":"WalkDecides","job":9,"ckpt":6,"confirmed":false})");

  // Set only after the first walk, which left 6 unconfirmed, so the same range can be walked
  // again. Participant 1 now counts as empty, nothing was staged, and 6 is confirmed.
  const testing::ScopedEnv allowed("RIVUL_ALLOW_MISSING_RESTORE_STATE", "1");
  EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 5, 6, std::chrono::milliseconds(1), nullptr), 6u);
  EXPECT_TRUE(has(confirmed_marker_key(kJob, 6)));
}

// The verdicts of one attempt over two handles of checkpoint 6 decide it.
TEST_F(InDoubtWalk, VerdictsOfAnAttemptDecideTheCheckpoint) {
  // A `result` of 6 means the checkpoint was confirmed and 5 that the walk stopped before it.
  // `first_calls` shows whether there was a retry, and the orphan flags say which handles must
  // have an unresolved file afterwards. `second` goes unused when `second_throws` is set.
  struct Case {
    const char* name;
    std::deque<InDoubtResolution> first, second;  // the answers for sub0 and sub1
    bool second_throws;
    std::uint64_t result;
    int first_calls;
    bool first_orphan, second_orphan;
  };
  // In the first row sub0 is asked twice and both handles end up committed. In the second a
  // refusal settles the checkpoint at once, so the inconclusive sub1 gets no retry; it is left as
  // an orphan, while the refused sub0 is not. In the third the throw also rules out a retry, but
  // unlike a refusal it leaves its own handle as an orphan too.
  const std::vector<Case> cases = {
      {"inconclusive once, then committed", {kUnreachable, kCommitted}, {kCommitted}, false, 6, 2, false, false},
      {"refused beside inconclusive: no retry", {kRefused}, {kUnreachable}, false, 5, 1, false, true},
      {"a throwing resolver fails its handle", {kUnreachable}, {kCommitted}, true, 5, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so that a marker or receipt from the previous row cannot settle
    // this one.
    dir_.emplace();
    // The case name is part of the resolver names, so no row meets a resolver registered by an
    // earlier one.
    const std::string a = std::string("first-") + c.name, b = std::string("second-") + c.name;
    completed(6, {0, 1});
    snapshot(0, 6, {{"sub0", handle(6, a, "60")}});
    snapshot(1, 6, {{"sub1", handle(6, b, "61")}});
    // A stale marker of the refused handle must not outlive the verdict.
    std::ofstream((dir_->path() / unresolved(0, 6)).string()) << "stale";
    const auto first = scripted(a, c.first);
    if (c.second_throws) {
      TxnResumeRegistry::instance().register_resolver(
          b, [](const std::string&) -> InDoubtResolution { throw std::runtime_error("connection reset"); });
    } else {
      scripted(b, c.second);
    }
    const std::int64_t since = testing::wall_ms();
    EXPECT_EQ(resolve_in_doubt_commits(dir(), kJob, 5, 6, std::chrono::milliseconds(1), nullptr), c.result);
    EXPECT_EQ(first->load(), c.first_calls);
    EXPECT_EQ(has(confirmed_marker_key(kJob, 6)), c.result == 6);
    // The stale file planted above exists in every row, so a false flag here proves that the walk
    // removed it, after a commit as well as after a refusal.
    EXPECT_EQ(has(unresolved(0, 6)), c.first_orphan);
    EXPECT_EQ(has(unresolved(1, 6)), c.second_orphan);
    if (c.second_throws) {
      EXPECT_TRUE(testing::logged(since, kCategory,
                                  "in-doubt resolution: checkpoint 6 subtask 1: resolver '" + b +
                                      "' failed (connection reset); counted as a definitive failure"));
    }
  }
}

}  // namespace
}  // namespace rivul::cluster
