#pragma once

// Shared secrets that admit a peer: one comparison and one generator for every
// connection that checks a token, so the rule lives in one place.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace rivul {

// Bytes of randomness in a token from make_random_token.
inline constexpr std::size_t kRandomTokenBytes = 16;

// Whether `presented` equals `expected`, in time that depends only on the two
// lengths, never on where they first differ. An empty expected token matches
// nothing.
bool constant_time_equal(std::string_view presented, std::string_view expected) noexcept;

// kRandomTokenBytes from the system's random source as lowercase hex. Throws
// std::runtime_error when the system has no randomness to give.
std::string make_random_token();

// Fills `out` from the system's random source; throws as make_random_token.
void fill_random_bytes(std::span<std::byte> out);

}  // namespace rivul
