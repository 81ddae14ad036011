/*
 * Pins the severity, order and wording of the findings that the configuration lints report for
 * checkpoint settings, profiles, job graphs, worker liveness and outbound queue bounds. Most tests
 * change a few fields of a default or coherent configuration and reduce the findings to "E key" or
 * "W key" with summary(), so a changed order fails as well. Messages are compared where they carry
 * derived numbers. The graph lint also takes a checkpoint configuration, because rescale bounds
 * are judged together with periodic checkpointing.
 */
#include "cluster/config_lint.h"

#include <gtest/gtest.h>

#include "cluster/job_graph.h"
#include "support/graph_builders.h"

namespace rivul::cluster {
namespace {

using test::make_graph;
using test::make_op;
using S = ConfigProblem::Severity;

// "E key" or "W key" per finding, in order.
std::vector<std::string> summary(const std::vector<ConfigProblem>& problems) {
  std::vector<std::string> out;
  for (const auto& p : problems) out.push_back((p.severity == S::error ? "E " : "W ") + p.key);
  return out;
}

// A coherent baseline: with both a directory and an interval set, the checkpoint rules have
// nothing to report, so tests of other rules see just their own findings.
CheckpointConfig periodic() {
  CheckpointConfig c;
  c.checkpoint_dir = "/ck";
  c.interval_ms = 1000;
  return c;
}

TEST(CheckpointLintTest, FindingsOfSampleConfigurations) {
  // Applies the edit to a default configuration, so a row names just the fields that matter to it.
  // Rows that need a valid base assign periodic() first, which replaces the default as a whole.
  const auto with = [](auto edit) {
    CheckpointConfig c;
    edit(c);
    return c;
  };
  const struct {
    const char* name;
    CheckpointConfig config;
    std::vector<std::string> expected;
  } cases[] = {
      {"default", CheckpointConfig{}, {}},
      {"interval without dir", with([](auto& c) { c.interval_ms = 5000; }), {"E checkpoint_interval_ms"}},
      {"restarts without dir", with([](auto& c) { c.max_restarts_on_worker_loss = 3; }),
       {"E max_restarts_on_worker_loss"}},
      {"restarts -1 without dir", with([](auto& c) { c.max_restarts_on_worker_loss = -1; }), {}},
      {"restarts 0 without dir", with([](auto& c) { c.max_restarts_on_worker_loss = 0; }), {}},
      {"restore id alone", with([](auto& c) { c.restore_from_checkpoint_id = 7; }), {"E restore_from_checkpoint_id"}},
      {"restore dir alone", with([](auto& c) { c.restore_from_dir = "/r"; }), {"E restore_from_dir"}},
      {"restore both", with([](auto& c) {
         // Restore directory and checkpoint id are accepted as a pair; the two rows above show
         // that either one alone is an error.
         c.restore_from_dir = "/r";
         c.restore_from_checkpoint_id = 7;
       }),
       {}},
      {"capture bound alone", with([](auto& c) { c.capture_records = 50; }), {"E capture_records"}},
      {"dir without interval", with([](auto& c) { c.checkpoint_dir = "/ck"; }), {"W checkpoint_interval_ms"}},
      {"unaligned without interval", with([](auto& c) {
         // One missing interval gives two warnings here: the mode has no periodic checkpoints to
         // act on, and the directory itself goes unused by any schedule. The mode is reported
         // first.
         c.checkpoint_dir = "/ck";
         c.checkpoint_mode = 1;
       }),
       {"W unaligned_checkpoints", "W checkpoint_interval_ms"}},
      {"memory backend with dir", with([](auto& c) {
         // A memory backend is an error when a checkpoint directory is set. The next row has the
         // same backend without a directory and is accepted.
         c = periodic();
         c.state_backend_uri = "memory://";
       }),
       {"E state_backend_uri"}},
      {"memory backend without dir", with([](auto& c) { c.state_backend_uri = "memory://"; }), {}},
      {"everything at once", with([](auto& c) {
         // No directory is set, so the interval and the restarts are errors. The mode stays a
         // warning, and mode 2 reports under the same key as mode 1. The restore id lacks its
         // directory and the capture bound lacks its own.
         c.interval_ms = 10;
         c.max_restarts_on_worker_loss = 2;
         c.restore_from_checkpoint_id = 1;
         c.capture_records = 1;
         c.checkpoint_mode = 2;
       }),
       {"E checkpoint_interval_ms", "E max_restarts_on_worker_loss", "E restore_from_checkpoint_id",
        "E capture_records", "W unaligned_checkpoints"}},
  };
  for (const auto& c : cases) EXPECT_EQ(summary(lint_checkpoint_config(c.config)), c.expected) << c.name;
}

TEST(CheckpointLintTest, MessagesSayWhatFollowsAndTheRemedy) {
  CheckpointConfig c;
  c.interval_ms = 5000;
  // The count is held as an unsigned 32-bit value, so -5 appears in the message as 2^32 - 5 =
  // 4294967291. The table above shows that -1 and 0 do not count as a request for restarts.
  c.max_restarts_on_worker_loss = -5;
  c.capture_records = 12;
  const auto found = lint_checkpoint_config(c);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].message,
            "a checkpoint interval of 5000ms was set but checkpoint_dir is empty, so NO checkpoint will ever be taken. "
            "The coordinator's trigger loop skips any job without a directory. Set checkpoint_dir, or drop the "
            "interval to say plainly that this job has no recovery.");
  EXPECT_TRUE(found[1].message.starts_with("max_restarts_on_worker_loss=4294967291 was set but checkpoint_dir is "
                                           "empty, so it has no effect"));
  EXPECT_EQ(found[2].message, "capture_records=12 was set but capture_dir is empty, so no records are captured and "
                              "the bound applies to nothing.");

