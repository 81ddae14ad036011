#pragma once

namespace rivul::cluster {

// Makes the built-ins available by name in the process-wide registries and
// declares the built-in connector capabilities. The body runs once per
// process; concurrent first callers wait for it.
void ensure_built_ins_registered();

}  // namespace rivul::cluster
