/*
 * Checks that batches of 64-bit integers survive the trip to a two-column record batch and back,
 * both in the integer layout and in the layout that goes through codec bytes. Small helpers build
 * columns and record batches by hand, so that parse can be given shapes that build would not
 * produce. Where it matters whether rows were built or the columns were read directly, a test
 * compares a shared materialize counter before and after the call, since its absolute value
 * depends on what ran earlier.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "columnar/array.h"
#include "columnar/builder.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"
#include "core/arrow_batcher.h"
#include "core/record.h"

namespace rivul {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// A nullopt becomes a null slot, so {5, nullopt} gives a column of length 2 with one null.
std::shared_ptr<columnar::Array> int64_column(const std::vector<std::optional<std::int64_t>>& values) {
  columnar::Int64Builder b;
  for (const auto& v : values) (void)(v ? b.Append(*v) : b.AppendNull());
  return *b.Finish();
}

// Columns are named c0, c1 and so on, and all are nullable, unlike the event_time and value fields
// of the integer form. The row count comes from the first column, so the columns passed in must be
// equally long; an empty list gives no fields and no rows.
std::shared_ptr<columnar::RecordBatch> record_batch(const std::vector<std::shared_ptr<columnar::Array>>& columns) {
  std::vector<std::shared_ptr<columnar::Field>> fields;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    fields.push_back(columnar::field("c" + std::to_string(i), columns[i]->type(), true));
  }
  const std::int64_t rows = columns.empty() ? 0 : columns[0]->length();
  return columnar::RecordBatch::Make(columnar::schema(fields), rows, columnar::ArrayVector(columns.begin(), columns.end()));
}

TEST(Int64ArrowForm, RoundTripsValuesAndEventTimesAtTheirLimits) {
  const auto form = int64_arrow_batcher();
  Batch<std::int64_t> batch;
  // The limits would expose a sentinel: if either of them stood for "no event time" inside the
  // form, that row would come back without one.
  batch.emplace(kMin, kMin);
  batch.emplace(kMax, kMax);
  batch.emplace(-1);  // no event time
  batch.emplace(0, 0);
  batch.emplace(7, -42);
  batch.records[4].partition = 3;  // not part of the form
  const auto rb = form.build(batch);
  ASSERT_NE(rb, nullptr);
  EXPECT_TRUE(rb->schema()->Equals(*form.schema()));
  EXPECT_TRUE(form.schema()->Equals(*form.schema()));
  ASSERT_EQ(rb->num_columns(), 2);
  EXPECT_EQ(rb->schema()->field(0)->name(), "event_time");
  EXPECT_TRUE(rb->schema()->field(0)->nullable());
  EXPECT_EQ(rb->schema()->field(1)->name(), "value");
  EXPECT_FALSE(rb->schema()->field(1)->nullable());
  // Only the record holding -1 was added without an event time, so the five rows have one null.
  EXPECT_EQ(rb->column(0)->null_count(), 1);

  const auto back = form.parse(*rb);
  ASSERT_TRUE(back);
  const auto& rows = back->rows();
  ASSERT_EQ(rows.size(), batch.records.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].value, batch.records[i].value) << i;
    EXPECT_EQ(rows[i].event_time, batch.records[i].event_time) << i;
    // Record 4 went in with partition 3 and comes back with none, like the others.
    EXPECT_EQ(rows[i].partition, std::nullopt) << i;
  }

  // No records: a record batch of both columns and no rows, and back.
  const auto none = form.build(Batch<std::int64_t>{});
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->num_rows(), 0);
  EXPECT_EQ(none->num_columns(), 2);
  const auto empty = form.parse(*none);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Int64ArrowForm, ParseTakesTheFirstTwoColumnsByPositionOrRefuses) {
  const auto form = int64_arrow_batcher();
  const auto times = int64_column({5, std::nullopt});
  const auto values = int64_column({kMin, kMax});
  // One column is too few even though its type is right, and so is a batch without columns.
  EXPECT_FALSE(form.parse(*record_batch({values})));
  EXPECT_FALSE(form.parse(*record_batch({})));

  // A third column is ignored; the names play no part.
  const auto three = form.parse(*record_batch({times, values, int64_column({1, 2})}));
  ASSERT_TRUE(three);
  ASSERT_EQ(three->rows().size(), 2u);
  EXPECT_EQ(three->rows()[0].event_time, 5);
  EXPECT_EQ(three->rows()[1].value, kMax);
  // The null in slot 1 of the first column is read back as a missing event time, not as zero.
  EXPECT_EQ(three->rows()[1].event_time, std::nullopt);

  // Columns of another type are refused rather than read as integers.
  columnar::StringBuilder text;
  (void)text.Append("a");
  (void)text.Append("b");
  // The text column has two rows, as many as the times, so its type is the only ground for
  // refusing it.
  EXPECT_FALSE(form.parse(*record_batch({times, *text.Finish()})));
}

TEST(Int64ArrowForm, AColumnarBatchOfAnotherLayoutIsEncodedFromItsRecords) {
  const auto form = int64_arrow_batcher();
  // Values in the first column: the rows come from the materializer.
  const auto foreign = record_batch({int64_column({4, 5}), int64_column({std::nullopt, std::nullopt})});
  // The materializer takes 4 and 5 from column 0 and gives each row the event time 1. A build that
  // trusted the column positions would instead take 4 and 5 as event times and find nulls for
  // values.
  Batch<std::int64_t> columnar(foreign, 2, [](const columnar::RecordBatch& rb) {
    const columnar::Int64Array v(rb.column_data(0));
    Batch<std::int64_t>::Rows rows;
    for (std::int64_t i = 0; i < rb.num_rows(); ++i) rows.push_back(Record<std::int64_t>{v.Value(i), 1, std::nullopt});
    return rows;
  });
  const std::uint64_t before = detail::batch_materialize_counter().load();
  const auto rb = form.build(columnar);
  ASSERT_NE(rb, nullptr);
  // Exactly one materialization: build went through the rows, and did not build them twice.
  EXPECT_EQ(detail::batch_materialize_counter().load(), before + 1);
  EXPECT_TRUE(rb->schema()->Equals(*form.schema()));
  const auto back = form.parse(*rb);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->rows()[1].value, 5);
  EXPECT_EQ(back->rows()[1].event_time, 1);

  // A columnar batch whose rows cannot be built makes no record batch.
  const Batch<std::int64_t> rowless(foreign, 2, nullptr);
  EXPECT_EQ(form.build(rowless), nullptr);
}

TEST(Int64ArrowForm, AColumnarBatchGivesItsValuesWithoutRows) {
  const auto form = int64_arrow_batcher();
  Batch<std::int64_t> source;
  source.emplace(kMin, kMin);
  source.emplace(-1);  // no event time
  source.emplace(7, 3);
  source.emplace(kMax, kMax);
  // The parsed batch keeps the record batch and holds no rows yet; the cases below depend on that.
  const auto whole = form.parse(*form.build(source));
  ASSERT_TRUE(whole);

  struct Case {
    const char* what;
    Batch<std::int64_t> batch;
    std::size_t first;  // of source's records
  };
  // The slice skips record 0, so its values are -1, 7 and kMax. A reader that ignored the offset
  // of the slice would start with kMin.
  const std::vector<Case> cases = {
      {"a whole batch", *whole, 0},
      {"a slice", whole->with_arrow(whole->arrow->Slice(1, 3), 3), 1},
  };
  for (const Case& c : cases) {
    const std::uint64_t materialized = detail::batch_materialize_counter().load();
    const std::span<const std::int64_t> values = int64_value_column(c.batch);
    EXPECT_EQ(detail::batch_materialize_counter().load(), materialized) << c.what;
    // Checked after the call: reading the values must not have filled in the rows as a side
    // effect.
    EXPECT_TRUE(c.batch.records.empty()) << c.what;
    ASSERT_EQ(values.size(), source.records.size() - c.first) << c.what;
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], source.records[c.first + i].value) << c.what;
  }

  // What has no such columns, or has rows already, is read through its rows.
  Batch<std::int64_t> built = *whole;
  (void)built.rows();
  // Both columns are int64, as in the integer form, but their names and nullability differ.
  // Matching types alone therefore do not make a batch readable as a value column.
  const auto foreign = record_batch({int64_column({4, 5}), int64_column({1, 2})});
  struct Declined {
    const char* what;
    Batch<std::int64_t> batch;
  };
  // All of these give an empty span, the batch of no rows included, so a caller cannot tell
  // "declined" from "nothing there" by the span and has to turn to the rows.
  const std::vector<Declined> declined = {
      {"rows", source},
      {"rows built from columns", built},
      {"another layout", Batch<std::int64_t>(foreign, 2, whole->materializer)},
      {"no rows", whole->with_arrow(whole->arrow->Slice(0, 0), 0)},
      {"no materializer", Batch<std::int64_t>(whole->arrow, 4, nullptr)},
  };
  for (const Declined& d : declined) EXPECT_TRUE(int64_value_column(d.batch).empty()) << d.what;
}

TEST(DefaultArrowForm, RoundTripsThroughCodecBytesAndRefusesForeignBatches) {
  const auto form = make_default_arrow_batcher<std::int64_t>(int64_codec());
  const auto automatic = make_auto_arrow_batcher<std::int64_t>(int64_codec());
  // Given just the codec, the automatic choice for integers is this codec form, not the integer
  // layout, which this form refuses further down.
  EXPECT_TRUE(form.schema()->Equals(*automatic.schema()));

  Batch<std::int64_t> batch;
  batch.emplace(kMin, -5);
  batch.emplace(0);
  batch.emplace(kMax, 0);
  const auto rb = form.build(batch);
  ASSERT_NE(rb, nullptr);
  EXPECT_TRUE(rb->schema()->Equals(*form.schema()));
  EXPECT_TRUE(rb->Equals(*automatic.build(batch)));
  const auto back = form.parse(*rb);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->rows().size(), 3u);
  EXPECT_EQ(back->rows()[0].value, kMin);
  EXPECT_EQ(back->rows()[0].event_time, -5);
  EXPECT_EQ(back->rows()[1].event_time, std::nullopt);
  EXPECT_EQ(back->rows()[2].event_time, 0);

  const auto empty = form.parse(*form.build(Batch<std::int64_t>()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows().empty());

  // Columns of other types (an integer batch's own layout) and bytes the codec
  // cannot decode give nothing, never a read of foreign memory.
  const auto times = int64_column({1});
  EXPECT_FALSE(form.parse(*record_batch({times, int64_column({7})})));
  EXPECT_FALSE(form.parse(*record_batch({times})));
  // Seven bytes are one short of the eight that the integer codec needs, so decoding the value
  // fails and parse gives nothing.
  columnar::BinaryBuilder seven;
  (void)seven.Append(reinterpret_cast<const std::uint8_t*>("1234567"), 7);
  EXPECT_FALSE(form.parse(*record_batch({times, *seven.Finish()})));
}

}  // namespace
}  // namespace rivul
