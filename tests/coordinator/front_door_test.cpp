// The coordinator's front door as peers meet it: raw sockets speaking frames
// against a coordinator started on port 0.

#include <dirent.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/control_peer.h"
#include "common/error_of.h"
#include "common/log_lines.h"
#include "common/wait.h"
#include "coordinator/coordinator.h"
#include "events/event_bus.h"
#include "logging/log_buffer.h"
#include "logging/logging.h"
#include "metrics/metrics_registry.h"
#include "support/held_connections.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;
using testing::make_client_hello;
using testing::make_register;
using testing::lines_since;
using testing::logged;
using testing::wait_until;
using testing::wall_ms;

// Drives the coordinator's listening port with raw sockets and checks which first frames open a
// session, what a refused peer is told, and how sessions end. A typical test starts a coordinator
// on port 0, sends a Register or ClientHello built for a token, then reads the answer or sees the
// connection close. What a peer cannot see is read from registration events, metrics and log
// lines. Metrics and logs are shared by the whole process, so tests take a baseline value or a
// start time first. Effects that may come after the reply are polled with wait_until.
constexpr char kToken[] = "a cluster token of some length";

// Payloads of the registration events published while it lives.
class Registrations {
 public:
  // Subscribing in the body matters: sub_ is declared before mu_ and payloads_, so an initializer
  // for it could let the callback run before the mutex and the vector exist. The callback may run
  // on a coordinator thread, hence the lock.
  Registrations() {
    sub_ = events::subscribe([this](const Event& e) {
      if (e.type != "coordinator.worker_registered") return;
      std::lock_guard lock(mu_);
      payloads_.push_back(e.payload);
    });
  }
  // The callback captures this, so it must be removed before the members it uses are destroyed.
  ~Registrations() { sub_.first->unsubscribe(sub_.second); }
  // Returns a copy made under the lock, so callers can walk it while further events arrive.
  std::vector<std::string> payloads() {
    std::lock_guard lock(mu_);
    return payloads_;
  }
  // The key includes the closing quote, so asking for front-w1 does not match a worker named
  // front-w10.
  bool saw(const std::string& worker_id) {
    const std::string key = "{\"worker_id\":\"" + worker_id + "\"";
    for (const auto& p : payloads())
      if (p.rfind(key, 0) == 0) return true;
    return false;
  }

 private:
  std::pair<EventBus*, std::uint64_t> sub_;
  std::mutex mu_;
  std::vector<std::string> payloads_;
};

// The value goes on growing across the tests of one process, so a single reading means nothing;
// callers compare it with one taken earlier.
std::uint64_t counter(const char* name) { return MetricsRegistry::global().counter(name).value(); }
std::int64_t gauge(const char* name) { return MetricsRegistry::global().gauge(name).value(); }

// Returned by value, so a test can change limits and timeouts in its copy before it constructs the
// coordinator.
Coordinator::Config token_config() {
  Coordinator::Config config;
  config.cluster_token = kToken;
  return config;
}

// Gives an empty optional when no decodable RegisterAck arrives, so callers assert on the result
// before they look into it. An engaged result may still be a refusal; accepted tells which.
std::optional<RegisterAckMsg> register_over(ControlPeer& peer, const RegisterMsg& reg) {
  EXPECT_TRUE(peer.send(MessageKind::Register, reg));
  return peer.expect(MessageKind::RegisterAck, decode_register_ack);
}

TEST(CoordinatorFrontDoorTest, AWorkerThatProvesTheTokenRegistersAndIsAnswered) {
  // Declared before the coordinator and so destroyed after it, which keeps the subscription in
  // place for the coordinator's whole life.
  Registrations events;
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);
  ASSERT_NE(port, 0);
  EXPECT_EQ(coordinator.advertised_host(), "127.0.0.1");
  const std::int64_t workers = gauge("rivul_coordinator_workers_registered");

  ControlPeer peer(port);
  // The last argument makes this a version-2 worker, which is why its heartbeats are answered
  // below.
  const RegisterMsg reg = make_register("front-w1", kToken, 2);
  const auto ack = register_over(peer, reg);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted);
  EXPECT_EQ(ack->reason, "");
  EXPECT_EQ(ack->epoch, 0u);
  // The ack states the coordinator's own range, 1 to 3, and not the version 2 the worker asked
  // with.
  EXPECT_EQ(ack->protocol_version, 3u);
  EXPECT_EQ(ack->min_protocol_version, 1u);
  EXPECT_FALSE(ack->retryable);
  // The proof is checked against the nonce of this very request, so an ack made for another
  // Register would not pass.
  EXPECT_TRUE(register_ack_proof_holds(*ack, reg.auth_nonce, kToken)) << "the coordinator proves the token back";
  EXPECT_FALSE(register_ack_proof_holds(*ack, reg.auth_nonce, "another token"));
  // The event may be published after the ack is sent, so reading it at once could miss it.
  EXPECT_TRUE(wait_until([&] { return events.saw("front-w1"); }, 5s));
  EXPECT_EQ(events.payloads().back(),
            "{\"worker_id\":\"front-w1\",\"data_host\":\"127.0.0.1\",\"slots\":4,\"http_port\":0}");
  EXPECT_EQ(gauge("rivul_coordinator_workers_registered"), workers + 1);

  // A version-2 worker's heartbeat is acknowledged with its sequence, also
  // one that carries none.
  ASSERT_TRUE(peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-w1", 41}));
  auto hb = peer.expect(MessageKind::HeartbeatAck, decode_heartbeat_ack);
  ASSERT_TRUE(hb);
  EXPECT_EQ(*hb, (HeartbeatAckMsg{"front-w1", 41, 0}));
  // A hand-built body: a four-byte big-endian length of 8, then the eight characters of front-w1,
  // and no sequence after them. The missing field reads as 0, which the ack then repeats.
  std::vector<std::byte> no_sequence{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{8}};
  for (char c : std::string("front-w1")) no_sequence.push_back(static_cast<std::byte>(c));
  ASSERT_TRUE(peer.send_kind(3, no_sequence));
  hb = peer.expect(MessageKind::HeartbeatAck, decode_heartbeat_ack);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->sequence, 0u);
  coordinator.stop();
}

