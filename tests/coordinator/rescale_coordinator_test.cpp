// The per-operator rescale state machine: its refusals in their order, its
// transitions with their counters, and its status views.

#include "coordinator/rescale_coordinator.h"

#include <gtest/gtest.h>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"

namespace rivul::cluster {
namespace {

std::uint64_t counted(const std::string& name) { return MetricsRegistry::global().counter(name).value(); }
std::uint64_t transitions(const char* from, const char* to) {
  return counted(metrics::rescale_state_transition_name(from, to));
}
std::uint64_t requests(const char* result) {
  return counted(metrics::labeled_name(metrics::name::rescale_requests_total, {{"result", result}}));
}

RescaleState state_of(const RescaleCoordinator& rc, const std::string& op) { return rc.status(op)->state; }

TEST(RescaleCoordinatorTest, RequestsAreRefusedInOrderAndCountedOnce) {
  RescaleCoordinator rc;
  rc.register_operator("free", 2, 0, 0);
  rc.register_operator("map", 2, 2, 8);
  rc.register_operator("busy", 2, 1, 8);
  ASSERT_TRUE(rc.request_rescale("busy", 4).accepted);
  rc.register_operator("draining", 4, 1, 8);
  ASSERT_TRUE(rc.request_rescale("draining", 2).accepted);
  ASSERT_TRUE(rc.mark_checkpoint_ready("draining", 3));

  struct Case {
    std::string op;
    std::uint32_t target;
    std::string message;
  };
  const Case cases[] = {
      {"x", 2, "operator 'x' not registered"},
      {"free", 4, "operator 'free' has no autoscale bounds (min_parallelism / max_parallelism unset)"},
      {"map", 1, "requested parallelism 1 below min_parallelism 2"},
      {"map", 9, "requested parallelism 9 above max_parallelism 8"},
      {"map", 2, "requested parallelism equals current; no-op"},
      // The no-op test comes before the in-progress one.
      {"draining", 4, "requested parallelism equals current; no-op"},
      {"busy", 8, "operator 'busy' already has a rescale in progress (state=Preparing)"},
      {"draining", 8, "operator 'draining' already has a rescale in progress (state=Draining)"},
  };
  for (const auto& c : cases) {
    const auto before = rc.status(c.op);
    const std::uint64_t rejected = requests("rejected");
    const auto r = rc.request_rescale(c.op, c.target);
    EXPECT_FALSE(r.accepted) << c.op;
    EXPECT_EQ(r.target_parallelism, 0u) << c.op;
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(requests("rejected"), rejected + 1) << c.op;
    EXPECT_EQ(rc.status(c.op), before) << c.op;
  }

  const std::uint64_t accepted = requests("accepted");
  const std::uint64_t idle_to_preparing = transitions("Idle", "Preparing");
  const auto ok = rc.request_rescale("map", 4);
  EXPECT_TRUE(ok.accepted);
  EXPECT_EQ(ok.target_parallelism, 4u);
  EXPECT_EQ(ok.message, "");
  EXPECT_EQ(requests("accepted"), accepted + 1);
  EXPECT_EQ(transitions("Idle", "Preparing"), idle_to_preparing + 1);
  EXPECT_EQ(rc.status("map"), (OperatorRescaleStatus{"map", 2, 4, 2, 8, RescaleState::Preparing, 0, 0, 0}));
}

TEST(RescaleCoordinatorTest, AHotCutoverWalksThroughItsStates) {
  RescaleCoordinator rc;
  rc.register_operator("agg", 4, 1, 8);
  EXPECT_FALSE(rc.mark_checkpoint_ready("agg", 5));
  ASSERT_TRUE(rc.request_rescale("agg", 8).accepted);
  EXPECT_FALSE(rc.mark_old_drained("agg", 0));
  EXPECT_FALSE(rc.mark_new_ready("agg", 0));

  const std::uint64_t to_draining = transitions("Preparing", "Draining");
  ASSERT_TRUE(rc.mark_checkpoint_ready("agg", 5));
  EXPECT_EQ(transitions("Preparing", "Draining"), to_draining + 1);
  EXPECT_EQ(rc.status("agg")->cutover_checkpoint_id, 5u);
  EXPECT_FALSE(rc.mark_checkpoint_ready("agg", 6));

  // A repeated drain report is accepted but counted once.
  for (std::uint32_t i : {0u, 1u, 1u, 2u}) EXPECT_TRUE(rc.mark_old_drained("agg", i));
  EXPECT_EQ(rc.status("agg")->old_drained, 3u);
  EXPECT_EQ(state_of(rc, "agg"), RescaleState::Draining);
  EXPECT_TRUE(rc.mark_old_drained("agg", 3));
  EXPECT_EQ(state_of(rc, "agg"), RescaleState::CuttingOver);
  EXPECT_FALSE(rc.mark_old_drained("agg", 4));

  for (std::uint32_t i = 0; i < 7; ++i) EXPECT_TRUE(rc.mark_new_ready("agg", i));
  EXPECT_TRUE(rc.mark_new_ready("agg", 6));
  EXPECT_EQ(rc.status("agg"), (OperatorRescaleStatus{"agg", 4, 8, 1, 8, RescaleState::CuttingOver, 5, 4, 7}));
  const std::uint64_t to_complete = transitions("CuttingOver", "Complete");
  EXPECT_TRUE(rc.mark_new_ready("agg", 7));
  EXPECT_EQ(transitions("CuttingOver", "Complete"), to_complete + 1);
  EXPECT_EQ(rc.status("agg"), (OperatorRescaleStatus{"agg", 8, 8, 1, 8, RescaleState::Complete, 5, 4, 8}));
  EXPECT_FALSE(rc.mark_new_ready("agg", 8));
  EXPECT_FALSE(rc.abort("agg", "late"));

  // Complete is a resting state: a new request starts from it.
  const std::uint64_t from_complete = transitions("Complete", "Preparing");
  ASSERT_TRUE(rc.request_rescale("agg", 4).accepted);
  EXPECT_EQ(transitions("Complete", "Preparing"), from_complete + 1);
  EXPECT_EQ(rc.status("agg"), (OperatorRescaleStatus{"agg", 8, 4, 1, 8, RescaleState::Preparing, 0, 0, 0}));
}

TEST(RescaleCoordinatorTest, AbortsReplansAndReregistration) {
  RescaleCoordinator rc;
  rc.register_operator("a", 2, 1, 8);
  EXPECT_FALSE(rc.abort("a", "idle"));
  EXPECT_FALSE(rc.abort("nobody", "x"));

  ASSERT_TRUE(rc.request_rescale("a", 4).accepted);
  ASSERT_TRUE(rc.mark_checkpoint_ready("a", 9));
  ASSERT_TRUE(rc.mark_old_drained("a", 0));
  const std::uint64_t aborts = counted(metrics::name::rescale_aborts_total);
  EXPECT_TRUE(rc.abort("a", "lost mid-cutover"));
  EXPECT_EQ(rc.status("a"), (OperatorRescaleStatus{"a", 2, 2, 1, 8, RescaleState::Aborted, 0, 0, 0}));
  const std::uint64_t again = transitions("Aborted", "Aborted");
  EXPECT_TRUE(rc.abort("a", "again"));
  EXPECT_EQ(transitions("Aborted", "Aborted"), again + 1);
  EXPECT_EQ(counted(metrics::name::rescale_aborts_total), aborts + 2);

  // After an abort the same target may be requested again and replanned.
  ASSERT_TRUE(rc.request_rescale("a", 4).accepted);
  EXPECT_FALSE(rc.mark_replan_complete("b", 4));
  EXPECT_TRUE(rc.mark_replan_complete("a", 4));
  EXPECT_EQ(rc.status("a"), (OperatorRescaleStatus{"a", 4, 4, 1, 8, RescaleState::Complete, 0, 0, 0}));
  EXPECT_FALSE(rc.mark_replan_complete("a", 4));

  // Re-registering resets whatever state the operator was in, counting nothing.
  ASSERT_TRUE(rc.request_rescale("a", 8).accepted);
  ASSERT_TRUE(rc.mark_checkpoint_ready("a", 10));
  const std::uint64_t to_idle = transitions("Draining", "Idle");
  rc.register_operator("a", 3, 0, 6);
  EXPECT_EQ(transitions("Draining", "Idle"), to_idle);
  EXPECT_EQ(rc.status("a"), (OperatorRescaleStatus{"a", 3, 3, 0, 6, RescaleState::Idle, 0, 0, 0}));

  EXPECT_EQ(rc.status("nobody"), std::nullopt);
  EXPECT_FALSE(rc.mark_checkpoint_ready("nobody", 1));
  EXPECT_FALSE(rc.mark_old_drained("nobody", 0));
  EXPECT_FALSE(rc.mark_new_ready("nobody", 0));
}

TEST(RescaleCoordinatorTest, AllListsOperatorsByIdAndStatesHaveNames) {
  RescaleCoordinator rc;
  for (const char* id : {"b", "a", "c"}) rc.register_operator(id, 1, 0, 0);
  std::vector<std::string> ids;
  for (const auto& s : rc.all()) ids.push_back(s.op_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  EXPECT_EQ(to_string(RescaleState::CuttingOver), "CuttingOver");
  EXPECT_EQ(to_string(static_cast<RescaleState>(6)), "?");
  EXPECT_EQ(metrics::rescale_state_transition_name("Preparing", "Draining"),
            R"(rivul_rescale_state_transitions_total{from="Preparing",to="Draining"})");
}

}  // namespace
}  // namespace rivul::cluster
