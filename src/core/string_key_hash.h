#pragma once

// The 64-bit hash of a byte string wherever a string's hash routes records or
// is stored (operator ids, the string identity key). Both end up in
// checkpoints, so the function is fixed: the same value in every run, build
// and host. No other string hash may take its place.

#include <cstdint>
#include <string_view>

namespace rivul {

std::uint64_t string_key_hash(std::string_view bytes) noexcept;

}  // namespace rivul
