/*
 * Stream calls go to the current bridge under mutex_, so a swap falls between two of them, not
 * inside one. Ending a stream clears the current bridge before closing it, and connecting
 * publishes a bridge only once it is open. A second lock guards just the pointer and flag that
 * cancel() needs, so cancel() can reach a bridge whose send still holds the first.
 */
#pragma once

// Member definitions of the swappable bridge sink; include only where an
// element type is explicitly instantiated.

#include <stdexcept>
#include <utility>

#include "runtime/network/network_bridge_impl.h"
#include "runtime/network/swappable_bridge_sink.h"

namespace rivul::network {

template <typename T>
SwappableBridgeSink<T>::SwappableBridgeSink(BridgeFactory factory, std::optional<Endpoint> initial,
                                            std::shared_ptr<GroupCutoverGate> gate, std::string name)
    : factory_(std::move(factory)), initial_(std::move(initial)), gate_(std::move(gate)), name_(std::move(name)) {}

template <typename T>
void SwappableBridgeSink<T>::set_current_locked_(std::shared_ptr<NetworkBridgeSink<T>> bridge) {
  // The caller holds mutex_, and cancel_mutex_ nests inside it. cancel() takes only the inner one,
  // so the two cannot deadlock.
  bridge_ = bridge;
  std::lock_guard lock(cancel_mutex_);
  cancel_target_ = std::move(bridge);
}

template <typename T>
void SwappableBridgeSink<T>::connect_locked_(const Endpoint& endpoint) {
  std::shared_ptr<NetworkBridgeSink<T>> bridge = factory_(endpoint);
  if (!bridge) throw std::runtime_error(name_ + ": the bridge factory made no bridge for " + endpoint.host);
  // Opened without a runtime context: only the process-wide counters count.
  bridge->open();
  // Published before cancelled_ is read: a concurrent cancel() either finds this bridge or has
  // left the flag for the check below. In the opposite order a cancel between the two steps would
  // be lost.
  set_current_locked_(bridge);
  bool cancelled;
  {
    std::lock_guard lock(cancel_mutex_);
    cancelled = cancelled_;
  }
  if (cancelled) bridge->cancel();
}

template <typename T>
void SwappableBridgeSink<T>::end_locked_(bool cancelled) {
  if (!bridge_) return;
  std::shared_ptr<NetworkBridgeSink<T>> bridge = bridge_;
  // Cleared first, so the branch is parked even if closing throws; the local copy keeps the bridge
  // alive meanwhile.
  set_current_locked_(nullptr);
  if (cancelled) {
    bridge->close_cancelled();
  } else {
    bridge->close();
  }
}

template <typename T>
void SwappableBridgeSink<T>::open() {
  std::lock_guard lock(mutex_);
  if (!initial_) return;
  const Endpoint endpoint = std::move(*initial_);
  // A second open() does nothing, even after a failed connect.
  initial_.reset();
  connect_locked_(endpoint);
}

template <typename T>
void SwappableBridgeSink<T>::close() {
  std::lock_guard lock(mutex_);
  end_locked_(false);
}

template <typename T>
void SwappableBridgeSink<T>::close_cancelled() {
  std::lock_guard lock(mutex_);
  end_locked_(true);
}

template <typename T>
void SwappableBridgeSink<T>::throw_parked_() const {
  throw std::runtime_error(
      name_ + ": data routed to a parked branch - the group's live divisor disagrees with its endpoint set");
}

template <typename T>
void SwappableBridgeSink<T>::on_data(const Batch<T>& batch) {
  std::lock_guard lock(mutex_);
  if (!bridge_) throw_parked_();
  bridge_->on_data(batch);
}

template <typename T>
void SwappableBridgeSink<T>::on_data(Batch<T>&& batch) {
  std::lock_guard lock(mutex_);
  if (!bridge_) throw_parked_();
  bridge_->on_data(std::move(batch));
}

template <typename T>
void SwappableBridgeSink<T>::on_watermark(Watermark watermark) {
  std::lock_guard lock(mutex_);
  if (bridge_) bridge_->on_watermark(watermark);
}

template <typename T>
void SwappableBridgeSink<T>::on_barrier(CheckpointBarrier barrier) {
  {
    std::lock_guard lock(mutex_);
    // If this throws, the barrier is not counted at the gate.
    if (bridge_) bridge_->on_barrier(barrier);
  }
  // Outside the branch lock: the cutover holds the gate's lock and a branch's
  // lock never together.
  if (gate_) gate_->count_flushed(barrier.checkpoint_id);
}

template <typename T>
void SwappableBridgeSink<T>::on_input_idle() {
  std::lock_guard lock(mutex_);
  if (bridge_) bridge_->on_input_idle();
}

template <typename T>
void SwappableBridgeSink<T>::cancel() {
  std::shared_ptr<NetworkBridgeSink<T>> bridge;
  {
    std::lock_guard lock(cancel_mutex_);
    // Stays set, so a bridge connected by a later swap is cancelled as well.
    cancelled_ = true;
    bridge = cancel_target_;
  }
  if (bridge) bridge->cancel();
}

template <typename T>
void SwappableBridgeSink<T>::swap(std::optional<Endpoint> endpoint) {
  std::lock_guard lock(mutex_);
  end_locked_(false);
  if (endpoint) connect_locked_(*endpoint);
}

template <typename T>
bool SwappableBridgeSink<T>::parked() const {
  std::lock_guard lock(mutex_);
  return bridge_ == nullptr;
}

template <typename T>
bool cut_over_branches(GroupCutoverGate& gate, const std::vector<std::shared_ptr<SwappableBridgeSink<T>>>& branches,
                       const std::vector<typename SwappableBridgeSink<T>::Endpoint>& peers) {
  if (peers.size() > branches.size()) return false;
  if (!gate.await_all_flushed(static_cast<std::uint32_t>(branches.size()), cutover_hold_timeout(), {})) return false;
  for (std::size_t i = 0; i < branches.size(); ++i) {
    // With 3 branches and 2 peers, branches 0 and 1 are connected, branch 2 is parked, and the
    // gate is released over 2. A branch whose peer stays the same is still ended and reconnected.
    branches[i]->swap(i < peers.size() ? std::optional(peers[i]) : std::nullopt);
  }
  return gate.release(static_cast<std::uint32_t>(peers.size()));
}

}  // namespace rivul::network
