/*
 * Connects stage callbacks to a network channel in both directions. On the sending side each
 * batch, watermark or barrier is pushed into the channel, and a refused push becomes an exception
 * unless the bridge is closing or cancelled. On the receiving side the stage accepts its peer, in
 * open() or earlier through start_on_demand(), and then each produce() call takes at most one
 * element and passes it to the emitter. produce() returns false once the stream is cancelled,
 * finished, drained or handed to the reader, and throws when the channel reports a failure.
 */
#pragma once

// Member definitions of the bridges; include only where an element type is
// explicitly instantiated.

#include <stdexcept>
#include <string>
#include <utility>

#include "metrics/network_metrics.h"
#include "runtime/network/network_bridge.h"
#include "runtime/network/network_channel_impl.h"
#include "runtime/base/runtime_context.h"

namespace rivul::network {

// ---------------------------------------------------------------- sink

template <typename T>
NetworkBridgeSink<T>::NetworkBridgeSink(std::string host, std::uint16_t port, Codec<T> codec,
                                        ArrowBatcher<T> batcher, std::string name, std::string token)
    : channel_(std::move(host), port, std::move(codec), std::move(batcher), std::move(token)),
      name_(std::move(name)) {}

template <typename T>
void NetworkBridgeSink<T>::open() {
  if (const RuntimeContext* ctx = this->context()) channel_.set_metrics(ctx->metrics, ctx->operator_id.value());
  metrics::net::connect_attempt("sink");
  channel_.connect();
}

template <typename T>
void NetworkBridgeSink<T>::close() {
  // Set before the channel is closed, so that a push refused from here on passes require_sent_
  // without throwing.
  closing_ = true;
  metrics::net::close_send();
  channel_.close_send(false);
}

template <typename T>
void NetworkBridgeSink<T>::close_cancelled() {
  closing_ = true;
  metrics::net::close_send();
  channel_.close_send(true);
}

template <typename T>
void NetworkBridgeSink<T>::cancel() {
  // Stored before the channel is cancelled: a push on the stage's thread that fails because of the
  // cancellation must find the flag set, or require_sent_ would throw for it.
  cancelled_.store(true, std::memory_order_release);
  channel_.cancel();
}

template <typename T>
void NetworkBridgeSink<T>::send_batch_(Batch<T>&& batch) {
  // Read before the move, which may leave the batch empty; the count serves both the error text
  // and the metric.
  const std::uint64_t records = batch.size();
  const bool sent = channel_.push(StreamElement<T>::data(std::move(batch)));
  require_sent_(sent, nullptr, records);
  metrics::net::records_sent_inc(records);
}

template <typename T>
void NetworkBridgeSink<T>::on_data(const Batch<T>& batch) {
  const std::uint64_t records = batch.size();
  require_sent_(channel_.push(batch), nullptr, records);
  metrics::net::records_sent_inc(records);
}

template <typename T>
void NetworkBridgeSink<T>::on_data(Batch<T>&& batch) {
  send_batch_(std::move(batch));
}

template <typename T>
void NetworkBridgeSink<T>::on_watermark(Watermark watermark) {
  require_sent_(channel_.push(StreamElement<T>(watermark)), "a watermark");
}

template <typename T>
void NetworkBridgeSink<T>::on_barrier(CheckpointBarrier barrier) {
  require_sent_(channel_.push(StreamElement<T>(barrier)), "a checkpoint barrier");
}

template <typename T>
void NetworkBridgeSink<T>::require_sent_(bool sent, const char* what, std::uint64_t records) const {
  // A cancelled stage is being stopped: what it could not send is not a loss
  // of its own to report.
  if (sent || closing_ || cancelled_.load(std::memory_order_acquire)) return;
  // Without a name, the lost element is a batch of `records`.
  const std::string lost = what != nullptr ? what : "a batch of " + std::to_string(records) + " records";
  throw std::runtime_error(
      name_ + ": failed to send " + lost +
      " to its downstream peer, so those records are NOT in the stream. The channel rejected the element while the "
      "job was still running (peer gone, or an element the wire cannot admit). Failing the task rather than "
      "continuing with a silently short stream.");
}

// ---------------------------------------------------------------- source

template <typename T>
NetworkBridgeSource<T>::NetworkBridgeSource(std::uint16_t port, Codec<T> codec, ArrowBatcher<T> batcher,
                                            std::string name, std::string host, std::string token)
    : channel_source_(port, std::move(codec), std::move(batcher), std::move(host), std::move(token)),
      name_(std::move(name)) {}

template <typename T>
void NetworkBridgeSource<T>::open() {
  // start_on_demand() has already set the metrics and called accept(), so nothing is left to do
  // here.
  if (accepting_) return;
  if (const RuntimeContext* ctx = this->context()) channel_source_.set_metrics(ctx->metrics, ctx->operator_id.value());
  channel_source_.accept();
}

template <typename T>
void NetworkBridgeSource<T>::start_on_demand(RuntimeContext& ctx, std::function<void(bool)> decide) {
  accepting_ = true;
  channel_source_.set_metrics(ctx.metrics, ctx.operator_id.value());
  // Installed before accept(), so that the decision cannot come before there is a function to
  // receive it.
  channel_source_.on_decided(std::move(decide));
  channel_source_.accept();
}

template <typename T>
void NetworkBridgeSource<T>::cancel() {
  // The base class goes first, so that the stage already counts as cancelled when the receiving
  // end is shut down under a waiting produce().
  Source<T>::cancel();
  channel_source_.shutdown_recv();
}

template <typename T>
bool NetworkBridgeSource<T>::exit_cancelled() const {
  // A failed receive ends the stream abnormally even before its thread has
  // closed the channel.
  if (this->cancelled() || channel_source_.failure() != nullptr) return true;
  const auto& channel = channel_source_.channel();
  // A channel closed in the normal way is not a cancelled exit; only an aborted close counts as
  // one.
  return channel->is_closed() && channel->closed_aborted();
}

template <typename T>
void NetworkBridgeSource<T>::throw_if_channel_failed_() const {
  if (const char* reason = channel_source_.failure()) {
    throw std::runtime_error("network bridge '" + name_ + "': receive stream failed (" + reason +
                             "); upstream records lost");
  }
}

template <typename T>
bool NetworkBridgeSource<T>::produce(Emitter<T>& out) {
  if (this->cancelled()) return false;
  // Checked before the finished flag, so that a failed stream throws again on a later call instead
  // of looking like a normal end.
  throw_if_channel_failed_();
  if (channel_source_.finished() || drained_) return false;
  // Ends this stage without marking the channel finished, since the reader takes the elements from
  // the channel itself. output_handed_over() reports true from here on.
  if (hands_over_ && !handed_over_ && channel_source_.fed_in_process()) {
    handed_over_ = true;
    return false;
  }
  // Nothing to hand on for now: the reader of what was handed on is woken
  // before the wait.
  if (!channel_source_.ready()) out.wake_owed();
  // Toward a queue, parts are left for its reader to cut, together with
  // those from the other inputs queued behind them.
  auto element = channel_source_.next(out.queues_uncut());
  if (!element) {
    channel_source_.set_finished();
    // The failure may have come up while next() waited. Returning false without this second look
    // would pass a broken stream off as a complete one.
    throw_if_channel_failed_();
    return false;
  }
  switch (element->kind()) {
    case StreamElement<T>::kData: {
      const std::uint64_t records = element->batch().size();
      out.emit_data(std::move(element->batch()));
      if (!hands_over_) metrics::net::records_received_inc(records);
      break;
    }
    case StreamElement<T>::kWatermark:
      out.emit_watermark(element->watermark());
      break;
    case StreamElement<T>::kDrain:
      out.emit_drain(element->drain());
      break;
    default: {
      const CheckpointBarrier barrier = element->barrier();
      out.emit_barrier(barrier);
      // The barrier has gone out before the drain is considered, so the checkpoint is passed on
      // before the stream ends. With 7 armed, barrier 5 changes nothing; barrier 7 is emitted,
      // then the drain marker unless the reader is left to do that, and drained_ is set. This call
      // still returns true and the next one returns false. The test against 0 keeps an unarmed
      // bridge from ending on a barrier with id 0.
      const std::uint64_t drain = drain_checkpoint_->load(std::memory_order_acquire);
      if (drain != 0 && drain == barrier.checkpoint_id) {
        const RuntimeContext* ctx = this->context();
        if (!hands_over_) out.emit_drain(ctx != nullptr ? ctx->drain_marker() : DrainMarker{});
        drained_ = true;
      }
      break;
    }
  }
  return true;
}

}  // namespace rivul::network
