/*
 * Instantiates the keyed interval join for 64-bit integer records and keys with string output, so
 * that code seeing only the declaration of Dag::interval_join can link against this one
 * combination of types.
 */
#include "runtime/interval_join_impl.h"

namespace rivul {

template StageHandle<std::string> Dag::interval_join<std::int64_t, std::int64_t, std::int64_t, std::string>(
    const StageHandle<std::int64_t>&, const StageHandle<std::int64_t>&, std::function<std::int64_t(const std::int64_t&)>,
    std::function<std::int64_t(const std::int64_t&)>, std::chrono::milliseconds, std::chrono::milliseconds,
    std::function<std::string(const std::optional<std::int64_t>&, const std::optional<std::int64_t>&)>, JoinType,
    std::string, std::optional<Codec<std::int64_t>>, std::optional<Codec<std::int64_t>>,
    std::optional<Codec<std::int64_t>>, LateArrivalPolicy);

}  // namespace rivul
