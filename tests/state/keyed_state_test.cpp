/*
 * Checks the typed state wrapper against an in-memory map backend, mostly by comparing the exact
 * bytes it stores. A put turns the slot name and encoded key into a stored key, then writes the
 * encoded value, with an 8-byte expiry in front once a TTL is set; get and scan undo this. The
 * tests compute the same stored key with encode_key_into, so they can inspect or overwrite a row
 * behind the wrapper's back. Time comes from a settable global clock or from set_event_time.
 */
#include "state/keyed_state.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "support/map_backend.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::le8;

using testing::MapBackend;

// Keeps its value from one test to the next, so a test that uses the clock must set it before its
// first put.
std::int64_t g_now = 0;
std::int64_t test_clock() { return g_now; }


// A codec without an append form, to check the encode fallback.
Codec<std::string> plain_string_codec() {
  Codec<std::string> c = string_codec();
  c.encode_into = nullptr;
  return c;
}

TEST(KeyedStateTest, SlotNameValidation) {
  MapBackend b;
  for (const char* bad : {"a|b", "a\nb"}) {
    try {
      KeyedState<std::string, std::string>(b, 1, bad, string_codec(), string_codec());
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(),
                   "KeyedState: slot name must not contain '|' or '\\n' (reserved as the stored-key slot "
                   "separator and the state-version pack delimiter)");
    }
  }
  // An empty slot name is valid: only the two reserved characters are refused.
  KeyedState<std::string, std::string> empty_slot(b, 1, "", string_codec(), string_codec());
  empty_slot.put("k", "v");
  EXPECT_EQ(empty_slot.get("k"), "v");
}

TEST(KeyedStateTest, StoredKeyLayout) {
  MapBackend b;
  KeyedState<std::string, std::string> s(b, 1, "s", string_codec(), string_codec());
  std::string stored;
  s.encode_key_into("", stored);
  // An empty key still gets its group byte, so the stored key is three bytes: group, slot name,
  // separator.
  EXPECT_EQ(stored, std::string("\x25" "s|"));

  // Reusing the string shows that encoding replaces the old content instead of appending to it.
  s.encode_key_into("user-42", stored);
  EXPECT_EQ(stored, std::string(1, static_cast<char>(key_group_of("user-42"))) + "s|user-42");

  // Integer keys: the group is taken over the 8 little-endian codec bytes.
  KeyedState<std::int64_t, std::int64_t> n(b, 1, "n", int64_codec(), int64_codec());
  n.encode_key_into(7, stored);
  EXPECT_EQ(stored, std::string(1, static_cast<char>(key_group_of(le8(7)))) + "n|" + le8(7));
  n.put(7, -1);
  EXPECT_EQ(b.raw(1, stored), le8(-1));
}

TEST(KeyedStateTest, SlotsAndOperatorsAreSeparateAndScanMatchesWholeSlotNames) {
  MapBackend b;
  KeyedState<std::string, std::string> a(b, 1, "a", string_codec(), plain_string_codec());
  KeyedState<std::string, std::string> ab(b, 1, "ab", string_codec(), string_codec());
  KeyedState<std::string, std::string> other_op(b, 2, "a", string_codec(), string_codec());
  a.put("k", "from a");
  ab.put("k", "from ab");
  other_op.put("k", "from op 2");
  a.put("j", "second");
  // Four rows: k and j in slot a, k in slot ab, and k of operator 2, whose stored key bytes equal
  // those of operator 1 and differ only by operator id.
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(a.get("k"), "from a");
  EXPECT_EQ(ab.get("k"), "from ab");

  // An undecodable value is skipped by scan and reads as absent.
  KeyedState<std::string, std::int64_t> as_int(b, 1, "a", string_codec(), int64_codec());
  // "from a" is 6 bytes, while an encoded int64 is 8, so decoding fails.
  EXPECT_EQ(as_int.get("k"), std::nullopt);

  std::map<std::string, std::string> seen;
  a.scan([&](const std::string& k, const std::string& v) { seen[k] = v; });
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"j", "second"}, {"k", "from a"}}));
  int ints = 0;
  as_int.scan([&](const std::string&, const std::int64_t&) { ++ints; });
  EXPECT_EQ(ints, 0);

  a.erase("k");
  EXPECT_EQ(a.get("k"), std::nullopt);
  EXPECT_EQ(ab.get("k"), "from ab");
}

