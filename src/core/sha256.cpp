/*
 * Computes SHA-256 and HMAC-SHA256 through OpenSSL's one-shot calls, which write straight into a
 * fixed 32-byte array. Both throw std::runtime_error when the library reports failure or a length
 * other than 32, so a caller never receives an unfinished digest; the hex form is built on the
 * plain digest and throws with it.
 */
#include "core/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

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

Sha256Digest hmac_sha256(std::span<const std::byte> key, std::span<const std::byte> bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A null key pointer is refused even at length 0.
  static const unsigned char kEmpty = 0;
  // An empty span's data() may be null. The substitute address goes with length 0, so its byte
  // never enters the result.
  const void* key_data = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  if (HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
           bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length) == nullptr ||
      length != digest.size()) {
    throw std::runtime_error("hmac-sha256: the digest could not be computed");
  }
  return digest;
}

}  // namespace rivul
