/*
 * Drives a watermark assigner by hand, with a clock that moves only when a test sets it, and
 * checks which watermarks follow which batches. Batches enter through the harness, and whatever
 * the operator emits collects in one list that the tests clear between steps, so each expectation
 * covers only the steps since the last clear. Row batches and columnar batches take separate entry
 * points but feed the same watermark logic. The last test covers the alignment group on its own:
 * how long one member waits for a slower one.
 */
#include "operators/watermark_assigner_operator.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "time/alignment_group.h"

namespace rivul {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
using Element = StreamElement<std::int64_t>;
using Assigner = WatermarkAssignerOperator<std::int64_t>;

// Records whose value is their readable event time (kMin: unreadable).
struct Harness {
  // The clock and the emitter both capture this, so a harness has to stay where it was built. The
  // context goes in before open(), and with an idle timeout the first probe is already registered
  // when the constructor returns.
  explicit Harness(std::int64_t bound, std::int64_t idle_timeout = 0) {
    ctx.timers.clock = [this] { return now; };
    op = std::make_unique<Assigner>(
        [](const std::int64_t& v) { return v; },
        [](const columnar::RecordBatch& b, std::vector<EventTime>& out) {
          auto column = std::static_pointer_cast<columnar::Int64Array>(b.GetColumnByName("t"));
          // The cast keeps a null pointer null, so a batch without a "t" column reports failure
          // instead of being read.
          if (!column) return false;
          out.resize(static_cast<std::size_t>(b.num_rows()));
          for (std::int64_t i = 0; i < b.num_rows(); ++i) out[static_cast<std::size_t>(i)] = column->Value(i);
          return true;
        },
        [](const columnar::RecordBatch& b, std::vector<std::optional<std::int32_t>>& out) {
          // No row gets a partition, so columnar batches count as unpartitioned records.
          out.assign(static_cast<std::size_t>(b.num_rows()), std::nullopt);
          return true;
        },
        std::make_unique<PartitionAwareBoundedOutOfOrdernessStrategy<std::int64_t>>(bound), "assign_timestamps_row",
        idle_timeout);
    op->set_context(&ctx);
    op->open();
  }

  void batch(Records<std::int64_t> records) {
    op->process(Element::data(Batch<std::int64_t>(std::move(records))), out);
  }
  // Sets the clock before firing, so a timer that reads the clock sees the same time as the one
  // passed in.
  void tick(std::int64_t to) {
    now = to;
    op->fire_due_timers(out, now);
  }
  std::vector<Watermark> watermarks() const {
    std::vector<Watermark> w;
    for (const auto& e : seen) {
      if (e.kind() == Element::kWatermark) w.push_back(e.watermark());
    }
    return w;
  }
  void clear() { seen.clear(); }

  std::int64_t now = 1000;
  RuntimeContext ctx;
  std::unique_ptr<Assigner> op;
  std::vector<Element> seen;
  Emitter<std::int64_t> out{[this](Element e) {
    seen.push_back(std::move(e));
    return true;
  }};
};

Record<std::int64_t> at(std::int64_t t, std::optional<std::int32_t> partition = std::nullopt) {
  return Record<std::int64_t>{t, t, partition};
}
// Leaves the event time empty, which makes the assigner call the extractor; at() fills it in
// beforehand.
Record<std::int64_t> untimed(std::int64_t v, std::optional<std::int32_t> partition = std::nullopt) {
  return Record<std::int64_t>{v, std::nullopt, partition};
}

TEST(WatermarkAssigner, BoundedWatermarksNeverMoveBack) {
  Harness h(5000);
  h.batch({at(10000, 0), at(7000, 0)});
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{5000, false}}));
  h.clear();
  // The highest time of partition 0 stays 10000, so the candidate is still 10000 - 5000 = 5000,
  // and an equal watermark is not sent twice.
  h.batch({at(9000, 0)});
  EXPECT_TRUE(h.watermarks().empty());
  // An upstream watermark passes unchanged and leaves the strategy alone.
  h.op->process(Element(Watermark{123, true}), h.out);
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{123, true}}));
  EXPECT_EQ(h.op->last_watermark(), (Watermark{5000, false}));
}

TEST(WatermarkAssigner, BatchesAreForwardedOrRebuiltWithTheirTimes) {
  Harness h(5000);
  // An unreadable first time holds the watermark at the smallest time, not a wrapped value.
  h.batch({untimed(kMin)});
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{kMin, false}}));
  h.clear();
  h.batch({at(20000), untimed(15000), at(11000)});
  // Data leaves ahead of the watermark it causes, hence index 0. The reference points into seen
  // and is dead after the next clear().
  const auto& rows = h.seen.at(0).batch().records;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].event_time, 20000);
  EXPECT_EQ(rows[1].event_time, 15000);  // from the extractor
  EXPECT_EQ(rows[2].event_time, 11000);
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{15000, false}}));
  // An empty batch has every time it needs: forwarded, no watermark.
  h.clear();
  h.batch({});
  ASSERT_EQ(h.seen.size(), 1u);
  EXPECT_TRUE(h.seen[0].is_data());
}

