#pragma once

#include "connectors/capabilities/builtin_capabilities.h"
#include "connectors/capabilities/capability.h"

namespace rivul::connectors::testing {

// The capability registry is process-wide: tests that read it start from the
// six built-in declarations and nothing else.
inline void reset_to_builtins() {
  auto& registry = CapabilityRegistry::instance();
  for (const auto& c : registry.all()) registry.undeclare(c.name);
  declare_builtin_capabilities();
}

}  // namespace rivul::connectors::testing
