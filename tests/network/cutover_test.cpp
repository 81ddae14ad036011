// A hash-routed output group re-pointed at its cutover checkpoint: a split on
// a cutover gate whose branches are swappable bridge sinks, run by the
// executor, sending to peers registered on the local data plane.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "network/support/stages.h"
#include "runtime/cutover_gate.h"
#include "runtime/dag.h"
#include "runtime/key_routing.h"
#include "runtime/local_executor.h"
#include "runtime/network/local_data_plane.h"
#include "runtime/network/swappable_bridge_sink.h"
#include "runtime/support/elements.h"
#include "runtime/support/manual_stall_hooks.h"

namespace rivul::network {
namespace {

using Branch = SwappableBridgeSink<std::int64_t>;
using Channel = BoundedChannel<StreamElement<std::int64_t>>;
using Element = StreamElement<std::int64_t>;
using Seen = std::vector<std::string>;
using rivul::testing::barrier;
using rivul::testing::describe;
using rivul::testing::wm;

constexpr auto kBounded = std::chrono::minutes(1);

// A receiving end in this process: what the bridge sinks push lands in its
// channel.
struct Peer {
  std::uint16_t port;
  std::shared_ptr<Channel> channel = std::make_shared<Channel>(4096);

  explicit Peer(std::uint16_t p) : port(p) {
    LocalDataPlane::instance().register_endpoint<std::int64_t>("127.0.0.1", port, channel);
  }
  ~Peer() { LocalDataPlane::instance().unregister_endpoint("127.0.0.1", port, channel.get()); }
  Branch::Endpoint endpoint() const { return {"127.0.0.1", port, {}}; }

