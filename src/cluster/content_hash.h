#pragma once

// The content hash of byte strings that names things: cached plugin files and
// job graph fingerprints. It never decides trust (SHA-256 does).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace rivul::cluster {

// 64-bit FNV-1a of the bytes.
std::uint64_t fnv1a_64(std::span<const std::byte> bytes) noexcept;
// The same hash as exactly 16 lower-case hexadecimal digits.
std::string fnv1a_64_hex(std::span<const std::byte> bytes);

}  // namespace rivul::cluster
