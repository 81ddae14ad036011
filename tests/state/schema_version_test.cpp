/*
 * Pins down the text form of two maps that describe operator state: versions by operator and state
 * type, with an optional slot, and fingerprints by operator and slot. Tests fill a map through
 * set() or unpack() and compare pack() with exact text, one line per entry, sorted, with LF
 * between lines but none at the end. Refused input is checked by its full error message, so
 * rewording a message means changing these tests as well. Reading a version map applies the same
 * slot-binding rule as set(), and its error then carries the name of set().
 */
#include "state/schema_version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include "common/error_of.h"

namespace rivul {
namespace {

using ::testing::HasSubstr;

using rivul::testing::error_of;

TEST(StateVersionMapTest, PacksInEntryOrderAndRoundTrips) {
  StateVersionMap m;
  m.set(12, "join", 3, "left");
  m.set(7, "win", 1);
  m.set(7, "agg", 2, "acc");
  // The largest 64-bit id, an empty state type and version 0 are all accepted. Ids sort as
  // numbers, so 7 comes before 12, which text order would reverse.
  m.set(18446744073709551615ULL, "", 0);
  m.set(7, "ag", 4);  // a proper prefix sorts first
  const std::string text = "7|ag|4\n7|agg|2|acc\n7|win|1\n12|join|3|left\n18446744073709551615||0";
  EXPECT_EQ(m.pack(), text);
  EXPECT_EQ(StateVersionMap::unpack(text), m);
  EXPECT_EQ(m.get(7, "agg"), 2u);
  // A missing entry is nullopt rather than 0, because 0 is a version that can be stored.
  EXPECT_EQ(m.get(7, "nope"), std::nullopt);

  EXPECT_EQ(StateVersionMap{}.pack(), "");
  EXPECT_TRUE(StateVersionMap::unpack("").empty());
  EXPECT_TRUE(StateVersionMap::unpack("\n\n\n").empty());
  // Trailing LF and blank lines are skipped; leading zeros read; a trailing
  // third '|' is an empty slot.
  auto u = StateVersionMap::unpack("\n007|agg|2|\n\n");
  EXPECT_EQ(u.pack(), "7|agg|2");
  EXPECT_EQ(StateVersionMap::unpack("7|a|1|s\r\n").pack(), "7|a|1|s\r") << "a CR stays in the last field";
  // Without a slot the CR ends up in the version field, and "1\r" is not a number.
  EXPECT_THROW(StateVersionMap::unpack("7|a|1\r\n"), std::runtime_error);
}

TEST(StateVersionMapTest, UnpackRefusals) {
  // Each text breaks one rule. The two large numbers are 2^64 and 2^32, one past the largest id
  // and version. In the last case two lines bind one state type to different slots.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"7", "StateVersionMap::unpack: missing '|' separator in line"},
      {"7|agg", "StateVersionMap::unpack: missing second '|' separator"},
      {"7|agg|2|acc|x", "StateVersionMap::unpack: too many '|' separators in line"},
      {"+7|agg|2", "StateVersionMap::unpack: invalid op_id"},
      {"7a|agg|2", "StateVersionMap::unpack: invalid op_id"},
      {"|agg|2", "StateVersionMap::unpack: invalid op_id"},
      {"18446744073709551616|agg|2", "StateVersionMap::unpack: invalid op_id"},
      {"7|agg|4294967296", "StateVersionMap::unpack: invalid version"},
      {"7|agg|-1", "StateVersionMap::unpack: invalid version"},
      {"7|agg|", "StateVersionMap::unpack: invalid version"},
      {"7|agg|1|acc\n7|agg|1|tmp",
       "StateVersionMap::set: state_type 'agg' is already bound to slot 'acc' on this operator; give "
       "each keyed-state slot a distinct state_type tag"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { StateVersionMap::unpack(c.text); }), c.message) << c.text;

