// The byte form a group's windows are stored in: what it keeps, and what it
// refuses to read.

#include "sql_ops/window/window_state.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/json.h"
#include "sql/rows/row_json_codec.h"
#include "support/aggregate.h"
#include "sql/support/rows.h"
#include "sql_ops/aggregate/agg_kernels.h"

namespace rivul::sql {
namespace {

using config::JsonValue;
using testing::bytes_hex;
using testing::bytes_of;
using testing::row_of;
using testing::spec_of;

// One window's bytes with the given key text and no states.
void append_window(Bytes& out, std::int64_t end, std::int64_t start, const std::string& keys) {
  // The end goes before the start, and both lengths are 32-bit. With the key text "{}" a window
  // takes 8 + 8 + 4 + 2 + 4 = 26 bytes.
  detail::append_le(out, static_cast<std::uint64_t>(end));
  detail::append_le(out, static_cast<std::uint64_t>(start));
  detail::append_u32_le(out, static_cast<std::uint32_t>(keys.size()));
  for (char c : keys) out.push_back(std::byte(c));
  // The zero state count has to stay the last four bytes written: tests below overwrite it, or cut
  // it off to append states of their own.
  detail::append_u32_le(out, 0);
}

// Takes the windows as listed, neither sorted nor checked for equal ends, so a test can build
// bytes in an order the decoder has to put right.
Bytes windows(std::initializer_list<std::tuple<std::int64_t, std::int64_t, std::string>> list) {
  Bytes out;
  detail::append_u32_le(out, static_cast<std::uint32_t>(list.size()));
  for (const auto& [end, start, keys] : list) append_window(out, end, start, keys);
  return out;
}

TEST(WindowMapCodec, AMapComesBackWithItsWindowsKeyCellsAndStates) {
  const AggSpec sum = spec_of("sum");
  const AggSpec text = spec_of("string_agg", R"("input_column":"x","separator":"+")");
  WindowMap map;
  // Windows [0, 1000) and [1000, 2000), added by ascending end; the comparison by index further
  // down relies on the decoder returning them in that order.
  for (const std::int64_t end : {1000, 2000}) {
    WindowBucket bucket;
    bucket.start = end - 1000;
    bucket.key_values = row_of({{"k", JsonValue(1)}, {"d", JsonValue(2.0)}, {"s", JsonValue("x")}, {"n", JsonValue()}});
    bucket.states.resize(2);
    // Both states see an integer, a double and a string in turn, so the bytes compared later come
    // from mixed input and not from untouched states.
    for (const JsonValue& x : {JsonValue(3), JsonValue(4.5), JsonValue("a")}) {
      update_agg(bucket.states[0], sum, testing::x_row(x));
      update_agg(bucket.states[1], text, testing::x_row(x));
    }
    map.emplace_back(end, std::move(bucket));
  }
  const Codec<WindowMap> codec = window_map_codec();
  const Bytes encoded = codec.encode(map);
  // The byte 9 stands for what a buffer already holds. encode_into must add behind it, so dropping
  // that one byte has to leave exactly what encode returned.
  Bytes appended = bytes_hex({9});
  codec.encode_into(map, appended);
  EXPECT_EQ(Bytes(appended.begin() + 1, appended.end()), encoded);

  const auto decoded = codec.decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& [end, bucket] = (*decoded)[i];
    EXPECT_EQ(end, map[i].first);
    EXPECT_EQ(bucket.start, map[i].second.start);
    EXPECT_TRUE(testing::same_row(bucket.key_values, map[i].second.key_values)) << testing::text(bucket.key_values);
    // 1 and 2.0 are both whole numbers, so the kind of each cell is checked by itself: an integer
    // must not come back as a double, nor the other way round.
    EXPECT_TRUE(bucket.key_values.at("k").is<std::int64_t>());
    EXPECT_TRUE(bucket.key_values.at("d").is<double>());
    ASSERT_EQ(bucket.states.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) EXPECT_EQ(bytes_of(bucket.states[s]), bytes_of(map[i].second.states[s]));
  }
  // Encoding the decoded map again must give the same bytes, which also covers whatever the field
  // checks above leave out.
  EXPECT_EQ(codec.encode(*decoded), encoded);
}

TEST(WindowMapCodec, DecodingKeepsWhatIsWholeAndRefusesTheRest) {
  // One window with "{}" is 4 + 26 = 30 bytes. Without the last one, the state count has only
  // three of its four bytes.
  Bytes cut = windows({{10, 0, "{}"}});
  cut.pop_back();
  Bytes trailing = windows({{10, 0, "{}"}});
  trailing.push_back(std::byte{7});
  Bytes too_many = windows({{10, 0, "{}"}});
  // The count is little-endian, so changing its first byte turns 1 into 255 while the bytes still
  // hold a single window.
  too_many[0] = std::byte{0xFF};
  Bytes states_past_end = windows({{10, 0, "{}"}});
  // Overwrites the closing state count with 3, though no state bytes follow it.
  detail::write_u32_le(states_past_end.data() + states_past_end.size() - 4, 3);
  struct Case {
    const char* title;
    Bytes input;
    // An empty vector is not the same as none: it expects a successful decode that yields no
    // windows.
    std::optional<std::vector<std::int64_t>> ends;  // none: refused
    // Text of the key cells of the first window after decoding, thus of the smallest end. It is
    // not looked at when the decode is refused or gives no windows.
    std::string first_keys = "{}";
  };
  // In the case of equal ends the starts and keys differ, {20, 10, k 1} before {20, 11, k 2}, so
  // the expected key text shows which of the two survived.
  const Case cases[] = {
      {"a count of 0 is no window", bytes_hex({0, 0, 0, 0}), std::vector<std::int64_t>{}},
      {"three bytes", bytes_hex({0, 0, 0}), std::nullopt},
      {"nothing", {}, std::nullopt},
      {"a window cut short", cut, std::nullopt},
      {"more windows than bytes", too_many, std::nullopt},
      {"more states than bytes", states_past_end, std::nullopt},
      {"key text that is no JSON", windows({{10, 0, "{\"k\":"}}), std::nullopt},
      {"key text of an array gives no key cells", windows({{10, 0, "[1,2]"}}), std::vector<std::int64_t>{10}},
      {"of one end twice the first is kept", windows({{20, 10, "{\"k\":1}"}, {20, 11, "{\"k\":2}"}}),
       std::vector<std::int64_t>{20}, R"({"k":1})"},
      {"windows out of order are read in order of end", windows({{30, 20, "{}"}, {10, 0, "{}"}}),
       std::vector<std::int64_t>{10, 30}},
      {"bytes after the last window are ignored", trailing, std::vector<std::int64_t>{10}},
  };
  const Codec<WindowMap> codec = window_map_codec();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto decoded = codec.decode(c.input);
    // Has to stop the test on a mismatch, since c.ends is dereferenced below once the decode
    // succeeded.
    ASSERT_EQ(decoded.has_value(), c.ends.has_value());
    if (!decoded) continue;
    std::vector<std::int64_t> ends;
    for (const auto& [end, bucket] : *decoded) ends.push_back(end);
    EXPECT_EQ(ends, *c.ends);
    if (!decoded->empty()) { EXPECT_EQ(testing::text(decoded->front().second.key_values), c.first_keys); }
  }
}

