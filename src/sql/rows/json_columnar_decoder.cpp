// The on-demand decoder: simdjson's on-demand parser tokenizes each line and
// every value goes straight from the line buffer into its column's builder.
// Any line that the row decoder would read into something else than the
// column holds gives the whole batch up.

#include "sql/rows/json_columnar_decoder.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define RIVUL_WIDE_TEXT_SCAN 1
#endif

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/prefetch.h"
#include "json/decimal.h"
#include "json/interned_name.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"
#include "sql/rows/row_text_format.h"

namespace rivul::sql {

namespace od = simdjson::ondemand;

struct JsonColumnarDecoder::Ondemand {
  static constexpr std::size_t kMaxDocument = 4294967295;
  static constexpr std::size_t kPadding = 64;
  static_assert(kPadding >= simdjson::SIMDJSON_PADDING && kPadding <= kLinePadding);

  od::parser parser{kMaxDocument};
  std::vector<char> line;
};

void JsonColumnarDecoder::OndemandDeleter::operator()(Ondemand* ondemand) const { delete ondemand; }

namespace {

constexpr std::int64_t kTwoPow53 = std::int64_t{1} << 53;
// Nesting below a skipped member deeper than this is left to the other decoders.
constexpr int kMaxSkippedDepth = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_structural(char c) { return c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}'; }
bool ends_token(const char* p, const char* end) { return p < end && (is_json_space(*p) || is_structural(*p)); }

template <std::size_t N>
inline bool is_literal(const char* p, const char* end, const char (&word)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i) {
    if (p[i] != word[i]) return false;  // the zero byte after the line never matches
  }
  return ends_token(p + N - 1, end);
}

// The value of an integer token: an optional '-', at most 19 digits without a
// leading zero (unless the single 0), ended by white space or a structural
// character, within the int64 range. The line buffer holds a zero byte after
// the line, which ends every scan.
inline std::optional<std::int64_t> integer_token(const char* p, const char* end) {
  const bool negative = *p == '-';
  p += negative ? 1 : 0;
  const char* digits = p;
  std::uint64_t value = 0;
  // Eight digits at a time while they last (the buffer is padded), then one by one.
  for (std::uint64_t chunk; p - digits < 16; p += 8) {
    std::memcpy(&chunk, p, 8);
    if (((chunk & 0xF0F0F0F0F0F0F0F0) | (((chunk + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) !=
        0x3333333333333333) {
      break;
    }
    chunk = (chunk & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
    chunk = (chunk & 0x00FF00FF00FF00FF) * 6553601 >> 16;
    value = value * 100000000 + ((chunk & 0x0000FFFF0000FFFF) * 42949672960001 >> 32);
  }
  while (is_digit(*p)) value = value * 10 + static_cast<std::uint64_t>(*p++ - '0');
  const auto count = p - digits;
  if (count == 0 || count > 19 || (count > 1 && *digits == '0') || !ends_token(p, end)) return std::nullopt;
  const std::uint64_t magnitude = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (value > magnitude) return std::nullopt;
  return negative ? static_cast<std::int64_t>(~value + 1) : static_cast<std::int64_t>(value);
}

// A plain integer token (digits, then white space or a structural character)
// below -9223372036854775808 or above 18446744073709551615.
bool integer_token_past_64_bits(const char* p, const char* end) {
  const bool negative = p < end && *p == '-';
  if (negative) ++p;
  const char* digits = p;
  while (p < end && is_digit(*p)) ++p;
  const std::size_t count = static_cast<std::size_t>(p - digits);
  if (count == 0 || !ends_token(p, end)) return false;
  const std::string_view text(digits, count);
  if (negative) return count > 19 || (count == 19 && text > "9223372036854775808");
  return count > 20 || (count == 20 && text >= "18446744073709551616");
}

struct NumberShape {
  bool valid = false;
  bool plain = false;  // digits only
  std::size_t exponent_digits = 0;
  const char* end = nullptr;  // one past the token
};

// The JSON number grammar at p, and the character after it ends the token.
NumberShape number_shape(const char* p, const char* end) {
  NumberShape s;
  if (p < end && *p == '-') ++p;
  const char* digits = p;
  while (p < end && is_digit(*p)) ++p;
  if (p == digits || (p - digits > 1 && *digits == '0')) return s;
  s.plain = true;
  if (p < end && *p == '.') {
    s.plain = false;
    const char* fraction = ++p;
    while (p < end && is_digit(*p)) ++p;
    if (p == fraction) return s;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    s.plain = false;
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* exponent = p;
    while (p < end && is_digit(*p)) ++p;
    if (p == exponent) return s;
    s.exponent_digits = static_cast<std::size_t>(p - exponent);
  }
  s.valid = ends_token(p, end);
  s.end = p;
  return s;
}

// A skipped number: short plain integers at once, every other one by the
// grammar, the 64-bit range of plain integers and a finite double value.
bool number_parses_slow(od::value& value, const char* p, const char* end) {
  const NumberShape shape = number_shape(p, end);
  if (!shape.valid) return false;
  if (shape.plain) return !integer_token_past_64_bits(p, end);
  double d = 0;
  return value.get_double().get(d) == simdjson::SUCCESS;
}

bool skipped_number_parses(od::value& value, const char* p, const char* end) {
  const char* q = p + (*p == '-' ? 1 : 0);
  const char* digits = q;
  while (q < end && is_digit(*q) && q - digits <= 16) ++q;
  const auto count = q - digits;
  if (count >= 1 && count <= 16 && (count == 1 || *digits != '0') && q < end && (*q == ',' || *q == '}')) {
    return true;
  }
  return number_parses_slow(value, p, end);
}

// Whether the string's escapes decode as the JSON reader decodes them.
bool escaped_string_parses(od::value& value) {
  std::string_view text;
  return value.get_string().get(text) == simdjson::SUCCESS;
}

// `token` is the raw token of a string: the quoted string and the spaces
// after it.
bool string_has_backslash(std::string_view token) {
  return token.size() > 1 && std::memchr(token.data() + 1, '\\', token.size() - 1) != nullptr;
}

bool skipped_value_parses(od::value& value, const char* end, int depth);

bool container_parses(od::value& value, char open, const char* end, int depth) {
  if (depth >= kMaxSkippedDepth) return false;
  if (open == '[') {
    od::array array;
    if (value.get_array().get(array) != simdjson::SUCCESS) return false;
    for (auto element : array) {
      od::value v;
      if (std::move(element).get(v) != simdjson::SUCCESS || !skipped_value_parses(v, end, depth + 1)) return false;
    }
    return true;
  }
  od::object object;
  if (value.get_object().get(object) != simdjson::SUCCESS) return false;
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field) != simdjson::SUCCESS) return false;
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (!skipped_value_parses(field.value(), end, depth + 1)) return false;
  }
  return true;
}

bool skipped_value_parses(od::value& value, const char* end, int depth) {
  const std::string_view token = value.raw_json_token();
  if (token.empty()) return false;
  const char* p = token.data();
  switch (*p) {
    case '"': return !string_has_backslash(token) || escaped_string_parses(value);
    case 't': return is_literal(p, end, "true");
    case 'f': return is_literal(p, end, "false");
    case 'n': return is_literal(p, end, "null");
    case '[':
    case '{': return container_parses(value, *p, end, depth);
    default: return (*p == '-' || is_digit(*p)) && skipped_number_parses(value, p, end);
  }
}

// The nearest double of a double token: the number grammar with at most 19
// exponent digits, a plain integer within 64 bits, and a finite value.
std::optional<double> double_token(od::value& value, const char* p, const char* end) {
  const NumberShape shape = number_shape(p, end);
  if (!shape.valid || shape.exponent_digits > 19) return std::nullopt;
  if (shape.plain && integer_token_past_64_bits(p, end)) return std::nullopt;
  double d = 0;
  if (value.get_double().get(d) != simdjson::SUCCESS) return std::nullopt;
  return d;
}

// A string the JSON reader would turn into a non-finite double.
bool reads_as_non_finite(std::string_view text) {
  if (text.empty() || text[0] != '\x02') return false;
  try {
    const config::JsonValue back = config::parse(config::JsonValue(std::string(text)).serialize(0));
    return back.kind() == config::JsonValue::double_kind || back.kind() == config::JsonValue::int_kind;
  } catch (...) {
    return true;
  }
}

// Whether the key's first `length` bytes are the name's. Both are read
// eight bytes at a time: the name is stored with eight zero bytes after it
// and the key lies in the padded line buffer.
inline bool same_name(const std::string& padded_name, const char* key, std::size_t length) {
  const char* name = padded_name.data();
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, name + i, 8);
    std::memcpy(&b, key + i, 8);
    if (a != b) return false;
  }
  if (i == length) return true;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::memcpy(&a, name + i, 8);
  std::memcpy(&b, key + i, 8);
  const unsigned tail = static_cast<unsigned>(length - i) * 8;
  return ((a ^ b) & ((std::uint64_t{1} << tail) - 1)) == 0;
}

