#include "core/secret_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>

#include "core/hex.h"

namespace rivul {

bool constant_time_equal(std::string_view presented, std::string_view expected) noexcept {
  if (expected.empty()) return false;
  // Every byte of the expected token is visited whatever the presented length.
  unsigned diff = presented.size() == expected.size() ? 0u : 1u;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char p = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
    diff |= p ^ static_cast<unsigned char>(expected[i]);
  }
  // Keep the compiler from ending the loop at the first difference.
  volatile unsigned sink = diff;
  return sink == 0;
}

void fill_random_bytes(std::span<std::byte> out) {
  std::size_t have = 0;
  while (have < out.size()) {
    const ssize_t n = ::getrandom(out.data() + have, out.size() - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("random token: getrandom failed: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(n);
  }
}

std::string make_random_token() {
  std::byte raw[kRandomTokenBytes];
  fill_random_bytes(raw);
  return hex_lower(raw);
}

}  // namespace rivul
