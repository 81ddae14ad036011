// Spans, the OTLP JSON bodies, and the exporter against a collector played by
// a cpp-httplib server in the test.
#include "metrics/otlp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "common/fake_http_server.h"
#include "common/gate.h"
#include "json/json.h"
#include "metrics/metric_names.h"
#include "metrics/metrics_registry.h"

namespace rivul::metrics {
namespace {

using rivul::testing::FakeHttpServer;
using rivul::testing::Gate;

// Looking a counter up creates it if needed, so an unused one reads 0. The counters are
// process-wide, so tests read them before and after and compare the difference.
std::uint64_t global_count(const char* name) { return MetricsRegistry::global().counter(name).value(); }

// Requires exactly n characters, so a shortened id fails, and rejects uppercase digits.
bool lower_hex(const std::string& s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
}

// The ids stay unset, which leaves it to the buffer to fill them in on recording.
OtlpSpan span_named(std::string name) {
  OtlpSpan s;
  s.name = std::move(name);
  return s;
}

// Enables the global span buffer for one test and leaves it disabled and empty.
class SpanBufferTest : public ::testing::Test {
 protected:
  void SetUp() override { SpanBuffer::global().set_enabled(true); }
  // Disabling also discards what is buffered, so no drain is needed and the next test starts with
  // nothing left over.
  void TearDown() override { SpanBuffer::global().set_enabled(false); }
  SpanBuffer& buffer = SpanBuffer::global();
};

// Each id is handled separately: the first span brings a trace id and gets only a span id, the
// second gets both, 32 and 16 hex digits long.
TEST_F(SpanBufferTest, FillsMissingIdsAndKeepsGivenOnes) {
  OtlpSpan given = span_named("given");
  given.trace_id = "0123456789abcdef0123456789abcdef";
  buffer.record(given);
  buffer.record(span_named("filled"));
  // Draining returns the spans in the order they were recorded and empties the buffer, as the last
  // check confirms.
  const auto spans = buffer.drain();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].trace_id, given.trace_id);
  EXPECT_TRUE(lower_hex(spans[0].span_id, 16)) << spans[0].span_id;
  EXPECT_TRUE(lower_hex(spans[1].trace_id, 32)) << spans[1].trace_id;
  EXPECT_TRUE(lower_hex(spans[1].span_id, 16)) << spans[1].span_id;
  EXPECT_NE(spans[1].trace_id, given.trace_id);
  EXPECT_TRUE(buffer.drain().empty());
}

TEST_F(SpanBufferTest, DisabledBufferKeepsNothing) {
  buffer.record(span_named("kept"));
  buffer.set_enabled(false);
  buffer.record(span_named("dropped"));
  EXPECT_FALSE(buffer.enabled());
  EXPECT_TRUE(buffer.drain().empty());  // disabling discarded "kept" too
}

TEST_F(SpanBufferTest, FullBufferDropsTheOldestAndCountsIt) {
  const std::uint64_t dropped = global_count(name::otlp_spans_dropped_total);
  // One more than the capacity: span "0" is pushed out, "1" to "1024" remain, and the drop counter
  // rises by one.
  for (int i = 0; i < 1025; ++i) buffer.record(span_named(std::to_string(i)));
  const auto spans = buffer.drain();
  ASSERT_EQ(spans.size(), SpanBuffer::kCapacity);
  EXPECT_EQ(spans.front().name, "1");
  EXPECT_EQ(spans.back().name, "1024");
  EXPECT_EQ(global_count(name::otlp_spans_dropped_total), dropped + 1);
}

// The fixed outer layers of a metrics body, so that each case spells out just the part that
// varies. Bodies are compared as text, which makes key order and spacing part of the check.
std::string metrics_frame(const std::string& metrics) {
  return R"({"resourceMetrics":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}]},)"
         R"("scopeMetrics":[{"scope":{"name":"rivul"},"metrics":[)" +
         metrics + "]}]}]}";
}

