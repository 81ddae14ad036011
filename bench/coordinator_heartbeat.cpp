// A worker's Heartbeat and the coordinator's HeartbeatAck over loopback,
// once while another thread holds the coordinator's state lock and once with
// it free: a heartbeat never waits for the lock, so the two should match.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "control/command_messages.h"
#include "control/message_codec.h"
#include "control/worker_messages.h"
#include "coordinator/coordinator.h"
#include "runtime/network/network_socket.h"

namespace rivul::cluster {

// Groups the code that reaches into the coordinator's state_mutex_; run() builds a Holder only for
// the lock-held case.
struct CoordinatorProbe {
  // Holds the state lock until released, from a thread of its own.
  class Holder {
   public:
    // The thread takes state_mutex_ before mutex_ and then parks in wait, which gives up only
    // mutex_, so state_mutex_ stays locked until the lambda returns.
    explicit Holder(Coordinator& c) : thread_([this, &c] {
      std::unique_lock state(c.state_mutex_);
      std::unique_lock lock(mutex_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return release_; });
    }) {
      std::unique_lock lock(mutex_);
      // Returns only once the lock is really held, so no heartbeat is timed too early; the
      // predicate also covers a notify sent before this wait began.
      cv_.wait(lock, [&] { return held_; });
    }
    ~Holder() {
      {
        std::lock_guard lock(mutex_);
        release_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool held_ = false;
    bool release_ = false;
    // Declared last because members initialise in order: the mutex, condition variable and flags
    // must exist before the thread uses them.
    std::thread thread_;
  };
};

namespace {

using network::NetworkSocket;

bool read_frame(int fd, std::vector<std::byte>& body) {
  std::byte len[4];
  if (!NetworkSocket::recv_all(fd, len, 4)) return false;
  // The length is big-endian and excludes its own four bytes: 00 00 01 02 gives a body of 258
  // bytes.
  const std::uint32_t n = (std::uint32_t(len[0]) << 24) | (std::uint32_t(len[1]) << 16) |
                          (std::uint32_t(len[2]) << 8) | std::uint32_t(len[3]);
  body.resize(n);
  return NetworkSocket::recv_all(fd, body.data(), n);
}

// A registered worker connection to a fresh coordinator.
struct Session {
  Coordinator coordinator;
  int fd = -1;
  Session() : coordinator([] {
    Coordinator::Config config;
    config.heartbeat_timeout = std::chrono::hours(1);
    return config;
  }()) {
    const std::uint16_t port = coordinator.start(0);
    fd = NetworkSocket::connect_to("127.0.0.1", port);
    RegisterMsg reg;
    reg.worker_id = "bench";
    reg.data_host = "127.0.0.1";
    reg.slots = 1;
    reg.protocol_version = kProtocolVersion;
    reg.min_protocol_version = kMinProtocolVersion;
    const auto frame = encode_frame(MessageKind::Register, reg);
    NetworkSocket::send_all(fd, frame.data(), frame.size());
    std::vector<std::byte> ack;
    // Consumes the reply to Register; left unread, it would be taken for the first heartbeat's
    // ack.
    read_frame(fd, ack);
  }
  ~Session() {
    NetworkSocket::close(fd);
    coordinator.stop();
  }
  // One heartbeat is in flight at a time, and the caller's body is reused, so its capacity carries
  // over between rounds.
  void round_trip(std::uint64_t sequence, std::vector<std::byte>& body) {
    const auto frame = encode_frame(MessageKind::Heartbeat, HeartbeatMsg{"bench", sequence});
    NetworkSocket::send_all(fd, frame.data(), frame.size());
    read_frame(fd, body);
  }
};

void run(benchmark::State& state, bool hold_lock) {
  Session session;
  // Declared after session and so destroyed first: the lock is released and the thread joined
  // before ~Session calls stop().
  std::optional<CoordinatorProbe::Holder> holder;
  if (hold_lock) holder.emplace(session.coordinator);
  std::vector<std::byte> body;
  std::uint64_t sequence = 0;
  for (auto _ : state) session.round_trip(++sequence, body);
  // A body starts with its message kind; checking after the loop keeps the test out of the timing.
  if (body.empty() || body[0] != static_cast<std::byte>(MessageKind::HeartbeatAck)) state.SkipWithError("no HeartbeatAck");
}

void BM_HeartbeatAckStateLockHeld(benchmark::State& state) { run(state, true); }
void BM_HeartbeatAckStateLockFree(benchmark::State& state) { run(state, false); }
BENCHMARK(BM_HeartbeatAckStateLockHeld)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeartbeatAckStateLockFree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace rivul::cluster

BENCHMARK_MAIN();