  CheckpointConfig unaligned;
  unaligned.checkpoint_dir = "/ck";
  unaligned.checkpoint_mode = 1;
  EXPECT_EQ(lint_checkpoint_config(unaligned)[0].message,
            "unaligned checkpoints were requested but this job takes no periodic checkpoints, so the setting has "
            "nothing to apply to.");
  CheckpointConfig adaptive = periodic();
  adaptive.checkpoint_mode = 2;
  // This configuration is coherent apart from its mode, so the first finding is the one about the
  // mode. at() throws if the list is empty, which fails the test instead of reading past the end.
  const auto message = lint_checkpoint_config(adaptive).at(0).message;
  EXPECT_TRUE(message.starts_with("adaptive checkpoint alignment was requested, but every fan-in aligns its barriers"));
  EXPECT_TRUE(message.ends_with("with the latency of aligned checkpoints under backpressure."));
}

TEST(CheckpointLintTest, CheckTextListsOnlyErrorsAndRenderingPutsErrorsFirst) {
  CheckpointConfig warnings_only;
  warnings_only.checkpoint_dir = "/ck";
  warnings_only.checkpoint_mode = 1;
  // Starts with a leftover entry, so the comparison below also proves that check_config replaces
  // the contents of the vector instead of appending to them.
  std::vector<ConfigProblem> found{ConfigProblem{}};
  // An empty text means that no error was found. Warnings do not show up in it and reach the
  // caller through the vector alone.
  EXPECT_EQ(check_config(warnings_only, &found), "");
  EXPECT_EQ(summary(found), (std::vector<std::string>{"W unaligned_checkpoints", "W checkpoint_interval_ms"}));

  CheckpointConfig mixed;
  mixed.checkpoint_dir = "/ck";
  mixed.checkpoint_mode = 1;
  mixed.capture_records = 3;
  const std::string text = check_config(mixed, &found);
  EXPECT_EQ(text, "job configuration is not coherent:\n  - capture_records: capture_records=3 was set but capture_dir "
                  "is empty, so no records are captured and the bound applies to nothing.\n");
  // The vector holds the capture error and both warnings, although the text above lists just the
  // error. Rendering includes the warnings too, one line per finding, each ended by a newline.
  ASSERT_EQ(found.size(), 3u);
  const std::string rendered = render_problems(found);
  EXPECT_TRUE(rendered.starts_with("error: capture_records: capture_records=3 was set"));
  EXPECT_NE(rendered.find("\nwarning: unaligned_checkpoints: unaligned checkpoints were requested"), std::string::npos);
  EXPECT_TRUE(rendered.ends_with("replays from the beginning after any failure.\n"));
  EXPECT_EQ(render_problems({}), "");
  // The output vector is optional, and leaving it out does not change the text.
  EXPECT_EQ(check_config(mixed), text);
}