// Whether the bytes at `p` begin with the `length` bytes of `want` (at most
// 32), compared at once: `p` lies in the padded line buffer.
inline bool bytes_match(const char (&want)[32], std::size_t length, const char* p) {
#if defined(__SSE2__)
  const auto equal16 = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(want + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
  };
  const std::uint32_t equal = equal16(0) | equal16(16) << 16;
  const std::uint32_t needed = length >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << length) - 1;
  return (equal & needed) == needed;
#else
  return std::memcmp(want, p, length) == 0;
#endif
}

// The closing quote of a string whose text begins at `p`; null where a
// backslash, a control byte or a byte past ASCII comes first, or where the
// string does not close before `end`: such strings are the parser's. Reads
// 32 bytes at a time into the padding after the line.
[[gnu::always_inline]] inline const char* plain_string_end(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Compared as signed bytes, those past ASCII are below the space too.
  const auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space))));
  };
  // 32 bytes a turn: most texts end within one, long ones take half the turns.
  for (; p < end; p += 32) {
    if (const std::uint32_t mask = hits(p) | hits(p + 16) << 16) {
      const char* at = p + std::countr_zero(mask);
      return at < end && *at == '"' ? at : nullptr;
    }
  }
  return nullptr;
#else
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c == '\\' || c < 0x20 || c >= 0x80) return nullptr;
  }
  return nullptr;
#endif
}

#if defined(RIVUL_WIDE_TEXT_SCAN)
// plain_string_end 64 bytes a turn, each compare giving its mask at once:
// the long texts a line holds mostly end within one turn rather than two or
// three, whose mispredicted exits were most of a skipped text's time. The
// padding after the line covers the last turn's read.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline const char* plain_string_end_wide(const char* p,
                                                                                               const char* end) {
  static_assert(kLinePadding >= 64);
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i space = _mm512_set1_epi8(0x20);
  for (; p < end; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    // Signed, the bytes past ASCII are below the space too.
    const std::uint64_t mask = _mm512_cmpeq_epi8_mask(v, quote) | _mm512_cmpeq_epi8_mask(v, backslash) |
                               _mm512_cmplt_epi8_mask(v, space);
    if (mask != 0) {
      const char* at = p + std::countr_zero(mask);
      return at < end && *at == '"' ? at : nullptr;
    }
  }
  return nullptr;
}

bool has_wide_text_scan() {
  static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return has;
}
#endif

// The value of up to eight ASCII digits that begin at `p`, `count` of them
// (1 to 8): the word's bytes after them are shifted out, so that it reads
// as leading zeros.
inline std::uint64_t eight_digits(const char* p, int count) {
  std::uint64_t chunk = 0;
  std::memcpy(&chunk, p, 8);
  chunk <<= (8 - count) * 8;
  chunk = (chunk & 0x0F0F0F0F0F0F0F0F) * 2561 >> 8;
  chunk = (chunk & 0x00FF00FF00FF00FF) * 6553601 >> 16;
  return (chunk & 0x0000FFFF0000FFFF) * 42949672960001 >> 32;
}

#if defined(__SSE2__)
// The count of the digits of a flat integer token that begin at `digits`,
// counted at once rather than one by one; 0 where the token is the parser's.
[[gnu::always_inline]] inline int flat_digits(const char* digits, const char* end) {
  const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits)), _mm_set1_epi8('0'));
  const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(9)), v);
  // Sixteen digits or more are not ended within the word: the parser's.
  const int count = __builtin_ctz(~static_cast<unsigned>(_mm_movemask_epi8(digit)));
  // In a flat object only a comma or the closing brace may follow.
  const char after = digits[count];
  if (count == 0 || count == 16 || (count > 1 && *digits == '0') || digits + count >= end ||
      (after != ',' && after != '}')) {
    return 0;
  }
  return count;
}
#endif

#if defined(RIVUL_WIDE_TEXT_SCAN)
// flat_integer with the digits turned into a value in a few vector steps
// (pairs, fours, eights) rather than two chains of scalar multiplies.
[[gnu::target("avx512f,avx512bw"), gnu::always_inline]] inline bool flat_integer_wide(const char*& p, const char* end,
                                                                                    std::int64_t& value) {
  // A shuffle that moves `count` bytes to the top of the word, zeros before them.
  alignas(32) static constexpr std::int8_t kAlign[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                         0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15};
  const bool negative = *p == '-';
  const char* digits = p + (negative ? 1 : 0);
  const int count = flat_digits(digits, end);
  if (count == 0) return false;
  const __m128i v = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(digits)), _mm_set1_epi8('0'));
  const __m128i aligned = _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kAlign + count)));
  const __m128i pairs = _mm_maddubs_epi16(aligned, _mm_setr_epi8(10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1, 10, 1));
  const __m128i fours = _mm_madd_epi16(pairs, _mm_setr_epi16(100, 1, 100, 1, 100, 1, 100, 1));
  const __m128i eights =
      _mm_madd_epi16(_mm_packus_epi32(fours, fours), _mm_setr_epi16(10000, 1, 10000, 1, 10000, 1, 10000, 1));
  const auto high = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_cvtsi128_si32(eights)));
  const auto low = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_extract_epi32(eights, 1)));
  const std::uint64_t magnitude = high * 100000000 + low;
  p = digits + count;
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}
#endif

// integer_token for the flat reading, of at most 15 digits, into `value`,
// and the end of the token. A flag and an out value rather than an optional,
// which the step loops kept on the stack.
[[gnu::always_inline]] inline bool flat_integer(const char*& p, const char* end, std::int64_t& value) {
#if defined(__SSE2__)
  const bool negative = *p == '-';
  const char* digits = p + (negative ? 1 : 0);
  const int count = flat_digits(digits, end);
  if (count == 0) return false;
  const std::uint64_t magnitude = count <= 8 ? eight_digits(digits, count)
                                             : eight_digits(digits, count - 8) * 100000000 +
                                                   eight_digits(digits + count - 8, 8);
  p = digits + count;
  value = negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
#else
  const std::optional<std::int64_t> token = integer_token(p, end);
  if (!token) return false;
  p += *p == '-' ? 1 : 0;
  while (is_digit(*p)) ++p;
  value = *token;
  return true;
#endif
}

// flat_integer for a value that is not kept: the token is checked and
// passed over, its value not worked out.
[[gnu::always_inline]] inline bool flat_integer_token(const char*& p, const char* end) {
#if defined(__SSE2__)
  const char* digits = p + (*p == '-' ? 1 : 0);
  const int count = flat_digits(digits, end);
  p = count != 0 ? digits + count : p;
  return count != 0;
#else
  std::int64_t value = 0;
  return flat_integer(p, end, value);
#endif
}

template <typename B>
B& as(columnar::ArrayBuilder& builder) {
  return static_cast<B&>(builder);
}

// Appends without a call while the reserved room lasts.
template <typename B, typename V>
[[gnu::always_inline]] inline bool append_to(columnar::ArrayBuilder& builder, V value) {
  auto& b = as<B>(builder);
  if (b.length() < b.capacity()) {
    b.UnsafeAppend(value);
    return true;
  }
  return b.Append(value).ok();
}

// The builder's append inlined too: left a call, it was one per text.
[[gnu::always_inline, gnu::flatten]] inline bool append_text(columnar::ArrayBuilder& builder, std::string_view text) {
  auto& b = as<columnar::StringBuilder>(builder);
  if (b.length() < b.capacity() && b.value_data_length() + static_cast<std::int64_t>(text.size()) <= b.value_data_capacity()) {
    b.UnsafeAppend(text);
    return true;
  }
  return b.Append(text).ok();
}

