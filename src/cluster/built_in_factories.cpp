#include "cluster/built_in_factories.h"

#include <mutex>

#include "cluster/operator_registry.h"
#include "cluster/runner_registry.h"
#include "connectors/builtin_capabilities.h"

namespace rivul::cluster {

void ensure_built_ins_registered() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The process-wide registries exist before anything is registered into them.
    (void)OperatorRegistry::default_instance();
    (void)RunnerRegistry::default_instance();
    connectors::declare_builtin_capabilities();
  });
}

}  // namespace rivul::cluster
