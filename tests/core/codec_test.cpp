/*
 * Pins the byte layouts the codecs write and checks what their decoders refuse: little-endian
 * integers of fixed width, strings as raw bytes, and vectors as a four-byte count followed by
 * length-prefixed elements. The basic layouts are compared with literal bytes, so a change that
 * still round-trips but alters the encoded form fails here.
 */
#include "core/codec.h"

#include <gtest/gtest.h>

#include <limits>

namespace rivul {
namespace {

// Takes ints so that numbers and characters can be mixed in one list; each must fit in a byte, as
// the cast keeps only the low eight bits.
Bytes bytes(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// A string codec without encode_into, to check the fallback paths.
Codec<std::string> string_codec_without_into() {
  auto c = string_codec();
  c.encode_into = nullptr;
  return c;
}

TEST(Codec, Int64Layout) {
  auto c = int64_codec();
  EXPECT_EQ(c.encode(-1), bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(c.encode(1), bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max(), std::int64_t{0x0102030405060708}}) {
    Bytes b = c.encode(v);
    EXPECT_EQ(c.decode(b), v);
    Bytes into;
    c.encode_into(v, into);
    EXPECT_EQ(into, b);
  }
  // The length must be exactly eight: one byte less, one more and none at all are refused.
  EXPECT_FALSE(c.decode(bytes({1, 2, 3, 4, 5, 6, 7})));
  EXPECT_FALSE(c.decode(bytes({1, 2, 3, 4, 5, 6, 7, 8, 9})));
  EXPECT_FALSE(c.decode({}));
}

TEST(Codec, UnsignedLayout) {
  auto c = detail::le_uint_codec<std::uint64_t>();
  EXPECT_EQ(c.encode(0x0102030405060708ull), bytes({8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(c.decode(bytes({8, 7, 6, 5, 4, 3, 2, 1})), 0x0102030405060708ull);
  auto c32 = detail::le_uint_codec<std::uint32_t>();
  EXPECT_EQ(c32.encode(0xA0B0C0D0u), bytes({0xD0, 0xC0, 0xB0, 0xA0}));
  EXPECT_FALSE(c32.decode(bytes({1, 2, 3})));
}

TEST(Codec, StringIsRawBytes) {
  auto c = string_codec();
  // Empty input is a valid empty string here, whereas the integer codec refuses it.
  EXPECT_EQ(c.decode({}), std::string());
  // The explicit length keeps the zero byte; without it the string would end at "a".
  const std::string with_zero("a\0b", 3);
  EXPECT_EQ(c.encode(with_zero), bytes({'a', 0, 'b'}));
  EXPECT_EQ(c.decode(bytes({'a', 0, 'b'})), with_zero);
}

TEST(Codec, VectorLayouts) {
  auto ints = vector_codec(int64_codec());
  // The count 2, then a length of 8 and eight bytes for each element: 4 + 2 * (4 + 8) = 28 bytes.
  EXPECT_EQ(ints.encode({1, -1}),
            bytes({2, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                   0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(ints.encode({}), bytes({0, 0, 0, 0}));

  const Bytes ab_empty = bytes({2, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0});
  for (auto element : {string_codec(), string_codec_without_into()}) {
    auto strings = vector_codec(element);
    const std::vector<std::string> v{"ab", ""};
    EXPECT_EQ(strings.encode(v), ab_empty);
    Bytes into;
    strings.encode_into(v, into);
    EXPECT_EQ(into, ab_empty);
    EXPECT_EQ(strings.decode(ab_empty), v);
  }
}

TEST(Codec, VectorDecodeEdgeCases) {
  auto strings = vector_codec(string_codec());
  struct Case {
    const char* what;
    Bytes in;
    std::optional<std::vector<std::string>> want;
  };
  // The huge count has no bytes behind it: a decoder that reserved room for it before looking at
  // the input would ask for over four billion strings.
  const std::vector<Case> cases = {
      {"too short for a count", bytes({1, 0, 0}), std::nullopt},
      {"zero count ignores the rest", bytes({0, 0, 0, 0, 9, 9}), std::vector<std::string>{}},
      {"second length missing", bytes({2, 0, 0, 0, 1, 0, 0, 0, 'x'}), std::nullopt},
      {"length runs past the end", bytes({1, 0, 0, 0, 5, 0, 0, 0, 'x'}), std::nullopt},
      {"huge count in four bytes", bytes({0xFF, 0xFF, 0xFF, 0xFF}), std::nullopt},
      {"huge length", bytes({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'x'}), std::nullopt},
      {"trailing bytes ignored", bytes({1, 0, 0, 0, 1, 0, 0, 0, 'x', 7, 7}), std::vector<std::string>{"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(strings.decode(c.in), c.want) << c.what;

  // A malformed element fails the whole vector.
  auto ints = vector_codec(int64_codec());
  // The length 3 agrees with the input, but an integer needs eight bytes.
  EXPECT_FALSE(ints.decode(bytes({1, 0, 0, 0, 3, 0, 0, 0, 1, 2, 3})));
}

TEST(Codec, NestedVectorsRoundTrip) {
  auto nested = vector_codec(vector_codec(int64_codec()));
  const std::vector<std::vector<std::int64_t>> v{{1, 2}, {}, {-7}};
  Bytes into;
  nested.encode_into(v, into);
  EXPECT_EQ(into, nested.encode(v));
  EXPECT_EQ(nested.decode(into), v);
}

}  // namespace
}  // namespace rivul
