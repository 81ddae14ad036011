#pragma once

namespace rivul::cluster {

// Makes the built-ins available by name in the process-wide registries and
// declares the built-in connector capabilities. The body runs once per
// process; concurrent first callers wait for it. The planner calls it, but the
// body registers through the plugin facade, so it is defined with the facade
// (plugin/built_in_factories.cpp).
void ensure_built_ins_registered();

}  // namespace rivul::cluster
