/*
 * Runs the assign_timestamps_row operator in a small graph and checks the event times and
 * watermarks that come out. assign creates the operator by its registered name, feeds it the given
 * elements and returns the run, whose sink keeps the records, the batches and a log of what
 * arrived in order. Rows without a time take theirs from the column, and that time drives the
 * watermark; a row that has its own keeps it. The same rules are checked on plain rows and on
 * columnar batches, where the time goes into the event time column.
 */
#include "common/sql_installed.h"
#include "sql_ops/basic/assign_timestamps_row.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "cluster/dag_builder_registry.h"
#include "common/error_of.h"
#include "support/row_graph.h"

namespace rivul::sql_ops {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)
using config::JsonValue;

// The time a row gets when its column cannot be read; such a row also holds the watermark down at
// this value.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The input through "assign_timestamps_row", created by its registered name.
GraphRun<sql::Row> assign(std::vector<StreamElement<sql::Row>> input, std::map<std::string, std::string> values) {
  rivul::testing::install_sql_once();
  auto run = run_graph<sql::Row, sql::Row>(
      std::move(input), [&](Dag& dag, StageHandle<sql::Row> h, std::vector<std::uint64_t>&) {
        auto builder = cluster::DagBuilderRegistry::default_instance().find("assign_timestamps_row");
        if (!builder) throw std::runtime_error("assign_timestamps_row is not registered");
        // values is moved out here, so the graph function can run only once per call of assign.
        // The cast throws if the builder's handle is not one of rows.
        return std::any_cast<StageHandle<sql::Row>>((*builder)(dag, {h}, params(std::move(values))).handle);
      });
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value.
  EXPECT_TRUE(run.errors.empty());
  return run;
}

std::vector<std::string> watermarks(const GraphRun<sql::Row>& run) {
  std::vector<std::string> out;
  for (const auto& entry : run.sink->log) {
    if (entry != "data") out.push_back(entry);
  }
  return out;
}

StreamElement<sql::Row> stamped_rows(Records<sql::Row> records) {
  return StreamElement<sql::Row>::data(Batch<sql::Row>(std::move(records)));
}

// Leaves the event time empty, so the operator has to read "t".
Record<sql::Row> at(JsonValue t, std::optional<std::int32_t> partition = std::nullopt) {
  return Record<sql::Row>{row_of({{"t", std::move(t)}}), std::nullopt, partition};
}

TEST(AssignTimestampsRow, RowsTakeTheirTimeFromTheColumn) {
  struct Case {
    JsonValue cell;
    std::int64_t time;
  };
  // Doubles are cut towards zero and held to the 64-bit range, and NaN gives 0. Text is read up to
  // the first non-digit after a leading space, so " 123abc" gives 123, but text too large for 64
  // bits counts as unreadable instead of being held to kMax.
  const Case cases[] = {
      {JsonValue(std::int64_t{5000}), 5000},
      {JsonValue(7.9), 7},
      {JsonValue(-7.9), -7},
      {JsonValue(1e300), kMax},
      {JsonValue(-1e300), kMin},
      {JsonValue(std::numeric_limits<double>::quiet_NaN()), 0},
      {JsonValue(std::string(" 123abc")), 123},
      {JsonValue(std::string("abc")), kMin},
      {JsonValue(std::string("99999999999999999999")), kMin},
      {JsonValue(), kMin},
      {JsonValue(true), kMin},
  };
  Records<sql::Row> input;
  for (const auto& c : cases) input.push_back(at(c.cell));
  input.push_back(Record<sql::Row>{row_of({{"other", 1}}), std::nullopt, std::nullopt});  // no column
  input.push_back(Record<sql::Row>{row_of({{"t", 1}}), 42, std::nullopt});                 // keeps its own time
  const auto run = assign({stamped_rows(std::move(input))}, {{"column", "t"}});
  const auto out = run.sink->records();
  ASSERT_EQ(out.size(), std::size(cases) + 2);
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(out[i].event_time, cases[i].time) << i;
  EXPECT_EQ(out[std::size(cases)].event_time, kMin);
  EXPECT_EQ(out[std::size(cases) + 1].event_time, 42);
  EXPECT_EQ(text(out[std::size(cases) + 1].value), R"({"t":1})");
}

