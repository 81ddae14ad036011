#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace rivul {

using Bytes = std::vector<std::byte>;

// The byte form of one element type. Malformed input decodes to an empty
// optional; a codec never throws for bad bytes.
template <typename T>
struct Codec {
  std::function<Bytes(const T&)> encode;
  std::function<std::optional<T>(std::span<const std::byte>)> decode;
  // Optional: when empty, appending means appending the result of encode.
  std::function<void(const T&, Bytes&)> encode_into;
};

namespace detail {

inline void write_u32_le(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
  p[2] = std::byte(v >> 16);
  p[3] = std::byte(v >> 24);
}

inline void append_u32_le(Bytes& out, std::uint32_t v) {
  const std::size_t s = out.size();
  out.resize(s + 4);
  write_u32_le(out.data() + s, v);
}

inline std::uint32_t read_u32_le(const std::byte* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// On a little-endian machine one copy of the eight bytes: the compiler
// does not join the loop of single bytes, and stored states read and write
// these per row when they live in a backend that reads asynchronously.
inline void write_i64_le(std::byte* p, std::int64_t v) {
  const auto u = static_cast<std::uint64_t>(v);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &u, sizeof u);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = std::byte(u >> (8 * i));
  }
}

inline std::int64_t read_i64_le(const std::byte* p) {
  std::uint64_t u = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&u, p, sizeof u);
  } else {
    for (int i = 0; i < 8; ++i) u |= std::uint64_t(std::to_integer<std::uint8_t>(p[i])) << (8 * i);
  }
  return static_cast<std::int64_t>(u);
}

template <typename U>
void append_le(Bytes& out, U v) {
  static_assert(std::is_unsigned_v<U>);
  if constexpr (std::endian::native == std::endian::little) {
    const std::size_t s = out.size();
    out.resize(s + sizeof(U));
    std::memcpy(out.data() + s, &v, sizeof(U));
  } else {
    for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(std::byte(v >> (8 * i)));
  }
}

template <typename U>
Codec<U> le_uint_codec() {
  static_assert(std::is_unsigned_v<U>);
  Codec<U> c;
  c.encode = [](const U& v) {
    Bytes out;
    out.reserve(sizeof(U));
    append_le(out, v);
    return out;
  };
  c.decode = [](std::span<const std::byte> in) -> std::optional<U> {
    if (in.size() != sizeof(U)) return std::nullopt;
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= U(std::to_integer<std::uint8_t>(in[i])) << (8 * i);
    return v;
  };
  c.encode_into = [](const U& v, Bytes& out) { append_le(out, v); };
  return c;
}

}  // namespace detail

Codec<std::int64_t> int64_codec();
Codec<std::string> string_codec();

// Appends the value's bytes behind a 4-byte little-endian length. The length is
// back-filled, so the element is encoded once, straight into the output.
template <typename T>
void encode_append_lp(const Codec<T>& codec, const T& value, Bytes& out) {
  const std::size_t s = out.size();
  out.resize(s + 4);
  if (codec.encode_into) {
    codec.encode_into(value, out);
  } else {
    Bytes b = codec.encode(value);
    out.insert(out.end(), b.begin(), b.end());
  }
  detail::write_u32_le(out.data() + s, static_cast<std::uint32_t>(out.size() - s - 4));
}

// A 4-byte count, then each element behind its 4-byte length.
template <typename T>
Codec<std::vector<T>> vector_codec(Codec<T> element) {
  Codec<std::vector<T>> c;
  c.encode = [element](const std::vector<T>& v) {
    Bytes out;
    detail::append_u32_le(out, static_cast<std::uint32_t>(v.size()));
    for (const T& e : v) {
      Bytes b = element.encode(e);
      detail::append_u32_le(out, static_cast<std::uint32_t>(b.size()));
      out.insert(out.end(), b.begin(), b.end());
    }
    return out;
  };
  c.encode_into = [element](const std::vector<T>& v, Bytes& out) {
    detail::append_u32_le(out, static_cast<std::uint32_t>(v.size()));
    for (const T& e : v) encode_append_lp(element, e, out);
  };
  c.decode = [element](std::span<const std::byte> in) -> std::optional<std::vector<T>> {
    const std::size_t size = in.size();
    if (size < 4) return std::nullopt;
    const std::uint32_t count = detail::read_u32_le(in.data());
    std::vector<T> out;
    if (count == 0) return out;
    // Never reserve more than the remaining bytes could frame.
    out.reserve(std::min<std::size_t>(count, (size - 4) / 4));
    std::size_t p = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (p + 4 > size) return std::nullopt;
      const std::size_t len = detail::read_u32_le(in.data() + p);
      p += 4;
      if (len > size - p) return std::nullopt;
      auto e = element.decode(in.subspan(p, len));
      if (!e) return std::nullopt;
      out.push_back(std::move(*e));
      p += len;
    }
    return out;
  };
  return c;
}

extern template Codec<std::vector<std::int64_t>> vector_codec(Codec<std::int64_t>);
extern template Codec<std::vector<std::string>> vector_codec(Codec<std::string>);

}  // namespace rivul