TEST(WatermarkAssigner, IdlePartitionsStopHoldingTheWatermarkBack) {
  Harness h(0, 1000);
  EXPECT_EQ(h.ctx.timers.next_processing_time(), 1500);  // the probe at half the timeout
  h.batch({at(20000, 0), at(8000, 1)});
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{8000, false}}));
  h.clear();
  // Both partitions were last heard at 1000, only 500 ago, so neither is idle and partition 1
  // still holds the watermark at 8000.
  h.tick(1500);
  EXPECT_TRUE(h.watermarks().empty());
  h.batch({at(21000, 0)});
  h.clear();
  // Partition 1 silent for the timeout, partition 0 not: the probe advances to 21000.
  h.now = 2000;
  h.batch({at(21000, 0)});
  h.clear();
  // Partition 1 has been silent for 2000 - 1000 = 1000, exactly the timeout, which already counts
  // as idle. The clock was moved without tick() above so that partition 0 could send before this
  // probe ran.
  h.tick(2000);
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{21000, false}}));
  h.clear();
  // Partition 1 again: the candidate falls back to 9000 and nothing is sent until it passes 21000.
  h.batch({at(9000, 1)});
  EXPECT_TRUE(h.watermarks().empty());
  h.batch({at(22000, 1), at(23000, 0)});
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{22000, false}}));
}

TEST(WatermarkAssigner, AnOperatorWithoutDataSendsOneIdleWatermark) {
  Harness h(0, 1001);
  // Half of 1001 rounds down to 500, so the probe is due at 1000 + 500.
  EXPECT_EQ(h.ctx.timers.next_processing_time(), 1500);
  h.batch({at(5000, 3)});
  h.clear();
  h.tick(1500);
  EXPECT_TRUE(h.watermarks().empty());
  h.tick(2500);  // every partition idle, no unpartitioned records: no time to send
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{kMin, true}}));
  h.clear();
  h.tick(3500);
  EXPECT_TRUE(h.watermarks().empty());  // once per idle period

  Harness fast(0, 1);
  // Half of 1 would round down to 0; the probe interval is held at 1 or more, so the timer is not
  // due at the very moment it is set.
  EXPECT_EQ(fast.ctx.timers.next_processing_time(), 1001);
}

TEST(WatermarkAssigner, PartitionedAndUnpartitionedRecordsTakeTheSmaller) {
  Harness h(0);
  // The partitions stand at 30000 and 40000 and the unpartitioned record at 12000; the smallest of
  // the three wins.
  h.batch({at(30000, 0), at(12000), at(40000, 1)});
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{12000, false}}));
  h.clear();
  h.op->flush(h.out);
  EXPECT_TRUE(h.watermarks().empty());
}

// Builds two int64 columns: the first all null, to be filled by the operator, and "t" with the
// given times. The first column's name is a parameter because the operator fills it only when it
// is "event_time".
std::shared_ptr<columnar::RecordBatch> arrow_batch(const std::string& first_name, std::vector<std::int64_t> times) {
  columnar::Int64Builder et, t;
  for (std::int64_t v : times) {
    (void)et.AppendNull();
    (void)t.Append(v);
  }
  auto schema = columnar::schema({columnar::field(first_name, columnar::int64()), columnar::field("t", columnar::int64())});
  return columnar::RecordBatch::Make(schema, static_cast<std::int64_t>(times.size()),
                                     columnar::ArrayVector{et.Finish().ValueOrDie(), t.Finish().ValueOrDie()});
}

TEST(WatermarkAssigner, ColumnarBatchesGetTheirEventTimeColumn) {
  Harness h(0);
  ASSERT_TRUE(h.op->supports_columnar());
  const auto arrow = arrow_batch("event_time", {7000, kMin, 9000});
  ASSERT_TRUE(h.op->process_columnar(Element::data(Batch<std::int64_t>(arrow, 3, {})), h.out));
  const auto& out = h.seen.at(0).batch();
  ASSERT_TRUE(out.arrow);
  const auto times = std::static_pointer_cast<columnar::Int64Array>(out.arrow->column(0));
  EXPECT_EQ(times->Value(0), 7000);
  // An unreadable time becomes null in the column, not the smallest integer, and does not hold
  // back the watermark of the readable rows.
  EXPECT_TRUE(times->IsNull(1));
  EXPECT_EQ(times->Value(2), 9000);
  // Compares pointers: the untouched column is shared with the input batch, not copied.
  EXPECT_EQ(out.arrow->column(1), arrow->column(1));
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{9000, false}}));

  // Another first column: forwarded as it came, its times still counted.
  h.clear();
  const auto other = arrow_batch("ts", {12000});
  ASSERT_TRUE(h.op->process_columnar(Element::data(Batch<std::int64_t>(other, 1, {})), h.out));
  EXPECT_EQ(h.seen.at(0).batch().arrow, other);
  EXPECT_EQ(h.watermarks(), (std::vector<Watermark>{{12000, false}}));
}

TEST(AlignmentGroup, WaitsUntilTheSlowestMemberIsWithinDrift) {
  AlignmentGroup group(2);
  // Member 1 has sent nothing: no drift can be judged, the wait ends at its limit.
  EXPECT_FALSE(group.wait_until_within_drift(0, Watermark{10000, false}, 100, 5));
  group.update_watermark(1, Watermark{9950, false});
  // 10000 - 9950 = 50 is within the drift of 100.
  EXPECT_TRUE(group.wait_until_within_drift(0, Watermark{10000, false}, 100, 5));
  // The update may land before or during the wait; both give true, as 20050 - 20000 = 50. The long
  // limit keeps a slow thread from failing the test.
  std::thread catch_up([&] { group.update_watermark(1, Watermark{20000, false}); });
  EXPECT_TRUE(group.wait_until_within_drift(0, Watermark{20050, false}, 100, 60000));
  catch_up.join();
  group.close();
  // A closed group returns false even though member 1, at 20000, is far behind.
  EXPECT_FALSE(group.wait_until_within_drift(0, Watermark{90000, false}, 0, 60000));
  AlignmentGroup empty(0);
  // A group of no members has nobody to wait for, so the answer is true.
  EXPECT_TRUE(empty.wait_until_within_drift(0, Watermark{1, false}, std::numeric_limits<std::int64_t>::max(), 5));
}

}  // namespace
}  // namespace rivul
