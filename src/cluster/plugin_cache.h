#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace rivul::cluster {

// 64-bit FNV-1a of the bytes: the content hash that names cached plugin files
// and the job graph fingerprint.
std::uint64_t fnv1a_64(std::span<const std::byte> bytes) noexcept;
// The same hash as exactly 16 lower-case hexadecimal digits.
std::string fnv1a_64_hex(std::span<const std::byte> bytes);

}  // namespace rivul::cluster