// Decodes a projected value that is not null into its builder.
[[gnu::always_inline]] inline bool append_value(const JsonColumnarDecoder::Column& column, columnar::ArrayBuilder& builder,
                  od::value& value, const char* p, const char* end) {
  switch (column.type_id) {
    case columnar::Type::BOOL:
      if (is_literal(p, end, "true")) return as<columnar::BooleanBuilder>(builder).Append(true).ok();
      if (is_literal(p, end, "false")) return as<columnar::BooleanBuilder>(builder).Append(false).ok();
      return false;
    // The parser's integer reading is the integer token: at most 19 digits
    // without a leading zero, ended by white space or a structural
    // character, within int64; fractions and exponents are refused.
    case columnar::Type::INT32: {
      std::int64_t i = 0;
      if (value.get_int64().get(i) != simdjson::SUCCESS || i < std::numeric_limits<std::int32_t>::min() ||
          i > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      return append_to<columnar::Int32Builder>(builder, static_cast<std::int32_t>(i));
    }
    case columnar::Type::INT64: {
      std::int64_t i = 0;
      return value.get_int64().get(i) == simdjson::SUCCESS && append_to<columnar::Int64Builder>(builder, i);
    }
    case columnar::Type::TIMESTAMP: {
      std::int64_t i = 0;
      return value.get_int64().get(i) == simdjson::SUCCESS && append_to<columnar::TimestampBuilder>(builder, i);
    }
    case columnar::Type::FLOAT: {
      if (*p != '-' && !is_digit(*p)) return false;
      if (const auto i = integer_token(p, end)) {
        return as<columnar::FloatBuilder>(builder).Append(static_cast<float>(static_cast<double>(*i))).ok();
      }
      const auto d = double_token(value, p, end);
      return d && as<columnar::FloatBuilder>(builder).Append(static_cast<float>(*d)).ok();
    }
    case columnar::Type::DOUBLE: {
      if (*p != '-' && !is_digit(*p)) return false;
      if (const auto i = integer_token(p, end)) {
        return *i >= -kTwoPow53 && *i <= kTwoPow53 &&
               as<columnar::DoubleBuilder>(builder).Append(static_cast<double>(*i)).ok();
      }
      // A plain integer beyond int64 that is no integer token reads as a double, as the reader reads it.
      const auto d = double_token(value, p, end);
      return d && as<columnar::DoubleBuilder>(builder).Append(*d).ok();
    }
    case columnar::Type::STRING: {
      std::string_view text;
      if (*p != '"' || value.get_string().get(text) != simdjson::SUCCESS || reads_as_non_finite(text)) return false;
      return append_text(builder, text);
    }
    case columnar::Type::DECIMAL128: {
      config::JsonValue cell;
      if (*p == '"') {
        std::string_view text;
        if (value.get_string().get(text) != simdjson::SUCCESS) return false;
        cell = config::JsonValue(std::string(text));
      } else if (*p == '-' || is_digit(*p)) {
        if (!skipped_number_parses(value, p, end)) return false;
        const char* q = p;
        while (q < end && (is_digit(*q) || *q == '+' || *q == '-' || *q == '.' || *q == 'e' || *q == 'E')) ++q;
        const auto exact = config::dec_parse(std::string_view(p, static_cast<std::size_t>(q - p)));
        if (!exact) return false;
        cell = config::make_dec_value(*exact);
      } else {
        return false;
      }
      const auto d = row_decimal_for(cell, column.scale);
      if (!d) return false;
      // Checked cells: only what the column holds without losing a digit.
      if (column.defer_lossy_decimals) {
        const auto given = config::dec_parse(cell.get<std::string>());
        if (!given || config::dec_compare(*d, *given) != 0 ||
            !config::dec_wide_fits(config::dec_wide(d->value), column.precision)) {
          return false;
        }
      }
      return as<columnar::Decimal128Builder>(builder).Append(d->value).ok();
    }
    default: return false;
  }
}

// An integer in a text column. The row decoder reads it as an integer cell,
// so the column becomes an int64 one, with the nulls before it; a column that
// already took text gives the batch up, and so does a number the row decoder
// might read otherwise ("-0", fractions, exponents, beyond int64). The
// column is turned at its first integer, out of line; the appends after it
// are inline.
[[gnu::noinline]] bool integers_into_text_column(std::unique_ptr<columnar::ArrayBuilder>& builder, char& integers,
                                                 std::int64_t i) {
  if (builder->length() != builder->null_count()) return false;
  auto replaced = std::make_unique<columnar::Int64Builder>();
  if (!replaced->Reserve(builder->capacity()).ok() || !replaced->AppendNulls(builder->length()).ok()) return false;
  builder = std::move(replaced);
  integers = 1;
  return append_to<columnar::Int64Builder>(*builder, i);
}

[[gnu::always_inline]] inline bool append_integer_to_text_column(std::unique_ptr<columnar::ArrayBuilder>& builder,
                                                                 char& integers, std::int64_t i) {
  if (integers == 0) return integers_into_text_column(builder, integers, i);
  return append_to<columnar::Int64Builder>(*builder, i);
}

bool append_text_column_integer(std::unique_ptr<columnar::ArrayBuilder>& builder, char& integers, od::value& value,
                                const char* p, const char* end) {
  if (p[0] == '-' && p[1] == '0') return false;
  const auto token = integer_token(p, end);
  std::int64_t i = 0;
  if (!token || value.get_int64().get(i) != simdjson::SUCCESS || i != *token) return false;
  return append_integer_to_text_column(builder, integers, i);
}

// Rows of a decoder's batch: the projected columns by their declared types,
// the event times and the source partitions.
Batch<Row>::Materializer materializer_for(std::shared_ptr<const std::vector<JsonColumnarDecoder::Column>> columns) {
  return [columns = std::move(columns)](const columnar::RecordBatch& rb) {
    std::vector<row_columnar_detail::ColumnReader> readers;
    const auto& schema = *rb.schema();
    for (const auto& c : *columns) {
      const int index = schema.GetFieldIndex(c.name);
      if (index < 1) continue;
      const columnar::Array& array = *rb.column(index);
      // A text column whose batch held integers holds them as int64.
      const std::shared_ptr<columnar::DataType>& declared =
          c.type_id == columnar::Type::STRING && array.type_id() == columnar::Type::INT64 ? array.type() : c.type;
      readers.push_back(row_columnar_detail::ColumnReader{config::InternedName::intern(c.name), declared, &array,
                                                          row_columnar_detail::cell_reader_for(*declared, *array.type())});
    }
    Batch<Row>::Rows rows = row_columnar_detail::build_rows(rb, std::move(readers));
    const int p = schema.GetFieldIndex(kSourcePartitionColumn);
    if (p >= 1 && rb.column(p)->type_id() == columnar::Type::INT32) {
      const auto& partitions = static_cast<const columnar::Int32Array&>(*rb.column(p));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (partitions.IsValid(static_cast<std::int64_t>(i))) rows[i].partition = partitions.Value(static_cast<std::int64_t>(i));
      }
    }
    return rows;
  };
}

}  // namespace

