// Streams checked against independent implementations: apache-arrow (the
// JavaScript implementation) and parquet-wasm (the Rust one), run with node
// on the scripts in tests/interop. Both sides print a stream's schema and
// values in one canonical JSON form; the outputs must match byte for byte.

#include <gtest/gtest.h>

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "columnar/ipc.h"
#include "interop/node_peers.h"
#include "ipc_test_util.h"

namespace rivul::columnar {
namespace {

namespace fs = std::filesystem;

// ------------------------------------------------------------ canonical JSON

void Json(std::string& out, std::string_view s) { interop::JsonString(out, s); }

// Two lowercase digits per byte in memory order, high half first: 0x1f gives "1f".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Sorted by key, as the peers keep metadata in maps.
void Metadata(std::string& out, const KeyValueMetadata* md) {
  // A vector of pairs keeps repeated keys, ordered by value within a key. Null metadata prints as
  // "[]", the same as an empty set.
  std::vector<std::pair<std::string, std::string>> pairs;
  if (md != nullptr)
    for (int64_t i = 0; i < md->size(); ++i) pairs.emplace_back(md->key(i), md->value(i));
  std::sort(pairs.begin(), pairs.end());
  out += '[';
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i) out += ',';
    out += '[';
    Json(out, pairs[i].first);
    out += ',';
    Json(out, pairs[i].second);
    out += ']';
  }
  out += ']';
}

// The name carries a type's own parameters but not its children, which FieldJson prints. The units
// array is indexed by the unit's enum value, so its order must follow that enum.
std::string TypeName(const DataType& t) {
  const char* units[] = {"s", "ms", "us", "ns"};
  switch (t.id()) {
    case Type::NA: return "null";
    case Type::BOOL: return "bool";
    case Type::INT8: return "int8";
    case Type::INT16: return "int16";
    case Type::INT32: return "int32";
    case Type::INT64: return "int64";
    case Type::UINT8: return "uint8";
    case Type::UINT16: return "uint16";
    case Type::UINT32: return "uint32";
    case Type::UINT64: return "uint64";
    case Type::HALF_FLOAT: return "float16";
    case Type::FLOAT: return "float32";
    case Type::DOUBLE: return "float64";
    case Type::STRING: return "utf8";
    case Type::BINARY: return "binary";
    case Type::FIXED_SIZE_BINARY:
      return "fixed_size_binary(" + std::to_string(t.byte_width()) + ")";
    case Type::DATE32: return "date32";
    case Type::DATE64: return "date64";
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const TimestampType&>(t);
      // The comma stays when the timezone is empty, as in "timestamp(ms,)".
      return std::string("timestamp(") + units[ts.unit()] + "," + ts.timezone() + ")";
    }
    case Type::TIME32:
    case Type::TIME64:
      // The bit width tells the two types apart, as in "time32(ms)" and "time64(ns)".
      return std::string("time") + std::to_string(t.bit_width()) + "(" +
             units[static_cast<const TimeUnitType&>(t).unit()] + ")";
    case Type::DURATION:
      return std::string("duration(") + units[static_cast<const TimeUnitType&>(t).unit()] + ")";
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      const auto& d = static_cast<const DecimalType&>(t);
      return "decimal(" + std::to_string(d.precision()) + "," + std::to_string(d.scale()) + "," +
             std::to_string(t.bit_width()) + ")";
    }
    case Type::LIST: return "list";
    case Type::STRUCT: return "struct";
    case Type::MAP:
      return std::string("map(") + (static_cast<const MapType&>(t).keys_sorted() ? "1" : "0") + ")";
    case Type::FIXED_SIZE_LIST:
      return "fixed_size_list(" +
             std::to_string(static_cast<const FixedSizeListType&>(t).list_size()) + ")";
    default: return "unsupported(" + t.ToString() + ")";
  }
}

