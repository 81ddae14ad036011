#pragma once

#include <string_view>

namespace rivul {

// The engine version, as the C interface and the capability manifest report it.
inline constexpr std::string_view kEngineVersion = "0.11.0";

}  // namespace rivul
