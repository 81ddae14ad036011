/*
 * Checks the Arrow snapshot stream from both ends: rows go in through SnapshotArrowWriter::append,
 * finish returns the bytes, and those bytes are either decoded row by row or restored into an
 * InMemoryStateBackend. The format version check is also run directly on hand-built metadata.
 * Other tests follow the memory that the writer and the Arrow memory pool charge to a
 * MemoryBudget, whose usage must be back at its starting level once they have let go of it.
 */
#include "state/snapshot_format.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "columnar/type.h"
#include "state/in_memory_state_backend.h"
#include "support/snapshot_rows.h"
#include "common/error_of.h"

namespace rivul {
namespace {

using testing::decode_snapshot;
using testing::Row;

using rivul::testing::error_of;

TEST(SnapshotFormatTest, EmptyWriterWritesOneEmptyBatchWithTheVersion) {
  SnapshotArrowWriter w(0, nullptr);
  auto bytes = w.finish({}, {});
  auto d = decode_snapshot(bytes);
  EXPECT_EQ(d.batch_sizes, std::vector<std::int64_t>{0});
  EXPECT_EQ(d.metadata, (std::vector<std::pair<std::string, std::string>>{{"rivul.format_version", "1"}}));

  // Restoring replaces the backend's content and does not merge into it: the stale entry is gone
  // although the snapshot carries no row that touches it.
  InMemoryStateBackend b;
  b.put(1, "stale", "x");
  b.restore(Snapshot{1, bytes}, {});
  EXPECT_TRUE(b.operator_ids().empty());
}

TEST(SnapshotFormatTest, RowsAndMetadataInOrder) {
  StateVersionMap versions;
  versions.set(7, "agg", 2, "acc");
  StateFingerprintMap fingerprints;
  fingerprints.set(7, "acc", 0xabc);
  SnapshotArrowWriter w(3, nullptr);
  // The literal is split after \x05 because a hex escape takes every hex digit that follows, so
  // the "acc" of the key would be read as part of the escape. The length is one lead byte plus
  // five characters, 6.
  w.append(7, std::string("\x05" "acc|k", 6), "v1");
  // The explicit length 2 keeps the leading zero byte, at which a plain C string would end.
  w.append(7, "\xFF" "offsets", std::string("\0\1", 2));
  // The largest 64-bit operator id with an empty key and an empty value: all three must come back
  // as they are, with the id unsigned.
  w.append(18446744073709551615ULL, "", "");
  auto d = decode_snapshot(w.finish(versions, fingerprints));
  EXPECT_EQ(d.batch_sizes, std::vector<std::int64_t>{3});
  EXPECT_EQ(d.rows, (std::vector<Row>{{7, std::string("\x05" "acc|k", 6), "v1"},
                                      {7, "\xFF" "offsets", std::string("\0\1", 2)},
                                      {18446744073709551615ULL, "", ""}}));
  EXPECT_EQ(d.metadata, (std::vector<std::pair<std::string, std::string>>{
                            {"rivul.format_version", "1"},
                            {"rivul.state_versions", "7|agg|2|acc"},
                            {"rivul.state_fingerprints", "7|acc|0000000000000abc"}}));
}

TEST(SnapshotFormatTest, VersionCheck) {
  // The version key stands second, behind an unrelated one, so the check has to look it up by name
  // and not by position.
  auto md = [](std::string v) {
    return std::make_shared<const columnar::KeyValueMetadata>(
        std::vector<std::string>{"other", "rivul.format_version"}, std::vector<std::string>{"x", std::move(v)});
  };
  auto verify = [](std::shared_ptr<const columnar::KeyValueMetadata> m) {
    return error_of([&] { verify_snapshot_format_version(m, "ctx"); });
  };
  EXPECT_EQ(verify(nullptr), "<no error>");
  EXPECT_EQ(verify(std::make_shared<const columnar::KeyValueMetadata>()), "<no error>");
  EXPECT_EQ(verify(md("1")), "<no error>");
  // A leading zero is accepted and read by value, whereas the ten-digit "0000000001" below is
  // refused although its value is also 1.
  EXPECT_EQ(verify(md("01")), "<no error>");
  EXPECT_EQ(verify(md("0")), "ctx: snapshot declares format version 0, which does not exist.");
  EXPECT_EQ(verify(md("2")),
            "ctx: snapshot is format version 2 but this build reads at most version 1. A newer format differs in a "
            "way this reader would misread rather than merely miss, so it is refused rather than guessed at. "
            "Restore with a build that understands it.");
  for (const char* bad : {"x", "", "1.0", " 1", "0000000001", "-1"})
    EXPECT_EQ(verify(md(bad)), std::string("ctx: snapshot format version is not a plain decimal number ('") + bad +
                                   "'). The stream is corrupt, or was not written by rivul.")
        << bad;
}

TEST(SnapshotFormatTest, BatchesSplitBeforeABinaryColumnOutgrowsItsOffsets) {
  // A limit of 10 bytes per column stands in for the 2 GiB of 32-bit offsets.
  SnapshotArrowWriter w(0, nullptr, 10);
  // Keys add up to 4 + 4 = 8 bytes here, within the limit of 10, so the first two rows share a
  // batch.
  w.append(1, "aaaa", "1");
  w.append(1, "bbbb", "2");
  w.append(1, "cccc", "3");       // keys would reach 12 bytes: new batch
  w.append(2, "d", "0123456789");  // values would reach 11: new batch
  // Values stay at exactly 10 bytes and keys reach 2, so the row still fits: a batch is split only
  // when a column would go above the limit.
  w.append(2, "e", "");
  w.append(3, "0123456789012", "big");  // alone above the limit: still written
  auto bytes = w.finish({}, {});
  auto d = decode_snapshot(bytes);
  EXPECT_EQ(d.batch_sizes, (std::vector<std::int64_t>{2, 1, 2, 1}));
  ASSERT_EQ(d.rows.size(), 6u);

  // A restore has to read every batch of the stream, as the three keys looked up here come from
  // the second, third and fourth.
  InMemoryStateBackend b;
  b.restore(Snapshot{1, bytes}, {});
  EXPECT_EQ(b.get(1, "cccc")->size(), 1u);
  EXPECT_EQ(b.get(2, "d")->size(), 10u);
  EXPECT_EQ(b.get(3, "0123456789012")->size(), 3u);
}

TEST(SnapshotFormatTest, BudgetChargesTheWriterAndRefusesWhenTooSmall) {
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  {
    // The inner scope ends the writer's life before the budget is read again, since buffers it
    // still held would count as used.
    SnapshotArrowWriter w(1000, budget);
    EXPECT_GT(budget->used_in(MemoryCategory::Checkpoint), 0u);
    for (int i = 0; i < 1000; ++i) w.append(1, "key" + std::to_string(i), std::string(100, 'v'));
    w.finish({}, {});
  }
  EXPECT_EQ(budget->used(), 0u);

  auto small = std::make_shared<MemoryBudget>(4096, "small");
  // These 100 bytes belong to another category and must survive the failure, which shows that the
  // writer releases its own charges only.
  small->acquire(100, MemoryCategory::State);
  EXPECT_THROW(
      {
        SnapshotArrowWriter w(0, small);
        for (int i = 0; i < 1000; ++i) w.append(1, "key" + std::to_string(i), std::string(100, 'v'));
        w.finish({}, {});
      },
      std::runtime_error);
  EXPECT_EQ(small->used(), 100u) << "the writer gives back everything it took";
  EXPECT_EQ(small->used_in(MemoryCategory::Checkpoint), 0u);
}

TEST(BudgetArrowMemoryPoolTest, ChargesAllocationsAndGrowth) {
  auto budget = std::make_shared<MemoryBudget>(0, "execution");
  BudgetArrowMemoryPool pool(budget, MemoryCategory::Checkpoint);
  EXPECT_EQ(pool.backend_name(), "budget/system");
  std::uint8_t* p = nullptr;
  ASSERT_TRUE(pool.Allocate(100, 64, &p).ok());
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), 100u);
  ASSERT_TRUE(pool.Reallocate(100, 300, 64, &p).ok());
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), 300u);
  EXPECT_EQ(budget->peak(), 400u) << "old and new block are charged together while growing";
  ASSERT_TRUE(pool.Reallocate(300, 100, 64, &p).ok());
  EXPECT_EQ(budget->used_in(MemoryCategory::Checkpoint), 100u);
  EXPECT_EQ(pool.bytes_allocated(), 100);
  pool.Free(p, 100, 64);
  EXPECT_EQ(budget->used(), 0u);

  EXPECT_EQ(pool.Allocate(-1, 64, &p).ToString(), "Invalid: negative allocation size");
  auto tight = std::make_shared<MemoryBudget>(50, "tight");
  BudgetArrowMemoryPool small(tight, MemoryCategory::Checkpoint);
  // Exceeding the budget comes back from the pool as an Arrow status, while the writer above turns
  // the same condition into an exception.
  auto st = small.Allocate(100, 64, &p);
  EXPECT_TRUE(st.IsOutOfMemory());
  EXPECT_NE(st.message().find("MEMORY_LIMIT_EXCEEDED budget=tight category=checkpoint requested=100"),
            std::string::npos);
  EXPECT_EQ(small.bytes_allocated(), 0);
}

}  // namespace
}  // namespace rivul
