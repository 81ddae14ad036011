/*
 * Instantiates both timer functions for the four pairings of int64 and string.
 */
#include "runtime/gated_timer_fire_impl.h"

namespace rivul::detail {

RIVUL_GATED_TIMERS(std::int64_t, std::int64_t)
RIVUL_GATED_TIMERS(std::int64_t, std::string)
RIVUL_GATED_TIMERS(std::string, std::int64_t)
RIVUL_GATED_TIMERS(std::string, std::string)

}  // namespace rivul::detail
