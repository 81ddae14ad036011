/*
 * Fixes the behaviour of JsonValue that callers can depend on: the variant index of each kind,
 * deep copies, the object accessors with their exact error messages, conversions to integers and
 * the count of retained bytes. The accessors follow two rules, a fallback for what is absent and
 * an exception for what has the wrong type. int_or and as_int treat a double that does not fit
 * differently, so they are tested apart.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <variant>

#include "json/json.h"
#include "support/json_object.h"

namespace rivul::config {
namespace {

using Object = JsonValue::Object;
using Array = JsonValue::Array;

using test::object;

// The exception's message, or a note that none was thrown.
template <typename E, typename F>
std::string message_of(F&& f) {
  // An exception of another type than E is not caught here and fails the test.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  // No expected message equals this text, so a call that fails to throw shows up in the
  // comparison.
  return "<no exception>";
}

TEST(JsonValue, KindsAreVariantIndicesInFixedOrder) {
  EXPECT_EQ(JsonValue().kind(), 0u);
  EXPECT_EQ(JsonValue(nullptr).kind(), 0u);
  EXPECT_EQ(JsonValue(true).kind(), 1u);
  EXPECT_EQ(JsonValue(2.5).kind(), 2u);
  // A string literal would convert to bool by the language's built-in rules, so this makes sure it
  // becomes a string.
  EXPECT_EQ(JsonValue("s").kind(), 3u);
  EXPECT_EQ(JsonValue(Array{}).kind(), 4u);
  EXPECT_EQ(JsonValue(Object{}).kind(), 5u);
  // Integers have the last index, after objects, and not one next to double at 2.
  EXPECT_EQ(JsonValue(7).kind(), 6u);
  EXPECT_EQ(JsonValue(std::int64_t{7}).kind(), 6u);
  EXPECT_EQ(JsonValue(std::size_t{7}).kind(), 6u);
  // Same number, different kinds, different values.
  EXPECT_NE(JsonValue(2), JsonValue(2.0));
}

TEST(JsonValue, CopiesAreDeepAndMovesTransfer) {
  JsonValue a = object({{"k", JsonValue(Array{1, "x", object({{"n", 1}})})}});
  JsonValue b = a;
  // The change is made inside a nested array, so a copy that shared its children would alter `a`
  // too.
  b.get<Object>()["k"].get<Array>()[1] = "changed";
  EXPECT_EQ(a.at("k").get<Array>()[1], JsonValue("x"));
  JsonValue c = std::move(b);
  EXPECT_EQ(c.at("k").get<Array>()[1], JsonValue("changed"));
  a = c;
  EXPECT_EQ(a, c);
}

TEST(JsonValue, ObjectAccessorsAndMessages) {
  const JsonValue obj = object({{"s", "text"}, {"i", 5}, {"b", true}, {"n", nullptr}, {"d", 2.5}});
  const JsonValue arr(Array{1, 2});

  EXPECT_TRUE(obj.contains("s"));
  EXPECT_FALSE(obj.contains("zz"));
  EXPECT_EQ(obj.at("i"), JsonValue(5));
  EXPECT_EQ(obj.string_or("s", "fb"), "text");
  EXPECT_EQ(obj.string_or("zz", "fb"), "fb");
  EXPECT_EQ(obj.bool_or("b", false), true);
  EXPECT_EQ(obj.bool_or("zz", true), true);
  // Non-objects give the fallback for the _or accessors but throw for contains/at.
  EXPECT_EQ(arr.string_or("s", "fb"), "fb");
  EXPECT_EQ(arr.int_or("i", 9), 9);
  EXPECT_EQ(arr.bool_or("b", true), true);

  EXPECT_EQ(message_of<std::runtime_error>([&] { arr.contains("s"); }), "JsonValue::contains: not an object");
  EXPECT_EQ(message_of<std::runtime_error>([&] { arr.at("s"); }), "JsonValue::at: not an object");
  EXPECT_EQ(message_of<std::runtime_error>([&] { obj.at("nope"); }), "JsonValue::at: missing key 'nope'");
  EXPECT_EQ(message_of<std::runtime_error>([&] { obj.string_or("i", ""); }),
            "JsonValue::string_or: 'i' is not a string");
  // A null member counts as present, so it throws instead of giving the fallback.
  EXPECT_EQ(message_of<std::runtime_error>([&] { obj.string_or("n", ""); }),
            "JsonValue::string_or: 'n' is not a string");
  EXPECT_EQ(message_of<std::runtime_error>([&] { obj.int_or("s", 0); }), "JsonValue::int_or: 's' is not a number");
  EXPECT_EQ(message_of<std::runtime_error>([&] { obj.bool_or("i", false); }),
            "JsonValue::bool_or: 'i' is not a bool");
}

TEST(JsonValue, IntOrConversions) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  struct Case {
    JsonValue member;
    std::int64_t expected;
  };
  // Doubles are cut towards zero, and those that don't fit in int64, like NaN, give the fallback
  // -1. 2^63 is just too large, while 9223372036854774784, which is 2^63 - 1024, is the nearest
  // double below it and converts. JsonValue(max) must not pass through double, where it would
  // round up to 2^63.
  const Case cases[] = {
      {3.9, 3},          {-3.9, -3},          {1e300, -1},          {nan, -1},
      {inf, -1},         {-inf, -1},          {JsonValue(max), max}, {JsonValue(min), min},
      {9223372036854775808.0, -1},           {-9223372036854775808.0, min},
      {9223372036854774784.0, 9223372036854774784}, {-0.0, 0},
  };
  for (const auto& c : cases) {
    const JsonValue obj = object({{"k", c.member}});
    EXPECT_EQ(obj.int_or("k", -1), c.expected) << c.member.kind();
  }
}

TEST(JsonValue, AsIntAndAsNumber) {
  // as_int has no fallback: it clamps to the nearest limit, and NaN becomes 0.
  EXPECT_EQ(JsonValue(1e300).as_int(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(JsonValue(-1e300).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(JsonValue(std::numeric_limits<double>::quiet_NaN()).as_int(), 0);
  EXPECT_EQ(JsonValue(-3.9).as_int(), -3);
  EXPECT_EQ(JsonValue(42).as_int(), 42);
  EXPECT_EQ(JsonValue(42).as_number(), 42.0);
  EXPECT_EQ(JsonValue(0.5).as_number(), 0.5);
  // Text is not parsed as a number, and bool does not count as one either.
  EXPECT_THROW(JsonValue("1").as_int(), std::bad_variant_access);
  EXPECT_THROW(JsonValue().as_number(), std::bad_variant_access);
  EXPECT_THROW(JsonValue(true).as_int(), std::bad_variant_access);
}

TEST(JsonValue, RetainedBytes) {
  EXPECT_EQ(JsonValue().retained_bytes(), 32u);
  EXPECT_EQ(JsonValue(1.5).retained_bytes(), 32u);
  EXPECT_EQ(JsonValue(1).retained_bytes(), 32u);
  // A short string counts its inline capacity whatever its length: 32 for the value plus 22 + 1
  // makes 55.
  EXPECT_EQ(JsonValue("").retained_bytes(), 55u);
  EXPECT_EQ(JsonValue(std::string(22, 'x')).retained_bytes(), 55u);
  std::string long_text(23, 'x');
  long_text.reserve(40);
  // The library may round the capacity up, so it is read instead of assumed, and before the move
  // empties the string.
  const std::size_t long_capacity = long_text.capacity();
  EXPECT_EQ(JsonValue(std::move(long_text)).retained_bytes(), 32u + long_capacity + 1);

  Array three;
  three.reserve(3);
  three = {1, 2, 3};
  ASSERT_EQ(three.capacity(), 3u);
  // 32 for the value itself and 3 * 32 for the elements.
  EXPECT_EQ(JsonValue(three).retained_bytes(), 128u);

  Object::container_type one;
  one.reserve(1);
  one.emplace_back("a", 1);
  // 32 for the value, 56 for the one entry and 23 for its short key; the integer adds nothing
  // beyond its entry.
  EXPECT_EQ(JsonValue(Object::from_entries(std::move(one))).retained_bytes(), 111u);

  // Nested: array of capacity 2 holding a short string and an object with one
  // long-keyed member holding a short string.
  Object::container_type inner;
  inner.reserve(1);
  inner.emplace_back(std::string(30, 'k'), "v");
  const std::size_t key_bytes = inner[0].first.capacity() + 1;
  Array outer;
  outer.reserve(2);
  outer.emplace_back("s");
  outer.emplace_back(Object::from_entries(std::move(inner)));
  // The root takes 32, its two slots 64 and "s" another 23. The object sits in a slot already
  // counted, so it adds only its entry of 56, its long key and 23 for "v".
  EXPECT_EQ(JsonValue(outer).retained_bytes(), 32u + 64u + 23u + (56u + key_bytes + 23u));
}

}  // namespace
}  // namespace rivul::config
