/*
 * Builds the codecs for signed 64-bit integers and strings, and instantiates the vector codecs
 * over both. Integers go through the unsigned little-endian codec; strings are their raw bytes
 * with no length or terminator, so whoever joins several must frame them.
 */
#include "core/codec.h"

namespace rivul {

Codec<std::int64_t> int64_codec() {
  // Each member keeps its own copy of the unsigned codec and converts the bit pattern.
  Codec<std::int64_t> c;
  c.encode = [u = detail::le_uint_codec<std::uint64_t>()](const std::int64_t& v) {
    return u.encode(static_cast<std::uint64_t>(v));
  };
  c.decode = [u = detail::le_uint_codec<std::uint64_t>()](
                 std::span<const std::byte> in) -> std::optional<std::int64_t> {
    auto v = u.decode(in);
    if (!v) return std::nullopt;
    // The casts keep the bit pattern, so -1 travels as eight 0xFF bytes and comes back as -1.
    return static_cast<std::int64_t>(*v);
  };
  c.encode_into = [u = detail::le_uint_codec<std::uint64_t>()](const std::int64_t& v, Bytes& out) {
    const auto bits = static_cast<std::uint64_t>(v);
    if (u.encode_into) {
      u.encode_into(bits, out);
    } else {
      Bytes b = u.encode(bits);
      out.insert(out.end(), b.begin(), b.end());
    }
  };
  return c;
}

Codec<std::string> string_codec() {
  Codec<std::string> c;
  c.encode = [](const std::string& s) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    return Bytes(p, p + s.size());
  };
  c.decode = [](std::span<const std::byte> in) -> std::optional<std::string> {
    // An empty span may have a null data pointer, so it is not used here.
    if (in.empty()) return std::string();
    return std::string(reinterpret_cast<const char*>(in.data()), in.size());
  };
  c.encode_into = [](const std::string& s, Bytes& out) {
    const auto* p = reinterpret_cast<const std::byte*>(s.data());
    out.insert(out.end(), p, p + s.size());
  };
  return c;
}

// These definitions satisfy the extern template declarations in the header; the two lists must
// stay in step.
template Codec<std::vector<std::int64_t>> vector_codec(Codec<std::int64_t>);
template Codec<std::vector<std::string>> vector_codec(Codec<std::string>);

}  // namespace rivul