JsonColumnarDecoder::JsonColumnarDecoder(const std::vector<RowColumn>& columns,
                                         const std::vector<std::string>& projected, const DeclaredCells* declared) {
  columns_.reserve(columns.size());
  output_fields_.reserve(columns.size() + 1);
  output_fields_.push_back(arrow_event_time_field());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const RowColumn& c = columns[i];
    Column r;
    r.name = c.name;
    r.type = reduce_row_type(c.type);
    r.type_id = static_cast<std::int32_t>(r.type->id());
    // Every reduced type has a builder path but the float lists.
    if (is_float32_list(*r.type)) eligible_ = false;
    // Names with a fixed meaning in columnar batches, names that would need
    // unescaping to compare, and repeated names are for the row decoder.
    if (c.name.starts_with("__") || c.name.find('\\') != std::string::npos) eligible_ = false;
    if (c.name.find('"') != std::string::npos) names_without_quote_ = false;
    for (std::size_t j = 0; j < i; ++j) {
      if (columns[j].name == c.name) eligible_ = false;
    }
    if (r.type->id() == columnar::Type::DECIMAL128) {
      r.scale = static_cast<const columnar::Decimal128Type&>(*r.type).scale();
      r.precision = static_cast<const columnar::Decimal128Type&>(*r.type).precision();
      decimal_scales_[r.name] = r.scale;
    }
    if (declared != nullptr) {
      r.defer_lossy_decimals = r.type->id() == columnar::Type::DECIMAL128;
      r.defer_text = declared->defers_text(r.name);
      r.defer_integers = declared->defers_integers(r.name);
      r.defer_null = declared->defers_null(r.name);
    }
    r.projected = projected.empty() || std::find(projected.begin(), projected.end(), c.name) != projected.end();
    if (r.projected) output_fields_.push_back(columnar::field(r.name, r.type, true));
    r.name_length = static_cast<std::uint32_t>(r.name.size());
    for (const char ch : r.name) {
      if (ch < 0x20 || ch > 0x7e || ch == '"') flat_names_ = false;
    }
    padded_names_.push_back(r.name + std::string(8, '\0'));
    columns_.push_back(std::move(r));
  }
  if (columns_.size() > 64) flat_names_ = false;
  flat_.resize(columns_.size());
  staged_.resize(columns_.size());
  flat_columns_.resize(columns_.size());
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const Column& c = columns_[i];
    FlatColumn& f = flat_columns_[i];
    if (c.name_length + 2 <= sizeof f.key) {
      std::memcpy(f.key, c.name.data(), c.name_length);
      f.key[c.name_length] = '"';
      f.key[c.name_length + 1] = ':';
      f.key_length = static_cast<std::uint8_t>(c.name_length + 2);
    }
    if (!c.projected) continue;
    flat_projected_.push_back(static_cast<std::uint32_t>(i));
    switch (c.type_id) {
      case columnar::Type::STRING: f.sink = '"'; break;
      case columnar::Type::INT32: f.sink = '4'; break;
      case columnar::Type::INT64: f.sink = '8'; break;
      case columnar::Type::TIMESTAMP: f.sink = 't'; break;
      case columnar::Type::BOOL: f.sink = 'b'; break;
      default: f.sink = '?'; break;
    }
    f.takes_text = f.sink == '"' && !c.defer_text;
    f.takes_integers = !c.defer_integers && (f.sink == '"' || f.sink == '4' || f.sink == '8' || f.sink == 't');
    f.takes_null = !c.defer_null;
    f.takes_bool = f.sink == 'b';
  }
  output_schema_ = columnar::schema(output_fields_);
  shared_columns_ = std::make_shared<const std::vector<Column>>(columns_);
  key_order_.resize(columns_.size());
  text_bytes_per_row_.resize(columns_.size());
  for (std::size_t i = 0; i < key_order_.size(); ++i) key_order_[i] = static_cast<std::uint32_t>(i);
}

JsonColumnarDecoder::~JsonColumnarDecoder() = default;
JsonColumnarDecoder::JsonColumnarDecoder(JsonColumnarDecoder&&) noexcept = default;
JsonColumnarDecoder& JsonColumnarDecoder::operator=(JsonColumnarDecoder&&) noexcept = default;

bool JsonColumnarDecoder::attempt() noexcept {
  if (consecutive_failures_ < kFailuresBeforeBackoff) return true;
  if (++retry_tick_ < kBackoffPeriod) return false;
  retry_tick_ = 0;
  return true;
}

void JsonColumnarDecoder::note(bool taken) noexcept {
  if (taken) {
    consecutive_failures_ = 0;
  } else if (eligible_) {
    ++consecutive_failures_;
  }
}

int JsonColumnarDecoder::column_index_(std::string_view key) const {
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].name_length == key.size() && columns_[i].name == key) return static_cast<int>(i);
  }
  return -1;
}

int JsonColumnarDecoder::column_index_miss_(std::string_view key, std::size_t position) {
  const int index = column_index_(key);
  if (index >= 0 && position < key_order_.size()) key_order_[position] = static_cast<std::uint32_t>(index);
  return index;
}

std::optional<Batch<Row>> JsonColumnarDecoder::finish(std::shared_ptr<columnar::Array> event_times,
                                                      std::vector<std::unique_ptr<columnar::ArrayBuilder>>& builders,
                                                      const std::vector<std::optional<std::int32_t>>& partitions,
                                                      bool any_partition) const {
  const std::int64_t n = event_times->length();
  columnar::ArrayVector arrays;
  arrays.reserve(output_fields_.size());
  arrays.push_back(std::move(event_times));
  bool retyped = false;
  for (auto& builder : builders) {
    if (!builder) continue;
    std::shared_ptr<columnar::Array> array;
    if (!builder->Finish(&array).ok()) return std::nullopt;
    const auto& field = output_fields_[arrays.size()];
    retyped = retyped || array->type_id() != field->type()->id();
    arrays.push_back(std::move(array));
  }
  std::shared_ptr<columnar::Schema> schema = output_schema_;
  if (retyped) {
    columnar::FieldVector fields = output_fields_;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (arrays[i]->type_id() != fields[i]->type()->id()) fields[i] = columnar::field(fields[i]->name(), arrays[i]->type(), true);
    }
    schema = columnar::schema(std::move(fields));
  }
  return wrap_(columnar::RecordBatch::Make(std::move(schema), n, std::move(arrays)), partitions, any_partition);
}

std::optional<Batch<Row>> JsonColumnarDecoder::wrap_(std::shared_ptr<columnar::RecordBatch> rb,
                                                     const std::vector<std::optional<std::int32_t>>& partitions,
                                                     bool any_partition) const {
  if (any_partition) {
    columnar::Int32Builder builder;
    if (!builder.Reserve(static_cast<std::int64_t>(partitions.size())).ok()) return std::nullopt;
    for (const auto& p : partitions) {
      if (!(p ? builder.Append(*p) : builder.AppendNull()).ok()) return std::nullopt;
    }
    std::shared_ptr<columnar::Array> column;
    if (!builder.Finish(&column).ok()) return std::nullopt;
    columnar::FieldVector fields = rb->schema()->fields();
    fields.push_back(columnar::field(std::string(kSourcePartitionColumn), columnar::int32(), true));
    columnar::ArrayVector arrays = rb->columns();
    arrays.push_back(std::move(column));
    rb = columnar::RecordBatch::Make(columnar::schema(std::move(fields)), rb->num_rows(), std::move(arrays));
  }
  const auto rows = static_cast<std::uint64_t>(rb->num_rows());
  return Batch<Row>(std::move(rb), rows, materializer_for(shared_columns_));
}

// The common line: one object of the declared columns, no white space, no
// escape, nothing past ASCII, each value a plain string, an integer within
// 64 bits, null, true or false of a kind its column takes as it is. The
// parser reads every such line to the same cells; each line it is not is
// left to the parser before anything is appended.
JsonColumnarDecoder::Flat JsonColumnarDecoder::flat_line_(const char* p, const char* end, bool stays,
                                                           bool shape_tried) {
  if (!flat_names_ || columns_.empty()) return Flat::other;
  if (!shape_tried && !flat_steps_.empty() && shaped_line_(p, end, staged_rows_)) {
    ++staged_rows_;
    return stays && staged_rows_ < kStagedRows ? Flat::taken : append_staged_();
  }
  // Any other line appends at once: the staged ones go before it.
  if (append_staged_() == Flat::failed) return Flat::failed;
  if (!unshaped_line_(p, end)) return Flat::other;
  learn_shape_();
  return append_flat_();
}

bool JsonColumnarDecoder::integer_fits_(char sink, std::int64_t integer, std::size_t at) const {
  if (sink == '4') {
    return integer >= std::numeric_limits<std::int32_t>::min() && integer <= std::numeric_limits<std::int32_t>::max();
  }
  return takes_integers_(sink, at);
}

namespace {

// A step's bytes before its value, compared at once: `p` lies in the padded
// line buffer.
struct StepKey {
#if defined(__SSE2__)
  __m128i head;
  __m128i tail;
#else
  const char* text;
#endif
  std::uint32_t needed;
  std::uint32_t length;
  bool wide;  // more than 16 bytes

  explicit StepKey(const char (&text)[32], std::uint32_t length, std::uint32_t needed)
      :
#if defined(__SSE2__)
        head(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text))),
        tail(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 16))),
#else
        text(text),
#endif
        needed(needed),
        length(length),
        wide(length > 16) {
  }

  [[gnu::always_inline]] bool matches(const char* p, const char* end) const {
    if (p + length > end) return false;
#if defined(__SSE2__)
    std::uint32_t equal = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(head, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))));
    if (wide) {
      equal |= static_cast<std::uint32_t>(
                   _mm_movemask_epi8(_mm_cmpeq_epi8(tail, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)))))
               << 16;
    }
    return (equal & needed) == needed;
#else
    return std::memcmp(text, p, length) == 0;
#endif
  }
};

