/*
 * Turns a partition's state into bytes and back, and keeps row_bytes, an estimate of the memory
 * its rows take. Encoder and decoder must walk the fields in the same order, since nothing in the
 * bytes names them. Each method that adds or removes a row adjusts row_bytes by a fixed extra for
 * its container, and recount_row_bytes must use the same extras. decode fills the containers
 * directly and recounts once at the end.
 */
#include "sql_ops/over/over_part_state.h"

#include <algorithm>
#include <string_view>

#include "sql/rows/row_json_codec.h"
#include "sql_ops/aggregate/agg_codec.h"

namespace rivul::sql {

namespace {

namespace codec = agg_codec_detail;

std::uint64_t less_or_zero(std::uint64_t n, std::uint64_t minus) { return n > minus ? n - minus : 0; }

const Codec<Row>& row_codec() {
  static const Codec<Row> codec = row_json_codec();
  return codec;
}

// The length is known only after encoding, so four bytes are set aside and filled in last: a
// 10-byte text starting at offset 100 ends at 114, and 114 - 100 - 4 gives 10. The pointer is
// taken after encoding, which may reallocate the buffer.
void put_row(Bytes& out, const Row& row) {
  const std::size_t at = out.size();
  out.resize(at + 4);
  row_codec().encode_into(row, out);
  rivul::detail::write_u32_le(out.data() + at, static_cast<std::uint32_t>(out.size() - at - 4));
}

// A row from its text; nothing when the text is cut short or no object.
std::optional<Row> read_row(codec::Reader& r) {
  const std::uint32_t n = r.u32();
  if (!r.ok || r.remaining() < n) {
    r.ok = false;
    return std::nullopt;
  }
  auto row = row_codec().decode(std::span<const std::byte>(r.data + r.pos, n));
  r.pos += n;
  if (!row) r.ok = false;
  return row;
}

void encode_into(const OverPartState& s, Bytes& out) {
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(s.aggs.size()));
  for (const AggState& a : s.aggs) codec::encode_agg_state(out, a);
  out.push_back(std::byte{s.first_row ? std::uint8_t{1} : std::uint8_t{0}});
  if (s.first_row) put_row(out, *s.first_row);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(s.history.size()));
  for (const Row& row : s.history) put_row(out, row);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(s.pending.size()));
  s.pending.for_each([&](const OverPendingRows::Key& key, const Row& row) {
    rivul::detail::append_le(out, static_cast<std::uint64_t>(key.first));
    rivul::detail::append_le(out, key.second);
    put_row(out, row);
  });
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(s.frame_rows.size()));
  for (const auto& [time, row] : s.frame_rows) {
    rivul::detail::append_le(out, static_cast<std::uint64_t>(time));
    put_row(out, row);
  }
  rivul::detail::append_le(out, s.next_seq);
}

std::optional<OverPartState> decode(std::span<const std::byte> bytes) {
  codec::Reader r(bytes);
  OverPartState s;
  // A count no input can hold stops the read before anything is reserved:
  // every state and row takes at least 4 bytes.
  const std::uint32_t aggs = r.u32();
  if (!r.can_hold(aggs, 4)) return std::nullopt;
  s.aggs.reserve(aggs);
  for (std::uint32_t i = 0; i < aggs && r.ok; ++i) s.aggs.push_back(codec::decode_agg_state(r));
  if (r.u8() != 0 && r.ok) {
    auto row = read_row(r);
    if (row) s.first_row = std::move(*row);
  }
  const std::uint32_t history = r.u32();
  if (!r.can_hold(history, 4)) return std::nullopt;
  for (std::uint32_t i = 0; i < history && r.ok; ++i) {
    if (auto row = read_row(r)) s.history.push_back(std::move(*row));
  }
  const std::uint32_t pending = r.u32();
  // 20 is the least a pending row takes: 8 bytes of time, 8 of sequence number and 4 of row
  // length. Frame rows below carry no sequence number, hence 12.
  if (!r.can_hold(pending, 20)) return std::nullopt;
  for (std::uint32_t i = 0; i < pending && r.ok; ++i) {
    const std::int64_t time = r.i64();
    const auto seq = static_cast<std::uint64_t>(r.i64());
    if (auto row = read_row(r)) s.pending.insert({time, seq}, std::move(*row));
  }
  const std::uint32_t frames = r.u32();
  if (!r.can_hold(frames, 12)) return std::nullopt;
  for (std::uint32_t i = 0; i < frames && r.ok; ++i) {
    const std::int64_t time = r.i64();
    if (auto row = read_row(r)) s.frame_rows.emplace_back(time, std::move(*row));
  }
  s.next_seq = static_cast<std::uint64_t>(r.i64());
  // Failed reads clear r.ok and end the loops, so this one check keeps a partly read state from
  // being returned.
  if (!r.ok) return std::nullopt;
  s.recount_row_bytes();
  return s;
}

}  // namespace

