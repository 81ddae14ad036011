// A worker against a scripted coordinator: registration outcomes, what the
// Register carries, and the control session once registered (epoch fence,
// dispatch of kinds, heartbeats and the lease, the ways the session ends).

#include <dirent.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/control_peer.h"
#include "common/error_of.h"
#include "common/log_lines.h"
#include "common/scoped_env.h"
#include "common/scripted_coordinator.h"
#include "common/wait.h"
#include "metrics/metrics_registry.h"
#include "worker/worker.h"

namespace rivul::cluster {
namespace {

using namespace std::chrono_literals;
using testing::ControlPeer;
using testing::ScriptedCoordinator;
using testing::wait_until;

// Shared by both ends in the tokened tests: quiet_config gives it to the worker and accepted_ack
// or sign_register_ack signs the answer with it. The tests also search the proof and the log for
// this text, so it must stay distinctive enough not to turn up there by chance.
constexpr char kToken[] = "worker test token";

// The registry is global to the process, so other tests in this binary move the same counters.
// Callers read the value first and compare the difference, never the absolute number.
std::uint64_t counter(const char* name) { return MetricsRegistry::global().counter(name).value(); }

// The kernel lists one directory per thread of this process here. Names that start with a dot ("."
// and "..") are not threads and are skipped. If the directory cannot be opened the result is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    ::closedir(d);
  }
  return n;
}

// A joined thread can stay listed in /proc/self/task for a moment after its
// join returns, so the count is read again until it settles.
std::size_t thread_count_settled_at(std::size_t expected) {
  // Gives up after two seconds and returns the last count read, equal or not, so a thread that
  // really was left behind shows up as a wrong number in the caller's EXPECT_EQ instead of a hang.
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::size_t n = thread_count();
  while (n != expected && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    n = thread_count();
  }
  return n;
}

