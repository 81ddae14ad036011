// Pages as other writers make them (V2 pages, delta and byte-stream-split
// encodings, GZIP and LZ4_RAW, INT96 timestamps, legacy annotations and
// nesting), built by hand, and damaged or crafted files: every one must give
// an error, never a crash, fewer rows than the file claims or memory the
// file does not hold.

#include <cstring>
#include <functional>

#include "columnar/parquet/codec.h"
#include "columnar/parquet/encoding.h"
#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"
#include "parquet_fixtures.h"
#include "parquet_hand_files.h"
#include "parquet_test_util.h"

namespace rivul::columnar {
namespace {

using namespace parquet;        // NOLINT: the format's many names
using namespace parquet::hand;  // NOLINT: files built by hand

// Widened before the shift. The limit is shared by ReadColumn and the memory tests.
constexpr int64_t kPoolLimit = int64_t(256) << 20;

// Through a pool that refuses any request above 256 MiB: every file here,
// valid or damaged, reads or fails within it.
Result<std::shared_ptr<Array>> ReadColumn(std::shared_ptr<Buffer> file) {
  static testing::RefusingPool pool(kPoolLimit);  // outlives the arrays read
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto read, testing::ReadParquet(std::move(file), 0, &pool));
  // Only the first batch is returned, so a file split into several batches, or giving none, must
  // fail here rather than be compared in part.
  if (read.batches.size() != 1) return Status::Invalid("expected one batch, got ", read.batches.size());
  return read.batches[0]->column(0);
}

// ------------------------------------------------------------ foreign pages

struct ForeignCase {
  std::string name;
  HandFile file;
  // Compared with the column read by type and by value.
  std::shared_ptr<Array> expected;
};

// Three tests use these files: one compares the values, one damages each byte in turn, one reads
// under a memory limit. The damage test reads a file once per byte, so a large file added here
// makes it slow. Each file has one top-level field, since ReadColumn looks at column 0 alone.
std::vector<ForeignCase> ForeignCases() {
  std::vector<ForeignCase> cases;
  {
    // Deltas that wrap around both ends of int64, over several blocks.
    std::vector<int64_t> v{INT64_MAX, INT64_MIN, 0, -1, 1};
    // The signs alternate, so neighbouring deltas differ widely. 305 values make 304 deltas, in
    // blocks of 128, 128 and 48; the last block fills one miniblock, half fills the next and
    // leaves two without a body.
    for (int i = 0; i < 300; ++i) v.push_back(int64_t(i) * i * (i % 2 ? -7 : 13));
    HandFile f = File({Leaf(PhysicalType::INT64, Repetition::REQUIRED)}, int64_t(v.size()));
    // A required column has no levels, so both level strings are empty.
    f.pages = {V2(int32_t(v.size()), 0, Encoding::DELTA_BINARY_PACKED, "", "", Delta(v))};
    cases.push_back({"delta int64 in a V2 page", f, testing::Fixed(int64(), v)});
  }
  {
    // Optional int32: V2 levels without a length prefix, values of the valid slots only.
    std::vector<int32_t> v{5, 0, -3, 0, 2147483647, 0, -2147483647 - 1};
    std::vector<bool> valid{true, false, true, false, true, false, true};
    HandFile f = File({Leaf(PhysicalType::INT32, Repetition::OPTIONAL)}, 7);
    // The page counts 7 slots and 3 nulls but stores 4 values. Their deltas are -8, 2147483650 and
    // -4294967295, which wrap at 32 bits to -8, -2147483646 and 1, so the packed distances stay
    // within 32 bits.
    f.pages = {V2(7, 3, Encoding::DELTA_BINARY_PACKED, "", Rle({1, 0, 1, 0, 1, 0, 1}, 1),
                  Delta({5, -3, 2147483647, -2147483648LL}, 32))};
    cases.push_back({"delta int32 with nulls in a V2 page", f, testing::Fixed(int32(), v, valid)});
  }
  {
    // 32-bit values whose deltas were taken in 64 bits: miniblocks of 33 bits
    // and more, wrapping back into 32 bits.
    const std::vector<int32_t> v{INT32_MIN, INT32_MAX, INT32_MIN, 0, INT32_MAX};
    HandFile f = File({Leaf(PhysicalType::INT32, Repetition::REQUIRED)}, 5);
    // Leaving `bits` at 64 keeps the deltas unwrapped: the largest is 4294967295 and the smallest
    // -4294967295. They lie 8589934590 apart, which takes 33 bits.
    f.pages = {V2(5, 0, Encoding::DELTA_BINARY_PACKED, "", "", Delta({INT32_MIN, INT32_MAX, INT32_MIN, 0, INT32_MAX}))};
    cases.push_back({"int32 deltas wider than 32 bits", f, testing::Fixed(int32(), v)});
  }
  // Marks text by the converted type alone; the dictionary case further down uses the logical type
  // alone, so both ways of naming a string are read.
  auto text_leaf = [] {
    auto e = Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED);
    e.converted_type = ConvertedType::UTF8;
    return e;
  };
  // The list holds a word that extends the one before it, an empty one, and the same word twice,
  // which are the edges of prefix sharing.
  const std::vector<std::string> words{"apple", "applesauce", "", "apricot", "banana", "band", "band"};
  std::vector<std::optional<std::string>> expected_words(words.begin(), words.end());
  {
    std::vector<int64_t> lengths;
    std::string bytes;
    for (const auto& w : words) {
      lengths.push_back(int64_t(w.size()));
      bytes += w;
    }
    HandFile f = File({text_leaf()}, 7);
    // All the lengths come first, here 5, 10, 0, 7, 6, 4 and 4, then the bytes of all words with
    // nothing between them.
    f.pages = {V1(7, Encoding::DELTA_LENGTH_BYTE_ARRAY, Delta(lengths) + bytes)};
    cases.push_back({"delta-length strings", f, testing::Strings(utf8(), expected_words)});
  }
  {
    std::vector<int64_t> prefixes, suffix_lengths;
    std::string suffixes;
    std::string last;
    for (const auto& w : words) {
      // The shared prefix is measured against the word just before. "applesauce" shares 5 bytes
      // with "apple" and stores "sauce"; the second "band" shares all 4 and stores nothing; the
      // word after the empty one shares 0.
      size_t p = 0;
      while (p < last.size() && p < w.size() && last[p] == w[p]) ++p;
      prefixes.push_back(int64_t(p));
      suffix_lengths.push_back(int64_t(w.size() - p));
      suffixes += w.substr(p);
      last = w;
    }
    HandFile f = File({text_leaf()}, 7);
    // Two complete delta sequences stand back to back, each with its own header. The reader finds
    // the second only by knowing where the first one ends.
    f.pages = {V2(7, 0, Encoding::DELTA_BYTE_ARRAY, "", "", Delta(prefixes) + Delta(suffix_lengths) + suffixes)};
    cases.push_back({"delta strings sharing prefixes", f, testing::Strings(utf8(), expected_words)});
  }
  {
    const std::vector<double> v{1.5, -0.0, 1e300, -2.25};
    std::string streams(v.size() * 8, '\0');
    // Byte b of value i goes to position b * 4 + i, so the first bytes of all four doubles come
    // first. Byte 7 of the second value lands at 29 of 32.
    for (size_t i = 0; i < v.size(); ++i)
      for (size_t b = 0; b < 8; ++b) streams[b * v.size() + i] = reinterpret_cast<const char*>(&v[i])[b];
    HandFile f = File({Leaf(PhysicalType::DOUBLE, Repetition::REQUIRED)}, 4);
    f.pages = {V1(4, Encoding::BYTE_STREAM_SPLIT, streams)};
    cases.push_back({"byte-stream-split doubles", f, testing::Fixed(float64(), v)});
  }
  {
    HandFile f = File({Leaf(PhysicalType::BOOLEAN, Repetition::REQUIRED)}, 10);
    const std::string runs = Rle({1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, 1);
    // Boolean runs carry their own 4-byte length in the values part, even in a V2 page, whose
    // levels have none.
    f.pages = {V2(10, 0, Encoding::RLE, "", "", U32(uint32_t(runs.size())) + runs)};
    std::vector<std::optional<bool>> b(9, true);
    b.push_back(false);
    cases.push_back({"RLE booleans", f, testing::Bools(b)});
  }
  {
    std::vector<int32_t> v(1000);
    for (int i = 0; i < 1000; ++i) v[size_t(i)] = i % 17;
    const std::string plain(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    HandFile f = File({Leaf(PhysicalType::INT32, Repetition::REQUIRED)}, 1000);
    f.codec = CompressionCodec::GZIP;
    // Page has put the compressed length in both sizes, so the edit states the true 4000 bytes.
    // The lambda holds `plain` by reference, which is sound because V1 calls it before returning.
    f.pages = {V1(1000, Encoding::PLAIN, Gzip(plain), [&](PageHeader& h) {
      h.uncompressed_page_size = int32_t(plain.size());
    })};
    cases.push_back({"GZIP page", f, testing::Fixed(int32(), v)});
  }
  {
    // Dictionary page, then indices with nulls among them.
    HandFile f = File({[] {
                 auto e = Leaf(PhysicalType::BYTE_ARRAY, Repetition::OPTIONAL);
                 e.logical_type.kind = LogicalType::STRING;
                 return e;
               }()}, 5);
    // Without this the chunk would give the dictionary page's offset as that of its first data
    // page.
    f.dictionary_first = true;
    // The definition levels mark slots 0, 2 and 3 as present, so three indices follow: a byte for
    // their bit width, 1, then the runs, with no length before them. Indices 1, 0, 0 pick "yz",
    // "x", "x".
    f.pages = {Dictionary(2, LengthPrefixed({"x", "yz"})),
               V1(5, Encoding::PLAIN_DICTIONARY, U32(uint32_t(Rle({1, 0, 1, 1, 0}, 1).size())) +
                                                     Rle({1, 0, 1, 1, 0}, 1) + char(1) + Rle({1, 0, 0}, 1))};
    cases.push_back({"dictionary strings with nulls", f,
                     testing::Strings(utf8(), {"yz", std::nullopt, "x", "x", std::nullopt})});
  }
  {
    // Decimals stored as variable-length big-endian byte arrays.
    auto e = Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED);
    e.converted_type = ConvertedType::DECIMAL;
    e.precision = 20;
    e.scale = 2;
    HandFile f = File({e}, 4);
    // The lengths are explicit because the bytes include zeros, which would end a C string. 04 D2
    // is 1234, a lone FF is -1 by sign extension, no bytes at all is 0, and the last is 7 in 18
    // bytes, two more than a 128-bit decimal holds, so its leading zeros have to be dropped.
    f.pages = {V1(4, Encoding::PLAIN, LengthPrefixed({std::string("\x04\xD2", 2), std::string("\xFF", 1), "",
                                                      std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 18)}))};
    cases.push_back({"decimals in byte arrays", f, testing::Decimals(decimal128(20, 2), {1234, -1, 0, 7}, {})});
  }
  {
    // Legacy annotations: a converted-type timestamp is UTC-adjusted, UINT_8 unsigned.
    auto ts = Leaf(PhysicalType::INT64, Repetition::REQUIRED);
    ts.converted_type = ConvertedType::TIMESTAMP_MILLIS;
    HandFile f = File({ts}, 2);
    // Two little-endian 64-bit values, 1 and -1, one on each side of the epoch.
    f.pages = {V1(2, Encoding::PLAIN, std::string("\x01\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 16))};
    cases.push_back({"converted-type timestamps", f,
                     testing::Fixed(timestamp(TimeUnit::MILLI, "UTC"), std::vector<int64_t>{1, -1})});
    auto u8 = Leaf(PhysicalType::INT32, Repetition::REQUIRED);
    u8.converted_type = ConvertedType::UINT_8;
    HandFile g = File({u8}, 2);
    // The value is stored in 32 bits and must be narrowed to 8 without a sign, so that 255 does
    // not turn into -1.
    g.pages = {V1(2, Encoding::PLAIN, U32(255) + U32(7))};
    cases.push_back({"converted-type unsigned bytes", g, testing::Fixed(uint8(), std::vector<uint8_t>{255, 7})});
  }
  {
    // A bare repeated field: a list of required values.
    HandFile f = File({Leaf(PhysicalType::INT32, Repetition::REPEATED)}, 3, 4);
    // Four slots make three records. A repetition level of 0 opens a record and 1 continues it; a
    // definition level of 0 is an empty list with no value stored. The records are [4], [5, 6] and
    // [], hence the offsets 0, 1, 3, 3.
    f.pages = {V1(4, Encoding::PLAIN,
                  U32(uint32_t(Rle({0, 0, 1, 0}, 1).size())) + Rle({0, 0, 1, 0}, 1) +  // rep
                      U32(uint32_t(Rle({1, 1, 1, 0}, 1).size())) + Rle({1, 1, 1, 0}, 1) +  // def
                      U32(4) + U32(5) + U32(6))};
    cases.push_back({"repeated primitive", f,
                     testing::Lists(list(field("element", int32(), false)), {0, 1, 3, 3}, {true, true, true},
                                    testing::Fixed(int32(), std::vector<int32_t>{4, 5, 6}))});
  }
  {
    // The timestamps older engines write by default, around the epoch and
    // far from it.
    HandFile f = File({Leaf(PhysicalType::INT96, Repetition::OPTIONAL)}, 5);
    // Day 2440588 is 1970-01-01, so the first value is 1 ns after the epoch and the second, the
    // last nanosecond of the day before, is -1. Day 2451545 is 2000-01-01, and day 2440000 lies
    // 588 days before the epoch, where the time of day still counts forward.
    f.pages = {V1(5, Encoding::PLAIN, Levels({1, 1, 0, 1, 1}) + Int96(1, 2440588) + Int96(86399999999999, 2440587) +
                                          Int96(0, 2451545) + Int96(123456789, 2440000))};
    cases.push_back({"INT96 timestamps", f,
                     testing::Fixed(timestamp(TimeUnit::NANO),
                                    std::vector<int64_t>{1, -1, 0, 946684800000000000, -588 * 86400000000000 + 123456789},
                                    {true, true, false, true, true})});
  }
  {
    std::vector<int32_t> v(1000);
    // 613 is prime and does not divide 7919, so the values repeat only after 613 rows, while
    // GZIP's case above repeats after 17.
    for (int i = 0; i < 1000; ++i) v[size_t(i)] = i * 7919 % 613;
    const std::string plain(reinterpret_cast<const char*>(v.data()), v.size() * 4);
    HandFile f = File({Leaf(PhysicalType::INT32, Repetition::REQUIRED)}, 1000);
    f.codec = CompressionCodec::LZ4_RAW;
    f.pages = {V1(1000, Encoding::PLAIN, Lz4(plain), [&](PageHeader& h) { h.uncompressed_page_size = int32_t(plain.size()); })};
    cases.push_back({"LZ4_RAW page", f, testing::Fixed(int32(), v)});
    // The case pushed above holds its own copy of `f`, so the file can be given another codec and
    // page here.
    f.codec = CompressionCodec::BROTLI;
    f.pages = {V1(1000, Encoding::PLAIN, Brotli(plain), [&](PageHeader& h) { h.uncompressed_page_size = int32_t(plain.size()); })};
    cases.push_back({"BROTLI page", f, testing::Fixed(int32(), v)});
  }
  // Sets no physical type, which is what sets a group apart from a leaf. Its children must follow
  // it in the schema list, as many as `children` says.
  auto group = [](const std::string& name, Repetition repetition, int32_t children) {
    SchemaElement g;
    g.name = name;
    g.repetition = repetition;
    g.num_children = children;
    return g;
  };
  auto utf8_leaf = [](const std::string& name, Repetition repetition) {
    SchemaElement e = Leaf(PhysicalType::BYTE_ARRAY, repetition, name);
    e.converted_type = ConvertedType::UTF8;
    return e;
  };
  {
    // A repeated group of two fields outside any annotation: a list of
    // structs. Records: [{1, "a"}, {2, null}], [], [{3, "c"}].
    HandFile f = File({group("points", Repetition::REPEATED, 2), Leaf(PhysicalType::INT32, Repetition::REQUIRED, "x")}, 3, 4);
    // The schema lists the fields depth first, each group before its children. The path given to
    // File still supplies the type and path of the first column, points.x.
    f.schema = {group("points", Repetition::REPEATED, 2), Leaf(PhysicalType::INT32, Repetition::REQUIRED, "x"),
                utf8_leaf("label", Repetition::OPTIONAL)};
    // The record with no points takes a slot with definition level 0 and no value, so four slots
    // hold three values. `x` is required, so its level goes no higher than 1, for the repeated
    // group itself.
    f.pages = {V1(4, Encoding::PLAIN, Levels({0, 1, 0, 0}) + Levels({1, 1, 0, 1}) + U32(1) + U32(2) + U32(3))};
    // The repetition levels must match those of `x`, since both leaves lie in the same list.
    // `label` is optional, which adds a level: 2 is a label, 1 an entry whose label is null, 0 an
    // empty list. Levels up to 2 need 2 bits.
    f.more = {{PhysicalType::BYTE_ARRAY, {"points", "label"}, 4,
               {V1(4, Encoding::PLAIN, Levels({0, 1, 0, 0}) + Levels({2, 1, 0, 2}, 2) + LengthPrefixed({"a", "c"}))}}};
    auto element = struct_({field("x", int32(), false), field("label", utf8())});
    cases.push_back({"repeated group as a list of structs", f,
                     testing::Lists(list(field("element", element, false)), {0, 2, 2, 3}, {true, true, true},
                                    testing::Nested(element, 3, {},
                                                    {testing::Fixed(int32(), std::vector<int32_t>{1, 2, 3}),
                                                     testing::Strings(utf8(), {"a", std::nullopt, "c"})}))});
  }
  {
    // A legacy map whose keys may be null reads as the list of its entries.
    // Records: {a: 1}, null, {}, {b: null}.
    SchemaElement m = group("m", Repetition::OPTIONAL, 1);
    m.converted_type = ConvertedType::MAP_KEY_VALUE;
    HandFile f = File({m, group("map", Repetition::REPEATED, 2), utf8_leaf("key", Repetition::OPTIONAL)}, 4);
    f.schema = {m, group("map", Repetition::REPEATED, 2), utf8_leaf("key", Repetition::OPTIONAL),
                Leaf(PhysicalType::INT32, Repetition::OPTIONAL, "value")};
    // The optional map, the repeated entry and the optional key each add one level: 0 is a null
    // map, 1 an empty map, 3 a key that is there. The repetition levels are all 0, as no map here
    // has two entries, yet they must be stored because the column lies under a repeated group.
    f.pages = {V1(4, Encoding::PLAIN, Levels({0, 0, 0, 0}) + Levels({3, 0, 1, 3}, 2) + LengthPrefixed({"a", "b"}))};
    // Level 2 in the last slot means the entry exists but its value is null, so just one value is
    // stored for two entries.
    f.more = {{PhysicalType::INT32, {"m", "map", "value"}, 4,
               {V1(4, Encoding::PLAIN, Levels({0, 0, 0, 0}) + Levels({3, 0, 1, 2}, 2) + U32(1))}}};
    auto entries = struct_({field("key", utf8()), field("value", int32())});
    // The null map and the empty map both have length 0 in the offsets 0, 1, 1, 1, 2; only the
    // validity bits tell them apart.
    cases.push_back({"map of nullable keys", f,
                     testing::Lists(list(field("map", entries, false)), {0, 1, 1, 1, 2}, {true, false, true, true},
                                    testing::Nested(entries, 2, {},
                                                    {testing::Strings(utf8(), {"a", "b"}),
                                                     testing::Fixed(int32(), std::vector<int32_t>{1, 0}, {true, false})}))});
  }
  {
    // Below a null struct every field is null, the required ones too.
    // Records: {1, {2}}, null, {3, null}, {4, {null}}.
    HandFile f = File({group("s", Repetition::OPTIONAL, 2), Leaf(PhysicalType::INT32, Repetition::REQUIRED, "a")}, 4);
    f.schema = {group("s", Repetition::OPTIONAL, 2), Leaf(PhysicalType::INT32, Repetition::REQUIRED, "a"),
                group("inner", Repetition::OPTIONAL, 1), Leaf(PhysicalType::INT32, Repetition::OPTIONAL, "b")};
    // Nothing is repeated, so there are no repetition levels. The level of `a` tells only whether
    // `s` is there; three values fill four rows, and the null struct's slot must be skipped, not
    // filled with the next value.
    f.pages = {V1(4, Encoding::PLAIN, Levels({1, 0, 1, 1}) + U32(1) + U32(3) + U32(4))};
    // Three optional fields lie on this path: 0 means `s` is null, 1 that `inner` is null, 2 that
    // `b` is null, 3 that a value is stored. Each row shows a different one.
    f.more = {{PhysicalType::INT32, {"s", "inner", "b"}, 4, {V1(4, Encoding::PLAIN, Levels({3, 0, 1, 2}, 2) + U32(2))}}};
    auto inner = struct_({field("b", int32())});
    auto type = struct_({field("a", int32(), false), field("inner", inner)});
    // Row 1 of `a` is expected to be null although its field is declared required, because the
    // struct around it is null.
    cases.push_back(
        {"struct with a required field and a struct inside", f,
         testing::Nested(type, 4, {true, false, true, true},
                         {testing::Fixed(int32(), std::vector<int32_t>{1, 0, 3, 4}, {true, false, true, true}),
                          testing::Nested(inner, 4, {true, false, false, true},
                                          {testing::Fixed(int32(), std::vector<int32_t>{2, 0, 0, 0},
                                                          {true, false, false, false})})})});
  }
  return cases;
}

TEST(ParquetPages, ReadsWhatOtherWritersWrite) {
  for (const auto& c : ForeignCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto column, ReadColumn(c.file.Build()));
    // The type is checked apart from the values, so a wrong unit, time zone or nullability is
    // reported by name.
    EXPECT_TRUE(column->type()->Equals(*c.expected->type())) << column->type()->ToString();
    EXPECT_TRUE(column->Equals(*c.expected)) << column->ToString() << "\nexpected " << c.expected->ToString();
  }
}

// ------------------------------------------------------------ damaged files

HandFile Ints(std::vector<std::string> pages, int64_t rows = 3) {
  // The column is optional, so each V1 page given to it must begin with definition levels. The
  // chunk states as many values as rows unless a case sets num_values.
  HandFile f = File({Leaf(PhysicalType::INT32, Repetition::OPTIONAL)}, rows);
  f.pages = std::move(pages);
  return f;
}

// Holds a file already built, and a piece of text that the error must contain. An empty text
// accepts any error.
struct CorruptCase {
  std::string name;
  std::shared_ptr<Buffer> file;
  std::string message;
};

// Most cases start from a readable file and spoil one thing. The expected text pins down which
// check must catch it, so a file rejected earlier for another reason fails the test too.
std::vector<CorruptCase> CorruptCases() {
  std::vector<CorruptCase> cases;
  auto add = [&](std::string name, const HandFile& f, std::string message) {
    cases.push_back({std::move(name), f.Build(), std::move(message)});
  };
  // A complete page body for Ints: the levels of three present values, then the values. Many cases
  // leave it whole and damage only what is stated about it.
  const std::string three = Levels({1, 1, 1}) + U32(1) + U32(2) + U32(3);
  add("dictionary index out of range",
      [] {
        // Three bits can hold 0 to 7, so index 5 is properly encoded and fails only against the
        // dictionary's two entries.
        HandFile f = Ints({Dictionary(2, U32(10) + U32(20)), V1(3, Encoding::RLE_DICTIONARY, Levels({1, 1, 1}) + char(3) + Rle({0, 5, 1}, 3))});
        f.dictionary_first = true;
        return f;
      }(),
      "dictionary index 5 out of range");
  add("index bit width over 32",
      [] {
        // The width byte says 40, but indices are at most 32 bits wide; the four bytes after it
        // are filler.
        HandFile f = Ints({Dictionary(1, U32(10)), V1(3, Encoding::RLE_DICTIONARY, Levels({1, 1, 1}) + char(40) + "xxxx")});
        f.dictionary_first = true;
        return f;
      }(),
      "bit width over 32");
  add("dictionary encoding without a dictionary", Ints({V1(3, Encoding::RLE_DICTIONARY, Levels({1, 1, 1}) + char(1) + Rle({0, 0, 0}, 1))}),
      "without a dictionary page");
  add("second dictionary page", [] {
        // The first dictionary page is in its proper place; the error comes from meeting a second
        // where a data page is due.
        HandFile f = Ints({Dictionary(1, U32(10)), Dictionary(1, U32(10)), V1(3, Encoding::PLAIN, Levels({1, 1, 1}) + U32(1) + U32(2) + U32(3))});
        f.dictionary_first = true;
        return f;
      }(),
      "dictionary page after the first page");
  // The levels promise three values, 12 bytes, and the page holds 4.
  add("values past the end of the page", Ints({V1(3, Encoding::PLAIN, Levels({1, 1, 1}) + U32(1))}), "PLAIN data ends early");
  // The stated length, 1, covers only the run header, which announces a repeated run of 2. The
  // byte with the repeated value is absent.
  add("level data cut short", Ints({V1(3, Encoding::PLAIN, U32(1) + char(2 << 1))}), "level data ends early");
  add("level above the maximum",
      [] {
        // A two-level list of an optional group: levels up to 2, stored in 2 bits.
        SchemaElement group;
        group.name = "l";
        group.repetition = Repetition::OPTIONAL;
        group.num_children = 1;
        group.converted_type = ConvertedType::LIST;
        HandFile f = File({group, Leaf(PhysicalType::INT32, Repetition::REPEATED, "element")}, 1);
        // An optional group and a repeated leaf give a highest definition level of 2. Two bits can
        // also hold 3, so the bit width alone does not keep this level out.
        f.pages = {V1(1, Encoding::PLAIN, Levels({0}) + Levels({3}, 2) + U32(1))};
        return f;
      }(),
      "above the column's maximum");
  // Only the header grows; the chunk's size in the footer still comes from the real bytes, so the
  // page reaches 100 bytes past it.
  add("page longer than its column chunk", Ints({V1(3, Encoding::PLAIN, three, [](PageHeader& h) { h.compressed_page_size += 100; })}),
      "runs past the end of its column chunk");
  add("garbage page header", Ints({std::string("\x15\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12) + three}), "Thrift");
  // These bytes are a complete Thrift struct with a single field, so decoding succeeds and a
  // separate check must find that required fields are absent.
  add("page header without sizes", Ints({std::string("\x15\x00\x00", 3) + three}), "lacks its type or sizes");
  // With no codec the compressed and uncompressed sizes must be equal, and here they differ by
  // one.
  add("uncompressed page of the wrong size", Ints({V1(3, Encoding::PLAIN, three, [](PageHeader& h) { h.uncompressed_page_size += 1; })}),
      "Uncompressed page");
  add("negative value count", Ints({V1(-3, Encoding::PLAIN, three)}), "negative value count");
  // The chunk states 5 values too, as the count follows the rows, while its only page holds 3.
  add("fewer values than rows", Ints({V1(3, Encoding::PLAIN, three)}, 5), "ends before its 5 rows");
  add("more values than rows", [&] {
        HandFile f = Ints({V1(3, Encoding::PLAIN, three)}, 2);
        // The chunk's count is made to agree with the page, so that the row count is the only
        // thing wrong.
        f.num_values = 3;
        return f;
      }(),
      "holds more than its 2 rows");
  add("pages hold more than the chunk states", [&] {
        HandFile f = Ints({V1(3, Encoding::PLAIN, three)});
        // Now the rows agree with the page and the chunk's own count is one short, the reverse of
        // the case before.
        f.num_values = 2;
        return f;
      }(),
      "pages hold more than the 2 values");
  add("byte array longer than the page",
      [] {
        HandFile f = File({Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED)}, 1);
        // The length prefix claims 1000 bytes and 3 follow.
        f.pages = {V1(1, Encoding::PLAIN, U32(1000) + "abc")};
        return f;
      }(),
      "PLAIN byte array ends early");
  add("invalid UTF-8 in a string column",
      [] {
        auto e = Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED);
        e.converted_type = ConvertedType::UTF8;
        HandFile f = File({e}, 1);
        // C3 opens a two-byte sequence, but 28 is not a continuation byte.
        f.pages = {V1(1, Encoding::PLAIN, U32(2) + "\xC3\x28")};
        return f;
      }(),
      "UTF8");
  add("V2 level lengths past the page",
      [] {
        HandFile f = File({Leaf(PhysicalType::INT32, Repetition::OPTIONAL)}, 1);
        // V2 fills in the true lengths first and the edit then replaces one, so the page states
        // 1000 bytes of levels while holding only a few.
        f.pages = {V2(1, 0, Encoding::PLAIN, "", Rle({1}, 1), U32(9), [](PageHeader& h) {
          h.data_page_header_v2->definition_levels_byte_length = 1000;
        })};
        return f;
      }(),
      "level lengths");
  add("delta header with a bad block size",
      [] {
        HandFile f = File({Leaf(PhysicalType::INT64, Repetition::REQUIRED)}, 1);
        // A block size must be a multiple of 128, which 100 is not. The rest of the header is well
        // formed.
        f.pages = {V1(1, Encoding::DELTA_BINARY_PACKED, Uleb(100) + Uleb(4) + Uleb(1) + Zigzag(5))};
        return f;
      }(),
      "DELTA_BINARY_PACKED header");
  add("delta values past the data",
      [] {
        HandFile f = File({Leaf(PhysicalType::INT64, Repetition::REQUIRED)}, 3);
        std::string d = Delta({1, 2, 1000000000000});
        // The two deltas lie 999999999997 apart, which takes 40 bits, so the miniblock is 160
        // bytes with its padding. Cutting 155 leaves 5: room for the first delta and nothing of
        // the second.
        d.resize(d.size() - 155);  // the 10 bytes of the two deltas are cut too
        f.pages = {V1(3, Encoding::DELTA_BINARY_PACKED, d)};
        return f;
      }(),
      "DELTA_BINARY_PACKED");
  add("delta prefix longer than the previous value",
      [] {
        HandFile f = File({Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED)}, 2);
        // The first value is "ab", from prefix 0 and suffix 2. The second asks for 9 bytes of it.
        f.pages = {V1(2, Encoding::DELTA_BYTE_ARRAY, Delta({0, 9}) + Delta({2, 1}) + "abc")};
        return f;
      }(),
      "prefix of 9 bytes");
  add("byte-stream-split of a partial value",
      [] {
        HandFile f = File({Leaf(PhysicalType::DOUBLE, Repetition::REQUIRED)}, 1);
        f.pages = {V1(1, Encoding::BYTE_STREAM_SPLIT, std::string(7, 'x'))};
        return f;
      }(),
      "BYTE_STREAM_SPLIT");
  add("repetition level continuing a closed list",
      [] {
        HandFile f = File({Leaf(PhysicalType::INT32, Repetition::REPEATED)}, 1, 2);
        // The first slot is an empty list, which leaves nothing to add to; the second slot's
        // repetition level of 1 then tries to continue it.
        f.pages = {V1(2, Encoding::PLAIN, Levels({0, 1}) + Levels({0, 1}) + U32(4))};
        return f;
      }(),
      "not open");
  add("column chunk outside the file", [&] {
        HandFile f = Ints({V1(3, Encoding::PLAIN, three)});
        // The edit touches the footer alone, so the chunk claims 1 GiB in a file of a few hundred
        // bytes at most.
        f.edit = [](FileMetaData& md) { md.row_groups[0].columns[0].meta_data->total_compressed_size = 1 << 30; };
        return f;
      }(),
      "outside the file's data");
  add("column of the wrong physical type", [&] {
        HandFile f = Ints({V1(3, Encoding::PLAIN, three)});
        // The schema still says INT32, so the footer contradicts itself and the mismatch has to be
        // found before the pages are decoded as doubles.
        f.edit = [](FileMetaData& md) { md.row_groups[0].columns[0].meta_data->type = PhysicalType::DOUBLE; };
        return f;
      }(),
      "physical type");
  add("group claiming more children than exist", [&] {
        HandFile f = Ints({V1(3, Encoding::PLAIN, three)});
        // One element follows the root in the schema list, so a walk that trusts the 7 would run
        // off its end.
        f.edit = [](FileMetaData& md) { md.schema[0].num_children = 7; };
        return f;
      }(),
      "root is not a group");
  add("decimal wider than its physical type",
      [] {
        auto e = Leaf(PhysicalType::INT32, Repetition::REQUIRED);
        e.converted_type = ConvertedType::DECIMAL;
        // An INT32 holds at most 9 decimal digits. The scale is left unset and shows as 0 in the
        // message.
        e.precision = 12;
        HandFile f = File({e}, 1);
        f.pages = {V1(1, Encoding::PLAIN, U32(1))};
        return f;
      }(),
      "invalid decimal(12, 0)");
  for (auto codec : {CompressionCodec::SNAPPY, CompressionCodec::ZSTD, CompressionCodec::GZIP,
                     CompressionCodec::LZ4_RAW, CompressionCodec::BROTLI}) {
    // Pages whose stated size the data does not decompress to.
    const std::string plain = three;
    std::vector<uint8_t> packed;
    std::string body;
    // Three codecs are packed by the helpers that call the compression libraries directly; Snappy
    // and ZSTD go through the reader library's own Compressor.
    if (codec == CompressionCodec::GZIP) {
      body = Gzip(plain);
    } else if (codec == CompressionCodec::LZ4_RAW) {
      body = Lz4(plain);
    } else if (codec == CompressionCodec::BROTLI) {
      body = Brotli(plain);
    } else {
      auto c = Compressor::Make(codec).ValueOrDie();
      c->Compress(reinterpret_cast<const uint8_t*>(plain.data()), int64_t(plain.size()), &packed).Abort();
      body.assign(packed.begin(), packed.end());
    }
    // One byte too few, one too many, and 256 MiB too many. The last is above the limit of
    // ReadColumn's pool, so the stated size must be found wrong before that much memory is asked
    // for.
    for (int delta : {-1, 1, 1 << 28}) {
      HandFile f = Ints({V1(3, Encoding::PLAIN, body, [&](PageHeader& h) {
        h.uncompressed_page_size = int32_t(plain.size()) + delta;
      })});
      f.codec = codec;
      add("codec " + std::to_string(int(codec)) + " size off by " + std::to_string(delta), f, "decompress");
    }
    // The stated size is right and the body has the length of the real one, so only its content is
    // at fault.
    HandFile g = Ints({V1(3, Encoding::PLAIN, std::string(body.size(), '\x55'), [&](PageHeader& h) {
      h.uncompressed_page_size = int32_t(plain.size());
    })});
    g.codec = codec;
    // The codecs notice garbage in different ways, so any error will do.
    add("codec " + std::to_string(int(codec)) + " garbage", g, "");
  }
  // The message must name the column, 'x' by Leaf's default, and the codec, by number where it has
  // no name. The pages are left uncompressed and well formed, so only the codec check can reject
  // them.
  for (auto [codec, message] : {std::pair{CompressionCodec::LZO, "column 'x': pages compressed with LZO cannot be read by this build"},
                                std::pair{CompressionCodec::LZ4, "column 'x': pages compressed with LZ4 cannot be read by this build"},
                                std::pair{CompressionCodec(9), "column 'x': pages compressed with codec 9 cannot be read by this build"}}) {
    HandFile f = Ints({V1(3, Encoding::PLAIN, three)});
    f.codec = codec;
    add(std::string("codec ") + std::to_string(int(codec)) + " that this build cannot read", f, message);
  }
  add("INT96 timestamp outside the range of nanoseconds",
      [] {
        HandFile f = File({Leaf(PhysicalType::INT96, Repetition::REQUIRED)}, 2);
        // The first value is the epoch and valid. Day 0 lies 2440588 days before it, some 6700
        // years, while 64 bits of nanoseconds reach about 292 years either way.
        f.pages = {V1(2, Encoding::PLAIN, Int96(0, 2440588) + Int96(0, 0))};
        return f;
      }(),
      "outside the range of timestamp[ns]");
  add("fields of a struct holding different counts of records",
      [] {
        SchemaElement s;
        s.name = "s";
        s.repetition = Repetition::OPTIONAL;
        s.num_children = 2;
        HandFile f = File({s, Leaf(PhysicalType::INT32, Repetition::OPTIONAL, "a")}, 3);
        f.schema = {s, Leaf(PhysicalType::INT32, Repetition::OPTIONAL, "a"),
                    Leaf(PhysicalType::INT32, Repetition::OPTIONAL, "b")};
        f.pages = {V1(3, Encoding::PLAIN, Levels({2, 2, 2}, 2) + U32(1) + U32(2) + U32(3))};
        // Both chunks are sound when read alone: each states the number of values its page holds.
        // The fault shows only when the struct puts its fields together.
        f.more = {{PhysicalType::INT32, {"s", "b"}, 2, {V1(2, Encoding::PLAIN, Levels({2, 2}, 2) + U32(1) + U32(2))}}};
        return f;
      }(),
      "'s.b' holds 2 records where 's.a' holds 3");
  auto good = Ints({V1(3, Encoding::PLAIN, three)}).Build();
  std::string bytes = good->ToString();
  cases.push_back({"bad leading magic", Buffer::FromString("XAR1" + bytes.substr(4)), "magic"});
  std::string longer = bytes;
  const uint32_t huge = 1u << 30;
  // The footer length takes the four bytes before the closing magic, so it starts 8 bytes from the
  // end. Both magics stay intact, which leaves the length as the first thing to reject.
  std::memcpy(longer.data() + longer.size() - 8, &huge, 4);
  cases.push_back({"footer longer than the file", Buffer::FromString(longer), "longer than the file"});
  // Both magics are there, but with no bytes between them for a footer length.
  cases.push_back({"too short", Buffer::FromString("PAR1PAR1"), "too short"});
  return cases;
}

TEST(ParquetCorruptInput, EveryDamageIsAnError) {
  for (const auto& c : CorruptCases()) {
    SCOPED_TRACE(c.name);
    auto column = ReadColumn(c.file);
    // Must stop the test when a read succeeds, because the next line asks for an error's text.
    ASSERT_FALSE(column.ok()) << (*column)->ToString();
    EXPECT_NE(column.status().ToString().find(c.message), std::string::npos) << column.status().ToString();
  }
}

TEST(ParquetCorruptInput, TruncationsAndFlippedBytesNeverCrashOrLoseRows) {
  // A few columns of each kind keep the file small: every byte is tried.
  auto all = testing::ParquetTypesBatch(0, 7);
  std::vector<int> keep;
  for (const char* name : {"i32", "i64", "bool", "utf8", "dec30", "list_f32", "list_list"})
    keep.push_back(all->schema()->GetFieldIndex(name));
  FieldVector fields;
  ArrayVector columns;
  for (int i : keep) {
    fields.push_back(all->schema()->field(i));
    columns.push_back(all->column(i));
  }
  auto batch = RecordBatch::Make(schema(fields), 7, columns);
  for (bool dictionary : {true, false}) {
    parquet::WriterProperties::Builder props;
    // Groups of 3 split the 7 rows into 3, 3 and 1, so damage that silently dropped one group
    // would show in the row count.
    props.max_row_group_length(3)->compression(Compression::SNAPPY);
    if (!dictionary) props.disable_dictionary();
    ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(batch->schema(), {batch}, props.build()));
    const std::string bytes = file->ToString();
    // Tries each proper prefix, from no bytes at all to all but the last one.
    for (size_t n = 0; n < bytes.size(); ++n) {
      auto read = testing::ReadParquet(Buffer::FromString(bytes.substr(0, n)));
      ASSERT_FALSE(read.ok()) << "a prefix of " << n << " bytes read as a file";
    }
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::string damaged = bytes;
      // The mask is not zero, so the byte always changes; each file differs from the good one in a
      // single place.
      damaged[i] = char(damaged[i] ^ 0x5A);
      auto read = testing::ReadParquet(Buffer::FromString(damaged));  // full validation inside
      // A changed value or an unread field can still leave a readable file, so success is allowed.
      // What is not allowed is success with another number of rows.
      if (!read.ok()) continue;
      int64_t rows = 0;
      for (const auto& b : read->batches) rows += b->num_rows();
      EXPECT_EQ(rows, 7) << "byte " << i;
    }
  }
}

TEST(ParquetCorruptInput, FilesOfOtherWritersDamagedAnywhereGiveAnErrorOrEveryRow) {
  // Nested columns too: every leaf walks its levels against the others.
  for (const auto& c : ForeignCases()) {
    SCOPED_TRACE(c.name);
    // Built once for each case; every round below damages a fresh copy, so errors do not add up.
    const std::string bytes = c.file.Build()->ToString();
    for (size_t i = 0; i < bytes.size(); ++i) {
      std::string damaged = bytes;
      damaged[i] = char(damaged[i] ^ 0x5A);
      auto read = testing::ReadParquet(Buffer::FromString(damaged));  // full validation inside
      if (!read.ok()) continue;
      int64_t rows = 0;
      // Summed over all batches, because a damaged file may come back in another number of batches
      // than the good one.
      for (const auto& b : read->batches) rows += b->num_rows();
      EXPECT_EQ(rows, c.file.num_rows) << "byte " << i;
    }
  }
}

// ------------------------------------------------------------ memory

std::vector<CorruptCase> ClaimCases() {
  std::vector<CorruptCase> cases;
  // Builds the file at once, so a case keeps only its bytes. Those bytes are few next to what
  // their headers claim.
  auto add = [&](std::string name, const HandFile& f, std::string message) {
    cases.push_back({std::move(name), f.Build(), std::move(message)});
  };
  {
    // One optional column whose page states 2^31 - 1 values in some 100 bytes.
    HandFile f = File({Leaf(PhysicalType::INT32, Repetition::OPTIONAL)}, INT32_MAX);
    // A run header of five bytes and one byte of value state all the levels, so the level data
    // itself is complete and valid.
    const std::string levels = Run(INT32_MAX, 1, 1);
    // Every level says a value is present, and there are 4 bytes of them. The reader has to
    // compare the two before it makes room for 2^31 - 1 integers.
    f.pages = {V1(INT32_MAX, Encoding::PLAIN, U32(uint32_t(levels.size())) + levels + U32(1))};
    add("a page stating 2^31 - 1 levels", f, "PLAIN data ends early");
    HandFile g = File({Leaf(PhysicalType::INT32, Repetition::OPTIONAL)}, INT32_MAX);
    // Here the level data is what falls short: it encodes a single level, so the failure comes a
    // step earlier than in the V1 page.
    g.pages = {V2(INT32_MAX, 0, Encoding::PLAIN, "", Rle({1}, 1), U32(1))};
    add("a V2 page stating 2^31 - 1 levels", g, "level data ends early");
  }
  {
    // One record: a list stating 2^31 - 2 values.
    SchemaElement l;
    l.name = "l";
    l.repetition = Repetition::OPTIONAL;
    l.num_children = 1;
    l.converted_type = ConvertedType::LIST;
    SchemaElement repeated;
    repeated.name = "list";
    repeated.repetition = Repetition::REPEATED;
    repeated.num_children = 1;
    const int64_t n = INT32_MAX - 1;
    HandFile f = File({l, repeated, Leaf(PhysicalType::INT64, Repetition::OPTIONAL, "element")}, 1, n);
    // One slot at level 0 opens the record and the other n - 1 continue it, so a single row holds
    // the whole claim.
    const std::string rep = Run(1, 0, 1) + Run(uint64_t(n - 1), 1, 1);
    // The optional list, the repeated group and the optional element give a highest level of 3, so
    // every slot claims a value while the page holds one, of 8 bytes.
    const std::string def = Run(uint64_t(n), 3, 2);
    f.pages = {V1(int32_t(n), Encoding::PLAIN, U32(uint32_t(rep.size())) + rep + U32(uint32_t(def.size())) + def +
                                                   std::string(8, '\1'))};
    add("a list stating 2^31 - 2 values", f, "PLAIN data ends early");
  }
  {
    // 65536 values of 64 KiB stated, two present.
    auto e = Leaf(PhysicalType::FIXED_LEN_BYTE_ARRAY, Repetition::REQUIRED);
    // The rows would need 65536 * 65536 bytes, 4 GiB, and the page holds 128 KiB. A width this
    // large makes even a modest row count a huge claim.
    e.type_length = 65536;
    HandFile f = File({e}, 65536);
    f.pages = {V1(65536, Encoding::PLAIN, std::string(2 * 65536, 'x'))};
    add("fixed-width values of 64 KiB for 65536 rows", f, "PLAIN data ends early");
  }
  // Used as a dictionary entry, as the source of a fixed-width value and as the first delta
  // string, each time stored once in the file.
  const std::string big(size_t(4) << 20, 'v');
  {
    // Every row names one dictionary entry of 4 MiB: 4 GiB in one batch.
    HandFile f = File({Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED)}, 1024);
    f.dictionary_first = true;
    // The zero byte is a bit width of 0, under which every index is 0 and the run stores no value.
    // Two bytes thus name the entry 1024 times, and nothing in the file is malformed: the output
    // is too large.
    f.pages = {Dictionary(1, LengthPrefixed({big})), V1(1024, Encoding::RLE_DICTIONARY, std::string(1, '\0') + Run(1024, 0, 0))};
    add("a dictionary entry of 4 MiB named by 1024 rows", f, "2 GiB");
    auto wide = Leaf(PhysicalType::FIXED_LEN_BYTE_ARRAY, Repetition::REQUIRED);
    wide.type_length = 1 << 20;
    HandFile g = File({wide}, 4096);
    g.dictionary_first = true;
    // Fixed-width values have no length prefix, so the dictionary body is 1 MiB of bare data. 4096
    // rows of it again come to 4 GiB.
    g.pages = {Dictionary(1, big.substr(0, size_t(1) << 20)),
               V1(4096, Encoding::RLE_DICTIONARY, std::string(1, '\0') + Run(4096, 0, 0))};
    add("a dictionary entry of 1 MiB wide values named by 4096 rows", g, "2 GiB");
  }
  {
    // Each value the whole of the one before: 1024 values of 4 MiB.
    std::vector<int64_t> prefixes(1024, int64_t(big.size())), suffixes(1024, 0);
    // The first value has nothing before it to share, so it brings all 4 MiB as its suffix. The
    // others take their whole content from the value before and add nothing.
    prefixes[0] = 0;
    suffixes[0] = int64_t(big.size());
    HandFile f = File({Leaf(PhysicalType::BYTE_ARRAY, Repetition::REQUIRED)}, 1024);
    f.pages = {V1(1024, Encoding::DELTA_BYTE_ARRAY, Delta(prefixes) + Delta(suffixes) + big)};
    add("DELTA_BYTE_ARRAY values of 4 MiB each", f, "2 GiB");
  }
  return cases;
}

