/*
 * Packs plain C++ values into the raw buffers of columnar arrays, joins such arrays into one
 * ten-row batch, and moves batches through the IPC stream format in memory. The leaf builders lay
 * out values, offsets and validity by hand, and the list and struct builders wrap arrays that are
 * already built, so children come first. Validity goes through one bitmap helper, which also
 * supplies the null count that is stored with the array. WriteStream turns batches into a buffer
 * and ReadStream turns such a buffer back into a schema and batches, so a test can compare both
 * ends.
 */
#pragma once

// Arrays of every type the IPC format carries, built straight from values,
// and a batch holding all of them with nulls and metadata.

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "columnar/api.h"
#include "columnar/ipc.h"
#include "test_util.h"

namespace rivul::columnar::testing {

// The bytes are copied into a string first, so the caller's vector may go out of scope while the
// array lives on.
inline std::shared_ptr<Buffer> BytesBuffer(const void* data, size_t size) {
  return Buffer::FromString(std::string(static_cast<const char*>(data), size));
}

// A validity bitmap (null when every value is valid) and the null count.
inline std::shared_ptr<Buffer> Bitmap(const std::vector<bool>& valid, int64_t* null_count) {
  *null_count = 0;
  // Rounds up to whole bytes: ten values need two, and the six bits left over stay zero.
  std::string bits((valid.size() + 7) / 8, '\0');
  for (size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) {
      // Bits run from the least significant end: value 9 is bit 1 of byte 1.
      bits[i / 8] = char(uint8_t(bits[i / 8]) | (1u << (i % 8)));
    } else {
      ++*null_count;
    }
  }
  // An empty vector also ends here with a count of zero and no bitmap, so callers can pass {} to
  // mean no nulls.
  return *null_count == 0 ? nullptr : Buffer::FromString(std::move(bits));
}

// Fixed-width values of C type T (the raw bytes of each value).
template <typename T>
std::shared_ptr<Array> Fixed(const std::shared_ptr<DataType>& type, const std::vector<T>& values,
                             const std::vector<bool>& valid = {}) {
  std::vector<bool> v = valid.empty() ? std::vector<bool>(values.size(), true) : valid;
  int64_t nulls;
  auto bitmap = Bitmap(v, &nulls);
  // The length comes from the values and the null count from the flags, so a non-empty `valid`
  // needs one flag per value. A null slot keeps its given value in the buffer. sizeof(T) must
  // equal the byte width of `type`.
  return MakeArray(ArrayData::Make(type, int64_t(values.size()),
                                   {bitmap, BytesBuffer(values.data(), values.size() * sizeof(T))},
                                   nulls));
}

inline std::shared_ptr<Array> Bools(const std::vector<std::optional<bool>>& values) {
  std::vector<bool> valid;
  std::string bits((values.size() + 7) / 8, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    valid.push_back(values[i].has_value());
    // A null leaves its value bit at 0, the same as false; the validity bitmap alone tells them
    // apart.
    if (values[i].value_or(false)) bits[i / 8] = char(uint8_t(bits[i / 8]) | (1u << (i % 8)));
  }
  int64_t nulls;
  auto bitmap = Bitmap(valid, &nulls);
  return MakeArray(ArrayData::Make(boolean(), int64_t(values.size()),
                                   {bitmap, Buffer::FromString(std::move(bits))}, nulls));
}

inline std::shared_ptr<Array> FixedBinary(int32_t width, const std::string& bytes,
                                          const std::vector<bool>& valid) {
  int64_t nulls;
  auto bitmap = Bitmap(valid, &nulls);
  // The row count is derived from the bytes: 30 bytes of width 3 make 10 rows. The width must not
  // be zero, and null rows take up their bytes too.
  return MakeArray(ArrayData::Make(fixed_size_binary(width), int64_t(bytes.size() / size_t(width)),
                                   {bitmap, Buffer::FromString(bytes)}, nulls));
}

// binary or utf8 values; nullopt is null.
inline std::shared_ptr<Array> Strings(const std::shared_ptr<DataType>& type,
                                      const std::vector<std::optional<std::string>>& values) {
  // There is one more offset than there are values, and value i spans offsets i to i + 1. For "a",
  // null, "" the offsets are 0, 1, 1, 1, so null and empty differ only in validity.
  std::vector<int32_t> offsets{0};
  std::string data;
  std::vector<bool> valid;
  for (const auto& v : values) {
    valid.push_back(v.has_value());
    if (v) data += *v;
    // Offsets are 32-bit, so the joined text must stay below 2 GiB.
    offsets.push_back(int32_t(data.size()));
  }
  int64_t nulls;
  auto bitmap = Bitmap(valid, &nulls);
  return MakeArray(ArrayData::Make(
      type, int64_t(values.size()),
      {bitmap, BytesBuffer(offsets.data(), offsets.size() * 4), Buffer::FromString(data)}, nulls));
}

