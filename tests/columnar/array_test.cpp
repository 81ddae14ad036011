/*
 * Exercises columnar arrays and their builders: round trips with nulls and slices, validation of
 * damaged data, growth and allocation, and appends that write straight into reserved room. The
 * round trips rest on patterns that are pure functions of the row number, so a slice starting at
 * some row can be checked against the pattern and against an array built afresh for the same rows.
 * The validation tests assemble ArrayData by hand, because they need layouts with wrong sizes,
 * offsets or counts. The allocation tests use a counting pool, and check its totals after the
 * builders and arrays have gone out of scope.
 */
#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

namespace rivul::columnar {
namespace {

using testing::CountingPool;

// Null pattern shared by every case, by absolute row: rows 0, 1, 4 and 7 are null, rows 2, 3, 5
// and 6 are not. Its period of 21 does not line up with bitmap bytes, so a bit read at a wrong
// offset shows up.
bool null_at(int64_t i) { return i % 3 == 1 || i % 7 == 0; }

// One array type: how to build rows [begin, end) of a fixed pattern and how
// to check that an array holds rows from `begin` of that pattern.
struct TypeCase {
  std::string name;
  // Row `end` is excluded, so equal bounds give an empty array.
  std::function<std::shared_ptr<Array>(int64_t begin, int64_t end)> build;
  // Array index i stands for pattern row begin + i. The ASSERT macros inside return from this
  // function alone, so the calling test carries on after a mismatch.
  std::function<void(const Array& array, int64_t begin)> check;
};

// Makes a case for a builder with Append(value) and an array with Value(i). The same `value`
// function feeds build and check, so a conversion that wraps does so alike on both sides. `make`
// supplies a fresh builder for each build, as some builders need a type argument.
template <typename Builder, typename F>
TypeCase numeric_case(std::string name, std::function<std::unique_ptr<Builder>()> make, F value) {
  using ArrayType = typename Builder::ArrayType;
  TypeCase c;
  c.name = name;
  c.build = [make, value](int64_t begin, int64_t end) {
    auto b = make();
    for (int64_t i = begin; i < end; ++i) {
      Status st = null_at(i) ? b->AppendNull() : b->Append(value(i));
      EXPECT_TRUE(st.ok()) << st.ToString();
    }
    return *b->Finish();
  };
  c.check = [value](const Array& array, int64_t begin) {
    // The cast is unchecked: the array must come from the same Builder's ArrayType.
    const auto& typed = static_cast<const ArrayType&>(array);
    for (int64_t i = 0; i < array.length(); ++i) {
      ASSERT_EQ(array.IsNull(i), null_at(begin + i)) << i;
      if (!null_at(begin + i)) {
        ASSERT_EQ(typed.Value(i), value(begin + i)) << i;
      }
    }
  };
  return c;
}

// Factory for builders that can be made without arguments; the timestamp cases pass their own
// because they need a unit and zone.
template <typename Builder>
std::function<std::unique_ptr<Builder>()> plain() {
  return [] { return std::make_unique<Builder>(); };
}

std::vector<TypeCase> all_cases() {
  std::vector<TypeCase> cases;
  // The cast wraps on purpose of range: row 149 gives 943, which becomes -81 in eight bits, so
  // both signs occur.
  cases.push_back(numeric_case<Int8Builder>("int8", plain<Int8Builder>(),
                                            [](int64_t i) { return int8_t(i * 7 - 100); }));
  cases.push_back(numeric_case<Int16Builder>("int16", plain<Int16Builder>(),
                                             [](int64_t i) { return int16_t(i * 301 - 9000); }));
  cases.push_back(numeric_case<Int32Builder>("int32", plain<Int32Builder>(),
                                             [](int64_t i) { return int32_t(i * 100003 - 5); }));
  cases.push_back(numeric_case<Int64Builder>("int64", plain<Int64Builder>(),
                                             [](int64_t i) { return i * 1000000007LL - (1LL << 40); }));
  cases.push_back(numeric_case<UInt8Builder>("uint8", plain<UInt8Builder>(),
                                             [](int64_t i) { return uint8_t(i * 13); }));
  cases.push_back(numeric_case<UInt16Builder>("uint16", plain<UInt16Builder>(),
                                              [](int64_t i) { return uint16_t(i * 1001); }));
  cases.push_back(numeric_case<UInt32Builder>("uint32", plain<UInt32Builder>(),
                                              [](int64_t i) { return uint32_t(i * 4000037u); }));
  // Counts down from the largest uint64, so the values lie above what a signed 64-bit integer can
  // hold.
  cases.push_back(numeric_case<UInt64Builder>("uint64", plain<UInt64Builder>(),
                                              [](int64_t i) { return ~uint64_t(i); }));
  // Halves and quarters this small are exact in a float, so plain equality is enough. The double
  // case is inexact, but the same division is done on both sides.
  cases.push_back(numeric_case<FloatBuilder>("float", plain<FloatBuilder>(),
                                             [](int64_t i) { return float(i) * 0.5f - 3.25f; }));
  cases.push_back(numeric_case<DoubleBuilder>("double", plain<DoubleBuilder>(),
                                              [](int64_t i) { return double(i) / 3.0; }));
  cases.push_back(numeric_case<Date32Builder>("date32", plain<Date32Builder>(),
                                              [](int64_t i) { return int32_t(18000 + i); }));
  cases.push_back(numeric_case<TimestampBuilder>(
      "timestamp_utc",
      [] { return std::make_unique<TimestampBuilder>(timestamp(TimeUnit::MILLI, "UTC")); },
      [](int64_t i) { return 1700000000000LL + i; }));
  cases.push_back(numeric_case<TimestampBuilder>(
      "timestamp", [] { return std::make_unique<TimestampBuilder>(timestamp(TimeUnit::MILLI)); },
      [](int64_t i) { return -i * 86400000LL; }));
  cases.push_back(numeric_case<BooleanBuilder>("bool", plain<BooleanBuilder>(),
                                               [](int64_t i) { return (i * 5) % 11 < 6; }));

  // Row 8 is "iiié". The two-byte final character makes byte lengths differ from character counts,
  // and no valid row is empty, so a zero length belongs to a null.
  auto text = [](int64_t i) { return std::string(size_t(i % 5), char('a' + i % 26)) + "é"; };
  TypeCase str;
  str.name = "utf8";
  str.build = [text](int64_t begin, int64_t end) {
    StringBuilder b;
    for (int64_t i = begin; i < end; ++i) EXPECT_OK(null_at(i) ? b.AppendNull() : b.Append(text(i)));
    return *b.Finish();
  };
  str.check = [text](const Array& array, int64_t begin) {
    const auto& typed = static_cast<const StringArray&>(array);
    for (int64_t i = 0; i < array.length(); ++i) {
      ASSERT_EQ(array.IsNull(i), null_at(begin + i));
      if (!null_at(begin + i)) {
        ASSERT_EQ(typed.GetView(i), text(begin + i));
      } else {
        // A null string still has an offset pair, and the two must be equal so that it takes no
        // bytes.
        ASSERT_EQ(typed.value_length(i), 0);
      }
    }
  };
  cases.push_back(str);

  // Up to three bytes of a value that need not be valid UTF-8, then a zero byte, so the length
  // must come from the offsets and not from a terminator.
  auto bytes = [](int64_t i) { return std::string(size_t(i % 4), char(i * 31)) + std::string(1, '\0'); };
  TypeCase bin;
  bin.name = "binary";
  bin.build = [bytes](int64_t begin, int64_t end) {
    BinaryBuilder b;
    for (int64_t i = begin; i < end; ++i) EXPECT_OK(null_at(i) ? b.AppendNull() : b.Append(bytes(i)));
    return *b.Finish();
  };
  bin.check = [bytes](const Array& array, int64_t begin) {
    const auto& typed = static_cast<const BinaryArray&>(array);
    for (int64_t i = 0; i < array.length(); ++i) {
      ASSERT_EQ(array.IsNull(i), null_at(begin + i));
      if (!null_at(begin + i)) {
        ASSERT_EQ(typed.GetString(i), bytes(begin + i));
      }
    }
  };
  cases.push_back(bin);

  // Values near the 38-digit bound, negative ones included.
  auto dec = [](int64_t i) -> std::pair<int64_t, uint64_t> {
    if (i % 4 == 0) return {int64_t(0x4B3B4CA85A86C47A) , 0x098A223FFFFFFFFFULL};  // 10^38 - 1
    // High word -1 with low word -i - 1 is the two's complement of -(i + 1): row 2 holds -3.
    if (i % 4 == 2) return {-1, uint64_t(-i - 1)};
    // Odd rows fill both words with different numbers, so swapped halves would be noticed.
    return {i, uint64_t(i) * 977};
  };
  TypeCase d;
  d.name = "decimal128";
  d.build = [dec](int64_t begin, int64_t end) {
    Decimal128Builder b(decimal128(38, 4));
    for (int64_t i = begin; i < end; ++i) {
      auto [hi, lo] = dec(i);
      EXPECT_OK(null_at(i) ? b.AppendNull() : b.Append(hi, lo));
    }
    return *b.Finish();
  };
  d.check = [dec](const Array& array, int64_t begin) {
    const auto& typed = static_cast<const Decimal128Array&>(array);
    for (int64_t i = 0; i < array.length(); ++i) {
      ASSERT_EQ(array.IsNull(i), null_at(begin + i));
      if (null_at(begin + i)) continue;
      auto [hi, lo] = dec(begin + i);
      ASSERT_EQ(typed.high_bits(i), hi);
      ASSERT_EQ(typed.low_bits(i), lo);
    }
  };
  cases.push_back(d);

  // list<item: float>: list i has i % 4 items, item j of list i is null when
  // (i + j) % 5 == 0.
  auto item = [](int64_t i, int64_t j) { return float(i * 10 + j); };
  TypeCase l;
  l.name = "list_float";
  l.build = [item](int64_t begin, int64_t end) {
    // The list builder and this loop share the child builder: items go in here directly, while the
    // list builder tracks where each list starts.
    auto values = std::make_shared<FloatBuilder>();
    ListBuilder b(default_memory_pool(), values);
    for (int64_t i = begin; i < end; ++i) {
      if (null_at(i)) {
        // A null list gets no items, which is why its length is checked to be zero below.
        EXPECT_OK(b.AppendNull());
        continue;
      }
      // Opens the list before its items are appended, since the items that follow belong to the
      // list opened last.
      EXPECT_OK(b.Append());
      // Row 3 becomes [30, 31, null], as 3 + 2 is divisible by 5. Row 8 is valid with no items,
      // which keeps an empty list apart from a null one.
      for (int64_t j = 0; j < i % 4; ++j)
        EXPECT_OK((i + j) % 5 == 0 ? values->AppendNull() : values->Append(item(i, j)));
    }
    return *b.Finish();
  };
  l.check = [item](const Array& array, int64_t begin) {
    const auto& typed = static_cast<const ListArray&>(array);
    ASSERT_EQ(typed.type()->ToString(), "list<item: float>");
    for (int64_t i = 0; i < array.length(); ++i) {
      const int64_t row = begin + i;
      ASSERT_EQ(array.IsNull(i), null_at(row));
      if (null_at(row)) {
        ASSERT_EQ(typed.value_length(i), 0);
        continue;
      }
      // Item positions start at zero within the list, even when the outer array is itself a slice.
      auto items = std::static_pointer_cast<FloatArray>(typed.value_slice(i));
      ASSERT_EQ(items->length(), row % 4);
      for (int64_t j = 0; j < items->length(); ++j) {
        ASSERT_EQ(items->IsNull(j), (row + j) % 5 == 0);
        if (!items->IsNull(j)) {
          ASSERT_EQ(items->Value(j), item(row, j));
        }
      }
    }
  };
  cases.push_back(l);
  return cases;
}

// Each type is built whole, then cut into slices. A slice has to match the pattern from its own
// first row, equal a fresh array whose buffers start at offset zero, and have its nulls counted
// for its range alone.
TEST(ArrayTest, RoundTripEveryTypeWithNullsAndSlices) {
  constexpr int64_t kRows = 150;
  for (const auto& c : all_cases()) {
    SCOPED_TRACE(c.name);
    auto array = c.build(0, kRows);
    ASSERT_NE(array, nullptr);
    ASSERT_EQ(array->length(), kRows);
    ASSERT_OK(array->ValidateFull());
    // Comes to 65 of the 150 rows: 50 by the first rule and 22 by the second, less 7 rows that
    // meet both.
    int64_t nulls = 0;
    for (int64_t i = 0; i < kRows; ++i) nulls += null_at(i);
    EXPECT_EQ(array->null_count(), nulls);
    c.check(*array, 0);
    EXPECT_TRUE(array->Equals(*c.build(0, kRows)));

    // Slices whose bitmaps do not start on a byte boundary, nested slices
    // and empty ones, compared with arrays built for the same rows.
    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {0, 0}, {3, 10}, {9, 71}, {13, 1}, {77, 73}, {149, 1}, {150, 0}};
    for (auto [off, len] : ranges) {
      SCOPED_TRACE("slice " + std::to_string(off) + "+" + std::to_string(len));
      auto slice = array->Slice(off, len);
      ASSERT_EQ(slice->length(), len);
      ASSERT_OK(slice->ValidateFull());
      c.check(*slice, off);
      auto fresh = c.build(off, off + len);
      // Compared both ways round, since the two sides differ in offset and either could be the one
      // that ignores it.
      EXPECT_TRUE(slice->Equals(*fresh));
      EXPECT_TRUE(fresh->Equals(*slice));
      EXPECT_EQ(slice->null_count(), fresh->null_count());
      // Drops one row at each end, so offsets have to add up: slice 9+71 gives rows 10 to 78.
      // Shorter slices are skipped, as nothing would be left.
      if (len > 2) {
        auto nested = slice->Slice(1, len - 2);
        c.check(*nested, off + 1);
        EXPECT_TRUE(nested->Equals(*c.build(off + 1, off + len - 1)));
        EXPECT_FALSE(nested->Equals(*slice));
      }
    }
    // Same length but shifted by one row: at index 1 the first has a null, row 1, and the second a
    // value, row 2.
    EXPECT_FALSE(array->Slice(0, 20)->Equals(*array->Slice(1, 20)));
    EXPECT_FALSE(array->ToString().empty());
  }
}

// A builder that saw no null hands over no bitmap, and IsNull must cope with its absence. The
// second builder gets a validity list with one false entry, so it must have a bitmap.
TEST(ArrayTest, BuildersWithoutNullsHaveNoBitmap) {
  Int64Builder b;
  ASSERT_OK(b.AppendValues({1, 2, 3}));
  ASSERT_OK_AND_ASSIGN(auto array, b.Finish());
  EXPECT_EQ(array->null_bitmap(), nullptr);
  EXPECT_EQ(array->null_count(), 0);
  EXPECT_FALSE(array->IsNull(1));
  EXPECT_EQ(array->ToString(), "[\n  1,\n  2,\n  3\n]");

  Int32Builder with_valid;
  ASSERT_OK(with_valid.AppendValues({5, 6, 7}, {true, false, true}));
  ASSERT_OK_AND_ASSIGN(auto masked, with_valid.Finish());
  EXPECT_EQ(masked->null_count(), 1);
  EXPECT_TRUE(masked->IsNull(1));
  EXPECT_EQ(masked->ToString(), "[\n  5,\n  null,\n  7\n]");
}

TEST(ArrayTest, IsNullWithoutBitmapFollowsNullCount) {
  // No bitmap: a value is null only when every value is.
  auto values = Buffer::FromString(std::string(32, '\0'));
  // The last argument is the null count. Four 8-byte values fit the 32-byte buffer exactly, and a
  // count equal to the length marks each of them null without a bitmap.
  auto all_null = MakeArray(ArrayData::Make(int64(), 4, {nullptr, values}, 4));
  EXPECT_TRUE(all_null->IsNull(0));
  EXPECT_TRUE(all_null->IsNull(3));
  auto none_null = MakeArray(ArrayData::Make(int64(), 4, {nullptr, values}, 0));
  EXPECT_FALSE(none_null->IsNull(0));
  NullArray nulls(5);
  EXPECT_TRUE(nulls.IsNull(4));
  EXPECT_EQ(nulls.null_count(), 5);
  // A slice of a null array must take its count from its own length, 2, and not from the parent's
  // 5.
  EXPECT_EQ(nulls.Slice(1, 2)->null_count(), 2);
  EXPECT_TRUE(nulls.Slice(1, 2)->IsNull(0));
  EXPECT_OK(nulls.ValidateFull());
}

// Covers nested, dictionary and fixed-size types as well as flat ones. The null count has to equal
// the length and the result must pass full validation, so children and offsets need to be well
// formed too.
TEST(ArrayTest, MakeArrayOfNullForEveryType) {
  const std::vector<std::shared_ptr<DataType>> types = {
      null(), boolean(), int8(), int16(), int32(), int64(), uint8(), uint16(), uint32(),
      uint64(), float32(), float64(), utf8(), binary(), decimal128(10, 2),
      timestamp(TimeUnit::MILLI, "UTC"), date32(), time64(TimeUnit::MICRO), list(float32()),
      struct_({field("a", int32()), field("b", utf8())}), map(utf8(), int64()),
      fixed_size_list(int16(), 3), dictionary(int32(), utf8())};
  for (const auto& type : types) {
    SCOPED_TRACE(type->ToString());
    // Zero checks the empty layout, and 13 needs a bitmap that ends partway through its second
    // byte.
    for (int64_t n : {0, 1, 13}) {
      ASSERT_OK_AND_ASSIGN(auto array, MakeArrayOfNull(type, n));
      EXPECT_EQ(array->length(), n);
      EXPECT_EQ(array->null_count(), n);
      EXPECT_TRUE(array->type()->Equals(*type));
      ASSERT_OK(array->ValidateFull());
      for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(array->IsNull(i));
      ASSERT_OK_AND_ASSIGN(auto again, MakeArrayOfNull(type, n));
      EXPECT_TRUE(array->Equals(*again));
    }
  }
  // A type without support is reported as not implemented, and a negative length is an error too,
  // rather than an empty array.
  EXPECT_TRUE(MakeArrayOfNull(large_utf8(), 3).status().IsNotImplemented());
  EXPECT_FALSE(MakeArrayOfNull(int64(), -1).ok());
}

// Validate looks at sizes, counts and end offsets; ValidateFull also reads the values. The flag in
// each case says which of the two must catch the damage.
TEST(ArrayTest, ValidateFullFindsCorruptData) {
  // Packs 32-bit offsets into a buffer as raw bytes; n variable-length values need n + 1 of them.
  auto offsets = [](std::vector<int32_t> v) {
    return Buffer::FromString(std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4));
  };
  auto data = Buffer::FromString("abcdef");
  struct Case {
    std::string name;
    std::shared_ptr<ArrayData> data;
    bool cheap_ok;  // passes Validate, fails only ValidateFull
  };
  // Holds 100 as a little-endian integer. The 16-byte and the 32-byte decimal cases both read from
  // it, so it has to outlive the arrays made over it.
  uint8_t big[32];
  std::memset(big, 0, 32);
  big[0] = 100;  // 100 needs 3 digits
  const int64_t huge = INT64_MAX / 4;  // its size in bytes overflows
  auto bytes8 = Buffer::FromString("12345678");
  // The backing buffer holds 8 bytes, so n must not exceed 8 for the child itself to be valid.
  auto int8s = [&](int64_t n) { return ArrayData::Make(int8(), n, {nullptr, bytes8}, 0); };
  // map<int8, int8> over entries whose second key is null; the map's slot uses it.
  auto entry_type = map(int8(), int8())->field(0)->type();
  // Bitmap bit 0 is set and bit 1 is not, so the first key is valid and the second null. The value
  // column has no nulls.
  auto entries = ArrayData::Make(entry_type, 2, {nullptr},
                                 {ArrayData::Make(int8(), 2, {Buffer::FromString("\x01"), bytes8}, 1), int8s(2)}, 0);
  // In the first case the offsets 0, 4, 2, 6 end inside the 6 data bytes, so the cheap check
  // passes and only a walk over them finds the step back. An end of 9 is past the data and fails
  // both. In the overflow cases the length is so large that computing a size from it exceeds 64
  // bits, and the product must be refused rather than wrapped to a small number that seems to fit.
  const std::vector<Case> cases = {
      {"non-monotonic offsets", ArrayData::Make(utf8(), 3, {nullptr, offsets({0, 4, 2, 6}), data}, 0), true},
      {"last offset past data", ArrayData::Make(utf8(), 2, {nullptr, offsets({0, 4, 9}), data}, 0), false},
      {"negative first offset", ArrayData::Make(binary(), 1, {nullptr, offsets({-1, 2}), data}, 0), false},
      {"invalid utf8", ArrayData::Make(utf8(), 1, {nullptr, offsets({0, 2}), Buffer::FromString("\xC3\x28")}, 0), true},
      {"overlong utf8", ArrayData::Make(utf8(), 1, {nullptr, offsets({0, 2}), Buffer::FromString("\xC0\xAF")}, 0), true},
      {"offsets buffer too small", ArrayData::Make(utf8(), 3, {nullptr, offsets({0, 1}), data}, 0), false},
      {"values too small", ArrayData::Make(int64(), 2, {nullptr, Buffer::FromString("12345678")}, 0), false},
      {"nulls without bitmap", ArrayData::Make(int64(), 1, {nullptr, Buffer::FromString("12345678")}, 1), false},
      {"wrong buffer count", ArrayData::Make(int64(), 1, {nullptr}, 0), false},
      {"null count mismatch", ArrayData::Make(int8(), 3, {Buffer::FromString("\x07"), Buffer::FromString("abc")}, 1), true},
      {"decimal over precision", ArrayData::Make(decimal128(2, 0), 1, {nullptr, std::make_shared<Buffer>(big, 16)}, 0), true},
      {"list offsets past child", ArrayData::Make(list(int8()), 1, {nullptr, offsets({0, 5})}, {ArrayData::Make(int8(), 2, {nullptr, Buffer::FromString("ab")}, 0)}, 0), false},
      {"decimal256 over precision", ArrayData::Make(decimal256(2, 0), 1, {nullptr, std::make_shared<Buffer>(big, 32)}, 0), true},
      {"null map key", ArrayData::Make(map(int8(), int8()), 1, {nullptr, offsets({0, 2})}, {entries}, 0), true},
      {"int64 values size overflows", ArrayData::Make(int64(), huge, {nullptr, bytes8}, 0), false},
      {"offsets size overflows", ArrayData::Make(utf8(), INT64_MAX, {nullptr, offsets({0, 0}), data}, 0), false},
      {"fixed_size_list values overflow", ArrayData::Make(fixed_size_list(int8(), 8), huge, {nullptr}, {int8s(8)}, 0), false},
      {"dictionary indices size overflows", ArrayData::Make(dictionary(int32(), int8()), huge, {nullptr, bytes8}, 0), false},
  };
  for (const auto& c : cases) {
    auto array = MakeArray(c.data);
    EXPECT_EQ(array->Validate().ok(), c.cheap_ok) << c.name << ": " << array->Validate().ToString();
    Status full = array->ValidateFull();
    EXPECT_FALSE(full.ok()) << c.name;
    // Damage has to be reported as one of these two kinds, not as just some failure.
    EXPECT_TRUE(full.IsInvalid() || full.IsIndexError()) << full.ToString();
  }
  auto decimal = MakeArray(ArrayData::Make(decimal128(2, 0), 1, {nullptr, std::make_shared<Buffer>(big, 16)}, 0));
  EXPECT_EQ(decimal->ValidateFull().ToString(),
            "Invalid: Decimal value 100 does not fit in precision of 2");
  // A null key only counts where a map slot uses it.
  auto first_key_only = MakeArray(ArrayData::Make(map(int8(), int8()), 1, {nullptr, offsets({0, 1})}, {entries}, 0));
  EXPECT_OK(first_key_only->ValidateFull());
}