void FieldJson(std::string& out, const Field& f) {
  out += "{\"name\":";
  Json(out, f.name());
  out += ",\"type\":";
  Json(out, TypeName(*f.type()));
  out += f.nullable() ? ",\"nullable\":true" : ",\"nullable\":false";
  out += ",\"metadata\":";
  Metadata(out, f.metadata().get());
  out += ",\"children\":[";
  // Nested types recurse, so names, nullability and metadata are compared at every depth.
  for (int i = 0; i < f.type()->num_fields(); ++i) {
    if (i) out += ',';
    FieldJson(out, *f.type()->field(i));
  }
  out += "]}";
}

// Value i (logical) of `d`.
void ValueJson(std::string& out, const ArrayData& d, int64_t i) {
  // A slice shares its parent's buffers and differs in offset, so buffers are indexed with at, not
  // i. Row 2 of data with offset 3 is element 5.
  const int64_t at = d.offset + i;
  const bool has_bitmap = d.buffers.size() > 0 && d.buffers[0] != nullptr;
  // The null type has no valid values. With a bitmap the bit at this position decides; without
  // one, the values are null only if the null count equals a non-zero length.
  const bool valid = d.type->id() != Type::NA &&
                     (has_bitmap ? bit_util::GetBit(d.buffers[0]->data(), at)
                                 : d.null_count.load() != d.length || d.length == 0);
  if (!valid) {
    out += "null";
    return;
  }
  const auto& t = *d.type;
  auto raw = [&](int64_t width) { return d.buffers[1]->data() + at * width; };
  // Copies the value into the low bytes of a zeroed word, which needs a little-endian host. A
  // negative value is then sign-extended: the byte 0xFE reads as 254, has its top bit set, and
  // becomes -2 once the upper 56 bits are filled with ones. The width < 8 test keeps the shift
  // below 64, beyond which it would be undefined.
  auto integer = [&](int64_t width, bool is_signed) {
    const uint8_t* p = raw(width);
    uint64_t u = 0;
    std::memcpy(&u, p, size_t(width));
    if (is_signed && width < 8 && (u >> (width * 8 - 1)) & 1) u |= ~uint64_t(0) << (width * 8);
    return is_signed ? std::to_string(int64_t(u)) : std::to_string(u);
  };
  switch (t.id()) {
    case Type::BOOL:
      out += bit_util::GetBit(d.buffers[1]->data(), at) ? "true" : "false";
      return;
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::DATE32:
    case Type::TIME32:
      out += integer(t.byte_width(), true);
      return;
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32:
      out += integer(t.byte_width(), false);
      return;
    case Type::INT64:
    case Type::DATE64:
    case Type::TIMESTAMP:
    case Type::TIME64:
    case Type::DURATION:
      // 64-bit values are printed as strings because a JavaScript number is exact only up to 2^53.
      // The narrower integers above stay plain numbers.
      Json(out, integer(8, true));
      return;
    case Type::UINT64:
      Json(out, integer(8, false));
      return;
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE: {
      const int64_t w = t.byte_width();
      // Floats are compared by bit pattern, which avoids differences in decimal formatting and
      // keeps -0 and NaN bits apart. Reversing the little-endian bytes puts the sign first: 1.0 as
      // float32 prints as "0x3f800000".
      std::string be(reinterpret_cast<const char*>(raw(w)), size_t(w));
      std::reverse(be.begin(), be.end());
      Json(out, "0x" + Hex(reinterpret_cast<const uint8_t*>(be.data()), be.size()));
      return;
    }
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      const int64_t w = t.byte_width();
      const uint8_t* p = raw(w);
      // Two's complement to sign and magnitude in base 10, by long division.
      std::vector<uint8_t> mag(p, p + w);
      const bool negative = mag.back() & 0x80;
      // Negates by inverting each byte and adding 1, lowest byte first. For -5 the lowest byte
      // 0xFB becomes 0x04 + 1 = 5 and each 0xFF above becomes 0. The carry moves on only when an
      // inverted byte is 0xFF. The most negative value also works, as the magnitude is read as
      // unsigned.
      if (negative) {
        int carry = 1;
        for (auto& b : mag) {
          const int v = (uint8_t(~b)) + carry;
          b = uint8_t(v);
          carry = v >> 8;
        }
      }
      std::string digits;
      // Each pass divides the whole number by 10 from the top byte down, and the remainder is the
      // next digit, lowest first. 123 gives 3, 2, 1. The digit is added before the zero test, so a
      // value of 0 still prints "0". At most cur is 9 * 256 + 255 = 2559, so the quotient fits in
      // a byte.
      for (;;) {
        bool zero = true;
        int rem = 0;
        for (size_t k = mag.size(); k-- > 0;) {
          const int cur = rem * 256 + mag[k];
          mag[k] = uint8_t(cur / 10);
          rem = cur % 10;
          zero = zero && mag[k] == 0;
        }
        digits += char('0' + rem);
        if (zero) break;
      }
      // The sign goes on last because the reversal below moves it to the front. The scale is not
      // applied: the digits are the unscaled integer, and the scale appears in the type name.
      if (negative) digits += '-';
      std::reverse(digits.begin(), digits.end());
      Json(out, digits);
      return;
    }
    case Type::FIXED_SIZE_BINARY:
      Json(out, Hex(raw(t.byte_width()), size_t(t.byte_width())));
      return;
    case Type::STRING:
    case Type::BINARY: {
      // Value at spans the bytes from o[0] up to o[1]. Offsets count from the start of the data
      // buffer, also in a slice, so a first offset above 0 is normal.
      const int32_t* o = d.buffers[1]->data_as<int32_t>() + at;
      const uint8_t* data = d.buffers[2]->data();
      if (t.id() == Type::STRING) {
        Json(out, std::string_view(reinterpret_cast<const char*>(data) + o[0], size_t(o[1] - o[0])));
      } else {
        // Binary values need not be valid text, so they are printed as hex.
        Json(out, Hex(data + o[0], size_t(o[1] - o[0])));
      }
      return;
    }
    case Type::LIST:
    case Type::MAP: {
      // A map is stored as a list whose child is a struct of key and value, so each entry prints
      // as [key,value]. The offsets are logical positions in the child; the recursive call adds
      // the child's own offset.
      const int32_t* o = d.buffers[1]->data_as<int32_t>() + at;
      out += '[';
      for (int32_t k = o[0]; k < o[1]; ++k) {
        if (k != o[0]) out += ',';
        ValueJson(out, *d.child_data[0], k);
      }
      out += ']';
      return;
    }
    case Type::FIXED_SIZE_LIST: {
      const int64_t size = static_cast<const FixedSizeListType&>(t).list_size();
      out += '[';
      for (int64_t k = 0; k < size; ++k) {
        if (k) out += ',';
        // There are no offsets here, as each list has the same length: with size 3, list 2 covers
        // child values 6, 7 and 8.
        ValueJson(out, *d.child_data[0], at * size + k);
      }
      out += ']';
      return;
    }
    case Type::STRUCT:
      out += '[';
      for (size_t k = 0; k < d.child_data.size(); ++k) {
        if (k) out += ',';
        // Passes at rather than i, because slicing a struct leaves its children unsliced. With i,
        // a sliced struct would print the wrong rows.
        ValueJson(out, *d.child_data[k], at);
      }
      out += ']';
      return;
    // FAIL returns from the function, which compiles only because ValueJson returns void.
    default: FAIL() << "no canonical form for " << t.ToString();
  }
}

