#include "sql_ops/aggregate/agg_codec.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "json/decimal.h"

namespace rivul::sql::agg_codec_detail {

using config::JsonValue;

namespace {

void put_u8(Bytes& out, bool v) { out.push_back(std::byte(v ? 1 : 0)); }

void put_i64(Bytes& out, std::int64_t v) { rivul::detail::append_le(out, static_cast<std::uint64_t>(v)); }

void put_f64(Bytes& out, double v) { rivul::detail::append_le(out, std::bit_cast<std::uint64_t>(v)); }

void put_text(Bytes& out, std::string_view text) {
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(text.size()));
  const auto* p = reinterpret_cast<const std::byte*>(text.data());
  out.insert(out.end(), p, p + text.size());
}

// Most stored extremes are null or plain integers, and a state is decoded
// per row when it lives in a backend that reads asynchronously.
// The value of a plain integer text of up to 18 digits, as the parser reads
// it (no leading zero, no "-0"); nothing for any other text.
std::optional<std::int64_t> plain_int(std::string_view text) {
  const bool negative = !text.empty() && text[0] == '-';
  const std::string_view digits = text.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18 || (digits[0] == '0' && (digits.size() > 1 || negative))) {
    return std::nullopt;
  }
  std::int64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Room for the short texts below: a tag, a sign and 19 digits.
using ShortText = char[24];

// The text of a null or integer cell, most stored extremes, written without
// the JSON writer: its length, 0 for any other cell.
std::size_t short_cell_text(const JsonValue& cell, ShortText& text) {
  if (cell.kind() == JsonValue::null_kind) {
    std::memcpy(text, "null", 4);
    return 4;
  }
  if (const auto* v = std::get_if<std::int64_t>(&cell.value)) {
    return static_cast<std::size_t>(std::to_chars(text, text + sizeof text, *v).ptr - text);
  }
  return 0;
}

// The stored text of an exact sum, the decimal cell's text, for a whole
// number within int64, written without the decimal's own formatting: its
// length, 0 for any other sum.
std::size_t short_dec_text(const config::Decimal& d, ShortText& text) {
  if (d.scale != 0) return 0;
  const std::int64_t high = d.value.high_bits();
  const auto low = static_cast<std::int64_t>(d.value.low_bits());
  if (!((high == 0 && low >= 0) || (high == -1 && low < 0))) return 0;
  text[0] = config::kDecimalTag;
  return static_cast<std::size_t>(std::to_chars(text + 1, text + sizeof text, low).ptr - text);
}

void put_dec_sum(Bytes& out, const config::Decimal& d) {
  ShortText text;
  if (const std::size_t n = short_dec_text(d, text)) {
    put_text(out, std::string_view(text, n));
    return;
  }
  put_text(out, config::make_dec_value(d).get<std::string>());
}

// Copies the whole of the short text, n of whose bytes count: a copy of a
// fixed length takes no call. The buffer must have room for it.
std::byte* write_short_text(std::byte* p, const ShortText& text, std::size_t n) {
  rivul::detail::write_u32_le(p, static_cast<std::uint32_t>(n));
  std::memcpy(p + 4, text, sizeof text);
  return p + 4 + n;
}

// The common state's bytes, the general writer's, sized once and written in
// place; false, appending nothing, for any other state. A state is written
// per row when it lives in a backend that reads asynchronously.
bool put_common_state(Bytes& out, const AggState& s) {
  const AggStateExtras& x = s.extras_read();
  if (!x.value_keys.empty() || !x.int_keys.empty() || !x.json_values.empty() || !x.percentile_values.empty() || !x.array_values.empty() ||
      x.udaf_acc.kind() != JsonValue::null_kind) {
    return false;
  }
  ShortText min{}, max{}, dec{};
  const std::size_t min_n = short_cell_text(s.min, min);
  const std::size_t max_n = short_cell_text(s.max, max);
  const std::size_t dec_n = short_dec_text(x.dec_sum, dec);
  if (min_n == 0 || max_n == 0 || dec_n == 0) return false;
  // sum, sum_sq, count; min, max; has_minmax; two empty counts; dec_sum;
  // three flags; two empty counts; the null accumulator; its flag.
  const std::size_t size = 24 + (4 + min_n) + (4 + max_n) + 1 + 8 + (4 + dec_n) + 3 + 8 + 8 + 1;
  const std::size_t at = out.size();
  // With room for a whole short text behind the last one, cut off after.
  out.resize(at + size + sizeof(ShortText));
  std::byte* p = out.data() + at;
  rivul::detail::write_i64_le(p, std::bit_cast<std::int64_t>(s.sum));
  rivul::detail::write_i64_le(p + 8, std::bit_cast<std::int64_t>(s.sum_sq));
  rivul::detail::write_i64_le(p + 16, s.count);
  p = write_short_text(p + 24, min, min_n);
  p = write_short_text(p, max, max_n);
  *p++ = std::byte(s.has_minmax ? 1 : 0);
  rivul::detail::write_u32_le(p, 0);
  rivul::detail::write_u32_le(p + 4, 0);
  p = write_short_text(p + 8, dec, dec_n);
  p[0] = std::byte(s.has_dec_sum ? 1 : 0);
  p[1] = std::byte(s.saw_decimal ? 1 : 0);
  p[2] = std::byte(s.dec_sum_exact ? 1 : 0);
  rivul::detail::write_u32_le(p + 3, 0);
  rivul::detail::write_u32_le(p + 7, 0);
  rivul::detail::write_u32_le(p + 11, 4);
  std::memcpy(p + 15, "null", 4);
  p[19] = std::byte(s.udaf_initialised ? 1 : 0);
  out.resize(at + size);
  return true;
}

// An exact sum read back from its text; a plain integer without the
// decimal parser.
std::optional<config::Decimal> read_dec_sum(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == config::kDecimalTag) digits.remove_prefix(1);
  if (auto v = plain_int(digits)) return config::Decimal{columnar::Decimal128(*v), 0};
  return config::dec_parse(text);
}