// Builds a frame by hand so that the body can be one that does not decode. The layout is a
// four-byte length, one kind byte, then the body. The length counts the kind byte but not itself:
// a body of 2 bytes gives length 3 and a frame of 7 bytes.
std::vector<std::byte> frame_of_body(std::uint8_t kind, const std::vector<std::byte>& body) {
  std::vector<std::byte> frame(4);
  const auto len = static_cast<std::uint32_t>(body.size() + 1);
  // Most significant byte first: the shifts are 24, 16, 8 and 0, and the cast keeps the low eight
  // bits of each.
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::byte>(len >> (24 - 8 * i));
  frame.push_back(static_cast<std::byte>(kind));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// The proof is made over the nonce of the Register being answered, so the ack has to be built once
// that Register has arrived. An empty token leaves the ack without a proof.
std::vector<std::byte> accepted_ack(const RegisterMsg& reg, std::uint64_t epoch, const std::string& token) {
  RegisterAckMsg ack;
  ack.accepted = true;
  ack.epoch = epoch;
  if (!token.empty()) sign_register_ack(ack, reg.auth_nonce, token);
  return encode_frame(MessageKind::RegisterAck, ack);
}

// What the scripted coordinator answers to a Register: a whole frame, or
// nothing (it closes the connection).
using Answer = std::function<std::optional<std::vector<std::byte>>(const RegisterMsg&)>;

// The outcome of one call of connect(). peer is null when nobody connected in time or when the
// answer was to close. reg keeps its default values if no Register was received.
struct Attempt {
  std::unique_ptr<ControlPeer> peer;  // the coordinator's end, when a connection arrived
  RegisterMsg reg;
  std::string error;  // empty when the worker registered
  bool permanent = false;
};

// Plays both sides of one registration. connect_to_coordinator blocks until it has an answer, so
// the coordinator's side runs on a thread of its own while the worker connects on this one.
Attempt connect(Worker& worker, ScriptedCoordinator& coordinator, const Answer& answer) {
  Attempt a;
  std::thread script([&] {
    a.peer = coordinator.accept(20s);
    if (!a.peer) return;
    const auto reg = a.peer->expect(MessageKind::Register, decode_register);
    if (!reg) return;
    a.reg = *reg;
    // The frame goes out raw, so an answer may be malformed or of another kind. With no frame,
    // dropping the peer closes the connection, which the worker sees as an end before the ack.
    if (const auto frame = answer(*reg)) {
      a.peer->send_raw(*frame);
    } else {
      a.peer.reset();
    }
  });
  try {
    worker.connect_to_coordinator("127.0.0.1", coordinator.port());
  } catch (const WorkerConnectionError& e) {
    a.error = e.what();
    a.permanent = e.permanent;
  }
  // The thread writes a.peer and a.reg through a reference to the local variable, so it must be
  // finished before the result is read or returned.
  script.join();
  return a;
}

// Base settings for the tests here, which override what they need. The slots and the port are
// compared with what the Register carries, so changing them here means changing those expectations
// too.
Worker::Config quiet_config(const std::string& token = "") {
  Worker::Config config;
  config.heartbeat_interval = 0ms;  // no heartbeats unless a test asks for them
  config.coordinator_heartbeat_timeout = 3000ms;
  config.slots = 3;
  config.http_port = 8081;
  config.cluster_token = token;
  return config;
}

TEST(WorkerRegistrationTest, FailedRegistrationsSayWhyAndWhetherRetryingCanHelpAndStartNoThread) {
  // A refusal, signed over the Register's nonce under `token` when one is given.
  const auto refusal = [](bool retryable, std::string token = "") -> Answer {
    // Captured by value: the returned Answer is called long after refusal() has returned. accepted
    // stays at its default, which is what makes this ack a refusal.
    return [retryable, token](const RegisterMsg& reg) {
      RegisterAckMsg ack;
      ack.reason = "busy";
      ack.retryable = retryable;
      if (!token.empty()) sign_register_ack(ack, reg.auth_nonce, token);
      return encode_frame(MessageKind::RegisterAck, ack);
    };
  };
  // The ack says accepted, so the version range is left as the one reason to fail. versions(4, 4)
  // asks for at least v4 while this worker speaks v3, so no common version exists.
  const auto versions = [](std::uint32_t version, std::uint32_t min) -> Answer {
    return [=](const RegisterMsg&) {
      RegisterAckMsg ack;
      ack.accepted = true;
      ack.protocol_version = version;
      ack.min_protocol_version = min;
      return encode_frame(MessageKind::RegisterAck, ack);
    };
  };
  const std::string unproven = "Worker::connect_to_coordinator: the coordinator did not prove it holds the cluster token";
  struct Case {
    const char* name;
    std::string token;
    Answer answer;
    std::string error;
    bool permanent;
    bool mismatch = false;  // counted as a protocol mismatch
  };
  // Several answers appear twice, with and without a token, to show how the token changes the
  // verdict: an unsigned final refusal is permanent for a worker without a token and worth a retry
  // for one with it. The empty frame is four zero bytes, that is a length of 0 with not even a
  // kind byte behind it.
  const std::vector<Case> cases{
      {"retryable refusal", "", refusal(true), "Worker::connect_to_coordinator: register rejected: busy", false},
      {"refusal", "", refusal(false), "Worker::connect_to_coordinator: register rejected: busy", true},
      {"another first kind", "", [](const RegisterMsg&) { return encode_frame(MessageKind::Deploy, DeployMsg{}); },
       "Worker::connect_to_coordinator: unexpected first message kind 101", true},
      {"empty frame", "", [](const RegisterMsg&) { return std::vector<std::byte>(4); },
       "Worker::connect_to_coordinator: malformed RegisterAck: MessageReader: truncated payload", true},
      {"newer coordinator", "", versions(4, 4),
       "Worker::connect_to_coordinator: coordinator speaks protocol v4 (min v4); this build speaks v3 (min v1). This "
       "build is older than the peer supports. Upgrade this node before the rest of the cluster.",
       true, true},
      {"closed before answering", "", [](const RegisterMsg&) { return std::nullopt; },
       "Worker::connect_to_coordinator: connection closed before ack", false},
      // With a token only an answer that proves it can stop the worker for
      // good: anybody on the coordinator's address could send the others.
      {"accepted without a proof", kToken, [](const RegisterMsg& reg) { return accepted_ack(reg, 0, ""); }, unproven,
       false},
      {"proof under another token", kToken,
       [](const RegisterMsg& reg) { return accepted_ack(reg, 0, "another token"); }, unproven, false},
      {"refusal without a proof", kToken, refusal(false),
       "Worker::connect_to_coordinator: register rejected without a proof of the cluster token: busy", false},
      {"refusal under another token", kToken, refusal(false, "another token"),
       "Worker::connect_to_coordinator: register rejected without a proof of the cluster token: busy", false},
      {"proven refusal", kToken, refusal(false, kToken), "Worker::connect_to_coordinator: register rejected: busy",
       true},
      {"proven retryable refusal", kToken, refusal(true, kToken),
       "Worker::connect_to_coordinator: register rejected: busy", false},
      {"another first kind to a worker with a token", kToken,
       [](const RegisterMsg&) { return encode_frame(MessageKind::Deploy, DeployMsg{}); },
       "Worker::connect_to_coordinator: unexpected first message kind 101", false},
      {"empty frame to a worker with a token", kToken, [](const RegisterMsg&) { return std::vector<std::byte>(4); },
       "Worker::connect_to_coordinator: malformed RegisterAck: MessageReader: truncated payload", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t mismatches = counter("rivul_protocol_mismatches_total");
    // Taken before the worker exists, as the level the process has to return to. connect() starts
    // and joins a thread of its own, which can linger in the listing, so the later reading has to
    // be the settling one.
    const std::size_t threads = thread_count();
    ScriptedCoordinator coordinator;
    Worker worker("w1", "127.0.0.1", quiet_config(c.token));
    const Attempt a = connect(worker, coordinator, c.answer);
    EXPECT_EQ(a.error, c.error);
    EXPECT_EQ(a.permanent, c.permanent);
    EXPECT_EQ(thread_count_settled_at(threads), threads) << "a failed registration starts no thread";
    // Compares the growth during this case alone: one for the version conflict, none for the other
    // failures.
    EXPECT_EQ(counter("rivul_protocol_mismatches_total") - mismatches, c.mismatch ? 1u : 0u);
  }
}

TEST(WorkerRegistrationTest, NoCoordinatorListeningIsATransportFailure) {
  std::uint16_t port = 0;
  {
    // Listening and then closing yields a port number that was just in use and has no listener any
    // more, so the connect is refused instead of waiting for an answer.
    ScriptedCoordinator gone;
    port = gone.port();
  }
  Worker worker("w1", "127.0.0.1", quiet_config());
  try {
    worker.connect_to_coordinator("127.0.0.1", port);
    FAIL() << "connected to nothing";
  } catch (const WorkerConnectionError& e) {
    EXPECT_EQ(std::string(e.what()), "Worker::connect_to_coordinator: connect failed for 127.0.0.1:" + std::to_string(port));
    // A coordinator that is not up yet may come up later, so this failure must leave room for
    // another try.
    EXPECT_FALSE(e.permanent);
  }
}

TEST(WorkerRegistrationTest, AnIdOrHostOverTheRegisterBoundIsRefusedBeforeConnecting) {
  // Each pair breaks the bound in one field and by one byte, so both fields are checked on their
  // own. The message names both sizes: "256 and 1" for the first pair, "1 and 256" for the second.
  for (const auto& [id, host] : std::vector<std::pair<std::string, std::string>>{{std::string(256, 'w'), "h"},
                                                                                 {"w", std::string(256, 'h')}}) {
    ScriptedCoordinator coordinator;
    Worker worker(id, host, quiet_config());
    try {
      worker.connect_to_coordinator("127.0.0.1", coordinator.port());
      FAIL() << "a 256-byte field was accepted";
    } catch (const WorkerConnectionError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Worker::connect_to_coordinator: the worker id and the data host may each be at most 255 bytes (they "
                "are " + std::to_string(id.size()) + " and " + std::to_string(host.size()) + ")");
      EXPECT_TRUE(e.permanent);
    }
    EXPECT_EQ(coordinator.accept(100ms), nullptr) << "nothing was connected";
  }
  ScriptedCoordinator coordinator;
  // The bound is inclusive: 255 bytes in both fields at once still register, and the id arrives at
  // its full length.
  Worker longest(std::string(255, 'w'), std::string(255, 'h'), quiet_config());
  const Attempt a = connect(longest, coordinator, [](const RegisterMsg& reg) { return accepted_ack(reg, 0, ""); });
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.reg.worker_id.size(), 255u);
}

TEST(WorkerRegistrationTest, RegisterAnnouncesItsSlotsAndVersionAndProvesTheToken) {
  struct Case {
    std::optional<std::string> env;
    std::uint32_t announced;
  };
  // The variable can lower the announced version but not take it out of the range 1 to 3. "2"
  // announces 2, while "2x" (not wholly a number), "0", "4" and the empty string all fall back to
  // 3. The minimum stays 1 throughout.
  for (const Case& c : {Case{std::nullopt, 3}, Case{"2", 2}, Case{"1", 1}, Case{"3", 3}, Case{"2x", 3}, Case{"0", 3},
                       Case{"4", 3}, Case{"", 3}}) {
    SCOPED_TRACE(c.env.value_or("unset"));
    // In place before the worker is constructed and until the end of the round, so it holds at
    // whatever point of construction or connecting it is read.
    testing::ScopedEnv env("RIVUL_TEST_REGISTER_PROTOCOL_VERSION", c.env);
    ScriptedCoordinator coordinator;
    Worker worker("w-reg", "10.1.2.3", quiet_config(kToken));
    const Attempt a = connect(worker, coordinator, [](const RegisterMsg& reg) { return accepted_ack(reg, 0, kToken); });
    ASSERT_EQ(a.error, "");
    EXPECT_EQ(a.reg.worker_id, "w-reg");
    EXPECT_EQ(a.reg.data_host, "10.1.2.3");
    EXPECT_EQ(a.reg.slots, 3u);
    EXPECT_EQ(a.reg.http_port, 8081u);
    EXPECT_EQ(a.reg.protocol_version, c.announced);
    EXPECT_EQ(a.reg.min_protocol_version, 1u);
    // Checks the Register the way a holder of the same token would, at the current time. A new
    // checker each round keeps earlier Registers out of the verdict. The check after it makes sure
    // the proof does not carry the token in the clear.
    ControlAuthenticator checker(kToken);
    EXPECT_EQ(checker.admit(a.reg, unix_seconds_now()), AuthVerdict::admitted) << "the Register proves the token";
    EXPECT_EQ(a.reg.auth_proof.find(kToken), std::string::npos);
  }
}

// Discovery with a fixed result. It answers at once without waiting out the timeout, and records
// the timeout so that a test can see that the caller's value was passed on.
class FixedDiscovery : public ServiceDiscovery {
 public:
  explicit FixedDiscovery(std::optional<std::pair<std::string, std::uint16_t>> found) : found_(std::move(found)) {}
  std::optional<std::pair<std::string, std::uint16_t>> discover(std::chrono::milliseconds timeout) override {
    asked_with = timeout;
    return found_;
  }
  std::chrono::milliseconds asked_with{0};

 private:
  std::optional<std::pair<std::string, std::uint16_t>> found_;
};

TEST(WorkerRegistrationTest, ADiscoveredCoordinatorIsRegisteredWithAndViewedAfterwards) {
  // One worker fails discovery twice: the first call pins the message, the second the exception
  // type. It also shows that a failed discovery does not keep the worker from trying again.
  Worker lonely("w-lonely", "127.0.0.1", quiet_config());
  FixedDiscovery nothing(std::nullopt);
  EXPECT_EQ(testing::error_of([&] { lonely.connect_to_coordinator(nothing, 250ms); }),
            "Worker::connect_to_coordinator: service discovery timed out");
  EXPECT_EQ(nothing.asked_with, 250ms);
  EXPECT_THROW(
      {
        FixedDiscovery again(std::nullopt);
        lonely.connect_to_coordinator(again, 1ms);
      },
      std::runtime_error);

  ScriptedCoordinator coordinator;
  FixedDiscovery found(std::make_pair(std::string("127.0.0.1"), coordinator.port()));
  Worker worker("w-found", "10.0.0.5", quiet_config());
  std::unique_ptr<ControlPeer> peer;
  // connect() covers the overload that takes a host and port, so the coordinator is played by hand
  // here. The peer lives outside the thread to keep the connection open while the snapshot is
  // taken.
  std::thread script([&] {
    peer = coordinator.accept(20s);
    ASSERT_TRUE(peer);
    const auto reg = peer->expect(MessageKind::Register, decode_register);
    ASSERT_TRUE(reg);
    peer->send_raw(accepted_ack(*reg, 0, ""));
  });
  worker.connect_to_coordinator(found, 1s);
  script.join();
  const WorkerSnapshot view = worker.snapshot_worker();
  EXPECT_EQ(view.worker_id, "w-found");
  EXPECT_EQ(view.data_host, "10.0.0.5");
  EXPECT_EQ(view.slots, 3u);
  EXPECT_EQ(view.slots_in_use, 0u);
  EXPECT_EQ(view.coordinator_host, "127.0.0.1");
  EXPECT_EQ(view.coordinator_port, coordinator.port());
  EXPECT_EQ(view.running_subtasks, 0u);
  EXPECT_EQ(MetricsRegistry::global().gauge("rivul_worker_slots_capacity").value(), 3);
}

// A worker registered at a scripted coordinator, with the coordinator's end.
class WorkerSessionTest : public ::testing::Test {
 protected:
  // Registers and keeps the coordinator's end in peer_, since dropping it would end the session.
  // The default epoch of 3 leaves room for lower and higher ones in later frames. A given ack is
  // sent as it is, and epoch then plays no part.
  void register_worker(Worker::Config config, std::uint64_t epoch = 3,
                       std::optional<std::vector<std::byte>> ack = std::nullopt) {
    worker_ = std::make_unique<Worker>("w-session", "127.0.0.1", config);
    Attempt a = connect(*worker_, coordinator_, [&](const RegisterMsg& reg) {
      return ack ? *ack : accepted_ack(reg, epoch, config.cluster_token);
    });
    ASSERT_EQ(a.error, "");
    peer_ = std::move(a.peer);
  }

  template <typename Msg>
  void send(MessageKind kind, const Msg& msg) {
    ASSERT_TRUE(peer_->send(kind, msg));
  }

  // The reason the session ended, once its line is logged.
  std::optional<std::string> ended_reason(std::chrono::milliseconds timeout = 10s) {
    // Polls the log until a line with the prefix appears; 23 is the length of that prefix. If
    // several lines match, the last one wins. A timeout of 0ms looks at the log as it stands now,
    // which is how tests assert that the session is still up.
    std::optional<std::string> reason;
    wait_until(
        [&] {
          for (const auto& line : testing::lines_since(since_, "worker.connection"))
            if (line.rfind("control session ended: ", 0) == 0) reason = line.substr(23);
          return reason.has_value();
        },
        timeout);
    return reason;
  }

  // Initialised before the worker exists, so every line that worker logs falls into the range
  // searched. Members are destroyed in reverse order: the peer first, then the worker, and the
  // coordinator it connected to last.
  const std::int64_t since_ = testing::wall_ms();
  ScriptedCoordinator coordinator_;
  std::unique_ptr<Worker> worker_;
  std::unique_ptr<ControlPeer> peer_;
};

// The worker is bound to epoch 3. A cancel of epoch 2 is dropped, one of epoch 5 is obeyed and
// raises the bound to 5, and a frame with no epoch is then dropped as epoch 0.
TEST_F(WorkerSessionTest, CommandsOfASupersededEpochAreDroppedAndANewerEpochIsFollowed) {
  register_worker(quiet_config(), 3);
  EXPECT_EQ(worker_->coordinator_epoch(), 3u);
  const std::uint64_t fenced = counter("rivul_worker_fenced_frames_total");

  send(MessageKind::CancelJob, StopSubtasksMsg{7, 2});
  const std::string dropped =
      "dropped CancelJob from a superseded coordinator (frame epoch 2 < bound epoch 3). This is a split-brain signal: "
      "a coordinator that has lost leadership is still issuing commands.";
  EXPECT_TRUE(wait_until([&] { return testing::logged(since_, "worker.fencing", dropped); }, 20s));
  EXPECT_EQ(counter("rivul_worker_fenced_frames_total"), fenced + 1);
  // await_all_tasks turns true once a cancel has been taken, even with no task running, as the
  // check after the next cancel shows. False here therefore means that the dropped frame never
  // reached the cancel handling.
  EXPECT_FALSE(worker_->await_all_tasks(0ms)) << "the fenced cancel was not acted on";
  EXPECT_EQ(testing::count_logged(since_, "worker.cancel", "cancel received"), 0u);

  send(MessageKind::CancelJob, StopSubtasksMsg{7, 5});
  // The cancel is logged after the epoch moved on: wait for it.
  EXPECT_TRUE(wait_until(
      [&] { return testing::logged(since_, "worker.cancel", "job_id=7 cancel received; flipped 0 cancel token(s)"); },
      20s));
  EXPECT_TRUE(worker_->await_all_tasks(20s));
  EXPECT_EQ(worker_->coordinator_epoch(), 5u);
  EXPECT_TRUE(testing::logged(since_, "worker.fencing", "coordinator epoch advanced 3 -> 5; following the new leader"));

  // A frame without an epoch reads as epoch 0: followed only while the bound is 0.
  ASSERT_TRUE(peer_->send_kind(static_cast<std::uint8_t>(MessageKind::CancelJob)));
  // The line is logged just after the count goes up: wait for the line.
  EXPECT_TRUE(wait_until(
      [&] {
        return testing::logged(since_, "worker.fencing",
                               "dropped CancelJob from a superseded coordinator (frame epoch 0 < bound epoch 5). This "
                               "is a split-brain signal: a coordinator that has lost leadership is still issuing "
                               "commands.");
      },
      20s));
  // Two of the three cancels were dropped. The one that moved the epoch forward does not count.
  EXPECT_EQ(counter("rivul_worker_fenced_frames_total"), fenced + 2);
  EXPECT_EQ(ended_reason(0ms), std::nullopt) << "fenced frames leave the session up";
}

TEST_F(WorkerSessionTest, KindOneHundredAndTwoIsIgnoredSilentlyAndUnknownKindsAreCountedAndDropped) {
  Worker::Config config = quiet_config();
  config.heartbeat_interval = 50ms;
  // The first ack goes out only once the warning is found in the log, which a
  // loaded machine can take seconds to do: the lease must outlast that.
  config.coordinator_heartbeat_timeout = 120s;
  register_worker(config, 0);
  const std::uint64_t unknown = counter("rivul_unknown_control_frames_total");

  // The order matters: kind 102 goes first on the same connection, so it has been read by the time
  // the warning for the second frame is logged. Without that, the checks that 102 left no trace
  // could pass too early. RegisterAck is kind 100, which has no place in a session already
  // registered.
  ASSERT_TRUE(peer_->send_kind(102));
  ASSERT_TRUE(peer_->send(MessageKind::RegisterAck, RegisterAckMsg{}));
  const std::string warning =
      "dropping an unrecognised control frame (kind 100): this build cannot handle it, so whatever the coordinator "
      "expected of it will not happen";
  EXPECT_TRUE(wait_until([&] { return testing::logged(since_, "worker.protocol", warning); }, 20s));
  EXPECT_EQ(counter("rivul_unknown_control_frames_total"), unknown + 1) << "kind 102 is not counted";
  EXPECT_EQ(testing::lines_since(since_, "worker.protocol").size(), 1u) << "kind 102 is not logged";

  // The session stays up: heartbeats keep coming, numbered from 1.
  for (std::uint64_t expected = 1; expected <= 3; ++expected) {
    // Heartbeats sent while the log was searched wait in the connection, so the first one read is
    // still number 1. Each ack repeats the number just received, because an ack ahead of the last
    // heartbeat sent would end the session.
    const auto heartbeat = peer_->expect(MessageKind::Heartbeat, decode_heartbeat);
    ASSERT_TRUE(heartbeat);
    EXPECT_EQ(heartbeat->worker_id, "w-session");
    EXPECT_EQ(heartbeat->sequence, expected);
    send(MessageKind::HeartbeatAck, HeartbeatAckMsg{"w-session", expected, 0});
  }
  EXPECT_EQ(ended_reason(0ms), std::nullopt);
}

TEST(WorkerSessionEndTest, AFrameTheWorkerCannotTakeEndsTheSessionOnce) {
  static constexpr std::string_view kDropped = "control frame did not decode; dropping the coordinator connection: ";
  // A length prefix with nothing behind it. With 0 the frame lacks even its kind byte; with
  // 268435457, which is 256 * 1024 * 1024 + 1, the worker has to refuse on the length alone, as no
  // body ever follows.
  const auto length_only = [](std::uint32_t n) {
    std::vector<std::byte> bytes(4);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::byte>(n >> (24 - 8 * i));
    return bytes;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> frame;
    std::string reason;
    bool malformed;
  };
  // Heartbeats are off in these cases, so the last one sent is 0 and an ack numbered 1 is already
  // ahead. The oversized frame differs from the others: it ends the session as a closed connection
  // and is not counted as malformed.
  const std::vector<Case> cases{
      {"ack for another worker", encode_frame(MessageKind::HeartbeatAck, HeartbeatAckMsg{"w-other", 0, 3}),
       "malformed control frame: HeartbeatAck names worker 'w-other', expected 'w-session'", true},
      {"ack ahead of the heartbeats", encode_frame(MessageKind::HeartbeatAck, HeartbeatAckMsg{"w-session", 1, 3}),
       "malformed control frame: HeartbeatAck sequence 1 is ahead of the last sent heartbeat 0", true},
      {"frame of no bytes", length_only(0), "malformed control frame: MessageReader: truncated payload", true},
      {"truncated cancel", frame_of_body(103, {std::byte{0}, std::byte{0}}),
       "malformed control frame: MessageReader: truncated payload", true},
      {"frame over 256 MiB", length_only(268435457), "coordinator closed the connection", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t since = testing::wall_ms();
    // The previous case may have logged within this same millisecond: count only what comes after it.
    const std::size_t earlier = testing::lines_since(since, "worker.connection").size();
    const std::size_t earlier_drops = testing::count_logged(since, "worker.protocol", kDropped);
    const std::uint64_t malformed = counter("rivul_malformed_frames_total");
    ScriptedCoordinator coordinator;
    Worker worker("w-session", "127.0.0.1", quiet_config());
    Attempt a = connect(worker, coordinator, [](const RegisterMsg& reg) { return accepted_ack(reg, 3, ""); });
    ASSERT_EQ(a.error, "");
    // An ack that matches is taken without a word.
    ASSERT_TRUE(a.peer->send(MessageKind::HeartbeatAck, HeartbeatAckMsg{"w-session", 0, 3}));
    ASSERT_TRUE(a.peer->send_raw(c.frame));
    EXPECT_TRUE(a.peer->closed_after_frames()) << "the worker closes the connection";
    // Read without further waiting, so the worker has to log the reason before it closes the
    // connection. Reversing the two would make this check fail now and then.
    const auto lines = testing::lines_since(since, "worker.connection");
    ASSERT_EQ(lines.size(), earlier + 1);
    EXPECT_EQ(lines.back(), "control session ended: " + c.reason);
    EXPECT_EQ(counter("rivul_malformed_frames_total") - malformed, c.malformed ? 1u : 0u);
    if (c.malformed) { EXPECT_EQ(testing::count_logged(since, "worker.protocol", kDropped) - earlier_drops, 1u); }
    worker.stop();
    EXPECT_EQ(testing::lines_since(since, "worker.connection").size(), earlier + 1)
        << "the first reason is the only one";
  }
}

TEST_F(WorkerSessionTest, ASilentCoordinatorLosesItsLeaseOnce) {
  Worker::Config config = quiet_config();
  // Six intervals fit into one lease, so an ack that comes somewhat late does not end the session
  // while the coordinator still answers.
  config.heartbeat_interval = 100ms;
  config.coordinator_heartbeat_timeout = 600ms;
  register_worker(config, 0);
  // Answered heartbeats renew the lease; then the coordinator falls silent.
  for (std::uint64_t seq = 1; seq <= 10; ++seq) {
    const auto heartbeat = peer_->expect(MessageKind::Heartbeat, decode_heartbeat);
    ASSERT_TRUE(heartbeat);
    send(MessageKind::HeartbeatAck, HeartbeatAckMsg{"w-session", heartbeat->sequence, 0});
  }
  EXPECT_EQ(ended_reason(0ms), std::nullopt) << "ten intervals, more than the lease, went by while answered";
  EXPECT_TRUE(peer_->closed_after_frames());
  const auto reason = ended_reason();
  ASSERT_TRUE(reason);
  std::string after_ms;
  // The line gives the time that really passed, which differs from run to run, so the number is
  // picked out by the pattern. It must be strictly more than the 600ms of the lease.
  ASSERT_TRUE(RE2::FullMatch(*reason, "coordinator heartbeat lease expired after ([0-9]+)ms", &after_ms)) << *reason;
  EXPECT_GT(std::stoll(after_ms), 600);
  worker_->stop();
  EXPECT_EQ(testing::count_logged(since_, "worker.connection", "control session ended"), 1u);
}

TEST_F(WorkerSessionTest, ACoordinatorThatAnnouncedNoVersionHasNoLease) {
  Worker::Config config = quiet_config();
  config.heartbeat_interval = 20ms;
  config.coordinator_heartbeat_timeout = 100ms;
  // Built field by field so that the body ends after accepted and an empty reason, with no version
  // in it. The worker registers, but does not hold such a coordinator to heartbeat acks. At 20ms
  // each, the forty heartbeats below take about 800ms, eight times the lease.
  MessageBuilder bare(MessageKind::RegisterAck);
  bare.put_bool(true);
  bare.put_string("");
  register_worker(config, 0, std::move(bare).finalize());
  // Forty unanswered heartbeats span several leases; the session stays up.
  for (std::uint64_t seq = 1; seq <= 40; ++seq) {
    const auto heartbeat = peer_->expect(MessageKind::Heartbeat, decode_heartbeat);
    ASSERT_TRUE(heartbeat);
    ASSERT_EQ(heartbeat->sequence, seq);
  }
  EXPECT_EQ(ended_reason(0ms), std::nullopt);
}

TEST_F(WorkerSessionTest, StopEndsTheSessionAndATokenedWorkerSendsNoSecret) {
  Worker::Config config = quiet_config(kToken);
  config.heartbeat_interval = 20ms;
  register_worker(config, 0);
  // Waiting for one heartbeat makes sure the session is running when stop() is called, so the test
  // covers ending a live session.
  ASSERT_TRUE(peer_->expect(MessageKind::Heartbeat, decode_heartbeat));
  worker_->stop();
  // A stop the host asked for is no fault: its line is at info.
  EXPECT_EQ(ended_reason(0ms), "the worker stops");
  // Starting one millisecond early keeps lines logged in the same millisecond as since_ within the
  // range.
  EXPECT_TRUE(LogBuffer::global().tail(1024, "warn", since_ - 1, "worker.connection").empty());
  EXPECT_TRUE(peer_->closed_after_frames());
  // A second stop must be harmless. It comes before the log is searched for the token, so whatever
  // it logs is covered too.
  worker_->stop();
  for (const auto& r : LogBuffer::global().tail(1024, "", since_ - 1, "worker"))
    EXPECT_EQ(r.message.find(kToken), std::string::npos) << "the token is never logged: " << r.message;
}

TEST_F(WorkerSessionTest, ATokenedWorkerRegisteringAgainGivesUpOnlyOnAProvenRefusal) {
  register_worker(quiet_config(kToken), 0);
  peer_.reset();  // the session ends; the worker registers again with its back-off
  // Takes the worker's next connection and refuses it, signed or not. Each call needs a new
  // attempt by the worker, so a later call that gets its Register also proves that the refusal
  // before it did not make the worker give up.
  const auto answer_next = [&](bool proven) {
    std::unique_ptr<ControlPeer> peer = coordinator_.accept(20s);
    ASSERT_TRUE(peer) << "the worker tried again";
    const auto reg = peer->expect(MessageKind::Register, decode_register);
    ASSERT_TRUE(reg);
    RegisterAckMsg ack;
    ack.reason = proven ? "go away" : "anybody can say so";
    if (proven) sign_register_ack(ack, reg->auth_nonce, kToken);
    ASSERT_TRUE(peer->send(MessageKind::RegisterAck, ack));
  };
  answer_next(false);
  // The count can be compared with exactly 1 because the next refusal is not sent until this wait
  // is over.
  ASSERT_TRUE(wait_until(
      [&] {
        return testing::count_logged(since_, "worker.connection",
                                     "register rejected without a proof of the cluster token: anybody can say so") ==
               1;
      },
      10s));
  answer_next(false);
  // Getting here takes a third attempt, after two unsigned refusals. This one is signed over the
  // nonce of that very Register, and it ends the retries.
  answer_next(true);
  EXPECT_TRUE(wait_until(
      [&] {
        return testing::logged(since_, "worker.connection",
                               "gave up registering again: Worker::connect_to_coordinator: register rejected: go away");
      },
      10s));
}

// Negative times are refused by the constructor with std::invalid_argument. When both are
// negative, the error names heartbeat_interval, which fixes the order of the two checks.
TEST(WorkerLifecycleTest, ConstructionChecksItsTimesAndAnUnconnectedWorkerStopsAtOnce) {
  struct Case {
    std::int64_t interval;
    std::int64_t timeout;
    const char* error;
  };
  for (const Case c : {Case{-1, 10, "Worker: heartbeat_interval must not be negative"},
                       Case{-1, -1, "Worker: heartbeat_interval must not be negative"},
                       Case{10, -1, "Worker: coordinator_heartbeat_timeout must not be negative"}}) {
    Worker::Config config;
    config.heartbeat_interval = std::chrono::milliseconds(c.interval);
    config.coordinator_heartbeat_timeout = std::chrono::milliseconds(c.timeout);
    EXPECT_EQ(testing::error_of<std::invalid_argument>([&] { Worker("w", "h", config); }), c.error);
  }
  // Built without a config, so the defaults apply, among them a single slot. Waiting, the
  // snapshots, the export and two stops must all return on a worker that never connected; an
  // unknown job exports as no value, not as an error.
  Worker worker("w-idle", "127.0.0.1");
  EXPECT_FALSE(worker.await_all_tasks(20ms)) << "no Deploy ever arrived";
  EXPECT_EQ(worker.snapshot_worker().slots, 1u);
  EXPECT_TRUE(worker.snapshot_subtasks().empty());
  EXPECT_EQ(worker.export_job_state_arrow(1), std::nullopt);
  worker.stop();
  worker.stop();
}

}  // namespace
}  // namespace rivul::cluster