  // Everything received, each batch as its values, then "end" or
  // "end_cancelled" once the stream was ended.
  Seen seen() const {
    Seen out;
    while (auto e = channel->try_pop()) out.push_back(describe(*e));
    if (channel->is_closed()) out.push_back(channel->closed_aborted() ? "end_cancelled" : "end");
    return out;
  }
};

Element batch_of(std::int64_t first, std::int64_t count) {
  Batch<std::int64_t> b;
  for (std::int64_t v = first; v < first + count; ++v) b.emplace(v);
  return Element::data(std::move(b));
}

// "d<values>" of the records of `values` that key routing over `live`
// branches sends to branch i, or nothing when none is.
std::optional<std::string> routed(std::int64_t first, std::int64_t count, std::uint32_t live, std::uint32_t i) {
  std::string s;
  for (std::int64_t v = first; v < first + count; ++v) {
    if (key_group_target(key_group_of_int64(v), live) == i) s += (s.empty() ? "" : ",") + std::to_string(v);
  }
  if (s.empty()) return std::nullopt;
  return "d" + s;
}

std::vector<std::shared_ptr<Branch>> branches_on(const std::shared_ptr<GroupCutoverGate>& gate,
                                                 const std::vector<std::optional<Branch::Endpoint>>& initial) {
  std::vector<std::shared_ptr<Branch>> branches;
  for (std::size_t i = 0; i < initial.size(); ++i) {
    branches.push_back(std::make_shared<Branch>(
        [](const Branch::Endpoint& e) {
          return std::make_shared<NetworkBridgeSink<std::int64_t>>(e.host, e.port, int64_codec(),
                                                                   int64_arrow_batcher());
        },
        initial[i], gate, "cutover.branch" + std::to_string(i)));
  }
  return branches;
}

TEST(HotCutover, BranchesMoveFromTheOldPeersToTheNewAtTheCutoverBarrier) {
  Peer a(61101), b(61102), c(61103), d(61104), e(61105), f(61106);
  // Two peers now, at most three downstream subtasks: three branches, the
  // third parked until the cutover.
  auto gate = std::make_shared<GroupCutoverGate>(2);
  gate->arm(7);
  Dag dag(64);
  auto in = dag.add_source<std::int64_t>(std::make_shared<testing::ScriptSource<std::int64_t>>(
      std::vector<Element>{batch_of(0, 40), wm(5), barrier(7), batch_of(100, 40)}));
  auto handles = dag.add_split<std::int64_t>(
      in, make_cutover_hash_selector<std::int64_t>([](const std::int64_t& v) { return v; }, gate), 3, "hash", {}, gate);
  auto branches = branches_on(gate, {a.endpoint(), b.endpoint(), std::nullopt});
  for (std::size_t i = 0; i < 3; ++i) dag.add_sink<std::int64_t>(handles[i], branches[i]);
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.start();

  // Every branch passed the barrier on, the parked one included.
  ASSERT_TRUE(gate->await_all_flushed(3, kBounded, {}));
  // Four peers for three branches: refused before any branch is touched.
  EXPECT_FALSE(
      cut_over_branches<std::int64_t>(*gate, branches, {c.endpoint(), d.endpoint(), e.endpoint(), f.endpoint()}));
  EXPECT_FALSE(a.channel->is_closed());
  EXPECT_FALSE(b.channel->is_closed());
  EXPECT_TRUE(branches[2]->parked());
  EXPECT_FALSE(gate->is_released());

  ASSERT_TRUE(cut_over_branches<std::int64_t>(*gate, branches, {c.endpoint(), d.endpoint(), e.endpoint()}));
  executor.await_termination();
  EXPECT_TRUE(executor.operator_errors().empty());
  EXPECT_EQ(gate->live_branches(), 3u);

  // The old peers got everything before the barrier, routed over two, and a
  // normal end; the new ones the watermark again and what followed, routed
  // over three.
  const Peer* old_peers[] = {&a, &b};
  for (std::uint32_t i = 0; i < 2; ++i) {
    Seen expected;
    if (auto part = routed(0, 40, 2, i)) expected.push_back(*part);
    expected.insert(expected.end(), {"w5", "b7", "end"});
    EXPECT_EQ(old_peers[i]->seen(), expected) << i;
  }
  const Peer* new_peers[] = {&c, &d, &e};
  for (std::uint32_t i = 0; i < 3; ++i) {
    Seen expected{"w5"};
    if (auto part = routed(100, 40, 3, i)) expected.push_back(*part);
    expected.push_back("end");
    EXPECT_EQ(new_peers[i]->seen(), expected) << i;
  }
  EXPECT_EQ(f.seen(), Seen{});
}

// A branch passes its stage's idle moment on to the bridge it sends through,
// which wakes the peer it left asleep behind a batch and a watermark.
TEST(HotCutover, AnIdleStageWakesTheCurrentPeer) {
  Peer a(61112);
  rivul::testing::ManualStallHooks hooks;
  a.channel->set_stall_hooks(&hooks);
  auto gate = std::make_shared<GroupCutoverGate>(1);
  auto branches = branches_on(gate, {a.endpoint()});
  Branch& branch = *branches[0];
  branch.open();
  auto first = std::async(std::launch::async, [&] { return a.channel->pop(); });
  ASSERT_TRUE(hooks.await_registrations_for(1, std::chrono::seconds(10)));
  branch.on_data(batch_of(0, 2).batch());
  branch.on_watermark(Watermark{5, false});
  branch.on_input_idle();
  const bool woken = first.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(woken);
  if (!woken) a.channel->close();
  first.wait();
  branch.close();
}

TEST(HotCutover, DataRoutedToAParkedBranchFailsItsStage) {
  Peer a(61111);
  auto gate = std::make_shared<GroupCutoverGate>(1);
  Dag dag(64);
  auto in = dag.add_source<std::int64_t>(
      std::make_shared<testing::ScriptSource<std::int64_t>>(std::vector<Element>{batch_of(0, 4)}));
  auto handles = dag.add_split<std::int64_t>(in, make_rebalance_selector<std::int64_t>(2), 2, "hash", {}, gate);
  auto branches = branches_on(gate, {a.endpoint(), std::nullopt});
  for (std::size_t i = 0; i < 2; ++i) dag.add_sink<std::int64_t>(handles[i], branches[i]);
  LocalExecutor executor(std::move(dag), JobConfig{});
  executor.run();
  const auto errors = executor.operator_errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].first, "cutover.branch1");
  EXPECT_EQ(
      errors[0].second,
      "cutover.branch1: data routed to a parked branch - the group's live divisor disagrees with its endpoint set");
}

}  // namespace
}  // namespace rivul::network
