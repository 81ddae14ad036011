/*
 * Checks that retiring a commit dispatch gate waits for a callback that is already running, that
 * dispatches after it throw CommitDispatchRefused, and that a throwing callback leaves nothing
 * counted as in flight. Both tests wrap a callback with gated_dispatch and retire the shared gate
 * from a second thread, so that a blocked retirement can be observed from outside.
 */
#include "cluster/commit_dispatch_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/gate.h"

namespace rivul::cluster {
namespace {

TEST(CommitDispatchGateTest, ARetirementWaitsForTheRunningCallbackAndRefusesLaterOnes) {
  const auto gate = std::make_shared<CommitDispatchGate>();
  testing::Gate entered;
  testing::Gate release;
  std::atomic<bool> returned{false};
  const auto dispatch = gated_dispatch(gate, [&](std::uint64_t id) {
    EXPECT_EQ(id, 8u);
    entered.open();
    release.wait();
    returned = true;
  });
  std::thread commit([&] { dispatch(8); });
  entered.wait();

  std::atomic<bool> retired{false};
  std::thread teardown([&] {
    CommitDispatchRetirer retirer(gate);
    (void)retirer;
  });
  // Joining teardown on its own thread lets the test read `retired` while the retirement is still
  // blocked.
  std::thread watcher([&] {
    teardown.join();
    retired = true;
  });
  // The retirement cannot end while the callback runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(retired.load());
  // New dispatches are shut out from the start of the retirement, not from its end.
  EXPECT_TRUE(gate->closed());
  release.open();
  watcher.join();
  commit.join();
  EXPECT_TRUE(returned.load());

  try {
    dispatch(9);
    ADD_FAILURE() << "dispatched after the retirement";
  } catch (const CommitDispatchRefused& e) {
    EXPECT_EQ(e.checkpoint_id, 9u);
    EXPECT_EQ(std::string(e.what()), "commit/abort dispatch for checkpoint 9 arrived after its task began teardown");
  }
  gate_retiring_function(gate)();  // a second retirement finds nothing in flight
}

TEST(CommitDispatchGateTest, AThrowingCallbackLeavesTheGateUsable) {
  const auto gate = std::make_shared<CommitDispatchGate>();
  int calls = 0;
  const auto dispatch = gated_dispatch(gate, [&](std::uint64_t id) {
    ++calls;
    if (id == 1) throw std::runtime_error("publish failed");
  });
  EXPECT_THROW(dispatch(1), std::runtime_error);
  EXPECT_NO_THROW(dispatch(2));
  EXPECT_EQ(calls, 2);
  // If the throw had left the call counted as in flight, retire() would block and this wait would
  // time out.
  auto retire = std::async(std::launch::async, [&] { gate->retire(); });
  EXPECT_EQ(retire.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace rivul::cluster
