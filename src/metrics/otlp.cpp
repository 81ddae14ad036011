/*
 * Turns metric snapshots and trace spans into OTLP JSON and posts them to a collector at
 * intervals. The exporter's thread runs passes: each posts a snapshot of the global registry, then
 * drains the span buffer and posts its spans if there were any. export_once() runs the same pass
 * on the caller's thread, so two passes may overlap. The exporter's mutex guards the stop flag and
 * the list of clients in use, through which the destructor cancels running requests before it
 * joins the thread.
 */
#include "metrics/otlp.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <random>
#include <thread>

#include "json/json.h"
#include "http/http_client.h"
#include "http/json_writer.h"
#include "metrics/metric_names.h"

namespace rivul::metrics {

namespace {

constexpr char kJson[] = "application/json";

// The one generator of span and trace ids, seeded once per process.
struct IdGenerator {
  // The engine does no locking of its own, and any thread that records a span may draw from it.
  std::mutex mutex;
  std::mt19937_64 engine{std::random_device{}()};
};

IdGenerator& id_generator() {
  static IdGenerator generator;
  return generator;
}

// Numbers that OTLP JSON carries as quoted decimals.
void quoted(http::JsonWriter& w, std::string_view key, std::uint64_t v) { w.kv(key, std::to_string(v)); }
void quoted(http::JsonWriter& w, std::string_view key, std::int64_t v) { w.kv(key, std::to_string(v)); }

// JSON has no literal for NaN or infinity, so those take the separate branch. For finite values 17
// significant digits bring every double back exactly: 0.1 is written as 0.10000000000000001. The
// longest results, such as -1.7976931348623157e+308 with 24 characters, fit the buffer.
void number(http::JsonWriter& w, double x) {
  if (!std::isfinite(x)) {
    std::string text;
    config::append_non_finite(text, x, config::NonFinite::string);
    w.raw(text);
    return;
  }
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
  w.raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void resource(http::JsonWriter& w, std::string_view service_name) {
  w.key("resource");
  w.begin_object();
  w.key("attributes");
  w.begin_array();
  w.begin_object();
  w.kv("key", "service.name");
  w.key("value");
  w.begin_object();
  w.kv("stringValue", service_name);
  w.end_object();
  w.end_object();
  w.end_array();
  w.end_object();
}

// {"resource<kind>":[{"resource":…,"scope<kind>":[{"scope":{"name":"rivul"},"<items>":[
void open_frame(http::JsonWriter& w, std::string_view service_name, std::string_view kind, std::string_view items) {
  w.begin_object();
  w.key("resource" + std::string(kind));
  w.begin_array();
  w.begin_object();
  resource(w, service_name);
  w.key("scope" + std::string(kind));
  w.begin_array();
  w.begin_object();
  w.key("scope");
  w.begin_object();
  w.kv("name", "rivul");
  w.end_object();
  w.key(items);
  w.begin_array();
}

// Closes what open_frame left open, innermost first: the two rounds end the items array with its
// scope entry, then the scope array with its resource entry; the last two calls end the resource
// array and the root object. The text is moved out, so the writer must not be used afterwards.
std::string close_frame(http::JsonWriter& w) {
  for (int i = 0; i < 2; ++i) {
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w.out);
}

template <typename Value>
void data_point(http::JsonWriter& w, Value value, std::uint64_t time) {
  w.key("dataPoints");
  w.begin_array();
  w.begin_object();
  quoted(w, "asInt", value);
  quoted(w, "timeUnixNano", time);
  w.end_object();
  w.end_array();
}

bool succeeded(const http::HttpClientResponse& r) { return r.status >= 200 && r.status <= 299; }

}  // namespace

std::uint64_t otlp_now_unix_nano() {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint64_t>(us.count()) * 1000;
}

// Each digit takes the low four bits of one draw. record() calls this with the buffer's mutex
// held, so the lock order is buffer, then generator; nothing may take them the other way round.
std::string otlp_random_hex(std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(count, '0');
  IdGenerator& generator = id_generator();
  std::lock_guard lock(generator.mutex);
  for (char& c : out) c = kDigits[generator.engine() & 0xf];
  return out;
}

SpanBuffer& SpanBuffer::global() {
  static SpanBuffer buffer;
  return buffer;
}

bool SpanBuffer::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void SpanBuffer::set_enabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
  // Cleared under the lock that record() holds while it tests the flag, so no span can slip in
  // behind the clearing.
  if (!enabled) spans_.clear();
}

void SpanBuffer::record(OtlpSpan span) {
  std::lock_guard lock(mutex_);
  if (!enabled_) return;
  if (span.trace_id.empty()) span.trace_id = otlp_random_hex(32);
  if (span.span_id.empty()) span.span_id = otlp_random_hex(16);
  // Making room before the push keeps the queue within kCapacity: with 1024 spans queued, the
  // oldest goes and the new one becomes the 1024th. The counter lookup takes the registry's mutex
  // inside this one.
  if (spans_.size() >= kCapacity) {
    spans_.pop_front();
    MetricsRegistry::global().counter(name::otlp_spans_dropped_total).inc();
  }
  spans_.push_back(std::move(span));
}

std::vector<OtlpSpan> SpanBuffer::drain() {
  std::lock_guard lock(mutex_);
  // Copying out and clearing share one lock, so a span recorded meanwhile is neither lost nor
  // handed out twice.
  std::vector<OtlpSpan> out(std::make_move_iterator(spans_.begin()), std::make_move_iterator(spans_.end()));
  spans_.clear();
  return out;
}

std::string otlp_metrics_json(const MetricsRegistry::Snapshot& snapshot, std::string_view service_name,
                              std::uint64_t time_unix_nano) {
  http::JsonWriter w;
  open_frame(w, service_name, "Metrics", "metrics");
  for (const auto& [name, value] : snapshot.counters) {
    w.begin_object();
    w.kv("name", name);
    w.key("sum");
    w.begin_object();
    data_point(w, value, time_unix_nano);
    w.kv_number("aggregationTemporality", 2);
    w.kv_bool("isMonotonic", true);
    w.end_object();
    w.end_object();
  }
  for (const auto& [name, value] : snapshot.gauges) {
    w.begin_object();
    w.kv("name", name);
    w.key("gauge");
    w.begin_object();
    data_point(w, value, time_unix_nano);
    w.end_object();
    w.end_object();
  }
  for (const auto& h : snapshot.histograms) {
    w.begin_object();
    w.kv("name", h.name);
    w.key("histogram");
    w.begin_object();
    w.key("dataPoints");
    w.begin_array();
    w.begin_object();
    quoted(w, "count", h.count);
    w.key("sum");
    number(w, h.sum);
    w.key("bucketCounts");
    w.begin_array();
    // Quoted because many JSON parsers read numbers as doubles, which cannot hold every integer
    // above 2^53.
    for (std::uint64_t c : h.bucket_counts) w.string(std::to_string(c));
    w.end_array();
    w.key("explicitBounds");
    w.begin_array();
    for (double b : h.bounds) number(w, b);
    w.end_array();
    quoted(w, "timeUnixNano", time_unix_nano);
    w.end_object();
    w.end_array();
    w.kv_number("aggregationTemporality", 2);
    w.end_object();
    w.end_object();
  }
  return close_frame(w);
}

std::string otlp_spans_json(const std::vector<OtlpSpan>& spans, std::string_view service_name) {
  http::JsonWriter w;
  open_frame(w, service_name, "Spans", "spans");
  for (const OtlpSpan& span : spans) {
    w.begin_object();
    w.kv("traceId", span.trace_id);
    w.kv("spanId", span.span_id);
    w.kv("name", span.name);
    w.kv_number("kind", 1);
    quoted(w, "startTimeUnixNano", span.start_unix_nano);
    quoted(w, "endTimeUnixNano", span.end_unix_nano);
    w.key("attributes");
    w.begin_array();
    for (const auto& [key, value] : span.attributes) {
      w.begin_object();
      w.kv("key", key);
      w.key("value");
      w.begin_object();
      w.kv("stringValue", value);
      w.end_object();
      w.end_object();
    }
    w.end_array();
    w.key("status");
    w.begin_object();
    w.kv_number("code", span.ok ? 1 : 2);
    w.end_object();
    w.end_object();
  }
  return close_frame(w);
}

// The configuration is set before the thread starts and only read after that, so passes use it
// without the mutex.
struct OtlpHttpExporter::Impl {
  Config config;
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;
  // The clients of the passes under way (the thread's and export_once's).
  std::vector<http::HttpClient*> in_flight;

