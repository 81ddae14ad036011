/*
 * Finds metrics by name, makes one on the first request for it, and copies them all out for
 * export. One mutex guards the three maps: it covers lookup, insertion and the walk of snapshot(),
 * but not the updates callers make later through references they kept. Each metric sits behind its
 * own unique_ptr, so a rehash moves pointers and leaves those references valid.
 */
#include "metrics/metrics_registry.h"

namespace rivul {

MetricsRegistry& MetricsRegistry::global() {
  // Never destroyed: threads and static destructors that outlive main may
  // still update metrics through references they keep.
  static MetricsRegistry* const registry = new MetricsRegistry();
  return *registry;
}

MetricsRegistry::MetricsRegistry() = default;
MetricsRegistry::~MetricsRegistry() = default;

// The caller must hold mutex_. The extra arguments reach the constructor of T only when the name
// is new. The transparent hash lets find() take the string_view, so a known name costs no string
// copy.
template <typename T, typename... Args>
T& MetricsRegistry::get_or_create_locked_(Map<T>& map, std::string_view name, Args&&... args) {
  auto it = map.find(name);
  if (it == map.end()) {
    it = map.emplace(std::string(name), std::make_unique<T>(std::forward<Args>(args)...)).first;
  }
  return *it->second;
}

Counter& MetricsRegistry::counter(std::string_view name) {
  std::lock_guard lock(mutex_);
  return get_or_create_locked_(counters_, name);
}

Gauge& MetricsRegistry::gauge(std::string_view name) {
  std::lock_guard lock(mutex_);
  return get_or_create_locked_(gauges_, name);
}

Histogram& MetricsRegistry::histogram(std::string_view name) {
  std::lock_guard lock(mutex_);
  return get_or_create_locked_(histograms_, name);
}

Histogram& MetricsRegistry::histogram(std::string_view name, std::vector<double> bounds) {
  std::lock_guard lock(mutex_);
  return get_or_create_locked_(histograms_, name, std::move(bounds));
}

MetricsRegistry::Snapshot MetricsRegistry::snapshot() const {
  Snapshot s;
  std::lock_guard lock(mutex_);
  s.counters.reserve(counters_.size());
  for (const auto& [name, c] : counters_) s.counters.emplace_back(name, c->value());
  s.gauges.reserve(gauges_.size());
  for (const auto& [name, g] : gauges_) s.gauges.emplace_back(name, g->value());
  s.histograms.reserve(histograms_.size());
  for (const auto& [name, h] : histograms_) {
    Histogram::Snapshot hs = h->snapshot();
    s.histograms.push_back(
        HistogramEntry{name, std::move(hs.bounds), std::move(hs.bucket_counts), hs.sum, hs.count});
  }
  return s;
}

}  // namespace rivul
