/*
 * Instantiates the sink and its cutover for int64 and string elements, matching the header's
 * extern template declarations; another element type needs its own explicit instantiation where
 * the _impl header is included.
 */
#include "runtime/network/swappable_bridge_sink_impl.h"

namespace rivul::network {

template class SwappableBridgeSink<std::int64_t>;
template class SwappableBridgeSink<std::string>;
template bool cut_over_branches(GroupCutoverGate&,
                                const std::vector<std::shared_ptr<SwappableBridgeSink<std::int64_t>>>&,
                                const std::vector<SwappableBridgeSink<std::int64_t>::Endpoint>&);
template bool cut_over_branches(GroupCutoverGate&,
                                const std::vector<std::shared_ptr<SwappableBridgeSink<std::string>>>&,
                                const std::vector<SwappableBridgeSink<std::string>::Endpoint>&);

}  // namespace rivul::network