std::uint64_t over_row_bytes(const Row& row) {
  // Counts slots by capacity, and a cell adds only what it retains beyond 32: capacity 4 with
  // cells of 32 and 50 gives 24 + 160 + 18 = 202. A copy with another capacity can therefore weigh
  // differently.
  std::uint64_t n = 24 + 40 * static_cast<std::uint64_t>(row.capacity());
  for (const auto& [name, cell] : row) n += less_or_zero(cell.retained_bytes(), 32);
  return n;
}

void OverPartState::add_pending(OverPendingRows::Key key, Row row) {
  // Measured before the move takes the row's contents, and added only if the insert reports
  // success.
  const std::uint64_t bytes = over_row_bytes(row) + 48;
  if (pending.insert(key, std::move(row))) row_bytes += bytes;
}

Row OverPartState::take_pending() {
  Row row = pending.pop_front();
  row_bytes -= std::min(row_bytes, over_row_bytes(row) + 48);
  return row;
}

void OverPartState::set_first_row(const Row& row) {
  if (first_row) row_bytes -= std::min(row_bytes, less_or_zero(over_row_bytes(*first_row), 24));
  first_row = row;
  // The stored copy is measured, not the argument, because removal will later measure that copy
  // and the capacities may differ.
  row_bytes += less_or_zero(over_row_bytes(*first_row), 24);
}

void OverPartState::push_history(Row row) {
  row_bytes += over_row_bytes(row) + 16;
  history.push_back(std::move(row));
}

void OverPartState::pop_history() {
  // The front row must be measured before it is popped. The clamp keeps the total from wrapping
  // below zero.
  row_bytes -= std::min(row_bytes, over_row_bytes(history.front()) + 16);
  history.pop_front();
}

void OverPartState::push_frame_row(std::int64_t time, Row row) {
  row_bytes += over_row_bytes(row) + 24;
  frame_rows.emplace_back(time, std::move(row));
}

void OverPartState::pop_frame_row() {
  row_bytes -= std::min(row_bytes, over_row_bytes(frame_rows.front().second) + 24);
  frame_rows.pop_front();
}

void OverPartState::recount_row_bytes() {
  row_bytes = first_row ? less_or_zero(over_row_bytes(*first_row), 24) : 0;
  for (const Row& row : history) row_bytes += over_row_bytes(row) + 16;
  pending.for_each([&](const OverPendingRows::Key&, const Row& row) { row_bytes += over_row_bytes(row) + 48; });
  for (const auto& [time, row] : frame_rows) row_bytes += over_row_bytes(row) + 24;
}

Codec<OverPartState> over_part_state_codec() {
  Codec<OverPartState> c;
  c.encode_into = encode_into;
  c.encode = [](const OverPartState& s) {
    Bytes out;
    encode_into(s, out);
    return out;
  };
  c.decode = decode;
  return c;
}

// States within 104 bytes are covered by their slot, and only the excess is added: capacity 4 with
// states of 104 and 150 gives 416 + 46 = 462.
std::uint64_t over_states_bytes(const std::vector<AggState>& aggs) {
  std::uint64_t n = 104 * static_cast<std::uint64_t>(aggs.capacity());
  for (const AggState& a : aggs) n += less_or_zero(agg_state_retained_bytes(a), 104);
  return n;
}

// Unlike over_states_bytes, this charges each state and the first row in full and ignores spare
// capacity in the vector of states.
std::uint64_t over_meta_bytes(const OverPartState& state) {
  std::uint64_t n = 184;
  for (const AggState& a : state.aggs) n += agg_state_retained_bytes(a);
  if (state.first_row) n += over_row_bytes(*state.first_row);
  return n;
}

}  // namespace rivul::sql
