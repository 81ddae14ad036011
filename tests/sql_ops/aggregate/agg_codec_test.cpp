/*
 * Pins the byte form in which an AggState is stored and checks that it survives the way out and
 * back. States are built by update_agg and retract_agg or by setting fields, encoded, read through
 * a Reader and then encoded again, since equal bytes also cover NaN and the sign of zero. A Reader
 * moves pos past what it has read and leaves ok false on damaged input, so ok has to be looked at
 * before the state is used. generated_states feeds the round trip, the writer comparison and the
 * damage test.
 */
#include "sql_ops/aggregate/agg_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sql_ops/aggregate/agg_kernels.h"
#include "support/aggregate.h"

namespace rivul::sql {
namespace {

using agg_codec_detail::decode_agg_state;
using agg_codec_detail::Reader;
using config::JsonValue;
using testing::bytes_hex;
using testing::bytes_of;
using testing::dec;
using testing::spec_of;
using testing::x_row;

Bytes joined_bytes(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kZero8 = bytes_hex({0, 0, 0, 0, 0, 0, 0, 0});
// A cell is a 32-bit little-endian length followed by its text, and null is no exception: length
// 4, then four letters, 8 bytes in all.
const Bytes kNullCell = bytes_hex({4, 0, 0, 0, 'n', 'u', 'l', 'l'});
const Bytes kZeroCount = bytes_hex({0, 0, 0, 0});

// Returns the state and, when out is given, a copy of the reader as it stood after the read. That
// reader was built over bytes, so a caller that passes a temporary can use only its ok and pos
// afterwards.
AggState decoded(const Bytes& bytes, Reader* out = nullptr) {
  Reader r{std::span<const std::byte>(bytes)};
  AggState s = decode_agg_state(r);
  if (out != nullptr) *out = r;
  return s;
}

// In order the form holds sum, sum_sq, count, min, max, has_minmax, value_keys, json_values,
// dec_sum with its three flags, percentile_values, array_values, udaf_acc and udaf_initialised. A
// fresh state takes 24 + 8 + 8 + 1 + 4 + 4 + 6 + 3 + 4 + 4 + 8 + 1 = 75 bytes.
TEST(AggCodec, TheFormOfANewStateAndOfASum) {
  const Bytes fresh = joined_bytes({kZero8, kZero8, kZero8, kNullCell, kNullCell, bytes_hex({0}), kZeroCount, kZeroCount,
                              bytes_hex({2, 0, 0, 0, 0x01, '0'}), bytes_hex({0, 0, 1}), kZeroCount, kZeroCount, kNullCell, bytes_hex({0})});
  EXPECT_EQ(fresh.size(), 75u);
  EXPECT_EQ(bytes_of(AggState()), fresh);
  // Extras that exist but hold nothing are written like extras that were never made, so the bytes
  // alone cannot tell whether a state has them.
  AggState with_extras;
  with_extras.extras();
  EXPECT_EQ(bytes_of(with_extras), fresh);

  const AggSpec sum = spec_of("sum");
  AggState s;
  update_agg(s, sum, x_row(JsonValue(1)));
  update_agg(s, sum, x_row(JsonValue(2)));
  // 1 + 2 leaves the double 3.0, whose bits 0x4008000000000000 end in 8, 0x40 in little-endian
  // order, a sum_sq still at 0 and a count of 2. The exact sum is the text 3 behind the byte 0x01,
  // and has_dec_sum, the first of the three flags, turns to 1.
  const Bytes expected = joined_bytes({bytes_hex({0, 0, 0, 0, 0, 0, 8, 0x40}), kZero8, bytes_hex({2, 0, 0, 0, 0, 0, 0, 0}), kNullCell,
                                 kNullCell, bytes_hex({0}), kZeroCount, kZeroCount, bytes_hex({2, 0, 0, 0, 0x01, '3'}),
                                 bytes_hex({1, 0, 1}), kZeroCount, kZeroCount, kNullCell, bytes_hex({0})});
  EXPECT_EQ(bytes_of(s), expected);

  AggState counted;
  counted.count = 3;
  const Bytes c = bytes_of(counted);
  EXPECT_EQ(Bytes(c.begin() + 16, c.begin() + 24), bytes_hex({3, 0, 0, 0, 0, 0, 0, 0}));
}

// A stored cell reads back as the parser reads its text, also where the
// reader takes a shorter way for nulls and plain integers.
TEST(AggCodec, AStoredCellReadsAsItsTextParses) {
  for (const char* text : {"null", "0", "-0", "7", "-12", "007", "123456789012345678", "-123456789012345678",
                           "1234567890123456789", "9223372036854775807", "-9223372036854775808", "1e3", "2.0", "-",
                           "\"7\"", "[1]"}) {
    SCOPED_TRACE(text);
    Bytes stored;
    // The cell is laid out by hand, so that texts such as 007 or 1e3 reach the reader exactly as
    // spelled.
    rivul::detail::append_u32_le(stored, static_cast<std::uint32_t>(std::strlen(text)));
    for (const char* c = text; *c != 0; ++c) stored.push_back(std::byte(*c));
    Reader r{std::span<const std::byte>(stored)};
    // Called outside the try block: for a text that does not parse, json() has to return and leave
    // ok false, not throw.
    const JsonValue cell = r.json();
    try {
      const JsonValue parsed = config::parse(text);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(cell.kind(), parsed.kind());
      std::string got, want;
      cell.serialize_kind_preserving_into(got);
      parsed.serialize_kind_preserving_into(want);
      EXPECT_EQ(got, want);
    } catch (const config::ParseError&) {
      EXPECT_FALSE(r.ok);
    }
  }
}

TEST(AggCodec, CellsKeepTheirKinds) {
  AggState s;
  s.min = JsonValue(2.0);
  s.max = JsonValue(2);
  s.has_minmax = true;
  s.extras().dec_sum = *config::dec_parse("12.50");
  // A NaN is not equal to itself, so the check below compares bit patterns, payload included; -0.0
  // equals 0.0, so its sign is checked with signbit.
  const std::uint64_t payload_nan = 0x7ff8000000000abcULL;
  s.extras().percentile_values = {std::bit_cast<double>(payload_nan), -0.0};
  const Bytes b = bytes_of(s);
  // The double 2.0 keeps its fraction in the text and takes 4 + 3 bytes from offset 24; the
  // integer 2 follows in 4 + 1 bytes from offset 31. The text is what carries the kind, so without
  // the fraction the double would read back as an integer.
  EXPECT_EQ(Bytes(b.begin() + 24, b.begin() + 31), bytes_hex({3, 0, 0, 0, '2', '.', '0'}));
  EXPECT_EQ(Bytes(b.begin() + 31, b.begin() + 36), bytes_hex({1, 0, 0, 0, '2'}));
  Reader r;
  const AggState back = decoded(b, &r);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(back.min.is<double>());
  EXPECT_TRUE(back.max.is<std::int64_t>());
  EXPECT_EQ(back.extras_read().dec_sum.scale, 2);
  EXPECT_EQ(config::dec_format(back.extras_read().dec_sum), "12.50");
  EXPECT_EQ(std::bit_cast<std::uint64_t>(back.extras_read().percentile_values[0]), payload_nan);
  EXPECT_TRUE(std::signbit(back.extras_read().percentile_values[1]));
  EXPECT_TRUE(back.has_extras());
}

// States of every function after generated inputs, and one with every field set.
std::vector<AggState> generated_states() {
  std::vector<AggState> out;
  const std::vector<AggSpec> specs = {
      spec_of("count"), spec_of("count", R"("input_column":"x","distinct":true)"), spec_of("sum"), spec_of("avg"),
      spec_of("var_samp"), spec_of("min"), spec_of("max"), spec_of("string_agg"), spec_of("array_agg"),
      spec_of("percentile", R"("input_column":"x","percentile":0.5)"),
  };
  AggSpec retractable = spec_of("max");
  retractable.retractable = true;
  // The fixed seed starts anew with each call, so a failing state can be had again on the next
  // run.
  std::mt19937_64 rng(2024);
  auto cell = [&rng]() -> JsonValue {
    switch (rng() % 9) {
      case 0: return JsonValue(static_cast<std::int64_t>(rng()));
      // Multiples of 1/8 from -125 to 124.875, which a double holds exactly.
      case 1: return JsonValue(static_cast<double>(static_cast<std::int64_t>(rng() % 2000) - 1000) / 8);
      case 2: return JsonValue(std::numeric_limits<double>::quiet_NaN());
      case 3: return dec(std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100));
      case 4: return JsonValue("s" + std::to_string(rng() % 7) + "\n\"\x01");
      case 5: return JsonValue(rng() % 2 == 0);
      case 6: return JsonValue(JsonValue::Array{JsonValue(1), JsonValue("a")});
      case 7: return JsonValue(-0.0);
      default: return JsonValue(static_cast<std::int64_t>(rng() % 10));
    }
  };
  for (int round = 0; round < 3; ++round) {
    for (const AggSpec* spec : std::initializer_list<const AggSpec*>{&specs[0], &specs[1], &specs[2], &specs[3], &specs[4], &specs[5], &specs[6],
                                &specs[7], &specs[8], &specs[9], &retractable}) {
      AggState s;
      for (int i = 0; i < 12; ++i) {
        const Row row = x_row(cell());
        // About one step in four retracts a freshly drawn value, which the state may never have
        // seen.
        if (rng() % 4 == 0) {
          retract_agg(s, *spec, row);
        } else {
          update_agg(s, *spec, row);
        }
      }
      out.push_back(std::move(s));
    }
  }
  // This state has to stay last, since the damage test takes it with back(), and the count of
  // length fields there rests on the number of entries in its lists. Its values are unusual on
  // purpose of coverage: a count at the int64 minimum, an empty key, a key with the byte 0xff and
  // an entry counted -1.
  AggState full;
  full.sum = -1.25;
  full.sum_sq = 1e300;
  full.count = std::numeric_limits<std::int64_t>::min();
  full.min = JsonValue(JsonValue::Object{});
  full.max = dec("-0.5");
  full.has_minmax = full.has_dec_sum = full.saw_decimal = full.udaf_initialised = true;
  // A fresh state has this flag set, so false is the value that shows it is really stored.
  full.dec_sum_exact = false;
  AggStateExtras& x = full.extras();
  x.value_keys = {{"", 2}, {"a\xff", -1}};
  x.json_values = {{JsonValue(3), 1}, {JsonValue("z"), 7}};
  x.percentile_values = {1, std::numeric_limits<double>::infinity()};
  x.array_values = {JsonValue(), JsonValue(std::numeric_limits<double>::infinity())};
  x.dec_sum = *config::dec_parse("1E-30");
  x.udaf_acc = JsonValue(JsonValue::Array{JsonValue(1.0), JsonValue(JsonValue::Object{})});
  out.push_back(std::move(full));
  return out;
}

TEST(AggCodec, StatesEncodeDecodeAndEncodeToTheSameBytes) {
  for (const AggState& s : generated_states()) {
    const Bytes first = bytes_of(s);
    // A second state behind it is read by the next call.
    const Bytes two = joined_bytes({first, bytes_of(AggState())});
    Reader r{std::span<const std::byte>(two)};
    const AggState back = decode_agg_state(r);
    ASSERT_TRUE(r.ok);
    // Nothing in the bytes marks where the next state begins, so pos has to stop exactly at the
    // end of the first.
    EXPECT_EQ(r.pos, first.size());
    EXPECT_EQ(bytes_of(back), first);
    decode_agg_state(r);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.pos, two.size());
  }
}

// The common states take a shorter writer than the general one: the same
// bytes, appended behind what the buffer holds, and read back by the one
// reader to a state that writes them again.
TEST(AggCodec, EveryStateIsWrittenAsTheGeneralWriterWritesIt) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* fn;
    std::vector<JsonValue> inputs;
  };
  // The sums lead the exact total out of int64 and back: the maximum plus 1 is
  // 9223372036854775808, and adding -1 returns it to 9223372036854775807.
  const std::vector<Case> cases = {
      {"count", {}},
      {"count", {JsonValue(1)}},
      {"count", {JsonValue(1), JsonValue(), JsonValue("a"), JsonValue(2.5)}},
      {"sum", {}},
      {"sum", {JsonValue(0)}},
      {"sum", {JsonValue(-7), JsonValue(3)}},
      {"sum", {JsonValue(kMax)}},
      {"sum", {JsonValue(kMin)}},
      {"sum", {JsonValue(kMax), JsonValue(1)}},   // past 64 bits
      {"sum", {JsonValue(kMin), JsonValue(-1)}},  // below them
      {"sum", {JsonValue(kMax), JsonValue(1), JsonValue(-1)}},
      {"sum", {dec("1.25"), JsonValue(2)}},
      {"sum", {dec("-0.5"), dec("0.5")}},
      {"sum", {JsonValue(2.5), JsonValue(1)}},
      {"min", {}},
      {"min", {JsonValue(kMin), JsonValue(kMax)}},
      {"max", {JsonValue(kMax), JsonValue(-1)}},
      {"max", {JsonValue(0), JsonValue(-0.0)}},
      {"max", {JsonValue(1), JsonValue(2.5)}},
      {"max", {JsonValue("b"), JsonValue("a")}},
      {"max", {dec("1.5"), JsonValue(1)}},
      {"avg", {}},
      {"avg", {JsonValue(1), JsonValue(2)}},
      {"avg", {JsonValue(kMax), JsonValue(kMax)}},
      {"avg", {JsonValue(0.25)}},
      {"var_samp", {}},
      {"var_samp", {JsonValue(3)}},
      {"var_samp", {JsonValue(3), JsonValue(-4)}},
      {"count", {JsonValue(1), JsonValue(1)}},  // as DISTINCT below
  };
  std::vector<std::pair<std::string, AggState>> states;
  for (std::size_t c = 0; c < cases.size(); ++c) {
    AggSpec spec = spec_of(cases[c].fn);
    // The DISTINCT case is found by its position, so a new case has to go in front of it.
    if (c + 1 == cases.size()) spec = spec_of("count", R"("input_column":"x","distinct":true)");
    AggState s;
    for (const JsonValue& x : cases[c].inputs) update_agg(s, spec, x_row(x));
    states.emplace_back(std::string(cases[c].fn) + " of case " + std::to_string(c), std::move(s));
  }
  AggState held;  // extras made and emptied again
  held.extras().value_keys.emplace("a", 1);
  held.reset();
  states.emplace_back("a state whose extras were emptied", std::move(held));
  AggState retractable_max;
  AggSpec retractable = spec_of("max");
  retractable.retractable = true;
  update_agg(retractable_max, retractable, x_row(JsonValue(4)));
  states.emplace_back("a retractable max", std::move(retractable_max));
  AggState accumulated;
  accumulated.extras().udaf_acc = JsonValue(0);
  states.emplace_back("an accumulator", std::move(accumulated));
  for (AggState& s : generated_states()) states.emplace_back("a generated state", std::move(s));

  for (const auto& [name, s] : states) {
    SCOPED_TRACE(name);
    // Each buffer already holds one byte, so a writer that clears its target or writes from the
    // front is noticed; the reader below starts behind that byte.
    Bytes general = bytes_hex({7});
    agg_codec_detail::encode_agg_state_general(general, s);
    Bytes written = bytes_hex({7});
    agg_codec_detail::encode_agg_state(written, s);
    EXPECT_EQ(written, general);
    Reader r{std::span<const std::byte>(written).subspan(1)};
    const AggState back = decode_agg_state(r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pos + 1, written.size());
    Bytes again;
    agg_codec_detail::encode_agg_state_general(again, back);
    EXPECT_EQ(again, Bytes(written.begin() + 1, written.end()));
  }
  // Read in place over the state another case left, forth and back through
  // the cases, the common ones by the reader's shorter way: the same state.
  AggState reused;
  for (std::size_t turn = 0; turn < 2 * states.size(); ++turn) {
    // With three states the order is 0, 1, 2, 2, 1, 0. Apart from the two ends, a state is read
    // over the one before it on the way out and over the one after it on the way back, so a field
    // the reader leaves untouched shows up as its neighbour's value.
    const std::size_t c = turn < states.size() ? turn : 2 * states.size() - 1 - turn;
    SCOPED_TRACE(states[c].first + " read over another");
    Bytes written;
    agg_codec_detail::encode_agg_state(written, states[c].second);
    Reader r{std::span<const std::byte>(written)};
    agg_codec_detail::decode_agg_state_into(r, reused);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.pos, written.size());
    Bytes again;
    agg_codec_detail::encode_agg_state_general(again, reused);
    EXPECT_EQ(again, written);
    EXPECT_EQ(reused.has_dec_sum, states[c].second.has_dec_sum);
    EXPECT_EQ(reused.min.kind(), states[c].second.min.kind());
    EXPECT_EQ(reused.max.kind(), states[c].second.max.kind());
  }
}

