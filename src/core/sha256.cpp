#include "core/sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace rivul {

Sha256Digest sha256_digest(std::span<const std::byte> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_sha256(), nullptr) != 1 ||
      length != digest.size()) {
    throw std::runtime_error("sha256: the digest could not be computed");
  }
  return digest;
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  const Sha256Digest digest = sha256_digest(bytes);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const auto b = std::to_integer<unsigned>(digest[i]);
    hex[2 * i] = kDigits[b >> 4];
    hex[2 * i + 1] = kDigits[b & 15];
  }
  return hex;
}

}  // namespace rivul