TEST(CoordinatorFrontDoorTest, APeerWithoutAValidProofGetsNoSession) {
  Registrations events;
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);

  // Kept in a variable so that the same nonce, time and proof can be sent twice. The first use
  // below must succeed, otherwise the later refusal would say nothing about replay.
  const RegisterMsg replayed = make_register("front-replayed", kToken);
  {
    ControlPeer first(port);
    const auto ack = register_over(first, replayed);
    ASSERT_TRUE(ack && ack->accepted);
  }
  // An empty token gives a Register without a proof, unlike front-stale, which carries all the
  // authentication fields but filled in by hand.
  RegisterMsg unsigned_reg = make_register("front-unsigned", "");
  RegisterMsg wrong = make_register("front-wrong", "not the token");
  RegisterMsg tampered = make_register("front-tampered", kToken);
  tampered.slots = 64;  // the proof covered 4
  RegisterMsg stale = make_register("front-stale", "");
  // 400 seconds in the past, so this frame has an old time as well as a proof that no token
  // produced.
  stale.auth_time = unix_seconds_now() - 400;
  stale.auth_nonce = std::string(16, 'n');
  stale.auth_proof = std::string(32, 'p');

  struct Case {
    const char* name;
    RegisterMsg reg;
  };
  const Case cases[] = {{"no proof", unsigned_reg},
                        {"proof under another token", wrong},
                        {"field changed after signing", tampered},
                        {"a replayed frame", replayed},
                        {"a made-up proof", stale}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, because every refusal adds exactly one.
    const std::uint64_t failures = counter("rivul_coordinator_handshake_failures_total");
    ControlPeer peer(port);
    const auto ack = register_over(peer, c.reg);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->accepted);
    EXPECT_FALSE(ack->retryable);
    // All five cases get the same text, so the reply does not tell which check failed.
    EXPECT_EQ(ack->reason, "authentication failed");
    // A peer that did not prove the token gets no proof in return. Compare the refusals in the
    // later tests, where the peer did prove it and the ack carries one.
    EXPECT_TRUE(ack->auth_proof.empty());
    EXPECT_TRUE(peer.closed_without_reply());
    // Read once and without polling, after the close was seen: the failure has to be counted
    // before the connection is closed.
    EXPECT_EQ(counter("rivul_coordinator_handshake_failures_total"), failures + 1);
  }
  // front-replayed is left out because its first registration was accepted and did publish an
  // event.
  for (const char* id : {"front-unsigned", "front-wrong", "front-tampered", "front-stale"}) EXPECT_FALSE(events.saw(id));

  // A client proves the token the same way.
  {
    ControlPeer client(port);
    ASSERT_TRUE(client.send(MessageKind::ClientHello, make_client_hello("not the token")));
    const auto refusal = client.expect(MessageKind::SubmitJobAck, decode_submit_job_ack);
    ASSERT_TRUE(refusal);
    // There is no separate answer to a hello, so a refused client gets a SubmitJobAck with job id
    // 0 and the reason in its error field.
    EXPECT_EQ(*refusal, (SubmitJobAckMsg{0, false, "authentication failed", {}, "", "", "", ""}));
    EXPECT_TRUE(client.closed_without_reply());
  }
  {
    ControlPeer client(port);
    ASSERT_TRUE(client.send(MessageKind::ClientHello, make_client_hello(kToken)));
    std::vector<std::byte> body;
    // timed_out differs from a closed connection: the session is open and merely silent.
    EXPECT_EQ(client.read_frame(body, 300ms), ControlPeer::Read::timed_out) << "an accepted hello gets no reply";
  }
}

