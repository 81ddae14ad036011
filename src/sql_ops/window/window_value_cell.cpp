#include "sql_ops/window/window_value_cell.h"

#include "sql_ops/aggregate/agg_codec.h"

namespace rivul::sql {

namespace {

void encode_cell_into(const WindowValueCell& cell, Bytes& out) {
  detail::append_le(out, static_cast<std::uint64_t>(cell.window_end));
  detail::append_le(out, cell.agg_index);
  detail::append_u32_le(out, static_cast<std::uint32_t>(cell.key.size()));
  const auto* key = reinterpret_cast<const std::byte*>(cell.key.data());
  out.insert(out.end(), key, key + cell.key.size());
  agg_codec_detail::put_json(out, cell.value);
  detail::append_le(out, static_cast<std::uint64_t>(cell.multiplicity));
}

std::optional<WindowValueCell> decode_cell(std::span<const std::byte> bytes) {
  agg_codec_detail::Reader in(bytes);
  WindowValueCell cell;
  cell.window_end = in.i64();
  cell.agg_index = static_cast<std::uint64_t>(in.i64());
  cell.key = in.text();
  cell.value = in.json();
  cell.multiplicity = in.i64();
  if (!in.ok || cell.multiplicity < 1) return std::nullopt;
  return cell;
}

}  // namespace

Codec<WindowValueCell> window_value_cell_codec() {
  Codec<WindowValueCell> c;
  c.encode = [](const WindowValueCell& cell) {
    Bytes out;
    encode_cell_into(cell, out);
    return out;
  };
  c.decode = decode_cell;
  c.encode_into = encode_cell_into;
  return c;
}

std::uint64_t window_value_cell_retained_bytes(const WindowValueCell& cell) {
  // A key in the string's own buffer costs nothing beyond the object.
  constexpr std::size_t kInline = 15;
  const std::uint64_t key = cell.key.capacity() > kInline ? 80 + cell.key.capacity() + 1 : 103;
  return key + cell.value.retained_bytes() - 32;
}

}  // namespace rivul::sql
