#pragma once

// Trace spans and the export of metrics and spans as OTLP/HTTP JSON. Spans go
// into one process-wide bounded buffer, and only while an exporter exists;
// the exporter's own thread drains it and posts to the collector, so the code
// that records a span never waits on the network.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics_registry.h"

namespace rivul::metrics {

struct OtlpSpan {
  std::string name;
  std::uint64_t start_unix_nano = 0;
  std::uint64_t end_unix_nano = 0;
  std::vector<std::pair<std::string, std::string>> attributes;
  bool ok = true;
  std::string trace_id;  // 32 lower-case hex digits; the buffer fills an empty one
  std::string span_id;   // 16 lower-case hex digits; the buffer fills an empty one
};

// The system clock's time in nanoseconds since the Unix epoch, at microsecond
// resolution.
std::uint64_t otlp_now_unix_nano();

// `count` random lower-case hex digits from the process-wide generator. A
// recorder that nests spans takes the trace id of the outer span from here
// and gives it to every span inside it.
std::string otlp_random_hex(std::size_t count);

class SpanBuffer {
 public:
  static constexpr std::size_t kCapacity = 1024;

  // Created disabled on first use.
  static SpanBuffer& global();

  bool enabled() const;
  // Disabling also discards every queued span.
  void set_enabled(bool enabled);
  // Dropped while disabled. Fills empty ids; when full, discards the oldest
  // span and counts it in rivul_otlp_spans_dropped_total.
  void record(OtlpSpan span);
  // Every queued span, oldest first.
  std::vector<OtlpSpan> drain();

 private:
  mutable std::mutex mutex_;
  std::deque<OtlpSpan> spans_;
  bool enabled_ = false;
};

// The request body of /v1/metrics for a snapshot taken at `time_unix_nano`.
std::string otlp_metrics_json(const MetricsRegistry::Snapshot& snapshot, std::string_view service_name,
                              std::uint64_t time_unix_nano);
// The request body of /v1/traces.
std::string otlp_spans_json(const std::vector<OtlpSpan>& spans, std::string_view service_name);

class OtlpHttpExporter {
 public:
  struct Config {
    std::string host;
    std::uint16_t port = 0;
    std::string service_name;
    std::uint32_t interval_ms = 0;
  };

  // Each request of a pass ends within this, however slowly the collector
  // answers.
  static constexpr std::chrono::seconds kRequestDeadline{10};

  // Enables the global span buffer and starts the export thread, which runs
  // one export pass every interval.
  explicit OtlpHttpExporter(Config config);
  // Cuts off the requests of any pass under way, stops and joins the thread
  // (no final pass), then disables the span buffer.
  ~OtlpHttpExporter();
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  // One export pass on the calling thread: the global registry's metrics,
  // then the spans drained from the buffer. Spans of a pass whose traces
  // request fails are lost and counted as dropped.
  void export_once();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rivul::metrics