// Growth takes the larger of twice the capacity and the size needed, with 32 slots as the first
// step. Resize sets the exact capacity instead.
TEST(BuilderTest, GrowthRuleAndCapacity) {
  Int64Builder b;
  EXPECT_EQ(b.capacity(), 0);
  ASSERT_OK(b.Append(1));
  EXPECT_EQ(b.capacity(), 32);
  // The 32 appends bring the length to 33, one past the first room, which forces the first
  // doubling.
  for (int i = 0; i < 32; ++i) ASSERT_OK(b.Append(i));
  EXPECT_EQ(b.capacity(), 64);  // max(2 * 32, 33)
  ASSERT_OK(b.Reserve(1000));
  EXPECT_EQ(b.capacity(), 1033);  // max(2 * 64, 33 + 1000)
  // 33 + 10 fits in the 1033 slots, so nothing grows.
  ASSERT_OK(b.Reserve(10));
  EXPECT_EQ(b.capacity(), 1033);
  // Doubling would have given 2066, so 2000 shows that Resize does not apply the growth rule.
  ASSERT_OK(b.Resize(2000));
  EXPECT_EQ(b.capacity(), 2000);
  // Shrinking below the 33 values held is refused, and the length is unchanged afterwards.
  EXPECT_FALSE(b.Resize(5).ok());
  EXPECT_EQ(b.length(), 33);
  ASSERT_OK_AND_ASSIGN(auto array, b.Finish());
  EXPECT_EQ(array->length(), 33);
  // Finish trims the buffer and resets the builder.
  EXPECT_EQ(array->data()->buffers[1]->capacity(), 320);
  EXPECT_EQ(b.length(), 0);
  EXPECT_EQ(b.capacity(), 0);
  ASSERT_OK(b.Append(5));
  ASSERT_OK_AND_ASSIGN(auto second, b.Finish());
  EXPECT_EQ(std::static_pointer_cast<Int64Array>(second)->Value(0), 5);
  // A room over half filled is handed over as it is, not copied smaller.
  ASSERT_OK(b.Reserve(50));
  // 40 values fill 320 bytes of a room of 50 slots, 400 bytes rounded up to 448. That is more than
  // half, so the size is cut to 320 and the capacity stays.
  for (int i = 0; i < 40; ++i) ASSERT_OK(b.Append(i));
  ASSERT_OK_AND_ASSIGN(auto third, b.Finish());
  EXPECT_EQ(third->data()->buffers[1]->size(), 320);
  EXPECT_EQ(third->data()->buffers[1]->capacity(), 448);
  EXPECT_EQ(std::static_pointer_cast<Int64Array>(third)->Value(39), 39);
}

