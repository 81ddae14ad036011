// A coordinator in a child process of the test binary, met by scripted
// peers over loopback: how the next cluster tests run theirs.

#include <gtest/gtest.h>
#include <signal.h>

#include "common/child_process.h"
#include "common/control_peer.h"
#include "common/coordinator_child.h"

namespace rivul::testing {
namespace {

using namespace std::chrono_literals;
using cluster::MessageKind;

constexpr char kToken[] = "child token";

TEST(ChildCoordinatorTest, RegistersAProvenWorkerAndStopsWhenAsked) {
  ChildProcess child("coordinator", {{"cluster_token", kToken}, {"heartbeat_timeout_ms", "1000"}});
  const std::uint16_t port = start_coordinator_child(child);
  ASSERT_NE(port, 0);

  ControlPeer worker(port);
  const cluster::RegisterMsg reg = make_register("child-w1", kToken);
  ASSERT_TRUE(worker.send(MessageKind::Register, reg));
  const auto ack = worker.expect(MessageKind::RegisterAck, cluster::decode_register_ack);
  ASSERT_TRUE(ack && ack->accepted);
  EXPECT_TRUE(cluster::register_ack_proof_holds(*ack, reg.auth_nonce, kToken));
  EXPECT_TRUE(child.wait_for_line("worker=child-w1 host=127.0.0.1 slots=4 http_port=0"));

  ControlPeer stranger(port);
  ASSERT_TRUE(stranger.send(MessageKind::Register, make_register("child-w2", "guess")));
  const auto refusal = stranger.expect(MessageKind::RegisterAck, cluster::decode_register_ack);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->reason, "authentication failed");
  EXPECT_TRUE(child.wait_for_line("refusing a worker registration: authentication failed"));
  for (const auto& line : child.lines()) {
    EXPECT_EQ(line.find("child-w2"), std::string::npos) << "nothing of an unproven frame is logged: " << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << "the token is never logged: " << line;
  }

  EXPECT_EQ(child.stop(), std::optional<int>(0));
  EXPECT_TRUE(child.wait_for_line("RIVUL_CHILD_STOPPED", 0ms));
  EXPECT_TRUE(worker.closed_without_reply());
}

TEST(ChildCoordinatorTest, AKilledCoordinatorClosesItsSessions) {
  ChildProcess child("coordinator", {{"cluster_token", kToken}});
  const std::uint16_t port = start_coordinator_child(child);
  ASSERT_NE(port, 0);
  ControlPeer worker(port);
  ASSERT_TRUE(worker.send(MessageKind::Register, make_register("child-w3", kToken)));
  ASSERT_TRUE(worker.expect(MessageKind::RegisterAck, cluster::decode_register_ack));
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait_exit(10s), std::optional<int>(128 + SIGKILL));
  EXPECT_TRUE(worker.closed_without_reply());
}

TEST(ChildCoordinatorTest, RunningOutOfDescriptorsBacksOffAndResumes) {
  // Each admitted connection holds two descriptors: a few peers use them up.
  ChildProcess child("coordinator",
                     {{"cluster_token", kToken}, {"spare_descriptors", "6"}, {"heartbeat_timeout_ms", "60000"}});
  const std::uint16_t port = start_coordinator_child(child);
  ASSERT_NE(port, 0);
  // Peers that send nothing hold their admissions until they close.
  const std::string exhausted =
      "cannot accept connections: Too many open files; they wait in the listen backlog, and accept() is retried with "
      "a backoff of up to a second until it succeeds.";
  std::vector<std::unique_ptr<ControlPeer>> waiting;
  bool ran_out = false;
  for (int i = 0; i < 16 && !ran_out; ++i) {
    waiting.push_back(std::make_unique<ControlPeer>(port));
    ran_out = child.wait_for_line(exhausted, 300ms).has_value();
  }
  // A loaded machine may take longer than the short waits to run the accept thread.
  if (!ran_out) ran_out = child.wait_for_line(exhausted).has_value();
  ASSERT_TRUE(ran_out);
  waiting.clear();  // their admissions end and give their descriptors back
  // The refused connection may have left the backlog with its peer's close: a
  // new one is what the retried accept() is sure to find.
  ControlPeer worker(port);
  EXPECT_TRUE(child.wait_for_line(" accept() failures for want of descriptors or memory"));
  std::size_t error_lines = 0;
  for (const auto& line : child.lines()) {
    if (line.find("accepting connections again after ") != std::string::npos) break;
    error_lines += line.find("cannot accept connections: ") != std::string::npos;
  }
  ASSERT_TRUE(worker.send(MessageKind::Register, make_register("child-w4", kToken)));
  const auto ack = worker.expect(MessageKind::RegisterAck, cluster::decode_register_ack);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted);
  EXPECT_EQ(error_lines, 1u) << "one line for the run of failures";
}

}  // namespace
}  // namespace rivul::testing