// Reads each of the first `n` lines at its position with `read`, which moves
// it past what it read: how many were read in a row from the first.
template <typename Read>
[[gnu::always_inline]] inline std::size_t each_line(const char** p, const char* const* ends, std::size_t n, Read&& read) {
  for (std::size_t i = 0; i < n; ++i) {
    const char* q = p[i];
    if (!read(q, ends[i], i)) return i;
    p[i] = q;
  }
  return n;
}

// A null at `p`, its kind staged where `kind` points (not for a column not kept).
[[gnu::always_inline]] inline bool shaped_null(const char*& p, const char* end, char* kind) {
  if (*p != 'n' || !is_literal(p, end, "null")) return false;
  if (kind != nullptr) *kind = 'n';
  p += 4;
  return true;
}

// Where a step stages its lines' values, from the run's first row on.
struct StepRows {
  char* kinds;
  std::int64_t* integers;
  const char** texts;
  std::uint32_t* lengths;
};

// The reading of one step over the first `n` lines, a function of each kind
// of value: its arguments stay in registers, where inlined in one body the
// staged kinds' byte stores (which may alias anything) had the flags and
// positions reloaded after each value. `nulls`: the column takes null.
// `Scans` reads a text's end and an integer: the plain scans, or the wide
// ones where the CPU has them. The loop is written out, and the wide scans
// are not forced inline: a lambda or a forced call would not take the
// step's target.
template <bool kKept, typename Scans>
[[gnu::always_inline]] inline std::size_t text_lines(const char** p, const char* const* ends, std::size_t n,
                                                     const StepKey& step, bool nulls, bool takes_text, StepRows rows) {
  const StepKey key = step;
  for (std::size_t i = 0; i < n; ++i) {
    const char* q = p[i];
    const char* end = ends[i];
    if (!key.matches(q, end)) return i;
    q += key.length;
    if (*q != '"') {
      if (!nulls || !shaped_null(q, end, kKept ? rows.kinds + i : nullptr)) return i;
      p[i] = q;
      continue;
    }
    const char* close = Scans::text_end(q + 1, end);
    if (close == nullptr || !takes_text) return i;
    if constexpr (kKept) {
      rows.kinds[i] = '"';
      rows.texts[i] = q + 1;
      rows.lengths[i] = static_cast<std::uint32_t>(close - q - 1);
    }
    p[i] = close + 1;
  }
  return n;
}

// `fits`: a text column takes integers now; kInt32: only those within 32 bits.
template <bool kInt32, typename Scans>
[[gnu::always_inline]] inline std::size_t integer_lines(const char** p, const char* const* ends, std::size_t n,
                                                        const StepKey& step, bool nulls, bool fits, StepRows rows) {
  const StepKey key = step;
  for (std::size_t i = 0; i < n; ++i) {
    const char* q = p[i];
    const char* end = ends[i];
    if (!key.matches(q, end)) return i;
    q += key.length;
    if (*q == 'n') {
      if (!nulls || !shaped_null(q, end, rows.kinds + i)) return i;
      p[i] = q;
      continue;
    }
    // "-0" is the parser's to read.
    std::int64_t integer = 0;
    if ((q[0] == '-' && q[1] == '0') || !Scans::integer(q, end, integer) || !fits) return i;
    if (kInt32 && (integer < std::numeric_limits<std::int32_t>::min() ||
                   integer > std::numeric_limits<std::int32_t>::max())) {
      return i;
    }
    rows.kinds[i] = '0';
    rows.integers[i] = integer;
    p[i] = q;
  }
  return n;
}

struct PlainScans {
  static const char* text_end(const char* p, const char* end) { return plain_string_end(p, end); }
  static bool integer(const char*& p, const char* end, std::int64_t& value) { return flat_integer(p, end, value); }
};

template <bool kKept>
[[gnu::noinline]] std::size_t text_step(const char** p, const char* const* ends, std::size_t n, const StepKey& step,
                                        bool nulls, bool takes_text, StepRows rows) {
  return text_lines<kKept, PlainScans>(p, ends, n, step, nulls, takes_text, rows);
}

template <bool kInt32>
[[gnu::noinline]] std::size_t integer_step(const char** p, const char* const* ends, std::size_t n, const StepKey& step,
                                           bool nulls, bool fits, StepRows rows) {
  return integer_lines<kInt32, PlainScans>(p, ends, n, step, nulls, fits, rows);
}

#if defined(RIVUL_WIDE_TEXT_SCAN)
struct WideScans {
  [[gnu::target("avx512f,avx512bw")]] static const char* text_end(const char* p, const char* end) {
    return plain_string_end_wide(p, end);
  }
  [[gnu::target("avx512f,avx512bw")]] static bool integer(const char*& p, const char* end, std::int64_t& value) {
    return flat_integer_wide(p, end, value);
  }
};

template <bool kKept>
[[gnu::noinline, gnu::target("avx512f,avx512bw")]] std::size_t text_step_wide(const char** p, const char* const* ends,
                                                                             std::size_t n, const StepKey& step,
                                                                             bool nulls, bool takes_text,
                                                                             StepRows rows) {
  return text_lines<kKept, WideScans>(p, ends, n, step, nulls, takes_text, rows);
}

template <bool kInt32>
[[gnu::noinline, gnu::target("avx512f,avx512bw")]] std::size_t integer_step_wide(const char** p,
                                                                                const char* const* ends, std::size_t n,
                                                                                const StepKey& step, bool nulls,
                                                                                bool fits, StepRows rows) {
  return integer_lines<kInt32, WideScans>(p, ends, n, step, nulls, fits, rows);
}
#endif

[[gnu::noinline]] std::size_t skipped_integer_step(const char** p, const char* const* ends, std::size_t n,
                                                   const StepKey& step, bool nulls) {
  const StepKey key = step;
  return each_line(p, ends, n, [&](const char*& q, const char* end, std::size_t) {
    if (!key.matches(q, end)) return false;
    q += key.length;
    if (*q == 'n') return nulls && shaped_null(q, end, nullptr);
    return !(q[0] == '-' && q[1] == '0') && flat_integer_token(q, end);
  });
}

// True and false, or null; nothing but null where `only_null`.
[[gnu::noinline]] std::size_t literal_step(const char** p, const char* const* ends, std::size_t n, const StepKey& step,
                                           bool nulls, bool only_null, StepRows rows) {
  const StepKey key = step;
  return each_line(p, ends, n, [&](const char*& q, const char* end, std::size_t i) {
    if (!key.matches(q, end)) return false;
    q += key.length;
    if (*q == 'n') return nulls && shaped_null(q, end, rows.kinds != nullptr ? rows.kinds + i : nullptr);
    const bool yes = is_literal(q, end, "true");
    if (only_null || (!yes && !is_literal(q, end, "false"))) return false;
    if (rows.kinds != nullptr) rows.kinds[i] = yes ? 't' : 'f';
    q += yes ? 4 : 5;
    return true;
  });
}

}  // namespace

// A step at a time over all the lines: each step's loop holds its bytes and
// column in registers and takes the same turns line after line, where a
// line at a time went through every kind of value for each of its steps.
// Staged lines read the builders as they were before the first of them: a
// text column's values are all of the shape's kind or null, so that whether
// it takes an integer is the same before and after them.
std::size_t JsonColumnarDecoder::shaped_run_(const char* const* begins, const char* const* ends, std::size_t count,
                                             std::size_t row) {
  const char* p[kStagedRows];
  std::copy_n(begins, count, p);
  std::size_t n = count;
#if defined(RIVUL_WIDE_TEXT_SCAN)
  const bool wide = has_wide_text_scan();
#endif
  for (const FlatStep& step : flat_steps_) {
    const StepKey key(step.text, step.length, step.needed);
    const std::uint32_t c = step.column;
    StagedColumn& column = staged_[c];
    const StepRows rows{column.kinds + row, column.integers + row, column.texts + row, column.lengths + row};
    switch (step.kind) {
      case '"':
#if defined(RIVUL_WIDE_TEXT_SCAN)
        if (wide) {
          n = step.sink == '"' ? text_step_wide<true>(p, ends, n, key, step.takes_null, integers_[c] == 0, rows)
                               : text_step_wide<false>(p, ends, n, key, step.takes_null, true, rows);
          break;
        }
#endif
        n = step.sink == '"' ? text_step<true>(p, ends, n, key, step.takes_null, integers_[c] == 0, rows)
                             : text_step<false>(p, ends, n, key, step.takes_null, true, rows);
        break;
      case '0': {
        const bool fits = takes_integers_(step.sink, c);
#if defined(RIVUL_WIDE_TEXT_SCAN)
        if (wide) {
          n = step.sink == '4' ? integer_step_wide<true>(p, ends, n, key, step.takes_null, fits, rows)
                               : integer_step_wide<false>(p, ends, n, key, step.takes_null, fits, rows);
          break;
        }
#endif
        n = step.sink == '4' ? integer_step<true>(p, ends, n, key, step.takes_null, fits, rows)
                             : integer_step<false>(p, ends, n, key, step.takes_null, fits, rows);
        break;
      }
      case 'i': n = skipped_integer_step(p, ends, n, key, step.takes_null); break;
      default: {
        StepRows kept = rows;
        if (step.sink == '-') kept.kinds = nullptr;
        n = literal_step(p, ends, n, key, step.takes_null, step.kind != 'b', kept);
        break;
      }
    }
    if (n == 0) return 0;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] + 1 != ends[i] || *p[i] != '}') return i;
  }
  return n;
}

