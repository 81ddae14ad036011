/*
 * Builds arrays, batches and streams, passes them through the Arrow C data interface structs, and
 * checks what comes back as well as who owns it. One shared batch, made by the column helpers with
 * the same null pattern, feeds the array, batch and stream tests, while a small scripted reader
 * plays the producer for the streams. The tests follow one cycle: export into a stack struct,
 * inspect or alter it, then import it or call its release callback. A successful or refused import
 * is expected to leave release null, so a struct must not be released by hand afterwards. Weak
 * pointers show when the last owner of the data has let go.
 */
#include "columnar/c_data.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "columnar/decimal.h"
#include "test_util.h"

namespace rivul::columnar {
namespace {

// ------------------------------------------------------------ test data

std::shared_ptr<Buffer> Bytes(const void* data, size_t n) {
  std::shared_ptr<Buffer> b = AllocateBuffer(int64_t(n)).ValueOrDie();
  // The guard matters for empty input such as the zero-width column: data() of an empty vector may
  // be null, and memcpy must not be given a null pointer even for zero bytes.
  if (n > 0) std::memcpy(b->mutable_data(), data, n);
  return b;
}

// Copies the vector's bytes, so the caller's vector may die before the buffer does. It can't take
// vector<bool>, which has no contiguous data(); flags go through Bitmap instead.
template <typename T>
std::shared_ptr<Buffer> Values(const std::vector<T>& v) {
  return Bytes(v.data(), v.size() * sizeof(T));
}

// Packs flags with the least significant bit first, as Arrow bitmaps are laid out, and rounds up
// to whole bytes. For the ten rows of Validity() it gives two bytes: rows 0, 2, 3, 5 and 6 make
// 0x6d, rows 8 and 9 make 0x03, and the unused high bits stay zero.
std::shared_ptr<Buffer> Bitmap(const std::vector<bool>& valid) {
  std::vector<uint8_t> bits((valid.size() + 7) / 8, 0);
  for (size_t i = 0; i < valid.size(); ++i)
    if (valid[i]) bits[i / 8] |= uint8_t(1u << (i % 8));
  return Values(bits);
}

// Ten rows need two bitmap bytes, so slices can also start in the second byte. Raw byte vectors
// for Fixed must be sized from this constant times the type's width.
constexpr int64_t kRows = 10;

// Nulls at rows 1, 4 and 7, so slices cut the bitmap inside a byte.
std::vector<bool> Validity() {
  std::vector<bool> v(kRows);
  for (int64_t i = 0; i < kRows; ++i) v[size_t(i)] = i % 3 != 1;
  return v;
}

// Runs value_of for the valid rows alone, so a generator is never asked for rows 1, 4 or 7. The
// checks are EXPECT rather than ASSERT because GoogleTest's fatal assertions return without a
// value and can't be used in a function that returns an array.
template <typename Builder, typename Fn>
std::shared_ptr<Array> Build(Builder&& builder, Fn&& value_of) {
  const auto valid = Validity();
  for (int64_t i = 0; i < kRows; ++i) {
    if (valid[size_t(i)]) {
      EXPECT_OK(builder.Append(value_of(i)));
    } else {
      EXPECT_OK(builder.AppendNull());
    }
  }
  return builder.Finish().ValueOrDie();
}

// Fixed-width values given as raw bytes (kRows * width of them).
std::shared_ptr<Array> Fixed(std::shared_ptr<DataType> type, const std::vector<uint8_t>& raw) {
  return MakeArray(ArrayData::Make(std::move(type), kRows, {Bitmap(Validity()), Values(raw)}));
}

// Gives a pattern in which neighbouring bytes differ, so a wrong offset or width shows up in
// comparisons. The cast wraps modulo 256: byte 36 is 253 and byte 37 is 4.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> raw(n);
  for (size_t i = 0; i < n; ++i) raw[i] = uint8_t(i * 7 + 1);
  return raw;
}

// Turns nullopt into a null and returns the ArrayData rather than an Array, because the callers
// mostly plug it in as a child or as a dictionary.
std::shared_ptr<ArrayData> StringData(const std::vector<std::optional<std::string>>& values) {
  StringBuilder b;
  for (const auto& v : values) EXPECT_OK(v ? b.Append(*v) : b.AppendNull());
  return b.Finish().ValueOrDie()->data();
}

// One column of every type the C interface carries arrays of, each with
// nulls.
std::vector<std::shared_ptr<Field>> g_fields;
// Returns the columns and, as a side effect, refills g_fields with one matching field per column.
// The two lists are tied by position, so new columns have to go through add, which extends both.
ArrayVector AllColumns() {
  ArrayVector columns;
  auto add = [&](std::string name, std::shared_ptr<Array> a, bool nullable = true) {
    // The array is moved into the vector first, so its type must be read from columns.back() on
    // the next line; by then the parameter is empty.
    columns.push_back(std::move(a));
    g_fields.push_back(field(std::move(name), columns.back()->type(), nullable));
  };
  // Several tests call this in one process. Without the clear, fields of an earlier call would
  // stay in front and the schema would have more fields than the batch has columns.
  g_fields.clear();
  add("i8", Build(Int8Builder(), [](int64_t i) { return int8_t(-i * 11); }));
  add("i16", Build(Int16Builder(), [](int64_t i) { return int16_t(i * 1000 - 3000); }));
  add("i32", Build(Int32Builder(), [](int64_t i) { return int32_t(i * 100000 - 7); }));
  // Row 0 holds the smallest int64 and the later rows hold values above 32 bits, so narrowing
  // anywhere on the way would be noticed.
  add("i64", Build(Int64Builder(), [](int64_t i) { return i == 0 ? INT64_MIN : i << 40; }));
  // The values run from 250 to 255, above the signed 8-bit range; the wider unsigned columns
  // likewise sit in the upper half of their range, where a signed reading would differ.
  add("u8", Build(UInt8Builder(), [](int64_t i) { return uint8_t(250 + i % 6); }));
  add("u16", Build(UInt16Builder(), [](int64_t i) { return uint16_t(65535 - i); }));
  add("u32", Build(UInt32Builder(), [](int64_t i) { return uint32_t(4000000000u + i); }));
  add("u64", Build(UInt64Builder(), [](int64_t i) { return UINT64_MAX - uint64_t(i); }));
  add("f32", Build(FloatBuilder(), [](int64_t i) { return float(i) * 0.5f - 1.0f; }));
  add("f64", Build(DoubleBuilder(), [](int64_t i) { return double(i) / 3.0; }));
  add("bool", Build(BooleanBuilder(), [](int64_t i) { return i % 2 == 0; }));
  // Row i is the letter 'a' + i repeated i times. Row 0 is therefore an empty but valid string,
  // which has to stay distinct from the null in row 1.
  add("str", Build(StringBuilder(), [](int64_t i) { return std::string(size_t(i), 'a' + char(i)); }));
  // Each value starts with a NUL byte and a byte that is not valid UTF-8, so the bytes survive
  // only if lengths come from the offsets and not from C string handling. The explicit 2 keeps the
  // NUL in the std::string.
  add("bin", Build(BinaryBuilder(), [](int64_t i) { return std::string("\0\xff", 2) + char(i); }));
  add("dec", Build(Decimal128Builder(decimal128(10, 2)), [](int64_t i) {
        return Decimal128::FromString(std::to_string(i * 1234 - 5000) + ".5").ValueOrDie();
      }));
  add("date", Build(Date32Builder(), [](int64_t i) { return int32_t(19000 + i); }));
  add("time", Build(Time64Builder(time64(TimeUnit::MICRO)),
                    [](int64_t i) { return int64_t(i * 3600000000LL); }));
  add("ts_utc", Build(TimestampBuilder(timestamp(TimeUnit::MILLI, "UTC")),
                      [](int64_t i) { return int64_t(1700000000000LL + i); }));
  add("ts", Build(TimestampBuilder(timestamp(TimeUnit::MILLI)),
                  [](int64_t i) { return int64_t(-i * 1000); }));
  {
    // The valid rows have i % 3 equal to 0 or 2. Rows 2, 5 and 8 hold two floats, for example {2,
    // 3} in row 2; rows 0, 6 and 9 are empty but not null; and row 3 holds a single null element.
    ListBuilder b(default_memory_pool(), std::make_shared<FloatBuilder>());
    auto* values = static_cast<FloatBuilder*>(b.value_builder());
    for (int64_t i = 0; i < kRows; ++i) {
      if (!Validity()[size_t(i)]) {
        EXPECT_OK(b.AppendNull());
        continue;
      }
      // Opens the list row before its values are appended to the shared child builder; the values
      // that follow belong to this row.
      EXPECT_OK(b.Append());
      for (int64_t k = 0; k < i % 3; ++k) EXPECT_OK(values->Append(float(i + k)));
      if (i == 3) EXPECT_OK(values->AppendNull());
    }
    add("list_f32", b.Finish().ValueOrDie());
  }
  add("null", std::make_shared<NullArray>(kRows));
  add("f16", Fixed(float16(), Counting(kRows * 2)));
  add("dec256", Fixed(decimal256(40, 5), std::vector<uint8_t>(kRows * 32, 0)));
  add("fsb", Fixed(fixed_size_binary(3), Counting(kRows * 3)));
  // Zero-width values need no bytes at all, so the value buffer is empty although the array has
  // ten rows and a bitmap.
  add("fsb0", Fixed(fixed_size_binary(0), {}));
  add("date64", Fixed(date64(), std::vector<uint8_t>(kRows * 8, 0)));
  add("time32", Fixed(time32(TimeUnit::MILLI), Counting(kRows * 4)));
  add("dur", Fixed(duration(TimeUnit::NANO), Counting(kRows * 8)));
  {
    // struct<a: int32 not null, b: string>, children aligned with the parent.
    std::vector<int32_t> a(kRows);
    std::vector<std::optional<std::string>> b;
    for (int64_t i = 0; i < kRows; ++i) {
      a[size_t(i)] = int32_t(i * i);
      // Child b is null in rows 0, 4 and 8, while the parent is null in rows 1, 4 and 7. That
      // covers a null child under a valid parent, the reverse, and both null at once in row 4.
      b.push_back(i % 4 == 0 ? std::nullopt : std::optional<std::string>(std::to_string(i)));
    }
    auto type = struct_({field("a", int32(), false), field("b", utf8())});
    // Child a has no bitmap and a null count of 0, in line with its non-nullable field. Null
    // parent rows still take up a slot in each child, so both children have kRows entries.
    add("struct", MakeArray(ArrayData::Make(
                      type, kRows, {Bitmap(Validity())},
                      {ArrayData::Make(int32(), kRows, {nullptr, Values(a)}, 0), StringData(b)})));
  }
  {
    // map<string, int64>: row i holds i % 3 entries.
    std::vector<int32_t> offsets{0};
    std::vector<std::optional<std::string>> keys;
    std::vector<int64_t> values;
    std::vector<bool> values_valid;
    for (int64_t i = 0; i < kRows; ++i) {
      // Null rows get no entries and repeat the previous offset. The offsets come out as 0, 0, 0,
      // 2, 2, 2, 4, 4, 4, 6, 6: one more than there are rows, with two entries each for rows 2, 5
      // and 8.
      const int64_t n = Validity()[size_t(i)] ? i % 3 : 0;
      for (int64_t k = 0; k < n; ++k) {
        keys.push_back("k" + std::to_string(i) + std::to_string(k));
        values.push_back(i * 10 + k);
        // The second entry of each filled row has a null value. Keys are given no nulls, as the
        // map type's key field is not nullable.
        values_valid.push_back(k != 1);
      }
      offsets.push_back(int32_t(keys.size()));
    }
    auto type = map(utf8(), int64());
    const auto n = int64_t(keys.size());
    // The entries' struct type is taken from the map type itself, so the child names and
    // nullability match what the map declares.
    auto entries = ArrayData::Make(
        type->field(0)->type(), n, {nullptr},
        {StringData(keys), ArrayData::Make(int64(), n, {Bitmap(values_valid), Values(values)})}, 0);
    add("map", MakeArray(ArrayData::Make(type, kRows, {Bitmap(Validity()), Values(offsets)},
                                         {entries})));
  }
  {
    // fixed_size_list<int16, 2>, values partly null.
    std::vector<int16_t> v(kRows * 2);
    std::vector<bool> valid(kRows * 2);
    // Row i owns child elements 2i and 2i + 1, and null rows keep their two slots. Elements 0, 5,
    // 10 and 15 are null, so row 0 is half null, and element 15 lies inside row 7, which is itself
    // null.
    for (size_t i = 0; i < v.size(); ++i) {
      v[i] = int16_t(i);
      valid[i] = i % 5 != 0;
    }
    auto child = ArrayData::Make(int16(), kRows * 2, {Bitmap(valid), Values(v)});
    add("fsl", MakeArray(ArrayData::Make(fixed_size_list(int16(), 2), kRows,
                                         {Bitmap(Validity())}, {child})));
  }
  {
    // dictionary<values=string, indices=int8, ordered=1>
    std::vector<int8_t> idx(kRows);
    // Valid rows use index 0 or 2; index 1 falls on the null rows. Index 2 points at a null
    // dictionary value, so rows 2, 5 and 8 are valid by the bitmap yet refer to a null.
    for (int64_t i = 0; i < kRows; ++i) idx[size_t(i)] = int8_t(i % 3);
    auto data = ArrayData::Make(dictionary(int8(), utf8(), true), kRows,
                                {Bitmap(Validity()), Values(idx)});
    data->dictionary = StringData({"x", "yy", std::nullopt});
    add("dict", MakeArray(data));
  }
  return columns;
}

std::shared_ptr<RecordBatch> CDataAllTypesBatch() {
  // AllColumns must finish before g_fields is read below. Calling it inside the argument list
  // would leave the order to the compiler and could pair the columns with stale fields.
  ArrayVector columns = AllColumns();
  auto metadata = key_value_metadata({{"zeta", "1"}, {"alpha", ""}, {"k", "v\0w"}});
  return RecordBatch::Make(schema(g_fields, metadata), kRows, std::move(columns));
}

// Renders a C schema tree: name:format, '?' when nullable, flags, children
// in parentheses and the dictionary in brackets.
std::string Render(const ArrowSchema& s) {
  // Children and dictionary are rendered by recursion, so a single string comparison covers the
  // tree. A nullable list of floats named x becomes "x:+l?(item:f?)". A missing name is printed as
  // <null>, which keeps it apart from an empty one.
  std::string out = std::string(s.name ? s.name : "<null>") + ":" + s.format;
  if (s.flags & ARROW_FLAG_NULLABLE) out += "?";
  if (s.flags & ARROW_FLAG_DICTIONARY_ORDERED) out += " ordered";
  if (s.flags & ARROW_FLAG_MAP_KEYS_SORTED) out += " sorted";
  if (s.n_children > 0) {
    out += "(";
    for (int64_t i = 0; i < s.n_children; ++i) out += (i ? "," : "") + Render(*s.children[i]);
    out += ")";
  }
  if (s.dictionary != nullptr) out += "[" + Render(*s.dictionary) + "]";
  return out;
}

// Metadata in the C interface's encoding, written out by hand.
std::string EncodedMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto put = [&](int32_t n) { out.append(reinterpret_cast<const char*>(&n), 4); };
  put(int32_t(pairs.size()));
  for (const auto& [k, v] : pairs) {
    put(int32_t(k.size()));
    out += k;
    put(int32_t(v.size()));
    out += v;
  }
  return out;
}

