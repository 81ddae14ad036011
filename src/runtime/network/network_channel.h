#pragma once

// The two ends of one data-plane edge. The sending end (NetworkChannelSink)
// pushes stream elements straight into the receiver's channel when the
// receiver is registered in this process, and otherwise connects over TCP,
// presents the edge token, and sends frames as the receiver's credit allows.
// The receiving end (NetworkChannelSource) listens until one peer presents
// the edge token (turning away every other connection without failing the
// edge) and grants it credit; its consumer then reads the frames and turns
// them back into elements itself. An edge fed by a sender in this process
// takes no TCP peer at all: its elements come through the bounded channel.
// Member definitions live in runtime/network/network_channel_impl.h; int64
// and string are instantiated in the library.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/arrow_batcher.h"
#include "core/codec.h"
#include "core/stream_element.h"
#include "runtime/base/bounded_channel.h"
#include "runtime/network/network_socket.h"
#include "runtime/network/peer_admission.h"
#include "runtime/network/wire.h"

namespace rivul {
class Counter;
class MetricsRegistry;
}  // namespace rivul

namespace rivul::network {

template <typename T>
class NetworkChannelSink {
 public:
  using Element = StreamElement<T>;
  using Channel = BoundedChannel<Element>;

  // No I/O. The codec is not kept: batches travel in the batcher's Arrow form.
  NetworkChannelSink(std::string host, std::uint16_t port, Codec<T> codec, ArrowBatcher<T> batcher,
                     std::string token = {});
  // Releases the connection. A
  // stream not ended by close_send is left without its end-of-stream frame
  // (the receiver fails its edge), or a local channel closed as cancelled.
  ~NetworkChannelSink();
  NetworkChannelSink(const NetworkChannelSink&) = delete;
  NetworkChannelSink& operator=(const NetworkChannelSink&) = delete;

  // Local when the receiver is registered in this process for T; otherwise a
  // TCP connection that presents the token. Throws std::runtime_error
  // "NetworkChannelSink::connect failed for <host>:<port>"; a second call
  // throws std::logic_error.
  void connect();
  // True when the element was handed on: false once the peer is gone, the
  // channel closed, the sink cancelled or ended, or a batch has no Arrow form.
  // A batch still to be cut or decoded goes to a receiver in this process as
  // it is, to be settled on the receiver's thread; over TCP it is settled
  // here first.
  bool push(Element&& element);
  // As push of a batch that stays the caller's: over TCP it is encoded where
  // it lies, in process it is copied into the channel.
  bool push(const Batch<T>& batch);
  // Hands on what the sink held back: in process, the wake of a receiver
  // left asleep by the batches pushed since the last flush; over TCP, the
  // frames written since. A caller that flushes before it waits for more to
  // send lets a TCP sink hold frames back from then on and write them in
  // runs (up to kHeldBytes, or before a wait for credit); without one, every
  // frame leaves as it is pushed.
  void flush();
  // Ends the stream; the flag reaches the receiver as a cancelled end. Once.
  void close_send(bool cancelled);
  // From any thread: a credit wait or a blocked write returns false, and a
  // local channel is closed as cancelled.
  void cancel();
  // Per-operator byte counter; looked up here, once per edge.
  void set_metrics(MetricsRegistry* registry, std::uint64_t operator_id);

  bool is_local() const;
  // Whether the receiver listens in this process, before connect(): the
  // connection may still go over TCP (the receiver took a TCP peer first).
  bool receiver_in_process() const;
  std::uint32_t available_credit() const noexcept { return credit_.load(std::memory_order_acquire); }

 private:
  // The channel of an in-process receiver, or null.
  std::shared_ptr<Channel> local_channel_() const;
  bool push_remote_(const Element& element);
  bool push_remote_batch_(const Batch<T>& batch);
  std::optional<Batch<T>> slice_batch_(const Batch<T>& batch, std::uint64_t offset, std::uint64_t length) const;
  bool push_frame_(const Element& element);
  bool push_batch_frame_(const Batch<T>& batch);
  // Takes the credit if there is enough, without waiting.
  bool take_credit_(std::uint32_t records);
  bool acquire_credit_(std::uint32_t records);
  void add_credit_(std::uint64_t records);
  // Waits for credit frames and takes in what arrived. False once the peer
  // is gone or the wait was cancelled.
  bool read_credit_();
  // Appends a frame of the element (credit taken for a batch) to out_, and
  // writes out_ unless frames are held back and it is not full yet.
  bool hold_frame_(const std::vector<std::byte>& frame);
  bool send_held_();
  // Writes out_ from out_sent_ up to `end`.
  bool send_upto_(std::size_t end);
  bool send_bytes_(const std::byte* data, std::size_t n);
  // After the end of the stream: reads (and drops) until the receiver
  // closes, at most kReceiverCloseWait, or until cancel().
  void await_receiver_close_();
  static constexpr std::chrono::seconds kReceiverCloseWait{30};

