/*
 * Implements signed two's-complement decimals of 128 and 256 bits: text and byte conversion,
 * rescaling, rounding and arithmetic on unscaled integers, with the scale held by the caller. Most
 * operations split a value into an unsigned magnitude and a sign, work on the magnitude, then
 * rebuild through FromMagnitude. The 128-bit side leans on the compiler's __int128, while the
 * 256-bit side runs its own carry and long-division helpers on four little-endian words. The
 * arithmetic operators and IncreaseScaleBy wrap silently; Rescale, Divide, the parsers and the
 * narrowing conversions report failure through a Status or Result. Powers of ten come from tables
 * built at compile time, so scale arguments are bounded before they index them.
 */
#include "columnar/decimal.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>
#include <limits>

namespace rivul::columnar {

// The byte constructors and ToBytes copy the words with memcpy, so the byte layout they read and
// write is little-endian only because the host is.
static_assert(std::endian::native == std::endian::little,
              "decimal values are stored as little-endian words");
static_assert(sizeof(Decimal128) == 16 && sizeof(Decimal256) == 32);

namespace {

__extension__ typedef unsigned __int128 u128;
using Words4 = std::array<uint64_t, 4>;

constexpr u128 kOne128 = 1;
constexpr u128 kMinMagnitude128 = kOne128 << 127;  // |INT128_MIN|
constexpr u128 kMaxPositive128 = kMinMagnitude128 - 1;
// The largest power of ten that fits in 64 bits, so one division by it peels off 19 decimal
// digits.
constexpr uint64_t kTenTo19 = 10000000000000000000ULL;

// 10^0 to 10^38. The multiplication after the last entry wraps past 2^128, which is well defined
// for an unsigned type and is never stored.
constexpr std::array<u128, 39> kPow10U128 = [] {
  std::array<u128, 39> t{};
  u128 p = 1;
  for (auto& x : t) {
    x = p;
    p *= 10;
  }
  return t;
}();

// The same powers as signed values. 10^38 is below 2^127, so none of them turns negative.
constexpr std::array<Decimal128, 39> kScaleMultipliers128 = [] {
  std::array<Decimal128, 39> t{};
  for (size_t i = 0; i < t.size(); ++i) {
    t[i] = Decimal128(static_cast<int64_t>(kPow10U128[i] >> 64),
                      static_cast<uint64_t>(kPow10U128[i]));
  }
  return t;
}();

// ---- 128-bit helpers ----

u128 ToU128(const Decimal128& v) {
  return (static_cast<u128>(static_cast<uint64_t>(v.high_bits())) << 64) | v.low_bits();
}
Decimal128 FromU128(u128 v) {
  return Decimal128(static_cast<int64_t>(static_cast<uint64_t>(v >> 64)),
                    static_cast<uint64_t>(v));
}
// Negating in unsigned arithmetic gives the most negative value its true magnitude, 2^127, which
// the signed type cannot hold.
u128 Magnitude(const Decimal128& v) {
  const u128 u = ToU128(v);
  return v.IsNegative() ? -u : u;
}
// Does not check the range: a magnitude above MagnitudeLimit128(negative) comes back with the
// wrong sign or value, so callers that can exceed the limit test it first.
Decimal128 FromMagnitude(u128 magnitude, bool negative) {
  return FromU128(negative ? -magnitude : magnitude);
}
u128 MagnitudeLimit128(bool negative) { return negative ? kMinMagnitude128 : kMaxPositive128; }

// ---- 256-bit helpers on little-endian words, unsigned unless noted ----

constexpr Words4 MulSmall(const Words4& a, uint64_t m) {
  // Works modulo 2^256: the carry out of the top word is dropped. A word product plus a one-word
  // carry stays below 2^128, so t itself cannot overflow.
  Words4 r{};
  u128 carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a[i]) * m + carry;
    r[i] = static_cast<uint64_t>(t);
    carry = t >> 64;
  }
  return r;
}

// 10^0 to 10^76. Even the unused 10^77 computed after the last entry is below 2^256, about 1.16 *
// 10^77.
constexpr std::array<Words4, 77> kPow10Words = [] {
  std::array<Words4, 77> t{};
  Words4 p{1, 0, 0, 0};
  for (auto& x : t) {
    x = p;
    p = MulSmall(p, 10);
  }
  return t;
}();

constexpr std::array<Decimal256, 77> kScaleMultipliers256 = [] {
  std::array<Decimal256, 77> t{};
  for (size_t i = 0; i < t.size(); ++i) t[i] = Decimal256(kPow10Words[i]);
  return t;
}();

bool IsZero(const Words4& a) { return (a[0] | a[1] | a[2] | a[3]) == 0; }

