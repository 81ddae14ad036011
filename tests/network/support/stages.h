#pragma once

// A source that plays a fixed list of stream elements and a sink that logs
// what reaches it, for graphs that end in or start from a bridge.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "operators/sink_operator.h"
#include "operators/source_operator.h"

namespace rivul::network::testing {

// Emits its elements in order, one per produce call, then ends.
template <typename T>
class ScriptSource final : public Source<T> {
 public:
  // A bounded script ends as a file does, with the end-of-input watermark.
  explicit ScriptSource(std::vector<StreamElement<T>> script, bool bounded = false)
      : script_(std::move(script)), bounded_(bounded) {}

  bool produce(Emitter<T>& out) override {
    if (this->cancelled() || next_ >= script_.size()) return false;
    StreamElement<T>& e = script_[next_++];
    switch (e.kind()) {
      case StreamElement<T>::kData:
        out.emit_data(std::move(e.batch()));
        break;
      case StreamElement<T>::kWatermark:
        out.emit_watermark(e.watermark());
        break;
      case StreamElement<T>::kBarrier:
        out.emit_barrier(e.barrier());
        break;
      default:
        out.emit_drain(e.drain());
        break;
    }
    return next_ < script_.size();
  }
  bool is_bounded() const override { return bounded_; }
  std::string name() const override { return "script"; }

 private:
  std::vector<StreamElement<T>> script_;
  bool bounded_;
  std::size_t next_ = 0;
};

// Logs "B<records>", "W<time>" ("Wi<time>" when idle), "C<id>", "open",
// "close" and "close_cancelled", and keeps the values. Safe to wait on from
// another thread.
template <typename T>
class RecordingSink final : public Sink<T> {
 public:
  void open() override { log_("open"); }
  void close() override { log_("close"); }
  void close_cancelled() override { log_("close_cancelled"); }
  void on_data(const Batch<T>& batch) override {
    std::lock_guard lock(mu_);
    for (const auto& r : batch.rows()) values_.push_back(r.value);
    events_.push_back("B" + std::to_string(batch.size()));
    cv_.notify_all();
  }
  void on_watermark(Watermark w) override { log_((w.idle ? "Wi" : "W") + std::to_string(w.timestamp)); }
  void on_barrier(CheckpointBarrier b) override { log_("C" + std::to_string(b.checkpoint_id)); }
  std::string name() const override { return "recording"; }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<T> values() const {
    std::lock_guard lock(mu_);
    return values_;
  }
  void wait_for_events(std::size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
  }

 private:
  void log_(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<T> values_;
};

// A row batch of the values first, first + 1, ... (n of them).
inline Batch<std::int64_t> int64_range(std::int64_t first, std::uint64_t n) {
  Batch<std::int64_t> b;
  b.records.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) b.emplace(first + static_cast<std::int64_t>(i), 1000 + static_cast<std::int64_t>(i));
  return b;
}

}  // namespace rivul::network::testing