// A cell text the common state holds (null or a plain integer) set into
// `cell` in place; false, leaving it, for any other text.
bool set_short_cell(std::string_view text, JsonValue& cell) {
  if (text == "null") {
    if (cell.kind() != JsonValue::null_kind) cell.value = std::monostate{};
    return true;
  }
  const std::optional<std::int64_t> v = plain_int(text);
  if (!v) return false;
  if (auto* held = std::get_if<std::int64_t>(&cell.value)) {
    *held = *v;
  } else {
    cell.value = *v;
  }
  return true;
}

// Reads the bytes put_common_state writes, as the general reader reads
// them, without making a cell or a decimal of each field; false, changing
// neither the reader nor the state, for any other bytes (the general reader
// reads them). A stored state is read per row when it lives in a backend
// that reads asynchronously.
bool read_common_state(Reader& r, AggState& s) {
  if (!r.ok) return false;
  const std::byte* p = r.data + r.pos;
  const std::byte* const end = r.data + r.size;
  const auto text = [&](std::string_view& out) {
    if (end - p < 4) return false;
    const std::uint32_t n = rivul::detail::read_u32_le(p);
    if (static_cast<std::size_t>(end - p - 4) < n) return false;
    out = std::string_view(reinterpret_cast<const char*>(p + 4), n);
    p += 4 + n;
    return true;
  };
  if (end - p < 24) return false;
  const std::byte* const fixed = p;
  p += 24;
  std::string_view min, max, dec, udaf;
  if (!text(min) || !text(max) || end - p < 9) return false;
  const std::byte has_minmax = p[0];
  if (rivul::detail::read_u32_le(p + 1) != 0 || rivul::detail::read_u32_le(p + 5) != 0) return false;
  p += 9;
  if (!text(dec) || end - p < 11) return false;
  const std::byte* const flags = p;
  if (rivul::detail::read_u32_le(p + 3) != 0 || rivul::detail::read_u32_le(p + 7) != 0) return false;
  p += 11;
  if (!text(udaf) || udaf != "null" || end - p < 1) return false;
  const std::byte udaf_initialised = *p++;
  std::string_view dec_digits = dec;
  if (!dec_digits.empty() && dec_digits.front() == config::kDecimalTag) dec_digits.remove_prefix(1);
  const std::optional<std::int64_t> dec_value = plain_int(dec_digits);
  if (!dec_value) return false;
  // Checked before the state changes: a text of another kind leaves it.
  const auto plain_extreme = [](std::string_view t) { return t == "null" || plain_int(t).has_value(); };
  if (!plain_extreme(min) || !plain_extreme(max)) return false;
  s.sum = std::bit_cast<double>(rivul::detail::read_i64_le(fixed));
  s.sum_sq = std::bit_cast<double>(rivul::detail::read_i64_le(fixed + 8));
  s.count = rivul::detail::read_i64_le(fixed + 16);
  set_short_cell(min, s.min);
  set_short_cell(max, s.max);
  s.has_minmax = has_minmax != std::byte{0};
  s.has_dec_sum = flags[0] != std::byte{0};
  s.saw_decimal = flags[1] != std::byte{0};
  s.dec_sum_exact = flags[2] != std::byte{0};
  s.udaf_initialised = udaf_initialised != std::byte{0};
  const config::Decimal dec_sum{columnar::Decimal128(*dec_value), 0};
  if (AggStateExtras* x = s.held_extras()) {
    // As a reset leaves them, but for the exact sum.
    x->value_keys.clear();
    x->int_keys.clear();
    x->int_keys_split = false;
    x->json_values.clear();
    x->percentile_values.clear();
    x->array_values.clear();
    if (x->udaf_acc.kind() != JsonValue::null_kind) x->udaf_acc = JsonValue();
    x->dec_sum = dec_sum;
  } else if (s.has_dec_sum || dec_sum != config::Decimal{}) {
    s.extras().dec_sum = dec_sum;
  }
  r.pos = static_cast<std::size_t>(p - r.data);
  return true;
}

// Smallest encoded entry of each counted section.
constexpr std::size_t kKeyEntryBytes = 8;     // text length and count
constexpr std::size_t kValueEntryBytes = 8;   // cell length and count
constexpr std::size_t kPercentileBytes = 8;
constexpr std::size_t kCellBytes = 4;

}  // namespace