// Key texts read back as the parser reads them, also where the decoder takes
// a shorter way for plain names and cells; text the parser refuses is
// refused.
TEST(WindowMapCodec, KeyTextReadsAsItParses) {
  const Codec<WindowMap> codec = window_map_codec();
  // The é appears twice on purpose: once as a six-character escape, which the raw string leaves
  // for the parser, and once as its two UTF-8 bytes.
  for (const char* text :
       {"{}", R"({"k":1})", R"({"k":-5,"s":"ab c","n":null,"t":true,"f":false})", R"({"k":"x\"y"})",
        R"({"k":"\u0001dec"})", R"({"k":1.5})", R"({"k":-0})", R"({"k":01})", R"({"k":1234567890123456789})",
        R"({"k":1,"k":2})", R"({"k":"\u00e9"})", "{\"k\":\"\xc3\xa9\"}", R"({"k":[1]})", R"({"k":{"a":1}})",
        R"({"k":1)", R"({"k":1}x)", R"({"k" :1})", R"({"k":})", R"({"k":tru})", R"({k:1})", R"({"k":1,})", "{\"k\":1}}",
        R"({"":2})"}) {
    SCOPED_TRACE(text);
    const auto decoded = codec.decode(windows({{10, 0, text}}));
    // Stays empty when either the parse or the conversion to a row throws, and that is what marks
    // the text as one the decoder must refuse too.
    std::optional<Row> expected;
    try {
      const JsonValue parsed = config::parse(text);
      const auto* object = std::get_if<JsonValue::Object>(&parsed.value);
      expected = object != nullptr ? row_columns_from_json(*object) : Row{};
    } catch (const std::exception&) {
    }
    ASSERT_EQ(decoded.has_value(), expected.has_value());
    if (!decoded) continue;
    ASSERT_EQ(decoded->size(), 1u);
    const Row& keys = decoded->front().second.key_values;
    EXPECT_TRUE(testing::same_row(keys, *expected)) << testing::text(keys);
  }
}

