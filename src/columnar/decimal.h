// Fixed-point decimals as the columnar format stores them: two's-complement integers of
// 128 or 256 bits held as little-endian 64-bit words, so an array's value buffer can be read
// and written with a plain copy. The scale lives in the data type, not in the value, so every
// operation that needs it takes it as an argument.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "columnar/status.h"

namespace rivul::columnar {

class Decimal128 {
 public:
  static constexpr int32_t kBitWidth = 128;
  static constexpr int32_t kByteWidth = 16;
  static constexpr int32_t kMaxPrecision = 38;
  static constexpr int32_t kMaxScale = 38;

  constexpr Decimal128() noexcept = default;
  constexpr Decimal128(int64_t high, uint64_t low) noexcept
      : words_{low, static_cast<uint64_t>(high)} {}
  // Implicit from any integer, like an integer literal; signed values are sign-extended.
  template <typename T>
    requires std::is_integral_v<T>
  constexpr Decimal128(T value) noexcept  // NOLINT(google-explicit-constructor)
      : words_{static_cast<uint64_t>(value), value < T{} ? ~uint64_t{0} : 0} {}
  // Reads 16 little-endian bytes, the layout of a decimal128 array slot.
  explicit Decimal128(const uint8_t* bytes) noexcept;

  constexpr int64_t high_bits() const noexcept { return static_cast<int64_t>(words_[1]); }
  constexpr uint64_t low_bits() const noexcept { return words_[0]; }
  constexpr const std::array<uint64_t, 2>& little_endian_array() const noexcept { return words_; }
  void ToBytes(uint8_t* out) const noexcept;
  std::array<uint8_t, 16> ToBytes() const noexcept;

  constexpr bool IsNegative() const noexcept { return high_bits() < 0; }
  constexpr int64_t Sign() const noexcept { return IsNegative() ? -1 : 1; }

  // Parses an optional sign, digits with an optional point, and an optional exponent
  // ("-1.23E+3"). precision counts the significant digits, scale is the digits after the
  // point less the exponent; a negative scale is folded into the value (scale 0).
  static Status FromString(std::string_view s, Decimal128* out, int32_t* precision = nullptr,
                           int32_t* scale = nullptr);
  static Result<Decimal128> FromString(std::string_view s);
  // 1 to 16 bytes of big-endian two's complement (the Parquet decimal byte layout).
  static Result<Decimal128> FromBigEndian(const uint8_t* data, int32_t length);

  // The value at the given scale: plain notation, or exponent notation when the adjusted
  // exponent is below -6 or the scale is negative ("0.05", "1.23E-7", "0E-8", "1.2E+3").
  std::string ToString(int32_t scale) const;
  std::string ToIntegerString() const;
  // value * 10^-scale, multiplying by a correctly rounded power of ten; values beyond 2^53-1
  // at a positive scale are split into whole and fraction to keep the whole part exact.
  double ToDouble(int32_t scale) const;
  // Fails when the value does not fit the integer type.
  template <typename T>
  Result<T> ToInteger() const;

  // Exact change of scale; loses no digit and never overflows, else an Invalid status.
  Result<Decimal128> Rescale(int32_t original_scale, int32_t new_scale) const;
  // Multiplies by 10^increase_by (wraps on overflow).
  Decimal128 IncreaseScaleBy(int32_t increase_by) const;
  // Divides by 10^reduce_by, truncating or (round) rounding half away from zero.
  Decimal128 ReduceScaleBy(int32_t reduce_by, bool round = true) const;
  // value / 10^scale and value % 10^scale, both truncated toward zero.
  void GetWholeAndFraction(int32_t scale, Decimal128* whole, Decimal128* fraction) const;
  // |value| < 10^precision.
  bool FitsInPrecision(int32_t precision) const;

  // 10^scale for 0 <= scale <= 38.
  static const Decimal128& GetScaleMultiplier(int32_t scale);
  static Decimal128 GetMaxValue(int32_t precision);

  // Arithmetic wraps modulo 2^128, as two's-complement hardware does; callers that must not
  // overflow widen to Decimal256 first.
  Decimal128& Negate() noexcept;
  Decimal128& Abs() noexcept;
  static Decimal128 Abs(const Decimal128& v) noexcept { return Decimal128(v).Abs(); }
  Decimal128 operator-() const noexcept { return Decimal128(*this).Negate(); }
  Decimal128 operator~() const noexcept { return Decimal128(~high_bits(), ~low_bits()); }
  Decimal128& operator+=(const Decimal128& rhs) noexcept;
  Decimal128& operator-=(const Decimal128& rhs) noexcept;
  Decimal128& operator*=(const Decimal128& rhs) noexcept;
  friend Decimal128 operator+(Decimal128 a, const Decimal128& b) noexcept { return a += b; }
  friend Decimal128 operator-(Decimal128 a, const Decimal128& b) noexcept { return a -= b; }
  friend Decimal128 operator*(Decimal128 a, const Decimal128& b) noexcept { return a *= b; }
  // Truncating division; the remainder takes the sign of the dividend. Fails on a zero divisor.
  Result<std::pair<Decimal128, Decimal128>> Divide(const Decimal128& divisor) const;

