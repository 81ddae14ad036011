// A decimal written into a DECIMAL column of a sink table keeps its value in
// every sink: it is rescaled to the column's scale when no digit is lost, and
// the job fails, naming the column and the value, when it does not fit.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "common/engine_handle.h"
#include "common/temp_dir.h"
#include "rivul/rivul.h"

namespace rivul::testing {
namespace {

using rivul::testing::Engine;

// The decimal cells of the first column of a collect table, as text.
std::vector<std::string> collected(rivul_engine* engine, const std::string& table) {
  // Drains the table's result stream to its end through the Arrow C stream callbacks and turns
  // each cell into text, so that a test compares the scale and its trailing zeros as well as the
  // value.
  std::vector<std::string> out;
  ArrowArrayStream stream{};
  // An EXPECT and not an ASSERT, because gtest's ASSERT macros return nothing and this function
  // must return a vector.
  EXPECT_EQ(rivul_collect_stream(engine, table.c_str(), &stream), 0) << rivul_last_error(engine);
  // A stream that was not filled in has no release callback, and calling its other callbacks would
  // crash; the empty result then fails the caller's comparison.
  if (stream.release == nullptr) return out;
  ArrowSchema schema{};
  EXPECT_EQ(stream.get_schema(&stream, &schema), 0);
  auto imported = columnar::ImportSchema(&schema);
  for (;;) {
    ArrowArray array{};
    // The end of the stream is a zero return with an array whose release is null. An error code
    // leaves the loop the same way without failing the test, so callers take the job's outcome
    // from rivul_await_all.
    if (stream.get_next(&stream, &array) != 0 || array.release == nullptr) break;
    auto batch = columnar::ImportRecordBatch(&array, *imported);
    // The cast is unchecked: the table's first column must be a DECIMAL. A table with a DOUBLE
    // column needs its own reading loop, as in the last test.
    const auto& column = static_cast<const columnar::Decimal128Array&>(*(*batch)->column(0));
    for (std::int64_t i = 0; i < column.length(); ++i) out.push_back(column.IsNull(i) ? "null" : column.FormatValue(i));
  }
  // Released only after the loop, since get_next may not be called on a released stream.
  stream.release(&stream);
  return out;
}

// One value, read as DECIMAL(10, 3), copied into column m DECIMAL(4, 2) of a
// table of each sink kind.
TEST(DecimalSinks, AValueIsRescaledExactlyOrFailsTheJobInEverySink) {
  struct Case {
    const char* name;
    const char* input;   // the JSON number
    std::string error;   // empty: the sink holds `stored`
    const char* stored;
  };
  // DECIMAL(4, 2) holds at most 99.99. The source column has scale 3, so 1.25 arrives as 1.250 and
  // loses only a zero, while 1.005 would lose its 5. 123.4 needs the five digits 12340 at scale 2,
  // and its error shows the source's scale, 123.400.
  const Case cases[] = {
      {"fits", "1.25", "", "1.25"},
      {"fewer fraction digits", "1.2", "", "1.20"},
      {"only zeros dropped", "-9.990", "", "-9.99"},
      {"too many fraction digits", "1.005", "column 'm': 1.005 does not fit DECIMAL(4,2)", ""},
      {"too many integer digits", "123.4", "column 'm': 123.400 does not fit DECIMAL(4,2)", ""},
  };
  // Each pair of sink kind and case gets a new directory and engine, so the table names src and
  // out can be reused and the last error belongs to this job alone.
  for (const char* kind : {"collect", "file", "parquet", "blackhole"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.name);
      TempDir dir;
      write_file(dir / "in.jsonl", std::string("{\"d\":") + c.input + "}\n");
      const std::string kind_name = kind;
      // collect and blackhole take no further option; the two kinds that write to disk also need a
      // path.
      std::string options = "connector = '" + kind_name + "'";
      if (kind_name == "file") options += ", format = 'json', path = '" + (dir / "out.jsonl") + "'";
      if (kind_name == "parquet") options += ", format = 'json', path = '" + (dir / "out.parquet") + "'";
      Engine engine(rivul_engine_open(nullptr));
      ASSERT_NE(engine, nullptr) << rivul_open_error();
      const std::string script =
          "CREATE TABLE src (d DECIMAL(10, 3)) WITH (connector = 'file', format = 'json', path = '" +
          (dir / "in.jsonl") + "'); CREATE TABLE out (m DECIMAL(4, 2)) WITH (" + options +
          "); INSERT INTO out SELECT d FROM src;";
      // This must succeed even for a value that does not fit: the misfit depends on the data, so
      // it shows up when the job is awaited, not when the script is executed.
      ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
      const int done = rivul_await_all(engine.get(), -1);
      if (!c.error.empty()) {
        EXPECT_EQ(done, -1);
        EXPECT_NE(std::string(rivul_last_error(engine.get())).find(c.error), std::string::npos)
            << rivul_last_error(engine.get());
        continue;
      }
      // For blackhole this is the whole check of a fitting value, as there is no stored row to
      // compare.
      ASSERT_EQ(done, 0) << rivul_last_error(engine.get());
      if (kind_name == "collect") { EXPECT_EQ(collected(engine.get(), "out"), std::vector<std::string>{c.stored}); }
      // The file holds the decimal as a bare JSON number at the column's scale, so the input 1.2
      // is written as {"m":1.20}.
      if (kind_name == "file") { EXPECT_EQ(read_file(dir / "out.jsonl"), std::string("{\"m\":") + c.stored + "}\n"); }
      if (kind_name == "parquet") {
        // Read back through the engine's own Parquet source.
        const std::string back = "CREATE TABLE back (m DECIMAL(4, 2)) WITH (connector = 'parquet', format = 'json', path = '" +
                                 (dir / "out.parquet") +
                                 "'); CREATE TABLE seen (m DECIMAL(4, 2)) WITH (connector = 'collect');"
                                 "INSERT INTO seen SELECT m FROM back;";
        // Runs on the same engine after the first job has been awaited, so out.parquet is complete
        // before back reads it.
        ASSERT_EQ(rivul_exec(engine.get(), back.c_str()), 0) << rivul_last_error(engine.get());
        ASSERT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
        EXPECT_EQ(collected(engine.get(), "seen"), std::vector<std::string>{c.stored});
      }
    }
  }
}

// The remainder of two decimals keeps every digit of its value, and a sink
// column too narrow for it fails the job rather than round it.
TEST(DecimalSinks, ARemainderKeepsItsDigits) {
  struct Case {
    const char* column;
    const char* expression;
    std::string error;  // empty: the value stored
    const char* stored;
  };
  // 1.005 is ten times 0.1 plus 0.005, which needs three fraction digits, so scale 2 fails. 12.34
  // is four times 2.5 plus 2.34; DECIMAL(2, 2) has no integer digit, its largest value being 0.99.
  // The first two expressions use no column, and the source's single row makes them give one
  // value.
  const Case cases[] = {
      {"DECIMAL(4, 3)", "1.005 % 0.1", "", "0.005"},
      {"DECIMAL(4, 2)", "1.005 % 0.1", "column 'm': 0.005 does not fit DECIMAL(4,2)", ""},
      {"DECIMAL(3, 2)", "d % 2.5", "", "2.34"},
      {"DECIMAL(2, 2)", "d % 2.5", "column 'm': 2.34 does not fit DECIMAL(2,2)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.expression);
    TempDir dir;
    write_file(dir / "in.jsonl", "{\"d\":12.34}\n");
    Engine engine(rivul_engine_open(nullptr));
    ASSERT_NE(engine, nullptr) << rivul_open_error();
    const std::string script = "CREATE TABLE src (d DECIMAL(10, 2)) WITH (connector = 'file', format = 'json', path = '" +
                               (dir / "in.jsonl") + "'); CREATE TABLE out (m " + c.column +
                               ") WITH (connector = 'collect'); INSERT INTO out SELECT " + c.expression + " FROM src;";
    ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
    if (c.error.empty()) {
      // Reading to the end of the stream comes first here, and the await then confirms that the
      // job ended without error.
      EXPECT_EQ(collected(engine.get(), "out"), std::vector<std::string>{c.stored});
      EXPECT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
    } else {
      EXPECT_EQ(rivul_await_all(engine.get(), -1), -1);
      EXPECT_NE(std::string(rivul_last_error(engine.get())).find(c.error), std::string::npos)
          << rivul_last_error(engine.get());
    }
  }
}

// Sums, differences and products of decimals and integers keep every digit,
// a null operand gives null, and a value too wide for the column fails the
// job naming it, whichever way the batches take.
TEST(DecimalSinks, ArithmeticKeepsEveryDigit) {
  struct Case {
    const char* column;
    const char* expression;
    std::string error;  // empty: the values stored
    std::vector<std::string> stored;
  };
  // 0.908 times the largest BIGINT is 8374821809464136432.756, 22 digits in all: more than a
  // double or a 64-bit unscaled integer can hold, so a detour through either would show. In the
  // last case 908.000 and the null would fit DECIMAL(7, 3); the third row alone fails the job.
  const Case cases[] = {
      {"DECIMAL(23, 3)", "0.908 * price", "", {"908.000", "null", "8374821809464136432.756"}},
      {"DECIMAL(24, 4)", "price * 0.908", "", {"908.0000", "null", "8374821809464136432.7560"}},
      {"DECIMAL(30, 2)", "d * price", "", {"12340.00", "null", "null"}},
      {"DECIMAL(12, 3)", "d - 1.005", "", {"11.335", "-1.015", "null"}},
      {"DECIMAL(10, 2)", "-d + price", "", {"987.66", "null", "null"}},
      {"DECIMAL(7, 3)", "0.908 * price", "column 'm': 8374821809464136432.756 does not fit DECIMAL(7,3)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.expression);
    TempDir dir;
    // The second row has a null price and the third a null d, so d * price gives a value only in
    // the first row, while d - 1.005 is null only in the third.
    write_file(dir / "in.jsonl",
               "{\"price\":1000,\"d\":12.34}\n{\"price\":null,\"d\":-0.01}\n"
               "{\"price\":9223372036854775807,\"d\":null}\n");
    Engine engine(rivul_engine_open(nullptr));
    ASSERT_NE(engine, nullptr) << rivul_open_error();
    const std::string script =
        "CREATE TABLE src (price BIGINT, d DECIMAL(10, 2)) WITH (connector = 'file', format = 'json', path = '" +
        (dir / "in.jsonl") + "'); CREATE TABLE out (m " + c.column +
        ") WITH (connector = 'collect'); INSERT INTO out SELECT " + c.expression + " FROM src;";
    ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
    if (c.error.empty()) {
      EXPECT_EQ(collected(engine.get(), "out"), c.stored);
      EXPECT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
    } else {
      EXPECT_EQ(rivul_await_all(engine.get(), -1), -1);
      EXPECT_NE(std::string(rivul_last_error(engine.get())).find(c.error), std::string::npos)
          << rivul_last_error(engine.get());
    }
  }
}

// A decimal widened into a DOUBLE column arrives as its value, not as NULL.
TEST(DecimalSinks, ADecimalIntoAFloatingColumnKeepsItsValue) {
  TempDir dir;
  write_file(dir / "in.jsonl", "{\"d\":12.345}\n{\"d\":-0.5}\n");
  Engine engine(rivul_engine_open(nullptr));
  ASSERT_NE(engine, nullptr) << rivul_open_error();
  const std::string script = "CREATE TABLE src (d DECIMAL(10, 3)) WITH (connector = 'file', format = 'json', path = '" +
                             (dir / "in.jsonl") +
                             "'); CREATE TABLE out (f DOUBLE) WITH (connector = 'collect');"
                             "INSERT INTO out SELECT d * 2 FROM src;";
  ASSERT_EQ(rivul_exec(engine.get(), script.c_str()), 0) << rivul_last_error(engine.get());
  // The stream is opened before the job is awaited and read after it, and the rows must still be
  // there.
  ArrowArrayStream stream{};
  ASSERT_EQ(rivul_collect_stream(engine.get(), "out", &stream), 0) << rivul_last_error(engine.get());
  ASSERT_EQ(rivul_await_all(engine.get(), -1), 0) << rivul_last_error(engine.get());
  auto reader = columnar::ImportRecordBatchReader(&stream);
  ASSERT_TRUE(reader.ok());
  std::vector<double> values;
  // A failed read and a null batch both end the loop; rows lost that way show up in the comparison
  // of values below.
  for (auto next = (*reader)->Next(); next.ok() && *next; next = (*reader)->Next()) {
    const auto& column = static_cast<const columnar::DoubleArray&>(*(*next)->column(0));
    for (std::int64_t i = 0; i < column.length(); ++i) {
      // Checked before the value is used, because the slot of a null cell carries no meaningful
      // number.
      EXPECT_FALSE(column.IsNull(i));
      values.push_back(column.Value(i));
    }
  }
  // Compared without tolerance: 12.345 * 2 must become the very double that the literal 24.69
  // denotes.
  EXPECT_EQ(values, (std::vector<double>{24.69, -1.0}));
}

}  // namespace
}  // namespace rivul::testing
