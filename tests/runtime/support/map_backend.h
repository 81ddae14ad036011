/*
 * Holds operator state in one ordered in-memory map, keyed by operator id and then by key, so put,
 * get, erase and scan all act on live entries. Checkpoint calls carry no state: a snapshot holds
 * just its checkpoint id, and restore leaves the map as it is. Nothing here locks, so use from
 * several threads must be serialised outside.
 */
#pragma once

#include <map>
#include <string>
#include <utility>

#include "state/state_backend.h"

namespace rivul::testing {

// A plain map-backed state backend for tests of the runtime pieces.
class MapBackend final : public StateBackend {
 public:
  std::map<std::pair<std::uint64_t, std::string>, std::string> entries;

  void put(OperatorId op, std::string_view key, std::string_view value) override {
    entries[{op.value(), std::string(key)}] = std::string(value);
  }
  // A key stored with an empty value gives empty Bytes, while a missing key gives nullopt.
  std::optional<Bytes> get(OperatorId op, std::string_view key) const override {
    auto it = entries.find({op.value(), std::string(key)});
    if (it == entries.end()) return std::nullopt;
    const auto* p = reinterpret_cast<const std::byte*>(it->second.data());
    return Bytes(p, p + it->second.size());
  }
  void erase(OperatorId op, std::string_view key) override { entries.erase({op.value(), std::string(key)}); }
  // fn runs during the iteration, so it must not erase the entry it is given.
  void scan(OperatorId op, const ScanFn& fn) const override {
    for (const auto& [k, v] : entries) {
      if (k.first == op.value()) fn(k.second, v);
    }
  }
  Snapshot snapshot(CheckpointId checkpoint) override { return Snapshot{checkpoint, {}}; }
  void restore(const Snapshot&, const KeyGroupRange&) override {}
  void set_state_versions(StateVersionMap versions) override { versions_ = std::move(versions); }
  StateVersionMap restored_state_versions() const override { return versions_; }
  void record_state_fingerprint(OperatorId, const std::string&, std::uint64_t) override {}
  std::optional<std::uint64_t> restored_state_fingerprint(OperatorId, const std::string&) const override {
    return std::nullopt;
  }
  void clear_state_fingerprint(OperatorId, const std::string&) override {}
  std::string description() const override { return "map"; }

 private:
  StateVersionMap versions_;
};

}  // namespace rivul::testing
