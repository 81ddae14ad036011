#pragma once

// An operator whose output depends on its keyed state, registered through
// the plugin interface by register_keyed_count_operator: "test_keyed_count"
// (int64 -> string) keeps a count per key of the key extractor "test_mod_16"
// (the value modulo 16) and sends the text of key * 1000000 + the key's count
// so far; "test_keyed_count_int64" sends that number itself. In whatever order the records come, a run publishes key * 1000000 +
// 1 .. n for each key seen n times; keyed state restored wrongly or lost after
// a restart shows as repeated or missing numbers.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

#include "cluster/built_in_factories.h"
#include "core/codec.h"
#include "operators/operator_base.h"
#include "plugin/plugin_impl.h"
#include "state/keyed_state.h"

namespace rivul::testing {

inline constexpr std::int64_t kKeyedCountKeys = 16;
inline constexpr std::int64_t kKeyedCountScale = 1000000;

template <typename Out>
class KeyedCountOperator final : public Operator<std::int64_t, Out> {
  using Input = typename Operator<std::int64_t, Out>::Input;
  using Output = typename Operator<std::int64_t, Out>::Output;

 public:
  void process(const Input& element, Output& out) override {
    if (element.kind() == Input::kWatermark) return this->on_watermark(element.watermark(), out);
    if (element.kind() == Input::kBarrier) return this->on_barrier(element.barrier(), out);
    if (!element.is_data()) return;
    auto counts = this->context()->template keyed_state<std::int64_t, std::int64_t>("count", int64_codec(), int64_codec());
    Batch<Out> counted;
    for (const auto& r : element.batch().rows()) {
      const std::int64_t key = r.value % kKeyedCountKeys;
      const std::int64_t n = counts.get(key).value_or(0) + 1;
      counts.put(key, n);
      const std::int64_t v = key * kKeyedCountScale + n;
      if constexpr (std::is_same_v<Out, std::string>) {
        counted.records.push_back(Record<Out>{std::to_string(v), r.event_time, r.partition});
      } else {
        counted.records.push_back(Record<Out>{v, r.event_time, r.partition});
      }
    }
    out.emit_data(std::move(counted));
  }
  std::string name() const override {
    return std::is_same_v<Out, std::string> ? "test_keyed_count" : "test_keyed_count_int64";
  }
};

inline void register_keyed_count_operator() {
  static const bool registered = [] {
    cluster::ensure_built_ins_registered();
    plugin::PluginRegistry registry;
    registry.register_key_extractor<std::int64_t>("test_mod_16",
                                                  [](const std::int64_t& v) { return v % kKeyedCountKeys; });
    registry.register_operator<std::int64_t, std::string>(
        "test_keyed_count",
        [](const plugin::BuildContext&) { return std::make_shared<KeyedCountOperator<std::string>>(); });
    registry.register_operator<std::int64_t, std::int64_t>(
        "test_keyed_count_int64",
        [](const plugin::BuildContext&) { return std::make_shared<KeyedCountOperator<std::int64_t>>(); });
    return true;
  }();
  (void)registered;
}

// What an uninterrupted run publishes for the values 1 .. n.
inline std::multiset<std::int64_t> keyed_counts_of_range(std::uint64_t n) {
  std::multiset<std::int64_t> expected;
  std::int64_t seen[kKeyedCountKeys] = {};
  for (std::uint64_t v = 1; v <= n; ++v) {
    const std::int64_t key = static_cast<std::int64_t>(v) % kKeyedCountKeys;
    expected.insert(key * kKeyedCountScale + ++seen[key]);
  }
  return expected;
}

}  // namespace rivul::testing