TEST(CoordinatorFrontDoorTest, RefusalsAtTheFirstFrame) {
  Coordinator::Config config = token_config();
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();

  {  // Protocol ranges that do not overlap.
    const std::uint64_t mismatches = counter("rivul_protocol_mismatches_total");
    ControlPeer peer(port);
    // Version 4 with minimum 4. The coordinator covers 1 to 3, so the highest common version would
    // be 3, below the peer's minimum.
    const RegisterMsg reg = make_register("front-w4", kToken, 4, 4);
    const auto ack = register_over(peer, reg);
    ASSERT_TRUE(ack);
    EXPECT_FALSE(ack->accepted);
    // Sending the same frame again cannot help, since neither side's version range changes.
    EXPECT_FALSE(ack->retryable);
    EXPECT_EQ(ack->reason,
              "worker 'front-w4' speaks protocol v4 (min v4); this build speaks v3 (min v1). This build is older than "
              "the peer supports. Upgrade this node before the rest of the cluster.");
    // This holds only if the token is checked before the versions are compared.
    EXPECT_TRUE(register_ack_proof_holds(*ack, reg.auth_nonce, kToken))
        << "a refusal of a Register that proved the token proves it back";
    EXPECT_EQ(counter("rivul_protocol_mismatches_total"), mismatches + 1);
  }
  {  // A first frame longer than 64 KiB is not read.
    ControlPeer peer(port);
    // The prefix 0x00010001 announces 65537 bytes, one more than 64 KiB. No body follows, so the
    // coordinator has to decide from the length alone.
    ASSERT_TRUE(peer.send_raw({std::byte{0}, std::byte{1}, std::byte{0}, std::byte{1}}));
    EXPECT_TRUE(peer.closed_without_reply());
  }
  {  // The proof comes first: a submission cannot open a connection.
    ControlPeer peer(port);
    SubmitJobMsg submit;
    submit.graph_json = "{}";
    ASSERT_TRUE(peer.send(MessageKind::SubmitJob, submit));
    EXPECT_TRUE(peer.closed_without_reply());
  }
  {  // An empty first frame does not decode.
    ControlPeer peer(port);
    // A length of zero leaves not even a byte for the frame's kind, hence the truncated payload in
    // the log.
    ASSERT_TRUE(peer.send_raw({std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}));
    EXPECT_TRUE(peer.closed_without_reply());
  }
  // This line belongs to the last of the blocks above. Waiting for it first means the loop below
  // inspects a log that already holds something.
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.accept",
                      "dropping a connection whose first frame did not decode: MessageReader: truncated payload");
      },
      5s));
  // Neither the oversized frame nor the submission left a line.
  for (const auto& line : lines_since(since, "coordinator.accept"))
    EXPECT_EQ(line, "dropping a connection whose first frame did not decode: MessageReader: truncated payload");
}

TEST(CoordinatorFrontDoorTest, AWorkerIdThatCouldReachAPathOrForgeALogLineIsRefused) {
  Registrations events;
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();
  struct Case {
    std::string id;
    std::string reason;  // empty: registered
  };
  // The third id has a newline followed by a made-up log line. In the reason the newline shows as
  // an escape and the id is cut after 64 bytes, so the message stays on one line. The id with the
  // NUL is built with an explicit length, since a plain literal would end at that byte. The last
  // two show what is allowed: the full 255 bytes, and spaces, single dots and non-ASCII letters.
  const Case cases[] = {
      {"../../x", "worker id '../../x' is not a valid name: it holds '/'"},
      {"w..1", "worker id 'w..1' is not a valid name: it holds '..'"},
      {"w1\n[2026-01-01T00:00:00.000] [coordinator.register] [info] worker=ghost",
       "worker id 'w1\\n[2026-01-01T00:00:00.000] [coordinator.register] [info] worke...' is not a valid "
       "name: it holds a control byte"},
      {std::string("w\0", 2), "worker id 'w\\x00' is not a valid name: it holds a NUL byte"},
      {"w\x7f", "worker id 'w\\x7f' is not a valid name: it holds a control byte"},
      // Longer ids do not decode: a Register field holds at most 255 bytes.
      {std::string(255, 'w'), ""},
      {"w.1 (\xc3\xa9)", ""},
  };
  for (const Case& c : cases) {
    // The reason serves as the trace, so the raw control bytes of an id stay out of the test
    // output.
    SCOPED_TRACE(c.reason);
    ControlPeer peer(port);
    const RegisterMsg reg = make_register(c.id, kToken);
    const auto ack = register_over(peer, reg);
    ASSERT_TRUE(ack);
    // The empty reason doubles as the mark of an accepted id, so both fields of the ack are
    // checked from one value.
    EXPECT_EQ(ack->accepted, c.reason.empty());
    EXPECT_EQ(ack->reason, c.reason);
    EXPECT_FALSE(ack->retryable);
    // Holds for refused ids too: the name is judged only after the token was proved.
    EXPECT_TRUE(register_ack_proof_holds(*ack, reg.auth_nonce, kToken));
    if (c.reason.empty()) {
      EXPECT_TRUE(wait_until([&] { return events.saw(c.id); }, 5s));
    } else {
      EXPECT_TRUE(peer.closed_without_reply());
      // Checked without polling, so the refusal must be logged before the connection is closed.
      EXPECT_TRUE(logged(since, "coordinator.register", "refusing registration: " + c.reason));
      EXPECT_FALSE(events.saw(c.id));
    }
  }
  coordinator.stop();
}