// The offsets of the length and count fields of an encoded state, found by
// walking its layout.
std::vector<std::size_t> length_fields(const Bytes& b) {
  std::vector<std::size_t> at;
  Reader r{std::span<const std::byte>(b)};
  auto length = [&] {
    at.push_back(r.pos);
    return r.u32();
  };
  // The right side of += is evaluated first, so length() has already moved pos by 4 when the size
  // of the text is added.
  auto skip_text = [&] { r.pos += length(); };
  r.pos = 24;
  skip_text();  // min
  skip_text();  // max
  r.pos += 1;
  // Each entry is a text and a 4-byte count. That count is data and no length, so it is skipped
  // without being noted; the json_values entries below have the same form.
  for (std::uint32_t n = length(); n > 0; --n) {
    skip_text();
    r.pos += 4;
  }
  for (std::uint32_t n = length(); n > 0; --n) {
    skip_text();
    r.pos += 4;
  }
  skip_text();  // dec_sum
  r.pos += 3;
  r.pos += 8 * std::size_t{length()};
  for (std::uint32_t n = length(); n > 0; --n) skip_text();
  skip_text();  // udaf_acc
  // The one byte left is udaf_initialised. A field added to the layout breaks this check until the
  // walk follows it.
  EXPECT_EQ(r.pos + 1, b.size());
  return at;
}