// The key text written for a window is the compact kind-preserving text of
// its key cells' object, whichever way it is written.
TEST(WindowMapCodec, KeyCellsAreWrittenAsTheirObjectText) {
  // The literal "\x01" "1.50" is split because a hex escape takes every hex digit that follows;
  // joined, the 1 would become part of the escape.
  const std::vector<Row> rows = {
      Row{},
      row_of({{"k", JsonValue(-42)}}),
      row_of({{"b", JsonValue(true)}, {"a", JsonValue("x y")}, {"n", JsonValue()}, {"f", JsonValue(false)}}),
      row_of({{"k", JsonValue(2.0)}}),
      row_of({{"k", JsonValue("q\"uote\n")}}),
      row_of({{"k", JsonValue("\x01" "1.50")}}),
      row_of({{"k", JsonValue("\xc3\xa9")}}),
      row_of({{"we\"ird", JsonValue(1)}}),
      row_of({{"k", JsonValue(std::numeric_limits<std::int64_t>::min())}}),
  };
  const Codec<WindowMap> codec = window_map_codec();
  for (const Row& keys : rows) {
    SCOPED_TRACE(testing::text(keys));
    WindowMap map;
    map.emplace_back(10, WindowBucket{{}, keys, 0});
    const Bytes encoded = codec.encode(map);
    std::string want;
    JsonValue(to_json_object(keys)).serialize_kind_preserving_into(want);
    // Window count, end and start come first, so the key length sits at byte 20 and the text at
    // 24. For {"k":-42} the length is 9.
    const std::size_t at = 4 + 8 + 8;
    // Guards the two raw reads below, which would run past the buffer if the encoding were too
    // short.
    ASSERT_GE(encoded.size(), at + 4 + want.size());
    EXPECT_EQ(detail::read_u32_le(encoded.data() + at), want.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(encoded.data() + at + 4), want.size()), want);
    const auto decoded = codec.decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(testing::same_row(decoded->front().second.key_values, keys));
  }
}

// A group's windows are the count, then per window its end, start, key text
// and states as the general state writer writes them, behind what the
// buffer held; an empty map is its count alone.
TEST(WindowMapCodec, AMapIsItsWindowsInTheStateForm) {
  const AggSpec count = spec_of("count");
  const AggSpec sum = spec_of("sum");
  const AggSpec max = spec_of("max");
  const AggSpec avg = spec_of("avg");
  // Input for window w: none at all, the largest int64, a sum that goes beyond int64, and mixed
  // kinds with a string.
  const std::vector<std::vector<JsonValue>> inputs = {
      {},
      {JsonValue(std::numeric_limits<std::int64_t>::max())},
      {JsonValue(std::numeric_limits<std::int64_t>::max()), JsonValue(1)},
      {JsonValue(3), JsonValue(2.5), JsonValue("a")},
  };
  const Codec<WindowMap> codec = window_map_codec();
  // Here the name windows is the number of windows and hides the helper above. Starting at 0
  // covers the empty map, expected as the byte 5 and four zero bytes.
  for (std::size_t windows = 0; windows <= inputs.size(); ++windows) {
    SCOPED_TRACE(std::to_string(windows) + " windows");
    WindowMap map;
    Bytes want = bytes_hex({5});
    detail::append_u32_le(want, static_cast<std::uint32_t>(windows));
    for (std::size_t w = 0; w < windows; ++w) {
      WindowBucket bucket;
      // Starts run -1000, -500, 0, 500 and ends -500, 0, 500, 1000, so negative and zero times are
      // written as well, in ascending order of end.
      bucket.start = -1000 + std::int64_t(w) * 500;
      bucket.key_values = row_of({{"k", JsonValue(std::int64_t(w))}});
      bucket.states.resize(4);
      for (const JsonValue& x : inputs[w]) {
        update_agg(bucket.states[0], count, testing::x_row(x));
        update_agg(bucket.states[1], sum, testing::x_row(x));
        update_agg(bucket.states[2], max, testing::x_row(x));
        update_agg(bucket.states[3], avg, testing::x_row(x));
      }
      const std::string keys = R"({"k":)" + std::to_string(w) + "}";
      append_window(want, bucket.start + 500, bucket.start, keys);
      // Drops the zero count that append_window wrote, to put the real count of 4 in its place.
      want.resize(want.size() - 4);  // the state count follows
      detail::append_u32_le(want, 4);
      for (const AggState& state : bucket.states) agg_codec_detail::encode_agg_state_general(want, state);
      // Comes after the states were encoded into the expected bytes, because the bucket is moved
      // from here.
      map.emplace_back(bucket.start + 500, std::move(bucket));
    }
    Bytes written = bytes_hex({5});
    codec.encode_into(map, written);
    EXPECT_EQ(written, want);
    WindowMap back;
    // The decoder gets a view that starts behind the leading byte 5, since the window count must
    // be the first thing it reads.
    ASSERT_TRUE(decode_window_map_into(std::span<const std::byte>(written).subspan(1), back));
    EXPECT_EQ(codec.encode(back), Bytes(written.begin() + 1, written.end()));
  }
}

}  // namespace
}  // namespace rivul::sql
