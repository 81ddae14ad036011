// An independent consumer of our C stream export: DuckDB's shared library
// (from the npm registry, see package.json) scans a stream we export, and
// SQL over it must see exactly our rows, nulls and decimals.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "columnar/c_data.h"
#include "columnar/decimal.h"
#include "support/duckdb.h"

// DuckDB keeps the schemas it asks a stream for while binding a scan
// (duckdb_arrow_scan and its stream factory) and never releases them: that
// memory is ours but its leak is theirs. Arrays and streams it releases
// properly, so nothing else is excused.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
  // The leak sanitizer finds this function by its unmangled name, hence the C linkage. Each line
  // is one pattern, matched against the frames of a leak's allocation stack.
  return "leak:FactoryGetSchema\nleak:duckdb_arrow_scan\n";
}

namespace rivul::columnar {
namespace {

namespace duck = interop::duck;
using interop::Table;

class DuckDbStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without the npm packages a local run skips, but with CI set to a non-empty value it fails,
    // so a forgotten install cannot pass as a skip. Both macros return from SetUp, and the test
    // body does not run after either.
    if (!std::filesystem::exists(interop::NodeModulesDir())) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && *ci != '\0')
        FAIL() << interop::NodeModulesDir() << " is missing: CI must run `npm ci` in tests/interop";
      GTEST_SKIP() << "DuckDB interop check skipped: " << interop::NodeModulesDir()
                   << " is missing (run `npm ci` in tests/interop)";
    }
    std::string error;
    db_ = interop::DuckDb::Get(&error);
    // A fatal failure here keeps the test body from running, so Query can use db_ without checking
    // it.
    ASSERT_NE(db_, nullptr) << error;
    api_ = db_->api();
    conn_ = db_->connection();
  }

  // Runs `sql`; on failure gives the error text in *error and no rows.
  Table Query(const std::string& sql, std::string* error = nullptr) {
    std::string e;
    Table rows = db_->Query(sql, &e);
    // A caller that passes no `error` expects success, so the failure is recorded against the
    // test, which still continues. On success *error is left as it was, not cleared.
    if (!e.empty()) {
      if (error != nullptr) {
        *error = e;
      } else {
        ADD_FAILURE() << sql << ": " << e;
      }
    }
    return rows;
  }

  interop::DuckDb* db_ = nullptr;
  const duck::Api* api_ = nullptr;
  duck::connection conn_ = nullptr;
};

// ------------------------------------------------------------------ data

struct Row {
  // The row key: not nullable, and what the queries sort by. In the other fields an empty optional
  // stands for SQL NULL.
  int64_t id;
  std::optional<int64_t> x;
  std::optional<int32_t> i;
  std::optional<std::string> s;
  std::optional<bool> b;
  std::optional<double> f;               // multiples of 0.25: exact in binary
  std::optional<std::string> dec;        // decimal(10, 2) as text
  std::optional<int64_t> ts;             // ms since the epoch, UTC
  // Null at two levels: the list itself may be null, and so may an element of a list that is
  // present.
  std::optional<std::vector<std::optional<float>>> l;
  std::optional<uint8_t> u8;
};