TEST(CoordinatorFrontDoorTest, AFullReplayWindowRefusesHandshakesAsRetryableAndCountsThem) {
  Coordinator::Config config = token_config();
  // Two admitted handshakes fill the window: the worker and the client that follow take one entry
  // each.
  config.max_handshake_nonces = 2;
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  const std::uint64_t full = counter("rivul_coordinator_replay_window_full_total");

  ControlPeer worker(port);
  ASSERT_TRUE(register_over(worker, make_register("window-w1", kToken)));
  ControlPeer client(port);
  ASSERT_TRUE(client.send(MessageKind::ClientHello, make_client_hello(kToken)));
  // An accepted hello gets no reply of its own, so without this request the late client could
  // overtake it and take the second entry itself.
  ASSERT_TRUE(client.send_kind(7));  // the session answers once the hello was admitted
  ASSERT_TRUE(client.expect(MessageKind::ListJobsAck, decode_list_jobs_ack));

  ControlPeer late_client(port);
  ASSERT_TRUE(late_client.send(MessageKind::ClientHello, make_client_hello(kToken)));
  const auto client_refusal = late_client.expect(MessageKind::SubmitJobAck, decode_submit_job_ack);
  ASSERT_TRUE(client_refusal);
  EXPECT_EQ(*client_refusal, (SubmitJobAckMsg{0, false, "too many handshakes in the replay window", {}, "", "", "", ""}));
  EXPECT_TRUE(late_client.closed_without_reply());

  ControlPeer late_worker(port);
  const RegisterMsg reg = make_register("window-w2", kToken);
  const auto refusal = register_over(late_worker, reg);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->accepted);
  // Retryable, unlike a failed proof: the worker did nothing wrong and only has to come back when
  // there is room. It needs the proof checked below to know that the answer comes from a holder of
  // the token.
  EXPECT_TRUE(refusal->retryable);
  EXPECT_EQ(refusal->reason, "too many handshakes in the replay window");
  EXPECT_TRUE(register_ack_proof_holds(*refusal, reg.auth_nonce, kToken));
  // One for the late client and one for the late worker; both kinds of handshake share the window
  // and the counter.
  EXPECT_EQ(counter("rivul_coordinator_replay_window_full_total"), full + 2);

  // A frame without the proof is refused for that, not for room.
  ControlPeer stranger(port);
  const auto unproven = register_over(stranger, make_register("window-w3", "not the token"));
  ASSERT_TRUE(unproven);
  EXPECT_EQ(unproven->reason, "authentication failed");
  // Unchanged, since the proof is checked before the room. Peers without the token can neither use
  // up the window nor raise this count.
  EXPECT_EQ(counter("rivul_coordinator_replay_window_full_total"), full + 2);
  coordinator.stop();
}

TEST(CoordinatorFrontDoorTest, ClientSessionsEndOnAnUnhandledKind) {
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();
  const std::uint64_t malformed = counter("rivul_malformed_frames_total");
  ControlPeer client(port);
  ASSERT_TRUE(client.send(MessageKind::ClientHello, make_client_hello(kToken)));
  // For a client an unknown kind ends the session. A worker session only skips it, as
  // WorkerSessionsSkipUnknownKindsAndDropWrongHeartbeats shows.
  ASSERT_TRUE(client.send_kind(99));
  EXPECT_TRUE(client.closed_without_reply());
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.client",
                      "dropping a client that sent an unhandled frame kind 99. A job this client was waiting on "
                      "continues; it just loses the JobCompleted push.");
      },
      5s));
  // Read once after the log line was seen, so the count has to go up before the line is written.
  EXPECT_EQ(counter("rivul_malformed_frames_total"), malformed + 1);

  // The first connection is gone, so the empty frame needs a new client. Its hello is valid, which
  // makes this a failure inside a session and not at the first frame: the line appears under
  // coordinator.client, not coordinator.accept.
  ControlPeer empty(port);
  ASSERT_TRUE(empty.send(MessageKind::ClientHello, make_client_hello(kToken)));
  ASSERT_TRUE(empty.send_raw({std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}));
  EXPECT_TRUE(empty.closed_without_reply());
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.client",
                      "dropping a client whose frame did not decode: MessageReader: truncated payload");
      },
      5s));
}

TEST(CoordinatorFrontDoorTest, ClientsBeyondTheLimitAreRefusedUntilOneEnds) {
  Coordinator::Config config = token_config();
  // One client is enough to fill the limit, so the second of two hellos has to be refused.
  config.max_client_connections = 1;
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  const std::uint64_t refused = counter("rivul_client_connections_refused_total");
  // Two hellos race; whichever is handled second is refused.
  std::unique_ptr<ControlPeer> clients[2] = {std::make_unique<ControlPeer>(port), std::make_unique<ControlPeer>(port)};
  for (auto& c : clients) ASSERT_TRUE(c->send(MessageKind::ClientHello, make_client_hello(kToken)));
  std::unique_ptr<ControlPeer> admitted;
  int refusals = 0;
  for (auto& c : clients) {
    std::vector<std::byte> body;
    // An admitted hello is not answered, so silence for a second marks the winner and a frame
    // marks the refused one. Which of the two wins is left open.
    if (c->read_frame(body, 1s) != ControlPeer::Read::frame) {
      // The moved-from entry is null afterwards; continue keeps the rest of the loop from using
      // it.
      admitted = std::move(c);
      continue;
    }
    ++refusals;
    // Decoded by hand because read_frame has already taken the frame off the socket, so expect
    // could no longer see it.
    MessageReader reader(std::move(body), 1);
    const SubmitJobAckMsg refusal = decode_submit_job_ack(reader);
    EXPECT_FALSE(refusal.accepted);
    EXPECT_EQ(refusal.error, "coordinator is at its client-connection limit (1); retry, or raise max_client_connections");
    EXPECT_TRUE(c->closed_without_reply());
  }
  // Exactly one refusal also means exactly one connection was moved to admitted, which the lines
  // below rely on.
  ASSERT_EQ(refusals, 1);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(counter("rivul_client_connections_refused_total"), refused + 1);
  admitted.reset();  // its session ends; the next hello reaps it
  // Every attempt is a new connection, since a refused one is closed for good. A refusal arrives
  // as a frame and leads to another try; only silence, meaning admitted, ends the wait.
  EXPECT_TRUE(wait_until(
      [&] {
        ControlPeer next(port);
        next.send(MessageKind::ClientHello, make_client_hello(kToken));
        std::vector<std::byte> body;
        return next.read_frame(body, 200ms) == ControlPeer::Read::timed_out;
      },
      5s));
}

