/*
 * Keeps state in memory in one ordered map keyed by operator id and key, so equal keys of
 * different operators never collide. Writes, reads, erases and scans all work on that map, while
 * get() also logs the key and may throw. Snapshots carry no entries and restoring empties the map,
 * so state does not survive a round trip. Nothing locks, and even the const get() changes the log,
 * so use it from one thread at a time.
 */
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "state/state_backend.h"

namespace rivul::testing {

// The smallest backend that keeps the base class's defaults: an ordered map
// per operator. It records every key read and can be told to fail one.
class MapBackend : public StateBackend {
 public:
  void put(OperatorId op, std::string_view key, std::string_view value) override {
    auto* p = reinterpret_cast<const std::byte*>(value.data());
    // Replaces an earlier value. An empty value is stored as empty bytes, which get() tells apart
    // from an absent key.
    entries_[{op.value(), std::string(key)}] = Bytes(p, p + value.size());
  }
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override {
    // Logged before the failure check and the lookup, so failed and absent reads count too.
    reads.emplace_back(key);
    if (key == failing_key) throw std::runtime_error("read failed: " + failing_key);
    auto it = entries_.find({op.value(), std::string(key)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void erase(OperatorId op, std::string_view key) override { entries_.erase({op.value(), std::string(key)}); }
  void scan(OperatorId op, const ScanFn& fn) const override {
    // Walks every operator's entries and filters, giving one operator's keys in ascending order.
    // The views point into the map, so fn must not erase the entry it is handed.
    for (const auto& [k, v] : entries_)
      if (k.first == op.value())
        fn(k.second, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  Snapshot snapshot(CheckpointId id) override { return {id, {}}; }
  void restore(const Snapshot&, const KeyGroupRange&) override { entries_.clear(); }
  void set_state_versions(StateVersionMap) override {}
  StateVersionMap restored_state_versions() const override { return {}; }
  void record_state_fingerprint(OperatorId, const std::string&, std::uint64_t) override {}
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId, const std::string&) const override {
    return std::nullopt;
  }
  void clear_state_fingerprint(OperatorId, const std::string&) override {}
  std::string description() const override { return "map test backend"; }

  std::size_t size() const { return entries_.size(); }
  // Looks a value up without touching the read log or failing_key, so an assertion does not
  // disturb what it checks.
  std::optional<std::string> raw(OperatorId op, const std::string& key) const {
    auto it = entries_.find({op.value(), key});
    if (it == entries_.end()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(it->second.data()), it->second.size());
  }

  mutable std::vector<std::string> reads;
  // Compared with the key alone, so a match fails in every operator.
  std::string failing_key = "\x01never";

 private:
  std::map<std::pair<std::uint64_t, std::string>, Bytes> entries_;
};

}  // namespace rivul::testing
