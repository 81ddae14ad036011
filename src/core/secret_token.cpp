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

std::string make_random_token() {
  unsigned char raw[kRandomTokenBytes];
  std::size_t have = 0;
  while (have < sizeof(raw)) {
    const ssize_t n = ::getrandom(raw + have, sizeof(raw) - have, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("random token: getrandom failed: ") + std::strerror(errno));
    }
    have += static_cast<std::size_t>(n);
  }
  return hex_lower(std::as_bytes(std::span(raw)));
}

}  // namespace rivul
