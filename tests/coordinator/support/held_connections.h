/*
 * Each accepted connection is wrapped in a Conn that shares a Valve with the test, and a send must
 * pass that valve before it reaches the real connection. The test picks a valve by accept order,
 * switches it with hold and polls blocked to learn that a send is waiting. The list of valves and
 * each valve have separate mutexes, so a held send delays neither new accepts nor other
 * connections.
 */
#pragma once

// An accept factory whose connections can hold their sends: a held
// connection's send blocks until it is released or closed, as a peer that
// stopped reading makes a real one block.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "coordinator/coordinator.h"
#include "runtime/network/connection.h"

namespace rivul::testing {

class HeldConnections {
 public:
  struct Valve {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool closed = false;
    int blocked = 0;  // sends waiting now
  };

  cluster::Coordinator::AcceptFactory factory() {
    // Captures this, so the object must outlive the last call of the factory; the connections
    // share only their valve and may outlive it.
    return [this](const cluster::Coordinator::AcceptRequest& request) -> std::unique_ptr<network::Connection> {
      auto valve = std::make_shared<Valve>();
      {
        std::lock_guard lock(mu_);
        valves_.push_back(valve);
      }
      return std::make_unique<Conn>(cluster::Coordinator::default_accept_factory(request), valve);
    };
  }

  // The valve of the n-th accepted connection (0-based), once it exists.
  std::shared_ptr<Valve> valve(std::size_t n) {
    std::lock_guard lock(mu_);
    return n < valves_.size() ? valves_[n] : nullptr;
  }

  static void hold(Valve& v, bool held) {
    {
      std::lock_guard lock(v.mu);
      v.held = held;
    }
    v.cv.notify_all();
  }
  static int blocked(Valve& v) {
    std::lock_guard lock(v.mu);
    return v.blocked;
  }

 private:
  class Conn final : public network::Connection {
   public:
    Conn(std::unique_ptr<network::Connection> inner, std::shared_ptr<Valve> valve)
        : inner_(std::move(inner)), valve_(std::move(valve)) {}
    bool send_all(const std::byte* data, std::size_t len) override {
      {
        std::unique_lock lock(valve_->mu);
        // Counted even when the valve is open, but the mutex stays locked until the wait really
        // blocks, so blocked() never counts a send that passes straight through.
        ++valve_->blocked;
        valve_->cv.wait(lock, [&] { return !valve_->held || valve_->closed; });
        --valve_->blocked;
        if (valve_->closed) return false;
      }
      // Runs unlocked, so a slow inner send can't stall hold, blocked or close; a hold set from
      // here on stops only later sends.
      return inner_->send_all(data, len);
    }
    bool recv_all(std::byte* data, std::size_t len) override { return inner_->recv_all(data, len); }
    void shutdown_write() override { inner_->shutdown_write(); }
    void shutdown_read() override { inner_->shutdown_read(); }
    void close() override {
      {
        std::lock_guard lock(valve_->mu);
        // Never reset, and it overrides held: a waiting send wakes and returns false without
        // touching the inner connection.
        valve_->closed = true;
      }
      valve_->cv.notify_all();
      inner_->close();
    }
    bool is_open() const override { return inner_->is_open(); }
    bool set_recv_timeout(std::chrono::milliseconds t) override { return inner_->set_recv_timeout(t); }
    bool set_send_timeout(std::chrono::milliseconds t) override { return inner_->set_send_timeout(t); }

   private:
    std::unique_ptr<network::Connection> inner_;
    std::shared_ptr<Valve> valve_;
  };

  std::mutex mu_;
  std::vector<std::shared_ptr<Valve>> valves_;
};

}  // namespace rivul::testing
