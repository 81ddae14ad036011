#pragma once

// A scripted worker for coordinator tests: it registers over loopback and
// reads the coordinator's frames by kind, keeping the checkpoint triggers it
// passes, and reports its subtasks as a worker would.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/control_peer.h"
#include "control/command_messages.h"
#include "control/worker_messages.h"

namespace rivul::cluster {

// A scripted worker: registers, and reads the coordinator's frames by kind.
class ScriptedWorker {
 public:
  static constexpr char kRole[] = "__rivul_subtask";

  ScriptedWorker(std::uint16_t port, std::string id, std::uint32_t slots) : peer_(port), id_(std::move(id)) {
    RegisterMsg reg = testing::make_register(id_, "");
    reg.data_host = "127.0.0.1";
    reg.slots = slots;
    EXPECT_TRUE(peer_.send(MessageKind::Register, reg));
    const auto ack = peer_.expect(MessageKind::RegisterAck, decode_register_ack);
    EXPECT_TRUE(ack && ack->accepted);
  }

  // The next frame of `kind`, skipping others (triggers are kept); none
  // within the timeout.
  template <typename Decode>
  auto next(MessageKind kind, Decode decode, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      -> std::optional<decltype(decode(std::declval<MessageReader&>()))> {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds(0)) return std::nullopt;
      std::vector<std::byte> body;
      if (peer_.read_frame(body, left) != testing::ControlPeer::Read::frame || body.empty()) return std::nullopt;
      MessageReader reader(std::move(body));
      const auto got = static_cast<MessageKind>(reader.read_u8());
      if (got == kind) return decode(reader);
      if (got == MessageKind::TriggerCheckpoint) triggers.push_back(decode_trigger_checkpoint(reader).checkpoint_id);
    }
  }

  void listen(std::uint64_t job, std::uint32_t index) {
    SubtaskListeningMsg msg;
    msg.job_id = job;
    msg.worker_id = id_;
    msg.role = kRole;
    msg.subtask_index = index;
    msg.host = "127.0.0.1";
    ASSERT_TRUE(peer_.send(MessageKind::SubtaskListening, msg));
  }
  void ack(std::uint64_t job, std::uint64_t checkpoint, std::uint32_t index, bool ok = true) {
    ASSERT_TRUE(peer_.send(MessageKind::SubtaskCheckpointed,
                           SubtaskCheckpointedMsg{job, checkpoint, kRole, index, ok, ok ? "" : "disk full"}));
  }
  void finish(std::uint64_t job, std::uint32_t index, const std::string& error = "") {
    SubtaskFinishedMsg msg;
    msg.job_id = job;
    msg.worker_id = id_;
    msg.role = kRole;
    msg.subtask_index = index;
    msg.had_error = !error.empty();
    msg.error = error;
    ASSERT_TRUE(peer_.send(MessageKind::SubtaskFinished, msg));
  }
  // Waits for the trigger of `c` (or one seen before), then acknowledges it
  // for the given subtasks.
  void complete(std::uint64_t job, std::uint64_t c, const std::vector<std::uint32_t>& subtasks = {0, 1}) {
    while (std::find(triggers.begin(), triggers.end(), c) == triggers.end()) {
      const auto t = next(MessageKind::TriggerCheckpoint, decode_trigger_checkpoint);
      ASSERT_TRUE(t);
      triggers.push_back(t->checkpoint_id);
    }
    for (const std::uint32_t index : subtasks) ack(job, c, index);
  }
  testing::ControlPeer& peer() { return peer_; }
  std::vector<std::uint64_t> triggers;

 private:
  testing::ControlPeer peer_;
  std::string id_;
};

}  // namespace rivul::cluster