std::optional<JsonValue> plain_cell(std::string_view text) {
  if (text == "null") return JsonValue();
  if (auto v = plain_int(text)) return JsonValue(*v);
  return std::nullopt;
}

bool Reader::can_hold(std::uint64_t count, std::size_t min_bytes) {
  if (ok && count <= remaining() / min_bytes) return true;
  ok = false;
  return false;
}

JsonValue Reader::json() {
  const std::uint32_t n = u32();
  if (!ok || size - pos < n) {
    ok = false;
    return {};
  }
  const std::string_view text(reinterpret_cast<const char*>(data + pos), n);
  pos += n;
  if (auto cell = plain_cell(text)) return std::move(*cell);
  try {
    return config::parse(text);
  } catch (const config::ParseError&) {
    ok = false;
    return {};
  }
}

void put_json(Bytes& out, const JsonValue& cell) {
  ShortText short_text;
  if (const std::size_t n = short_cell_text(cell, short_text)) {
    put_text(out, std::string_view(short_text, n));
    return;
  }
  thread_local std::string text;
  text.clear();
  cell.serialize_kind_preserving_into(text);
  put_text(out, text);
}

void encode_agg_state(Bytes& out, const AggState& state) {
  if (!put_common_state(out, state)) encode_agg_state_general(out, state);
}

void encode_agg_state_general(Bytes& out, const AggState& state) {
  const AggStateExtras& x = state.extras_read();
  put_f64(out, state.sum);
  put_f64(out, state.sum_sq);
  put_i64(out, state.count);
  put_json(out, state.min);
  put_json(out, state.max);
  put_u8(out, state.has_minmax);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(value_key_count(x)));
  for_each_value_key(x, [&](std::string_view key, std::int32_t count) {
    put_text(out, key);
    rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(count));
  });
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(x.json_values.size()));
  for (const auto& [value, count] : x.json_values) {
    put_json(out, value);
    rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(count));
  }
  put_dec_sum(out, x.dec_sum);
  put_u8(out, state.has_dec_sum);
  put_u8(out, state.saw_decimal);
  put_u8(out, state.dec_sum_exact);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(x.percentile_values.size()));
  for (double v : x.percentile_values) put_f64(out, v);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(x.array_values.size()));
  for (const JsonValue& v : x.array_values) put_json(out, v);
  put_json(out, x.udaf_acc);
  put_u8(out, state.udaf_initialised);
}

AggState decode_agg_state(Reader& r) {
  AggState s;
  decode_agg_state_into(r, s);
  return s;
}

void decode_agg_state_into(Reader& r, AggState& s) {
  if (read_common_state(r, s)) return;
  s.reset();
  s.sum = r.f64();
  s.sum_sq = r.f64();
  s.count = r.i64();
  s.min = r.json();
  s.max = r.json();
  s.has_minmax = r.u8() != 0;
  const std::uint32_t keys = r.u32();
  if (r.can_hold(keys, kKeyEntryBytes)) {
    for (std::uint32_t i = 0; i < keys && r.ok; ++i) {
      std::string key = r.text();
      const auto count = static_cast<std::int32_t>(r.u32());
      s.extras().value_keys.insert_or_assign(std::move(key), count);
    }
  }
  const std::uint32_t values = r.u32();
  if (r.can_hold(values, kValueEntryBytes)) {
    for (std::uint32_t i = 0; i < values && r.ok; ++i) {
      JsonValue value = r.json();
      const auto count = static_cast<std::int32_t>(r.u32());
      s.extras().json_values.insert_or_assign(std::move(value), count);
    }
  }
  // The extras are made only for what differs from a fresh state's, or for
  // an exact sum, which is folded into them in place.
  const std::string_view dec_text = r.text_view();
  std::optional<config::Decimal> dec_sum;
  if (!dec_text.empty()) {
    dec_sum = read_dec_sum(dec_text);
    if (!dec_sum) r.ok = false;
  }
  s.has_dec_sum = r.u8() != 0;
  if (s.has_dec_sum || (dec_sum && *dec_sum != config::Decimal{})) s.extras().dec_sum = dec_sum.value_or(config::Decimal{});
  s.saw_decimal = r.u8() != 0;
  s.dec_sum_exact = r.u8() != 0;
  const std::uint32_t percentiles = r.u32();
  if (r.can_hold(percentiles, kPercentileBytes)) {
    for (std::uint32_t i = 0; i < percentiles && r.ok; ++i) s.extras().percentile_values.push_back(r.f64());
  }
  const std::uint32_t arrays = r.u32();
  if (r.can_hold(arrays, kCellBytes)) {
    for (std::uint32_t i = 0; i < arrays && r.ok; ++i) s.extras().array_values.push_back(r.json());
  }
  JsonValue udaf_acc = r.json();
  if (udaf_acc.kind() != JsonValue::null_kind) s.extras().udaf_acc = std::move(udaf_acc);
  s.udaf_initialised = r.u8() != 0;
}

}  // namespace rivul::sql::agg_codec_detail
