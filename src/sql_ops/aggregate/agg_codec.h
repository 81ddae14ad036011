#pragma once

// The one byte form of an aggregate state, embedded by the operators' state
// codecs (usually as a count followed by that many states). It has no
// version or length of its own: twenty fields in a fixed order, integers
// little-endian, cells as a 32-bit length and their kind-preserving compact
// JSON text. Decoding never trusts a length or a count: every read is
// bounded by the input, and a failed read clears the reader's ok flag.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "json/json.h"
#include "sql_ops/aggregate/agg_state.h"

namespace rivul::sql::agg_codec_detail {

// Reads from caller's bytes in place. A read that would pass the end clears
// ok and yields zero (an empty text, a null cell) without moving; once ok is
// false every read yields that.
struct Reader {
  const std::byte* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  bool ok = true;

  Reader() = default;
  explicit Reader(std::span<const std::byte> bytes) : data(bytes.data()), size(bytes.size()) {}

  std::size_t remaining() const noexcept { return ok ? size - pos : 0; }
  // Inline: a stored state is read per row when it lives in a backend that
  // reads asynchronously.
  std::uint8_t u8() {
    if (!ok || size - pos < 1) return fail<std::uint8_t>();
    return std::to_integer<std::uint8_t>(data[pos++]);
  }
  std::uint32_t u32() {
    if (!ok || size - pos < 4) return fail<std::uint32_t>();
    const std::uint32_t v = rivul::detail::read_u32_le(data + pos);
    pos += 4;
    return v;
  }
  std::int64_t i64() {
    if (!ok || size - pos < 8) return fail<std::int64_t>();
    const std::int64_t v = rivul::detail::read_i64_le(data + pos);
    pos += 8;
    return v;
  }
  double f64() { return std::bit_cast<double>(i64()); }  // the exact bit pattern
  // A 32-bit length and that many bytes.
  std::string text() { return std::string(text_view()); }
  // The same, viewing the reader's bytes.
  std::string_view text_view() {
    const std::uint32_t n = u32();
    if (!ok || size - pos < n) return fail<std::string_view>();
    const std::string_view out(reinterpret_cast<const char*>(data + pos), n);
    pos += n;
    return out;
  }
  // A cell: text that does not parse clears ok and gives null.
  config::JsonValue json();
  // Clears ok unless `count` elements of at least `min_bytes` each can still
  // follow: a count the input cannot hold stops the read at once.
  bool can_hold(std::uint64_t count, std::size_t min_bytes);

 private:
  template <typename T>
  T fail() {
    ok = false;
    return T{};
  }
};

// The cell of a text that is null or a plain integer of up to 18 digits, as
// the parser reads it; nothing for any other text.
std::optional<config::JsonValue> plain_cell(std::string_view text);

// Appends the cell as a 32-bit length and its kind-preserving compact text.
void put_json(Bytes& out, const config::JsonValue& cell);
// Appends the twenty fields of the state.
void encode_agg_state(Bytes& out, const AggState& state);
// The same, field by field through the writers of each kind, for every
// state. encode_agg_state writes the common states (no extras but an exact
// whole sum within 64 bits, extremes null or integers) sized at once and in
// place, to the same bytes.
void encode_agg_state_general(Bytes& out, const AggState& state);
// Reads one state from the reader's position; it has extras when a field
// kept in them differs from a fresh state's, or holds an exact sum. Callers check the reader's ok and discard what was read when it
// is false.
AggState decode_agg_state(Reader& reader);
// The same into `state`, reset first, keeping the room its extras hold.
void decode_agg_state_into(Reader& reader, AggState& state);

}  // namespace rivul::sql::agg_codec_detail
