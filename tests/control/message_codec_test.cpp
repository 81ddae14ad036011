/*
 * Checks the control message codec against bodies written as hex text. hex() turns the text into
 * bytes, a MessageReader decodes them, and reencode_body encodes the result again for a
 * byte-by-byte comparison. Further tests shorten or damage bodies to show which fields may be
 * absent, which cuts are refused and with what error. The hex bodies leave out the frame header of
 * length and kind, which the last tests cover.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/control_codec_table.h"
#include "common/error_of.h"
#include "control/client_messages.h"
#include "control/command_messages.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"

namespace rivul::cluster {
namespace {

using testing::Direction;

// Two digits make a byte, and blanks and bars are skipped, even between the two digits of one
// byte: "7731" gives 77 31, the text w1. hi holds the first digit of a pair, or -1 when none is
// waiting. Other characters are not checked for, so the text must not contain them.
std::vector<std::byte> hex(std::string_view text) {
  std::vector<std::byte> out;
  int hi = -1;
  for (const char c : text) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '|') continue;
    const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  // A digit left over means a typo in a fixture; the test is marked as failed but goes on with the
  // bytes so far.
  EXPECT_EQ(hi, -1) << "odd hex digit count";
  return out;
}

// Builds a frame as it looks after its length prefix: the kind byte, then the body.
std::vector<std::byte> body_with_kind(std::uint8_t kind, const std::vector<std::byte>& body) {
  std::vector<std::byte> frame{static_cast<std::byte>(kind)};
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// Returns what the decoder makes of the body. Bytes that the decoder leaves unread are not
// reported, so a passing decode does not prove that the body was used up.
template <typename Decode>
auto decode_hex(std::string_view body_hex, Decode decode) {
  MessageReader r(hex(body_hex));
  return decode(r);
}

struct Fixture {
  const char* name;
  // The kind alone does not name a message: 117 is CommitConfirmed from a worker but StopSubtasks
  // towards one, and 103 occurs in two directions. Direction and kind together pick the codec.
  Direction direction;
  std::uint8_t kind;
  const char* body;
};

// One body per kind and direction, field by field in wire order.
const Fixture kFixtures[] = {
    {"Register", Direction::worker_to_coordinator, 1,
     "00000002 7731 | 00000001 68 | 00000004 | 1f90 | 00000003 | 00000001 | 0000000065000000 |"
     "00000010 000102030405060708090a0b0c0d0e0f | 00000002 7070"},
    {"SubtaskFinished", Direction::worker_to_coordinator, 2,
     "0000000000000007 | 00000002 7731 | 00000001 72 | 00000002 | 01 | 00000001 65 | 00 | 01"},
    {"Heartbeat", Direction::worker_to_coordinator, 3, "00000002 7731 | 0000000000000009"},
    {"SubtaskListening", Direction::worker_to_coordinator, 6,
     "0000000000000007 | 00000002 7731 | 00000001 72 | 00000002 | 00000001 68 |"
     "00000001 00000001 73 00000005 2328 | 00000001 00000002 746b"},
    {"SubtaskCheckpointed", Direction::worker_to_coordinator, 9,
     "0000000000000007 | 0000000000000003 | 00000001 72 | 00000002 | 01 | 00000000"},
    {"RequestFinalCheckpoint", Direction::worker_to_coordinator, 10, "0000000000000007 | 00000001 72 | 00000002"},
    {"CommitConfirmed", Direction::worker_to_coordinator, 117,
     "0000000000000007 | 0000000000000003 | 00000001 72 | 00000002"},
    {"BeginRescaleAck", Direction::worker_to_coordinator, 121,
     "0000000000000007 | 00000002 6f70 | 00000002 7731 | 00000001 | 00000002 | 00000003 | 0000000000000000"},
    {"RegisterAck", Direction::coordinator_to_worker, 100,
     "01 | 00000000 | 0000000000000000 | 00000003 | 00000001 | 00 | 00000000"},
    {"Deploy", Direction::coordinator_to_worker, 101,
     "0000000000000007 |"
     "00000001 | 00000001 72 00000000 0000 | 00000001 00000001 72 00000001 00000001 68 2328 | 00000002 7b7d |"
     "00000001 | 00000001 70 00000002 6162 00000003 010203 |"
     "00000001 64 | 00000000 | 0000000000000000 |"
     "ffffffff 0000 0080 | 00000001 |"
     "00 | 00000000 | 00000000 | 00000000 | 0000000000000000 | 00000000 | 00000001 | 00000001 | 00 |"
     "0000000000000000 | ffffffff 00000001 | 01 0000000000000005"},
    {"CancelJob", Direction::coordinator_to_worker, 103, "0000000000000007 | 0000000000000000"},
    {"PeerUpdate", Direction::coordinator_to_worker, 104,
     "0000000000000007 | 00000001 00000001 72 00000000 | 00000001 00000001 72 00000001 00000001 68 2328 |"
     "0000000000000000 | 00000001 00000002 746b"},
    {"TriggerCheckpoint", Direction::coordinator_to_worker, 108,
     "0000000000000007 | 0000000000000003 | 0000000000000000 | 0000000000000001 | 02"},
    {"CommitCheckpoint", Direction::coordinator_to_worker, 110,
     "0000000000000007 | 0000000000000003 | 0000000000000000 | 0000000000000001 |"
     "00000002 0000000000000002 0000000000000003"},
    {"AbortCheckpoint", Direction::coordinator_to_worker, 113,
     "0000000000000007 | 0000000000000003 | 0000000000000000"},
    {"BeginRescale", Direction::coordinator_to_worker, 114,
     "0000000000000007 | 00000002 6f70 | 00000004 | 0000000000000003 | 0000000000000000"},
    {"FinalCheckpointAssigned", Direction::coordinator_to_worker, 116,
     "0000000000000007 | 00000001 72 | 00000002 | 0000000000000003 | 0000000000000000 | 00"},
    {"StopSubtasks", Direction::coordinator_to_worker, 117, "0000000000000007 | 0000000000000000"},
    {"CutoverPeerUpdate", Direction::coordinator_to_worker, 119,
     "0000000000000007 | 00000002 6f70 | 00000001 00000001 72 00000000 |"
     "00000001 00000001 72 00000001 00000001 68 2328 | 0000000000000000 | 00000001 00000002 746b"},
    {"CutoverRebind", Direction::coordinator_to_worker, 120,
     "0000000000000007 | 00000002 6f70 | 00000001 72 | 00000002 00000004 00000005 | 0000000000000000"},
    {"HeartbeatAck", Direction::coordinator_to_worker, 122, "00000002 7731 | 0000000000000009 | 0000000000000000"},
    {"ClientHello", Direction::client_to_coordinator, 4,
     "00000003 | 00000001 | 0000000065000000 | 00000000 | 00000000"},
    {"SubmitJob", Direction::client_to_coordinator, 5,
     "00000002 7b7d | 00000000 | 00000001 64 | 00000000000003e8 | 00000000 | 0000000000000000 | ffffffff | 02 |"
     "00000000 | 00000000 | 0000000000000000 |"
     "00000001 00000002 6162 00000001 66 00000001 61 00000001 00000001 74 00000000"},
    {"RescaleJob", Direction::client_to_coordinator, 11, "0000000000000007 | 00000001 00000001 72 00000004"},
    {"RescaleOperator", Direction::client_to_coordinator, 12, "0000000000000007 | 00000002 6f70 | 00000004"},
    {"Savepoint", Direction::client_to_coordinator, 13, "0000000000000007 | 0000000000000000"},
    {"StopJob", Direction::client_to_coordinator, 14, "0000000000000007 | 0000000000000000"},
    {"ClientCancelJob", Direction::client_to_coordinator, 103, "0000000000000007 | 0000000000000000"},
    {"SubmitJobAck", Direction::coordinator_to_client, 105,
     "0000000000000007 | 01 | 00000000 | 00000001 00000002 6162 | 00000001 66 | 00000001 74 | 00000001 67 |"
     "00000000"},
    {"JobCompleted", Direction::coordinator_to_client, 106, "0000000000000007 | 00 | 00000001 00000001 65"},
    {"ListJobsAck", Direction::coordinator_to_client, 107,
     "00000001 0000000000000007 00000003 00000001 00 | 00000001 00"},
    {"CancelJobAck", Direction::coordinator_to_client, 109, "0000000000000007 | 01 | 00000001 6d"},
    {"RescaleJobAck", Direction::coordinator_to_client, 111, "0000000000000007 | 00 | 00000001 6d"},
    {"SavepointAck", Direction::coordinator_to_client, 112,
     "0000000000000007 | 01 | 0000000000000003 | 00000001 64 | 00000001 6d"},
    {"RescaleOperatorAck", Direction::coordinator_to_client, 115, "0000000000000007 | 01 | 00000004 | 00000001 6d"},
    {"StopJobAck", Direction::coordinator_to_client, 118, "0000000000000007 | 01 | 0000000000000003 | 00000001 6d"},
};

// Works because each fixture carries its optional trailing fields too. The encoder writes them
// all, so a body that left some out would decode but come back longer.
TEST(ControlCodecTest, EveryKindReencodesItsFixtureByteForByte) {
  for (const Fixture& f : kFixtures) {
    SCOPED_TRACE(f.name);
    const std::vector<std::byte> body = hex(f.body);
    const auto again = testing::reencode_body(f.direction, f.kind, body);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, body);
  }
}

// Fixtures are picked by their index in the table, 0, 9, 11 and 22, so an entry inserted further
// up shifts them and these numbers must follow. The decoder passed along has to match the entry.
TEST(ControlCodecTest, FixturesDecodeToTheirFields) {
  const RegisterMsg reg = decode_hex(kFixtures[0].body, decode_register);
  EXPECT_EQ(reg.worker_id, "w1");
  EXPECT_EQ(reg.data_host, "h");
  EXPECT_EQ(reg.slots, 4u);
  EXPECT_EQ(reg.http_port, 8080);
  EXPECT_EQ(reg.protocol_version, 3u);
  EXPECT_EQ(reg.auth_nonce.size(), 16u);

  const DeployMsg deploy = decode_hex(kFixtures[9].body, decode_deploy);
  ASSERT_EQ(deploy.tasks.size(), 1u);
  // Numbers are big-endian: 2328 is 9000 here, and 0080 below is 128. The four bytes ffffffff in
  // the parent field stand for kNoSubtask.
  EXPECT_EQ(deploy.tasks[0].peers.at(0).port, 9000);
  EXPECT_EQ(deploy.tasks[0].key_group_end, 128);
  EXPECT_EQ(deploy.tasks[0].keyed_parent_first, kNoSubtask);
  ASSERT_EQ(deploy.plugins.size(), 1u);
  EXPECT_EQ(deploy.plugins[0].bytes.size(), 3u);
  EXPECT_EQ(deploy.checkpoint_dir, "d");
  // A flag byte of 01 comes before the value 5; without the flag the optional stays empty.
  EXPECT_EQ(deploy.run_checkpoint_floor, std::optional<std::uint64_t>(5));

  const PeerUpdateMsg peers = decode_hex(kFixtures[11].body, decode_peer_update);
  // The tokens are not stored beside their peers but in a list at the end of the body, and are
  // matched to the peers by position.
  EXPECT_EQ(peers.tasks.at(0).peers.at(0).token, "tk");

  const SubmitJobMsg submit = decode_hex(kFixtures[22].body, decode_submit_job);
  EXPECT_EQ(submit.checkpoint.interval_ms, 1000);
  // Read as a signed number, so ffffffff is -1; the interval above is 3e8, which is 1000.
  EXPECT_EQ(submit.checkpoint.max_restarts_on_worker_loss, -1);
  EXPECT_EQ(submit.checkpoint.checkpoint_mode, 2);
  EXPECT_EQ(submit.abi_adverts.at(0).target_triple, "t");
}

TEST(ControlCodecTest, ReaderRefusesWhatIsNotThere) {
  struct Case {
    const char* body;
    // The lambdas capture nothing and so convert to a plain function pointer; results become text
    // to give them one type.
    std::string (*read)(MessageReader&);
    const char* error;
  };
  // A count is checked against the bytes left, since an element takes at least one byte: with 5
  // bytes left, 5 passes and 6 is refused before a list of that size is made. A string is refused
  // the same way when its length of 3 has two bytes behind it.
  const Case cases[] = {
      {"", [](MessageReader& r) { return std::to_string(r.read_u8()); }, "MessageReader: truncated payload"},
      {"000000", [](MessageReader& r) { return std::to_string(r.read_u32_be()); }, "MessageReader: truncated payload"},
      {"00000003 6161", [](MessageReader& r) { return r.read_string(); }, "MessageReader: truncated string"},
      {"00000005 0000000000", [](MessageReader& r) { return std::to_string(r.read_count()); }, "<no error>"},
      {"00000006 0000000000", [](MessageReader& r) { return std::to_string(r.read_count()); },
       "MessageReader: element count 6 exceeds the 5 bytes left in this frame; the frame is malformed or truncated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    MessageReader r(hex(c.body));
    EXPECT_EQ(testing::error_of([&] { c.read(r); }), c.error);
  }
}

// Every body here stops at a field boundary, which the decoders take as a shorter message and not
// as an error. The values checked are therefore what a receiver sees from a sender that does not
// write the later fields.
TEST(ControlCodecTest, AbsentTrailingFieldsTakeTheirDefaults) {
  // A Deploy that ends right after its task list.
  const DeployMsg d = decode_hex(
      "0000000000000009 | 00000001 | 00000001 72 00000003 0000 | 00000000 | 00000000", decode_deploy);
  ASSERT_EQ(d.tasks.size(), 1u);
  EXPECT_TRUE(d.plugins.empty());
  EXPECT_TRUE(d.checkpoint_dir.empty() && d.restore_from_dir.empty() && d.state_backend_uri.empty());
  EXPECT_EQ(d.restore_checkpoint_id, 0u);
  // The default is 1 here, not 0; TriggerCheckpoint below defaults its generation to 0, so the two
  // must not be mixed up.
  EXPECT_EQ(d.generation, 1u);
  EXPECT_EQ(d.restore_generation, 1u);
  EXPECT_EQ(d.epoch, 0u);
  EXPECT_FALSE(d.run_checkpoint_floor.has_value());
  EXPECT_FALSE(d.unaligned_checkpoints || d.adaptive_checkpoints);
  const DeploymentTask& t = d.tasks[0];
  // Without its parent groups a task has no first parent but still a parent count of 1, and an
  // empty key group range of 0 to 0.
  EXPECT_EQ(t.keyed_parent_first, kNoSubtask);
  EXPECT_EQ(t.keyed_parent_count, 1u);
  EXPECT_EQ(t.key_group_start, 0);
  EXPECT_EQ(t.key_group_end, 0);
  EXPECT_EQ(t.operator_parent_first, kNoSubtask);
  EXPECT_EQ(t.operator_parent_count, 1u);

  const RegisterMsg reg = decode_hex("00000002 7731 | 00000001 68", decode_register);
  EXPECT_EQ(reg.slots, 1u);
  EXPECT_EQ(reg.http_port, 0);
  EXPECT_EQ(reg.protocol_version, 0u);
  EXPECT_EQ(reg.min_protocol_version, 0u);
  EXPECT_TRUE(reg.auth_proof.empty());

  const TriggerCheckpointMsg trigger = decode_hex("0000000000000007 0000000000000003", decode_trigger_checkpoint);
  EXPECT_EQ(trigger.epoch, 0u);
  EXPECT_EQ(trigger.generation, 0u);
  EXPECT_EQ(trigger.mode, 0);

  const auto ack = decode_hex("01 00000000", decode_register_ack);
  EXPECT_EQ(ack.protocol_version, 0u);
  EXPECT_EQ(ack.min_protocol_version, 0u);
  EXPECT_FALSE(ack.retryable);

  const auto assigned =
      decode_hex("0000000000000007 00000001 72 00000002 0000000000000003", decode_final_checkpoint_assigned);
  EXPECT_EQ(assigned.status, 0);

  // Even the job id may be absent in this message and then reads as 0, whereas HeartbeatAck is
  // refused below when its sequence is missing.
  const auto cancel = decode_hex("", decode_cancel_job);
  EXPECT_EQ(cancel.job_id, 0u);

  const auto finished = decode_hex("0000000000000007 00000002 7731 00000001 72 00000002 01 00000001 65",
                                   decode_subtask_finished);
  EXPECT_FALSE(finished.fatal || finished.transport_only);

  // Edge tokens absent: every port and peer reads an empty token.
  const auto listening = decode_hex(
      "0000000000000007 00000002 7731 00000001 72 00000002 00000001 68 00000001 00000001 73 00000005 2328",
      decode_subtask_listening);
  // Empty tokens come from a list that is wholly absent. A list that is present must match the
  // number of ports, as the next test shows.
  EXPECT_EQ(listening.ports.at(0).token, "");

  const auto hello = decode_hex("00000002", decode_client_hello);
  EXPECT_EQ(hello.protocol_version, 2u);
  EXPECT_EQ(hello.min_protocol_version, 0u);

  const auto submit = decode_hex("00000002 7b7d | 00000000 | 00000000 00000000000003e8 00000000 0000000000000000 | "
                                 "00000003 | 07",
                                 decode_submit_job);
  // The body ends in 07, which is no known mode, and the decoder falls back to 0 instead of
  // failing. The field before it still reads as 3.
  EXPECT_EQ(submit.checkpoint.checkpoint_mode, 0) << "an unknown alignment reads as aligned";
  EXPECT_EQ(submit.checkpoint.max_restarts_on_worker_loss, 3);
}

TEST(ControlCodecTest, CutGroupsAreRefusedAndExtraBytesIgnored) {
  struct Case {
    const char* name;
    Direction direction;
    std::uint8_t kind;
    const char* body;
    const char* error;  // "<no error>": decodes
  };
  // A cut between groups is accepted, a cut inside one is not. Deploy stops after two bytes of the
  // key group range, and Register has the time but no nonce or proof, so both are truncated. A
  // floor flag of 0 is still followed by its 8 bytes, which must be there. Token lists that are
  // present must have one entry for each port or peer, and a list count of 9 with 8 bytes left
  // fails before an element is read.
  const Case cases[] = {
      {"deploy cut inside a per-task group", Direction::coordinator_to_worker, 101,
       "0000000000000009 | 00000001 | 00000001 72 00000003 0000 | 00000000 | 00000000 | 00000000 | 00000000 |"
       "0000000000000000 | ffffffff 0000",
       "MessageReader: truncated payload"},
      {"deploy floor flag 0 still consumes its value", Direction::coordinator_to_worker, 101,
       "0000000000000009 | 00000000 | 00000000 | 00000000 | 00000000 | 0000000000000000 |"
       "00 | 00000000 | 00000000 | 00000000 | 0000000000000000 | 00000000 | 00000001 | 00000001 | 00 |"
       "0000000000000000 | 00 0000000000000000",
       "<no error>"},
      {"register auth group cut after the time", Direction::worker_to_coordinator, 1,
       "00000002 7731 00000001 68 00000001 0000 00000003 00000001 0000000065000000", "MessageReader: truncated payload"},
      {"more edge tokens than ports", Direction::worker_to_coordinator, 6,
       "0000000000000007 00000002 7731 00000001 72 00000002 00000001 68 00000000 00000001 00000000",
       "SubtaskListening: 1 edge tokens for 0 ports"},
      {"fewer peer tokens than peers", Direction::coordinator_to_worker, 104,
       "0000000000000007 00000001 00000001 72 00000000 00000001 00000001 72 00000001 00000001 68 2328 "
       "0000000000000000 00000000",
       "PeerUpdate: 0 edge tokens for 1 peers of r:0"},
      {"a list count one past the bytes left", Direction::coordinator_to_worker, 120,
       "0000000000000007 00000002 6f70 00000001 72 00000009 0000000100000002",
       "MessageReader: element count 9 exceeds the 8 bytes left in this frame; the frame is malformed or truncated"},
      {"heartbeat ack sequence missing", Direction::coordinator_to_worker, 122, "00000002 7731",
       "MessageReader: truncated payload"},
      {"subtask finished cut before had_error", Direction::worker_to_coordinator, 2,
       "0000000000000007 00000002 7731 00000001 72 00000002", "MessageReader: truncated payload"},
      {"client hello of 3 bytes", Direction::client_to_coordinator, 4, "000000", "MessageReader: truncated payload"},
      {"commit checkpoint cut inside an id", Direction::coordinator_to_worker, 110,
       "0000000000000007 0000000000000003 0000000000000000 0000000000000000 00000003 "
       "0000000000000002 0000000000000003 00000000",
       "MessageReader: truncated payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The encoded result is dropped, because these cases compare just the error text.
    EXPECT_EQ(testing::error_of([&] { testing::reencode_body(c.direction, c.kind, hex(c.body)); }), c.error);
  }

  // The id list may end early after whole ids.
  const auto commit = decode_hex(
      "0000000000000007 0000000000000003 0000000000000000 0000000000000000 00000003 0000000000000002 0000000000000003",
      decode_commit_checkpoint);
  // The count says 3 but two ids follow. The decoder keeps those two, while the case above with
  // half of a third id is refused.
  EXPECT_EQ(commit.retained_ids, (std::vector<std::uint64_t>{2, 3}));

  // Bytes after the last known field change nothing.
  const auto heartbeat = decode_hex("00000002 7731 0000000000000009 deadbeef", decode_heartbeat);
  // The four extra bytes are left unread, so a sender may append fields that this decoder does not
  // know.
  EXPECT_EQ(heartbeat, (HeartbeatMsg{"w1", 9}));
}

// The cap is applied when decoding: encode_frame writes the 256-byte name without an error, and
// decode_register refuses it. A length of exactly 255 passes.
TEST(ControlCodecTest, RegisterCapsItsNamesAt255Bytes) {
  for (const std::size_t length : {std::size_t{255}, std::size_t{256}}) {
    RegisterMsg reg;
    reg.worker_id = std::string(length, 'w');
    reg.data_host = "h";
    const std::vector<std::byte> frame = encode_frame(MessageKind::Register, reg);
    // Skips the header, 4 bytes of length and 1 byte of kind, because decoders start at the body.
    MessageReader r(std::vector<std::byte>(frame.begin() + 5, frame.end()));
    const std::string error = testing::error_of([&] { decode_register(r); });
    EXPECT_EQ(error, length == 255 ? "<no error>" : "Register: worker_id is 256 bytes, more than the 255 allowed");
  }
  RegisterMsg reg;
  reg.worker_id = "w";
  // worker_id is short here, so the error has to come from the check on data_host.
  reg.data_host = std::string(300, 'h');
  const std::vector<std::byte> frame = encode_frame(MessageKind::Register, reg);
  MessageReader r(std::vector<std::byte>(frame.begin() + 5, frame.end()));
  EXPECT_EQ(testing::error_of([&] { decode_register(r); }), "Register: data_host is 300 bytes, more than the 255 allowed");
}

TEST(ControlCodecTest, FramesCarryTheirLengthAndKind) {
  HeartbeatMsg hb{"w1", 9};
  MessageBuilder b(MessageKind::Heartbeat);
  encode_body(b, hb);
  // Called on an lvalue, finalize() leaves the builder usable, so the second call can give the
  // same bytes. The call on the moved builder has to come last.
  const std::vector<std::byte> copy = b.finalize();
  const std::vector<std::byte> moved = std::move(b).finalize();
  EXPECT_EQ(copy, moved);
  // The length counts the kind byte and the body but not itself: 1 + 4 + 2 + 8 is 15, or 0f.
  EXPECT_EQ(copy, hex("0000000f 03 00000002 7731 0000000000000009"));
  EXPECT_EQ(encode_frame(MessageKind::Heartbeat, hb), copy);
  // Dropping the 4 length bytes leaves the kind and the body.
  EXPECT_EQ(body_with_kind(3, hex("00000002 7731 0000000000000009")),
            std::vector<std::byte>(copy.begin() + 4, copy.end()));
}

}  // namespace
}  // namespace rivul::cluster