TEST(CoordinatorFrontDoorTest, WorkerSessionsSkipUnknownKindsAndDropWrongHeartbeats) {
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();
  ControlPeer peer(port);
  ASSERT_TRUE(register_over(peer, make_register("front-kinds", kToken)));

  const std::uint64_t unknown = counter("rivul_unknown_control_frames_total");
  ASSERT_TRUE(peer.send_kind(99));
  // A Register inside a running session is not handled again. It counts as an unrecognised frame
  // of kind 1, so together with kind 99 the counter rises by two.
  ASSERT_TRUE(peer.send(MessageKind::Register, make_register("front-kinds", kToken)));
  // Sent behind both unknown frames on the same connection, so its answer shows that the session
  // got past them.
  ASSERT_TRUE(peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-kinds", 7}));
  const auto ack = peer.expect(MessageKind::HeartbeatAck, decode_heartbeat_ack);
  ASSERT_TRUE(ack) << "the session goes on";
  EXPECT_EQ(ack->sequence, 7u);
  EXPECT_TRUE(wait_until([&] { return counter("rivul_unknown_control_frames_total") >= unknown + 2; }, 5s));
  // The count goes up before the line is logged.
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.protocol",
                      "dropping an unrecognised control frame (kind 99): this build cannot handle it, so whatever the "
                      "peer expected of it will not happen") &&
               logged(since, "coordinator.protocol",
                      "dropping an unrecognised control frame (kind 1): this build cannot handle it, so whatever the "
                      "peer expected of it will not happen");
      },
      5s));

  // The heartbeat itself decodes, but its id is not the one this session registered. That is
  // treated like a malformed frame and ends the session, so one worker cannot keep another looking
  // alive.
  ASSERT_TRUE(peer.send(MessageKind::Heartbeat, HeartbeatMsg{"someone-else", 8}));
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.worker",
                      "dropping worker 'front-kinds': frame did not decode: Heartbeat names worker 'someone-else', but "
                      "this session belongs to 'front-kinds'");
      },
      5s));
  // The send can still succeed after the coordinator has closed its end, because the bytes only
  // have to reach the local socket buffer. The missing answer is what shows the drop.
  ASSERT_TRUE(peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-kinds", 9}));
  std::vector<std::byte> body;
  // A closed connection and a timeout both pass; only a frame would mean that the session lives
  // on.
  EXPECT_NE(peer.read_frame(body, 300ms), ControlPeer::Read::frame) << "a dropped session answers nothing more";
}

TEST(CoordinatorFrontDoorTest, AnEmptyQueuedFrameDropsTheWorker) {
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();
  const std::uint64_t malformed = counter("rivul_malformed_frames_total");
  ControlPeer peer(port);
  ASSERT_TRUE(register_over(peer, make_register("front-empty", kToken)));
  // The same zero length that was refused as a first frame, now after registration. Here it is
  // logged under coordinator.worker, with the worker's name, and counted as malformed.
  ASSERT_TRUE(peer.send_raw({std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}}));
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.worker",
                      "dropping worker 'front-empty': frame did not decode: MessageReader: truncated payload");
      },
      5s));
  // Safe to read without polling only as long as the count goes up before the line awaited above
  // is logged.
  EXPECT_EQ(counter("rivul_malformed_frames_total"), malformed + 1);
}

TEST(CoordinatorFrontDoorTest, WorkersBeyondTheLimitAreRefusedAsRetryable) {
  Coordinator::Config config = token_config();
  config.max_worker_connections = 1;
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  ControlPeer first(port);
  ASSERT_TRUE(register_over(first, make_register("limit-w1", kToken)));
  // The first worker's connection stays open during the whole test, so the limit of one is really
  // used up.
  ControlPeer second(port);
  const RegisterMsg reg = make_register("limit-w2", kToken);
  const auto refusal = register_over(second, reg);
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->accepted);
  // The limit may have room again later, so the worker is told to retry, and the ack proves the
  // token so that it can rely on that.
  EXPECT_TRUE(refusal->retryable);
  EXPECT_TRUE(register_ack_proof_holds(*refusal, reg.auth_nonce, kToken));
  EXPECT_EQ(refusal->reason,
            "coordinator is at its worker-connection limit (1 already connected); refusing 'limit-w2'. Refusing is "
            "deliberate - admitting would spawn three threads (a reader, a dispatcher and a writer) the coordinator "
            "cannot account for. Raise max_worker_connections if the cluster genuinely is this large.");
  // The limit counts workers, not connections. limit-w1 is still connected here, and its second
  // registration takes over its own place instead of asking for a new one.
  ControlPeer again(port);
  const auto ack = register_over(again, make_register("limit-w1", kToken));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted) << "a registered worker may always register again";
}