TEST(AggCodec, DamagedInputNeverDecodes) {
  const Bytes good = bytes_of(generated_states().back());
  // Every prefix.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Even the prefix that lacks just the final flag byte has to fail, so the end of the input
    // counts for flags as well as for lengths.
    Reader r;
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    decoded(cut, &r);
    EXPECT_FALSE(r.ok) << n;
  }
  // Every length or count, made larger by one or huge.
  const std::vector<std::size_t> fields = length_fields(good);
  // min and max make 2, value_keys and json_values 1 + 2 each, dec_sum 1, percentile_values 1,
  // array_values 1 + 2 and udaf_acc 1, together 14.
  EXPECT_EQ(fields.size(), 14u);
  for (std::size_t at : fields) {
    // 1 stands for the old value plus one; the other two are written as they are. 0x80000000 is
    // negative as a signed 32-bit number, and 0xffffffff + 4 wraps round to 3 in 32 bits, so an
    // end computed that way would seem to fit.
    for (std::uint32_t damage : {std::uint32_t{1}, std::uint32_t{0x80000000}, std::uint32_t{0xffffffff}}) {
      Bytes bad = good;
      const std::uint32_t v = rivul::detail::read_u32_le(bad.data() + at);
      rivul::detail::write_u32_le(bad.data() + at, damage == 1 ? v + 1 : damage);
      Reader r;
      decoded(bad, &r);
      EXPECT_FALSE(r.ok) << "field at " << at << " set to " << (damage == 1 ? v + 1 : damage);
    }
  }
  // Empty input: every number zero and every flag false.
  Reader r;
  const AggState empty = decoded(Bytes(), &r);
  EXPECT_FALSE(r.ok);
  // A failed read does not give a fresh state, where dec_sum_exact would be true.
  EXPECT_FALSE(empty.dec_sum_exact || empty.has_minmax || empty.has_dec_sum);
  EXPECT_EQ(empty.count, 0);
}