// Prints each column as one run of values across the batches, so two streams that split the same
// rows differently give the same text. Batch boundaries need a check of their own.
std::string Canonical(const Schema& schema, const RecordBatchVector& batches) {
  std::string out = "{\"metadata\":";
  Metadata(out, schema.metadata().get());
  out += ",\"fields\":[";
  for (int i = 0; i < schema.num_fields(); ++i) {
    if (i) out += ',';
    FieldJson(out, *schema.field(i));
  }
  int64_t rows = 0;
  for (const auto& b : batches) rows += b->num_rows();
  out += "],\"rows\":" + std::to_string(rows) + ",\"columns\":[";
  for (int c = 0; c < schema.num_fields(); ++c) {
    if (c) out += ',';
    out += '[';
    // Kept across batches, so a comma also separates the last row of one batch from the first of
    // the next, and an empty batch adds none.
    bool first = true;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        if (!first) out += ',';
        first = false;
        ValueJson(out, *b->column_data(c), i);
      }
    }
    out += ']';
  }
  out += "]}\n";
  return out;
}

// ------------------------------------------------------------------ node

using interop::InteropDir;
using interop::Node;
using interop::NodeRun;

class IpcInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rivul_ipc_interop_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup does not fail the test.
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(IpcInterop, OurStreamsReadInArrowJsAndRust) {
  REQUIRE_INTEROP_PEERS();
  // The peers keep metadata in maps: no repeated keys here.
  auto batch = testing::AllTypesBatch()->ReplaceSchemaMetadata(
      key_value_metadata({{"rivul.version", "1"}, {"empty", ""}, {"note", "é\"\n"}}));
  // Besides the whole batch, the stream holds slices with non-zero offsets, one of them empty.
  // Offsets 3 and 1 start inside a bitmap byte, so the writer must handle bits that are not
  // byte-aligned.
  const RecordBatchVector batches{batch, batch->Slice(3, 5), batch->Slice(7, 0), batch->Slice(1, 1)};
  ASSERT_OK_AND_ASSIGN(auto stream, testing::WriteStream(batch->schema(), batches));
  const fs::path file = dir_ / "ours.arrows";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before node opens it.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(stream->data()),
                                              stream->size());
  // Built from the batches in memory, not by reading the stream back, so a mistake shared by our
  // writer and reader would still show.
  const std::string expected = Canonical(*batch->schema(), batches);
  for (const char* peer : {"arrowjs", "parquet-wasm"}) {
    SCOPED_TRACE(peer);
    const NodeRun run = Node("ipc_dump.mjs", {peer, file.string()}, dir_);
    // A failed script shows its error output here and ends the test before its output is compared.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, expected);
  }
}

