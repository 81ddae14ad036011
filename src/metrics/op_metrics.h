#pragma once

#include <cstdint>
#include <string_view>

namespace rivul {
class MetricsRegistry;
}

namespace rivul::metrics::op {

// Sets rivul_op_info{op_id,node,uid} to 1. Records nothing without a
// registry or a node name.
void op_info_set(MetricsRegistry* registry, std::uint64_t op_id, std::string_view node, std::string_view uid);

}  // namespace rivul::metrics::op