TEST(ParquetMemory, PagesThatStateMoreThanTheyHoldFailBeforeTheReaderAsksForIt) {
  // Memory follows what pages hold: no request comes near the pool's
  // limit, and the failure is the reader's own, not the pool's refusal.
  for (const auto& c : ClaimCases()) {
    SCOPED_TRACE(c.name);
    // A new pool for each file, so that largest_request tells of this file alone. It is declared
    // before the result so that it outlives any memory the result holds.
    testing::RefusingPool pool(kPoolLimit);
    auto read = testing::ReadParquet(c.file, 0, &pool);
    ASSERT_FALSE(read.ok());
    // An out-of-memory status would mean the pool stopped the reader, which should have found the
    // false claim by itself.
    EXPECT_FALSE(read.status().IsOutOfMemory()) << read.status().ToString();
    EXPECT_NE(read.status().ToString().find(c.message), std::string::npos) << read.status().ToString();
    // A quarter of the pool's limit. The bound leaves room for the 4 MiB entries that some files
    // really hold.
    EXPECT_LT(pool.largest_request(), int64_t(64) << 20);
  }
}

// The counterpart of the test above: limits strict enough to stop false claims must not turn away
// files that are sound.
TEST(ParquetMemory, APoolRefusingLargeRequestsReadsEveryValidFixture) {
  std::vector<std::pair<std::string, std::shared_ptr<Buffer>>> files;
  for (const auto& c : ForeignCases()) files.emplace_back(c.name, c.file.Build());
  files.emplace_back("stored types", Buffer::FromString(parquet::Base64Decode(testing::kStoredTypesParquet).ValueOrDie()));
  files.emplace_back("nested", Buffer::FromString(parquet::Base64Decode(testing::kNestedParquet).ValueOrDie()));
  const RecordBatchVector batches{testing::ParquetTypesBatch(0, 3000)};
  for (bool dictionary : {true, false}) {
    parquet::WriterProperties::Builder props;
    // The 3000 rows fall into three groups with small pages, so columns are put together from many
    // pages and not from one.
    props.max_row_group_length(1000)->data_pagesize(4096);
    if (!dictionary) props.disable_dictionary();
    ASSERT_OK_AND_ASSIGN(auto file, testing::WriteParquet(batches[0]->schema(), batches, props.build()));
    files.emplace_back(dictionary ? "ours, dictionary" : "ours, plain", file);
  }
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    testing::RefusingPool pool(kPoolLimit);
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadParquet(file, 0, &pool));
    // Reads the same file without the limited pool. Comparing the two reads shows that the limit
    // changes nothing in the result; an empty string from CompareRows means no difference.
    ASSERT_OK_AND_ASSIGN(auto again, testing::ReadParquet(file));
    EXPECT_EQ(testing::CompareRows(again.batches, read.batches), "");
  }
}

}  // namespace
}  // namespace rivul::columnar
