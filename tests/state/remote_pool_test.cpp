#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "state/remote_pool.h"
#include "support/backend_views.h"

namespace rivul {
namespace {

using testing::str;

using Bytes = RemotePool::Bytes;

// An entry views its key and value; the texts are kept for the whole run.
RemotePoolEntry entry(std::uint64_t op, std::string key, std::string_view value) {
  static std::deque<std::string> texts;
  const std::string& k = texts.emplace_back(std::move(key));
  const std::string& v = texts.emplace_back(value);
  return RemotePoolEntry{OperatorId(op), k, std::as_bytes(std::span<const char>(v.data(), v.size()))};
}

using Scanned = std::map<std::pair<std::uint64_t, std::string>, std::string>;

Scanned scan(const RemotePool& pool, std::uint64_t checkpoint) {
  Scanned out;
  pool.scan_checkpoint(CheckpointId(checkpoint), [&](OperatorId op, const std::string& k, const Bytes& v) {
    EXPECT_TRUE(out.emplace(std::make_pair(op.value(), k), *str(v)).second) << "scanned twice: " << k;
  });
  return out;
}

TEST(RemotePoolTest, CommitsApplyDeletesThenEntriesOnTheirBase) {
  InMemoryRemotePool pool;
  // Base 0: exactly the entries; a key only among the deletes is absent.
  pool.commit(1, 0, {entry(1, "a", "1"), entry(1, "b", "2"), entry(2, "a", "x")}, {{1, "gone"}});
  EXPECT_EQ(scan(pool, 1), (Scanned{{{1, "a"}, "1"}, {{1, "b"}, "2"}, {{2, "a"}, "x"}}));

  // A key both deleted and set ends with the entry's value; of two entries
  // of one key the later wins; an empty value is present.
  pool.commit(2, 1, {entry(1, "b", "3"), entry(1, "c", ""), entry(1, "c", "4"), entry(1, "e", "")},
              {{1, "a"}, {1, "b"}});
  EXPECT_EQ(scan(pool, 2), (Scanned{{{1, "b"}, "3"}, {{1, "c"}, "4"}, {{1, "e"}, ""}, {{2, "a"}, "x"}}));
  EXPECT_EQ(str(pool.read(2, 1, "e")), "");
  EXPECT_EQ(pool.read(2, 1, "a"), std::nullopt) << "removed";
  EXPECT_EQ(str(pool.read(1, 1, "a")), "1") << "the base is unchanged";

  // The same id again: only the second commit's result stays.
  pool.commit(2, 0, {entry(7, "z", "9")}, {});
  EXPECT_EQ(scan(pool, 2), (Scanned{{{7, "z"}, "9"}}));
}

TEST(RemotePoolTest, LongChainsOfCommitsReadAsTheirWholeStateWhateverWasPurged) {
  // Each commit sets and erases a few of 24 keys on the checkpoint before it
  // (now and then on an older one still held), past the depth and the size
  // at which a chain is flattened. Every checkpoint held reads and scans as a
  // model of its whole state, also once its bases are purged.
  InMemoryRemotePool pool;
  std::map<std::uint64_t, Scanned> model;
  std::uint64_t seed = 7;
  const auto next = [&](std::uint64_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  const auto check = [&](std::uint64_t c) {
    SCOPED_TRACE("checkpoint " + std::to_string(c));
    EXPECT_EQ(scan(pool, c), model[c]);
    for (std::uint64_t k = 0; k < 24; ++k) {
      const auto it = model[c].find({k % 2, "k" + std::to_string(k)});
      EXPECT_EQ(str(pool.read(c, k % 2, "k" + std::to_string(k))),
                it == model[c].end() ? std::nullopt : std::optional<std::string>(it->second));
    }
  };
  for (std::uint64_t c = 1; c <= 3 * InMemoryRemotePool::kMaxLayers; ++c) {
    const std::uint64_t base = c == 1 ? 0 : (next(5) == 0 && model.size() > 1 ? model.begin()->first : c - 1);
    Scanned state = base == 0 ? Scanned{} : model[base];
    std::vector<RemotePoolEntry> entries;
    std::vector<RemotePoolKey> deletes;
    for (int i = 0; i < 3; ++i) {
      const std::uint64_t k = next(24);
      deletes.push_back({OperatorId(k % 2), "k" + std::to_string(k)});
      state.erase({k % 2, "k" + std::to_string(k)});
    }
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t k = next(24);
      const std::string value = std::to_string(c) + "." + std::to_string(i);
      entries.push_back(entry(k % 2, "k" + std::to_string(k), value));
      state[{k % 2, "k" + std::to_string(k)}] = value;
    }
    pool.commit(c, base, entries, deletes);
    model[c] = std::move(state);
    check(c);
    // Keep the first checkpoint and the two newest; purge the rest.
    while (model.size() > 3) {
      const std::uint64_t gone = std::next(model.begin())->first;
      pool.purge(gone);
      model.erase(gone);
      EXPECT_FALSE(pool.holds(gone));
    }
  }
  for (const auto& [c, state] : model) check(c);
}

TEST(RemotePoolTest, ReadsNameOneExactCheckpoint) {
  InMemoryRemotePool pool;
  pool.commit(5, 0, {entry(1, "k", "five")}, {});
  pool.commit(6, 5, {entry(1, "j", "six")}, {});
  EXPECT_EQ(pool.read(7, 1, "k"), std::nullopt) << "never committed, though 6 holds the key";
  EXPECT_EQ(pool.read(6, 2, "k"), std::nullopt) << "another operator";

  pool.purge(5);
  pool.purge(42);  // absent: no error
  EXPECT_EQ(pool.read(5, 1, "k"), std::nullopt);
  EXPECT_EQ(str(pool.read(6, 1, "k")), "five");
  EXPECT_EQ(str(pool.read(6, 1, "j")), "six");
  EXPECT_TRUE(scan(pool, 5).empty()) << "an absent checkpoint makes no call";

  EXPECT_TRUE(pool.read_many(6, 1, {}).empty());
  const auto many = pool.read_many(6, 1, {"j", "nope", "k", "j"});
  ASSERT_EQ(many.size(), 4u);
  EXPECT_EQ(str(many[0]), "six");
  EXPECT_EQ(many[1], std::nullopt);
  EXPECT_EQ(str(many[2]), "five");
  EXPECT_EQ(str(many[3]), "six");
  EXPECT_EQ(pool.read_many(9, 1, {"j", "k"}), (std::vector<std::optional<Bytes>>(2)));
}

// Committing on a base the pool does not hold would silently drop every key
// of that base, and a restored backend would read them all as absent: both
// are refused and leave the pool as it was.
TEST(RemotePoolTest, AMissingBaseOrRestoreCheckpointIsRefused) {
  InMemoryRemotePool pool;
  pool.commit(1, 0, {entry(1, "k", "v")}, {});
  pool.commit(2, 1, {}, {});
  pool.purge(1);
  EXPECT_THROW(pool.commit(3, 1, {entry(1, "n", "w")}, {}), std::runtime_error);
  EXPECT_TRUE(scan(pool, 3).empty());
  EXPECT_THROW(pool.commit(2, 1, {}, {}), std::runtime_error);
  EXPECT_EQ(str(pool.read(2, 1, "k")), "v") << "a refused commit keeps what the id held";

  EXPECT_NO_THROW(pool.prepare_restore(2, {}));
  EXPECT_NO_THROW(pool.prepare_restore(0, {})) << "nothing to restore";
  try {
    pool.prepare_restore(1, {0, 64});
    FAIL() << "restore of a purged checkpoint";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot restore checkpoint 1"), std::string::npos) << e.what();
  }
}

TEST(RemotePoolTest, CompositeKeysSplitBackExactly) {
  const std::string with_separator = std::string("a\x1f") + '\0' + "b";
  EXPECT_EQ(RemotePool::composite_key(7, "k"), std::string("7\x1fk"));
  InMemoryRemotePool pool;
  pool.commit(1, 0,
              {entry(UINT64_MAX, "max", "m"), entry(12, with_separator, "s"), entry(3, "", "empty key"),
               entry(0, "zero", "z")},
              {});
  EXPECT_EQ(scan(pool, 1), (Scanned{{{UINT64_MAX, "max"}, "m"},
                                    {{12, with_separator}, "s"},
                                    {{3, ""}, "empty key"},
                                    {{0, "zero"}, "z"}}));
  EXPECT_EQ(str(pool.read(1, 12, with_separator)), "s");
  EXPECT_EQ(pool.read(1, 1, "2\x1f" + with_separator), std::nullopt) << "operator 1 is not operator 12";
}

}  // namespace
}  // namespace rivul
