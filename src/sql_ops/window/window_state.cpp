#include "sql_ops/window/window_state.h"

#include <algorithm>
#include <exception>

#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "sql_ops/aggregate/agg_codec.h"

namespace rivul::sql {

namespace {

// end, start, key text length and state count.
constexpr std::size_t kFixedWindowBytes = 8 + 8 + 4 + 4;
// The fewest bytes a state takes in its byte form: a bound for the count
// check only, so any small positive number is sound.
constexpr std::size_t kMinStateBytes = 1;

void encode_window_map_into(const WindowMap& windows, Bytes& out) {
  detail::append_u32_le(out, static_cast<std::uint32_t>(windows.size()));
  for (const auto& [end, bucket] : windows) {
    detail::append_le(out, static_cast<std::uint64_t>(end));
    detail::append_le(out, static_cast<std::uint64_t>(bucket.start));
    agg_codec_detail::put_json(out, config::JsonValue(to_json_object(bucket.key_values)));
    detail::append_u32_le(out, static_cast<std::uint32_t>(bucket.states.size()));
    for (const AggState& state : bucket.states) agg_codec_detail::encode_agg_state(out, state);
  }
}

std::optional<WindowMap> decode_window_map(std::span<const std::byte> bytes) {
  agg_codec_detail::Reader in(bytes);
  const std::uint32_t count = in.u32();
  if (!in.ok || !in.can_hold(count, kFixedWindowBytes)) return std::nullopt;
  WindowMap windows;
  windows.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int64_t end = in.i64();
    WindowBucket bucket;
    bucket.start = in.i64();
    const std::string keys = in.text();
    if (!in.ok) return std::nullopt;
    try {
      config::JsonValue parsed = config::parse(keys);
      if (auto* object = std::get_if<config::JsonValue::Object>(&parsed.value)) {
        bucket.key_values = row_columns_from_json(std::move(*object));
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
    const std::uint32_t states = in.u32();
    if (!in.ok || !in.can_hold(states, kMinStateBytes)) return std::nullopt;
    bucket.states.reserve(states);
    for (std::uint32_t s = 0; s < states; ++s) {
      bucket.states.push_back(agg_codec_detail::decode_agg_state(in));
      if (!in.ok) return std::nullopt;
    }
    windows.emplace_back(end, std::move(bucket));
  }
  // In end order, the first of equal ends kept.
  std::stable_sort(windows.begin(), windows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto same_end = [](const auto& a, const auto& b) { return a.first == b.first; };
  windows.erase(std::unique(windows.begin(), windows.end(), same_end), windows.end());
  return windows;
}

}  // namespace

Codec<WindowMap> window_map_codec() {
  Codec<WindowMap> c;
  c.encode = [](const WindowMap& windows) {
    Bytes out;
    encode_window_map_into(windows, out);
    return out;
  };
  c.decode = decode_window_map;
  c.encode_into = encode_window_map_into;
  return c;
}

std::uint64_t window_map_retained_bytes(const WindowMap& windows) {
  std::uint64_t total = 24;
  for (const auto& [end, bucket] : windows) {
    std::uint64_t keys = 24 + 40 * std::uint64_t(bucket.key_values.capacity());
    for (const auto& [name, cell] : bucket.key_values) keys += cell.retained_bytes() - 32;
    std::uint64_t states = 32 + 104 * std::uint64_t(bucket.states.capacity());
    for (const AggState& state : bucket.states) states += agg_state_retained_bytes(state) - 104;
    total += 40 + keys + states;
  }
  return total;
}

}  // namespace rivul::sql