  // The mutex is released during a pass, which takes it again itself. The deadline is set anew
  // after each pass, so the interval runs from the end of one to the start of the next: with 1000
  // ms and a pass of 300 ms, passes start 1300 ms apart. The first comes one interval after the
  // start.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(config.interval_ms);
      cv.wait_until(lock, deadline, [&] { return stop || std::chrono::steady_clock::now() >= deadline; });
      if (stop) return;
      lock.unlock();
      export_pass();
      lock.lock();
    }
  }

  void export_pass() {
    http::HttpClient client(config.host, config.port);
    client.set_request_deadline(kRequestDeadline);
    {
      std::lock_guard lock(mutex);
      // A destructor that set stop before this client was listed could not cancel it, so the pass
      // does so itself. Testing and listing under one lock leaves no gap between the two cases.
      if (stop) client.cancel();
      in_flight.push_back(&client);
    }
    // Declared after the client and so destroyed before it, also when an exception is thrown: the
    // list never holds a pointer to a client that is gone.
    struct Leave {
      Impl& impl;
      http::HttpClient* client;
      ~Leave() {
        std::lock_guard lock(impl.mutex);
        std::erase(impl.in_flight, client);
      }
    } leave{*this, &client};
    MetricsRegistry& registry = MetricsRegistry::global();
    bool ok = succeeded(
        client.post("/v1/metrics", otlp_metrics_json(registry.snapshot(), config.service_name, otlp_now_unix_nano()),
                    kJson));
    // Spans are drained and sent even if the metrics request failed. Those recorded from here on
    // wait for the next pass.
    std::vector<OtlpSpan> spans = SpanBuffer::global().drain();
    if (!spans.empty()) {
      const bool sent = succeeded(client.post("/v1/traces", otlp_spans_json(spans, config.service_name), kJson));
      if (!sent) registry.counter(name::otlp_spans_dropped_total).inc(spans.size());
      ok = ok && sent;
    }
    // A pass counts once, as a failure if either request failed. The snapshot was taken earlier,
    // so this count first shows in a later pass.
    registry.counter(ok ? name::otlp_exports_total : name::otlp_export_failures_total).inc();
  }
};

OtlpHttpExporter::OtlpHttpExporter(Config config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
  SpanBuffer::global().set_enabled(true);
  // The thread holds a plain pointer to the Impl, which stays valid because the destructor joins
  // before impl_ is released.
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

OtlpHttpExporter::~OtlpHttpExporter() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
    for (http::HttpClient* client : impl_->in_flight) client->cancel();
  }
  // stop was set under the mutex, so the thread either sees it before it waits or is woken here.
  impl_->cv.notify_all();
  impl_->thread.join();
  SpanBuffer::global().set_enabled(false);
}

void OtlpHttpExporter::export_once() { impl_->export_pass(); }

}  // namespace rivul::metrics
