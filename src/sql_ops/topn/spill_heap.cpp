/*
 * Converts sort keys to bytes and back for the blocks of SpillHeap, and computes what a key in
 * memory is charged. A key is written when the buffer is flushed and decoded as a run is read; a
 * merge copies the encoded form unchanged. Encoder and decoder share the tags below and must
 * change together.
 */
#include "sql_ops/topn/spill_heap.h"

#include <cstring>
#include <string>
#include <string_view>

namespace rivul::sql::spill_heap_detail {

namespace {

using config::JsonValue;

enum Tag : std::uint8_t { kNull = 0, kFalse = 1, kTrue = 2, kInt = 3, kDouble = 4, kString = 5, kOther = 6 };

void append_u64(Bytes& out, std::uint64_t v) {
  // Lowest byte first: 258 is written as 2, 1 and six zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(std::byte(v >> (8 * i)));
}

void append_text(Bytes& out, std::string_view text) {
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(text.size()));
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

}  // namespace

// Appends without clearing `out`, and writes no cell count, since each tag tells how far its cell
// reaches. The key (null, 5, "ab") takes 1 + 9 + 7 = 17 bytes.
void encode_key(const Key& key, Bytes& out) {
  for (const JsonValue& cell : key) {
    if (cell.is<std::monostate>()) {
      out.push_back(std::byte{kNull});
    } else if (const auto* b = std::get_if<bool>(&cell.value)) {
      out.push_back(std::byte{*b ? kTrue : kFalse});
    } else if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
      out.push_back(std::byte{kInt});
      append_u64(out, static_cast<std::uint64_t>(*i));
    } else if (const auto* d = std::get_if<double>(&cell.value)) {
      out.push_back(std::byte{kDouble});
      std::uint64_t bits = 0;
      // Copies the bit pattern, so NaN and negative zero come back as they were.
      std::memcpy(&bits, d, sizeof bits);
      append_u64(out, bits);
    } else if (const auto* s = std::get_if<std::string>(&cell.value)) {
      out.push_back(std::byte{kString});
      append_text(out, *s);
    } else {
      out.push_back(std::byte{kOther});
      std::string text;
      cell.serialize_lossless_into(text);
      append_text(out, text);
    }
  }
}

std::optional<Key> decode_key(std::span<const std::byte> in) {
  Key key;
  std::size_t at = 0;
  const auto u64 = [&]() -> std::optional<std::uint64_t> {
    // `at` never passes the end, so the subtraction cannot wrap; comparing the remainder also
    // avoids adding an unchecked length to `at`.
    if (in.size() - at < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(std::to_integer<std::uint8_t>(in[at + i])) << (8 * i);
    at += 8;
    return v;
  };
  const auto text = [&]() -> std::optional<std::string_view> {
    if (in.size() - at < 4) return std::nullopt;
    const std::uint32_t length = rivul::detail::read_u32_le(in.data() + at);
    at += 4;
    if (in.size() - at < length) return std::nullopt;
    const std::string_view out(reinterpret_cast<const char*>(in.data() + at), length);
    at += length;
    return out;
  };
  // Runs to the end of the input, so the span must hold exactly one key; empty input gives a key
  // without cells, not a failure.
  while (at < in.size()) {
    const auto tag = std::to_integer<std::uint8_t>(in[at++]);
    switch (tag) {
      case kNull: key.emplace_back(); break;
      case kFalse: key.emplace_back(false); break;
      case kTrue: key.emplace_back(true); break;
      case kInt: {
        const auto v = u64();
        if (!v) return std::nullopt;
        key.emplace_back(static_cast<std::int64_t>(*v));
        break;
      }
      case kDouble: {
        const auto v = u64();
        if (!v) return std::nullopt;
        double d = 0;
        std::memcpy(&d, &*v, sizeof d);
        key.emplace_back(d);
        break;
      }
      case kString: {
        const auto s = text();
        if (!s) return std::nullopt;
        // The view points into the input, so the cell takes a copy that outlives the block.
        key.emplace_back(std::string(*s));
        break;
      }
      case kOther: {
        const auto s = text();
        if (!s) return std::nullopt;
        auto value = config::parse_lossless(*s);
        if (!value) return std::nullopt;
        key.push_back(std::move(*value));
        break;
      }
      // The length of a cell with an unknown tag cannot be known, so nothing after it could be
      // read.
      default: return std::nullopt;
    }
  }
  return key;
}

std::uint64_t key_bytes(const Key& key) {
  // Counts capacity, not size, because unused slots occupy memory too. The loop then adds only
  // what each cell holds beyond its own object, which is already counted here.
  std::uint64_t n = sizeof(Key) + key.capacity() * sizeof(JsonValue);
  for (const JsonValue& cell : key) n += cell.retained_bytes() - sizeof(JsonValue);
  return n;
}

}  // namespace rivul::sql::spill_heap_detail
