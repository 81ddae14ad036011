/*
 * Widens 128-bit unscaled values to 256 bits, computes there, and narrows through finish, which
 * enforces the scale cap and the 38-digit limit. Addition, subtraction and remainder first align
 * both operands to the larger scale, so their unscaled integers count the same unit;
 * multiplication needs no alignment, and division picks its own shift. Failure travels as an empty
 * optional from the helpers to the caller. Cells enter through as_decimal and leave through
 * make_dec_value.
 */
#include "json/decimal.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

namespace rivul::config {

namespace {

using columnar::Decimal128;
using columnar::Decimal256;

// Any 76-digit value fits a signed 256-bit integer, whose limit is about 5.8 * 10^76; some
// 77-digit values do not.
constexpr std::int64_t kWideDigits = 76;
constexpr double kTwoPow63 = 9223372036854775808.0;

// A result of up to 256 bits at any scale: a scale above the cap is rounded
// down to it; no value past 38 digits.
std::optional<Decimal> finish(Decimal256 v, std::int64_t scale) {
  if (scale < 0) {
    // Only hand-made operands with negative scales get here.
    if (-scale > kWideDigits) return std::nullopt;
    auto up = v.Rescale(0, static_cast<std::int32_t>(-scale));
    if (!up.ok()) return std::nullopt;
    v = *up;
    scale = 0;
  }
  // Round before testing the digits, because rounding can make a value fit: 39 digits at scale 40
  // lose two and pass.
  if (scale > kDecimalMaxDigits) {
    v = v.ReduceScaleBy(static_cast<std::int32_t>(std::min<std::int64_t>(scale - kDecimalMaxDigits, kWideDigits + 2)));
    scale = kDecimalMaxDigits;
  }
  if (!v.FitsInPrecision(kDecimalMaxDigits)) return std::nullopt;
  return Decimal{*v.ToDecimal128(), static_cast<std::int32_t>(scale)};
}

// v (at scale from) brought up to scale to >= from; no value when it leaves 256 bits.
std::optional<Decimal256> scale_up(const Decimal256& v, std::int64_t from, std::int64_t to) {
  if (to == from) return v;
  if (to - from > kWideDigits) {
    // A gap above 76 would multiply by at least 10^77, which only zero survives.
    if (v == Decimal256()) return v;
    return std::nullopt;
  }
  auto r = v.Rescale(0, static_cast<std::int32_t>(to - from));
  if (!r.ok()) return std::nullopt;
  return *r;
}

struct Aligned {
  Decimal256 a, b;
  std::int64_t scale;
};

std::optional<Aligned> align(const Decimal& a, const Decimal& b) {
  const std::int64_t s = std::max<std::int64_t>(a.scale, b.scale);
  auto wa = scale_up(Decimal256(a.value), a.scale, s);
  auto wb = scale_up(Decimal256(b.value), b.scale, s);
  if (!wa || !wb) return std::nullopt;
  return Aligned{*wa, *wb, s};
}

// Smallest precision that holds v: 1 for zero, 77 when v is beyond 76 digits.
int digits_of(const Decimal256& v) {
  int d = 1;
  while (d <= kWideDigits && !v.FitsInPrecision(d)) ++d;
  return d;
}

}  // namespace

__int128 dec_power_of_ten(std::int32_t digits) noexcept {
  static constexpr auto kPowers = [] {
    std::array<__int128, kDecimalMaxDigits + 1> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
    return p;
  }();
  // Counts outside 0 to 38 are clamped: -1 gives 1 and 40 gives 10^38.
  return kPowers[static_cast<std::size_t>(std::clamp(digits, 0, kDecimalMaxDigits))];
}

std::optional<Decimal> dec_parse(std::string_view text) {
  if (!text.empty() && text.front() == kDecimalTag) text.remove_prefix(1);
  Decimal128 value;
  std::int32_t precision = 0, scale = 0;
  if (!Decimal128::FromString(text, &value, &precision, &scale).ok()) return std::nullopt;
  if (precision > kDecimalMaxDigits) return std::nullopt;
  return finish(Decimal256(value), scale);
}

std::string dec_format(const Decimal& d) { return d.value.ToString(d.scale); }

JsonValue make_dec_value(const Decimal& d) {
  std::string s(1, kDecimalTag);
  s += dec_format(d);
  return JsonValue(std::move(s));
}

std::optional<Decimal> as_decimal(const JsonValue& cell) {
  switch (cell.kind()) {
    case JsonValue::int_kind:
      return Decimal{Decimal128(std::get<std::int64_t>(cell.value)), 0};
    case JsonValue::string_kind:
      if (is_dec_cell(cell)) return dec_parse(std::get<std::string>(cell.value));
      return std::nullopt;
    case JsonValue::double_kind: {
      const double d = std::get<double>(cell.value);
      // The upper bound is exclusive: 2^63 is a valid double but one past the largest int64, and
      // casting it would be undefined. NaN and infinities fail the first test.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -kTwoPow63 || d >= kTwoPow63) return std::nullopt;
      return Decimal{Decimal128(static_cast<std::int64_t>(d)), 0};
    }
    default:
      return std::nullopt;
  }
}

std::optional<Decimal> dec_rescale(const Decimal& d, std::int32_t scale) {
  const std::int64_t target = std::clamp<std::int64_t>(scale, 0, kDecimalMaxDigits);
  if (target >= d.scale) {
    auto up = scale_up(Decimal256(d.value), d.scale, target);
    if (!up) return std::nullopt;
    return finish(*up, target);
  }
  const std::int64_t down = std::min<std::int64_t>(d.scale - target, kWideDigits + 2);
  return finish(Decimal256(d.value).ReduceScaleBy(static_cast<std::int32_t>(down)), target);
}

int dec_compare(const Decimal& a, const Decimal& b) {
  // Settling unlike signs first leaves the overflow case below with like signs. There the side of
  // larger scale is unchanged, so at most one side can be missing.
  if (a.value.IsNegative() != b.value.IsNegative()) return a.value.IsNegative() ? -1 : 1;
  const std::int64_t s = std::max<std::int64_t>(a.scale, b.scale);
  auto wa = scale_up(Decimal256(a.value), a.scale, s);
  auto wb = scale_up(Decimal256(b.value), b.scale, s);
  // A side that leaves 256 bits when aligned is the larger in magnitude.
  if (!wa || !wb) {
    // Among negatives the larger magnitude is the smaller number, so the answer flips.
    const bool a_bigger = !wa;
    return (a_bigger != a.value.IsNegative()) ? 1 : -1;
  }
  return *wa < *wb ? -1 : (*wb < *wa ? 1 : 0);
}

std::optional<Decimal> dec_add(const Decimal& a, const Decimal& b) {
  auto al = align(a, b);
  if (!al) return std::nullopt;
  return finish(al->a + al->b, al->scale);
}

std::optional<Decimal> dec_sub(const Decimal& a, const Decimal& b) {
  auto al = align(a, b);
  if (!al) return std::nullopt;
  return finish(al->a - al->b, al->scale);
}

std::optional<Decimal> dec_mul(const Decimal& a, const Decimal& b) {
  // Two 128-bit values multiply within 256 bits.
  return finish(Decimal256(a.value) * Decimal256(b.value), std::int64_t(a.scale) + b.scale);
}

// The quotient is computed with one extra digit, which is then split off to round. For 2 / 3 at
// scale 2, k is 3, 2000 / 3 gives 666, the guard digit is 6 and 66 becomes 67, that is 0.67.
std::optional<Decimal> dec_div(const Decimal& a, const Decimal& b, std::int32_t scale) {
  if (b.value == Decimal128()) return std::nullopt;
  const std::int64_t t = std::clamp<std::int64_t>(scale, 0, kDecimalMaxDigits);
  // One guard digit beyond the result scale decides the rounding.
  const std::int64_t k = t + b.scale - a.scale + 1;
  Decimal256 dividend(a.value);
  if (k < 0) {
    // Truncate here: dropping digits before a truncating division leaves the quotient unchanged,
    // while rounding now and again at the guard digit could push it up.
    dividend = dividend.ReduceScaleBy(static_cast<std::int32_t>(std::min<std::int64_t>(-k, kWideDigits + 2)),
                                      /*round=*/false);
  } else {
    // IncreaseScaleBy reports no overflow, so digits plus k must be held to 76 beforehand.
    if (k > kWideDigits || digits_of(dividend) > kWideDigits - k) return std::nullopt;
    dividend = dividend.IncreaseScaleBy(static_cast<std::int32_t>(k));
  }
  auto q1 = dividend.Divide(Decimal256(b.value));
  if (!q1.ok()) return std::nullopt;
  auto qg = q1->first.Divide(Decimal256(10));
  Decimal256 q = qg->first;
  const Decimal256& g = qg->second;  // the guard digit, with the sign of q1
  // g runs from -9 to 9, so at most one adjustment applies, away from zero.
  if (Decimal256(5) <= g) q += Decimal256(1);
  if (g <= Decimal256(-5)) q -= Decimal256(1);
  return finish(q, t);
}

std::optional<Decimal> dec_mod(const Decimal& a, const Decimal& b) {
  if (b.value == Decimal128()) return std::nullopt;
  auto al = align(a, b);
  if (!al) return std::nullopt;
  // 7.5 mod 2 aligns to 75 and 20 at scale 1, leaving 15, or 1.5.
  auto qr = al->a.Divide(al->b);
  if (!qr.ok()) return std::nullopt;
  return finish(qr->second, al->scale);
}

std::string dec_canonical_key(const Decimal& d) {
  Decimal128 v = d.value;
  std::int32_t s = d.scale;
  // 1.500 shrinks from 1500 to 15 at scale 1; stopping at scale 0 keeps the zeros of 100.
  while (s > 0) {
    auto qr = v.Divide(Decimal128(10));
    if (qr->second != Decimal128()) break;
    v = qr->first;
    --s;
  }
  return v.ToString(s);
}

std::optional<std::int64_t> dec_to_int64(const Decimal& d) {
  if (d.scale != 0) return std::nullopt;
  auto r = d.value.ToInteger<std::int64_t>();
  if (!r.ok()) return std::nullopt;
  return *r;
}

double dec_to_double(const Decimal& d) { return d.value.ToDouble(d.scale); }

}  // namespace rivul::config