// A watermark is the largest time so far less the bound: 10000 - 5000 = 5000, then 12000 - 5000 =
// 7000. A bound of "-5" or "abc" works as 0, and "12abc" as 12, giving 9988 and 11988. The
// upstream watermark is passed on unchanged with its idle mark, though 3 is below what was already
// sent.
TEST(AssignTimestampsRow, BoundedWatermarksFromTheParameters) {
  struct Case {
    std::string bound;
    std::vector<std::string> log;
  };
  // Rows at 10000 and 7000, then 9000 (no advance), then an upstream
  // watermark, then 12000.
  const Case cases[] = {
      {"5000", {"watermark:5000", "watermark:3:idle", "watermark:7000"}},
      {"-5", {"watermark:10000", "watermark:3:idle", "watermark:12000"}},
      {"12abc", {"watermark:9988", "watermark:3:idle", "watermark:11988"}},
      {"abc", {"watermark:10000", "watermark:3:idle", "watermark:12000"}},
  };
  for (const auto& c : cases) {
    std::vector<StreamElement<sql::Row>> input{stamped_rows({at(10000, 0), at(7000, 0)}), stamped_rows({at(9000, 0)}),
                                               StreamElement<sql::Row>(Watermark{3, true}), stamped_rows({at(12000, 0)})};
    EXPECT_EQ(watermarks(assign(std::move(input), {{"column", "t"}, {"out_of_order_ms", c.bound}})), c.log)
        << c.bound;
  }
  // An unreadable first time holds the watermark at the smallest time, never a wrapped value.
  EXPECT_EQ(watermarks(assign({stamped_rows({at(JsonValue())})}, {{"column", "t"}, {"out_of_order_ms", "5000"}})),
            std::vector<std::string>{"watermark:" + std::to_string(kMin)});
}

TEST(AssignTimestampsRow, PartitionsHoldTheWatermarkAtTheSlowest) {
  // No bound is given, and the expected watermarks show that it is then 0. The idle timeout of ten
  // minutes is far longer than the run, so that neither partition goes idle while it lasts.
  const auto run = assign({stamped_rows({at(20000, 0), at(8000, 1), at(30000)}), stamped_rows({at(25000, 1)}), stamped_rows({at(9000)})},
                          {{"column", "t"}, {"idle_timeout_ms", "600000"}});
  // min(20000, 8000), then min(20000, 25000) (the unpartitioned 30000 is larger); the unpartitioned 9000
  // leaves its maximum at 30000.
  EXPECT_EQ(watermarks(run), (std::vector<std::string>{"watermark:8000", "watermark:20000"}));
}

