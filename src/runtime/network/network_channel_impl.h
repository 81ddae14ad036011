#pragma once

// Member definitions of the channel sink and source; include only where an
// element type is explicitly instantiated.

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"
#include "metrics/network_metrics.h"
#include "runtime/network/local_data_plane.h"
#include "runtime/network/peer_admission.h"
#include "runtime/network/wire_impl.h"
#include "runtime/network/network_channel.h"

namespace rivul::network {

namespace detail {
// One line on standard error, written at once.
void write_stderr_line(const std::string& line);
}  // namespace detail

// ---------------------------------------------------------------- sink

template <typename T>
NetworkChannelSink<T>::NetworkChannelSink(std::string host, std::uint16_t port, Codec<T> /*codec*/,
                                          ArrowBatcher<T> batcher, std::string token)
    : host_(std::move(host)), port_(port), batcher_(std::move(batcher)), token_(std::move(token)) {}

template <typename T>
NetworkChannelSink<T>::~NetworkChannelSink() {
  int fd = -1;
  {
    std::lock_guard lock(state_mutex_);
    fd = fd_;
    fd_ = -1;
    // After close_send this changes nothing; without it the stream did not
    // end normally.
    if (local_) local_->close(true);
    local_.reset();
  }
  NetworkSocket::close(fd);
}

template <typename T>
void NetworkChannelSink<T>::set_metrics(MetricsRegistry* registry, std::uint64_t operator_id) {
  op_bytes_sent_ = registry != nullptr
                       ? &registry->counter(metrics::op_metric_name(metrics::op_measure::bytes_sent_total, operator_id))
                       : nullptr;
}

template <typename T>
bool NetworkChannelSink<T>::is_local() const {
  std::lock_guard lock(state_mutex_);
  return local_ != nullptr;
}

template <typename T>
bool NetworkChannelSink<T>::receiver_in_process() const {
  return LocalDataPlane::instance().serves<T>(host_, port_);
}

template <typename T>
void NetworkChannelSink<T>::connect() {
  {
    std::lock_guard lock(state_mutex_);
    if (local_ || fd_ >= 0) throw std::logic_error("NetworkChannelSink::connect: already connected");
  }
  const std::string failed = "NetworkChannelSink::connect failed for " + host_ + ":" + std::to_string(port_);
  if (auto channel = LocalDataPlane::instance().lookup_endpoint<T>(host_, port_)) {
    std::lock_guard lock(state_mutex_);
    local_ = std::move(channel);
    if (cancelled_.load(std::memory_order_acquire)) local_->close(true);
    return;
  }
  if (token_.empty()) throw std::runtime_error(failed + " (the edge has no token, so its receiver admits no peer)");
  const int fd = NetworkSocket::connect_to(host_, port_);
  if (fd < 0) throw std::runtime_error(failed);
  const auto token = wire::token_frame(token_);
  if (!NetworkSocket::send_all(fd, token.data(), token.size())) {
    NetworkSocket::close(fd);
    throw std::runtime_error(failed);
  }
  metrics::net::bytes_sent_inc(token.size());
  if (op_bytes_sent_ != nullptr) op_bytes_sent_->inc(token.size());
  {
    std::lock_guard lock(state_mutex_);
    fd_ = fd;
    send_wake_ = std::make_unique<AcceptWake>(fd);
    if (cancelled_.load(std::memory_order_acquire)) send_wake_->wake();
  }
}

template <typename T>
void NetworkChannelSink<T>::cancel() {
  cancelled_.store(true, std::memory_order_release);
  std::lock_guard lock(state_mutex_);
  if (send_wake_) send_wake_->wake();
  // A wait for credit sits in a receive: this ends it.
  NetworkSocket::shutdown_read(fd_);
  if (local_) local_->close(true);
}

template <typename T>
std::shared_ptr<typename NetworkChannelSink<T>::Channel> NetworkChannelSink<T>::local_channel_() const {
  std::lock_guard lock(state_mutex_);
  return local_;
}

template <typename T>
bool NetworkChannelSink<T>::push(Element&& element) {
  if (auto local = local_channel_()) {
    if (!element.is_data() && element.kind() != Element::kWatermark) {
      flush();
      return local->push(std::move(element));
    }
    // The receiver is woken by flush(), at the latest after a few batches or
    // watermarks.
    bool owed = false;
    const bool ok = local->push_deferring_wake(std::move(element), owed);
    owed_ = owed_ || owed;
    if (++deferred_ >= kDeferredWakes) flush();
    return ok;
  }
  if (fd_ < 0 || send_closed_) return false;
  if (element.is_data() && element.batch().is_deferred()) {
    element.batch().resolve();
    if (element.batch().empty()) return true;
  }
  return push_remote_(element);
}

template <typename T>
bool NetworkChannelSink<T>::push(const Batch<T>& batch) {
  if (local_channel_() || batch.is_deferred()) return push(Element::data(Batch<T>(batch)));
  if (fd_ < 0 || send_closed_ || send_failed_) return false;
  return push_remote_batch_(batch);
}

template <typename T>
void NetworkChannelSink<T>::flush() {
  if (fd_ >= 0) {
    holding_ = true;
    (void)send_held_();
    return;
  }
  deferred_ = 0;
  if (!owed_) return;
  owed_ = false;
  if (auto local = local_channel_()) local->wake_pop();
}

template <typename T>
bool NetworkChannelSink<T>::push_remote_(const Element& element) {
  if (send_failed_) return false;
  return element.is_data() ? push_remote_batch_(element.batch()) : push_frame_(element);
}

template <typename T>
bool NetworkChannelSink<T>::push_remote_batch_(const Batch<T>& batch) {
  const std::uint64_t total = batch.size();
  if (total <= wire::kInitialCredit) return push_batch_frame_(batch);
  for (std::uint64_t offset = 0; offset < total; offset += wire::kSliceRecords) {
    auto slice = slice_batch_(batch, offset, std::min<std::uint64_t>(wire::kSliceRecords, total - offset));
    if (!slice) return false;
    if (!push_batch_frame_(*slice)) return false;
  }
  return true;
}

template <typename T>
std::optional<Batch<T>> NetworkChannelSink<T>::slice_batch_(const Batch<T>& batch, std::uint64_t offset,
                                                             std::uint64_t length) const {
  if (batch.is_columnar()) {
    auto slice = batch.arrow->Slice(static_cast<int64_t>(offset), static_cast<int64_t>(length));
    if (!slice) return std::nullopt;
    return batch.with_arrow(std::move(slice), length);
  }
  const auto& rows = batch.records;
  if (offset + length > rows.size()) return std::nullopt;
  return Batch<T>(typename Batch<T>::Rows(rows.begin() + static_cast<std::ptrdiff_t>(offset),
                                          rows.begin() + static_cast<std::ptrdiff_t>(offset + length)));
}

template <typename T>
bool NetworkChannelSink<T>::push_batch_frame_(const Batch<T>& batch) {
  // Encoded before the credit is taken, so the encoding overlaps the wait
  // for the receiver's grant instead of following it: straight from the
  // rows where the batcher can, else through its record batch.
  const std::size_t held = out_.size();
  const bool direct =
      batcher_.append_ipc &&
      wire::append_batch_frame([&](std::vector<std::byte>& out) { return batcher_.append_ipc(batch, out); }, out_);
  if (!direct) {
    if (!batcher_.build) return false;
    const auto record_batch = batcher_.build(batch);
    if (!record_batch || !wire::append_batch_frame(*record_batch, out_)) return false;
  }
  const auto records = static_cast<std::uint32_t>(batch.size());
  if (!take_credit_(records)) {
    // The receiver returns credit for what it reads: the held frames go
    // first, then the wait.
    if (held > out_sent_ && !send_upto_(held)) return false;
    if (!acquire_credit_(records)) {
      // Only the new frame was left unsent.
      out_.clear();
      out_sent_ = 0;
      return false;
    }
  }
  if (holding_ && out_.size() - out_sent_ < kHeldBytes) return true;
  return send_held_();
}

template <typename T>
bool NetworkChannelSink<T>::hold_frame_(const std::vector<std::byte>& frame) {
  out_.insert(out_.end(), frame.begin(), frame.end());
  if (holding_ && out_.size() - out_sent_ < kHeldBytes) return true;
  return send_held_();
}

template <typename T>
bool NetworkChannelSink<T>::send_held_() {
  if (out_sent_ == out_.size()) return !send_failed_;
  const bool sent = send_upto_(out_.size());
  // The memory is kept for the next run, unless one rare large batch would
  // pin it for the life of the edge.
  if (out_.capacity() > kKeptFrameBytes) std::vector<std::byte>().swap(out_);
  return sent;
}

template <typename T>
bool NetworkChannelSink<T>::send_upto_(std::size_t end) {
  const bool sent = send_bytes_(out_.data() + out_sent_, end - out_sent_);
  // The frame behind stays where it was encoded; the buffer starts over
  // once all of it is out, and drops what was written once that is long.
  out_sent_ = end;
  if (out_sent_ == out_.size()) {
    out_.clear();
    out_sent_ = 0;
  } else if (out_sent_ >= kHeldBytes) {
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(out_sent_));
    out_sent_ = 0;
  }
  return sent;
}