TEST(AggCodec, AHugeCountStopsTheReadAtOnce) {
  // A state whose counts claim four billion elements, with nothing behind them.
  const Bytes counts = bytes_hex({0xff, 0xff, 0xff, 0xff});
  // The claimed 4294967295 doubles would take about 32 GiB, so the count has to be held against
  // the bytes that remain before room is reserved; the capacity of 0 below shows that none was.
  const Bytes percentiles = joined_bytes({kZero8, kZero8, kZero8, kNullCell, kNullCell, bytes_hex({0}), kZeroCount, kZeroCount,
                                    bytes_hex({2, 0, 0, 0, 0x01, '0'}), bytes_hex({0, 0, 1}), counts});
  // The four zero bytes behind the count could pass for the length of an empty key, but that key's
  // own count is missing, so no entry may be kept.
  const Bytes keys = joined_bytes({kZero8, kZero8, kZero8, kNullCell, kNullCell, bytes_hex({0}), counts, kZeroCount});
  for (const Bytes& b : {percentiles, keys}) {
    Reader r;
    const AggState s = decoded(b, &r);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(s.extras_read().percentile_values.capacity(), 0u);
    EXPECT_TRUE(s.extras_read().value_keys.empty());
  }
}

// An exact sum's text is the decimal cell's, and reads back as the same
// decimal, for whole numbers within int64 and beyond it, and fractions.
TEST(AggCodec, AnExactSumIsStoredAsItsDecimalText) {
  // This is offset 49, where the length of dec_sum lies as long as min and max are null and both
  // key lists are empty. The text starts at 53.
  const std::size_t at = 24 + 8 + 8 + 1 + 4 + 4;
  for (const char* text : {"0", "7", "-7", "9223372036854775807", "-9223372036854775808", "9223372036854775808",
                           "-9223372036854775809", "18446744073709551616", "-100000000000000000000", "12.50", "1E-30",
                           "-0.001"}) {
    SCOPED_TRACE(text);
    AggState s;
    s.has_dec_sum = true;
    s.extras().dec_sum = *config::dec_parse(text);
    const Bytes b = bytes_of(s);
    // A decimal cell is a string that begins with the byte 0x01, so 7 is stored as 2 bytes and
    // want includes that first byte.
    const std::string want = config::make_dec_value(s.extras_read().dec_sum).get<std::string>();
    ASSERT_GE(b.size(), at + 4 + want.size());
    EXPECT_EQ(rivul::detail::read_u32_le(b.data() + at), want.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + at + 4), want.size()), want);
    Reader r;
    const AggState back = decoded(b, &r);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(back.extras_read().dec_sum == s.extras_read().dec_sum);
  }
}

