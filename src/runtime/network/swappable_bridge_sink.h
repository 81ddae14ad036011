#pragma once

// One branch of a hash-routed output group that can be re-pointed while the
// job runs: a sink whose bridge to a downstream peer is replaced, or removed
// ("parked"), at the cutover checkpoint of a rescale. Every branch counts
// itself at the group's cutover gate once it has passed that checkpoint's
// barrier on; cut_over_branches then swaps the peers and releases the gate.
// Member definitions live in runtime/network/swappable_bridge_sink_impl.h;
// int64 and string are instantiated in the library.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "operators/sink_operator.h"
#include "runtime/cutover_gate.h"
#include "runtime/network/network_bridge.h"

namespace rivul::network {

template <typename T>
class SwappableBridgeSink : public Sink<T> {
 public:
  struct Endpoint {
    std::string host;
    std::uint16_t port = 0;
    std::string token;  // the edge token the peer admits over TCP
  };
  using BridgeFactory = std::function<std::shared_ptr<NetworkBridgeSink<T>>(const Endpoint&)>;

  // No I/O. Without an initial endpoint the branch starts parked.
  SwappableBridgeSink(BridgeFactory factory, std::optional<Endpoint> initial, std::shared_ptr<GroupCutoverGate> gate,
                      std::string name);

  // Connects the initial endpoint; a failed connect throws.
  void open() override;
  // End the current peer's stream normally, or as cancelled; the branch is
  // parked afterwards.
  void close() override;
  void close_cancelled() override;
  // Throws "<name>: data routed to a parked branch - ..." on a parked
  // branch: the group's live divisor and its endpoints disagree.
  void on_data(const Batch<T>& batch) override;
  void on_data(Batch<T>&& batch) override;
  // Dropped on a parked branch.
  void on_watermark(Watermark watermark) override;
  // Dropped on a parked branch; counted at the gate either way.
  void on_barrier(CheckpointBarrier barrier) override;
  // Hands on what the current bridge held back for its stage's idle moment.
  void on_input_idle() override;
  // From another thread: wakes a send that waits for its peer.
  void cancel() override;
  std::string name() const override { return name_; }

  // Ends the current peer's stream normally, then connects `endpoint`, or
  // parks the branch without one. A failed connect throws and leaves the
  // branch parked, so nothing waits for credit from a peer that is not there.
  void swap(std::optional<Endpoint> endpoint);
  bool parked() const;

 private:
  void connect_locked_(const Endpoint& endpoint);
  void end_locked_(bool cancelled);
  void set_current_locked_(std::shared_ptr<NetworkBridgeSink<T>> bridge);
  [[noreturn]] void throw_parked_() const;

  mutable std::mutex mutex_;  // held across every send, swap and close
  BridgeFactory factory_;
  std::shared_ptr<NetworkBridgeSink<T>> bridge_;  // null: parked
  std::optional<Endpoint> initial_;
  std::shared_ptr<GroupCutoverGate> gate_;
  std::string name_;
  // The current bridge for cancel(), which must not wait behind a send.
  mutable std::mutex cancel_mutex_;
  std::shared_ptr<NetworkBridgeSink<T>> cancel_target_;
  bool cancelled_ = false;  // under cancel_mutex_
};

// The cutover of one output group over its branches: waits, within
// cutover_hold_timeout(), until every branch has passed the armed
// checkpoint's barrier; points branch i at peers[i] and parks the others;
// then releases the gate over peers.size() branches. False, with no branch
// touched, when the wait ends first or there are more peers than branches
// (the records routed past the last branch would be lost). A failed connect
// throws, and the gate stays unreleased.
template <typename T>
bool cut_over_branches(GroupCutoverGate& gate, const std::vector<std::shared_ptr<SwappableBridgeSink<T>>>& branches,
                       const std::vector<typename SwappableBridgeSink<T>::Endpoint>& peers);

extern template class SwappableBridgeSink<std::int64_t>;
extern template class SwappableBridgeSink<std::string>;
extern template bool cut_over_branches(GroupCutoverGate&,
                                       const std::vector<std::shared_ptr<SwappableBridgeSink<std::int64_t>>>&,
                                       const std::vector<SwappableBridgeSink<std::int64_t>::Endpoint>&);
extern template bool cut_over_branches(GroupCutoverGate&,
                                       const std::vector<std::shared_ptr<SwappableBridgeSink<std::string>>>&,
                                       const std::vector<SwappableBridgeSink<std::string>::Endpoint>&);

}  // namespace rivul::network