TEST(OtlpJsonTest, MetricsBodies) {
  struct Case {
    const char* name;
    MetricsRegistry::Snapshot snapshot;
    std::string metrics;
  };
  MetricsRegistry::Snapshot histogram;
  // The fields are name, bounds, bucket counts, sum and count. The sum 0.1 is expected back with
  // 17 significant digits, enough to restore the same double.
  histogram.histograms.push_back({"h", {1.5, 10}, {1, 2, 0}, 0.1, 3});
  MetricsRegistry::Snapshot non_finite;
  // JSON has no number for NaN, so the sum has to be written as the string "NaN" for the body to
  // stay parseable.
  non_finite.histograms.push_back({"nan", {}, {0}, std::nan(""), 0});
  // 64-bit integers appear as quoted strings, as the JSON mapping of protobuf prescribes, since
  // many readers would round large numbers. The sum and the explicit bounds are doubles and stay
  // unquoted. The time "5" in each data point is the last argument of the call below.
  const Case cases[] = {
      {"empty", {}, ""},
      {"counter",
       {{{"rivul_ckpt_triggered_total", 3}}, {}, {}},
       R"({"name":"rivul_ckpt_triggered_total","sum":{"dataPoints":[{"asInt":"3","timeUnixNano":"5"}],)"
       R"("aggregationTemporality":2,"isMonotonic":true}})"},
      {"negative gauge",
       {{}, {{"g", -2}}, {}},
       R"({"name":"g","gauge":{"dataPoints":[{"asInt":"-2","timeUnixNano":"5"}]}})"},
      {"label quotes",
       {{}, {{R"(rivul_op_x{op_id="7"})", 1}}, {}},
       R"({"name":"rivul_op_x{op_id=\"7\"}","gauge":{"dataPoints":[{"asInt":"1","timeUnixNano":"5"}]}})"},
      {"histogram", histogram,
       R"({"name":"h","histogram":{"dataPoints":[{"count":"3","sum":0.10000000000000001,)"
       R"("bucketCounts":["1","2","0"],"explicitBounds":[1.5,10],"timeUnixNano":"5"}],"aggregationTemporality":2}})"},
      {"non-finite sum", non_finite,
       R"({"name":"nan","histogram":{"dataPoints":[{"count":"0","sum":"NaN","bucketCounts":["0"],)"
       R"("explicitBounds":[],"timeUnixNano":"5"}],"aggregationTemporality":2}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(otlp_metrics_json(c.snapshot, "svc", 5), metrics_frame(c.metrics)) << c.name;

  // Counters, then gauges, then histograms.
  MetricsRegistry::Snapshot all = histogram;
  all.counters = {{"c", 1}};
  all.gauges = {{"g", 2}};
  const std::string body = otlp_metrics_json(all, "svc", 5);
  EXPECT_LT(body.find(R"("name":"c")"), body.find(R"("name":"g")"));
  EXPECT_LT(body.find(R"("name":"g")"), body.find(R"("name":"h")"));
}

TEST(OtlpJsonTest, SpansBody) {
  OtlpSpan failed = span_named("rivul.submit");
  failed.start_unix_nano = 1;
  // The largest 64-bit value must survive digit by digit, which a conversion through double would
  // not allow.
  failed.end_unix_nano = 18446744073709551615ull;
  failed.attributes = {{"rivul.job_id", "j\x01\"q\""}, {"k", "v"}};
  failed.ok = false;
  failed.trace_id = "0123456789abcdef0123456789abcdef";
  failed.span_id = "0123456789abcdef";
  // A copy, so both spans share ids, name and times, and the expected text can use one common
  // prefix. They differ in the attributes and in the status, where ok = false gives code 2 and ok
  // = true gives code 1.
  OtlpSpan fine = failed;
  fine.attributes.clear();
  fine.ok = true;
  const std::string span =
      R"({"traceId":"0123456789abcdef0123456789abcdef","spanId":"0123456789abcdef","name":"rivul.submit","kind":1,)"
      R"("startTimeUnixNano":"1","endTimeUnixNano":"18446744073709551615",)";
  EXPECT_EQ(otlp_spans_json({failed, fine}, "svc"),
            R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"svc"}}]},)"
            R"("scopeSpans":[{"scope":{"name":"rivul"},"spans":[)" +
                span +
                R"("attributes":[{"key":"rivul.job_id","value":{"stringValue":"j\u0001\"q\""}},)"
                R"({"key":"k","value":{"stringValue":"v"}}],"status":{"code":2}},)" +
                span + R"("attributes":[],"status":{"code":1}}]}]}]})");
}

// A collector whose replies are given per path; 200 otherwise.
FakeHttpServer collector(int metrics_status = 200, int traces_status = 200) {
  // The statuses are captured by value because the handler runs long after this function and its
  // parameters are gone.
  return FakeHttpServer([=](const httplib::Request& req, httplib::Response& res) {
    res.status = req.path == "/v1/metrics" ? metrics_status : traces_status;
  });
}

OtlpHttpExporter::Config config_for(std::uint16_t port, std::uint32_t interval_ms) {
  return {"127.0.0.1", port, "svc", interval_ms};
}

// An interval the test never waits for: passes run through export_once.
constexpr std::uint32_t kNever = 3600000;

