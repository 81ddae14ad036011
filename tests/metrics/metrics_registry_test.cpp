/*
 * Checks how the registry hands out counters, gauges and histograms by name, how histograms sort
 * values into buckets, and what a snapshot copies. Nearly all tests use a registry or histogram of
 * their own, so they can compare exact totals. The registry returns references that stay the same
 * object for a given kind and name, and the last test relies on this while several threads create
 * and update metrics at once.
 */
#include "metrics/metrics_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace rivul {
namespace {

// The result points into the snapshot, so it is valid only while that snapshot lives and its
// histogram list is unchanged. A missing name gives null.
const MetricsRegistry::HistogramEntry* find_histogram(const MetricsRegistry::Snapshot& s, const std::string& name) {
  for (const auto& h : s.histograms)
    if (h.name == name) return &h;
  return nullptr;
}

// Addresses are compared, not values: the whole string, labels included, is the key.
TEST(MetricsRegistry, SameNameSameObjectAndLabelsMakeDistinctMetrics) {
  MetricsRegistry r;
  Counter& a = r.counter("rivul_x_total{op_id=\"1\"}");
  EXPECT_EQ(&a, &r.counter("rivul_x_total{op_id=\"1\"}"));
  EXPECT_NE(&a, &r.counter("rivul_x_total{op_id=\"2\"}"));
  EXPECT_EQ(&r.gauge("g"), &r.gauge("g"));
  EXPECT_EQ(&r.histogram("h"), &r.histogram("h"));
}

TEST(MetricsRegistry, CounterAndGaugeUpdates) {
  MetricsRegistry r;
  Counter& c = r.counter("c");
  c.inc();
  c.inc(41);
  EXPECT_EQ(c.value(), 42u);
  Gauge& g = r.gauge("g");
  g.set(10);
  g.add(5);
  // 10 + 5 - 20 = -5, so a gauge may go below zero.
  g.sub(20);
  EXPECT_EQ(g.value(), -5);
}

TEST(Histogram, DefaultBoundsAreNanosecondsFromMicrosecondToSecond) {
  const std::vector<double> expected{1000,     5000,     10000,     50000,     100000,    500000,    1000000,
                                     5000000,  10000000, 50000000,  100000000, 500000000, 1000000000};
  EXPECT_EQ(Histogram::default_bounds(), expected);
  MetricsRegistry r;
  Histogram::Snapshot s = r.histogram("h").snapshot();
  EXPECT_EQ(s.bounds, expected);
  // 13 bounds need 14 buckets, the extra one for values above the last bound.
  EXPECT_EQ(s.bucket_counts, std::vector<std::uint64_t>(14, 0));
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.sum, 0.0);
}

TEST(Histogram, ObserveBucketEdges) {
  struct Case {
    double value;
    std::size_t bucket;
  };
  // Values at or below the first bound, negative ones included, share bucket 0. Index 13 is the
  // overflow bucket, which also takes infinity.
  const Case cases[] = {
      {0, 0},        {-5, 0},           {1000, 0},  // a value equal to a bound falls into that bound's bucket
      {1001, 1},     {5000, 1},         {1e9, 12},
      {1e9 + 1, 13}, {2000000000, 13},  {std::numeric_limits<double>::infinity(), 13},
  };
  for (const Case& c : cases) {
    // A fresh histogram per case, so exactly one bucket may be nonzero.
    Histogram h;
    h.observe(c.value);
    Histogram::Snapshot s = h.snapshot();
    std::vector<std::uint64_t> expected(14, 0);
    expected[c.bucket] = 1;
    EXPECT_EQ(s.bucket_counts, expected) << "value " << c.value;
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.sum, c.value);
  }
}

// NaN compares false with every bound, so it needs a defined place. It still counts as an
// observation, and it turns the sum into NaN.
TEST(Histogram, NanGoesToOverflowBucket) {
  Histogram h({1, 2});
  h.observe(std::nan(""));
  Histogram::Snapshot s = h.snapshot();
  EXPECT_EQ(s.bucket_counts, (std::vector<std::uint64_t>{0, 0, 1}));
  EXPECT_EQ(s.count, 1u);
  EXPECT_TRUE(std::isnan(s.sum));
}

TEST(Histogram, SumAndCountAccumulate) {
  Histogram h({10, 100});
  for (double v : {1.0, 10.0, 11.0, 100.0, 500.0}) h.observe(v);
  Histogram::Snapshot s = h.snapshot();
  // 1 and 10 fall in the first bucket, 11 and 100 in the second, 500 in the overflow.
  EXPECT_EQ(s.bucket_counts, (std::vector<std::uint64_t>{2, 2, 1}));
  EXPECT_EQ(s.count, 5u);
  EXPECT_EQ(s.sum, 622.0);
}

