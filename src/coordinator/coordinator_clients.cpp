// Control-protocol client sessions: one thread per client, answering its
// requests one at a time on its own connection.

#include "coordinator/coordinator.h"
#include "logging/logging.h"
#include "metrics/cluster_metrics.h"
#include "runtime/network/connection.h"

namespace rivul::cluster {

void Coordinator::start_client_session_(std::unique_ptr<network::Connection>& connection) {
  std::shared_ptr<network::Connection> shared(std::move(connection));
  // Replies and JobCompleted pushes never wait long for a client that stopped reading.
  shared->set_send_timeout(kClientSendBound);
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(clients_mutex_);
  clients_.reserve(clients_.size() + 1);
  std::thread thread([this, shared, done] {
    handle_client_loop_(shared);
    done->store(true, std::memory_order_release);
  });
  clients_.push_back(ClientSession{shared, std::move(thread), done});
}

std::size_t Coordinator::reap_finished_clients_() {
  std::vector<std::thread> finished;
  std::size_t live = 0;
  {
    std::lock_guard lock(clients_mutex_);
    std::vector<ClientSession> kept;
    kept.reserve(clients_.size());
    for (auto& c : clients_) {
      if (c.done->load(std::memory_order_acquire))
        finished.push_back(std::move(c.thread));
      else
        kept.push_back(std::move(c));
    }
    clients_.swap(kept);
    live = clients_.size();
  }
  for (auto& t : finished)
    if (t.joinable()) t.join();
  return live;
}

void Coordinator::handle_client_loop_(const std::shared_ptr<network::Connection>& connection) {
  // The client learns at once that its session ended; the record keeps the
  // descriptor until it is reaped.
  struct CloseOnExit {
    network::Connection& connection;
    ~CloseOnExit() { connection.close(); }
  } close_on_exit{*connection};
  // No receive timeout: a client may stay idle for as long as it likes.
  while (!stopping_.load(std::memory_order_acquire)) {
    std::vector<std::byte> frame;
    if (read_frame(*connection, kSessionFrameLimit, frame) != FrameRead::ok) break;
    try {
      MessageReader reader(std::move(frame));
      if (!dispatch_client_frame_(connection, reader)) break;
    } catch (const std::exception& e) {
      metrics::orch::malformed_frame();
      log::warn("coordinator.client", std::string("dropping a client whose frame did not decode: ") + e.what());
      break;
    }
  }
}

}  // namespace rivul::cluster
