#pragma once

// The one byte form of an aggregate state, embedded by the operators' state
// codecs (usually as a count followed by that many states). It has no
// version or length of its own: twenty fields in a fixed order, integers
// little-endian, cells as a 32-bit length and their kind-preserving compact
// JSON text. Decoding never trusts a length or a count: every read is
// bounded by the input, and a failed read clears the reader's ok flag.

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
  std::uint8_t u8();
  std::uint32_t u32();
  std::int64_t i64();
  double f64();  // the exact bit pattern
  // A 32-bit length and that many bytes.
  std::string text();
  // The same, viewing the reader's bytes.
  std::string_view text_view();
  // A cell: text that does not parse clears ok and gives null.
  config::JsonValue json();
  // Clears ok unless `count` elements of at least `min_bytes` each can still
  // follow: a count the input cannot hold stops the read at once.
  bool can_hold(std::uint64_t count, std::size_t min_bytes);
};

// The cell of a text that is null or a plain integer of up to 18 digits, as
// the parser reads it; nothing for any other text.
std::optional<config::JsonValue> plain_cell(std::string_view text);

// Appends the cell as a 32-bit length and its kind-preserving compact text.
void put_json(Bytes& out, const config::JsonValue& cell);
// Appends the twenty fields of the state.
void encode_agg_state(Bytes& out, const AggState& state);
// Reads one state from the reader's position; it has extras when a field
// kept in them differs from a fresh state's, or holds an exact sum. Callers check the reader's ok and discard what was read when it
// is false.
AggState decode_agg_state(Reader& reader);
// The same into `state`, reset first, keeping the room its extras hold.
void decode_agg_state_into(Reader& reader, AggState& state);

}  // namespace rivul::sql::agg_codec_detail