// A list (or map) over `child` with the given offsets; `valid` marks non-null lists.
inline std::shared_ptr<Array> Lists(const std::shared_ptr<DataType>& type,
                                    const std::vector<int32_t>& offsets,
                                    const std::vector<bool>& valid,
                                    const std::shared_ptr<Array>& child) {
  int64_t nulls;
  auto bitmap = Bitmap(valid, &nulls);
  // The closing offset is not a row, so `offsets` needs at least one entry, and `valid` one flag
  // fewer than there are offsets.
  return MakeArray(ArrayData::Make(type, int64_t(offsets.size() - 1),
                                   {bitmap, BytesBuffer(offsets.data(), offsets.size() * 4)},
                                   {child->data()}, nulls));
}

// For types whose only buffer of their own is validity. The length is passed in because it can't
// be taken from the children: a fixed-size list of 2 has 10 rows over 20 child values.
inline std::shared_ptr<Array> Nested(const std::shared_ptr<DataType>& type, int64_t length,
                                     const std::vector<bool>& valid,
                                     const std::vector<std::shared_ptr<Array>>& children) {
  int64_t nulls;
  auto bitmap = Bitmap(valid, &nulls);
  std::vector<std::shared_ptr<ArrayData>> data;
  for (const auto& c : children) data.push_back(c->data());
  return MakeArray(ArrayData::Make(type, length, {bitmap}, data, nulls));
}

// 16- or 32-byte two's complement values from small integers.
inline std::shared_ptr<Array> Decimals(const std::shared_ptr<DataType>& type,
                                       const std::vector<int64_t>& values,
                                       const std::vector<bool>& valid) {
  const size_t width = size_t(type->byte_width());
  std::string bytes;
  for (int64_t v : values) {
    // Filling with the sign first extends the 64-bit value to the full width. On a little-endian
    // host -5 becomes fb followed by ff bytes; a zero fill would make it a large positive number.
    std::string value(width, v < 0 ? '\xff' : '\0');
    std::memcpy(value.data(), &v, 8);
    bytes += value;
  }
  int64_t nulls;
  auto bitmap = Bitmap(valid, &nulls);
  return MakeArray(ArrayData::Make(type, int64_t(values.size()),
                                   {bitmap, Buffer::FromString(bytes)}, nulls));
}

