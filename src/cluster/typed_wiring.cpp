/*
 * Instantiates the typed wiring for int64 and string, declared extern elsewhere.
 */
#include "cluster/typed_wiring_impl.h"

namespace rivul::cluster {

RIVUL_TYPED_WIRING_INSTANCES(, std::int64_t)
RIVUL_TYPED_WIRING_INSTANCES(, std::string)

}  // namespace rivul::cluster
