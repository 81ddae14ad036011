/*
 * Compares SHA-256 and HMAC-SHA-256 with fixed digests in lower-case hex, over empty, short and
 * long inputs and a key longer than a block.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

#include "core/hex.h"

namespace rivul {
namespace {

std::string sha256_of(const std::string& text) { return sha256_hex(std::as_bytes(std::span(text.data(), text.size()))); }

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million bytes fill 15,625 blocks of 64 bytes with nothing left over, so the padding takes a
  // block of its own.
  EXPECT_EQ(sha256_of(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, KnownHmacs) {
  const auto hmac_of = [](const std::string& key, const std::string& text) {
    const Sha256Digest mac = hmac_sha256(std::as_bytes(std::span(key.data(), key.size())),
                                         std::as_bytes(std::span(text.data(), text.size())));
    return hex_lower(mac);
  };
  EXPECT_EQ(hmac_of("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hmac_of(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  // Empty key and empty text are valid input: HMAC pads a short key with zeros to a full block.
  EXPECT_EQ(hmac_of("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace rivul