  std::string host_;
  std::uint16_t port_;
  ArrowBatcher<T> batcher_;
  std::string token_;
  int fd_ = -1;
  std::mutex send_mutex_;
  std::atomic<std::uint32_t> credit_{0};
  std::atomic<bool> peer_gone_{false};
  std::atomic<bool> cancelled_{false};
  bool send_closed_ = false;
  // Credit is read by the sending thread itself when it runs short: one
  // wake-up less per grant than a reader thread handing it over.
  wire::CreditParser credit_parser_;
  // How long a wait for credit looks before it blocks.
  ReceiveSpin credit_spin_;
  // Frames pushed but not written yet (all but the last one a batch being
  // encoded have their credit), their memory reused from run to run up to
  // kKeptFrameBytes. Sending thread only.
  static constexpr std::size_t kKeptFrameBytes = 1 << 20;
  static constexpr std::size_t kHeldBytes = 64 << 10;
  std::vector<std::byte> out_;
  std::size_t out_sent_ = 0;  // bytes of out_ already written
  bool holding_ = false;
  bool send_failed_ = false;
  // Guards local_ and send_wake_ against cancel() from another thread.
  mutable std::mutex state_mutex_;
  std::shared_ptr<Channel> local_;
  std::unique_ptr<AcceptWake> send_wake_;
  Counter* op_bytes_sent_ = nullptr;
  // In process: batches pushed since the receiver was last woken, and
  // whether it waits for one of them. Sending thread only.
  static constexpr int kDeferredWakes = OwedWake::kRun;
  int deferred_ = 0;
  bool owed_ = false;
};

template <typename T>
class NetworkChannelSource {
 public:
  using Element = StreamElement<T>;
  using Channel = BoundedChannel<Element>;

  static constexpr std::uint64_t kChannelCapacity = 256;

  // Opens nothing. An empty token admits no TCP peer: such an edge works only
  // through the local data plane.
  NetworkChannelSource(std::uint16_t port, Codec<T> codec, ArrowBatcher<T> batcher, std::string host,
                       std::string token = {});
  ~NetworkChannelSource();
  NetworkChannelSource(const NetworkChannelSource&) = delete;
  NetworkChannelSource& operator=(const NetworkChannelSource&) = delete;

  // Binds and listens, registers the channel with the local data plane and
  // returns the bound port. Throws std::runtime_error
  // "NetworkChannelSource::listen failed".
  std::uint16_t listen();
  // Has the process's admitting thread admit the edge's peer
  // (runtime/network/peer_admission.h) unless a sender in this process has
  // taken the edge; then the listener closes. Once.
  void accept();
  // Before accept: `tell` is called once, when the wait for a peer has
  // ended, with whether the consumer has a stream of its own to read (a
  // peer admitted, or a failure to report); false when a sender in this
  // process took the edge or the edge was stopped.
  void on_decided(std::function<void(bool)> tell) { on_decided_ = std::move(tell); }
  // From any thread: closes the channel as cancelled and ends the waits for
  // a peer and the consumer's receive.
  void shutdown_recv();
  // Returns credit for records the consumer took; nothing for 0 or without
  // an admitted peer.
  void send_credit_(std::uint32_t records);
  // Consumer thread only: the next element of the edge, read from the
  // admitted peer's socket on this very thread (no hand-over, so no wake-up
  // per batch) or taken from the channel a sender in this process fills.
  // Waits until one of the two holds the edge. A batch's credit goes back as
  // it is read, before the caller processes it. Empty at the end of the
  // stream, on a failure (failure()) and once cancelled; the channel is then
  // closed, aborted unless the sender ended its stream cleanly. With
  // `uncut`, a part a sender in this process left to be cut is handed on
  // as it is.
  std::optional<Element> next(bool uncut = false);
  // Consumer thread only: waits as next() does until the edge is held, and
  // answers whether a sender in this process feeds the channel.
  bool fed_in_process();
  // Consumer thread only: whether next() has an element without waiting
  // (false when it cannot tell).
  bool ready() const;

  // Before accept. Lengths above the cap fail the edge; at most the
  // protocol's own limit.
  void set_max_frame_length(std::uint32_t bytes);
  void set_metrics(MetricsRegistry* registry, std::uint64_t operator_id);

