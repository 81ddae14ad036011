#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/strong_id.h"
#include "state/state_backend.h"

namespace rivul {
class InMemoryStateBackend;
}

namespace rivul::state_processor {

// One state snapshot opened outside any job: a fresh in-memory backend
// restored from it over every key group. Read-only once loaded; copies share
// the backend.
struct Savepoint {
  std::shared_ptr<InMemoryStateBackend> backend;
  std::uint64_t checkpoint_id = 0;  // 0 when loaded from a file

  // The whole file as one snapshot payload.
  static Savepoint load_from_file(const std::filesystem::path& path);
  static Savepoint load_from_snapshot(const Snapshot& snapshot);

  // The operators holding state, ascending, each once.
  std::vector<OperatorId> operators() const;
};

// One stored entry, its key split into key group and user key.
struct StateEntry {
  std::uint8_t key_group = 0;  // 0 for a raw key
  std::string key;
  std::string value;
};

// Slot name of keys that are not keyed-state keys.
inline constexpr const char* kRawSlot = "<raw>";

// Operator -> slot -> user key -> entry, every level ascending.
using EntryMap = std::map<OperatorId, std::map<std::string, std::map<std::string, StateEntry>>>;

// Every entry of every operator. Keyed-state keys are the key-group byte, the
// slot name, '|' and the user key; anything else (operator state, keys too
// short) lands whole under kRawSlot.
EntryMap collect_entries(const Savepoint& savepoint);

}  // namespace rivul::state_processor