TEST(AssignTimestampsRow, ColumnarBatchesGetTheirEventTimeColumn) {
  // Only row 1 has a time of its own; rows 0 and 2 depend on "t", and "x" cannot be read.
  const auto batch = typed_batch(int64s({std::nullopt, 4, std::nullopt}),
                                 {{"t", strings({std::string("7000"), std::string("9000"), std::string("x")})},
                                  {"__source_partition", int32s({0, 1, std::nullopt})}});
  // Without the column in the schema the operator reads the stamped_rows: every time is unreadable.
  const auto other = typed_batch(int64s({std::nullopt}), {{"u", int64s({1})}});
  const auto run = assign({columnar(batch), columnar(other)}, {{"column", "t"}});
  ASSERT_EQ(run.sink->batches.size(), 2u);
  const Batch<sql::Row>& first = run.sink->batches[0];
  ASSERT_TRUE(first.is_columnar());
  // An unreadable time stays null in the columnar output, whereas the row path writes kMin, as the
  // second batch shows.
  const auto times = std::static_pointer_cast<columnar::Int64Array>(first.arrow->column(0));
  EXPECT_EQ(times->Value(0), 7000);
  EXPECT_EQ(times->Value(1), 4);  // a time the batch already had wins over the column
  EXPECT_TRUE(times->IsNull(2));  // "x" is unreadable
  // Compares pointers: the column is passed through, not copied.
  EXPECT_EQ(first.arrow->column(1), batch->column(1));
  EXPECT_EQ(texts(first.rows()), (std::vector<std::string>{R"(7000 {"t":"7000"})", R"(4 {"t":"9000"})",
                                                            R"(- {"t":"x"})"}));
  EXPECT_FALSE(run.sink->batches[1].is_columnar());
  EXPECT_EQ(run.sink->batches[1].rows().at(0).event_time, kMin);
  // Partitions 0 and 1 hold the watermark at 4; the unpartitioned unreadable row lowers it to the smallest time.
  EXPECT_EQ(watermarks(run), std::vector<std::string>{"watermark:" + std::to_string(kMin)});
}

// Integer and millisecond time columns give their values as the rows would,
// a null as an unreadable time, and a sliced batch the values of its slice.
TEST(AssignTimestampsRow, IntegerAndMillisecondColumnsAreTheirTimes) {
  columnar::TimestampBuilder millis(columnar::timestamp(columnar::TimeUnit::MILLI), columnar::default_memory_pool());
  ASSERT_TRUE(millis.Append(500).ok());
  ASSERT_TRUE(millis.AppendNull().ok());
  ASSERT_TRUE(millis.Append(7000).ok());
  ASSERT_TRUE(millis.Append(9000).ok());
  std::shared_ptr<columnar::Array> ms;
  ASSERT_TRUE(millis.Finish(&ms).ok());
  const auto unstamped = int64s({std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  const auto integers = typed_batch(unstamped, {{"t", int64s({500, std::nullopt, 7000, 9000})}});
  const auto stamps = typed_batch(unstamped, {{"t", ms}});
  for (const auto& batch : {integers, stamps}) {
    SCOPED_TRACE(batch->column(1)->type()->ToString());
    // Drops the 500 at the front. Reading from the start of the buffer instead of the slice would
    // give 500, null, 7000.
    const auto run = assign({columnar(batch->Slice(1, 3))}, {{"column", "t"}});
    ASSERT_EQ(run.sink->batches.size(), 1u);
    const Batch<sql::Row>& out = run.sink->batches[0];
    ASSERT_TRUE(out.is_columnar());
    const auto& column = static_cast<const columnar::Int64Array&>(*out.arrow->column(0));
    std::vector<std::optional<std::int64_t>> times;
    for (std::int64_t i = 0; i < column.length(); ++i) {
      times.push_back(column.IsNull(i) ? std::nullopt : std::optional<std::int64_t>(column.Value(i)));
    }
    EXPECT_EQ(times, (std::vector<std::optional<std::int64_t>>{std::nullopt, 7000, 9000}));
    // The reference: the same three times as plain rows, the null among them, must give the same
    // watermarks.
    const auto rows = assign({stamped_rows({at(JsonValue()), at(7000), at(9000)})}, {{"column", "t"}});
    EXPECT_EQ(watermarks(run), watermarks(rows));
  }
}

TEST(AssignTimestampsRow, TheColumnIsRequired) {
  for (const auto& values : {std::map<std::string, std::string>{}, {{"column", ""}}}) {
    // The factory is called directly, since the error has to come when the operator is made,
    // before any row is seen.
    EXPECT_EQ(rivul::testing::error_of<std::runtime_error>([&] { (void)make_assign_timestamps_row(params(values)); }),
              "assign_timestamps_row: 'column' param is required");
  }
  EXPECT_EQ(make_assign_timestamps_row(params({{"column", "t"}}))->name(), "assign_timestamps_row");
}

}  // namespace
}  // namespace rivul::sql_ops