// One pass is one outcome: however many requests it makes, it adds 1 to the exports or 1 to the
// failures. The traces request is made only when there are spans, and it is made even after the
// metrics were refused.
TEST(OtlpExporterTest, PassPostsMetricsAndOnlyThenSpans) {
  struct Case {
    const char* name;
    int metrics_status, traces_status;
    bool spans;
    std::vector<std::string> paths;
    bool ok;
  };
  const Case cases[] = {
      {"metrics only", 200, 200, false, {"/v1/metrics"}, true},
      {"metrics and spans", 200, 200, true, {"/v1/metrics", "/v1/traces"}, true},
      {"metrics refused", 500, 200, false, {"/v1/metrics"}, false},
      {"spans refused", 200, 400, true, {"/v1/metrics", "/v1/traces"}, false},
      {"spans alone cannot make up for metrics", 503, 200, true, {"/v1/metrics", "/v1/traces"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server = collector(c.metrics_status, c.traces_status);
    // The exporter must exist before the span is recorded, because a disabled buffer would drop
    // it; constructing the exporter enables the buffer.
    OtlpHttpExporter exporter(config_for(server.port(), kNever));
    if (c.spans) SpanBuffer::global().record(span_named("rivul.test"));
    const std::uint64_t exports = global_count(name::otlp_exports_total);
    const std::uint64_t failures = global_count(name::otlp_export_failures_total);
    // Runs the pass on the calling thread and returns when it is finished, so the requests and
    // counters can be read right afterwards without waiting.
    exporter.export_once();
    const auto seen = server.requests();
    std::vector<std::string> paths;
    for (const auto& r : seen) {
      paths.push_back(r.path);
      EXPECT_EQ(r.method, "POST");
      EXPECT_EQ(r.content_type, "application/json");
      EXPECT_FALSE(r.has_authorization);
      (void)config::parse(r.body);  // well-formed JSON
    }
    EXPECT_EQ(paths, c.paths);
    // Together with the next check, this demands that exactly one of the two counters moved.
    EXPECT_EQ(global_count(name::otlp_exports_total), exports + (c.ok ? 1 : 0));
    EXPECT_EQ(global_count(name::otlp_export_failures_total), failures + (c.ok ? 0 : 1));
    EXPECT_TRUE(SpanBuffer::global().drain().empty());  // sent or lost, never kept
  }
  // Destroying an exporter disables the global buffer again, so later tests do not collect spans
  // by accident.
  EXPECT_FALSE(SpanBuffer::global().enabled());
}

// Follows the first resource and the first scope down to the span list. The result refers into the
// body, so the caller must keep the parsed body in a variable and not pass a temporary.
const config::JsonValue& spans_of(const config::JsonValue& body) {
  return body.at("resourceSpans").get<config::JsonValue::Array>()[0].at("scopeSpans").get<config::JsonValue::Array>()[0].at(
      "spans");
}

// A span inside another shares its trace id and lies within its times; the
// export thread sends both to the collector in one traces request.
TEST(OtlpExporterTest, NestedSpansExportFromTheExporterThread) {
  FakeHttpServer server = collector();
  // An interval of 0 lets the export thread start passes without delay. The exporter is declared
  // after the server and so destroyed first, while the server can still answer.
  OtlpHttpExporter exporter(config_for(server.port(), 0));
  const std::string trace = otlp_random_hex(32);
  OtlpSpan outer = span_named("rivul.rescale");
  outer.trace_id = trace;
  // The four clock readings are taken in nesting order: outer start, inner start, inner end, outer
  // end. The comparisons at the end of the test depend on that.
  outer.start_unix_nano = otlp_now_unix_nano();
  OtlpSpan inner = span_named("rivul.checkpoint");
  inner.trace_id = trace;
  inner.start_unix_nano = otlp_now_unix_nano();
  inner.attributes = {{"rivul.job_id", "j1"}};
  inner.end_unix_nano = otlp_now_unix_nano();
  outer.end_unix_nano = otlp_now_unix_nano();
  // The inner span goes first, as it would finish first, so it is expected at index 0.
  SpanBuffer::global().record(inner);
  SpanBuffer::global().record(outer);

  // The thread may take them in one pass or two.
  config::JsonValue::Array spans;
  // n walks through the requests by index, skipping those that carry metrics, until two spans have
  // been collected. Each round waits for one more request than it has looked at.
  for (std::size_t n = 0; spans.size() < 2; ++n) {
    const auto seen = server.wait_for(n + 1);
    if (seen[n].path != "/v1/traces") continue;
    const config::JsonValue body = config::parse(seen[n].body);
    for (const auto& s : spans_of(body).get<config::JsonValue::Array>()) spans.push_back(s);
  }
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].string_or("name", ""), "rivul.checkpoint");
  EXPECT_EQ(spans[1].string_or("name", ""), "rivul.rescale");
  EXPECT_EQ(spans[0].string_or("traceId", ""), trace);
  EXPECT_EQ(spans[1].string_or("traceId", ""), trace);
  EXPECT_NE(spans[0].string_or("spanId", ""), spans[1].string_or("spanId", ""));
  // Times travel as strings and are converted for comparison. The checks allow equality because
  // two readings of the clock may coincide.
  auto time = [](const config::JsonValue& s, const char* key) { return std::stoull(s.string_or(key, "0")); };
  EXPECT_LE(time(spans[1], "startTimeUnixNano"), time(spans[0], "startTimeUnixNano"));
  EXPECT_LE(time(spans[0], "endTimeUnixNano"), time(spans[1], "endTimeUnixNano"));
  EXPECT_EQ(spans[0].at("attributes").get<config::JsonValue::Array>()[0].at("value").string_or("stringValue", ""),
            "j1");
}