// Ten rows of every type the stream format carries, with nulls, schema and
// field metadata.
inline std::shared_ptr<RecordBatch> AllTypesBatch() {
  // Rows 1, 4 and 8 are null wherever this mask is used.
  const std::vector<bool> some{true, false, true, true, false, true, true, true, false, true};
  const std::vector<bool> all(10, true);
  FieldVector fields;
  ArrayVector columns;
  // The field takes its type from the column, and both lists grow together, so the schema can't
  // drift from the data.
  auto add = [&](std::string name, std::shared_ptr<Array> column, bool nullable = true,
                 std::shared_ptr<const KeyValueMetadata> md = nullptr) {
    fields.push_back(field(std::move(name), column->type(), nullable, std::move(md)));
    columns.push_back(std::move(column));
  };

  // This column has no validity bitmap although all its rows are null, so the count of 10 is given
  // directly.
  add("null", MakeArray(ArrayData::Make(null(), 10, {nullptr}, 10)));
  add("bool", Bools({true, std::nullopt, false, true, true, std::nullopt, false, false, true,
                     true}));
  // Row 1 is null under `some`, so 127 lies in the buffer but is not a visible value. The same
  // holds for the maximum in the other integer columns, except i32, which uses `all`.
  add("i8", Fixed<int8_t>(int8(), {-128, 127, 0, 1, -1, 5, 6, 7, 8, 9}, some));
  add("i16", Fixed<int16_t>(int16(), {-32768, 32767, 0, 1, -1, 5, 6, 7, 8, 9}, some));
  // The field is declared non-nullable, so its mask must be `all`.
  add("i32", Fixed<int32_t>(int32(), {INT32_MIN, INT32_MAX, 0, 1, -1, 5, 6, 7, 8, 9}, all),
      false, key_value_metadata({{"role", "key"}}));
  add("i64", Fixed<int64_t>(int64(), {INT64_MIN, INT64_MAX, 0, 1, -1, 5, 6, 7, 8, 9}, some));
  add("u8", Fixed<uint8_t>(uint8(), {0, 255, 1, 2, 3, 4, 5, 6, 7, 8}, some));
  add("u16", Fixed<uint16_t>(uint16(), {0, 65535, 1, 2, 3, 4, 5, 6, 7, 8}, some));
  add("u32", Fixed<uint32_t>(uint32(), {0, UINT32_MAX, 1, 2, 3, 4, 5, 6, 7, 8}, some));
  add("u64", Fixed<uint64_t>(uint64(), {0, UINT64_MAX, 1, 2, 3, 4, 5, 6, 7, 8}, some));
  // Half floats are passed as raw 16-bit patterns.
  add("f16", Fixed<uint16_t>(float16(), {0x3c00, 0xc000, 0, 0x8000, 0x7c00, 0x7e00, 1, 2, 3, 4},
                             some));
  // Row 3 is a valid NaN, so comparing this column with plain float equality fails even against
  // itself.
  add("f32", Fixed<float>(float32(), {1.5f, -0.0f, 3.25f, __builtin_nanf(""), 1e30f,
                                      __builtin_inff(), 0, 1, 2, 3},
                          some));
  add("f64", Fixed<double>(float64(), {1.5, -0.0, 0.1, __builtin_nan(""), 1e300,
                                       -__builtin_inf(), 0, 1, 2, 3},
                           some));
  add("utf8", Strings(utf8(), {"a", std::nullopt, "", "\xc3\xa9\"\\", "tab\tnl\n", "x",
                               std::nullopt, "longer string value", "z", "\xe2\x82\xac"}),
      true, key_value_metadata({{"a", "1"}, {"b", ""}}));
  // The explicit length keeps the leading zero byte, at which a plain literal would end.
  add("binary", Strings(binary(), {std::string("\0\x01\xff", 3), std::nullopt, "", "abc",
                                   std::nullopt, "x", "y", "z", "w", "v"}));
  add("fsb", FixedBinary(3, std::string("abcdefghijklmnopqrstuvwxyz\x00\x01\x02\xff", 30), some));
  add("date32", Fixed<int32_t>(date32(), {0, -1, 19000, 1, 2, 3, 4, 5, 6, 7}, some));
  add("date64", Fixed<int64_t>(date64(), {0, -86400000, 86400000, 1, 2, 3, 4, 5, 6, 7}, some));
  add("ts_ms_utc", Fixed<int64_t>(timestamp(TimeUnit::MILLI, "UTC"),
                                  {1000, -1, 1700000000000, 0, 1, 2, 3, 4, 5, 6}, some));
  add("ts_us", Fixed<int64_t>(timestamp(TimeUnit::MICRO), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, some));
  add("ts_ns_zone", Fixed<int64_t>(timestamp(TimeUnit::NANO, "Europe/Paris"),
                                   {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, all));
  add("time32_s", Fixed<int32_t>(time32(TimeUnit::SECOND), {0, 1, 86399, 3, 4, 5, 6, 7, 8, 9},
                                 some));
  add("time64_us", Fixed<int64_t>(time64(TimeUnit::MICRO), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, some));
  add("duration_ns", Fixed<int64_t>(duration(TimeUnit::NANO), {0, -1, 2, 3, 4, 5, 6, 7, 8, 9},
                                    some));
  // Values are unscaled: with scale 2, 1234 stands for 12.34. 9999999999 is the largest that fits
  // ten digits.
  add("dec128", Decimals(decimal128(10, 2), {1234, -5, 0, 9999999999, -9999999999, 1, 2, 3, 4, 5},
                         some));
  add("dec256", Decimals(decimal256(40, 5), {-1, 1, 0, INT64_MIN, INT64_MAX, 1, 2, 3, 4, 5}, some));

  // list<float>: [1.5, null], null, [], [2], ... with one value per remaining row.
  auto floats = Fixed<float>(float32(), {1.5f, 0, 2, 3, 4, 5, 6, 7, 8, 9},
                             {true, false, true, true, true, true, true, true, true, true});
  // Row 1 is null and row 2 is empty, though both span no values. Row 9 spans offsets 8 to 10 and
  // so holds two values.
  add("list_f32", Lists(list(float32()), {0, 2, 2, 2, 3, 4, 5, 6, 7, 8, 10},
                        {true, false, true, true, true, true, true, true, true, true}, floats));
  // Four lists: [1], [2, 3], null, [4].
  auto inner = Lists(list(int32()), {0, 1, 3, 3, 4},
                     {true, true, false, true}, Fixed<int32_t>(int32(), {1, 2, 3, 4}));
  // Row 0 is [[1], [2, 3]], row 1 is empty and row 3 is [[4]]. Row 2 is null yet spans one inner
  // list, so readers can't assume that a null list has an empty range.
  add("list_list", Lists(list(field("inner", list(int32()), true)), {0, 2, 2, 3, 4, 4, 4, 4, 4, 4, 4},
                         {true, true, false, true, true, true, true, true, true, true}, inner));
  // Field `a` is non-nullable and has values even in rows where the struct itself is null. In row
  // 1 both the struct and `b` are null.
  auto struct_type = struct_({field("a", int32(), false), field("b", utf8())});
  add("struct",
      Nested(struct_type, 10, some,
             {Fixed<int32_t>(int32(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}),
              Strings(utf8(), {"s0", std::nullopt, "s2", "s3", "s4", "s5", "s6", "s7", "s8",
                               "s9"})}));
  auto map_type = map(utf8(), int64());
  // The entry type is taken from the map type so that the two agree. The entries and keys have no
  // nulls; only the value of k2 is null.
  auto entries = Nested(map_type->field(0)->type(), 4, {},
                        {Strings(utf8(), {"k1", "k2", "k3", "k4"}),
                         Fixed<int64_t>(int64(), {1, 2, 3, 4}, {true, false, true, true})});
  // Row 0 holds k1 and k2, row 2 holds k3. k4 belongs to row 8, which is null, so it is stored but
  // not visible.
  add("map", Lists(map_type, {0, 2, 2, 3, 3, 3, 3, 3, 3, 4, 4}, some, entries));
  // There are no offsets: row i owns child values 2i and 2i + 1, and null rows still use up their
  // two.
  add("fsl_i16", Nested(fixed_size_list(int16(), 2), 10, some,
                        {Fixed<int16_t>(int16(), std::vector<int16_t>(20, 7))}));

  // The repeated key and the empty value must both survive a round trip; storing the pairs in a
  // plain map would lose one "dup".
  auto schema_md = key_value_metadata({{"rivul.version", "1"}, {"empty", ""}, {"dup", "x"},
                                       {"dup", "y"}});
  return RecordBatch::Make(schema(fields, schema_md), 10, columns);
}

// Writes the batches as one stream into a buffer.
inline Result<std::shared_ptr<Buffer>> WriteStream(const std::shared_ptr<Schema>& schema,
                                                   const RecordBatchVector& batches,
                                                   const ipc::IpcWriteOptions& options =
                                                       ipc::IpcWriteOptions::Defaults()) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto sink, io::BufferOutputStream::Create(4096));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto writer, ipc::MakeStreamWriter(sink, schema, options));
  for (const auto& b : batches) RIVUL_COLUMNAR_RETURN_NOT_OK(writer->WriteRecordBatch(*b));
  // Closing comes before Finish so that whatever the writer still emits is in the returned buffer.
  // It also runs when there are no batches.
  RIVUL_COLUMNAR_RETURN_NOT_OK(writer->Close());
  return sink->Finish();
}

// The schema is held apart from the batches, so it is there even for a stream without any.
struct ReadResult {
  std::shared_ptr<Schema> schema;
  RecordBatchVector batches;
};

inline Result<ReadResult> ReadStream(std::shared_ptr<Buffer> stream,
                                     const ipc::IpcReadOptions& options = ipc::IpcReadOptions::Defaults()) {
  ReadResult out;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto reader, ipc::RecordBatchStreamReader::Open(std::make_shared<io::BufferReader>(stream), options));
  out.schema = reader->schema();
  for (;;) {
    std::shared_ptr<RecordBatch> batch;
    RIVUL_COLUMNAR_RETURN_NOT_OK(reader->ReadNext(&batch));
    // The end of the stream is an OK status with a null batch. An error returns earlier and drops
    // the batches read so far.
    if (batch == nullptr) break;
    out.batches.push_back(std::move(batch));
  }
  return out;
}

}  // namespace rivul::columnar::testing