  // Same slot again, or no slot, is allowed; the last line wins.
  EXPECT_EQ(StateVersionMap::unpack("7|agg|1|acc\n7|agg|2|acc").pack(), "7|agg|2|acc");
  // A later line without a slot replaces the whole entry, so the binding to "acc" is gone as well.
  EXPECT_EQ(StateVersionMap::unpack("7|agg|1|acc\n7|agg|3").pack(), "7|agg|3");
}

TEST(StateVersionMapTest, SetChecks) {
  StateVersionMap m;
  m.set(7, "agg", 1, "acc");
  EXPECT_THROW(m.set(7, "agg", 2, "tmp"), std::invalid_argument);
  EXPECT_EQ(m.pack(), "7|agg|1|acc") << "a refused set changes nothing";
  m.set(7, "agg", 2, "");
  EXPECT_EQ(m.pack(), "7|agg|2") << "an empty slot clears the binding";
  m.set(7, "other", 1, "acc");  // several state types may share a slot

  // A delimiter inside a name would change how the line is read back: "1|a|b|1" would parse as
  // type "a" with version "b".
  EXPECT_EQ(error_of([&] { m.set(1, "a|b", 1, ""); }),
            "StateVersionMap::set: state_type must not contain '\\n' or '|' (delimiters reserved for "
            "on-disk packing)");
  EXPECT_EQ(error_of([&] { m.set(1, "a", 1, "x\ny"); }),
            "StateVersionMap::set: slot must not contain '\\n' or '|' (delimiters reserved for on-disk "
            "packing)");
}

// Fingerprints are written as 16 lowercase hex digits, padded with zeros. Reading is looser: "ABC"
// is accepted and packs as 0000000000000abc.
TEST(StateFingerprintMapTest, PackUnpackAndClear) {
  StateFingerprintMap m;
  m.set(12, "a", 1);
  m.set(7, "acc", 0xabc);
  m.set(7, "", 0xffffffffffffffffULL);
  EXPECT_EQ(m.pack(), "7||ffffffffffffffff\n7|acc|0000000000000abc\n12|a|0000000000000001");
  EXPECT_EQ(StateFingerprintMap::unpack(m.pack()), m);

  auto u = StateFingerprintMap::unpack("7|acc|ABC\n");
  EXPECT_EQ(u.get(7, "acc"), 0xabcu);
  EXPECT_EQ(u.pack(), "7|acc|0000000000000abc");

  m.clear_for(7, "acc");
  EXPECT_EQ(m.get(7, "acc"), std::nullopt);
  EXPECT_EQ(m.get(7, ""), 0xffffffffffffffffULL);
  m.set(7, "b", 2);
  // An empty slot here means the whole operator: both "" and "b" of operator 7 go, while operator
  // 12 stays. The earlier call with "acc" removed that slot alone.
  m.clear_for(7, "");
  EXPECT_EQ(m.pack(), "12|a|0000000000000001");

  EXPECT_EQ(error_of([&] { m.set(1, "a|b", 1); }),
            "StateFingerprintMap: slot must not contain '\\n' or '|' (delimiters reserved for the "
            "packing format)");
}

TEST(StateFingerprintMapTest, UnpackRefusals) {
  const std::string shape = "StateFingerprintMap::unpack: a line is not '<op>|<slot>|<fp-hex>'";
  const std::string hex = "StateFingerprintMap::unpack: invalid fingerprint hex";
  // The hex field takes 1 to 16 digits without a prefix. Seventeen digits are refused even when
  // the value is just 1, so length counts and not only range.
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {"7|acc", shape},
      {"7|acc|1|2", shape},
      {"7|acc|", hex},
      {"7|acc|00000000000000001", hex},
      {"7|acc|0x1f", hex},
      {"7|acc|g", hex},
      {"x|acc|1", "StateFingerprintMap::unpack: invalid op_id"},
      {"|acc|1", "StateFingerprintMap::unpack: invalid op_id"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { StateFingerprintMap::unpack(c.text); }), c.message) << c.text;
  // An id of 2^64 gives std::out_of_range here, while the version map reports "invalid op_id". It
  // derives from std::logic_error, so a handler for std::runtime_error would not catch it.
  EXPECT_THROW(StateFingerprintMap::unpack("18446744073709551616|a|1"), std::out_of_range);
}

}  // namespace
}  // namespace rivul
