/*
 * Parses the timeout from text and keeps the environment's value in a function-local static.
 */
#include "runtime/final_checkpoint_timeout.h"

#include <cstdlib>
#include <string>

namespace rivul {

namespace detail {

std::int64_t parse_eos_final_checkpoint_timeout(const char* text) noexcept {
  constexpr std::int64_t kDefault = 30000;
  if (text == nullptr || *text == '\0') return kDefault;
  try {
    // "250ms" gives 250 and "-5" gives -5; "abc" or a number beyond long long throws and yields
    // the default.
    return std::stoll(text);  // the leading number, sign allowed
  } catch (...) {
    return kDefault;
  }
}

}  // namespace detail

std::int64_t eos_final_checkpoint_timeout() {
  static const std::int64_t value = detail::parse_eos_final_checkpoint_timeout(std::getenv("RIVUL_EOS_FINAL_CKPT_TIMEOUT_MS"));
  return value;
}

}  // namespace rivul