bool JsonColumnarDecoder::shaped_line_(const char* p, const char* end, std::size_t row) {
  return shaped_run_(&p, &end, 1, row) == 1;
}

void JsonColumnarDecoder::learn_shape_() {
  flat_steps_.clear();
  for (std::size_t k = 0; k < key_order_.size(); ++k) {
    const std::uint32_t c = key_order_[k];
    // True and false are one kind: a column of either keeps the shape.
    const char kind = flat_[c].kind == 't' || flat_[c].kind == 'f' ? 'b' : flat_[c].kind;
    FlatStep step;
    const std::string& name = columns_[c].name;
    const std::size_t length = name.size() + 4;
    if (length > sizeof step.text) {
      flat_steps_.clear();
      return;
    }
    step.text[0] = k == 0 ? '{' : ',';
    step.text[1] = '"';
    std::memcpy(step.text + 2, name.data(), name.size());
    step.text[name.size() + 2] = '"';
    step.text[name.size() + 3] = ':';
    step.length = static_cast<std::uint8_t>(length);
    step.needed = length >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << length) - 1;
    // A column not projected takes any integer: the token is only checked.
    step.kind = kind == '0' && flat_columns_[c].sink == '-' ? 'i' : kind;
    step.column = c;
    step.sink = flat_columns_[c].sink;
    step.takes_null = flat_columns_[c].takes_null;
    flat_steps_.push_back(step);
  }
}

bool JsonColumnarDecoder::unshaped_line_(const char* p, const char* end) {
  const std::size_t count = columns_.size();
  if (*p != '{') return false;
  ++p;
  std::uint64_t seen = 0;
  for (std::size_t k = 0;; ++k) {
    if (p >= end || *p != '"') return false;
    const char* key = p + 1;
    int index = -1;
    if (k < key_order_.size()) {
      const std::uint32_t guess = key_order_[k];
      const FlatColumn& expected = flat_columns_[guess];
      if (expected.key_length != 0 && key + expected.key_length <= end &&
          bytes_match(expected.key, expected.key_length, key)) {
        index = static_cast<int>(guess);
        p = key + expected.key_length;
      }
    }
    if (index < 0) {
      const char* close = key;
      while (close < end && *close != '"' && *close != '\\') ++close;
      if (close >= end || *close != '"') return false;
      index = column_index_miss_(std::string_view(key, static_cast<std::size_t>(close - key)), k);
      if (index < 0) return false;
      p = close + 1;
      if (*p != ':') return false;
      ++p;
    }
    const auto at = static_cast<std::size_t>(index);
    const std::uint64_t bit = std::uint64_t{1} << at;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    const FlatColumn& column = flat_columns_[at];
    FlatValue& value = flat_[at];
    value.kind = *p;
    if (*p == '"') {
      const char* close = plain_string_end(p + 1, end);
      if (close == nullptr || !column.takes_text || (column.sink == '"' && integers_[at] != 0)) return false;
      value.text = p + 1;
      value.length = static_cast<std::uint32_t>(close - p - 1);
      p = close + 1;
    } else if (*p == '-' || is_digit(*p)) {
      // "-0" is the parser's to read.
      if ((p[0] == '-' && p[1] == '0') || !column.takes_integers) return false;
      std::int64_t integer = 0;
      if (!flat_integer(p, end, integer)) return false;
      value.kind = '0';
      value.integer = integer;
      if (!integer_fits_(column.sink, integer, at)) return false;
    } else if (*p == 'n') {
      if (!is_literal(p, end, "null") || !column.takes_null) return false;
      p += 4;
    } else if (*p == 't' || *p == 'f') {
      const bool literal = *p == 't' ? is_literal(p, end, "true") : is_literal(p, end, "false");
      if (!literal || !column.takes_bool) return false;
      p += *p == 't' ? 4 : 5;
    } else {
      return false;
    }
    if (p >= end) return false;
    if (*p == ',') {
      ++p;
      continue;
    }
    // Every column once, and nothing after the object.
    if (*p != '}' || p + 1 != end || k + 1 != count) return false;
    break;
  }
  return true;
}

JsonColumnarDecoder::Flat JsonColumnarDecoder::append_flat_() {
  for (const std::uint32_t c : flat_projected_) {
    if (!append_flat_value_(c, flat_[c])) return Flat::failed;
  }
  return Flat::taken;
}

bool JsonColumnarDecoder::append_flat_value_(std::uint32_t c, const FlatValue& value) {
  columnar::ArrayBuilder& builder = *builders_[c];
  if (value.kind == 'n') return builder.AppendNull().ok();
  switch (flat_columns_[c].sink) {
    case '"':
      return value.kind == '"' ? append_text(builder, std::string_view(value.text, value.length))
                               : append_integer_to_text_column(builders_[c], integers_[c], value.integer);
    case 'b': return as<columnar::BooleanBuilder>(builder).Append(value.kind == 't').ok();
    case '4': return append_to<columnar::Int32Builder>(builder, static_cast<std::int32_t>(value.integer));
    case 't': return append_to<columnar::TimestampBuilder>(builder, value.integer);
    default: return append_to<columnar::Int64Builder>(builder, value.integer);
  }
}

namespace {

// A staged text is copied a word at a time, its last word read past the
// text: a text lies in a line before the line's end, and a line is read
// with kLinePadding readable bytes after it.
constexpr std::size_t kTextCopyWord = 16;
static_assert(kTextCopyWord < kLinePadding);

// Copies the `length` bytes at `from` to `to` in whole words: up to
// kTextCopyWord - 1 bytes after them are read and written. Inline, where a
// call per text cost more than the copy.
[[gnu::always_inline]] inline void copy_text_words(char* to, const char* from, std::size_t length) {
#if defined(__SSE2__)
  for (std::size_t at = 0; at < length; at += kTextCopyWord) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + at), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)));
  }
#else
  std::memcpy(to, from, length);
#endif
}

// The integers of a staged column (0 where null) written where the builder
// keeps them, and appended at once; `valid` is room for a byte per row.
template <typename B, typename S>
bool append_staged_integers(columnar::ArrayBuilder& builder, const S& staged, std::size_t rows, std::uint8_t* valid) {
  auto& b = as<B>(builder);
  if (!b.Reserve(static_cast<std::int64_t>(rows)).ok()) return false;
  using T = typename B::value_type;
  T* room = b.UnsafeRoom();
  if constexpr (std::is_same_v<T, std::int64_t>) {
    std::memcpy(room, staged.integers, rows * sizeof(T));
  } else {
    for (std::size_t r = 0; r < rows; ++r) room[r] = static_cast<T>(staged.integers[r]);
  }
  if (std::memchr(staged.kinds, 'n', rows) == nullptr) return b.AppendWritten(static_cast<std::int64_t>(rows)).ok();
  for (std::size_t r = 0; r < rows; ++r) {
    valid[r] = staged.kinds[r] == 'n' ? 0 : 1;
    if (valid[r] == 0) room[r] = 0;
  }
  return b.AppendWritten(static_cast<std::int64_t>(rows), valid).ok();
}

}  // namespace

