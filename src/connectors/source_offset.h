#pragma once

// The read positions sources keep in operator state: little-endian 64-bit
// values under a 0xFF-prefixed key, with the bare key of older versions read
// when the prefixed one holds nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "state/state_backend.h"

namespace rivul::connectors {

inline void put_u64_le(char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::uint64_t get_u64_le(const std::byte* in) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(in[i])) << (8 * i);
  return v;
}

// A short value under the prefixed key is not replaced by the other.
inline std::optional<StateBackend::Bytes> load_position(const StateBackend& backend, OperatorId op,
                                                        std::string_view key) {
  auto value = backend.get(op, StateBackend::prefix_operator_key_(key));
  if (!value) value = backend.get(op, key);
  return value;
}

inline void save_u64_position(StateBackend& backend, OperatorId op, std::string_view key, std::uint64_t value) {
  char bytes[8];
  put_u64_le(bytes, value);
  backend.put(op, StateBackend::prefix_operator_key_(key), std::string_view(bytes, 8));
}

}  // namespace rivul::connectors
