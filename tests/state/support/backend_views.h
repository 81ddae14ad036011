#pragma once

// How the state tests read a backend and the process-wide counters.

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics_registry.h"
#include "metrics/metric_names.h"
#include "state/state_backend.h"

namespace rivul::testing {

// A keyed state key: its key group's byte, then the rest.
inline std::string keyed(std::uint8_t group, std::string_view rest) {
  return std::string(1, static_cast<char>(group)) + std::string(rest);
}

// The key an operator-state entry `name` is stored under.
inline std::string op_key(std::string_view name) { return StateBackend::prefix_operator_key_(name); }

// An int64 as its eight little-endian bytes.
inline std::string le8(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i));
  return s;
}

// A value as text, "<absent>" for none.
inline std::string text(const std::optional<StateBackend::Bytes>& v) {
  if (!v) return "<absent>";
  return std::string(reinterpret_cast<const char*>(v->data()), v->size());
}

// A value as text, nullopt for none.
inline std::optional<std::string> str(const std::optional<StateBackend::Bytes>& v) {
  if (!v) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(v->data()), v->size());
}

// Every entry of one operator, by key.
inline std::map<std::string, std::string> state_of(const StateBackend& b, OperatorId op) {
  std::map<std::string, std::string> out;
  b.scan(op, [&](std::string_view k, std::string_view v) { out[std::string(k)] = std::string(v); });
  return out;
}

// Every entry of the given operators, by (operator, key).
using OperatorEntries = std::map<std::pair<std::uint64_t, std::string>, std::string>;
inline OperatorEntries entries_of(const StateBackend& b, std::initializer_list<std::uint64_t> ops) {
  OperatorEntries out;
  for (const std::uint64_t op : ops)
    b.scan(op, [&](std::string_view k, std::string_view v) { out[{op, std::string(k)}] = std::string(v); });
  return out;
}

inline std::uint64_t counter(const std::string& name) { return MetricsRegistry::global().counter(name).value(); }
// The remote-read backend's pool loads and hot-tier hits so far.
inline std::uint64_t loads() { return counter(metrics::name::disagg_remote_loads_total); }
inline std::uint64_t hits() { return counter(metrics::name::disagg_remote_hot_hits_total); }

}  // namespace rivul::testing