// The pool is declared outside the inner scope so that it outlives the builder and the array, and
// the final zero shows that both gave everything back.
TEST(BuilderTest, MillionInt64AppendsTakeLogarithmicAllocations) {
  CountingPool pool;
  {
    Int64Builder b(&pool);
    for (int64_t i = 0; i < 1000000; ++i) ASSERT_OK(b.Append(i));
    ASSERT_OK_AND_ASSIGN(auto array, b.Finish());
    EXPECT_EQ(std::static_pointer_cast<Int64Array>(array)->Value(999999), 999999);
    // 32 -> 2^20 slots by doubling is 16 steps, plus the final trim.
    EXPECT_LE(pool.calls(), 20) << "allocations " << pool.allocations << " reallocations "
                                << pool.reallocations;
  }
  EXPECT_EQ(pool.bytes_allocated(), 0);
}

TEST(BuilderTest, CustomPoolCarriesEveryBuffer) {
  CountingPool pool;
  {
    auto values = std::make_shared<FloatBuilder>(&pool);
    // The child builder has a pool of its own to set: passing it to the list builder alone would
    // not move the item buffers there.
    ListBuilder lists(&pool, values);
    StringBuilder strings(&pool);
    Decimal128Builder decimals(decimal128(5, 2), &pool);
    BooleanBuilder bools(&pool);
    TimestampBuilder ts(timestamp(TimeUnit::MILLI, "UTC"), &pool);
    for (int i = 0; i < 100; ++i) {
      // Opens list i, and the next line puts its single item into the shared child builder.
      ASSERT_OK(lists.Append());
      ASSERT_OK(values->Append(float(i)));
      ASSERT_OK(strings.Append("x"));
      ASSERT_OK(decimals.Append(0, uint64_t(i)));
      ASSERT_OK(bools.Append(i % 2 == 0));
      ASSERT_OK(ts.Append(i));
    }
    // One null makes the string builder create a bitmap, so a validity buffer is among those
    // checked too.
    ASSERT_OK(strings.AppendNull());
    std::vector<std::shared_ptr<Array>> arrays;
    // The child builder is left out, since finishing the list builder finishes it as well.
    for (ArrayBuilder* b : std::vector<ArrayBuilder*>{&lists, &strings, &decimals, &bools, &ts}) {
      ASSERT_OK_AND_ASSIGN(auto a, b->Finish());
      arrays.push_back(a);
    }
    EXPECT_EQ(arrays[4]->type()->ToString(), "timestamp[ms, tz=UTC]");
    std::vector<const Buffer*> owned;
    for (const auto& a : arrays) {
      // Missing bitmaps are null entries in the buffer list and are skipped.
      for (const auto& buf : a->data()->buffers)
        if (buf) {
          EXPECT_EQ(buf->memory_pool(), &pool) << a->type()->ToString();
        }
    }
    EXPECT_GT(pool.bytes_allocated(), 0);
  }
  EXPECT_EQ(pool.bytes_allocated(), 0);
  // Equal counts show that each allocation was freed once the arrays went away, on top of the byte
  // total being zero.
  EXPECT_EQ(pool.allocations.load(), pool.frees.load());
}