  const std::shared_ptr<Channel>& channel() const noexcept { return channel_; }
  std::uint16_t bound_port() const noexcept { return bound_port_.load(std::memory_order_acquire); }
  const std::string& host() const noexcept { return host_; }
  // The receive failure, one of the fixed texts of wire.h; null while none.
  const char* failure() const noexcept { return failure_.load(std::memory_order_acquire); }
  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  void set_finished() noexcept { finished_.store(true, std::memory_order_release); }
  bool has_peer() const noexcept { return admitted_.load(std::memory_order_acquire); }
  // Whether a sender in this process has taken the edge.
  bool is_local() const noexcept { return claim_.load(std::memory_order_acquire) == kClaimedLocal; }

 private:
  // Who feeds the channel; the first to claim the edge keeps it.
  static constexpr std::uint8_t kUnclaimed = 0;
  static constexpr std::uint8_t kClaimedLocal = 1;
  static constexpr std::uint8_t kClaimedRemote = 2;

  // True when the edge is (now) held by `holder`.
  bool claim_for_(std::uint8_t holder) noexcept;
  // The local data plane's claim: also ends the wait for a TCP peer.
  bool claim_local_();
  // On the admitting thread, once the wait for a peer has ended: grants an
  // admitted peer the initial credit; the consumer reads the stream itself.
  void on_admission_(AdmittedPeer peer);
  // Consumer thread: the next element, from those taken ahead or read now.
  std::optional<Element> read_element_();
  // How one frame read from the socket ended.
  struct Taken {
    enum class Kind : std::uint8_t { kElement, kIgnored, kEnd };
    Kind kind = Kind::kIgnored;
    std::optional<Element> element;
    const char* failure = nullptr;  // kEnd: the failure, null for none
    bool aborted = true;            // kEnd: whether the stream ended abnormally
  };
  // Consumer thread: reads one frame, waiting for it when it is not buffered.
  Taken take_frame_();
  // Writes the credit frames gathered in credit_out_, at once.
  void send_gathered_credit_();
  // Ends the socket stream: records `failure` (null: none), closes the channel.
  std::optional<Element> end_reading_(const char* failure, bool aborted);
  void fail_(const char* reason);
  bool stop_requested_locked_() const;
  // Consumer thread: waits until the edge is held and picks where next() reads.
  void decide_reading_();

  std::uint16_t port_;
  std::atomic<std::uint16_t> bound_port_;
  std::string host_;
  std::string token_;
  wire::FrameDecoder<T> decoder_;
  std::uint32_t max_frame_length_ = wire::kDefaultMaxFrameLength;
  std::atomic<int> listen_fd_{-1};
  std::atomic<int> conn_fd_{-1};
  std::atomic<bool> admitted_{false};
  std::atomic<bool> finished_{false};
  std::atomic<const char*> failure_{nullptr};
  std::mutex send_mutex_;
  std::shared_ptr<Channel> channel_;
  mutable std::mutex state_mutex_;
  // Signalled (under state_mutex_) when the admission ends, the edge is
  // claimed in process or a stop is requested.
  std::condition_variable decided_;
  EdgeAdmissions::Id admission_ = 0;  // under state_mutex_: 0 until accept()
  std::function<void(bool)> on_decided_;
  bool stop_requested_ = false;
  bool accepting_ = false;       // under state_mutex_: accept() ran
  bool admission_over_ = false;  // under state_mutex_
  std::atomic<std::uint8_t> claim_{kUnclaimed};
  Counter* op_bytes_received_ = nullptr;
  // Consumer thread only: where next() reads from, and the socket's reader.
  enum class Reading : std::uint8_t { kUndecided, kChannel, kSocket };
  Reading reading_ = Reading::kUndecided;
  std::optional<wire::SocketReader> reader_;
  // Consumer thread only: the elements of the frames that came in with the
  // one asked for, taken at once so that their credit leaves in one write,
  // and the end of the stream met behind them.
  static constexpr std::size_t kMaxTakenAhead = 64;
  // Frames from this length on are not decoded before the credit gathered
  // ahead of them has gone.
  static constexpr std::uint32_t kPromptCreditBytes = 4096;
  std::deque<Element> ahead_;
  std::optional<Taken> end_behind_;
  std::vector<std::byte> credit_out_;
};

extern template class NetworkChannelSink<std::int64_t>;
extern template class NetworkChannelSink<std::string>;
extern template class NetworkChannelSource<std::int64_t>;
extern template class NetworkChannelSource<std::string>;

}  // namespace rivul::network