TEST(KeyedStateTest, ProcessingTimeTtl) {
  MapBackend b;
  KeyedState<std::string, std::string> s(b, 1, "t", string_codec(), string_codec());
  s.set_ttl(1000);
  s.set_clock(&test_clock);
  std::string stored;
  s.encode_key_into("k", stored);

  g_now = 5000;
  s.put("k", "v");
  // Written at 5000 with a TTL of 1000: the expiry 6000 comes first, then the value bytes.
  EXPECT_EQ(b.raw(1, stored), le8(6000) + "v");
  g_now = 5999;
  EXPECT_EQ(s.get("k"), "v");
  int live = 0;
  s.scan([&](const std::string&, const std::string&) { ++live; });
  EXPECT_EQ(live, 1);
  // The expiry instant itself counts as expired: 5999 is live, 6000 is not. The scan must run
  // before the get, because the get erases the row that the scan is meant to skip.
  g_now = 6000;
  s.scan([&](const std::string&, const std::string&) { ++live; });
  EXPECT_EQ(live, 1) << "scan skips expired entries";
  EXPECT_TRUE(b.raw(1, stored)) << "and leaves them";
  EXPECT_EQ(s.get("k"), std::nullopt);
  EXPECT_FALSE(b.raw(1, stored)) << "an expired read erases";

  // Refresh on read renews the expiry in front of the same bytes.
  s.set_ttl(1000, true);
  g_now = 5000;
  s.put("k", "v");
  g_now = 5500;
  EXPECT_EQ(s.get("k"), "v");
  // The read at 5500 moved the expiry from 6000 to 6500.
  EXPECT_EQ(b.raw(1, stored), le8(6500) + "v");

  // Too short to hold an expiry: absent, and not erased.
  b.put(1, stored, "1234567");
  EXPECT_EQ(s.get("k"), std::nullopt);
  EXPECT_EQ(b.raw(1, stored), "1234567");
}

TEST(KeyedStateTest, EventTimeTtlWithoutEventTime) {
  MapBackend b;
  KeyedState<std::string, std::string> s(b, 1, "e", string_codec(), string_codec());
  s.set_ttl(10);
  s.set_time_domain(KeyedState<std::string, std::string>::kEventTime);
  std::string stored;
  s.encode_key_into("k", stored);

  s.put("k", "v");  // no event time: written at 0, expiry 10
  EXPECT_EQ(b.raw(1, stored), le8(10) + "v");
  // An expiry of -5 lies before time 0, so the row is expired as soon as unset time counts as 0.
  b.put(1, stored, le8(-5) + "v");
  EXPECT_EQ(s.get("k"), "v") << "without an event time nothing expires";
  s.set_unset_time_is_zero(true);
  EXPECT_EQ(s.get("k"), std::nullopt) << "unless unset time counts as 0";

  s.set_event_time(100);
  s.put("k", "v");
  EXPECT_EQ(b.raw(1, stored), le8(110) + "v");
  s.set_event_time(109);
  EXPECT_EQ(s.get("k"), "v");
  // Written at 100 with a TTL of 10, the row expires at 110, not after it.
  s.set_event_time(110);
  EXPECT_EQ(s.get("k"), std::nullopt);

  // Domain 2 writes with processing time while no event time is known.
  KeyedState<std::string, std::string> mixed(b, 1, "m", string_codec(), string_codec());
  mixed.set_ttl(10);
  mixed.set_time_domain(KeyedState<std::string, std::string>::kEventTimeOrProcessing);
  mixed.set_clock(&test_clock);
  g_now = 1000;
  mixed.put("k", "v");
  mixed.encode_key_into("k", stored);
  EXPECT_EQ(b.raw(1, stored), le8(1010) + "v");
  mixed.set_unset_time_is_zero(true);
  mixed.put("k", "v");
  // With unset time as zero, the clock's 1000 is no longer used: the expiry is 0 + 10.
  EXPECT_EQ(b.raw(1, stored), le8(10) + "v");
}

TEST(KeyedStateTest, AsyncReadDecodesAndPassesErrorsThrough) {
  MapBackend b;
  KeyedState<std::string, std::int64_t> s(b, 1, "a", string_codec(), int64_codec());
  s.put("x", 42);
  auto t = s.get_async("x");
  t.resume();
  EXPECT_EQ(t.get(), 42);

  std::string stored;
  s.encode_key_into("y", stored);
  // The backend sees stored keys, so the failure is set on the encoded key, not on "y". That key
  // was never written, so a swallowed error would look like an absent value.
  b.failing_key = stored;
  auto f = s.get_async("y");
  f.resume();
  EXPECT_THROW(f.get(), std::runtime_error);
}

}  // namespace
}  // namespace rivul
