/*
 * Reads the environment on the first call and keeps the answer: unset, empty or "0" means on, "10"
 * off.
 */
#include "runtime/columnar_delivery.h"

#include <cstdlib>

namespace rivul::detail {

bool columnar_enabled_from_env(const char* text) noexcept { return text == nullptr || text[0] != '1'; }

bool columnar_enabled() noexcept {
  static const bool enabled = columnar_enabled_from_env(std::getenv("RIVUL_DISABLE_COLUMNAR"));
  return enabled;
}

}  // namespace rivul::detail
