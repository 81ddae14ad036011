/*
 * Pins down what the StateBackend base class provides on its own, using MapBackend as a small
 * concrete backend. The tests cover how keys map to key groups, how operator state is told apart
 * from keyed state by its lead byte, and which optional features refuse by default and with what
 * text. The asynchronous reads are driven by hand: a task is created, resumed, and then asked for
 * its result.
 */
#include "state/state_backend.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/map_backend.h"
#include "common/error_of.h"

namespace rivul {
namespace {

using testing::MapBackend;

using rivul::testing::error_of;

// Recomputes the hash independently and keeps its low seven bits, so groups run from 0 to 127. The
// fixed seed makes a failure repeatable, and the random bytes include values above 0x7F, where a
// signed char would change the hash.
TEST(KeyGroupTest, MatchesLowBitsOfFnv1a64) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    std::string s(rng() % 40, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char b : s) h = (h ^ b) * 0x100000001b3ULL;
    ASSERT_EQ(key_group_of(s), h & 0x7F) << i;
  }
  // An empty key leaves the start value untouched: its last byte is 0x25, which the mask 0x7F does
  // not alter.
  EXPECT_EQ(key_group_of(std::string_view{}), 0x25);
}

TEST(StateBackendBaseTest, OperatorStateKeysAndScan) {
  EXPECT_EQ(StateBackend::prefix_operator_key_(""), "\xFF");
  EXPECT_EQ(StateBackend::prefix_operator_key_("offsets"), "\xFF" "offsets");

  // Only a first byte of 0xFF marks operator state, so 0x80, 0xFE, 0x05 and the empty key are
  // passed over. The scan hands out the key without that byte, hence "a".
  MapBackend b;
  b.put(1, StateBackend::prefix_operator_key_("a"), "1");
  b.put(1, "\x80" "b", "2");
  b.put(1, "\xFE" "c", "3");
  b.put(1, "", "4");
  b.put(1, "\x05" "keyed", "5");
  b.put(2, StateBackend::prefix_operator_key_("other"), "6");
  std::vector<std::pair<std::string, std::string>> seen;
  b.scan_operator_state(1, [&](std::string_view k, std::string_view v) { seen.emplace_back(k, v); });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}}));
}

TEST(StateBackendBaseTest, DefaultsAndTheirMessages) {
  MapBackend b;
  EXPECT_FALSE(b.supports_async_get());
  EXPECT_FALSE(b.supports_async_persist());
  EXPECT_FALSE(b.flush_pending_reads());
  EXPECT_TRUE(b.list_checkpoints().empty());
  EXPECT_EQ(b.last_snapshot_bytes(), std::nullopt);
  EXPECT_EQ(b.compact_expired(1), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_EQ(error_of([&] { b.capture(1); }), "StateBackend::capture: async persist not supported");
  EXPECT_EQ(error_of([&] { b.persist({}); }), "StateBackend::persist: async persist not supported");
  EXPECT_EQ(error_of([&] { b.export_arrow_snapshot(); }),
            "live state export not supported by this backend (map test backend); export from a "
            "checkpoint instead");

  // Only a list of exactly one snapshot can be combined by default, and it comes back unchanged;
  // zero and two are both refused.
  const std::string multi =
      "StateBackend::combine_snapshots: this backend does not support multi-source (scale-down) restore";
  EXPECT_EQ(error_of([&] { b.combine_snapshots({}); }), multi);
  EXPECT_EQ(error_of([&] { b.combine_snapshots({Snapshot{1, {}}, Snapshot{2, {}}}); }), multi);
  Snapshot one{9, {std::byte{1}, std::byte{2}}};
  Snapshot combined = b.combine_snapshots({one});
  EXPECT_EQ(combined.checkpoint_id, CheckpointId(9));
  EXPECT_EQ(combined.bytes, one.bytes);
}

TEST(StateBackendBaseTest, AsyncReadsGoThroughGet) {
  MapBackend b;
  b.put(3, "k", "v");
  const std::string key = "k";
  for (bool with_deadline : {false, true}) {
    b.reads.clear();
    auto t = with_deadline ? b.get_async(3, key, 123) : b.get_async(3, key);
    EXPECT_TRUE(b.reads.empty()) << "lazy: nothing is read before the task runs";
    t.resume();
    ASSERT_TRUE(t.done());
    auto v = t.get();
    ASSERT_TRUE(v);
    EXPECT_EQ(v->size(), 1u);
  }

  const std::vector<std::string> none;
  auto empty = b.get_many_async(3, none);
  empty.resume();
  EXPECT_TRUE(empty.get().empty());

  const std::vector<std::string> keys = {"k", "missing", "bad", "after"};
  b.failing_key = "bad";
  b.reads.clear();
  auto many = b.get_many_async(3, keys);
  many.resume();
  ASSERT_TRUE(many.done());
  // The failure is kept inside the task: resume returns normally, and the error appears when the
  // result is fetched.
  EXPECT_EQ(error_of([&] { many.get(); }), "read failed: bad");
  EXPECT_EQ(b.reads, (std::vector<std::string>{"k", "missing", "bad"})) << "no key after the failure is read";

  // A key that is not in the list switches the failure off, so the same four reads now complete.
  b.failing_key = "\x01never";
  auto ok = b.get_many_async(3, keys);
  ok.resume();
  auto results = ok.get();
  // Results keep the order and number of the requested keys, with an empty entry for the missing
  // one.
  ASSERT_EQ(results.size(), 4u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
}

}  // namespace
}  // namespace rivul