TEST(BuilderTest, BinaryCapacityErrorPastTwoGigabytes) {
  BinaryBuilder b;
  ASSERT_OK(b.Append("abc"));
  // The 3 bytes held plus 2147483645 asked for make 2147483648, one more than 32-bit offsets can
  // address.
  Status st = b.ReserveData(int64_t{INT32_MAX} - 2);
  EXPECT_TRUE(st.IsCapacityError()) << st.ToString();
  EXPECT_EQ(st.ToString(),
            "Capacity error: array cannot contain more than 2147483647 bytes, have 2147483648");
  // Appending a value that would cross the limit fails before touching it.
  std::string_view huge("x", 1);
  // The view claims far more bytes than its literal has, so the limit check has to come before any
  // read of the value.
  huge = std::string_view(huge.data(), size_t(INT32_MAX));
  StringBuilder s;
  ASSERT_OK(s.Append("a"));
  EXPECT_TRUE(s.Append(huge).IsCapacityError());
  // The refused append leaves the builder as it was, and it can still be finished with its first
  // value.
  EXPECT_EQ(s.length(), 1);
  ASSERT_OK_AND_ASSIGN(auto array, s.Finish());
  EXPECT_EQ(std::static_pointer_cast<StringArray>(array)->GetView(0), "a");
}