// Rows depend on their id alone, so expected values can be rebuilt without the batch. Each column
// goes null on its own remainder, which spreads the nulls over different rows. Id 5, for example,
// has x = -1099506627761, i = 5, b = false, l = {5.0} and u8 = 205, while f, dec and ts are null.
// Ids must not be negative, as id % 7 indexes `decimals`.
std::vector<Row> Rows(int64_t first_id, int64_t n) {
  const char* decimals[] = {"0.00", "-0.05", "12345678.90", "-99999999.99", "1.10", "99999999.99",
                            "-12.34"};
  std::vector<Row> rows;
  for (int64_t k = 0; k < n; ++k) {
    const int64_t id = first_id + k;
    Row r{id, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    if (id % 3 != 1) r.x = id * 1000003 - (int64_t{1} << 40);
    if (id % 4 != 2) r.i = int32_t(id * 7 - 30);
    // Even ids give an empty string, which must stay distinct from null; odd ids carry a non-ASCII
    // letter, a quote and a backslash.
    if (id % 5 != 3) r.s = id % 2 ? "é\"\\" + std::to_string(id) : std::string();
    if (id % 6 != 4) r.b = id % 2 == 0;
    if (id % 7 != 5) r.f = double(id) * 0.25 - 2.0;
    if (id % 3 != 2) r.dec = decimals[id % 7];
    // The step is one day plus one millisecond, so the millisecond part changes from row to row
    // too.
    if (id % 5 != 0) r.ts = 1700000000000LL + id * 86400001LL;
    if (id % 4 != 3) {
      std::vector<std::optional<float>> l;
      // Lengths are 0, 1 or 2, as remainder 3 is the null list. Id 6 gives {6.0, null}, id 4 an
      // empty list.
      for (int64_t j = 0; j < id % 4; ++j)
        l.push_back(j == 1 ? std::nullopt : std::optional<float>(float(id) + 0.5f * float(j)));
      r.l = l;
    }
    // Values run from 200 to 249, beyond what a signed byte holds, so reading the column as signed
    // would show.
    if (id % 8 != 7) r.u8 = uint8_t(200 + id % 50);
    rows.push_back(std::move(r));
  }
  return rows;
}

// The field order must match the column array in MakeBatch.
std::shared_ptr<Schema> TestSchema() {
  return schema({field("id", int64(), false), field("x", int64()), field("i", int32()),
                 field("s", utf8()), field("b", boolean()), field("f", float64()),
                 field("dec", decimal128(10, 2)), field("ts", timestamp(TimeUnit::MILLI, "UTC")),
                 field("l", list(float32())), field("u8", uint8())},
                key_value_metadata({{"source", "test"}}));
}

// Appends exactly one slot either way, which keeps the columns equally long. `v` is tested for
// presence, not value, so a present false is still appended. The function returns void because
// ASSERT_TRUE requires it; a failure leaves only this function, not MakeBatch.
template <typename Builder, typename T, typename Fn>
void Put(Builder& b, const std::optional<T>& v, Fn&& convert) {
  ASSERT_TRUE((v ? b.Append(convert(*v)) : b.AppendNull()).ok());
}

std::shared_ptr<RecordBatch> MakeBatch(const std::vector<Row>& rows) {
  Int64Builder id, x, ts;
  Int32Builder i;
  StringBuilder s;
  BooleanBuilder b;
  DoubleBuilder f;
  Decimal128Builder dec(decimal128(10, 2));
  TimestampBuilder tsb(timestamp(TimeUnit::MILLI, "UTC"));
  ListBuilder l(default_memory_pool(), std::make_shared<FloatBuilder>());
  UInt8Builder u8;
  auto same = [](const auto& v) { return v; };
  for (const Row& r : rows) {
    EXPECT_TRUE(id.Append(r.id).ok());
    Put(x, r.x, same);
    Put(i, r.i, same);
    Put(s, r.s, [](const std::string& v) { return std::string_view(v); });
    Put(b, r.b, same);
    Put(f, r.f, same);
    Put(dec, r.dec, [](const std::string& v) { return Decimal128::FromString(v).ValueOrDie(); });
    Put(tsb, r.ts, same);
    Put(u8, r.u8, same);
    // A null list ends the row's work here, so every other column has to be appended above this
    // point or it would come up short.
    if (!r.l) {
      EXPECT_TRUE(l.AppendNull().ok());
      continue;
    }
    // Opens a new list slot; the values appended to the child builder next belong to it. An empty
    // list appends none.
    EXPECT_TRUE(l.Append().ok());
    auto* values = static_cast<FloatBuilder*>(l.value_builder());
    for (const auto& v : *r.l) EXPECT_TRUE((v ? values->Append(*v) : values->AppendNull()).ok());
  }
  ArrayVector columns = {id.Finish().ValueOrDie(),  x.Finish().ValueOrDie(),
                         i.Finish().ValueOrDie(),   s.Finish().ValueOrDie(),
                         b.Finish().ValueOrDie(),   f.Finish().ValueOrDie(),
                         dec.Finish().ValueOrDie(), tsb.Finish().ValueOrDie(),
                         l.Finish().ValueOrDie(),   u8.Finish().ValueOrDie()};
  auto batch = RecordBatch::Make(TestSchema(), int64_t(rows.size()), std::move(columns));
  // Checks the data as well as the layout, so a badly built batch is reported here and not as a
  // DuckDB mismatch.
  EXPECT_TRUE(batch->ValidateFull().ok());
  return batch;
}

// Serves fixed batches, then an error when one is given.
class FixedReader final : public RecordBatchReader {
 public:
  FixedReader(RecordBatchVector batches, Status error = Status::OK())
      : batches_(std::move(batches)), error_(std::move(error)) {}
  std::shared_ptr<Schema> schema() const override { return TestSchema(); }
  Status ReadNext(std::shared_ptr<RecordBatch>* out) override {
    if (next_ < batches_.size()) {
      *out = batches_[next_++];
      return Status::OK();
    }
    // A null batch with an OK status ends the stream; with `error_` set, the same call reports the
    // failure instead, and so does each later call.
    out->reset();
    return error_;
  }

 private:
  RecordBatchVector batches_;
  size_t next_ = 0;
  Status error_;
};

// Null stays null, to compare with SQL NULL. A uint8_t is promoted to int by to_string, so 205
// gives "205" and not a character.
std::optional<std::string> Text(const auto& v) {
  if (!v) return std::nullopt;
  return std::to_string(*v);
}

TEST_F(DuckDbStreamTest, SeesExactlyOurRowsNullsAndDecimals) {
  // Batch 1 whole; an empty batch; rows 3..8 of a second batch (a slice
  // whose bitmaps start inside a byte).
  const auto first = Rows(0, 7);
  const auto second_all = Rows(100, 10);
  // Ids 103 to 108, the same six rows that Slice(3, 6) takes from the batch below.
  const std::vector<Row> second(second_all.begin() + 3, second_all.begin() + 9);
  std::vector<Row> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());

  // Placed between two filled batches: a consumer that took zero rows for the end of the stream
  // would miss the last six.
  auto empty = RecordBatch::MakeEmpty(TestSchema()).ValueOrDie();
  auto reader = std::make_shared<FixedReader>(
      RecordBatchVector{MakeBatch(first), empty, MakeBatch(second_all)->Slice(3, 6)});
  ArrowArrayStream stream;
  ASSERT_TRUE(ExportRecordBatchReader(reader, &stream).ok());
  // Drops the test's own reference, so the exported stream has to keep the reader alive by itself.
  reader.reset();

  ASSERT_EQ(api_->arrow_scan(conn_, "arrow_in", reinterpret_cast<duck::arrow_stream>(&stream)),
            duck::Success);
  // A stream is read once: keep what DuckDB saw in a table.
  Query("CREATE TABLE t AS SELECT * FROM arrow_in");
  // From here on the queries use only the table t, as the stream can no longer be read.
  stream.release(&stream);

  // The types DuckDB derived from our format strings.
  EXPECT_EQ(Query("SELECT typeof(id), typeof(x), typeof(i), typeof(s), typeof(b), typeof(f), "
                  "typeof(dec), typeof(ts), typeof(l), typeof(u8) FROM t LIMIT 1"),
            (Table{{"BIGINT", "BIGINT", "INTEGER", "VARCHAR", "BOOLEAN", "DOUBLE", "DECIMAL(10,2)",
                    "TIMESTAMP WITH TIME ZONE", "FLOAT[]", "UTINYINT"}}));

  // Row by row, in id order.
  Table want;
  for (const Row& r : expected) {
    std::optional<std::string> bool_text;
    if (r.b) bool_text = *r.b ? "true" : "false";
    std::optional<std::string> quarter;
    // Multiplied by four the value is whole, so integers are compared and the text form of a
    // double does not matter. Id 1 holds -1.75 and gives -7.
    if (r.f) quarter = std::to_string(int64_t(*r.f * 4));
    std::optional<std::string> list_len;
    if (r.l) list_len = std::to_string(r.l->size());
    want.push_back({std::to_string(r.id), Text(r.x), Text(r.i), r.s, bool_text, quarter, r.dec,
                    Text(r.ts), list_len, Text(r.u8)});
  }
  EXPECT_EQ(Query("SELECT id, x, i, s, b, CAST(f * 4 AS BIGINT), CAST(dec AS VARCHAR), "
                  "epoch_ms(ts), len(l), u8 FROM t ORDER BY id"),
            want);

  // List elements, with their nulls.
  Table want_items;
  for (const Row& r : expected) {
    if (!r.l) continue;
    for (size_t j = 0; j < r.l->size(); ++j) {
      std::optional<std::string> v;
      if ((*r.l)[j]) v = std::to_string(int64_t(*(*r.l)[j] * 2));
      // DuckDB counts list elements from 1, hence j + 1; range excludes its end, hence len(l) + 1
      // in the query. Null and empty lists add no rows on either side.
      want_items.push_back({std::to_string(r.id), std::to_string(j + 1), v});
    }
  }
  EXPECT_EQ(Query("SELECT id, k, CAST(l[k] * 2 AS BIGINT) FROM t, "
                  "range(1, len(l) + 1) r(k) ORDER BY id, k"),
            want_items);

  // Aggregates over everything, decimals summed exactly.
  int64_t count_x = 0, count_s = 0, count_dec = 0;
  __int128 sum_x = 0;
  Decimal128 sum_dec;
  for (const Row& r : expected) {
    if (r.x) {
      ++count_x;
      sum_x += *r.x;
    }
    count_s += r.s.has_value();
    if (r.dec) {
      ++count_dec;
      // Each text has two decimals, so the unscaled integers add up directly and ToString(2) puts
      // the point back. The total is -100000011.33, whose eleven digits no longer fit the column's
      // own decimal(10,2).
      sum_dec += Decimal128::FromString(*r.dec).ValueOrDie();
    }
  }
  EXPECT_EQ(Query("SELECT count(*), count(x), sum(x), count(s), count(dec), "
                  "CAST(sum(dec) AS VARCHAR) FROM t"),
            (Table{{std::to_string(expected.size()), std::to_string(count_x),
                    std::to_string(int64_t(sum_x)), std::to_string(count_s),
                    std::to_string(count_dec), sum_dec.ToString(2)}}));
}

// Three good rows come first and the error after them, so registering the stream succeeds and only
// the query that scans it fails.
TEST_F(DuckDbStreamTest, ReportsOurErrorText) {
  auto reader = std::make_shared<FixedReader>(RecordBatchVector{MakeBatch(Rows(0, 3))},
                                              Status::Invalid("boom after the first batch"));
  ArrowArrayStream stream;
  ASSERT_TRUE(ExportRecordBatchReader(reader, &stream).ok());
  ASSERT_EQ(api_->arrow_scan(conn_, "failing", reinterpret_cast<duck::arrow_stream>(&stream)),
            duck::Success);
  std::string error;
  // Passing `error` makes the failure an expected result instead of a recorded test failure.
  const Table rows = Query("SELECT count(*) FROM failing", &error);
  stream.release(&stream);
  EXPECT_TRUE(rows.empty());
  // Searched for as a part, since DuckDB may put words of its own around our text.
  EXPECT_NE(error.find("Invalid: boom after the first batch"), std::string::npos) << error;
}

}  // namespace
}  // namespace rivul::columnar
