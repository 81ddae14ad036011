/*
 * Builds batches from row numbers, carries them through a Parquet file held in a Buffer, and
 * reports how the rows that come back differ. A round trip passes the batches of ParquetTypesBatch
 * to WriteParquet, the resulting Buffer to ReadParquet, and both batch lists to CompareRows. The
 * functions share no state, so a test can edit the file between two steps. Library failures travel
 * as a Result, while a mismatch is plain text that callers compare with an empty string.
 */
#pragma once

// Batches of every type the Parquet writer takes, and writing and reading
// whole files in memory.

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "columnar/io.h"
#include "columnar/parquet/reader.h"
#include "columnar/parquet/writer.h"
#include "ipc_test_util.h"

namespace rivul::columnar::testing {

// `rows` rows from row `first` on: every writable type, nulls in a pattern
// per column, edge values (extremes, NaN, -0, empty and multi-byte text,
// empty and null lists). Row i is the same whatever batch it lands in.
inline std::shared_ptr<RecordBatch> ParquetTypesBatch(int64_t first, int64_t rows) {
  FieldVector fields;
  ArrayVector columns;
  // The field takes its type from the array itself, so schema and column cannot disagree. The type
  // is read before the array is moved into columns; the other order would read through a
  // moved-from pointer.
  auto add = [&](std::string name, std::shared_ptr<Array> column, bool nullable = true) {
    fields.push_back(field(std::move(name), column->type(), nullable));
    columns.push_back(std::move(column));
  };
  // Makes the last row of each group of `every` null, counted by absolute row number: valid(5)
  // nulls rows 4, 9 and 14. With first = 3 and two rows the mask is {true, false}.
  auto valid = [&](int every) {
    std::vector<bool> v;
    for (int64_t i = first; i < first + rows; ++i) v.push_back(i % every != every - 1);
    return v;
  };
  // `zero` only names the element type; its value is not used. The cast narrows what f returns, so
  // the i * 13 of u8 gives 260 at row 20 and stores 4.
  auto ints = [&](auto zero, auto f) {
    std::vector<decltype(zero)> v;
    for (int64_t i = first; i < first + rows; ++i) v.push_back(decltype(zero)(f(i)));
    return v;
  };
  // Multiples of 3 hold the minimum, -128. The maximum, 127, first appears at row 511, because row
  // 255, which would also give it, is a multiple of 3.
  add("i8", Fixed(int8(), ints(int8_t(), [](int64_t i) { return i % 3 == 0 ? -128 : i % 256 - 128; }), valid(5)));
  add("i16", Fixed(int16(), ints(int16_t(), [](int64_t i) { return i * 37 - 30000; }), valid(4)));
  // Passed without a mask and declared not null, so the batch has a required column beside the
  // optional ones.
  add("i32", Fixed(int32(), ints(int32_t(), [](int64_t i) { return i % 5 == 0 ? INT32_MIN : int32_t(i * 7919); })),
      false);
  add("i64", Fixed(int64(), ints(int64_t(), [](int64_t i) {
                     return i % 7 == 0 ? INT64_MAX : (i - 100) * 1000003LL * 1000003LL;
                   }),
                   valid(3)));
  add("u8", Fixed(uint8(), ints(uint8_t(), [](int64_t i) { return i * 13; }), valid(6)));
  add("u16", Fixed(uint16(), ints(uint16_t(), [](int64_t i) { return 65535 - i; }), valid(5)));
  add("u32", Fixed(uint32(), ints(uint32_t(), [](int64_t i) { return i % 2 ? 4294967295u : uint32_t(i); }), valid(4)));
  add("u64", Fixed(uint64(), ints(uint64_t(), [](int64_t i) { return i % 2 ? ~uint64_t(0) - uint64_t(i) : uint64_t(i); }),
                   valid(7)));
  add("f32", Fixed(float32(), ints(float(), [](int64_t i) {
                     return i % 11 == 0 ? std::numeric_limits<float>::quiet_NaN()
                            : i % 11 == 1 ? -0.0f
                                          : float(i) * 0.25f - 3.0f;
                   }),
                   valid(4)));
  add("f64", Fixed(float64(), ints(double(), [](int64_t i) { return i % 9 == 0 ? -1e300 : double(i) / 3.0; }),
                   valid(8)));
  std::vector<std::optional<bool>> bools;
  for (int64_t i = first; i < first + rows; ++i)
    bools.push_back(i % 5 == 4 ? std::nullopt : std::optional<bool>(i % 3 == 0));
  add("bool", Bools(bools));
  std::vector<std::optional<std::string>> text, bytes;
  for (int64_t i = first; i < first + rows; ++i) {
    text.push_back(i % 6 == 5 ? std::nullopt
                   : i % 6 == 0 ? std::optional<std::string>("")
                                : std::optional<std::string>("é\"\\ row " + std::to_string(i % 50)));
    // Length and null pattern have different periods, 5 and 4: rows 0 and 5 are empty but not
    // null, while row 9 holds four bytes of value 9.
    bytes.push_back(i % 4 == 3 ? std::nullopt : std::optional<std::string>(std::string(size_t(i % 5), char(i))));
  }
  add("utf8", Strings(utf8(), text));
  add("binary", Strings(binary(), bytes));
  std::string fsb;
  // Null rows append their three bytes too, since a fixed-width slot is found by its position. Row
  // 258 holds 02 01 FF.
  for (int64_t i = first; i < first + rows; ++i) fsb += std::string{char(i), char(i >> 8), char(0xFF)};
  add("fsb", FixedBinary(3, fsb, valid(5)));
  add("date32", Fixed(date32(), ints(int32_t(), [](int64_t i) { return int32_t(i * 3 - 1000); }), valid(6)));
  add("ts_ms", Fixed(timestamp(TimeUnit::MILLI), ints(int64_t(), [](int64_t i) { return 1700000000000 + i * 86400001; }),
                     valid(5)));
  add("ts_us_utc", Fixed(timestamp(TimeUnit::MICRO, "UTC"), ints(int64_t(), [](int64_t i) { return -i * 999999; }),
                         valid(4)));
  add("ts_ns", Fixed(timestamp(TimeUnit::NANO), ints(int64_t(), [](int64_t i) { return i * 1000000007; }), valid(3)));
  // The modulo keeps the value below one day, the range of a time of day: row 86401 wraps to 1000
  // ms.
  add("time_ms", Fixed(time32(TimeUnit::MILLI), ints(int32_t(), [](int64_t i) { return int32_t(i * 1000 % 86400000); }),
                       valid(7)));
  // The dot belongs to the name of a single top-level column, so code that joins or splits nested
  // column paths on dots meets an ambiguous name here.
  add("time.us", Fixed(time64(TimeUnit::MICRO), ints(int64_t(), [](int64_t i) { return i * 1000001 % 86400000000; }),
                       valid(6)));
  add("time_ns", Fixed(time64(TimeUnit::NANO), ints(int64_t(), [](int64_t i) { return i * 1000000007 % 86400000000000; }),
                       valid(5)));
  // The three decimal precisions straddle Parquet's limits for integer storage: up to 9 digits fit
  // INT32, up to 18 fit INT64, and 30 needs a byte array. Odd rows here sit next to the nine-digit
  // maximum, 999999998 at row 1.
  add("dec9", Decimals(decimal128(9, 2), ints(int64_t(), [](int64_t i) { return i % 2 ? 999999999 - i : -i * 101; }),
                       valid(5)));
  add("dec18", Decimals(decimal128(18, 4),
                        ints(int64_t(), [](int64_t i) { return i % 3 ? -999999999999999999LL + i : i * 12345; }),
                        valid(4)));
  add("dec30", Decimals(decimal128(30, 5), ints(int64_t(), [](int64_t i) { return i % 2 ? INT64_MIN + i : i * i; }),
                        valid(6)));
  // list<float>: null lists, empty lists, null items.
  std::vector<int32_t> offsets{0};
  std::vector<float> items;
  std::vector<bool> item_valid, list_valid;
  for (int64_t i = first; i < first + rows; ++i) {
    list_valid.push_back(i % 7 != 3);
    // A null list adds no items, so its offset repeats just as for an empty one, and only
    // list_valid tells them apart. Row 3 is null, row 4 is empty, and row 7 is [null, 7.25, 7.5].
    const int64_t n = i % 7 == 3 ? 0 : i % 4;
    for (int64_t k = 0; k < n; ++k) {
      items.push_back(float(i) + float(k) / 4);
      item_valid.push_back((i + k) % 5 != 2);
    }
    offsets.push_back(int32_t(items.size()));
  }
  add("list_f32", Lists(list(float32()), offsets, list_valid, Fixed(float32(), items, item_valid)));
  // list<list<int32>> with the outer list not null and inner items not null.
  std::vector<int32_t> outer{0}, inner{0};
  std::vector<int32_t> leaf;
  std::vector<bool> inner_valid;
  for (int64_t i = first; i < first + rows; ++i) {
    for (int64_t k = 0; k < i % 3; ++k) {
      inner_valid.push_back((i + k) % 4 != 1);
      // Null inner lists get no leaves. Row 0 is [], row 1 is [null] and row 2 is [[20, 21], []],
      // which leaves inner at {0, 0, 2, 2} and outer at {0, 0, 1, 3}.
      const int64_t m = (i + k) % 4 == 1 ? 0 : (i + k) % 3;
      for (int64_t j = 0; j < m; ++j) leaf.push_back(int32_t(i * 10 + j));
      inner.push_back(int32_t(leaf.size()));
    }
    // inner starts with a 0 that stands for no list, so the number of inner lists so far is its
    // size less one.
    outer.push_back(int32_t(inner.size() - 1));
  }
  auto inner_type = list(field("item", int32(), false));
  add("list_list",
      Lists(list(field("item", inner_type, true)), outer, std::vector<bool>(size_t(rows), true),
            Lists(inner_type, inner, inner_valid, Fixed(int32(), leaf))),
      false);
  return RecordBatch::Make(schema(std::move(fields)), rows, std::move(columns));
}

// The footer goes out in Close, so Finish must come after it or the bytes would not be a whole
// file. An empty `batches` still gives a file with a schema. With store_schema false the Arrow
// schema is left out, and a reader has just the Parquet types to go by.
inline Result<std::shared_ptr<Buffer>> WriteParquet(
    const std::shared_ptr<Schema>& schema, const RecordBatchVector& batches,
    std::shared_ptr<parquet::WriterProperties> props = parquet::default_writer_properties(),
    bool store_schema = true) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto sink, io::BufferOutputStream::Create());
  auto arrow_props = store_schema ? parquet::ArrowWriterProperties::Builder().store_schema()->build()
                                  : parquet::default_arrow_writer_properties();
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto writer, parquet::arrow::FileWriter::Open(*schema, default_memory_pool(), sink, props, arrow_props));
  for (const auto& b : batches) RIVUL_COLUMNAR_RETURN_NOT_OK(writer->WriteRecordBatch(*b));
  RIVUL_COLUMNAR_RETURN_NOT_OK(writer->Close());
  return sink->Finish();
}