// A state read back folds on as the one it was written from: also a fresh
// one, or one whose kept fields are all as a fresh state's.
TEST(AggCodec, ADecodedStateFoldsOnAsTheOriginal) {
  const std::vector<JsonValue> inputs = {JsonValue(5), JsonValue(-3), dec("1.25"), JsonValue(2.5), JsonValue()};
  for (const char* fn : {"count", "sum", "avg", "min", "max", "var_samp"}) {
    const AggSpec spec = spec_of(fn);
    for (std::size_t folded = 0; folded <= 2; ++folded) {
      SCOPED_TRACE(std::string(fn) + " after " + std::to_string(folded));
      AggState original;
      // At most 5 and -3 come before the store. For sum after 2 the stored total is 2, and both
      // states then go on through 7, 4, 5.25 and 7.75, where the null leaves them.
      for (std::size_t i = 0; i < folded; ++i) update_agg(original, spec, x_row(inputs[i]));
      Reader r;
      AggState back = decoded(bytes_of(original), &r);
      ASSERT_TRUE(r.ok);
      for (const JsonValue& x : inputs) {
        update_agg(original, spec, x_row(x));
        update_agg(back, spec, x_row(x));
        EXPECT_EQ(bytes_of(back), bytes_of(original));
      }
    }
  }
}

TEST(AggCodec, ADecimalSumThatDoesNotReadIsDamage) {
  Bytes b = bytes_of(AggState());
  // The text "\x01" "0" becomes "\x01" "x".
  const auto at = static_cast<std::ptrdiff_t>(24 + 8 + 8 + 1 + 4 + 4 + 4 + 1);
  // The offset is 54, one past the marker byte. If the layout moves, this stops the test before it
  // damages some other field.
  ASSERT_EQ(b[static_cast<std::size_t>(at)], std::byte('0'));
  // The length still fits, so the decimal text alone makes the read fail.
  b[static_cast<std::size_t>(at)] = std::byte('x');
  Reader r;
  decoded(b, &r);
  EXPECT_FALSE(r.ok);
}

}  // namespace
}  // namespace rivul::sql