TEST(CoordinatorFrontDoorTest, TheSixtyFifthPendingConnectionFromOneAddressEvictsTheOldest) {
  Coordinator coordinator(token_config());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();
  std::vector<std::unique_ptr<ControlPeer>> waiting;
  // None of them sends a frame, so all 64 stay pending. They all come over loopback, hence from
  // one address, and are opened in order, so front() is the oldest.
  for (int i = 0; i < 64; ++i) waiting.push_back(std::make_unique<ControlPeer>(port));
  ControlPeer newcomer(port);
  EXPECT_TRUE(waiting.front()->closed_without_reply()) << "the oldest is evicted";
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.accept",
                      "dropping a connection before its first frame: evicted to admit a newer connection "
                      "(max_pending_connections=64)");
      },
      5s));
  // The newcomer is admitted: its first frame is answered.
  ASSERT_TRUE(newcomer.send(MessageKind::ClientHello, make_client_hello("wrong")));
  // The token is wrong on purpose: any answer, even a refusal, shows that the coordinator read the
  // newcomer's first frame.
  EXPECT_TRUE(newcomer.expect(MessageKind::SubmitJobAck, decode_submit_job_ack));
  std::vector<std::byte> body;
  // The second oldest is the next candidate. A timeout, not a close, shows that it is still
  // waiting.
  EXPECT_EQ(waiting[1]->read_frame(body, 100ms), ControlPeer::Read::timed_out) << "only one gave way";
}

TEST(CoordinatorFrontDoorTest, ReRegisteringReplacesTheSessionAndAbortsItsOutbox) {
  // Declared before the coordinator so that it outlives it: the connections made by its factory
  // are used until the coordinator is destroyed.
  testing::HeldConnections held;
  Coordinator::Config config = token_config();
  Coordinator coordinator(config);
  // Set before start, so that the very first connection already goes through the held factory and
  // can be found as valve 0.
  coordinator.set_accept_factory(held.factory());
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();

  Registrations events;
  ControlPeer old_peer(port);
  ASSERT_TRUE(register_over(old_peer, make_register("front-again", kToken)));
  // The gauges move before the event is published.
  ASSERT_TRUE(wait_until([&] { return events.saw("front-again"); }, 5s));
  // Taken while the worker is already registered, so the replacement below must leave it
  // unchanged.
  const std::int64_t workers = gauge("rivul_coordinator_workers_registered");
  auto valve = held.valve(0);
  ASSERT_TRUE(valve);
  // From here on writes to the old connection block, while reading from it goes on. That lets
  // answers pile up without the session ending.
  testing::HeldConnections::hold(*valve, true);
  // The first answer blocks its writer; the second waits in the outbox. The
  // unknown kind behind them shows the reader has handled both heartbeats.
  ASSERT_TRUE(old_peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-again", 1}));
  // Waiting for the blocked write before sending the next heartbeat fixes the state: one answer is
  // held by the writer and the other can only be queued.
  ASSERT_TRUE(wait_until([&] { return testing::HeldConnections::blocked(*valve) == 1; }, 5s));
  ASSERT_TRUE(old_peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-again", 2}));
  ASSERT_TRUE(old_peer.send_kind(98));
  ASSERT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.protocol",
                      "dropping an unrecognised control frame (kind 98): this build cannot handle it, so whatever "
                      "the peer expected of it will not happen");
      },
      5s));

  ControlPeer new_peer(port);
  const auto ack = register_over(new_peer, make_register("front-again", kToken));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted);
  // One event for each registration, so a replacement is announced like a new worker even though
  // the gauge does not move.
  EXPECT_TRUE(wait_until([&] { return events.payloads().size() == 2; }, 5s));
  EXPECT_EQ(gauge("rivul_coordinator_workers_registered"), workers) << "a replacement is no new worker";
  // The two discarded frames are the answer stuck in the write and the one still queued. The old
  // writer is aborted and not flushed, otherwise the blocked connection would hold up its
  // replacement.
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.outbox",
                      "worker 'front-again': stopped sending (aborted), 2 frames discarded: replaced by a new session "
                      "of the same worker");
      },
      5s));
  EXPECT_TRUE(wait_until(
      [&] { return logged(since, "coordinator.register", "worker=front-again re-registered; previous session retired"); },
      5s));
  EXPECT_TRUE(old_peer.closed_without_reply());
  // Sequence 1 was used in the old session as well; the new one answers it without regard to that.
  ASSERT_TRUE(new_peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-again", 1}));
  EXPECT_TRUE(new_peer.expect(MessageKind::HeartbeatAck, decode_heartbeat_ack));
}

