#pragma once

// A registered worker's session and the queue between its frame reader and
// its dispatcher. Included by the coordinator's own sources.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "coordinator/coordinator.h"

namespace rivul::cluster {

struct Coordinator::WorkerConnection {
  std::string id;
  std::string data_host;
  std::unordered_set<std::string> shipped_plugins;  // content hashes sent over this session
  std::uint32_t protocol_version = 0;               // as announced
  std::shared_ptr<network::Connection> connection;  // null once detached
  std::shared_ptr<Outbox> outbox;                   // its writer owns the sending side
  std::thread reader_thread;
  std::thread writer_thread;
  std::shared_ptr<std::atomic<bool>> reader_done = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> writer_done = std::make_shared<std::atomic<bool>>(false);
  // Steady-clock nanoseconds of the last frame heard.
  std::atomic<std::int64_t> last_heard{0};
  std::atomic<bool> lost{false};
  std::uint32_t slots_total = 1;
  std::uint32_t slots_used = 0;
  bool slot_gauges_settled = false;
  std::uint64_t session_number = 0;
  bool retiring_previous = false;
  std::uint64_t admission_id = 0;
  std::uint16_t http_port = 0;
};

struct Coordinator::WorkerDispatchQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<std::byte>> frames;
  std::uint64_t bytes = 0;
  bool stop = false;             // the reader ended; drain and end
  std::atomic<bool> dead{false};  // drop the session: nothing more is queued or dispatched
  std::thread dispatcher;
};

inline std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace rivul::cluster