template <typename T>
bool NetworkChannelSink<T>::push_frame_(const Element& element) {
  switch (element.kind()) {
    case Element::kData:
      return push_batch_frame_(element.batch());
    case Element::kWatermark:
      return hold_frame_(wire::watermark_frame(element.watermark()));
    case Element::kBarrier:
      return hold_frame_(wire::barrier_frame(element.barrier()));
    default:
      return hold_frame_(wire::drain_frame(element.drain()));
  }
}

template <typename T>
bool NetworkChannelSink<T>::take_credit_(std::uint32_t records) {
  std::uint32_t have = credit_.load(std::memory_order_acquire);
  while (have >= records) {
    if (credit_.compare_exchange_weak(have, have - records, std::memory_order_acq_rel)) return true;
  }
  return false;
}

template <typename T>
bool NetworkChannelSink<T>::acquire_credit_(std::uint32_t records) {
  if (take_credit_(records)) return true;
  metrics::net::credit_exhaustion();
  // Short of credit: receive until enough has come. Grants already waiting
  // in the socket come back from the first receive at once, so no look
  // without waiting goes before it.
  while (!take_credit_(records)) {
    if (cancelled_.load(std::memory_order_acquire) || !read_credit_()) return false;
  }
  return true;
}

template <typename T>
void NetworkChannelSink<T>::add_credit_(std::uint64_t records) {
  // Saturates: a peer's oversized grants cannot wrap the count to nothing.
  const std::uint64_t sum = credit_.load(std::memory_order_acquire) + records;
  credit_.store(sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum), std::memory_order_release);
}