TEST(CoordinatorFrontDoorTest, AFirstFrameThatTricklesPastItsDeadlineIsCutOff) {
  Coordinator::Config config = token_config();
  config.heartbeat_timeout = 200ms;
  // The connection is still cut off with 0 here, so 0 does not mean that there is no deadline.
  config.admission_deadline = 0ms;
  Coordinator coordinator(config);
  const std::uint16_t port = coordinator.start(0);
  const std::int64_t since = wall_ms();
  ControlPeer peer(port);
  // The prefix 0x00000100 announces a frame of 256 bytes.
  ASSERT_TRUE(peer.send_raw({std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0}}));
  // Each byte arrives well within the receive timeout; the whole frame never does.
  bool closed = false;
  // At most 100 of the 256 bytes are sent, so the frame can never complete and only the deadline
  // can end the connection. With 50 ms a round the loop gives up after about five seconds.
  for (int i = 0; i < 100 && !closed; ++i) {
    // Either sign will do: a failed send, or a close seen while waiting. The 50 ms wait also
    // spaces the bytes out, well below the 200 ms timeout.
    closed = !peer.send_raw({std::byte{1}}) || peer.closed_without_reply(50ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.accept",
                      "dropping a connection before its first frame: not admitted within its admission deadline");
      },
      5s));
}

// Silence loses a worker only where the coordinator is told to judge it:
// a coordinator whose worker shares its process keeps a silent session,
// which still answers when the worker speaks again.
TEST(CoordinatorFrontDoorTest, ASilentWorkerIsLostOnlyWhereSilenceIsJudged) {
  Coordinator::Config keeps = token_config();
  keeps.heartbeat_timeout = 200ms;
  // The only setting about judging silence that differs; both coordinators have the same 200 ms
  // heartbeat timeout.
  keeps.expire_silent_workers = false;
  keeps.outbound_stall_timeout = 0ms;
  Coordinator::Config judges = token_config();
  judges.heartbeat_timeout = 200ms;
  Coordinator keeping(keeps);
  Coordinator judging(judges);
  const std::uint16_t keeping_port = keeping.start(0);
  const std::uint16_t judging_port = judging.start(0);
  // The kept one registers first: it is the longer silent.
  ControlPeer kept(keeping_port);
  ASSERT_TRUE(register_over(kept, make_register("silent-kept", kToken)));
  ControlPeer dropped(judging_port);
  ASSERT_TRUE(register_over(dropped, make_register("silent-lost", kToken)));
  // Waiting for the loss on the judging side replaces a fixed sleep. The kept worker has been
  // silent for even longer by then, so its empty list below is not just a matter of being early.
  ASSERT_TRUE(wait_until([&] { return !judging.lost_workers().empty(); }, 10s));
  EXPECT_EQ(judging.lost_workers(), std::vector<std::string>{"silent-lost"});
  EXPECT_TRUE(keeping.lost_workers().empty());
  // An empty list of lost workers could still hide a dead connection; the answered heartbeat shows
  // that the session itself survived.
  ASSERT_TRUE(kept.send(MessageKind::Heartbeat, HeartbeatMsg{"silent-kept", 1}));
  EXPECT_TRUE(kept.expect(MessageKind::HeartbeatAck, decode_heartbeat_ack));
}