TEST(Histogram, ExistingNameKeepsItsBounds) {
  MetricsRegistry r;
  Histogram& first = r.histogram("h");
  // The bounds passed for an existing name are ignored without an error; the first creation
  // decides.
  Histogram& again = r.histogram("h", {1, 2});
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.bounds(), Histogram::default_bounds());
  // And the other way round: explicit bounds first, then the default form.
  Histogram& custom = r.histogram("k", {1, 2});
  EXPECT_EQ(r.histogram("k").bounds(), (std::vector<double>{1, 2}));
  EXPECT_EQ(&custom, &r.histogram("k"));
}

// Explicitly empty bounds are not the same as omitted ones, which would give the defaults.
TEST(Histogram, EmptyBoundsCountEverythingInOneBucket) {
  MetricsRegistry r;
  Histogram& h = r.histogram("h", {});
  for (double v : {-1.0, 0.0, 1e12}) h.observe(v);
  Histogram::Snapshot s = h.snapshot();
  EXPECT_TRUE(s.bounds.empty());
  EXPECT_EQ(s.bucket_counts, std::vector<std::uint64_t>{3});
  EXPECT_EQ(s.count, 3u);
}

TEST(MetricsRegistry, SnapshotOfEmptyRegistry) {
  MetricsRegistry r;
  auto s = r.snapshot();
  EXPECT_TRUE(s.counters.empty());
  EXPECT_TRUE(s.gauges.empty());
  EXPECT_TRUE(s.histograms.empty());
}

TEST(MetricsRegistry, SnapshotCopiesEveryKindAndKeepsNameSpacesApart) {
  MetricsRegistry r;
  r.counter("same").inc(3);
  r.gauge("same").set(-2);
  r.counter("other_total").inc();
  r.histogram("lat_ns", {5, 50}).observe(7);
  auto s = r.snapshot();

  // Sorted first, so that the test does not depend on the order in which a snapshot lists
  // counters.
  std::sort(s.counters.begin(), s.counters.end());
  EXPECT_EQ(s.counters, (std::vector<std::pair<std::string, std::uint64_t>>{{"other_total", 1}, {"same", 3}}));
  EXPECT_EQ(s.gauges, (std::vector<std::pair<std::string, std::int64_t>>{{"same", -2}}));
  ASSERT_EQ(s.histograms.size(), 1u);
  const auto* h = find_histogram(s, "lat_ns");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->bounds, (std::vector<double>{5, 50}));
  EXPECT_EQ(h->bucket_counts, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(h->sum, 7.0);
  EXPECT_EQ(h->count, 1u);
}

TEST(MetricsRegistry, GlobalIsOneInstance) { EXPECT_EQ(&MetricsRegistry::global(), &MetricsRegistry::global()); }

// Concurrent creation of one name yields one metric, and concurrent updates
// lose nothing (integer-valued doubles sum exactly).
TEST(MetricsRegistry, ConcurrentCreationAndUpdates) {
  MetricsRegistry r;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the registry
    // outlives the threads, which are joined below.
    threads.emplace_back([&r, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The name is looked up again on each pass, so the threads race on creation as well as on
        // the update.
        r.counter("c").inc();
        r.gauge("g").add(t % 2 == 0 ? 2 : -1);
        r.histogram("h", {100}).observe(i % 200);
        if (i % 1000 == 0) (void)r.snapshot();  // readers run alongside writers
      }
    });
  }
  // Totals are final only after all writers have been joined.
  for (auto& th : threads) th.join();
  auto s = r.snapshot();
  ASSERT_EQ(s.counters.size(), 1u);
  EXPECT_EQ(s.counters[0].second, std::uint64_t{kThreads} * kPerThread);
  ASSERT_EQ(s.gauges.size(), 1u);
  // Threads 0 and 2 add 2, threads 1 and 3 subtract 1: 80000 - 40000 = 40000.
  EXPECT_EQ(s.gauges[0].second, 2 * kPerThread * 2 - kPerThread * 2);
  ASSERT_EQ(s.histograms.size(), 1u);
  const auto& h = s.histograms[0];
  EXPECT_EQ(h.count, std::uint64_t{kThreads} * kPerThread);
  // Per thread: 100 passes over 0..199; 0..100 land in the first bucket.
  EXPECT_EQ(h.bucket_counts, (std::vector<std::uint64_t>{kThreads * 100u * 101u, kThreads * 100u * 99u}));
  // One pass over 0..199 sums to 19900; 100 passes in 4 threads give 7960000.
  EXPECT_EQ(h.sum, double(kThreads) * 100 * (199.0 * 200 / 2));
}

}  // namespace
}  // namespace rivul