TEST_F(IpcInterop, ForeignStreamsReadBackHere) {
  REQUIRE_INTEROP_PEERS();
  for (const char* writer : {"arrowjs", "parquet-wasm"}) {
    SCOPED_TRACE(writer);
    const fs::path file = dir_ / (std::string(writer) + ".arrows");
    const NodeRun write = Node("ipc_write.mjs", {file.string(), writer}, dir_);
    ASSERT_EQ(write.status, 0) << write.err;
    // The dump is made by arrowjs for both writers, so the file from parquet-wasm is also read by
    // an implementation other than its writer.
    const NodeRun dump = Node("ipc_dump.mjs", {"arrowjs", file.string()}, dir_);
    ASSERT_EQ(dump.status, 0) << dump.err;

    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_OK_AND_ASSIGN(auto read, testing::ReadStream(Buffer::FromString(std::move(bytes))));
    // Canonical hides how rows are split into batches, so the count is checked separately.
    EXPECT_EQ(read.batches.size(), 3u);
    // Every type the writer script covers arrived as itself.
    EXPECT_EQ(read.schema->num_fields(), 35) << read.schema->ToString();
    // These three check the parameters of a type through the library's own ToString: unit and
    // timezone, child field, precision and scale.
    EXPECT_EQ(read.schema->GetFieldByName("ts_ms_utc")->type()->ToString(), "timestamp[ms, tz=UTC]");
    EXPECT_EQ(read.schema->GetFieldByName("list_f32")->type()->ToString(), "list<item: float>");
    EXPECT_EQ(read.schema->GetFieldByName("dec128")->type()->ToString(), "decimal128(10, 2)");
    EXPECT_EQ(Canonical(*read.schema, read.batches), dump.out);
  }
}

}  // namespace
}  // namespace rivul::columnar
