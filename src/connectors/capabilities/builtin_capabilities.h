#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "connectors/capabilities/capability.h"

namespace rivul::connectors {

// Declares the engine's own connectors ("file", "file_2pc", "parquet",
// "parquet_2pc", "generator", "blackhole") into the process-wide registry.
// Calling it again replaces them with equal declarations.
void declare_builtin_capabilities();

// What this build of the engine is and has compiled in.
struct BuildFacts {
  std::string version;
  std::string git_sha;  // 40 hexadecimal digits
  bool git_clean = true;
  bool sql = false;
  bool http = false;
  bool tls = false;
  bool wasm = false;
  bool onnx = false;
  bool fault_injection = false;
  std::string allocator;
  bool allows_unverified_checkpoints = false;
  std::uint32_t checkpoint_meta_version = 0;
};

// The facts of this binary; reads RIVUL_ALLOW_UNVERIFIED_CHECKPOINTS on every call.
BuildFacts current_build_facts();

// The capability manifest as text for a person and as one line of JSON.
// Connectors appear in the order given.
std::string render_manifest_text(const BuildFacts& facts, const std::vector<ConnectorCapabilities>& connectors);
std::string render_manifest_json(const BuildFacts& facts, const std::vector<ConnectorCapabilities>& connectors);

}  // namespace rivul::connectors