// Starts at the most significant word, since the first difference from the top decides. It ignores
// signs, so signed values must be passed as magnitudes.
int CompareUnsigned(const Words4& a, const Words4& b) {
  for (int i = 3; i >= 0; --i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

Words4 AddWords(const Words4& a, const Words4& b) {
  Words4 r{};
  uint64_t carry = 0;
  for (size_t i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(a[i]) + b[i] + carry;
    r[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  return r;
}

Words4 SubWords(const Words4& a, const Words4& b) {
  Words4 r{};
  uint64_t borrow = 0;
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t d = a[i] - b[i];
    const uint64_t b1 = a[i] < b[i];
    r[i] = d - borrow;
    // The two borrow cases exclude each other: when a[i] < b[i], the wrapped difference d is at
    // least 1, so taking off the incoming borrow cannot wrap again.
    borrow = b1 | (d < borrow);
  }
  return r;
}

// Inverts the bits and adds one. Zero maps to zero, and 2^255 maps to itself, which is how the
// most negative value keeps a usable magnitude.
Words4 NegateWords(const Words4& a) {
  Words4 r{};
  uint64_t carry = 1;
  for (size_t i = 0; i < 4; ++i) {
    const u128 t = static_cast<u128>(~a[i]) + carry;
    r[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  return r;
}

// Product modulo 2^256; sets *overflow when the full product needs more than 256 bits.
Words4 MulWords(const Words4& a, const Words4& b, bool* overflow = nullptr) {
  std::array<uint64_t, 8> r{};
  for (size_t i = 0; i < 4; ++i) {
    // Skipping a zero word is fine for the overflow result too, because r[i + 4] has not been
    // written by an earlier row and is still zero.
    if (a[i] == 0) continue;
    uint64_t carry = 0;
    // Without an overflow flag the words from 2^256 upward are not wanted, so each row stops at
    // the top result word. With the flag, all eight words have to be formed to see whether the
    // upper four are zero.
    const size_t limit = overflow ? 4 : 4 - i;
    for (size_t j = 0; j < limit; ++j) {
      // The largest case, (2^64 - 1)^2 plus two more full words, is exactly 2^128 - 1, so the sum
      // just fits.
      const u128 t = static_cast<u128>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    if (overflow) r[i + 4] = carry;
  }
  if (overflow) *overflow = (r[4] | r[5] | r[6] | r[7]) != 0;
  return {r[0], r[1], r[2], r[3]};
}

// Divides in place by a single word, returning the remainder.
uint64_t DivModSmall(Words4* a, uint64_t d) {
  // The remainder stays below d, so each cur / d fits in one word and the cast loses nothing. d
  // must not be zero.
  u128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    const u128 cur = (rem << 64) | (*a)[i];
    (*a)[i] = static_cast<uint64_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<uint64_t>(rem);
}

// Long division on 32-bit digits (Knuth's algorithm D): u has m digits, v has n >= 2
// digits with a non-zero top digit, m >= n.
void DivModDigits(uint32_t* q, uint32_t* r, const uint32_t* u, const uint32_t* v, int m, int n) {
  constexpr uint64_t kBase = uint64_t{1} << 32;
  // Shifting both operands left until the top digit of v has its high bit set keeps the quotient
  // estimate below close to the true digit. The shift leaves the quotient unchanged and scales the
  // remainder by 2^s, which the last loop undoes.
  const int s = std::countl_zero(v[n - 1]);
  uint32_t vn[8];
  // One digit longer than u at its widest, because the normalizing shift can push bits into un[m].
  uint32_t un[9];
  for (int i = n - 1; i > 0; --i) {
    vn[i] = (v[i] << s) | static_cast<uint32_t>(s ? static_cast<uint64_t>(v[i - 1]) >> (32 - s) : 0);
  }
  vn[0] = v[0] << s;
  un[m] = static_cast<uint32_t>(s ? static_cast<uint64_t>(u[m - 1]) >> (32 - s) : 0);
  for (int i = m - 1; i > 0; --i) {
    un[i] = (u[i] << s) | static_cast<uint32_t>(s ? static_cast<uint64_t>(u[i - 1]) >> (32 - s) : 0);
  }
  un[0] = u[0] << s;

  // Produces one quotient digit per pass, from the most significant down. un holds the running
  // remainder, which shrinks in place.
  for (int j = m - n; j >= 0; --j) {
    const uint64_t num = (static_cast<uint64_t>(un[j + n]) << 32) | un[j + n - 1];
    uint64_t qhat = num / vn[n - 1];
    uint64_t rhat = num % vn[n - 1];
    // Lowers the estimate taken from two digits by also testing the next digit of v. Once rhat
    // reaches 2^32 the test can no longer hold, and rhat << 32 would lose bits, hence the break.
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << 32) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    // un[j..j+n] -= qhat * vn
    int64_t borrow = 0;
    // t is signed so that a digit going below zero shows up in t >> 32 as a negative value, which
    // the next line folds into the borrow for the following digit.
    int64_t t = 0;
    for (int i = 0; i < n; ++i) {
      const uint64_t p = qhat * vn[i];
      t = static_cast<int64_t>(un[i + j]) - borrow - static_cast<int64_t>(p & 0xFFFFFFFFu);
      un[i + j] = static_cast<uint32_t>(t);
      borrow = static_cast<int64_t>(p >> 32) - (t >> 32);
    }
    t = static_cast<int64_t>(un[j + n]) - borrow;
    un[j + n] = static_cast<uint32_t>(t);
    q[j] = static_cast<uint32_t>(qhat);
    if (t < 0) {  // qhat was one too large: add v back
      --q[j];
      uint64_t carry = 0;
      for (int i = 0; i < n; ++i) {
        const uint64_t sum = static_cast<uint64_t>(un[i + j]) + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
      }
      // The carry out of the add-back cancels the borrow left in the top digit, so the overflow
      // beyond 32 bits is meant to vanish.
      un[j + n] = static_cast<uint32_t>(un[j + n] + carry);
    }
  }
  // What remains in the low n digits of un is the shifted remainder; shift it back by s.
  for (int i = 0; i < n; ++i) {
    r[i] = (un[i] >> s) | static_cast<uint32_t>(s ? static_cast<uint64_t>(un[i + 1]) << (32 - s) : 0);
  }
}

// Unsigned u / v and u % v; v must not be zero.
void DivModWords(const Words4& u, const Words4& v, Words4* q, Words4* r) {
  // A one-word divisor must leave here, since DivModDigits reads the second-highest digit of v.
  // Divisors that pass are at least 2^64 and so have three or more 32-bit digits.
  if ((v[1] | v[2] | v[3]) == 0) {
    *q = u;
    *r = {DivModSmall(q, v[0]), 0, 0, 0};
    return;
  }
  // Besides being quick, this guarantees u >= v below, and with it the m >= n that DivModDigits
  // requires.
  if (CompareUnsigned(u, v) < 0) {
    *q = {};
    *r = u;
    return;
  }
  // qh and rh start at zero because DivModDigits writes only m - n + 1 quotient digits and n
  // remainder digits, while the repacking reads all eight.
  uint32_t uh[8], vh[8], qh[8] = {}, rh[8] = {};
  for (size_t i = 0; i < 4; ++i) {
    uh[2 * i] = static_cast<uint32_t>(u[i]);
    uh[2 * i + 1] = static_cast<uint32_t>(u[i] >> 32);
    vh[2 * i] = static_cast<uint32_t>(v[i]);
    vh[2 * i + 1] = static_cast<uint32_t>(v[i] >> 32);
  }
  int m = 8, n = 8;
  while (uh[m - 1] == 0) --m;
  while (vh[n - 1] == 0) --n;
  DivModDigits(qh, rh, uh, vh, m, n);
  for (size_t i = 0; i < 4; ++i) {
    (*q)[i] = static_cast<uint64_t>(qh[2 * i]) | (static_cast<uint64_t>(qh[2 * i + 1]) << 32);
    (*r)[i] = static_cast<uint64_t>(rh[2 * i]) | (static_cast<uint64_t>(rh[2 * i + 1]) << 32);
  }
}

Words4 Magnitude(const Decimal256& v) {
  return v.IsNegative() ? NegateWords(v.little_endian_array()) : v.little_endian_array();
}
Decimal256 FromMagnitude(const Words4& magnitude, bool negative) {
  return Decimal256(negative ? NegateWords(magnitude) : magnitude);
}
// The signed range is lopsided: a positive magnitude must stay below 2^255, while a negative one
// may equal it exactly.
bool MagnitudeFits256(const Words4& magnitude, bool negative) {
  constexpr uint64_t kTop = uint64_t{1} << 63;
  if (magnitude[3] < kTop) return true;
  return negative && magnitude[3] == kTop && (magnitude[0] | magnitude[1] | magnitude[2]) == 0;
}

// ---- text ----

// Decimal digits of an unsigned magnitude of up to four words, with an optional '-'.
std::string MagnitudeToString(Words4 magnitude, bool negative) {
  uint64_t chunks[5];  // 2^256 < 10^78, so at most five chunks of 19 digits
  int count = 0;
  while (!IsZero(magnitude)) chunks[count++] = DivModSmall(&magnitude, kTenTo19);
  // Zero produces no chunks at all, and is printed without a sign.
  if (count == 0) return "0";
  std::string out;
  out.reserve(1 + 19 * static_cast<size_t>(count));
  if (negative) out.push_back('-');
  char buf[20];
  // Chunks were collected lowest first, so the last one leads the text and is the only one printed
  // without padding.
  auto res = std::to_chars(buf, buf + sizeof(buf), chunks[count - 1]);
  out.append(buf, res.ptr);
  // Inner chunks are padded to 19 digits or their leading zeros would be lost: 10^19 + 5 splits
  // into the chunks 5 and 1, and must print as 1, eighteen zeros, 5.
  for (int i = count - 2; i >= 0; --i) {
    res = std::to_chars(buf, buf + sizeof(buf), chunks[i]);
    const size_t len = static_cast<size_t>(res.ptr - buf);
    out.append(19 - len, '0');
    out.append(buf, len);
  }
  return out;
}

// Places the point (or an exponent) into the integer text of an unscaled value. Plain
// notation while the adjusted exponent is at least -6, the threshold of the usual
// scientific-string rule; a negative scale always uses an exponent.
void AdjustIntegerStringWithScale(int32_t scale, std::string* str) {
  if (scale == 0) return;
  const size_t sign = str->front() == '-' ? 1 : 0;
  const int64_t num_digits = static_cast<int64_t>(str->size() - sign);
  // The power of ten of the leading digit. For the text 12345, scale 2 gives 4 - 2 = 2 and prints
  // 123.45; scale 12 gives -8 and prints 1.2345E-8; scale -2 gives 6 and prints 1.2345E+6.
  const int64_t adjusted_exponent = num_digits - 1 - static_cast<int64_t>(scale);
  if (scale < 0 || adjusted_exponent < -6) {
    if (num_digits > 1) str->insert(sign + 1, 1, '.');
    str->push_back('E');
    if (adjusted_exponent >= 0) str->push_back('+');
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof(buf), adjusted_exponent);
    str->append(buf, res.ptr);
    return;
  }
  // Enough digits to leave some before the point. Otherwise zeros are put in front and the second
  // one is overwritten by the point: 5 at scale 3 gains four zeros, 00005, and becomes 0.005.
  if (num_digits > scale) {
    str->insert(str->size() - static_cast<size_t>(scale), 1, '.');
    return;
  }
  // 0.00ddd: at most six zeros after the point by the rule above.
  str->insert(sign, static_cast<size_t>(scale - num_digits + 2), '0');
  (*str)[sign + 1] = '.';
}

// ---- parsing ----

struct DecimalComponents {
  // Both runs are views into the parsed text, so they are valid only as long as that text is.
  std::string_view whole;
  std::string_view fraction;
  bool negative = false;
  bool has_exponent = false;
  int32_t exponent = 0;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Collects digits from pos and returns the position after them. An empty run is not an error here;
// the caller decides whether digits were required.
size_t ParseDigitsRun(std::string_view s, size_t pos, std::string_view* out) {
  const size_t start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  *out = s.substr(start, pos - start);
  return pos;
}

// An optional '-' and at least one digit, within the range of int32.
bool ParseExponent(std::string_view s, int32_t* out) {
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    v = v * 10 + (c - '0');
    // Stopping just past 2^31 keeps v * 10 far from int64 overflow however long the digit string
    // is. 2^31 itself is let through because it is valid after a minus sign; the check after the
    // negation rejects it otherwise.
    if (v > int64_t{1} << 31) return false;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// Digits may be missing on one side of the point but not on both: "5." and ".5" pass, while "",
// "-", "." and "1e" fail. Anything left after the number, including a space, fails too.
bool ParseDecimalComponents(std::string_view s, DecimalComponents* out) {
  size_t pos = 0;
  if (s.empty()) return false;
  if (s[0] == '+' || s[0] == '-') {
    out->negative = s[0] == '-';
    ++pos;
  }
  pos = ParseDigitsRun(s, pos, &out->whole);
  if (pos == s.size()) return !out->whole.empty();
  if (s[pos] == '.') {
    ++pos;
    pos = ParseDigitsRun(s, pos, &out->fraction);
  }
  if (out->whole.empty() && out->fraction.empty()) return false;
  if (pos == s.size()) return true;
  if (s[pos] == 'e' || s[pos] == 'E') {
    ++pos;
    if (pos < s.size() && s[pos] == '+') ++pos;
    out->has_exponent = true;
    return ParseExponent(s.substr(pos), &out->exponent);
  }
  return false;
}

// acc = acc * 10^len(digits) + digits; false once acc would pass limit.
bool AccumulateDigits(std::string_view digits, u128 limit, u128* acc) {
  size_t i = 0;
  while (i < digits.size()) {
    // Nineteen digits is the most that surely fits the 64-bit chunk. With *acc at 12 and digits
    // "345", n is 3 and the result is 12 * 1000 + 345 = 12345.
    const size_t n = std::min<size_t>(19, digits.size() - i);
    uint64_t chunk = 0;
    for (size_t k = 0; k < n; ++k) chunk = chunk * 10 + static_cast<uint64_t>(digits[i + k] - '0');
    u128 next;
    if (__builtin_mul_overflow(*acc, kPow10U128[n], &next)) return false;
    if (__builtin_add_overflow(next, static_cast<u128>(chunk), &next)) return false;
    // Digits only make the value grow, so passing the limit once is final. *acc keeps its last
    // valid value on failure.
    if (next > limit) return false;
    *acc = next;
    i += n;
  }
  return true;
}

}  // namespace

// ---------------- Decimal128 ----------------

Decimal128::Decimal128(const uint8_t* bytes) noexcept { std::memcpy(words_.data(), bytes, 16); }

void Decimal128::ToBytes(uint8_t* out) const noexcept { std::memcpy(out, words_.data(), 16); }

std::array<uint8_t, 16> Decimal128::ToBytes() const noexcept {
  std::array<uint8_t, 16> out;
  ToBytes(out.data());
  return out;
}

Status Decimal128::FromString(std::string_view s, Decimal128* out, int32_t* precision,
                              int32_t* scale) {
  DecimalComponents dec;
  if (!ParseDecimalComponents(s, &dec)) {
    return Status::Invalid("The string '", s, "' is not a valid decimal128 number");
  }
  // Leading zeros before the point do not count towards the precision, but zeros in the fraction
  // do: "00123.450" yields the value 123450, precision 6 and scale 3.
  const size_t first_non_zero = dec.whole.find_first_not_of('0');
  const std::string_view whole =
      first_non_zero == std::string_view::npos ? std::string_view{} : dec.whole.substr(first_non_zero);
  int64_t parsed_precision = static_cast<int64_t>(whole.size() + dec.fraction.size());
  // The exponent shifts the scale and leaves the digits alone: "1.23e1" is 123 at scale 2 - 1 = 1.
  // Computed in 64 bits because the exponent may be the lowest int32.
  int64_t parsed_scale = static_cast<int64_t>(dec.fraction.size()) - dec.exponent;

  auto unrepresentable = [&] {
    return Status::Invalid("The string '", s, "' cannot be represented as decimal128");
  };
  const u128 limit = MagnitudeLimit128(dec.negative);
  u128 magnitude = 0;
  if (!AccumulateDigits(whole, limit, &magnitude) ||
      !AccumulateDigits(dec.fraction, limit, &magnitude)) {
    return unrepresentable();
  }
  if (parsed_scale < 0) {
    // No negative scales: a positive exponent moves into the value.
    if (parsed_scale < -kMaxScale) return unrepresentable();
    // For "1.5e3" the scale is 1 - 3 = -2, so 15 becomes 15 * 100 = 1500, the precision grows from
    // 2 to 4 and the scale ends at 0.
    u128 scaled;
    if (__builtin_mul_overflow(magnitude, kPow10U128[static_cast<size_t>(-parsed_scale)], &scaled) ||
        scaled > limit) {
      return unrepresentable();
    }
    magnitude = scaled;
    parsed_precision -= parsed_scale;
    parsed_scale = 0;
  }
  // Only the int32 range is enforced on scale and precision: "1e-50" succeeds with value 1,
  // precision 1 and scale 50.
  if (parsed_scale > std::numeric_limits<int32_t>::max() ||
      parsed_precision > std::numeric_limits<int32_t>::max()) {
    return unrepresentable();
  }
  // Each output is optional and is written only after every check has passed, so a failed parse
  // leaves the caller's variables untouched.
  if (out != nullptr) *out = FromMagnitude(magnitude, dec.negative);
  // Zero still takes one digit.
  if (precision != nullptr) *precision = static_cast<int32_t>(std::max<int64_t>(parsed_precision, 1));
  if (scale != nullptr) *scale = static_cast<int32_t>(parsed_scale);
  return Status::OK();
}

Result<Decimal128> Decimal128::FromString(std::string_view s) {
  Decimal128 out;
  RIVUL_COLUMNAR_RETURN_NOT_OK(FromString(s, &out, nullptr, nullptr));
  return out;
}

Result<Decimal128> Decimal128::FromBigEndian(const uint8_t* data, int32_t length) {
  if (length < 1 || length > kByteWidth) {
    return Status::Invalid("Length of byte array passed to Decimal128::FromBigEndian was ", length,
                           ", but must be between 1 and ", kByteWidth);
  }
  const bool negative = (data[0] & 0x80) != 0;
  // Starting from all ones for a negative input sign-extends short arrays as the bytes shift in:
  // the single byte 0xFE gives -2, while 0x00 0xFE gives 254.
  u128 v = negative ? ~u128{0} : 0;
  for (int32_t i = 0; i < length; ++i) v = (v << 8) | data[i];
  return FromU128(v);
}

std::string Decimal128::ToIntegerString() const {
  const u128 m = Magnitude(*this);
  return MagnitudeToString({static_cast<uint64_t>(m), static_cast<uint64_t>(m >> 64), 0, 0},
                           IsNegative());
}

std::string Decimal128::ToString(int32_t scale) const {
  std::string str = ToIntegerString();
  AdjustIntegerStringWithScale(scale, &str);
  return str;
}

double Decimal128::ToDouble(int32_t scale) const {
  // Below 2^53 and within 10^22 both operands are exact doubles, so the one
  // correctly rounded division or product is the nearest double.
  static constexpr double kExact[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const u128 magnitude = Magnitude(*this);
  // The scale test also keeps the index inside kExact, which ends at 10^22.
  if (magnitude <= (kOne128 << 53) && scale >= -22 && scale <= 22) {
    const double m = static_cast<double>(static_cast<uint64_t>(magnitude));
    const double x = scale >= 0 ? m / kExact[scale] : m * kExact[-scale];
    return IsNegative() ? -x : x;
  }
  // Elsewhere the shortest exact text, digits then the exponent, read back
  // with correct rounding.
  std::string text = ToIntegerString();
  text += 'e';
  text += std::to_string(-static_cast<int64_t>(scale));
  double x = 0;
  // from_chars reports overflow and underflow with the same code and leaves x unset, so the scale
  // tells them apart. A magnitude of at most 2^127 can only overflow with a positive exponent,
  // that is a negative scale; otherwise the result is a zero carrying the sign.
  if (std::from_chars(text.data(), text.data() + text.size(), x).ec == std::errc::result_out_of_range) {
    const double limit = scale < 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return IsNegative() ? -limit : limit;
  }
  return x;
}

template <typename T>
Result<T> Decimal128::ToInteger() const {
  const u128 m = Magnitude(*this);
  // The negative side reaches one further: for int32_t the limits are 2147483648 below zero and
  // 2147483647 above.
  const u128 limit = IsNegative() ? static_cast<u128>(std::numeric_limits<T>::max()) + 1
                                  : static_cast<u128>(std::numeric_limits<T>::max());
  if (m > limit) {
    return Status::Invalid("Invalid cast from Decimal128 to ", sizeof(T), " byte integer");
  }
  // After the range check the low word alone holds the full two's-complement value, negative ones
  // included.
  return static_cast<T>(static_cast<int64_t>(low_bits()));
}
// The template body lives in this source file, so a further integer type needs its own
// instantiation line here.
template Result<int32_t> Decimal128::ToInteger<int32_t>() const;
template Result<int64_t> Decimal128::ToInteger<int64_t>() const;

Result<Decimal128> Decimal128::Rescale(int32_t original_scale, int32_t new_scale) const {
  // Widened first, as the difference of two int32 scales can overflow int32.
  const int64_t delta = static_cast<int64_t>(new_scale) - original_scale;
  // Zero is valid at any scale, and must return before the range checks on delta, which would
  // refuse it.
  if (delta == 0 || *this == Decimal128()) return *this;
  auto data_loss = [] { return Status::Invalid("Rescaling Decimal128 value would cause data loss"); };
  const bool negative = IsNegative();
  const u128 m = Magnitude(*this);
  if (delta > kMaxScale) return data_loss();
  if (delta < -kMaxScale) return data_loss();  // 10^39 exceeds every non-zero magnitude
  const u128 multiplier = kPow10U128[static_cast<size_t>(delta < 0 ? -delta : delta)];
  if (delta < 0) {
    // Lowering the scale never rounds: from scale 2 to 0, 1200 becomes 12, but 1234 is refused.
    // ReduceScaleBy is the variant that drops digits.
    if (m % multiplier != 0) return data_loss();
    return FromMagnitude(m / multiplier, negative);
  }
  u128 scaled;
  // The builtin catches products beyond 128 unsigned bits; the second test catches those that fit
  // there but not in the signed range.
  if (__builtin_mul_overflow(m, multiplier, &scaled) || scaled > MagnitudeLimit128(negative)) {
    return data_loss();
  }
  return FromMagnitude(scaled, negative);
}

Decimal128 Decimal128::IncreaseScaleBy(int32_t increase_by) const {
  Decimal128 out = *this;
  while (increase_by > 0) {
    // Steps of at most kMaxScale keep the table index in range. The product wraps modulo 2^128
    // without notice, and a zero or negative increase returns the value unchanged.
    const int32_t step = std::min(increase_by, kMaxScale);
    out *= kScaleMultipliers128[static_cast<size_t>(step)];
    increase_by -= step;
  }
  return out;
}

Decimal128 Decimal128::ReduceScaleBy(int32_t reduce_by, bool round) const {
  if (reduce_by <= 0) return *this;
  // Half of 10^39 already exceeds every magnitude: the result is zero.
  if (reduce_by > kMaxScale) return Decimal128();
  const u128 divisor = kPow10U128[static_cast<size_t>(reduce_by)];
  const u128 m = Magnitude(*this);
  u128 q = m / divisor;
  const u128 r = m % divisor;
  // The divisor is at least 10 and even, so its half is exact. Reducing 1250 by 2 gives q = 12 and
  // r = 50, which rounds to 13, and -1250 gives -13; without round both are cut towards zero.
  if (round && r >= divisor / 2) ++q;  // half away from zero
  return FromMagnitude(q, IsNegative());
}

void Decimal128::GetWholeAndFraction(int32_t scale, Decimal128* whole, Decimal128* fraction) const {
  if (scale <= 0) {
    *whole = *this;
    *fraction = Decimal128();
    return;
  }
  if (scale > kMaxScale) {
    *whole = Decimal128();
    *fraction = *this;
    return;
  }
  // Both parts take the sign of the value: -12345 at scale 2 splits into -123 and -45, so whole *
  // 10^scale + fraction restores it. The sign is read again after *whole is written, so whole must
  // not point at this object.
  const u128 divisor = kPow10U128[static_cast<size_t>(scale)];
  const u128 m = Magnitude(*this);
  *whole = FromMagnitude(m / divisor, IsNegative());
  *fraction = FromMagnitude(m % divisor, IsNegative());
}

bool Decimal128::FitsInPrecision(int32_t precision) const {
  if (precision > kMaxPrecision) return true;  // 2^127 < 10^39
  if (precision <= 0) return *this == Decimal128();
  // Precision 4 admits magnitudes below 10^4, so 9999 fits and 10000 does not.
  return Magnitude(*this) < kPow10U128[static_cast<size_t>(precision)];
}

// Scales outside the table are clamped to its nearest end, so the result is not 10^scale for them.
const Decimal128& Decimal128::GetScaleMultiplier(int32_t scale) {
  return kScaleMultipliers128[static_cast<size_t>(std::clamp(scale, 0, kMaxScale))];
}

Decimal128 Decimal128::GetMaxValue(int32_t precision) {
  // As many nines as the precision: 4 gives 10^4 - 1 = 9999. Values outside 1 to kMaxPrecision are
  // clamped.
  return GetScaleMultiplier(std::clamp(precision, 1, kMaxPrecision)) - Decimal128(1);
}

// The most negative value has no positive counterpart and negates to itself, so Abs can still
// return a negative number.
Decimal128& Decimal128::Negate() noexcept { return *this = FromU128(-ToU128(*this)); }

Decimal128& Decimal128::Abs() noexcept { return IsNegative() ? Negate() : *this; }

// Going through unsigned words makes overflow wrap modulo 2^128 instead of being undefined, with
// the same bits as a signed sum. The same holds for -= and *=.
Decimal128& Decimal128::operator+=(const Decimal128& rhs) noexcept {
  return *this = FromU128(ToU128(*this) + ToU128(rhs));
}

Decimal128& Decimal128::operator-=(const Decimal128& rhs) noexcept {
  return *this = FromU128(ToU128(*this) - ToU128(rhs));
}

Decimal128& Decimal128::operator*=(const Decimal128& rhs) noexcept {
  return *this = FromU128(ToU128(*this) * ToU128(rhs));
}

// Truncates towards zero, and the remainder takes the sign of the dividend: -7 / 2 gives -3 and
// -1. Dividing the most negative value by -1 wraps back to that value.
Result<std::pair<Decimal128, Decimal128>> Decimal128::Divide(const Decimal128& divisor) const {
  if (divisor == Decimal128()) return Status::Invalid("Division by 0 in Decimal128");
  const u128 a = Magnitude(*this);
  const u128 b = Magnitude(divisor);
  return std::pair{FromMagnitude(a / b, IsNegative() != divisor.IsNegative()),
                   FromMagnitude(a % b, IsNegative())};
}

// ---------------- Decimal256 ----------------

Decimal256::Decimal256(const uint8_t* bytes) noexcept { std::memcpy(words_.data(), bytes, 32); }

void Decimal256::ToBytes(uint8_t* out) const noexcept { std::memcpy(out, words_.data(), 32); }

std::string Decimal256::ToIntegerString() const { return MagnitudeToString(Magnitude(*this), IsNegative()); }

std::string Decimal256::ToString(int32_t scale) const {
  std::string str = ToIntegerString();
  AdjustIntegerStringWithScale(scale, &str);
  return str;
}

Result<Decimal128> Decimal256::ToDecimal128() const {
  // The value fits when the two upper words merely repeat the sign bit of the second. For 2^127
  // that bit is set while the upper words are zero, so it is refused.
  const uint64_t extension = static_cast<int64_t>(words_[1]) < 0 ? ~uint64_t{0} : 0;
  if (words_[2] != extension || words_[3] != extension) {
    return Status::Invalid("Decimal256 value ", ToIntegerString(), " does not fit in Decimal128");
  }
  return Decimal128(static_cast<int64_t>(words_[1]), words_[0]);
}

Result<Decimal256> Decimal256::Rescale(int32_t original_scale, int32_t new_scale) const {
  const int64_t delta = static_cast<int64_t>(new_scale) - original_scale;
  if (delta == 0 || IsZero(words_)) return *this;
  auto data_loss = [] { return Status::Invalid("Rescaling Decimal256 value would cause data loss"); };
  if (delta > kMaxScale || delta < -kMaxScale) return data_loss();  // 10^77 > 2^255
  const bool negative = IsNegative();
  const Words4 m = Magnitude(*this);
  const Words4& multiplier = kPow10Words[static_cast<size_t>(delta < 0 ? -delta : delta)];
  if (delta < 0) {
    Words4 q, r;
    DivModWords(m, multiplier, &q, &r);
    if (!IsZero(r)) return data_loss();
    return FromMagnitude(q, negative);
  }
  // A product can fail in two ways: by needing more than 256 bits, or by fitting those but not the
  // signed range.
  bool overflow = false;
  const Words4 scaled = MulWords(m, multiplier, &overflow);
  if (overflow || !MagnitudeFits256(scaled, negative)) return data_loss();
  return FromMagnitude(scaled, negative);
}

Decimal256 Decimal256::IncreaseScaleBy(int32_t increase_by) const {
  Decimal256 out = *this;
  while (increase_by > 0) {
    const int32_t step = std::min(increase_by, kMaxScale);
    out *= kScaleMultipliers256[static_cast<size_t>(step)];
    increase_by -= step;
  }
  return out;
}

Decimal256 Decimal256::ReduceScaleBy(int32_t reduce_by, bool round) const {
  if (reduce_by <= 0) return *this;
  const Words4 m = Magnitude(*this);
  // These are already the right quotient and remainder when the divisor exceeds every magnitude,
  // as in the kMaxScale + 1 case, which runs no division.
  Words4 q{}, r = m;
  Words4 half;  // divisor / 2
  if (reduce_by <= kMaxScale) {
    const Words4& divisor = kPow10Words[static_cast<size_t>(reduce_by)];
    DivModWords(m, divisor, &q, &r);
    // Half of 10^n is 5 * 10^(n-1), which avoids a wide division: for reduce_by 2 it is 10 * 5 =
    // 50.
    half = MulSmall(kPow10Words[static_cast<size_t>(reduce_by - 1)], 5);
  } else if (reduce_by == kMaxScale + 1) {
    // Half of 10^77 is still below 2^255, about 5.79 * 10^76, so unlike in Decimal128 the largest
    // values can round up to 1 one step past the table.
    half = MulSmall(kPow10Words[kMaxScale], 5);  // 5 * 10^76 still fits 256 unsigned bits
  } else {
    return Decimal256();  // half of 10^78 exceeds every magnitude
  }
  if (round && CompareUnsigned(r, half) >= 0) q = AddWords(q, {1, 0, 0, 0});
  return FromMagnitude(q, IsNegative());
}

bool Decimal256::FitsInPrecision(int32_t precision) const {
  if (precision > kMaxPrecision) return true;  // 2^255 < 10^77
  if (precision <= 0) return IsZero(words_);
  // An unsigned comparison is enough since the sign has been removed, and it also handles the
  // magnitude 2^255.
  return CompareUnsigned(Magnitude(*this), kPow10Words[static_cast<size_t>(precision)]) < 0;
}

const Decimal256& Decimal256::GetScaleMultiplier(int32_t scale) {
  return kScaleMultipliers256[static_cast<size_t>(std::clamp(scale, 0, kMaxScale))];
}

Decimal256 Decimal256::GetMaxValue(int32_t precision) {
  return GetScaleMultiplier(std::clamp(precision, 1, kMaxPrecision)) - Decimal256(1);
}

// Wraps as Decimal128 does: the most negative value stays as it is, here and in Abs.
Decimal256& Decimal256::Negate() noexcept {
  words_ = NegateWords(words_);
  return *this;
}

Decimal256& Decimal256::Abs() noexcept { return IsNegative() ? Negate() : *this; }

Decimal256& Decimal256::operator+=(const Decimal256& rhs) noexcept {
  words_ = AddWords(words_, rhs.words_);
  return *this;
}

Decimal256& Decimal256::operator-=(const Decimal256& rhs) noexcept {
  words_ = SubWords(words_, rhs.words_);
  return *this;
}

Decimal256& Decimal256::operator*=(const Decimal256& rhs) noexcept {
  // Two's-complement products agree with unsigned ones modulo 2^256.
  words_ = MulWords(words_, rhs.words_);
  return *this;
}

Result<std::pair<Decimal256, Decimal256>> Decimal256::Divide(const Decimal256& divisor) const {
  if (IsZero(divisor.words_)) return Status::Invalid("Division by 0 in Decimal256");
  Words4 q, r;
  // The zero check above is required, as DivModWords divides by the low word without testing it.
  // Signs are applied afterwards by the same rule as in Decimal128::Divide.
  DivModWords(Magnitude(*this), Magnitude(divisor), &q, &r);
  return std::pair{FromMagnitude(q, IsNegative() != divisor.IsNegative()),
                   FromMagnitude(r, IsNegative())};
}

}  // namespace rivul::columnar