template <typename T>
bool NetworkChannelSink<T>::read_credit_() {
  std::byte buf[4096];
  for (;;) {
    if (peer_gone_.load(std::memory_order_acquire)) return false;
    // A receive, blocking after a short look, which cancel() ends by
    // shutting the read side: no poll ahead of the read. The grant mostly
    // comes within microseconds, sooner than a sleeping thread is woken.
    const long n = NetworkSocket::recv_some(fd_, buf, sizeof(buf), credit_spin_);
    if (n <= 0) break;  // the receiver closed the connection, cancel() ended the wait, or an error
    std::uint64_t granted = 0;
    if (!credit_parser_.feed(buf, static_cast<std::size_t>(n), granted)) break;
    add_credit_(granted);
    // A wait ends with the first grant; the caller asks again if it was too small.
    if (granted != 0) return true;
  }
  peer_gone_.store(true, std::memory_order_release);
  return false;
}

template <typename T>
bool NetworkChannelSink<T>::send_bytes_(const std::byte* data, std::size_t n) {
  // Frames written once leave whole and in order; after a failed write
  // nothing more is sent.
  if (send_failed_) return false;
  std::lock_guard lock(send_mutex_);
  if (!NetworkSocket::send_all(fd_, data, n, *send_wake_)) {
    send_failed_ = true;
    metrics::net::send_error();
    return false;
  }
  metrics::net::bytes_sent_inc(n);
  if (op_bytes_sent_ != nullptr) op_bytes_sent_->inc(n);
  return true;
}

