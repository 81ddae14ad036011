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

// The stored text of an exact sum: the decimal cell's text. A whole number
// within int64 is written without the decimal's own formatting.
void put_dec_sum(Bytes& out, const config::Decimal& d) {
  if (d.scale == 0) {
    const std::int64_t high = d.value.high_bits();
    const auto low = static_cast<std::int64_t>(d.value.low_bits());
    if ((high == 0 && low >= 0) || (high == -1 && low < 0)) {
      char text[24];
      text[0] = config::kDecimalTag;
      const auto end = std::to_chars(text + 1, text + sizeof text, low).ptr;
      put_text(out, std::string_view(text, static_cast<std::size_t>(end - text)));
      return;
    }
  }
  put_text(out, config::make_dec_value(d).get<std::string>());
}

// An exact sum read back from its text; a plain integer without the
// decimal parser.
std::optional<config::Decimal> read_dec_sum(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == config::kDecimalTag) digits.remove_prefix(1);
  if (auto v = plain_int(digits)) return config::Decimal{columnar::Decimal128(*v), 0};
  return config::dec_parse(text);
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

std::uint8_t Reader::u8() {
  if (!ok || size - pos < 1) {
    ok = false;
    return 0;
  }
  return std::to_integer<std::uint8_t>(data[pos++]);
}

std::uint32_t Reader::u32() {
  if (!ok || size - pos < 4) {
    ok = false;
    return 0;
  }
  const std::uint32_t v = rivul::detail::read_u32_le(data + pos);
  pos += 4;
  return v;
}

std::int64_t Reader::i64() {
  if (!ok || size - pos < 8) {
    ok = false;
    return 0;
  }
  const std::int64_t v = rivul::detail::read_i64_le(data + pos);
  pos += 8;
  return v;
}

double Reader::f64() { return std::bit_cast<double>(i64()); }

std::string Reader::text() { return std::string(text_view()); }

std::string_view Reader::text_view() {
  const std::uint32_t n = u32();
  if (!ok || size - pos < n) {
    ok = false;
    return {};
  }
  const std::string_view out(reinterpret_cast<const char*>(data + pos), n);
  pos += n;
  return out;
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
  // Null and integer cells, most stored extremes, without the writer.
  if (cell.kind() == JsonValue::null_kind) {
    put_text(out, "null");
    return;
  }
  if (const auto* v = std::get_if<std::int64_t>(&cell.value)) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, *v).ptr;
    put_text(out, std::string_view(digits, static_cast<std::size_t>(end - digits)));
    return;
  }
  thread_local std::string text;
  text.clear();
  cell.serialize_kind_preserving_into(text);
  put_text(out, text);
}

void encode_agg_state(Bytes& out, const AggState& state) {
  const AggStateExtras& x = state.extras_read();
  put_f64(out, state.sum);
  put_f64(out, state.sum_sq);
  put_i64(out, state.count);
  put_json(out, state.min);
  put_json(out, state.max);
  put_u8(out, state.has_minmax);
  rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(x.value_keys.size()));
  for (const auto& [key, count] : x.value_keys) {
    put_text(out, key);
    rivul::detail::append_u32_le(out, static_cast<std::uint32_t>(count));
  }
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
