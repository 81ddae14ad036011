#pragma once

// A participant's snapshot as a transactional sink leaves it: a keyed entry
// beside the staged transactions' resume handles in operator state.

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/strong_id.h"
#include "state/in_memory_state_backend.h"

namespace rivul::testing {

// `handles`: the key's part after "_rivul_txn_resume_" and the handle's JSON text.
inline void write_staged_snapshot(const std::filesystem::path& file, std::uint64_t checkpoint,
                                  const std::vector<std::pair<std::string, std::string>>& handles) {
  InMemoryStateBackend backend;
  const OperatorId op(3);
  backend.put(op, std::string(1, '\x05') + "count|k", "12");
  for (const auto& [key, value] : handles) backend.put(op, "\xFF_rivul_txn_resume_" + key, value);
  const Snapshot snap = backend.snapshot(CheckpointId(checkpoint));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(snap.bytes.data()), static_cast<std::streamsize>(snap.bytes.size()));
}

// A handle of `checkpoint` naming `resolver`, with the watermark horizon `wm` when not empty.
inline std::string staged_handle(std::uint64_t checkpoint, const std::string& resolver, const std::string& wm = "") {
  std::string text = "{\"ckpt\":\"" + std::to_string(checkpoint) + "\",\"resolver\":\"" + resolver + "\"";
  if (!wm.empty()) text += ",\"wm\":\"" + wm + "\"";
  return text + ",\"txn\":\"t" + std::to_string(checkpoint) + "\"}";
}

}  // namespace rivul::testing