// The metadata of a C schema, whose length is only known by parsing it.
std::string RawMetadata(const char* p) {
  if (p == nullptr) return "<null>";
  int32_t n;
  std::memcpy(&n, p, 4);
  size_t size = 4;
  for (int32_t i = 0; i < 2 * n; ++i) {
    int32_t len;
    std::memcpy(&len, p + size, 4);
    size += 4 + size_t(len);
  }
  return std::string(p, size);
}

// ---------------------------------------------------------------- schemas

TEST(CDataSchema, FormatStringsAndChildren) {
  struct Case {
    std::shared_ptr<DataType> type;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {null(), "x:n?"},
      {boolean(), "x:b?"},
      {int8(), "x:c?"},
      {uint8(), "x:C?"},
      {int16(), "x:s?"},
      {uint16(), "x:S?"},
      {int32(), "x:i?"},
      {uint32(), "x:I?"},
      {int64(), "x:l?"},
      {uint64(), "x:L?"},
      {float16(), "x:e?"},
      {float32(), "x:f?"},
      {float64(), "x:g?"},
      {utf8(), "x:u?"},
      {binary(), "x:z?"},
      {large_utf8(), "x:U?"},
      {large_binary(), "x:Z?"},
      {fixed_size_binary(16), "x:w:16?"},
      {fixed_size_binary(0), "x:w:0?"},
      {decimal128(10, 2), "x:d:10,2?"},
      {decimal128(38, 0), "x:d:38,0?"},
      {decimal256(40, 5), "x:d:40,5,256?"},
      {date32(), "x:tdD?"},
      {date64(), "x:tdm?"},
      {time32(TimeUnit::SECOND), "x:tts?"},
      {time32(TimeUnit::MILLI), "x:ttm?"},
      {time64(TimeUnit::MICRO), "x:ttu?"},
      {time64(TimeUnit::NANO), "x:ttn?"},
      {timestamp(TimeUnit::MILLI, "UTC"), "x:tsm:UTC?"},
      {timestamp(TimeUnit::MILLI), "x:tsm:?"},
      {timestamp(TimeUnit::SECOND, "Europe/Paris"), "x:tss:Europe/Paris?"},
      {timestamp(TimeUnit::MICRO), "x:tsu:?"},
      {timestamp(TimeUnit::NANO, "+01:00"), "x:tsn:+01:00?"},
      {duration(TimeUnit::MICRO), "x:tDu?"},
      {list(float32()), "x:+l?(item:f?)"},
      {list(field("element", float32(), false)), "x:+l?(element:f)"},
      {large_list(int32()), "x:+L?(item:i?)"},
      {fixed_size_list(int16(), 3), "x:+w:3?(item:s?)"},
      {struct_({field("a", int32(), false), field("b", utf8())}), "x:+s?(a:i,b:u?)"},
      {struct_({}), "x:+s?"},
      {map(utf8(), int64()), "x:+m?(entries:+s(key:u,value:l?))"},
      {map(int32(), list(utf8()), true), "x:+m? sorted(entries:+s(key:i,value:+l?(item:u?)))"},
      {dictionary(int32(), utf8()), "x:i?[:u?]"},
      {dictionary(uint8(), list(int64()), true), "x:C? ordered[:+l?(item:l?)]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type->ToString());
    const auto f = field("x", c.type);
    // Left uninitialised on purpose of the check: a successful export has to set the members
    // Render reads, down to a null dictionary and a zero child count.
    ArrowSchema s;
    ASSERT_OK(ExportField(*f, &s));
    EXPECT_EQ(Render(s), c.expected);
    // A field without metadata must give a null pointer, not an encoded list of zero pairs.
    EXPECT_EQ(s.metadata, nullptr);
    ASSERT_OK_AND_ASSIGN(auto back, ImportField(&s));
    EXPECT_EQ(s.release, nullptr) << "the importer takes the struct over";
    EXPECT_TRUE(back->Equals(*f, true)) << back->ToString();
    // Equals ignores list child names; the text does not.
    EXPECT_EQ(back->ToString(), f->ToString());
  }
}

TEST(CDataSchema, NullabilityAndTypeOnlyExport) {
  ArrowSchema s;
  ASSERT_OK(ExportField(*field("id", int64(), false), &s));
  EXPECT_EQ(Render(s), "id:l");
  ASSERT_OK_AND_ASSIGN(auto f, ImportField(&s));
  EXPECT_FALSE(f->nullable());

  // A bare type has no name or nullability to pass on. It is exported with an empty name and as
  // nullable, hence the leading colon and the '?'. Reusing s is fine because the import above took
  // its contents over.
  ASSERT_OK(ExportType(*decimal128(10, 2), &s));
  EXPECT_EQ(Render(s), ":d:10,2?");
  ASSERT_OK_AND_ASSIGN(auto t, ImportType(&s));
  EXPECT_EQ(t->ToString(), "decimal128(10, 2)");
}

TEST(CDataSchema, SchemaIsAStructWithMetadataInBinaryForm) {
  auto field_md = key_value_metadata({{"comment", "event time"}});
  // The explicit length of 3 keeps the NUL inside the value; a std::string built from the
  // literal's pointer would end at "v".
  auto schema_md = key_value_metadata({{"zeta", "1"}, {"alpha", ""}, {"k", std::string("v\0w", 3)}});
  auto s = schema({field("event_time", int64(), false, field_md), field("value", utf8())},
                  schema_md);
  ArrowSchema c;
  ASSERT_OK(ExportSchema(*s, &c));
  EXPECT_EQ(Render(c), ":+s(event_time:l,value:u?)");
  // The struct standing for a whole schema is not nullable, unlike a struct field exported with
  // default nullability.
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(RawMetadata(c.metadata),
            EncodedMetadata({{"zeta", "1"}, {"alpha", ""}, {"k", std::string("v\0w", 3)}}));
  EXPECT_EQ(RawMetadata(c.children[0]->metadata), EncodedMetadata({{"comment", "event time"}}));
  EXPECT_EQ(c.children[1]->metadata, nullptr);

  ASSERT_OK_AND_ASSIGN(auto back, ImportSchema(&c));
  EXPECT_TRUE(back->Equals(*s, /*check_metadata=*/true));
  // Order of insertion survives.
  EXPECT_EQ(back->metadata()->keys(), (std::vector<std::string>{"zeta", "alpha", "k"}));
  EXPECT_EQ(back->metadata()->value(2), std::string("v\0w", 3));
}

// Formats the importer doesn't know, such as "vu" or a 64-bit decimal, give NotImplemented. Known
// ones with bad parameters give Invalid: "d:39,2" exceeds the 38 digits of a 128-bit decimal, and
// "+l" comes without the child it needs.
TEST(CDataSchema, ImportRefusesMalformedFormats) {
  struct Case {
    std::string format;
    StatusCode code;
  };
  const std::vector<Case> cases = {
      {"", StatusCode::NotImplemented},      {"x", StatusCode::NotImplemented},
      {"vu", StatusCode::NotImplemented},    {"d:10", StatusCode::Invalid},
      {"d:a,2", StatusCode::Invalid},        {"d:10,2,64", StatusCode::NotImplemented},
      {"d:39,2", StatusCode::Invalid},       {"w:-1", StatusCode::Invalid},
      {"w:", StatusCode::Invalid},           {"tsx:", StatusCode::Invalid},
      {"ttx", StatusCode::Invalid},          {"+l", StatusCode::Invalid},
      {"+w:x", StatusCode::Invalid},         {"+ud:0", StatusCode::NotImplemented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    bool released = false;
    ArrowSchema s{};
    s.format = c.format.c_str();
    s.name = "";
    // The struct is hand-made, so release is a lambda without captures that converts to a C
    // function pointer. It reaches the local flag through private_data, and clears release as the
    // interface demands of every callback.
    s.private_data = &released;
    s.release = [](ArrowSchema* self) {
      *static_cast<bool*>(self->private_data) = true;
      self->release = nullptr;
    };
    auto r = ImportType(&s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), c.code) << r.status().ToString();
    EXPECT_TRUE(released) << "a failed import still releases the struct";
  }

  // A dictionary whose indices are not integers; a schema that is no struct.
  ArrowSchema s;
  ASSERT_OK(ExportType(*utf8(), &s));
  ArrowSchema values;
  ASSERT_OK(ExportType(*utf8(), &values));
  s.dictionary = &values;  // not owned by s: release it ourselves below
  EXPECT_TRUE(ImportType(&s).status().IsInvalid());
  values.release(&values);

  // An int64 exports and parses well, but a schema has to be a struct. The refused import still
  // consumes the struct, as the null release shows.
  ASSERT_OK(ExportType(*int64(), &s));
  auto r = ImportSchema(&s);
  EXPECT_TRUE(r.status().IsInvalid());
  EXPECT_EQ(s.release, nullptr);
}

// Counts in the structs are the producer's word: absurd ones give an error
// status, never an exception or a huge allocation.
TEST(CDataSchema, ImportRefusesAbsurdCounts) {
  // One real child is shared by all the cases. The hand-made parents' callback merely sets a flag,
  // so the child stays alive through the loop and is released once at the end.
  ArrowSchema child;
  ASSERT_OK(ExportField(*field("a", int32()), &child));
  ArrowSchema* children[] = {&child};
  // Claims 2^31 - 1 pairs, then a key of negative length.
  const std::string metadata = [] {
    std::string m;
    for (int32_t n : {INT32_MAX, -5}) m.append(reinterpret_cast<const char*>(&n), 4);
    return m;
  }();
  struct Case {
    const char* name;
    const char* format;
    int64_t n_children;
    const char* metadata;
    const char* error;
  };
  const std::vector<Case> cases{
      {"2^62 children", "+s", int64_t{1} << 62, nullptr, "invalid child list"},
      {"negative children", "+s", -1, nullptr, "invalid child list"},
      {"2^31 - 1 metadata pairs", "+s", 1, metadata.c_str(), "negative length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool released = false;
    ArrowSchema s{};
    s.format = c.format;
    s.name = "";
    s.metadata = c.metadata;
    s.n_children = c.n_children;
    s.children = children;
    s.private_data = &released;
    s.release = [](ArrowSchema* self) {
      *static_cast<bool*>(self->private_data) = true;
      self->release = nullptr;
    };
    auto r = ImportSchema(&s);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().IsInvalid()) << r.status().ToString();
    EXPECT_NE(r.status().message().find(c.error), std::string::npos) << r.status().ToString();
    EXPECT_TRUE(released);
  }
  child.release(&child);
}

// ------------------------------------------------------------------ arrays

TEST(CDataArray, EveryTypeRoundTripsWholeAndSliced) {
  const auto batch = CDataAllTypesBatch();
  // The slices cover the whole array, starts inside the first bitmap byte, a single row in the
  // second byte, and empty ranges both in the middle and just past the last row.
  const std::vector<std::pair<int64_t, int64_t>> slices = {
      {0, kRows}, {1, 9}, {3, 5}, {9, 1}, {4, 0}, {kRows, 0}};
  for (int col = 0; col < batch->num_columns(); ++col) {
    for (auto [off, len] : slices) {
      const auto array = batch->column(col)->Slice(off, len);
      SCOPED_TRACE(batch->column_name(col) + " [" + std::to_string(off) + ", +" +
                   std::to_string(len) + ")");
      ArrowArray c;
      ArrowSchema cs;
      ASSERT_OK(ExportArray(*array, &c, &cs));
      EXPECT_EQ(c.length, len);
      EXPECT_EQ(c.offset, array->offset()) << "slices are exported in place";
      EXPECT_EQ(c.null_count, array->null_count());
      // Consumes both structs, so a new pair is declared for each slice and nothing is released by
      // hand.
      ASSERT_OK_AND_ASSIGN(auto back, ImportArray(&c, &cs));
      EXPECT_EQ(c.release, nullptr);
      EXPECT_EQ(cs.release, nullptr);
      ASSERT_OK(back->ValidateFull());
      EXPECT_EQ(back->type()->ToString(), array->type()->ToString());
      EXPECT_TRUE(back->Equals(*array)) << back->ToString() << "\nvs\n" << array->ToString();
      // Nulls are compared row by row as well, which checks that the slice offset is applied to
      // the bitmap in the imported array.
      for (int64_t i = 0; i < len; ++i) EXPECT_EQ(back->IsNull(i), array->IsNull(i)) << i;
    }
  }
}

TEST(CDataArray, ExportIsZeroCopyAndKeepsBuffersAlive) {
  // A weak pointer watches the value buffer without keeping it alive, so expiry tells exactly when
  // the last owner is gone.
  std::weak_ptr<Buffer> values;
  const void* values_address;
  ArrowArray c;
  {
    Int64Builder b;
    // Nulls fall on rows 3, 13, 23 and so on. The slice of 50 rows from 13 covers rows 13 to 62
    // and contains five of them: 13, 23, 33, 43 and 53.
    for (int64_t i = 0; i < 100; ++i) ASSERT_OK(i % 10 == 3 ? b.AppendNull() : b.Append(i));
    auto array = b.Finish().ValueOrDie();
    values = array->data()->buffers[1];
    values_address = array->data()->buffers[1]->data();
    ASSERT_OK(ExportArray(*array->Slice(13, 50), &c));
  }
  // Only the exported struct holds the data now.
  ASSERT_FALSE(values.expired());
  EXPECT_EQ(c.n_buffers, 2);
  EXPECT_EQ(c.buffers[1], values_address);
  EXPECT_EQ(c.offset, 13);
  EXPECT_EQ(c.null_count, 5);
  ASSERT_OK_AND_ASSIGN(auto back, ImportArray(&c, int64()));
  const auto& typed = static_cast<const Int64Array&>(*back);
  EXPECT_TRUE(typed.IsNull(0));   // row 13
  EXPECT_EQ(typed.Value(1), 14);
  EXPECT_TRUE(typed.IsNull(10));  // row 23
  EXPECT_EQ(typed.Value(49), 62);
  // raw_values() already includes the offset, so it must point 13 elements into the original
  // buffer; any copy would give another address.
  EXPECT_EQ(typed.raw_values(), static_cast<const int64_t*>(values_address) + 13);
  // Drops the last owner. The reference typed points into the array destroyed here and must not be
  // used after this.
  back.reset();
  EXPECT_TRUE(values.expired()) << "releasing the import releases the export";
}

TEST(CDataArray, ChildrenMovedOutOutliveTheirParent) {
  const auto batch = CDataAllTypesBatch();
  ArrowArray parent;
  ASSERT_OK(ExportRecordBatch(*batch->Slice(2, 6), &parent));
  ASSERT_EQ(parent.n_children, batch->num_columns());
  const int str = batch->schema()->GetFieldIndex("str");
  const int list_col = batch->schema()->GetFieldIndex("list_f32");
  // Move two children out, release the parent, then use the children.
  ArrowArray moved_str = *parent.children[str];
  // The struct copy is bitwise, so both copies now hold the same release callback. Clearing it in
  // the parent marks the child as moved; otherwise the parent's release would free the child and
  // the later import would free it a second time.
  parent.children[str]->release = nullptr;
  ArrowArray moved_list = *parent.children[list_col];
  parent.children[list_col]->release = nullptr;
  parent.release(&parent);
  EXPECT_EQ(parent.release, nullptr);

  // The children are imported in a different order from the move, after the parent is gone, so
  // each must own its buffers without leaning on the parent or on a sibling.
  ASSERT_OK_AND_ASSIGN(auto list_back, ImportArray(&moved_list, list(float32())));
  ASSERT_OK_AND_ASSIGN(auto str_back, ImportArray(&moved_str, utf8()));
  EXPECT_TRUE(str_back->Equals(*batch->column(str)->Slice(2, 6)));
  EXPECT_TRUE(list_back->Equals(*batch->column(list_col)->Slice(2, 6)));
}

TEST(CDataArray, NullsWithoutBitmapAndEmptyBuffers) {
  // Every value null but no bitmap: consumers get a bitmap anyway.
  auto all_null = MakeArray(ArrayData::Make(int32(), 5, {nullptr, Values(std::vector<int32_t>(5))}, 5));
  ArrowArray c;
  ASSERT_OK(ExportArray(*all_null, &c));
  ASSERT_NE(c.buffers[0], nullptr);
  EXPECT_EQ(c.null_count, 5);
  // The mask picks the bits of the five rows; the upper three bits of the byte lie beyond the
  // array and are not checked.
  EXPECT_EQ(static_cast<const uint8_t*>(c.buffers[0])[0] & 0x1f, 0);
  ASSERT_OK_AND_ASSIGN(auto back, ImportArray(&c, int32()));
  EXPECT_EQ(back->null_count(), 5);
  EXPECT_TRUE(back->IsNull(4));

  // Empty arrays whose buffers the core left out still give consumers
  // readable offsets.
  for (const auto& type : {utf8(), binary(), list(float32()), int64()}) {
    SCOPED_TRACE(type->ToString());
    ASSERT_OK_AND_ASSIGN(auto empty, MakeEmptyArray(type));
    ASSERT_OK(ExportArray(*empty, &c));
    // Starts at 1 because buffer 0 is the validity bitmap, which may be null when there are no
    // nulls.
    for (int64_t i = 1; i < c.n_buffers; ++i) ASSERT_NE(c.buffers[i], nullptr) << i;
    // Strings and binaries have three buffers, a list just two, but in each of them buffer 1 holds
    // the offsets. Offsets have length + 1 entries, so even an empty array must offer one readable
    // zero. For int64 buffer 1 holds values, and there are none to read.
    if (c.n_buffers == 3 || type->id() == Type::LIST) {
      EXPECT_EQ(static_cast<const int32_t*>(c.buffers[1])[0], 0);
    }
    ASSERT_OK_AND_ASSIGN(auto back, ImportArray(&c, type));
    EXPECT_EQ(back->length(), 0);
  }
}

TEST(CDataArray, ImportRefusesStructsThatDoNotFitTheType) {
  Int32Builder b;
  ASSERT_OK(b.AppendValues({1, 2, 3}));
  auto array = b.Finish().ValueOrDie();
  // Watches the data behind array to find out, after all the failed imports, whether an exported
  // struct still holds it.
  const std::weak_ptr<ArrayData> data = array->data();
  auto strings = MakeArray(StringData({"a", "bc"}));
  auto dict = MakeArray(ArrayData::Make(dictionary(int32(), utf8()), 3, {nullptr, array->data()->buffers[1]}, 0));
  dict->data()->dictionary = strings->data();

  // The mangle step alters a correctly exported struct before the import. The importer must
  // therefore judge the struct by its own fields and still call the producer's release callback,
  // except in the case where that has already been done.
  struct Case {
    const char* what;
    std::shared_ptr<Array> source;
    std::shared_ptr<DataType> type;
    void (*mangle)(ArrowArray*);
  };
  std::vector<Case> cases = {
      {"string read as int32 buffers", array, utf8(), [](ArrowArray*) {}},
      {"released", array, int32(), [](ArrowArray* a) { a->release(a); }},
      {"negative length", array, int32(), [](ArrowArray* a) { a->length = -1; }},
      {"nulls without bitmap", array, int32(), [](ArrowArray* a) { a->null_count = 2; }},
      {"missing values", array, int32(), [](ArrowArray* a) { a->buffers[1] = nullptr; }},
      {"stray children", array, int32(), [](ArrowArray* a) { a->n_children = 1; }},
      // Sizes of buffers computed from lengths near INT64_MAX overflow.
      {"int32 values of INT64_MAX rows", array, int32(), [](ArrowArray* a) { a->length = INT64_MAX; }},
      {"offset + length + 1 offsets", strings, utf8(),
       [](ArrowArray* a) { a->offset = INT64_MAX - a->length; }},
      {"dictionary indices of 2^62 rows", dict, dict->type(),
       [](ArrowArray* a) { a->length = int64_t{1} << 62; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArrowArray a;
    ASSERT_OK(ExportArray(*c.source, &a));
    c.mangle(&a);
    auto r = ImportArray(&a, c.type);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().IsInvalid()) << r.status().ToString();
    EXPECT_EQ(a.release, nullptr);
  }
  // The cases hold references to the same arrays, so they have to go before the expiry check means
  // anything. A struct that was never released would keep the data alive past this point.
  cases.clear();
  array.reset();
  dict.reset();
  EXPECT_TRUE(data.expired()) << "failed imports released what they took over";
}

// ----------------------------------------------------------- record batches

TEST(CDataRecordBatch, RoundTripsWithSlicesEmptyBatchesAndMetadata) {
  const auto batch = CDataAllTypesBatch();
  ASSERT_OK(batch->ValidateFull());
  ASSERT_OK_AND_ASSIGN(auto empty, RecordBatch::MakeEmpty(batch->schema()));
  // The list mixes slices with rows and two kinds of empty batch: a zero-row slice of real
  // columns, and one made from the schema alone.
  const std::vector<std::shared_ptr<RecordBatch>> cases = {
      batch, batch->Slice(1, 8), batch->Slice(5), batch->Slice(7, 0), empty};
  for (const auto& expected : cases) {
    SCOPED_TRACE(expected->num_rows());
    ArrowArray c;
    ArrowSchema cs;
    ASSERT_OK(ExportRecordBatch(*expected, &c, &cs));
    EXPECT_EQ(std::string(cs.format), "+s");
    EXPECT_EQ(std::string(c.children[0] == nullptr ? "" : "ok"), "ok");
    EXPECT_EQ(c.length, expected->num_rows());
    EXPECT_EQ(c.n_buffers, 1);
    // The batch becomes a struct whose single buffer, the validity bitmap, is absent, because a
    // batch has no row-level nulls.
    EXPECT_EQ(c.buffers[0], nullptr);
    EXPECT_EQ(c.null_count, 0);
    ASSERT_OK_AND_ASSIGN(auto back, ImportRecordBatch(&c, &cs));
    ASSERT_OK(back->ValidateFull());
    EXPECT_TRUE(back->Equals(*expected, /*check_metadata=*/true)) << back->ToString();
  }
}

TEST(CDataRecordBatch, ImportAppliesTheStructOffset) {
  // A producer may slice the struct itself rather than its children.
  const auto batch = CDataAllTypesBatch();
  ArrowArray c;
  ASSERT_OK(ExportRecordBatch(*batch, &c));
  // The children keep their own offset of 0 and length of 10, so the importer has to add the
  // parent's offset to each one: row 0 of the result is row 3 of the batch.
  c.offset = 3;
  c.length = 6;
  ASSERT_OK_AND_ASSIGN(auto back, ImportRecordBatch(&c, batch->schema()));
  EXPECT_TRUE(back->Equals(*batch->Slice(3, 6)));

  // A struct with top-level nulls is no record batch.
  const uint8_t bits[2] = {0xfe, 0xff};
  ASSERT_OK(ExportRecordBatch(*batch, &c));
  // Count and bitmap are changed together so that they agree: the lowest bit of the first byte is
  // clear, which makes row 0 the one null.
  c.null_count = 1;
  c.buffers[0] = bits;
  EXPECT_TRUE(ImportRecordBatch(&c, batch->schema()).status().IsInvalid());
  EXPECT_EQ(c.release, nullptr);

  // Column count must match the schema.
  ASSERT_OK(ExportRecordBatch(*batch, &c));
  ASSERT_OK_AND_ASSIGN(auto fewer, batch->schema()->RemoveField(0));
  EXPECT_TRUE(ImportRecordBatch(&c, fewer).status().IsInvalid());
}

// RecordBatch::Make accepts these inconsistent batches, so it falls to the export to refuse them.
// Each case must fail as Invalid with its own message and leave nothing for the caller to release.
TEST(CDataRecordBatch, FailedExportLeavesTheTargetAlone) {
  Int32Builder b;
  ASSERT_OK(b.AppendValues({1, 2}));
  auto ints = b.Finish().ValueOrDie();
  struct Case {
    const char* name;
    std::shared_ptr<RecordBatch> batch;
    const char* error;
  };
  const std::vector<Case> cases{
      {"one column under two fields",
       RecordBatch::Make(schema({field("a", int32()), field("b", int32())}), 2, {ints}),
       "Number of columns did not match schema"},
      // A consumer would read 16 bytes of int64 values from an 8-byte buffer.
      {"int32 column under an int64 field", RecordBatch::Make(schema({field("a", int64())}), 2, {ints}),
       "type not match schema: int32 vs int64"},
      {"column shorter than the batch", RecordBatch::Make(schema({field("a", int32())}), 3, {ints}),
       "Number of rows in column 0"},
      {"field name with a NUL byte",
       RecordBatch::Make(schema({field(std::string("a\0b", 3), int32())}), 2, {ints}), "NUL byte"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ArrowArray c{};
    // Release starts out null, so finding it null after the failure means the caller has been
    // handed nothing to release.
    c.release = nullptr;
    ArrowSchema cs{};
    cs.release = nullptr;
    const Status st = ExportRecordBatch(*k.batch, &c, &cs);
    EXPECT_TRUE(st.IsInvalid()) << st.ToString();
    EXPECT_NE(st.message().find(k.error), std::string::npos) << st.ToString();
    EXPECT_EQ(c.release, nullptr);
    EXPECT_EQ(cs.release, nullptr);
  }
  ArrowArray c{};
  c.release = nullptr;
  ArrowSchema cs{};
  cs.release = nullptr;

  // A type the C interface has no arrays for.
  auto large = MakeArray(ArrayData::Make(large_utf8(), 0, {nullptr, nullptr, nullptr}, 0));
  // Unlike its arrays, large_utf8 itself has a C format, so the schema part goes through before
  // the array part fails. The error is NotImplemented, not Invalid, since the array is well
  // formed.
  EXPECT_TRUE(ExportArray(*large, &c, &cs).IsNotImplemented());
  EXPECT_EQ(c.release, nullptr);
  EXPECT_EQ(cs.release, nullptr) << "the schema exported first is released again";
}

// ----------------------------------------------------------------- streams

// Serves fixed batches, then fails with `error` (if any) once, then ends.
class ScriptedReader final : public RecordBatchReader {
 public:
  ScriptedReader(std::shared_ptr<Schema> schema, RecordBatchVector batches, Status error)
      : schema_(std::move(schema)), batches_(std::move(batches)), error_(std::move(error)) {}
  std::shared_ptr<Schema> schema() const override { return schema_; }
  // Gives out one batch per call in order. The end is signalled by OK with a null batch, and
  // repeated calls go on giving that answer.
  Status ReadNext(std::shared_ptr<RecordBatch>* out) override {
    if (next_ < batches_.size()) {
      *out = batches_[next_++];
      return Status::OK();
    }
    if (!error_.ok()) {
      Status e = std::move(error_);
      // The status is set back to OK explicitly because a moved-from object can't be relied on to
      // hold any particular value. This is what limits the failure to one call, so that the next
      // one reports the end.
      error_ = Status::OK();
      return e;
    }
    out->reset();
    return Status::OK();
  }

 private:
  std::shared_ptr<Schema> schema_;
  RecordBatchVector batches_;
  size_t next_ = 0;
  Status error_;
};

TEST(CDataStream, ServesBatchesThenAReleasedArray) {
  const auto batch = CDataAllTypesBatch();
  ASSERT_OK_AND_ASSIGN(auto empty, RecordBatch::MakeEmpty(batch->schema()));
  // The empty batch stands in the middle so that a batch of zero rows can't be mistaken for the
  // end of the stream.
  const RecordBatchVector batches = {batch->Slice(0, 4), empty, batch->Slice(3)};
  auto reader = std::make_shared<ScriptedReader>(batch->schema(), batches, Status::OK());
  const std::weak_ptr<RecordBatchReader> alive = reader;

  ArrowArrayStream stream;
  // The reader is moved in, which leaves the stream as its owner; the weak pointer had to be taken
  // before this.
  ASSERT_OK(ExportRecordBatchReader(std::move(reader), &stream));
  ASSERT_FALSE(alive.expired()) << "the stream keeps the reader";

  ArrowSchema cs;
  ASSERT_EQ(stream.get_schema(&stream, &cs), 0);
  EXPECT_EQ(std::string(cs.format), "+s");
  EXPECT_EQ(cs.n_children, batch->num_columns());
  ASSERT_OK_AND_ASSIGN(auto schema_back, ImportSchema(&cs));
  EXPECT_TRUE(schema_back->Equals(*batch->schema(), true));

  for (const auto& expected : batches) {
    ArrowArray c;
    ASSERT_EQ(stream.get_next(&stream, &c), 0);
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    // A released array is how the stream marks its end, so every real batch, even the empty one,
    // must come with a callback.
    ASSERT_NE(c.release, nullptr);
    ASSERT_OK_AND_ASSIGN(auto got, ImportRecordBatch(&c, schema_back));
    EXPECT_TRUE(got->Equals(*expected));
  }
  // Asks twice, because the end must be repeatable. The call returns 0 both times: the end is not
  // an error.
  for (int i = 0; i < 2; ++i) {
    ArrowArray end;
    // A made-up non-null pointer that must never be called. It makes sure the null seen afterwards
    // was written by get_next and wasn't there before.
    end.release = reinterpret_cast<void (*)(ArrowArray*)>(1);  // must be overwritten
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_EQ(end.release, nullptr);
  }
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_TRUE(alive.expired());
}

TEST(CDataStream, ErrorsGiveErrnoAndStatusText) {
  // IOError, NotImplemented and OutOfMemory have an errno of their own here; the other statuses
  // listed share EINVAL. The errno alone can't tell those apart, so the text from get_last_error
  // is checked too.
  struct Case {
    Status status;
    int expected_errno;
  };
  const std::vector<Case> cases = {
      {Status::IOError("disk gone"), EIO},
      {Status::NotImplemented("no such thing"), ENOSYS},
      {Status::OutOfMemory("budget exceeded"), ENOMEM},
      {Status::Invalid("bad batch"), EINVAL},
      {Status::Cancelled("collect stream aborted: the engine closed"), EINVAL},
      {Status::KeyError("no table"), EINVAL},
      {Status::CapacityError("too big"), EINVAL},
  };
  // The qualification is needed: the variable being declared is already in scope in its own
  // initialiser and hides the function of the same name.
  const auto schema = columnar::schema({field("x", int64())});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.ToString());
    Int64Builder b;
    ASSERT_OK(b.Append(1));
    auto batch = RecordBatch::Make(schema, 1, {b.Finish().ValueOrDie()});
    ArrowArrayStream stream;
    ASSERT_OK(ExportRecordBatchReader(
        std::make_shared<ScriptedReader>(schema, RecordBatchVector{batch}, c.status), &stream));
    EXPECT_EQ(ErrnoFromStatus(c.status), c.expected_errno);

    ArrowArray a;
    ASSERT_EQ(stream.get_next(&stream, &a), 0);
    // This batch is not imported, so the test has to release it itself before reusing the struct
    // for the next call.
    a.release(&a);
    ASSERT_EQ(stream.get_next(&stream, &a), c.expected_errno);
    ASSERT_NE(stream.get_last_error(&stream), nullptr);
    EXPECT_EQ(std::string(stream.get_last_error(&stream)), c.status.ToString());
    // The next successful call clears the error.
    ASSERT_EQ(stream.get_next(&stream, &a), 0);
    EXPECT_EQ(a.release, nullptr);
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    stream.release(&stream);
  }
}

// Exports a reader and imports it again, so each Next() passes through the C callbacks in both
// directions, for batches, for an error and for the end.
TEST(CDataStream, ImportedReaderRoundTripsBatchesAndErrors) {
  const auto batch = CDataAllTypesBatch();
  const RecordBatchVector batches = {batch, batch->Slice(2, 3)};
  ArrowArrayStream stream;
  ASSERT_OK(ExportRecordBatchReader(
      std::make_shared<ScriptedReader>(batch->schema(), batches,
                                       Status::Cancelled("collect stream aborted")),
      &stream));
  ASSERT_OK_AND_ASSIGN(auto reader, ImportRecordBatchReader(&stream));
  // The importer owns the stream from here on; releasing it by hand as well would be wrong.
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_TRUE(reader->schema()->Equals(*batch->schema(), true));
  for (const auto& expected : batches) {
    ASSERT_OK_AND_ASSIGN(auto got, reader->Next());
    ASSERT_NE(got, nullptr);
    EXPECT_TRUE(got->Equals(*expected, true));
  }
  // The producer's status comes back as it was, named once.
  auto failed = reader->Next();
  ASSERT_FALSE(failed.ok());
  // Cancelled travels as EINVAL, which other statuses share, so the errno can't bring the code
  // back. The exact text also shows that the code's name isn't put in front a second time.
  EXPECT_EQ(failed.status().ToString(), "Cancelled: collect stream aborted");
  // The reader stays usable after the error: the scripted failure happens once, and the following
  // calls report the end with a null batch.
  ASSERT_OK_AND_ASSIGN(auto end, reader->Next());
  EXPECT_EQ(end, nullptr);
  ASSERT_OK_AND_ASSIGN(end, reader->Next());
  EXPECT_EQ(end, nullptr);
}

}  // namespace
}  // namespace rivul::columnar
