#pragma once

// UTF-8 sequences, for the writers and the text functions that must never cut a
// character in two.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rivul::config {

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), or, negated,
// the length of its maximal ill-formed prefix (at least 1).
inline int utf8_sequence(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char lead = p[0];
  int length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;       // no overlong forms
    else if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    else if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  int i = 1;
  for (; i < length && p + i < end; ++i) {
    const unsigned char c = p[i];
    const bool ok = (i == 1) ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) break;
  }
  return i == length ? length : -i;
}

// Bytes of the character that starts at offset i of text: a valid sequence is one
// character, and so is each byte of an ill-formed one.
inline std::size_t utf8_char_length(std::string_view text, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  if (*p < 0x80) return 1;
  const int n = utf8_sequence(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size());
  return n > 0 ? std::size_t(n) : 1;
}

// The code point of the character at offset i; an ill-formed byte gives its own value.
inline std::uint32_t utf8_code_point(std::string_view text, std::size_t i, std::size_t length) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  switch (length) {
    case 2: return (std::uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (std::uint32_t(p[0] & 0x0F) << 12) | (std::uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (std::uint32_t(p[0] & 0x07) << 18) | (std::uint32_t(p[1] & 0x3F) << 12) |
             (std::uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default: return p[0];
  }
}

// Appends the UTF-8 encoding of a code point (at most U+10FFFF, no surrogate).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

}  // namespace rivul::config