JsonColumnarDecoder::Flat JsonColumnarDecoder::append_staged_() {
  const std::size_t rows = staged_rows_;
  if (rows == 0) return Flat::taken;
  staged_rows_ = 0;
  std::uint8_t valid[kStagedRows];
  for (const std::uint32_t c : flat_projected_) {
    const StagedColumn& staged = staged_[c];
    bool appended = true;
    switch (flat_columns_[c].sink) {
      case '8': appended = append_staged_integers<columnar::Int64Builder>(*builders_[c], staged, rows, valid); break;
      case 't': appended = append_staged_integers<columnar::TimestampBuilder>(*builders_[c], staged, rows, valid); break;
      case '4': appended = append_staged_integers<columnar::Int32Builder>(*builders_[c], staged, rows, valid); break;
      case '"': {
        // Byte masks or-ed together, so that the passes over the kinds and lengths vectorize.
        std::uint8_t other_than_text = 0;
        std::uint8_t other_than_integer = 0;
        for (std::size_t r = 0; r < rows; ++r) {
          const auto kind = static_cast<std::uint8_t>(staged.kinds[r]);
          other_than_text |= static_cast<std::uint8_t>(kind ^ '"');
          other_than_integer |= static_cast<std::uint8_t>((kind != '0') & (kind != 'n'));
        }
        const bool texts = other_than_text == 0;
        const bool integers = other_than_integer == 0;
        std::int64_t bytes = 0;
        for (std::size_t r = 0; r < rows; ++r) bytes += staged.lengths[r];
        if (texts && integers_[c] == 0) {
          auto& b = as<columnar::StringBuilder>(*builders_[c]);
          // Room for the copy's last word past the texts.
          appended = b.Reserve(static_cast<std::int64_t>(rows)).ok() &&
                     b.ReserveData(bytes + static_cast<std::int64_t>(kTextCopyWord)).ok();
          if (appended) {
            b.UnsafeAppendAllWritten(static_cast<std::int64_t>(rows), [&](std::int64_t r, char* at) {
              const auto row = static_cast<std::size_t>(r);
              copy_text_words(at, staged.texts[row], staged.lengths[row]);
              return staged.lengths[row];
            });
          }
          break;
        }
        // Integers after the first: the column is an integer one already.
        if (integers && integers_[c] != 0) {
          appended = append_staged_integers<columnar::Int64Builder>(*builders_[c], staged, rows, valid);
          break;
        }
        [[fallthrough]];
      }
      default:
        // A value at a time.
        for (std::size_t r = 0; r < rows && appended; ++r) {
          const FlatValue value{staged.texts[r], staged.lengths[r], staged.kinds[r], staged.integers[r]};
          appended = append_flat_value_(c, value);
        }
        break;
    }
    if (!appended) return Flat::failed;
  }
  return Flat::taken;
}

namespace {

// The lines of a decode: records, or bare texts with their padding marks.
struct RecordLines {
  static constexpr bool kBare = false;
  std::span<const JsonColumnarDecoder::Line> lines;
  std::size_t size() const noexcept { return lines.size(); }
  std::string_view text(std::size_t i) const noexcept { return lines[i].text; }
  bool padded(std::size_t i) const noexcept { return lines[i].padded; }
  const JsonColumnarDecoder::Line& line(std::size_t i) const noexcept { return lines[i]; }
};

struct BareLines {
  static constexpr bool kBare = true;
  std::span<const std::string_view> texts;
  std::span<const std::uint8_t> marks;
  std::size_t size() const noexcept { return texts.size(); }
  std::string_view text(std::size_t i) const noexcept { return texts[i]; }
  bool padded(std::size_t i) const noexcept { return i < marks.size() && marks[i] != 0; }
};

}  // namespace

std::optional<Batch<Row>> JsonColumnarDecoder::decode(std::span<const Line> lines) {
  return decode_(RecordLines{lines});
}

std::optional<Batch<Row>> JsonColumnarDecoder::decode(std::span<const std::string_view> texts,
                                                      std::span<const std::uint8_t> padded) {
  return decode_(BareLines{texts, padded});
}