// With nobody listening, a pass fails, and the spans it took are lost and
// counted as dropped.
TEST(OtlpExporterTest, DeadCollectorDropsSpansWithACount) {
  // A server is started just to obtain a port and destroyed at the end of the block, so connecting
  // to that port afterwards finds no listener.
  std::uint16_t port;
  {
    FakeHttpServer gone;
    port = gone.port();
  }
  OtlpHttpExporter exporter(config_for(port, kNever));
  for (int i = 0; i < 3; ++i) SpanBuffer::global().record(span_named("rivul.lost"));
  const std::uint64_t failures = global_count(name::otlp_export_failures_total);
  const std::uint64_t dropped = global_count(name::otlp_spans_dropped_total);
  // The pass fails once but loses three spans: failures are counted per pass, drops per span. The
  // spans are not put back for a later attempt.
  exporter.export_once();
  EXPECT_EQ(global_count(name::otlp_export_failures_total), failures + 1);
  EXPECT_EQ(global_count(name::otlp_spans_dropped_total), dropped + 3);
  EXPECT_TRUE(SpanBuffer::global().drain().empty());
}

// A collector that trickles its reply a byte at a time never trips the
// client's per-read timeout: destroying the exporter cuts its pass off
// instead of waiting for it.
TEST(OtlpExporterTest, ATricklingCollectorDoesNotHoldTheDestructor) {
  FakeHttpServer server(FakeHttpServer::trickle(std::chrono::milliseconds(400)));
  // Held in an optional so that the test can destroy it at a chosen moment and time that step
  // alone.
  std::optional<OtlpHttpExporter> exporter(std::in_place, config_for(server.port(), 0));
  server.wait_for(1);  // the thread's pass is in its metrics request
  const auto start = std::chrono::steady_clock::now();
  exporter.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // With an interval of 0 another pass could follow at once; a single request shows that none was
  // begun during the shutdown.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(SpanBuffer::global().enabled());
}

// While the export thread hangs on a collector that does not answer, the
// code recording spans goes on: the buffer stays bounded and counts what it
// drops, and the spans it kept leave once the collector answers.
TEST(OtlpExporterTest, StuckCollectorNeverStallsTheTracedCode) {
  // Declared before the server, whose handler refers to it, so that it is destroyed after the
  // server.
  Gate answer;
  FakeHttpServer server([&](const httplib::Request&, httplib::Response& res) {
    // Each request waits here, the later ones too, so the gate has to stay open once it has been
    // opened.
    answer.wait();
    res.status = 200;
  });
  {
    OtlpHttpExporter exporter(config_for(server.port(), 0));
    server.wait_for(1);  // the thread's first pass hangs in its metrics request
    const std::uint64_t dropped = global_count(name::otlp_spans_dropped_total);
    // The thread is held in its metrics request and cannot drain the buffer meanwhile, so the
    // count is exact: 1100 - 1024 = 76 spans dropped, "0" to "75".
    for (int i = 0; i < 1100; ++i) SpanBuffer::global().record(span_named(std::to_string(i)));
    EXPECT_EQ(global_count(name::otlp_spans_dropped_total), dropped + 76);
    // Opened only after the recording and the check; earlier, a pass could take spans out and
    // change the number dropped.
    answer.open();

    std::optional<config::JsonValue> traces;
    // Starts at index 1 because request 0 is the metrics request that was hanging. The parsed body
    // is kept outside the loop, as the span list below refers into it.
    for (std::size_t n = 1; !traces; ++n) {
      const auto seen = server.wait_for(n + 1);
      if (seen[n].path == "/v1/traces") traces = config::parse(seen[n].body);
    }
    const auto& spans = spans_of(*traces).get<config::JsonValue::Array>();
    ASSERT_EQ(spans.size(), SpanBuffer::kCapacity);
    EXPECT_EQ(spans.front().string_or("name", ""), "76");
  }
  // Checked after the inner block has ended, since it is the destructor of the exporter that
  // disables the buffer.
  EXPECT_FALSE(SpanBuffer::global().enabled());
}

}  // namespace
}  // namespace rivul::metrics