TEST(BuilderTest, EmptyArraysOfEveryBuilder) {
  std::vector<std::unique_ptr<ArrayBuilder>> builders;
  builders.push_back(std::make_unique<Int64Builder>());
  builders.push_back(std::make_unique<BooleanBuilder>());
  builders.push_back(std::make_unique<StringBuilder>());
  builders.push_back(std::make_unique<BinaryBuilder>());
  builders.push_back(std::make_unique<Decimal128Builder>(decimal128(10, 2)));
  builders.push_back(
      std::make_unique<ListBuilder>(default_memory_pool(), std::make_shared<FloatBuilder>()));
  // Finishing a builder that was never appended to must give a valid array of length zero, equal
  // to the one MakeEmptyArray makes for the same type.
  for (auto& b : builders) {
    ASSERT_OK_AND_ASSIGN(auto array, b->Finish());
    EXPECT_EQ(array->length(), 0);
    ASSERT_OK(array->ValidateFull());
    ASSERT_OK_AND_ASSIGN(auto empty, MakeEmptyArray(array->type()));
    EXPECT_TRUE(array->Equals(*empty)) << array->type()->ToString();
  }
  Decimal128Builder decimals(decimal128(9, 2));
  // The integer is unscaled: with scale 2, -150 prints as -1.50 and 12 as 0.12, the leading zero
  // included.
  ASSERT_OK(decimals.Append(Decimal128(-150)));
  ASSERT_OK(decimals.Append(Decimal128(12)));
  ASSERT_OK_AND_ASSIGN(auto dec_array, decimals.Finish());
  auto typed_dec = std::static_pointer_cast<Decimal128Array>(dec_array);
  EXPECT_EQ(typed_dec->Value(0), Decimal128(-150));
  EXPECT_EQ(typed_dec->FormatValue(0), "-1.50");
  EXPECT_EQ(dec_array->ToString(), "[\n  -1.50,\n  0.12\n]");

  // The constructor has no way to return an error, so the wrong type is reported when the builder
  // is finished.
  Decimal128Builder wrong(int64());
  EXPECT_TRUE(wrong.Finish().status().IsTypeError());
}