struct ParquetRead {
  std::shared_ptr<Schema> schema;
  RecordBatchVector batches;
  int row_groups = 0;
};

// A batch_size of 0 leaves the reader's own setting in place. Row groups are requested in file
// order, which CompareRows relies on, and the batches are fully validated before they are
// returned, so a malformed array shows up as an error and not as a row difference.
inline Result<ParquetRead> ReadParquet(std::shared_ptr<Buffer> file, int64_t batch_size = 0,
                                      MemoryPool* pool = default_memory_pool()) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto reader,
                                 parquet::arrow::OpenFile(std::make_shared<io::BufferReader>(std::move(file)), pool));
  if (batch_size > 0) reader->set_batch_size(batch_size);
  ParquetRead out;
  RIVUL_COLUMNAR_RETURN_NOT_OK(reader->GetSchema(&out.schema));
  out.row_groups = reader->num_row_groups();
  std::vector<int> groups;
  for (int g = 0; g < out.row_groups; ++g) groups.push_back(g);
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto batches, reader->GetRecordBatchReader(groups));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out.batches, batches->ToRecordBatches());
  for (const auto& b : out.batches) RIVUL_COLUMNAR_RETURN_NOT_OK(b->ValidateFull());
  return out;
}

// Empty when `actual` holds the rows of `expected` in order (batch
// boundaries may differ), else the first difference.
inline std::string CompareRows(const RecordBatchVector& expected, const RecordBatchVector& actual) {
  // e_batch and e_row mark the next unread row of `expected`, while `a` and r do so for `actual`.
  // Each step compares the longest run that lies in one batch on both sides: expected batches of 3
  // and 2 rows against actual ones of 4 and 1 give runs of 3, 1 and 1.
  int64_t e_batch = 0, e_row = 0, total = 0;
  for (const auto& a : actual) {
    for (int64_t r = 0; r < a->num_rows();) {
      // A loop and not a single test, since batches of zero rows may follow one another. It also
      // guarantees that n below is at least 1, without which the row loop would not advance.
      while (e_batch < int64_t(expected.size()) && e_row == expected[size_t(e_batch)]->num_rows()) {
        ++e_batch;
        e_row = 0;
      }
      if (e_batch == int64_t(expected.size())) return "more rows than expected";
      const auto& e = expected[size_t(e_batch)];
      const int64_t n = std::min(a->num_rows() - r, e->num_rows() - e_row);
      if (a->num_columns() != e->num_columns()) return "column counts differ";
      for (int c = 0; c < a->num_columns(); ++c) {
        auto x = e->column(c)->Slice(e_row, n);
        auto y = a->column(c)->Slice(r, n);
        // Columns are matched by position. The reported range counts rows from the start of the
        // whole data, and its end is exclusive.
        if (!x->Equals(*y))
          return "column " + e->column_name(c) + " differs in rows " + std::to_string(total) + ".." +
                 std::to_string(total + n) + ":\nexpected " + x->ToString() + "\nactual " + y->ToString();
      }
      r += n;
      e_row += n;
      total += n;
    }
  }
  // The loop above leaves a finished batch only when another actual row arrives. Without this
  // step, equal data would end on the last expected batch and be reported as too short; trailing
  // empty batches are passed over too.
  while (e_batch < int64_t(expected.size()) && e_row == expected[size_t(e_batch)]->num_rows()) {
    ++e_batch;
    e_row = 0;
  }
  if (e_batch != int64_t(expected.size())) return "fewer rows than expected: " + std::to_string(total);
  return "";
}

}  // namespace rivul::columnar::testing
