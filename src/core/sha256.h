#pragma once

// The one content digest that decides trust (plugin allow-lists, reuse of a
// cached file). FNV hashes may name things; they never decide.

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace rivul {

using Sha256Digest = std::array<std::byte, 32>;

// SHA-256 of the bytes.
Sha256Digest sha256_digest(std::span<const std::byte> bytes);

// SHA-256 of the bytes as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::byte> bytes);

// HMAC-SHA256 of the bytes under the key: proves a peer holds a shared secret
// without sending it.
Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> bytes);

}  // namespace rivul