// Short values are copied as overlapping words: each length, after values
// of every other length, keeps its bytes and leaves its neighbours' alone.
TEST(BuilderTest, ValuesOfEveryShortLengthKeepTheirBytes) {
  // Each length from 0 to 40 appears twice, once as letters and once as zeros. With the two kinds
  // side by side, a byte that spills into a neighbour and stays there changes what is read back.
  std::vector<std::string> values;
  for (int length = 0; length <= 40; ++length) {
    std::string v;
    for (int i = 0; i < length; ++i) v += char('A' + (length * 7 + i) % 50);
    values.push_back(v);
    values.push_back(std::string(size_t(length), '\0'));
  }
  // Three routes to the same array: checked appends, unchecked appends one by one, and a callback
  // that is handed a `put` function.
  enum class Way { append, unsafe, all_at_once };
  for (const Way way : {Way::append, Way::unsafe, Way::all_at_once}) {
    StringBuilder b;
    if (way == Way::append) {
      for (const std::string& v : values) ASSERT_OK(b.Append(v));
    } else {
      // The unchecked routes do not grow the builder, so slots and bytes are both reserved first;
      // the bytes come to 1640 for the 82 values.
      ASSERT_OK(b.Reserve(int64_t(values.size())));
      int64_t bytes = 0;
      for (const std::string& v : values) bytes += int64_t(v.size());
      ASSERT_OK(b.ReserveData(bytes));
      if (way == Way::unsafe) {
        for (const std::string& v : values) b.UnsafeAppend(v);
      } else {
        b.UnsafeAppendAll([&](auto&& put) {
          for (const std::string& v : values) put(std::string_view(v));
        });
      }
    }
    ASSERT_OK_AND_ASSIGN(auto array, b.Finish());
    ASSERT_OK(array->ValidateFull());
    const auto& strings = static_cast<const StringArray&>(*array);
    ASSERT_EQ(strings.length(), int64_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(strings.GetView(int64_t(i)), values[i]) << i;
  }
}

// Values made in the builder's room, and texts put all at once, are marked
// valid or null in a bitmap that an earlier null made.
TEST(BuilderTest, ValuesMadeInPlaceKeepTheBitmapRight) {
  // The leading null puts a bitmap in place and shifts later values by one slot, so both the bits
  // and the positions have to start after it.
  Int64Builder ints;
  ASSERT_OK(ints.AppendNull());
  ASSERT_OK(ints.Reserve(5));
  // Points at the first free slot, after the null. It is fetched after Reserve, because growing
  // may move the buffer.
  std::int64_t* room = ints.UnsafeRoom();
  for (int i = 0; i < 5; ++i) room[i] = 10 + i;
  const std::uint8_t valid[] = {1, 0, 1};
  // Takes in 10, 11 and 12 but marks the second as null. The next call takes 13 and 14 without a
  // mask, which counts them as valid.
  ASSERT_OK(ints.AppendWritten(3, valid));
  ASSERT_OK(ints.AppendWritten(2));
  // Six slots are already used, so a further full capacity cannot have been written and is
  // refused.
  EXPECT_FALSE(ints.AppendWritten(ints.capacity()).ok());
  ASSERT_OK_AND_ASSIGN(auto array, ints.Finish());
  ASSERT_OK(array->ValidateFull());
  const auto& typed = static_cast<const Int64Array&>(*array);
  ASSERT_EQ(typed.length(), 6);
  EXPECT_EQ(typed.null_count(), 2);
  for (const int i : {0, 2}) EXPECT_TRUE(typed.IsNull(i)) << i;
  // The array reads null, 10, null, 12, 13, 14, so a valid value at index i is 9 + i.
  for (const int i : {1, 3, 4, 5}) EXPECT_EQ(typed.Value(i), 9 + i) << i;

  StringBuilder texts;
  ASSERT_OK(texts.AppendNull());
  ASSERT_OK(texts.Reserve(2));
  // The first text is 13 bytes and the second none, so 16 cover both.
  ASSERT_OK(texts.ReserveData(16));
  texts.UnsafeAppendAll([](auto&& put) {
    put(std::string_view("update_before"));
    put(std::string_view(""));
  });
  ASSERT_OK_AND_ASSIGN(auto strings, texts.Finish());
  ASSERT_OK(strings->ValidateFull());
  const auto& views = static_cast<const StringArray&>(*strings);
  EXPECT_EQ(views.null_count(), 1);
  EXPECT_FALSE(views.IsNull(1));
  // An empty text is a value, so it must not be taken for a null although both have length zero.
  EXPECT_FALSE(views.IsNull(2));
  EXPECT_EQ(views.GetView(1), "update_before");
  EXPECT_EQ(views.GetView(2), "");
}

TEST(BuilderTest, AppendNullsInBulk) {
  StringBuilder s;
  ASSERT_OK(s.Append("a"));
  // 70 nulls after one value run from index 1 to 70, so the run starts inside one bitmap byte and
  // ends inside another, with whole bytes between.
  ASSERT_OK(s.AppendNulls(70));
  ASSERT_OK(s.Append("b"));
  ASSERT_OK_AND_ASSIGN(auto array, s.Finish());
  ASSERT_OK(array->ValidateFull());
  EXPECT_EQ(array->null_count(), 70);
  auto strings = std::static_pointer_cast<StringArray>(array);
  EXPECT_EQ(strings->GetView(71), "b");
  EXPECT_TRUE(strings->IsNull(70));
  EXPECT_FALSE(strings->IsNull(0));

  BooleanBuilder bools;
  ASSERT_OK(bools.AppendValues({true, true, false}));
  ASSERT_OK(bools.AppendNulls(2));
  ASSERT_OK_AND_ASSIGN(auto barr, bools.Finish());
  auto typed = std::static_pointer_cast<BooleanArray>(barr);
  EXPECT_EQ(typed->true_count(), 2);
  // The two nulls count as neither true nor false, so the counts add up to 3 of the 5 slots.
  EXPECT_EQ(typed->false_count(), 1);
  // Without a length the slice runs to the end, so dropping the first value keeps both nulls.
  EXPECT_EQ(typed->Slice(1)->null_count(), 2);
}

}  // namespace
}  // namespace rivul::columnar