template <typename T>
void NetworkChannelSink<T>::close_send(bool cancelled) {
  if (auto local = local_channel_()) {
    flush();
    local->close(cancelled);
    return;
  }
  if (fd_ < 0 || send_closed_) return;
  (void)hold_frame_(wire::end_of_stream_frame(cancelled));
  (void)send_held_();
  send_closed_ = true;
  // The read side stays open: credits may still arrive until the receiver closes.
  NetworkSocket::shutdown_write(fd_);
  if (!cancelled) await_receiver_close_();
}

template <typename T>
void NetworkChannelSink<T>::await_receiver_close_() {
  // Closing a socket with credits unread resets the connection, and the
  // kernel then drops what it has not sent yet: the receiver would see the
  // stream cut mid-frame. So the sender reads until the receiver closes,
  // which it does once it has read the end of the stream; cancel() ends the
  // wait.
  const auto deadline = NetworkSocket::deadline_after(kReceiverCloseWait);
  std::byte buf[4096];
  while (!peer_gone_.load(std::memory_order_acquire)) {
    if (NetworkSocket::wait_ready(fd_, false, send_wake_.get(), deadline) != NetworkSocket::kReady) return;
    const long n = NetworkSocket::recv_available(fd_, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

// ---------------------------------------------------------------- source

template <typename T>
NetworkChannelSource<T>::NetworkChannelSource(std::uint16_t port, Codec<T> /*codec*/, ArrowBatcher<T> batcher,
                                              std::string host, std::string token)
    : port_(port),
      bound_port_(port),
      host_(std::move(host)),
      token_(std::move(token)),
      decoder_(std::move(batcher)),
      channel_(std::make_shared<Channel>(kChannelCapacity)) {
  // A sender in this process pushes batches here as they are: bounded by
  // their bytes too, as the channels between stages are.
  channel_->set_byte_bound(Channel::kStageByteBound, &stream_element_column_bytes<T>);
}

template <typename T>
NetworkChannelSource<T>::~NetworkChannelSource() {
  channel_->close(false);
  EdgeAdmissions::Id admission = 0;
  {
    std::lock_guard lock(state_mutex_);
    stop_requested_ = true;
    admission = admission_;
    decided_.notify_all();
  }
  if (admission != 0) {
    EdgeAdmissions::instance().stop(admission);
    EdgeAdmissions::instance().await(admission);
  }
  NetworkSocket::close(conn_fd_.exchange(-1));
  NetworkSocket::close(listen_fd_.exchange(-1));
  LocalDataPlane::instance().unregister_endpoint(host_, bound_port_.load(std::memory_order_acquire), channel_.get());
}

template <typename T>
void NetworkChannelSource<T>::set_max_frame_length(std::uint32_t bytes) {
  max_frame_length_ = bytes < wire::kProtocolMaxFrameLength ? bytes : wire::kProtocolMaxFrameLength;
}

template <typename T>
void NetworkChannelSource<T>::set_metrics(MetricsRegistry* registry, std::uint64_t operator_id) {
  op_bytes_received_ =
      registry != nullptr
          ? &registry->counter(metrics::op_metric_name(metrics::op_measure::bytes_received_total, operator_id))
          : nullptr;
}

template <typename T>
std::uint16_t NetworkChannelSource<T>::listen() {
  std::uint16_t port = port_;
  const int fd = NetworkSocket::listen_on(port, host_);
  if (fd < 0) throw std::runtime_error("NetworkChannelSource::listen failed");
  listen_fd_.store(fd, std::memory_order_release);
  bound_port_.store(port, std::memory_order_release);
  LocalDataPlane::instance().register_endpoint<T>(host_, port, channel_, [this] { return claim_local_(); });
  return port;
}

template <typename T>
bool NetworkChannelSource<T>::claim_for_(std::uint8_t holder) noexcept {
  std::uint8_t seen = kUnclaimed;
  return claim_.compare_exchange_strong(seen, holder, std::memory_order_acq_rel) || seen == holder;
}

template <typename T>
bool NetworkChannelSource<T>::claim_local_() {
  if (!claim_for_(kClaimedLocal)) return false;
  std::lock_guard lock(state_mutex_);
  decided_.notify_all();
  if (admission_ != 0) {
    EdgeAdmissions::instance().stop(admission_);
  } else if (!accepting_) {
    // Not accepting yet: nobody may connect from now on.
    NetworkSocket::close(listen_fd_.exchange(-1));
  }
  return true;
}

template <typename T>
void NetworkChannelSource<T>::accept() {
  {
    std::lock_guard lock(state_mutex_);
    if (accepting_) throw std::logic_error("NetworkChannelSource::accept: already accepting");
    accepting_ = true;
    if (!stop_requested_ && !is_local()) {
      // The outcome takes this lock: it is handled once it is released.
      admission_ = EdgeAdmissions::instance().admit(
          listen_fd_.load(std::memory_order_acquire), token_, [this] { return claim_for_(kClaimedRemote); },
          [this](AdmittedPeer peer) { on_admission_(peer); });
      return;
    }
  }
  // Stopped, or fed in process already: no peer to wait for.
  on_admission_(AdmittedPeer{-1, ECANCELED});
}

template <typename T>
void NetworkChannelSource<T>::shutdown_recv() {
  channel_->close(true);
  {
    std::lock_guard lock(state_mutex_);
    stop_requested_ = true;
    if (admission_ != 0) EdgeAdmissions::instance().stop(admission_);
    decided_.notify_all();
  }
  NetworkSocket::shutdown_read(conn_fd_.load(std::memory_order_acquire));
}

template <typename T>
bool NetworkChannelSource<T>::stop_requested_locked_() const {
  std::lock_guard lock(state_mutex_);
  return stop_requested_;
}

template <typename T>
void NetworkChannelSource<T>::send_credit_(std::uint32_t records) {
  if (records == 0 || !admitted_.load(std::memory_order_acquire)) return;
  const int fd = conn_fd_.load(std::memory_order_acquire);
  if (fd < 0) return;
  const auto frame = wire::credit_frame(records);
  std::lock_guard lock(send_mutex_);
  // A dead peer shows on the receiving side; a failed grant changes nothing.
  (void)NetworkSocket::send_all(fd, frame.data(), frame.size());
}

template <typename T>
void NetworkChannelSource<T>::fail_(const char* reason) {
  failure_.store(reason, std::memory_order_release);
  metrics::net::recv_error();
  detail::write_stderr_line("RIVUL_NETWORK_CHANNEL_FAILED port=" +
                            std::to_string(bound_port_.load(std::memory_order_acquire)) + " reason=\"" + reason +
                            "\"\n");
}

template <typename T>
void NetworkChannelSource<T>::on_admission_(AdmittedPeer peer) {
  int fd = peer.fd;
  int err = peer.error;
  // Told last, once the outcome is settled.
  struct Tell {
    NetworkChannelSource& source;
    const int& err;
    ~Tell() {
      if (source.on_decided_) source.on_decided_(source.admitted_.load(std::memory_order_acquire) || err != ECANCELED);
    }
  } tell{*this, err};
  // Whatever the outcome, a consumer waiting in next() learns it.
  struct Decided {
    NetworkChannelSource& source;
    ~Decided() {
      std::lock_guard lock(source.state_mutex_);
      source.admission_over_ = true;
      source.decided_.notify_all();
    }
  } decided{*this};
  // Without an admitted peer the stream ends here, aborted; a sender in this
  // process feeds and closes the channel itself.
  struct CloseOnExit {
    Channel& channel;
    bool armed = true;
    ~CloseOnExit() {
      if (armed) channel.close(true);
    }
  } close_on_exit{*channel_};

  bool stopped = false;
  {
    std::lock_guard lock(state_mutex_);
    stopped = stop_requested_;
    if (fd >= 0 && stopped) {
      NetworkSocket::close(fd);
      fd = -1;
      err = ECANCELED;
    }
    conn_fd_.store(fd, std::memory_order_release);
  }
  // One peer per edge: later connection attempts are refused by the system.
  NetworkSocket::close(listen_fd_.exchange(-1));
  if (fd < 0) {
    if (err == ECANCELED && !stopped && is_local()) close_on_exit.armed = false;
    if (err == ECANCELED) return;
    detail::write_stderr_line("RIVUL_NETWORK_CHANNEL_ACCEPT_FAILED port=" +
                              std::to_string(bound_port_.load(std::memory_order_acquire)) +
                              " errno=" + std::to_string(err) + "\n");
    fail_(err == EMFILE || err == ENFILE ? "accept failed: out of file descriptors"
                                         : "accept failed: unexpected socket error (errno on stderr)");
    return;
  }

  const std::uint64_t token_bytes = 5 + token_.size();
  metrics::net::bytes_received_inc(token_bytes);
  if (op_bytes_received_ != nullptr) op_bytes_received_->inc(token_bytes);
  admitted_.store(true, std::memory_order_release);
  send_credit_(wire::kInitialCredit);
  // The consumer reads the stream from here on and closes the channel.
  close_on_exit.armed = false;
}

template <typename T>
bool NetworkChannelSource<T>::fed_in_process() {
  decide_reading_();
  return reading_ == Reading::kChannel && is_local();
}

template <typename T>
void NetworkChannelSource<T>::decide_reading_() {
  if (reading_ == Reading::kUndecided) {
    int fd = -1;
    {
      std::unique_lock lock(state_mutex_);
      decided_.wait(lock, [this] { return admission_over_ || stop_requested_ || is_local(); });
      if (!stop_requested_ && admitted_.load(std::memory_order_acquire))
        fd = conn_fd_.load(std::memory_order_acquire);
    }
    if (fd >= 0) {
      // Frames mostly follow one another closely while the sender has
      // credit; the consumer looks for the next before it sleeps.
      reader_.emplace(fd, wire::SocketReader::kBufferBytes, /*look_first=*/true);
      reading_ = Reading::kSocket;
    } else {
      reading_ = Reading::kChannel;
    }
  }
}

template <typename T>
std::optional<typename NetworkChannelSource<T>::Element> NetworkChannelSource<T>::next(bool uncut) {
  decide_reading_();
  if (reading_ == Reading::kChannel) return uncut ? channel_->pop_unresolved() : channel_->pop();
  return read_element_();
}

template <typename T>
bool NetworkChannelSource<T>::ready() const {
  if (reading_ == Reading::kChannel) return channel_->size() > 0;
  return reading_ == Reading::kSocket && (!ahead_.empty() || end_behind_ || (reader_ && reader_->has_frame()));
}

template <typename T>
std::optional<typename NetworkChannelSource<T>::Element> NetworkChannelSource<T>::end_reading_(const char* failure,
                                                                                               bool aborted) {
  if (failure != nullptr) fail_(failure);
  channel_->close(aborted);
  // No credit follows: the sender, which reads until this side closes
  // before it closes its own, may go.
  if (reading_ == Reading::kSocket) NetworkSocket::shutdown_write(conn_fd_.load(std::memory_order_acquire));
  // Later calls find the closed channel empty.
  reading_ = Reading::kChannel;
  reader_.reset();
  return std::nullopt;
}

template <typename T>
typename NetworkChannelSource<T>::Taken NetworkChannelSource<T>::take_frame_() {
  using TakenKind = typename Taken::Kind;
  auto end = [](const char* failure, bool aborted) {
    Taken t;
    t.kind = TakenKind::kEnd;
    t.failure = failure;
    t.aborted = aborted;
    return t;
  };
  // A read that fails because shutdown_recv cut it short is a cancel, not a
  // transport failure.
  auto unless_stopped = [this](const char* reason) { return stop_requested_locked_() ? nullptr : reason; };
  // Each payload gets memory of its own: a batch read from it refers to it.
  std::shared_ptr<columnar::Buffer> payload;
  switch (wire::read_frame(*reader_, max_frame_length_, payload)) {
    case wire::ReadResult::kFrame:
      break;
    case wire::ReadResult::kClosed:
      return end(unless_stopped(wire::kEndedEarly), true);
    case wire::ReadResult::kLengthCorrupt:
      return end(wire::kLengthCorrupt, true);
    case wire::ReadResult::kTruncated:
      return end(unless_stopped(wire::kTruncated), true);
  }
  const std::uint64_t frame_bytes = 4 + static_cast<std::uint64_t>(payload->size());
  metrics::net::bytes_received_inc(frame_bytes);
  if (op_bytes_received_ != nullptr) op_bytes_received_->inc(frame_bytes);

  auto decoded = decoder_.decode(payload);
  payload.reset();
  using Kind = typename wire::DecodedFrame<T>::Kind;
  switch (decoded.kind) {
    case Kind::kFailed:
      return end(decoded.reason, true);
    case Kind::kEndOfStream:
      return end(nullptr, decoded.cancelled);
    case Kind::kIgnored:
      return Taken{};
    case Kind::kElement:
      break;
  }
  Taken t;
  t.kind = TakenKind::kElement;
  t.element = std::move(decoded.element);
  return t;
}

template <typename T>
void NetworkChannelSource<T>::send_gathered_credit_() {
  if (credit_out_.empty()) return;
  const int fd = conn_fd_.load(std::memory_order_acquire);
  if (fd >= 0) {
    std::lock_guard lock(send_mutex_);
    // A dead peer shows on the receiving side; a failed grant changes nothing.
    (void)NetworkSocket::send_all(fd, credit_out_.data(), credit_out_.size());
  }
  credit_out_.clear();
}

template <typename T>
std::optional<typename NetworkChannelSource<T>::Element> NetworkChannelSource<T>::read_element_() {
  using TakenKind = typename Taken::Kind;
  if (!ahead_.empty()) {
    Element element = std::move(ahead_.front());
    ahead_.pop_front();
    return element;
  }
  if (end_behind_) {
    const Taken end = *end_behind_;
    end_behind_.reset();
    return end_reading_(end.failure, end.aborted);
  }
  // The frame asked for, then every whole frame already buffered behind it:
  // they are taken together, so one write returns the credit of all their
  // batches (a frame each, as if taken one by one) before any is processed,
  // and the sender may go on with the whole grant at once. Only ahead of a
  // large frame does the credit gathered so far go at once: decoding it takes
  // longer than a write, while the sender may be waiting for that credit.
  for (;;) {
    Taken taken = take_frame_();
    if (taken.kind == TakenKind::kEnd) {
      if (ahead_.empty()) return end_reading_(taken.failure, taken.aborted);
      end_behind_ = std::move(taken);
      break;
    }
    if (taken.kind == TakenKind::kElement) {
      if (taken.element->is_data()) {
        const auto records = static_cast<std::uint32_t>(taken.element->batch().size());
        if (records != 0) {
          const auto frame = wire::credit_frame(records);
          credit_out_.insert(credit_out_.end(), frame.begin(), frame.end());
        }
      }
      ahead_.push_back(std::move(*taken.element));
    }
    if (!ahead_.empty() && (ahead_.size() >= kMaxTakenAhead || !reader_->has_frame())) break;
    if (reader_->front_length() >= kPromptCreditBytes) send_gathered_credit_();
  }
  send_gathered_credit_();
  Element element = std::move(ahead_.front());
  ahead_.pop_front();
  return element;
}

}  // namespace rivul::network
