/*
 * Opens a state snapshot, from a file or from memory, and lists what it holds. Both loaders end in
 * a fresh backend restored over the whole key-group range, which operators() and collect_entries
 * then read. collect_entries visits the operators in order and splits each stored key into key
 * group, slot and user key.
 */
#include "state/savepoint_reader.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "state/checkpoint_integrity.h"
#include "state/in_memory_state_backend.h"

namespace rivul::state_processor {

Savepoint Savepoint::load_from_file(const std::filesystem::path& path) {
  Snapshot snapshot;
  if (!state::detail::read_file_bytes(path, snapshot.bytes))
    throw std::runtime_error("Savepoint::load_from_file: cannot open " + path.string());
  return load_from_snapshot(snapshot);
}

Savepoint Savepoint::load_from_snapshot(const Snapshot& snapshot) {
  Savepoint savepoint;
  savepoint.backend = std::make_shared<InMemoryStateBackend>();
  savepoint.backend->restore(snapshot, KeyGroupRange{0, kKeyGroupCount});
  savepoint.checkpoint_id = snapshot.checkpoint_id.value();
  return savepoint;
}

std::vector<OperatorId> Savepoint::operators() const {
  std::vector<OperatorId> ids = backend->operator_ids();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

EntryMap collect_entries(const Savepoint& savepoint) {
  EntryMap entries;
  for (const OperatorId op : savepoint.operators()) {
    auto& slots = entries[op];
    savepoint.backend->scan(op, [&](std::string_view stored, std::string_view value) {
      // Byte 0 is the key group and never a separator: group 124 is '|'.
      const std::size_t sep = stored.size() < 2 ? std::string_view::npos : stored.find('|', 1);
      StateEntry entry;
      std::string slot;
      if (sep == std::string_view::npos) {
        slot = kRawSlot;
        entry.key = std::string(stored);
      } else {
        // The first separator after byte 0 ends the slot, so a user key may hold '|' itself. Byte
        // 5 followed by "sum|a|b" gives sep 4, slot "sum", key group 5 and user key "a|b".
        slot = std::string(stored.substr(1, sep - 1));
        entry.key_group = static_cast<std::uint8_t>(stored[0]);
        entry.key = std::string(stored.substr(sep + 1));
      }
      entry.value = std::string(value);
      auto& keys = slots[slot];
      // Copied before entry is moved, since the map key and the entry both hold the user key.
      std::string key = entry.key;
      keys.insert_or_assign(std::move(key), std::move(entry));
    });
  }
  return entries;
}

}  // namespace rivul::state_processor