TEST(ConfigProfileTest, NamesDefaultsAndRequirements) {
  EXPECT_EQ(profile_from_string("dev"), ConfigProfile::development);
  EXPECT_EQ(profile_from_string("development"), ConfigProfile::development);
  EXPECT_EQ(profile_from_string("prod"), ConfigProfile::production);
  EXPECT_EQ(profile_from_string("production"), ConfigProfile::production);
  // Profile names are matched with case, and an unknown name gives no value instead of falling
  // back to a profile.
  EXPECT_FALSE(profile_from_string("Production").has_value());
  EXPECT_FALSE(profile_from_string("").has_value());
  EXPECT_EQ(to_string(ConfigProfile::production), "production");
  // A value outside the enumeration still gets a printable name.
  EXPECT_EQ(to_string(static_cast<ConfigProfile>(7)), "?");

  // Production fills in 30000 for an interval of -5, but not when the caller marks the interval as
  // explicit: then -5 stays, for the lint to judge. A usable 10 is kept, and development leaves 0
  // alone.
  const struct {
    ConfigProfile profile;
    std::int64_t interval;
    bool explicit_interval;
    std::int64_t after;
  } defaults[] = {{ConfigProfile::production, -5, false, 30000}, {ConfigProfile::production, -5, true, -5},
                  {ConfigProfile::production, 10, false, 10},    {ConfigProfile::development, 0, false, 0}};
  for (const auto& d : defaults) {
    CheckpointConfig c;
    c.interval_ms = d.interval;
    apply_profile(d.profile, c, true, d.explicit_interval);
    EXPECT_EQ(c.interval_ms, d.after);
  }

  CheckpointConfig bare;
  bare.max_restarts_on_worker_loss = 0;
  bare.state_backend_uri = "memory://";
  EXPECT_TRUE(lint_profile(ConfigProfile::development, bare).empty());
  // Both errors share the key "profile", so the summary cannot tell them apart. Below, a
  // configuration with a directory and an interval keeps just the memory backend error, so the
  // other one comes from the missing periodic checkpoints.
  EXPECT_EQ(summary(lint_profile(ConfigProfile::production, bare)),
            (std::vector<std::string>{"E profile", "E profile", "W max_restarts_on_worker_loss"}));
  // A memory backend with a directory: the configuration lint and the profile both object.
  CheckpointConfig memory = periodic();
  memory.state_backend_uri = "memory://";
  EXPECT_EQ(summary(lint_checkpoint_config(memory)), std::vector<std::string>{"E state_backend_uri"});
  const auto profile = lint_profile(ConfigProfile::production, memory);
  ASSERT_EQ(profile.size(), 1u);
  EXPECT_EQ(profile[0].message, "profile=production requires a durable state backend, but state_backend_uri is a "
                                "memory backend, which does not survive the process. Recovery would restore nothing.");
  EXPECT_TRUE(lint_profile(ConfigProfile::production, periodic()).empty());  // empty URI is not a memory backend
}

