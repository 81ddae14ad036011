#include "core/sha256.h"

#include <openssl/evp.h>

#include <span>
#include <stdexcept>

#include "core/hex.h"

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
  return hex_lower(digest);
}

}  // namespace rivul
