/*
 * Builds the error text for an undecodable state entry, keeping arbitrary key bytes printable.
 */
#include "sql_ops/damaged_state.h"

#include <cstddef>
#include <span>

#include "core/hex.h"

namespace rivul::sql_ops {

namespace {
constexpr std::size_t kShownKeyBytes = 200;
}  // namespace

std::string damaged_state_text(std::string_view slot, std::string_view key) {
  std::string out = "SQL_STATE_ERROR: slot '";
  out += slot;
  out += "' holds an entry that does not decode (key '";
  // The limit counts key bytes, not output: 200 escaped bytes give 800 characters. A newline shows
  // as \x0a; a backslash in the key is not escaped.
  for (const char c : key.substr(0, kShownKeyBytes)) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      const std::byte raw{b};
      out += "\\x";
      out += hex_lower(std::span<const std::byte>(&raw, 1));
    }
  }
  out += "')";
  return out;
}

}  // namespace rivul::sql_ops
