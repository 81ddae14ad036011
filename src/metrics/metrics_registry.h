#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/string_hash.h"
#include "metrics/counter.h"
#include "metrics/gauge.h"
#include "metrics/histogram.h"

namespace rivul {

// Named counters, gauges and histograms. A name carries its labels, so each
// label value is a metric of its own. Metrics live as long as the registry:
// a returned reference never dangles, and callers on hot paths keep it rather
// than look the name up again. Counters, gauges and histograms are separate
// name spaces.
class MetricsRegistry {
 public:
  struct HistogramEntry {
    std::string name;
    std::vector<double> bounds;
    std::vector<std::uint64_t> bucket_counts;
    double sum = 0;
    std::uint64_t count = 0;
  };

  struct Snapshot {
    std::vector<std::pair<std::string, std::uint64_t>> counters;
    std::vector<std::pair<std::string, std::int64_t>> gauges;
    std::vector<HistogramEntry> histograms;
  };

  // The process-wide registry, created on first use.
  static MetricsRegistry& global();

  MetricsRegistry();
  ~MetricsRegistry();
  MetricsRegistry(const MetricsRegistry&) = delete;
  MetricsRegistry& operator=(const MetricsRegistry&) = delete;

  Counter& counter(std::string_view name);
  Gauge& gauge(std::string_view name);
  // Default nanosecond bounds when the name is new.
  Histogram& histogram(std::string_view name);
  // The bounds are used only when the name is new; an existing histogram is
  // returned unchanged. Bounds are taken in the order given.
  Histogram& histogram(std::string_view name, std::vector<double> bounds);

  // Every metric, copied under the registry lock. Order within each vector is
  // unspecified; consumers that need one sort by name.
  Snapshot snapshot() const;

 private:
  template <typename T>
  using Map = std::unordered_map<std::string, std::unique_ptr<T>, TransparentStringHash, std::equal_to<>>;

  template <typename T, typename... Args>
  T& get_or_create_locked_(Map<T>& map, std::string_view name, Args&&... args);

  mutable std::mutex mutex_;
  Map<Counter> counters_;
  Map<Gauge> gauges_;
  Map<Histogram> histograms_;
};

}  // namespace rivul