// Linux lists every thread of the process as a directory entry in /proc/self/task. Names starting
// with a dot are the directory's own entries and are not counted. If the directory cannot be
// opened the result is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(CoordinatorFrontDoorTest, StopEndsEverythingWithinTwoFlushDeadlines) {
  log::info("test", "threads of the logging service start before the count");
  // Taken before the coordinator exists, so any thread above this number at the end was left
  // behind by it.
  const std::size_t threads_before = thread_count();
  Coordinator::Config config = token_config();
  config.stop_flush_deadline = 400ms;
  // Held by pointer so that the test can destroy it in the middle and count threads afterwards.
  auto coordinator = std::make_unique<Coordinator>(config);
  // Small send buffers on the coordinator's side, so that a peer that stops
  // reading blocks the writer soon.
  coordinator->set_accept_factory([](const Coordinator::AcceptRequest& request) {
    // The option is set on the accepted socket before the default factory wraps it, so it is in
    // force from the first write.
    const int small = 4096;
    ::setsockopt(request.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    return Coordinator::default_accept_factory(request);
  });
  const std::uint16_t port = coordinator->start(0);
  const std::int64_t since = wall_ms();

  ControlPeer stalled(port, 4096);  // a worker that stopped reading
  ASSERT_TRUE(register_over(stalled, make_register("stop-stalled", kToken)));
  // The answers are never read. At about 37 bytes each they come to some 110 KB, far more than the
  // reduced buffers hold, so the writer is sure to block.
  for (std::uint64_t s = 1; s <= 3000; ++s)
    ASSERT_TRUE(stalled.send(MessageKind::Heartbeat, HeartbeatMsg{"stop-stalled", s}));
  // Behind the heartbeats: once this is handled, all 3000 answers (110 KB)
  // were posted against a few KB of socket buffers.
  ASSERT_TRUE(stalled.send_kind(97));
  ASSERT_TRUE(wait_until(
      [&] {
        return logged(since, "coordinator.protocol",
                      "dropping an unrecognised control frame (kind 97): this build cannot handle it, so whatever "
                      "the peer expected of it will not happen");
      },
      10s));
  ControlPeer live(port);  // a worker session
  ASSERT_TRUE(register_over(live, make_register("stop-live", kToken)));
  ControlPeer client(port);  // a client session
  ASSERT_TRUE(client.send(MessageKind::ClientHello, make_client_hello(kToken)));
  ControlPeer pending(port);  // an admission waiting for its first frame
  ControlPeer half(port);     // one that sent half a frame
  // The prefix announces nine bytes and only one follows, so this admission is in the middle of a
  // read when stop is called.
  ASSERT_TRUE(half.send_raw({std::byte{0}, std::byte{0}, std::byte{0}, std::byte{9}, std::byte{1}}));
  // Makes sure that stop meets running sessions and not connections still being set up. Two worker
  // sessions alone account for six of the nine, with a reader, a dispatcher and a writer each.
  ASSERT_TRUE(wait_until([&] { return thread_count() >= threads_before + 9; }, 5s));

  const auto started = std::chrono::steady_clock::now();
  coordinator->stop();
  const auto took = std::chrono::steady_clock::now() - started;
  // The limit is 2 * 400 ms = 800 ms for everything together. Five connections are open, so
  // waiting a full flush deadline for each in turn would not fit.
  EXPECT_LT(took, 2 * config.stop_flush_deadline);
  EXPECT_TRUE(wait_until(
      [&] {
        // Only the start of the line is compared, because the number of discarded frames that
        // follows depends on how much the sockets took before they filled up.
        for (const auto& line : lines_since(since, "coordinator.outbox"))
          if (line.rfind("worker 'stop-stalled': stopped sending (flush_deadline), ", 0) == 0) return true;
        return false;
      },
      1s));
  coordinator->stop();  // harmless
  coordinator.reset();
  // Exact equality: every thread of the coordinator has to be joined by now, not merely told to
  // end.
  EXPECT_EQ(thread_count(), threads_before);
  // This peer still has unread answers in its buffers, so frames may come before the close. The
  // other four must see the close with no frame before it.
  EXPECT_TRUE(stalled.closed_after_frames(2s));
  for (ControlPeer* p : {&live, &client, &pending, &half}) EXPECT_TRUE(p->closed_without_reply(2s));
}

TEST(CoordinatorFrontDoorTest, StartRefusesWhatItCannotListenOnSafely) {
  struct Case {
    const char* host;
    const char* token;
    const char* error;
  };
  const Case cases[] = {
      {"0.0.0.0", "",
       "Coordinator::start: listen_host '0.0.0.0' is not a loopback address and no cluster_token is set; set "
       "cluster_token so that workers and clients must prove they hold it, or listen on 127.0.0.1"},
      {"not a host", "", "Coordinator::start: listen failed"},
      {"127.0.0.1", "", "<no error>"},
      {"0.0.0.0", "t", "<no error>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Coordinator::Config config;
    config.listen_host = c.host;
    config.cluster_token = c.token;
    Coordinator coordinator(config);
    // error_of yields <no error> when nothing was thrown, so successful starts fit in the same
    // table. Each coordinator lives for one round only.
    EXPECT_EQ(testing::error_of([&] { coordinator.start(0); }), c.error);
  }
  Coordinator defaults;
  // The host is filled in by start, so reading it earlier gives an empty string and not the
  // default address.
  EXPECT_EQ(defaults.advertised_host(), "") << "until start";
  defaults.start(0);
  EXPECT_EQ(defaults.advertised_host(), "127.0.0.1");
}

TEST(CoordinatorFrontDoorTest, WithoutATokenLoopbackPeersNeedNoProof) {
  Coordinator coordinator;
  const std::uint16_t port = coordinator.start(0);
  ControlPeer peer(port);
  // The empty token leaves the proof out, and the two zeros are the version and the minimum
  // version.
  const auto ack = register_over(peer, make_register("front-open", "", 0, 0));
  ASSERT_TRUE(ack);
  EXPECT_TRUE(ack->accepted) << "version 0 reads as version 1";
  // With no token there is nothing to prove, so an accepted ack carries an empty proof here.
  EXPECT_TRUE(ack->auth_proof.empty());
  ASSERT_TRUE(peer.send(MessageKind::Heartbeat, HeartbeatMsg{"front-open", 3}));
  std::vector<std::byte> body;
  // The version-2 worker in the first test did get an ack for its heartbeat. An older worker must
  // not be sent one, so the coordinator has to remember the version from the Register.
  EXPECT_EQ(peer.read_frame(body, 300ms), ControlPeer::Read::timed_out) << "a version-1 worker gets no answer";
}

TEST(JsQuoteTest, EscapesControlBytesAndLeavesTheRest) {
  EXPECT_EQ(js_quote("a\t\x01\"\\\n\r\x7f\xc3\xa9"), "\"a\\t\\u0001\\\"\\\\\\n\\r\x7f\xc3\xa9\"");
}

}  // namespace
}  // namespace rivul::cluster
