#pragma once

// The data-plane edge as stages of a graph: the bridge sink is the sink
// stage that sends a subtask's output to one downstream peer, the bridge
// source the source stage that receives one input. Member definitions live
// in runtime/network/network_bridge_impl.h; int64 and string are instantiated
// in the library.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "operators/sink_operator.h"
#include "operators/source_operator.h"
#include "runtime/network/network_channel.h"

namespace rivul::network {

inline constexpr char kBridgeSinkName[] = "network_bridge_sink";
inline constexpr char kBridgeSourceName[] = "network_bridge_source";

template <typename T>
class NetworkBridgeSink : public Sink<T> {
 public:
  NetworkBridgeSink(std::string host, std::uint16_t port, Codec<T> codec, ArrowBatcher<T> batcher,
                    std::string name = kBridgeSinkName, std::string token = {});

  // Connects (locally or over TCP); a failure throws and fails the stage.
  void open() override;
  // End the stream normally, or as cancelled. Elements refused afterwards
  // are dropped without an error.
  void close() override;
  void close_cancelled() override;
  // A batch, watermark or barrier the peer does not take fails the stage,
  // naming what was lost, unless the bridge is closing or cancelled.
  void on_data(const Batch<T>& batch) override;
  void on_data(Batch<T>&& batch) override;
  void on_watermark(Watermark watermark) override;
  void on_barrier(CheckpointBarrier barrier) override;
  void on_input_idle() override { channel_.flush(); }
  void cancel() override;
  std::string name() const override { return name_; }
  bool fuses_into_producer() const override { return true; }
  // Toward a receiver in this process: it cuts and decodes what it takes.
  bool hands_on_uncut() const override { return channel_.receiver_in_process(); }

  NetworkChannelSink<T>& channel_sink() noexcept { return channel_; }

 private:
  void send_batch_(Batch<T>&& batch);
  // Throws naming what was lost unless it was sent or the bridge is closing
  // or cancelled; the text is built only then, not for every batch sent.
  void require_sent_(bool sent, const char* what, std::uint64_t records = 0) const;

  NetworkChannelSink<T> channel_;
  std::string name_;
  bool closing_ = false;
  std::atomic<bool> cancelled_{false};
};

template <typename T>
class NetworkBridgeSource : public Source<T> {
 public:
  NetworkBridgeSource(std::uint16_t port, Codec<T> codec, ArrowBatcher<T> batcher, std::string name,
                      std::string host, std::string token = {});

  void open() override;
  // One element per call; returns credit for every batch it takes. Throws
  // "network bridge '<name>': receive stream failed (<reason>); upstream
  // records lost" once the receiving end has failed.
  bool produce(Emitter<T>& out) override;
  void cancel() override;
  bool exit_cancelled() const override;
  bool emit_terminal_barrier_on_exit() const override { return false; }
  bool wakes_owed_before_waiting() const override { return true; }
  bool output_handed_over() const override { return handed_over_; }
  std::string name() const override { return name_; }

  // Ends the bridge after the barrier of this checkpoint (0: not armed).
  void arm_drain(std::uint64_t checkpoint_id) noexcept {
    drain_checkpoint_->store(checkpoint_id, std::memory_order_release);
  }
  // While the graph is built, for a stage whose output channel is
  // channel_source().channel() and whose reader honours drain_point(): an
  // edge fed by a sender in this process then needs this stage no more, and
  // it ends as soon as that is known; over TCP it reads the socket into the
  // channel and ends behind the armed barrier, leaving the drain marker to
  // the reader.
  void hand_over_to_reader() noexcept { hands_over_ = true; }
  // In place of the stage's own start, for a stage run only on demand: waits
  // for the edge's peer with the stage's context; `decide` learns whether
  // the stage has a stream to read (channel_source().on_decided).
  void start_on_demand(RuntimeContext& ctx, std::function<void(bool)> decide);
  DrainCheckpoint drain_point() const noexcept { return drain_checkpoint_; }
  NetworkChannelSource<T>& channel_source() noexcept { return channel_source_; }

 private:
  void throw_if_channel_failed_() const;

  NetworkChannelSource<T> channel_source_;
  std::string name_;
  std::shared_ptr<std::atomic<std::uint64_t>> drain_checkpoint_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool drained_ = false;
  bool hands_over_ = false;
  bool handed_over_ = false;
  bool accepting_ = false;  // start_on_demand ran
};

// The host data-plane sources bind: RIVUL_DATA_BIND_HOST when set and not
// empty, else "127.0.0.1". Read at each call.
std::string data_bind_host();

// An inbound bridge named "network_bridge_source" on the data bind host.
template <typename T>
std::shared_ptr<NetworkBridgeSource<T>> make_network_bridge_source(std::uint16_t port, Codec<T> codec,
                                                                   ArrowBatcher<T> batcher, std::string token = {}) {
  return std::make_shared<NetworkBridgeSource<T>>(port, std::move(codec), std::move(batcher), kBridgeSourceName,
                                                  data_bind_host(), std::move(token));
}

extern template class NetworkBridgeSink<std::int64_t>;
extern template class NetworkBridgeSink<std::string>;
extern template class NetworkBridgeSource<std::int64_t>;
extern template class NetworkBridgeSource<std::string>;

}  // namespace rivul::network
