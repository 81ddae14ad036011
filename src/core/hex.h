#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace rivul {

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_lower(std::span<const std::byte> bytes);

}  // namespace rivul