template <typename Lines>
std::optional<Batch<Row>> JsonColumnarDecoder::decode_(const Lines& lines) {
  if (!eligible_) return std::nullopt;
  if (!ondemand_) ondemand_.reset(new Ondemand());
  Ondemand& state = *ondemand_;
  const auto n = static_cast<std::int64_t>(lines.size());
  columnar::Int64Builder times;
  if (!Lines::kBare && !times.Reserve(n).ok()) return std::nullopt;
  std::vector<std::int64_t>& time_values = time_values_;
  std::vector<std::uint8_t>& time_valid = time_valid_;
  if constexpr (!Lines::kBare) {
    time_values.assign(static_cast<std::size_t>(n), 0);
    time_valid.assign(static_cast<std::size_t>(n), 0);
  }
  // Builders by declared position; null for columns that are not projected.
  // One the last batch left as it is (finished, or cut short by a line it
  // refused) starts again empty; one it replaced by an integer builder is
  // made anew.
  std::vector<std::unique_ptr<columnar::ArrayBuilder>>& builders = builders_;
  builders.resize(columns_.size());
  for (std::size_t c = 0; c < columns_.size(); ++c) {
    if (!columns_[c].projected) continue;
    if (builders[c] && builders[c]->type()->id() == columns_[c].type_id) {
      builders[c]->Reset();
    } else {
      builders[c] = row_columnar_detail::make_cell_builder(columns_[c].type);
    }
    (void)builders[c]->Reserve(n);
    // Text columns: room for the bytes per row of the last batch, and a quarter more.
    if (columns_[c].type_id == columnar::Type::STRING && text_bytes_per_row_[c] > 0) {
      (void)as<columnar::StringBuilder>(*builders[c]).ReserveData(n * text_bytes_per_row_[c] * 5 / 4);
    }
  }
  std::vector<std::optional<std::int32_t>>& partitions = partitions_;
  partitions.clear();
  partitions.reserve(static_cast<std::size_t>(n));
  bool any_partition = false;
  std::vector<char>& seen = seen_;
  seen.assign(columns_.size(), 0);
  // Text columns whose values in this batch are integers: the row decoder
  // gives those cells as integers, so they are kept in an int64 column.
  std::vector<char>& integers = integers_;
  integers.assign(columns_.size(), 0);
  staged_rows_ = 0;
  std::size_t row = 0;
  // Bare lines carry no event time or partition: nothing to keep per line.
  const auto line_taken = [&](std::size_t i) {
    if constexpr (!Lines::kBare) {
      const Line& record = lines.line(i);
      time_values[row] = record.event_time.value_or(0);
      time_valid[row++] = record.event_time.has_value() ? 1 : 0;
      partitions.push_back(record.partition);
      any_partition = any_partition || record.partition.has_value();
    }
  };
  // Lines behind a round-robin split are every n-th of their buffer, which
  // the hardware does not fetch ahead: the next few are asked for while this
  // one is parsed (their first kPrefetchBytes). Eight ahead: the text was
  // read in on another core, and four ahead left the decoders of a four-way
  // split waiting on it; sixteen gained nothing more.
  constexpr std::size_t kPrefetchLines = 8;
  constexpr std::size_t kPrefetchBytes = 1024;
  const auto prefetch = [&lines](std::size_t i) {
    if (i >= lines.size()) return;
    // Every cache line the text touches, its last one too: a line rarely
    // begins on one.
    const std::string_view t = lines.text(i);
    const auto first = reinterpret_cast<std::uintptr_t>(t.data()) & ~std::uintptr_t{63};
    const auto last = reinterpret_cast<std::uintptr_t>(t.data()) + (t.size() < kPrefetchBytes ? t.size() : kPrefetchBytes);
    // The first four always, so that lines of a few hundred bytes, whose
    // count of cache lines varies with where they begin, take no turn that
    // is mispredicted; the readable bytes after a line cover the ones past it.
    for (std::uintptr_t at = first; at < first + 256; at += 64) prefetch_line(reinterpret_cast<const void*>(at));
    for (std::uintptr_t at = first + 256; at < last; at += 64) prefetch_line(reinterpret_cast<const void*>(at));
  };
  std::size_t prefetched = 0;
  const auto prefetch_to = [&](std::size_t to) {
    for (; prefetched < to && prefetched < lines.size(); ++prefetched) prefetch(prefetched);
  };
  // A line a run found not to be of the shape.
  std::size_t not_shaped = lines.size();
  const char* begins[kStagedRows];
  const char* ends[kStagedRows];
  for (std::size_t i = 0; i < lines.size(); ++i) {
    prefetch_to(kPrefetchLines + i + 1);
    std::string_view text = lines.text(i);
    // The common line first: of the last shape, read where it lies and
    // staged, in runs of padded lines as long as the staged rows have room.
    const bool shaped = !flat_steps_.empty() && lines.padded(i);
    if (shaped && i != not_shaped) {
      const std::size_t most = std::min({lines.size() - i, kStagedRows - staged_rows_, shaped_run_limit_});
      std::size_t count = 0;
      for (; count < most && lines.padded(i + count); ++count) {
        const std::string_view t = lines.text(i + count);
        begins[count] = t.data();
        ends[count] = t.data() + t.size();
      }
      prefetch_to(kPrefetchLines + i + count);
      const std::size_t taken = shaped_run_(begins, ends, count, staged_rows_);
      if (taken == count) {
        shaped_run_limit_ = std::min(2 * shaped_run_limit_, kStagedRows);
      } else {
        shaped_run_limit_ = std::max<std::size_t>(taken, 1);
        not_shaped = i + taken;
      }
      if (taken > 0) {
        staged_rows_ += taken;
        for (std::size_t j = 0; j < taken; ++j) line_taken(i + j);
        if (staged_rows_ == kStagedRows && append_staged_() == Flat::failed) return std::nullopt;
        i += taken - 1;
        continue;
      }
    }
    if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    if (text.size() > Ondemand::kMaxDocument) return std::nullopt;
    const char* json = text.data();
    std::size_t room = text.size() + Ondemand::kPadding;
    if (!lines.padded(i)) {
      if (state.line.size() < room) state.line.resize(room);
      std::memcpy(state.line.data(), text.data(), text.size());
      state.line[text.size()] = '\0';
      json = state.line.data();
      room = state.line.size();
    }
    const char* end = json + text.size();
    // A line without its byte order mark was not tried yet.
    const Flat flat = flat_line_(json, end, lines.padded(i), shaped && json == lines.text(i).data());
    if (flat == Flat::failed) return std::nullopt;
    if (flat == Flat::taken) {
      line_taken(i);
      continue;
    }

    od::document doc;
    if (state.parser.iterate(json, text.size(), room).get(doc) != simdjson::SUCCESS) {
      return std::nullopt;
    }
    od::object object;
    if (doc.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::fill(seen.begin(), seen.end(), 0);
    std::size_t k = 0;
    for (auto member : object) {
      if (member.error() != simdjson::SUCCESS) return std::nullopt;
      od::field&& field = std::move(member).value_unsafe();
      // The raw key: escapes are not decoded, and no declared name holds a
      // backslash. Lines in the order of the last one match at first sight.
      const char* key = field.key().raw();
      int index = -1;
      if (k < key_order_.size() && names_without_quote_) {
        const Column& expected = columns_[key_order_[k]];
        if (key + expected.name_length < end && key[expected.name_length] == '"' &&
            same_name(padded_names_[key_order_[k]], key, expected.name_length)) {
          index = static_cast<int>(key_order_[k]);
        }
      }
      if (index < 0) {
        const char* close = key;
        while (*close != '"' && *close != '\\' && close < end) ++close;
        if (close >= end || *close != '"') return std::nullopt;
        index = column_index_miss_(std::string_view(key, static_cast<std::size_t>(close - key)), k);
      }
      if (index < 0 || seen[static_cast<std::size_t>(index)] != 0) return std::nullopt;
      seen[static_cast<std::size_t>(index)] = 1;
      ++k;
      const Column& column = columns_[static_cast<std::size_t>(index)];
      od::value& value = field.value();
      if (!column.projected) {
        if (!skipped_value_parses(value, end, 0)) return std::nullopt;
        continue;
      }
      const std::string_view token = value.raw_json_token();
      if (token.empty()) return std::nullopt;
      const char* p = token.data();
      columnar::ArrayBuilder& builder = *builders[static_cast<std::size_t>(index)];
      if (*p == 'n') {
        if (column.defer_null || !is_literal(p, end, "null") || !builder.AppendNull().ok()) return std::nullopt;
        continue;
      }
      if ((*p == '"' && column.defer_text) || ((*p == '-' || is_digit(*p)) && column.defer_integers)) {
        return std::nullopt;
      }
      if (column.type_id == columnar::Type::STRING && (*p == '-' || is_digit(*p))) {
        auto& slot = builders[static_cast<std::size_t>(index)];
        if (!append_text_column_integer(slot, integers[static_cast<std::size_t>(index)], value, p, end)) {
          return std::nullopt;
        }
        continue;
      }
      if (integers[static_cast<std::size_t>(index)] != 0) return std::nullopt;
      if (!append_value(column, builder, value, p, end)) return std::nullopt;
    }
    if (k != columns_.size()) return std::nullopt;
    // The whole line must be the object: nothing may follow it.
    const char* rest = nullptr;
    if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
    line_taken(i);
  }
  if (append_staged_() == Flat::failed) return std::nullopt;
  std::shared_ptr<columnar::Array> event_times;
  if constexpr (Lines::kBare) {
    // Bare lines carry no event time: the column of nulls of the last batch
    // of this length serves again, as arrays are not written once made.
    if (!null_event_times_ || null_event_times_->length() != n) {
      auto nulls = columnar::MakeArrayOfNull(columnar::int64(), n);
      if (!nulls.ok()) return std::nullopt;
      null_event_times_ = std::move(nulls).ValueOrDie();
    }
    event_times = null_event_times_;
  } else {
    if (!times.AppendValues(time_values.data(), n, time_valid.data()).ok()) return std::nullopt;
    if (!times.Finish(&event_times).ok()) return std::nullopt;
  }
  for (std::size_t c = 0; c < builders.size(); ++c) {
    if (builders[c] && columns_[c].type_id == columnar::Type::STRING && integers[c] == 0 && n > 0) {
      text_bytes_per_row_[c] = (as<columnar::StringBuilder>(*builders[c]).value_data_length() + n - 1) / n;
    }
  }
  return finish(std::move(event_times), builders, partitions, any_partition);
}

namespace {

// Decoders of one format's columns for the threads that decode its batches:
// a decoder keeps state from batch to batch, so each call takes one of its
// own and hands it back.
class DecoderPool {
 public:
  DecoderPool(std::vector<RowColumn> columns, std::vector<std::string> projected,
              std::shared_ptr<const DeclaredCells> declared)
      : columns_(std::move(columns)), projected_(std::move(projected)), declared_(std::move(declared)) {}

  std::unique_ptr<JsonColumnarDecoder> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto decoder = std::move(idle_.back());
        idle_.pop_back();
        return decoder;
      }
    }
    return std::make_unique<JsonColumnarDecoder>(columns_, projected_, declared_.get());
  }
  void give_back(std::unique_ptr<JsonColumnarDecoder> decoder) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(decoder));
  }

 private:
  const std::vector<RowColumn> columns_;
  const std::vector<std::string> projected_;
  const std::shared_ptr<const DeclaredCells> declared_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<JsonColumnarDecoder>> idle_;
};

}  // namespace

void decode_batches_columnar(TextFormat<Row>& format, const std::vector<RowColumn>& columns,
                             const std::vector<std::string>& projected, const std::map<std::string, int>& decimals,
                             std::shared_ptr<const DeclaredCells> declared) {
  if (columns.empty()) return;
  const JsonColumnarDecoder probe(columns, projected);
  if (!probe.eligible() || probe.decimal_scales() != decimals) return;
  auto pool = std::make_shared<DecoderPool>(columns, projected, std::move(declared));
  format.decode_padded_batch = [pool](std::span<const std::string_view> texts,
                                      std::span<const std::uint8_t> padded) -> std::optional<Batch<Row>> {
    // A thread keeps the decoder it took for the format it decoded last, so
    // that its parser's and builders' memory stays in that thread's cache;
    // one of another format goes back to its pool first.
    struct Kept {
      std::weak_ptr<DecoderPool> pool;
      std::unique_ptr<JsonColumnarDecoder> decoder;
      ~Kept() {
        if (auto owner = pool.lock()) owner->give_back(std::move(decoder));
      }
    };
    thread_local Kept kept;
    if (kept.pool.owner_before(pool) || pool.owner_before(kept.pool) || kept.decoder == nullptr) {
      if (auto owner = kept.pool.lock(); owner && kept.decoder) owner->give_back(std::move(kept.decoder));
      kept.decoder = pool->take();
      kept.pool = pool;
    }
    JsonColumnarDecoder* const decoder = kept.decoder.get();
    if (!decoder->attempt()) return std::nullopt;
    auto batch = decoder->decode(texts, padded);
    decoder->note(batch.has_value());
    return batch;
  };
  format.decode_batch = [decode = format.decode_padded_batch](std::span<const std::string_view> texts) {
    return decode(texts, {});
  };
}

}  // namespace rivul::sql