TEST(GraphLintTest, KeyGroupsAndRescaleBounds) {
  // Setting key_by is what brings the operator under the key-group limit.
  const auto keyed = [](std::string id, std::uint32_t p) {
    auto op = make_op(std::move(id), "keyed_reduce", {}, p);
    op.key_by = "k";
    return op;
  };
  // Builds an unkeyed operator with declared rescale bounds, so the key-group rule stays out of
  // the range checks.
  const auto bounded = [](std::string id, std::uint32_t p, std::uint32_t lo, std::uint32_t hi) {
    auto op = make_op(std::move(id), "map_row", {}, p);
    op.min_parallelism = lo;
    op.max_parallelism = hi;
    return op;
  };
  // 128 is the last parallelism at which each keyed subtask still owns a key group. The unkeyed
  // operator may go to 500, since it partitions no keyed state.
  EXPECT_TRUE(lint_job_graph(make_graph({keyed("k", 128), make_op("wide", "map_row", {}, 500)}), periodic()).empty());

  // One subtask over the limit: 129 - 128 = 1 would own an empty range.
  const auto over = lint_job_graph(make_graph({keyed("k", 129)}), periodic());
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].key, "operator 'k' parallelism");
  EXPECT_EQ(over[0].message,
            "parallelism 129 exceeds the 128 key groups the engine partitions keyed state into, so 1 subtask(s) would "
            "own an empty key-group range: they receive no records, hold a slot each, and any keyed state written "
            "through them is dropped by the range filter at restore. Cap a keyed operator at 128.");

  // Both ends can be reached from 4: 1 divides it and 8 is twice its value.
  EXPECT_TRUE(lint_job_graph(make_graph({bounded("b", 4, 1, 8)}), periodic()).empty());
  // From 4, the lower end 3 is neither a divisor nor a multiple, so the range is reported although
  // 8 is reachable. The current parallelism 4 also lies in the range but is not listed as a
  // target.
  const auto ends = lint_job_graph(make_graph({bounded("b", 4, 3, 8)}), periodic());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].key, "operator 'b' min_parallelism/max_parallelism");
  EXPECT_EQ(ends[0].message, "the ends of the range [3, 8] are not both reachable from parallelism 4 - a rescale "
                             "target must be an integer multiple or divisor. Reachable values in this range: 8.");
  // Neither 4 nor 5 is a multiple or a divisor of 3, so no target is left and the message changes
  // from a partial to an empty range.
  const auto none = lint_job_graph(make_graph({bounded("b", 3, 4, 5)}), periodic());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].message, "the range [4, 5] contains no parallelism this operator can actually be rescaled to from "
                             "3: a rescale target must be an integer multiple or divisor of the current parallelism, "
                             "so every request against this range will be refused. The operator is effectively not "
                             "scalable.");

  CheckpointConfig no_interval;
  no_interval.checkpoint_dir = "/ck";
  // Without an interval, operator 'b' gets two warnings under one key, for its unreachable range
  // and for the missing periodic checkpoints. The range of 'c' is reachable, so just the second
  // applies to it.
  EXPECT_EQ(summary(lint_job_graph(make_graph({bounded("b", 3, 4, 5), bounded("c", 4, 1, 8)}), no_interval)),
            (std::vector<std::string>{"W operator 'b' min_parallelism/max_parallelism",
                                      "W operator 'b' min_parallelism/max_parallelism",
                                      "W operator 'c' min_parallelism/max_parallelism"}));
  EXPECT_TRUE(lint_job_graph(make_graph({bounded("c", 4, 1, 8)}), no_interval)[0].message.starts_with(
      "rescale bounds are declared but this job has no periodic checkpointing"));
}

TEST(GraphLintTest, AHugeRangeListsAFewValuesAndCountsTheRest) {
  auto op = make_op("b", "map_row", {}, 2);
  op.min_parallelism = 1;
  // The largest 32-bit value is odd and so not reachable from 2, which triggers the finding.
  // Reachable are 1 and the even numbers from 4 to 4294967294, together 1 + 2147483646 =
  // 2147483647. The message lists the first 32 of them and counts the whole set. Stepping by 2 in
  // 32 bits would wrap to 0 past the last one, so the range must not be walked that way.
  op.max_parallelism = 4294967295u;
  const auto found = lint_job_graph(make_graph({op}), periodic());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_TRUE(found[0].message.ends_with("Reachable values in this range: 1, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, "
                                         "26, 28, 30, 32, 34, 36, 38, 40, 42, 44, 46, 48, 50, 52, 54, 56, 58, 60, 62, "
                                         "64, ... (2147483647 in all)."))
      << found[0].message;
}

TEST(GraphLintTest, FreeSlots) {
  // Needs 2 + 2 = 4 slots: 4 free slots are just enough and 3 are too few. Without the last
  // argument the slot rule is not applied.
  const auto graph = make_graph({make_op("a", "x", {}, 2), make_op("b", "x", {"a"}, 2)});
  EXPECT_TRUE(lint_job_graph(graph, periodic()).empty());
  EXPECT_TRUE(lint_job_graph(graph, periodic(), 4).empty());
  const auto short_of_slots = lint_job_graph(graph, periodic(), 3);
  ASSERT_EQ(short_of_slots.size(), 1u);
  EXPECT_EQ(short_of_slots[0].key, "total parallelism");
  EXPECT_EQ(short_of_slots[0].message, "the graph needs 4 subtask slots and the cluster has 3 free, so the deploy "
                                       "cannot be placed.");
  // An empty graph needs no slot, so 0 free slots is a real count that it still fits into.
  EXPECT_TRUE(lint_job_graph(JobGraphSpec{}, periodic(), 0).empty());
}