  friend constexpr bool operator==(const Decimal128& a, const Decimal128& b) noexcept {
    return a.words_ == b.words_;
  }
  friend constexpr std::strong_ordering operator<=>(const Decimal128& a,
                                                    const Decimal128& b) noexcept {
    if (a.high_bits() != b.high_bits()) return a.high_bits() <=> b.high_bits();
    return a.low_bits() <=> b.low_bits();
  }

 private:
  std::array<uint64_t, 2> words_{};  // little-endian: [0] low, [1] high
};

// 256-bit two's-complement integer with a decimal scale supplied by the caller. It holds the
// intermediate results of decimal arithmetic (a product of two 38-digit values fits), and the
// values of decimal256 columns.
class Decimal256 {
 public:
  static constexpr int32_t kBitWidth = 256;
  static constexpr int32_t kByteWidth = 32;
  static constexpr int32_t kMaxPrecision = 76;
  static constexpr int32_t kMaxScale = 76;

  constexpr Decimal256() noexcept = default;
  template <typename T>
    requires std::is_integral_v<T>
  constexpr Decimal256(T value) noexcept  // NOLINT(google-explicit-constructor)
      : Decimal256(Decimal128(value)) {}
  // Sign-extends, so every Decimal128 converts exactly.
  constexpr Decimal256(const Decimal128& v) noexcept  // NOLINT(google-explicit-constructor)
      : words_{v.low_bits(), static_cast<uint64_t>(v.high_bits()),
               v.IsNegative() ? ~uint64_t{0} : 0, v.IsNegative() ? ~uint64_t{0} : 0} {}
  explicit constexpr Decimal256(const std::array<uint64_t, 4>& little_endian_words) noexcept
      : words_(little_endian_words) {}
  // Reads 32 little-endian bytes, the layout of a decimal256 array slot.
  explicit Decimal256(const uint8_t* bytes) noexcept;

  constexpr const std::array<uint64_t, 4>& little_endian_array() const noexcept { return words_; }
  void ToBytes(uint8_t* out) const noexcept;

  constexpr bool IsNegative() const noexcept { return static_cast<int64_t>(words_[3]) < 0; }
  constexpr int64_t Sign() const noexcept { return IsNegative() ? -1 : 1; }

  std::string ToString(int32_t scale) const;
  std::string ToIntegerString() const;
  // The value as a Decimal128 when it fits in 128 bits.
  Result<Decimal128> ToDecimal128() const;

  Result<Decimal256> Rescale(int32_t original_scale, int32_t new_scale) const;
  Decimal256 IncreaseScaleBy(int32_t increase_by) const;
  Decimal256 ReduceScaleBy(int32_t reduce_by, bool round = true) const;
  bool FitsInPrecision(int32_t precision) const;

  // 10^scale for 0 <= scale <= 76.
  static const Decimal256& GetScaleMultiplier(int32_t scale);
  static Decimal256 GetMaxValue(int32_t precision);

  // Arithmetic wraps modulo 2^256.
  Decimal256& Negate() noexcept;
  Decimal256& Abs() noexcept;
  static Decimal256 Abs(const Decimal256& v) noexcept { return Decimal256(v).Abs(); }
  Decimal256 operator-() const noexcept { return Decimal256(*this).Negate(); }
  Decimal256& operator+=(const Decimal256& rhs) noexcept;
  Decimal256& operator-=(const Decimal256& rhs) noexcept;
  Decimal256& operator*=(const Decimal256& rhs) noexcept;
  friend Decimal256 operator+(Decimal256 a, const Decimal256& b) noexcept { return a += b; }
  friend Decimal256 operator-(Decimal256 a, const Decimal256& b) noexcept { return a -= b; }
  friend Decimal256 operator*(Decimal256 a, const Decimal256& b) noexcept { return a *= b; }
  // Truncating division; the remainder takes the sign of the dividend. Fails on a zero divisor.
  Result<std::pair<Decimal256, Decimal256>> Divide(const Decimal256& divisor) const;

  friend constexpr bool operator==(const Decimal256& a, const Decimal256& b) noexcept {
    return a.words_ == b.words_;
  }
  friend constexpr std::strong_ordering operator<=>(const Decimal256& a,
                                                    const Decimal256& b) noexcept {
    if (a.words_[3] != b.words_[3]) {
      return static_cast<int64_t>(a.words_[3]) <=> static_cast<int64_t>(b.words_[3]);
    }
    for (int i = 2; i >= 0; --i) {
      if (a.words_[i] != b.words_[i]) return a.words_[i] <=> b.words_[i];
    }
    return std::strong_ordering::equal;
  }

 private:
  std::array<uint64_t, 4> words_{};  // little-endian
};

}  // namespace rivul::columnar
