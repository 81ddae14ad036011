#pragma once

// The keyed interval join: an operator of two inputs, on the two-input stage,
// that pairs each left record with the right records of the same key whose
// event time lies within fixed bounds around its own. Records of both sides
// wait in per-key buffers until the combined watermark shows that nothing
// later can meet them. Built by Dag::interval_join; definitions in
// runtime/interval_join_impl.h.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/codec.h"
#include "runtime/interval_buffers.h"

namespace rivul::detail {

// The stored form of one entry: ts (8 bytes), matched (1), the value's length
// n (4) and its n bytes from `value`, integers little-endian. Anything else
// decodes to nothing.
template <typename V>
Codec<IntervalJoinEntry<V>> interval_join_entry_codec(Codec<V> value) {
  Codec<IntervalJoinEntry<V>> c;
  c.encode = [value](const IntervalJoinEntry<V>& e) {
    Bytes v = value.encode(e.value);
    Bytes out;
    out.reserve(13 + v.size());
    append_le(out, static_cast<std::uint64_t>(e.ts));
    out.push_back(std::byte{e.matched ? std::uint8_t{1} : std::uint8_t{0}});
    append_u32_le(out, static_cast<std::uint32_t>(v.size()));
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  c.decode = [value](std::span<const std::byte> in) -> std::optional<IntervalJoinEntry<V>> {
    if (in.size() <= 12) return std::nullopt;
    const std::uint32_t n = read_u32_le(in.data() + 9);
    if (in.size() - 13 != n) return std::nullopt;
    auto v = value.decode(in.subspan(13, n));
    if (!v) return std::nullopt;
    std::uint64_t ts = 0;
    for (int i = 0; i < 8; ++i) ts |= std::uint64_t(std::to_integer<std::uint8_t>(in[i])) << (8 * i);
    return IntervalJoinEntry<V>{static_cast<std::int64_t>(ts), std::move(*v), in[8] != std::byte{0}};
  };
  return c;
}

}  // namespace rivul::detail