TEST(CoordinatorLintTest, Liveness) {
  // With an interval of 1000, a timeout up to 1000 is an error, one below 2000 a warning, and 2000
  // itself is accepted. A watchdog interval longer than the timeout is a warning. The last two
  // rows show that a zero timeout or a zero interval switches these comparisons off.
  const struct {
    std::int64_t interval, timeout, watchdog;
    std::vector<std::string> expected;
  } cases[] = {
      {1000, 1000, 0, {"E heartbeat_timeout"}},
      {1000, 1500, 0, {"W heartbeat_timeout"}},
      {1000, 1999, 0, {"W heartbeat_timeout"}},
      {1000, 2000, 0, {}},
      {1000, 3000, 0, {}},
      {1000, 3000, 5000, {"W watchdog_interval"}},
      {1000, 0, 5000, {}},
      {0, 1000, 500, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(lint_liveness_config(c.interval, c.timeout, c.watchdog)), c.expected)
        << c.interval << " " << c.timeout << " " << c.watchdog;
  }
  EXPECT_EQ(lint_liveness_config(1000, 1000, 0)[0].message,
            "heartbeat_interval (1000ms) is not shorter than heartbeat_timeout (1000ms), so a HEALTHY worker will be "
            "declared lost: the timeout expires before its next heartbeat is due. Make the interval roughly a third "
            "of the timeout.");
  EXPECT_EQ(lint_liveness_config(1000, 1500, 0)[0].message,
            "heartbeat_timeout (1500ms) is less than twice the heartbeat interval (1000ms), so ONE dropped heartbeat "
            "declares the worker lost and restarts its subtasks.");
}

TEST(CoordinatorLintTest, Outbound) {
  // The zero bounds are errors, while the timeouts, zero here as well, raise nothing.
  OutboundLintInput zero;
  EXPECT_EQ(summary(lint_outbound_config(zero)),
            (std::vector<std::string>{"E max_outbound_control_frames", "E max_outbound_control_bytes",
                                      "E max_outbound_bulk_bytes"}));
  EXPECT_EQ(lint_outbound_config(zero)[2].message,
            "a bound of 0 refuses every Deploy, so every worker is declared lost at its first one. Leave it at its "
            "default unless you have measured a reason to change it.");

  OutboundLintInput sane;
  sane.max_outbound_control_frames = 1024;
  sane.max_outbound_control_bytes = 1 << 20;
  // 2^30 bytes is four times the largest frame of 268435456 bytes, so the bulk rule has nothing to
  // report.
  sane.max_outbound_bulk_bytes = 1ull << 30;
  sane.heartbeat_timeout = 2000;
  sane.watchdog_interval = 500;
  sane.restart_drain_timeout = 30000;
  EXPECT_TRUE(lint_outbound_config(sane).empty());  // no stall timeout: the stall rules are off

  OutboundLintInput small = sane;
  small.max_outbound_bulk_bytes = 1048576;
  const auto bulk = lint_outbound_config(small);
  ASSERT_EQ(bulk.size(), 1u);
  EXPECT_EQ(bulk[0].message, "max_outbound_bulk_bytes (1048576) is below the largest frame (268435456 bytes), so a "
                             "Deploy queued behind another, as when two jobs deploy to one worker together, can cost a "
                             "HEALTHY worker its connection.");

  OutboundLintInput stall = sane;
  // Equal values already count as too short: the stall timeout matches both the heartbeat timeout
  // and the restart drain timeout, which gives two warnings under its key. The watchdog interval
  // of 2500 is longer than the stall timeout, which gives the third.
  stall.outbound_stall_timeout = 2000;
  stall.restart_drain_timeout = 2000;
  stall.watchdog_interval = 2500;
  const auto stalls = lint_outbound_config(stall);
  EXPECT_EQ(summary(stalls), (std::vector<std::string>{"W outbound_stall_timeout", "W outbound_stall_timeout",
                                                       "W watchdog_interval"}));
  EXPECT_EQ(stalls[0].message, "outbound_stall_timeout (2000ms) is not longer than heartbeat_timeout (2000ms), so a "
                               "worker whose reader is held up briefly is declared lost before the heartbeat would "
                               "declare it. Keep it well above the heartbeat timeout.");
  // The stall timeout is now twice the heartbeat timeout, and a drain timeout of 0 takes no part
  // in the comparison. A watchdog interval equal to the stall timeout is accepted, unlike equality
  // in the other two rules.
  stall.heartbeat_timeout = 1000;
  stall.restart_drain_timeout = 0;
  stall.watchdog_interval = 2000;
  EXPECT_TRUE(lint_outbound_config(stall).empty());
}

}  // namespace
}  // namespace rivul::cluster
