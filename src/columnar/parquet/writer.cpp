/*
 * Turns record batches into a Parquet file: rows are buffered until a row group is full, the group
 * is written column by column, and a footer ends the file. WriteRecordBatch checks a batch and
 * slices it into the pending list. When that list is full, each leaf column gets a fresh
 * ColumnChunkWriter, which flattens the arrays into levels and values, tries a dictionary, then
 * cuts and compresses pages. The metadata of finished groups stays in memory until Close writes
 * it. The first error is kept and returned by later writes and by Close.
 */
#include "columnar/parquet/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "columnar/array.h"
#include "columnar/ipc.h"
#include "columnar/parquet/codec.h"
#include "columnar/parquet/encoding.h"
#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"

namespace rivul::columnar::parquet {

// The function-local static is built on the first call, and all callers share that one instance.
std::shared_ptr<WriterProperties> default_writer_properties() {
  static const auto props = WriterProperties::Builder().build();
  return props;
}

std::shared_ptr<ArrowWriterProperties> default_arrow_writer_properties() {
  static const auto props = ArrowWriterProperties::Builder().build();
  return props;
}

namespace {

constexpr const char* kCreatedBy = "rivul version 0.1.0";
// Longer min/max values are left out of the statistics.
constexpr size_t kMaxStatisticsValue = 4096;

// Values not listed map to ZSTD. Both the compressor made in Open and the codec named in each
// chunk's metadata come from here, so the two agree.
CompressionCodec CodecOf(Compression::type c) {
  switch (c) {
    case Compression::UNCOMPRESSED: return CompressionCodec::UNCOMPRESSED;
    case Compression::SNAPPY: return CompressionCodec::SNAPPY;
    case Compression::GZIP: return CompressionCodec::GZIP;
    default: return CompressionCodec::ZSTD;
  }
}

// Low byte first whatever the host's byte order: 258 is written as 02 01 00 00.
void PutU32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

// How min and max compare for a column.
enum class Order { kSigned32, kUnsigned32, kSigned64, kUnsigned64, kFloat, kDouble, kBool, kBytes, kSignedBytes };

// The physical type alone is not enough to compare values. A UINT32 of 4294967295 is stored with
// the bits of an INT32 -1 and would become the minimum if compared signed. Decimals go by their
// storage: integers when they fit INT32 or INT64, otherwise big-endian bytes whose first byte
// carries the sign.
Order OrderOf(const DataType& type, PhysicalType physical) {
  switch (type.id()) {
    case Type::UINT8:
    case Type::UINT16:
    case Type::UINT32: return Order::kUnsigned32;
    case Type::UINT64: return Order::kUnsigned64;
    case Type::FLOAT: return Order::kFloat;
    case Type::DOUBLE: return Order::kDouble;
    case Type::BOOL: return Order::kBool;
    case Type::STRING:
    case Type::BINARY:
    case Type::FIXED_SIZE_BINARY: return Order::kBytes;
    case Type::DECIMAL128:
      return physical == PhysicalType::INT32   ? Order::kSigned32
             : physical == PhysicalType::INT64 ? Order::kSigned64
                                               : Order::kSignedBytes;
    default: return physical == PhysicalType::INT32 ? Order::kSigned32 : Order::kSigned64;
  }
}

// Open addressing over 64-bit keys, for dictionaries of fixed-width values.
class IntDictionary {
 public:
  // Starts with about two slots per expected key, between 1024 and 2^22: 1000 expected keys give
  // 2048 slots. The capacity stays a power of two, because mask_ depends on it. The upper bound
  // limits only the starting size; Insert can still grow the table.
  explicit IntDictionary(int64_t expected) {
    int64_t cap = 1024;
    while (cap < expected * 2 && cap < (int64_t(1) << 22)) cap *= 2;
    Resize(cap);
  }
  // The index of `key`, inserting it when new.
  uint32_t Insert(uint64_t key) {
    // Linear probing from the key's hash slot. The table is at most half full, so the loop ends at
    // the key or at a free slot.
    uint64_t h = Hash(key) & mask_;
    for (;;) {
      const int32_t slot = slots_[h];
      if (slot < 0) {
        // Grows before the table passes half full: with 1024 slots, the 513th distinct key doubles
        // it. The search then starts again, because h was computed with the old mask.
        if (int64_t(values_.size()) * 2 >= int64_t(slots_.size())) {
          Resize(int64_t(slots_.size()) * 2);
          return Insert(key);
        }
        // Indices are handed out in order of first appearance, which is also the order of the
        // values in the dictionary page.
        slots_[h] = int32_t(values_.size());
        values_.push_back(key);
        return uint32_t(values_.size() - 1);
      }
      if (values_[size_t(slot)] == key) return uint32_t(slot);
      h = (h + 1) & mask_;
    }
  }
  const std::vector<uint64_t>& values() const { return values_; }

 private:
  // Only the low bits survive the mask, so the high bits are folded down first. Without that,
  // doubles such as 1.0 and 2.0, whose low bits are all zero, would start at the same slot.
  static uint64_t Hash(uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return k;
  }
  // Rebuilds the slots from values_, which keeps its order, so indices already handed out stay
  // valid. The keys are known to be distinct, so only a free slot is searched for and no keys are
  // compared.
  void Resize(int64_t cap) {
    slots_.assign(size_t(cap), -1);
    mask_ = uint64_t(cap - 1);
    for (size_t i = 0; i < values_.size(); ++i) {
      uint64_t h = Hash(values_[i]) & mask_;
      while (slots_[h] >= 0) h = (h + 1) & mask_;
      slots_[h] = int32_t(i);
    }
  }
  // Position in values_ of the key held by each slot, or -1 for a free slot.
  std::vector<int32_t> slots_;
  std::vector<uint64_t> values_;
  uint64_t mask_ = 0;
};

// One column's rows of a row group, as levels and present leaf values in
// their physical form.
struct ColumnData {
  std::vector<uint32_t> def;  // empty when max_def == 0
  std::vector<uint32_t> rep;  // empty when max_rep == 0
  // Entries count nulls and empty lists as well as values, so this is at least num_values. A flat
  // column has one entry per row, a list column may have many.
  int64_t num_entries = 0;
  // Fixed-width physical values (bool as one byte each) ...
  std::vector<uint8_t> fixed;
  // ... or byte arrays, viewing the arrays' own memory.
  std::vector<std::string_view> binary;
  // Counts present leaf values only. It is also the write position in `fixed`, in units of the
  // value width.
  int64_t num_values = 0;
};

// Writes one leaf column's chunk for one row group. The flattened data grows inside the object and
// is not reset, so an instance serves a single call of Write.
class ColumnChunkWriter {
 public:
  // The column, the properties and the compressor are kept by reference or pointer and must
  // outlive the writer. width_ is the size of one value in data_.fixed: booleans take a whole byte
  // there until EncodePlain packs them, and byte arrays have width 0 because they live in
  // data_.binary.
  ColumnChunkWriter(const LeafColumn& column, std::shared_ptr<DataType> leaf_type,
                    const WriterProperties& props, Compressor* compressor)
      : col_(column),
        leaf_type_(std::move(leaf_type)),
        props_(props),
        compressor_(compressor),
        physical_(*column.element.type),
        width_(physical_ == PhysicalType::BOOLEAN                ? 1
               : physical_ == PhysicalType::INT32 || physical_ == PhysicalType::FLOAT ? 4
               : physical_ == PhysicalType::FIXED_LEN_BYTE_ARRAY ? column.element.type_length.value_or(0)
               : physical_ == PhysicalType::BYTE_ARRAY           ? 0
                                                                 : 8) {}

  // Encodes the column's arrays and writes the chunk at the sink's position.
  Status Write(const std::vector<std::shared_ptr<ArrayData>>& arrays, io::OutputStream* sink,
               ColumnChunk* out);

 private:
  Status Flatten(const ArrayData& top);
  Status Visit(const ArrayData& arr, size_t depth, int64_t begin, int64_t end, uint32_t rep_first,
               uint32_t rep_next, std::vector<int64_t>* leaf_positions, const ArrayData** leaf);
  template <typename EachIndex>
  Status AppendValues(const ArrayData& leaf, int64_t count, EachIndex each);
  void ComputeStatistics(Statistics* stats) const;
  bool BuildDictionary();
  Status WritePage(const std::vector<uint8_t>& body, const PageHeader& header_template,
                   io::OutputStream* sink, ColumnMetaData* meta);
  void EncodePlain(int64_t v0, int64_t v1, std::vector<uint8_t>* out) const;

  const LeafColumn& col_;
  std::shared_ptr<DataType> leaf_type_;
  const WriterProperties& props_;
  Compressor* compressor_;
  PhysicalType physical_;
  int32_t width_;

  ColumnData data_;
  // Dictionary encoding, when it pays: the distinct values and each value's
  // index.
  bool dictionary_ = false;
  // Distinct values in index order. Fixed-width ones are packed back to back, while byte arrays
  // are views into the Arrow buffers, which therefore have to stay alive until the dictionary page
  // is built.
  std::vector<uint8_t> dict_fixed_;
  std::vector<std::string_view> dict_binary_;
  int64_t dict_size_ = 0;
  // Parallel to the present values, not to the entries: nulls have no index.
  std::vector<uint32_t> indices_;

  // Scratch buffers reused from page to page, to keep their capacity.
  std::vector<uint8_t> page_;
  std::vector<uint8_t> compressed_;
  std::string header_;
};

// Walks rows [begin, end) of a nested array down col_.steps, adding one entry for each leaf slot,
// null or empty list. The first entry gets rep_first, later ones rep_next. For a nullable list of
// nullable values with list def 1 and max_def 3, the rows null, [], [7, null] give definition
// levels 0, 1, 3, 2 and repetition levels 0, 0, 0, 1. Only the 7 goes into leaf_positions.
Status ColumnChunkWriter::Visit(const ArrayData& arr, size_t depth, int64_t begin, int64_t end,
                                uint32_t rep_first, uint32_t rep_next,
                                std::vector<int64_t>* leaf_positions, const ArrayData** leaf) {
  const ColumnLevels& lv = col_.levels;
  const uint8_t* validity = arr.buffers.size() > 0 && arr.buffers[0] ? arr.buffers[0]->data() : nullptr;
  // An array can be entirely null without a validity bitmap. Its null count then equals its
  // length, and every slot counts as null.
  const bool all_null = validity == nullptr && arr.null_count.load() == arr.length && arr.length > 0;
  auto is_null = [&](int64_t i) {
    return validity != nullptr ? !bit_util::GetBit(validity, arr.offset + i) : all_null;
  };
  // Levels whose maximum is 0 carry no information, so their vectors stay empty; ComputeStatistics
  // and Write rely on that.
  auto emit = [&](uint32_t d, uint32_t r) {
    if (lv.max_def > 0) data_.def.push_back(d);
    if (lv.max_rep > 0) data_.rep.push_back(r);
    ++data_.num_entries;
  };
  // All steps are taken, so arr is the leaf. Its positions are collected here and the values
  // copied later in one pass by AppendValues.
  if (depth == col_.steps.size()) {
    *leaf = &arr;
    for (int64_t i = begin; i < end; ++i) {
      const uint32_t r = i == begin ? rep_first : rep_next;
      if (is_null(i)) {
        if (!lv.leaf_nullable)
          return Status::Invalid("Column '", col_.path, "' is declared not null but holds a null");
        emit(uint32_t(lv.max_def - 1), r);
      } else {
        emit(uint32_t(lv.max_def), r);
        leaf_positions->push_back(i);
      }
    }
    return Status::OK();
  }
  const LevelStep& step = col_.steps[depth];
  if (step.kind == LevelStep::Kind::kStruct) {
    // A struct's children are not sliced with it.
    const ArrayData& child = *arr.child_data[size_t(step.child)];
    for (int64_t i = begin; i < end; ++i) {
      const uint32_t r = i == begin ? rep_first : rep_next;
      if (is_null(i)) {
        if (!step.nullable)
          return Status::Invalid("Column '", col_.path, "' is declared not null but holds a null struct");
        // One level below the struct's own says that it is null here while its ancestors are
        // present. The child is not visited, since it has no value to contribute.
        emit(uint32_t(step.def - 1), r);
        continue;
      }
      // The slot is visited as a range of one, at arr.offset + i to make up for the unsliced
      // child. A struct adds no repetition, so r is passed on unchanged as both levels.
      RIVUL_COLUMNAR_RETURN_NOT_OK(
          Visit(child, depth + 1, arr.offset + i, arr.offset + i + 1, r, r, leaf_positions, leaf));
    }
    return Status::OK();
  }
  const int32_t* offsets = arr.GetValues<int32_t>(1);
  for (int64_t i = begin; i < end; ++i) {
    const uint32_t r = i == begin ? rep_first : rep_next;
    if (is_null(i)) {
      if (!step.nullable)
        return Status::Invalid("Column '", col_.path, "' is declared not null but holds a null list");
      emit(uint32_t(step.def - 1), r);
    } else if (offsets[i] == offsets[i + 1]) {
      // A present but empty list still needs an entry, or its row would vanish from the column.
      // step.def without an element is what tells it from a null list.
      emit(uint32_t(step.def), r);
    } else {
      // The first element continues the list's own repetition level, and the others repeat at
      // step.rep. With offsets 3 and 5, elements 3 and 4 of the child get r and step.rep.
      RIVUL_COLUMNAR_RETURN_NOT_OK(Visit(*arr.child_data[0], depth + 1, offsets[i], offsets[i + 1], r,
                                         uint32_t(step.rep), leaf_positions, leaf));
    }
  }
  return Status::OK();
}

// Whether a column's Arrow values are byte for byte its Parquet values.
bool SameBytes(const DataType& type) {
  switch (type.id()) {
    case Type::INT32:
    case Type::INT64:
    case Type::UINT32:
    case Type::UINT64:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::DATE32:
    case Type::TIME32:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::FIXED_SIZE_BINARY: return true;
    default: return false;
  }
}

// Narrow integers are stored as INT32.
template <typename T, typename EachIndex>
void WidenTo32(const ArrayData& leaf, EachIndex each, uint8_t* out) {
  const T* v = leaf.GetValues<T>(1);
  each([&](int64_t i) {
    // The conversion to int32_t keeps the value: an int8_t of -1 is sign-extended, while a uint8_t
    // of 255 stays 255.
    const int32_t x = v[i];
    std::memcpy(out, &x, 4);
    out += 4;
  });
}

template <typename EachIndex>
Status ColumnChunkWriter::AppendValues(const ArrayData& leaf, int64_t count, EachIndex each) {
  const int64_t at = data_.num_values;
  data_.num_values += count;
  if (physical_ == PhysicalType::BYTE_ARRAY) {
    const int32_t* offsets = leaf.GetValues<int32_t>(1);
    // When there is no data buffer, the empty literal gives the views a base to start from.
    const char* bytes = leaf.buffers[2] ? reinterpret_cast<const char*>(leaf.buffers[2]->data()) : "";
    data_.binary.reserve(size_t(data_.num_values));
    // Only views are stored, so the Arrow arrays must live until the chunk is written.
    // FlushRowGroup sees to that by clearing `pending` last.
    each([&](int64_t i) { data_.binary.emplace_back(bytes + offsets[i], size_t(offsets[i + 1] - offsets[i])); });
    return Status::OK();
  }
  data_.fixed.resize(size_t(data_.num_values * width_));
  uint8_t* out = data_.fixed.data() + at * width_;
  switch (leaf.type->id()) {
    case Type::BOOL: {
      const uint8_t* bits = leaf.buffers[1]->data();
      // Bits cannot be reached through a typed pointer, so the array's offset is added by hand.
      // Each one becomes a byte of 0 or 1.
      each([&](int64_t i) { *out++ = bit_util::GetBit(bits, leaf.offset + i); });
      return Status::OK();
    }
    case Type::INT8: WidenTo32<int8_t>(leaf, each, out); return Status::OK();
    case Type::INT16: WidenTo32<int16_t>(leaf, each, out); return Status::OK();
    case Type::UINT8: WidenTo32<uint8_t>(leaf, each, out); return Status::OK();
    case Type::UINT16: WidenTo32<uint16_t>(leaf, each, out); return Status::OK();
    case Type::DECIMAL128: {
      const uint8_t* v = leaf.buffers[1]->data() + leaf.offset * 16;
      if (physical_ == PhysicalType::FIXED_LEN_BYTE_ARRAY) {
        // Big-endian two's complement, the value's low `width` bytes.
        each([&](int64_t i) {
          // Arrow's 16 bytes start with the lowest, so they are copied in reverse. With a width of
          // 5, out[0] takes byte 4 and out[4] takes byte 0.
          for (int32_t k = 0; k < width_; ++k) out[k] = v[i * 16 + width_ - 1 - k];
          out += width_;
        });
      } else {
        // The low 4 or 8 of the 16 little-endian bytes are already the INT32 or INT64 value.
        each([&](int64_t i) { std::memcpy(out, v + i * 16, size_t(width_)); out += width_; });
      }
      return Status::OK();
    }
    default: {
      // Same width in Arrow and Parquet: the bytes as they are.
      const uint8_t* v = leaf.buffers[1]->data() + leaf.offset * width_;
      each([&](int64_t i) { std::memcpy(out, v + i * width_, size_t(width_)); out += width_; });
      return Status::OK();
    }
  }
}

// Appends one array's levels and values to data_. Write calls it for one array after another, so
// each branch must add to what is there and not overwrite it.
Status ColumnChunkWriter::Flatten(const ArrayData& top) {
  const ColumnLevels& lv = col_.levels;
  if (!col_.steps.empty()) {
    std::vector<int64_t> positions;
    const ArrayData* leaf = nullptr;
    // Each row starts a new record, so both repetition levels are 0 at the top.
    RIVUL_COLUMNAR_RETURN_NOT_OK(Visit(top, 0, 0, top.length, 0, 0, &positions, &leaf));
    // With every row null or empty, the walk may not have reached a leaf at all. The levels are
    // recorded by then and there are no values to add.
    if (leaf == nullptr || positions.empty()) return Status::OK();
    return AppendValues(*leaf, int64_t(positions.size()), [&](auto&& f) {
      for (int64_t p : positions) f(p);
    });
  }
  // A flat column: one entry per row.
  const int64_t n = top.length;
  const int64_t nulls = top.GetNullCount();
  if (nulls > 0 && !lv.leaf_nullable)
    return Status::Invalid("Column '", col_.path, "' is declared not null but holds ", nulls, " nulls");
  data_.num_entries += n;
  if (lv.max_def == 0 || nulls == 0) {
    // A flat nullable column has a maximum definition level of 1, so 1 means present.
    if (lv.max_def > 0) data_.def.insert(data_.def.end(), size_t(n), 1u);
    if (SameBytes(*top.type)) {
      // The Arrow values are the Parquet values: one copy of the range.
      const size_t at = data_.fixed.size();
      data_.fixed.resize(at + size_t(n * width_));
      // An array without rows may lack a value buffer, so nothing is dereferenced when n is 0.
      if (n > 0) std::memcpy(data_.fixed.data() + at, top.buffers[1]->data() + top.offset * width_, size_t(n * width_));
      data_.num_values += n;
      return Status::OK();
    }
    return AppendValues(top, n, [&](auto&& f) {
      for (int64_t i = 0; i < n; ++i) f(i);
    });
  }
  // Reached only with at least one null. A missing bitmap then means that all values are null, so
  // the levels are 0 and no value is added.
  const uint8_t* validity = top.buffers[0] ? top.buffers[0]->data() : nullptr;
  const size_t first = data_.def.size();
  data_.def.resize(first + size_t(n));
  if (validity == nullptr) {  // every value null
    std::fill(data_.def.begin() + std::ptrdiff_t(first), data_.def.end(), 0u);
    return Status::OK();
  }
  // The validity bit is the definition level itself: 1 for a value, 0 for a null.
  for (int64_t i = 0; i < n; ++i) data_.def[first + size_t(i)] = bit_util::GetBit(validity, top.offset + i);
  return AppendValues(top, n - nulls, [&](auto&& f) {
    for (int64_t i = 0; i < n; ++i)
      if (bit_util::GetBit(validity, top.offset + i)) f(i);
  });
}

// A dictionary pays when values repeat: after the first values, a column
// whose values are mostly distinct is written PLAIN without going on.
constexpr int64_t kDictionaryProbe = 16384;
// Asked once, at value 16384: 8192 distinct values so far let the dictionary go on, 8193 end it.
// Columns with no more values than the probe are bound only by the size limit.
bool GivesUp(int64_t distinct) { return distinct > kDictionaryProbe / 2; }

// Fills indices_ and the distinct values, or returns false when the column should be written
// PLAIN. After false, indices_ may be partly filled, but Write reads it only when dictionary_ is
// set.
bool ColumnChunkWriter::BuildDictionary() {
  const int64_t limit = props_.dictionary_pagesize_limit();
  indices_.resize(size_t(data_.num_values));
  if (physical_ == PhysicalType::BYTE_ARRAY || physical_ == PhysicalType::FIXED_LEN_BYTE_ARRAY) {
    // The keys are views into data_, which does not change while the dictionary is built, so no
    // value is copied for the lookup.
    std::unordered_map<std::string_view, uint32_t> map;
    std::vector<std::string_view> values;
    int64_t bytes = 0;
    for (int64_t i = 0; i < data_.num_values; ++i) {
      const std::string_view v =
          physical_ == PhysicalType::BYTE_ARRAY
              ? data_.binary[size_t(i)]
              : std::string_view(reinterpret_cast<const char*>(data_.fixed.data()) + i * width_, size_t(width_));
      if (i == kDictionaryProbe && GivesUp(int64_t(values.size()))) return false;
      auto [it, inserted] = map.try_emplace(v, uint32_t(values.size()));
      if (inserted) {
        values.push_back(v);
        // Counts what the dictionary page will hold: a byte array also takes a 4-byte length
        // there. The string "abc" counts 7 bytes, a 3-byte fixed value 3.
        bytes += int64_t(v.size()) + (physical_ == PhysicalType::BYTE_ARRAY ? 4 : 0);
        if (bytes > limit) return false;
      }
      indices_[size_t(i)] = it->second;
    }
    dict_size_ = int64_t(values.size());
    if (physical_ == PhysicalType::BYTE_ARRAY) {
      dict_binary_ = std::move(values);
    } else {
      dict_fixed_.clear();
      for (auto v : values) dict_fixed_.insert(dict_fixed_.end(), v.begin(), v.end());
    }
    return true;
  }
  // The limit check below stops the loop soon after limit / width_ distinct values, so a table
  // sized for more would be wasted.
  IntDictionary dict(std::min<int64_t>(data_.num_values, limit / width_ + 1));
  const uint8_t* p = data_.fixed.data();
  for (int64_t i = 0; i < data_.num_values; ++i, p += width_) {
    if (i == kDictionaryProbe && GivesUp(int64_t(dict.values().size()))) return false;
    uint64_t key = 0;
    // Narrow values fill the first bytes of a zeroed key, and the copy back below takes the same
    // bytes. Floating-point values are compared by their bits, so 0.0 and -0.0 get separate
    // entries and equal NaN patterns share one.
    std::memcpy(&key, p, size_t(width_));
    indices_[size_t(i)] = dict.Insert(key);
    if (int64_t(dict.values().size()) * width_ > limit) return false;
  }
  dict_size_ = int64_t(dict.values().size());
  dict_fixed_.resize(size_t(dict_size_ * width_));
  for (int64_t i = 0; i < dict_size_; ++i)
    std::memcpy(dict_fixed_.data() + i * width_, &dict.values()[size_t(i)], size_t(width_));
  return true;
}

// Appends the present values [v0, v1) in PLAIN encoding. These are value positions, which differ
// from entry positions as soon as the column has nulls or empty lists.
void ColumnChunkWriter::EncodePlain(int64_t v0, int64_t v1, std::vector<uint8_t>* out) const {
  if (physical_ == PhysicalType::BYTE_ARRAY) {
    // The size is summed up first, so the output grows once and is then filled through a pointer.
    // Each value is its 4-byte length and its bytes: "ab" takes 6.
    size_t bytes = 0;
    for (int64_t i = v0; i < v1; ++i) bytes += 4 + data_.binary[size_t(i)].size();
    size_t at = out->size();
    out->resize(at + bytes);
    uint8_t* p = out->data() + at;
    for (int64_t i = v0; i < v1; ++i) {
      const auto v = data_.binary[size_t(i)];
      const uint32_t len = uint32_t(v.size());
      std::memcpy(p, &len, 4);
      std::memcpy(p + 4, v.data(), v.size());
      p += 4 + v.size();
    }
  } else if (physical_ == PhysicalType::BOOLEAN) {
    const size_t at = out->size();
    // Eight booleans to a byte, rounded up: 10 values take 2 bytes. The new bytes start as zero,
    // so only true values need a bit set, counted from the page's first value.
    out->resize(at + size_t((v1 - v0 + 7) / 8), 0);
    for (int64_t i = v0; i < v1; ++i)
      if (data_.fixed[size_t(i)]) bit_util::SetBit(out->data() + at, i - v0);
  } else {
    out->insert(out->end(), data_.fixed.begin() + std::ptrdiff_t(v0 * width_),
                data_.fixed.begin() + std::ptrdiff_t(v1 * width_));
  }
}

template <typename T>
bool MinMax(const uint8_t* p, int64_t n, std::string* min, std::string* max) {
  // The start values of lo and hi do not take part in the comparison: `any` makes the first usable
  // value set both. An all-positive column would otherwise report a minimum of 0.
  T lo{}, hi{};
  bool any = false;
  for (int64_t i = 0; i < n; ++i) {
    T v;
    // Copied out because the byte buffer is not typed as T.
    std::memcpy(&v, p + i * int64_t(sizeof(T)), sizeof(T));
    if constexpr (std::is_floating_point_v<T>) {
      // NaN has no place in an order and would spoil the comparisons. A column of nothing but NaN
      // returns false and gets no bounds.
      if (std::isnan(v)) continue;
    }
    if (!any || v < lo) lo = v;
    if (!any || v > hi) hi = v;
    any = true;
  }
  if (!any) return false;
  if constexpr (std::is_floating_point_v<T>) {
    // Zero compares equal to its negative: widen the bounds to both.
    if (lo == T(0)) lo = -T(0);
    if (hi == T(0)) hi = T(0);
  }
  min->assign(reinterpret_cast<const char*>(&lo), sizeof(T));
  max->assign(reinterpret_cast<const char*>(&hi), sizeof(T));
  return true;
}

// Works on the whole chunk's flattened data, so pages and dictionary do not matter here. Null
// counts come from the levels, bounds from the present values.
void ColumnChunkWriter::ComputeStatistics(Statistics* stats) const {
  int64_t nulls = 0;
  // Any entry below the maximum level counts, so a null or empty list above the leaf adds one just
  // as a null leaf does. Without definition levels the count is 0.
  for (uint32_t d : data_.def) nulls += d < uint32_t(col_.levels.max_def);
  stats->null_count = nulls;
  if (data_.num_values == 0) return;
  std::string lo, hi;
  const Order order = OrderOf(*leaf_type_, physical_);
  const uint8_t* p = data_.fixed.data();
  const int64_t n = data_.num_values;
  bool have = false;
  switch (order) {
    case Order::kSigned32: have = MinMax<int32_t>(p, n, &lo, &hi); break;
    case Order::kUnsigned32: have = MinMax<uint32_t>(p, n, &lo, &hi); break;
    case Order::kSigned64: have = MinMax<int64_t>(p, n, &lo, &hi); break;
    case Order::kUnsigned64: have = MinMax<uint64_t>(p, n, &lo, &hi); break;
    case Order::kFloat: have = MinMax<float>(p, n, &lo, &hi); break;
    case Order::kDouble: have = MinMax<double>(p, n, &lo, &hi); break;
    case Order::kBool: have = MinMax<uint8_t>(p, n, &lo, &hi); break;
    case Order::kBytes:
    case Order::kSignedBytes: {
      auto value = [&](int64_t i) {
        return physical_ == PhysicalType::BYTE_ARRAY
                   ? data_.binary[size_t(i)]
                   : std::string_view(reinterpret_cast<const char*>(p) + i * width_, size_t(width_));
      };
      // Unsigned byte order; a signed big-endian value compares its first
      // byte signed.
      auto less = [&](std::string_view a, std::string_view b) {
        // For decimals the sign sits in the first byte: FF.. is negative and must sort below 01...
        // When the first bytes are equal the signs are too, and unsigned order on the rest is
        // right for values of one width.
        if (order == Order::kSignedBytes && !a.empty() && !b.empty() && a[0] != b[0])
          return int8_t(a[0]) < int8_t(b[0]);
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
          return uint8_t(x) < uint8_t(y);
        });
      };
      // There is at least one value, as the empty case returned above. The bounds stay views
      // during the scan and are copied once at the end.
      std::string_view mn = value(0), mx = value(0);
      for (int64_t i = 1; i < n; ++i) {
        const auto v = value(i);
        if (less(v, mn)) mn = v;
        if (less(mx, v)) mx = v;
      }
      // Both bounds are kept or neither: one value over the limit drops the pair. Nothing is
      // shortened, so a stored bound is a value of the column.
      have = mn.size() <= kMaxStatisticsValue && mx.size() <= kMaxStatisticsValue;
      lo = mn;
      hi = mx;
      break;
    }
  }
  if (have) {
    stats->min_value = std::move(lo);
    stats->max_value = std::move(hi);
  }
}

// Compresses a page body as a whole, levels included, and writes it behind its header. The
// template supplies the type and encodings, and the sizes are filled in here.
Status ColumnChunkWriter::WritePage(const std::vector<uint8_t>& body, const PageHeader& tmpl,
                                    io::OutputStream* sink, ColumnMetaData* meta) {
  // The page header stores both sizes as 32-bit signed integers. The compressed size is checked on
  // its own, since data that does not compress can come out larger.
  if (body.size() > size_t(INT32_MAX)) return Status::CapacityError("Parquet page over 2 GiB");
  RIVUL_COLUMNAR_RETURN_NOT_OK(compressor_->Compress(body.data(), int64_t(body.size()), &compressed_));
  if (compressed_.size() > size_t(INT32_MAX)) return Status::CapacityError("Parquet page over 2 GiB");
  PageHeader h = tmpl;
  h.uncompressed_page_size = int32_t(body.size());
  h.compressed_page_size = int32_t(compressed_.size());
  header_.clear();
  // The header holds the compressed size, so it can be encoded only after compression, although it
  // goes to the sink first.
  EncodePageHeader(h, &header_);
  RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(header_.data(), int64_t(header_.size())));
  RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(compressed_.data(), int64_t(compressed_.size())));
  // Both totals include the header: with 20 bytes of header, a body of 1000 compressed to 400 adds
  // 1020 and 420.
  meta->total_uncompressed_size += int64_t(header_.size() + body.size());
  meta->total_compressed_size += int64_t(header_.size() + compressed_.size());
  return Status::OK();
}

// Flattens all arrays first, because the dictionary, the page cuts and the statistics need the
// column as a whole. The dictionary page, if there is one, precedes the data pages.
Status ColumnChunkWriter::Write(const std::vector<std::shared_ptr<ArrayData>>& arrays,
                                io::OutputStream* sink, ColumnChunk* out) {
  for (const auto& a : arrays) RIVUL_COLUMNAR_RETURN_NOT_OK(Flatten(*a));
  const ColumnLevels& lv = col_.levels;

  ColumnMetaData meta;
  meta.type = physical_;
  meta.codec = CodecOf(props_.compression());
  meta.num_values = data_.num_entries;
  meta.path_in_schema = col_.path_in_schema;
  // Taken before anything is written, so it is also the offset of the dictionary page when there
  // is one.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t chunk_start, sink->Tell());

  // The order of the tests matters: BuildDictionary runs only if the rest holds, and num_values >
  // 0 ensures at least one dictionary entry for the width below. Booleans already take a single
  // bit, so they are left out.
  dictionary_ = props_.dictionary_enabled() && physical_ != PhysicalType::BOOLEAN &&
                data_.num_values > 0 && BuildDictionary();
  // Bits for the largest index: 5 entries have a largest index of 4 and need 3 bits. A dictionary
  // of one value needs none, but the width is kept at 1 or more.
  const int index_width = dictionary_ ? std::max(1, BitWidth(uint64_t(dict_size_ - 1))) : 0;
  if (dictionary_) {
    page_.clear();
    if (physical_ == PhysicalType::BYTE_ARRAY) {
      for (auto v : dict_binary_) {
        PutU32(&page_, uint32_t(v.size()));
        page_.insert(page_.end(), v.begin(), v.end());
      }
    } else {
      page_ = dict_fixed_;
    }
    PageHeader h;
    h.type = PageType::DICTIONARY_PAGE;
    h.dictionary_page_header = DictionaryPageHeader{int32_t(dict_size_), Encoding::PLAIN};
    meta.dictionary_page_offset = chunk_start;
    RIVUL_COLUMNAR_RETURN_NOT_OK(WritePage(page_, h, sink, &meta));
  }
  // Asked again after the dictionary page, so that it points at the first data page.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(meta.data_page_offset, sink->Tell());

  // Bytes each value takes, to cut pages near the target size.
  const double value_bytes =
      dictionary_ ? index_width / 8.0
      : physical_ == PhysicalType::BYTE_ARRAY
          ? 4.0 + (data_.num_values > 0 ? [&] {
              // The average over all strings of the chunk stands for each of them, so pages with
              // unusually long strings can come out larger than the target.
              double total = 0;
              for (auto v : data_.binary) total += double(v.size());
              return total / double(data_.num_values);
            }() : 0.0)
          : physical_ == PhysicalType::BOOLEAN ? 0.125 : double(width_);
  // A rough guess of two bits per level, as run-length coding shrinks them by an amount not known
  // yet. It affects only where pages are cut.
  const double level_bytes = (lv.max_def > 0 ? 0.25 : 0.0) + (lv.max_rep > 0 ? 0.25 : 0.0);
  const int64_t target = props_.data_pagesize();

  PageHeader data_header;
  data_header.type = PageType::DATA_PAGE;
  data_header.data_page_header =
      DataPageHeader{0, dictionary_ ? Encoding::RLE_DICTIONARY : Encoding::PLAIN, Encoding::RLE, Encoding::RLE};
  // Entries and values advance separately: e0 and e1 index the levels, v0 and v1 the values or
  // dictionary indices, which skip nulls and empty lists.
  int64_t e0 = 0, v0 = 0;
  const int def_width = BitWidth(uint64_t(lv.max_def));
  const int rep_width = BitWidth(uint64_t(lv.max_rep));
  std::vector<uint8_t> levels;
  while (e0 < data_.num_entries) {
    // Entries up to the target size, ending where a record ends.
    int64_t e1 = e0, v1 = v0;
    // Estimated size before compression. An INT32 column without levels adds 4 per entry, so a
    // target of 1000 closes the page after 250 entries.
    double bytes = 0;
    while (e1 < data_.num_entries) {
      // Only an entry at the maximum definition level has a leaf value behind it.
      const bool present = lv.max_def == 0 || data_.def[size_t(e1)] == uint32_t(lv.max_def);
      bytes += level_bytes + (present ? value_bytes : 0);
      v1 += present;
      ++e1;
      // e1 already names the next entry, and repetition level 0 there means that a new record
      // starts. A long list therefore stays in one page, even far over the target. The test
      // against num_entries comes first to keep the lookup in range.
      if (bytes >= double(target) &&
          (lv.max_rep == 0 || e1 == data_.num_entries || data_.rep[size_t(e1)] == 0))
        break;
    }
    page_.clear();
    // A data page holds repetition levels, definition levels and values, in that order. Each kind
    // of level is encoded into `levels` first, because its byte length has to stand in front of
    // it.
    if (lv.max_rep > 0) {
      levels.clear();
      EncodeRleBitPacked(data_.rep.data() + e0, e1 - e0, rep_width, &levels);
      PutU32(&page_, uint32_t(levels.size()));
      page_.insert(page_.end(), levels.begin(), levels.end());
    }
    if (lv.max_def > 0) {
      levels.clear();
      EncodeRleBitPacked(data_.def.data() + e0, e1 - e0, def_width, &levels);
      PutU32(&page_, uint32_t(levels.size()));
      page_.insert(page_.end(), levels.begin(), levels.end());
    }
    if (dictionary_) {
      // Dictionary indices start with one byte for their bit width and, unlike the levels, have no
      // length in front.
      page_.push_back(uint8_t(index_width));
      EncodeRleBitPacked(indices_.data() + v0, v1 - v0, index_width, &page_);
    } else {
      EncodePlain(v0, v1, &page_);
    }
    if (e1 - e0 > INT32_MAX) return Status::CapacityError("Parquet page of more than 2^31 values");
    // Counts entries, nulls included, since this is how many levels a reader has to decode.
    data_header.data_page_header->num_values = int32_t(e1 - e0);
    RIVUL_COLUMNAR_RETURN_NOT_OK(WritePage(page_, data_header, sink, &meta));
    e0 = e1;
    v0 = v1;
  }
  if (dictionary_) {
    meta.encodings = {Encoding::PLAIN, Encoding::RLE, Encoding::RLE_DICTIONARY};
  } else {
    meta.encodings = {Encoding::PLAIN, Encoding::RLE};
  }
  if (props_.statistics_enabled()) {
    meta.statistics.emplace();
    ComputeStatistics(&*meta.statistics);
  }
  out->file_offset = chunk_start;
  out->meta_data = std::move(meta);
  return Status::OK();
}

}  // namespace

}  // namespace rivul::columnar::parquet

namespace rivul::columnar::parquet::arrow {

// The state behind FileWriter. `elements` and `leaves` are fixed once Open has filled them; the
// pending batches and counters change with each write.
struct FileWriter::Impl {
  std::shared_ptr<Schema> schema;
  MemoryPool* pool;
  std::shared_ptr<io::OutputStream> sink;
  std::shared_ptr<WriterProperties> props;
  std::shared_ptr<ArrowWriterProperties> arrow_props;
  std::vector<SchemaElement> elements;
  std::vector<LeafColumn> leaves;
  std::unique_ptr<Compressor> compressor;

  // Batches or slices not yet written, at most one row group's worth. They keep the Arrow buffers
  // alive that the chunk writers view.
  std::vector<std::shared_ptr<RecordBatch>> pending;
  int64_t pending_rows = 0;
  std::vector<RowGroup> row_groups;
  int64_t total_rows = 0;
  // The first failure. Once set, WriteRecordBatch and Close return it and write nothing more.
  Status failed;
  bool closed = false;

  // Writes the pending rows as one row group, one chunk after another in leaf order, the order in
  // which the schema lists them.
  Status FlushRowGroup() {
    // No group is written without rows, so a file that got none has an empty list of row groups.
    if (pending_rows == 0) return Status::OK();
    RowGroup rg;
    rg.num_rows = pending_rows;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t start, sink->Tell());
    rg.file_offset = start;
    for (const LeafColumn& leaf : leaves) {
      std::vector<std::shared_ptr<ArrayData>> arrays;
      // leaf.field is the top-level column, so the leaves of one struct all start from the same
      // arrays and find their own way down by their steps.
      for (const auto& b : pending) arrays.push_back(b->column_data(leaf.field));
      ColumnChunkWriter writer(leaf, leaf.leaf_type, *props, compressor.get());
      ColumnChunk chunk;
      RIVUL_COLUMNAR_RETURN_NOT_OK(writer.Write(arrays, sink.get(), &chunk));
      rg.total_byte_size += chunk.meta_data->total_uncompressed_size;
      rg.total_compressed_size = rg.total_compressed_size.value_or(0) + chunk.meta_data->total_compressed_size;
      rg.columns.push_back(std::move(chunk));
    }
    // The ordinal is a 16-bit field, so it is capped at 32767 instead of wrapping to a negative
    // number.
    rg.ordinal = int16_t(std::min<size_t>(row_groups.size(), INT16_MAX));
    total_rows += pending_rows;
    row_groups.push_back(std::move(rg));
    pending.clear();
    pending_rows = 0;
    return Status::OK();
  }

  // Checks the whole batch before buffering any of it, then cuts it at row group limits. Rows may
  // stay pending after the call, so a write error can surface in a later one.
  Status Append(const RecordBatch& batch) {
    if (!batch.schema()->Equals(*schema, false))
      return Status::Invalid("RecordBatch schema does not match the writer's: got\n",
                             batch.schema()->ToString(), "\nexpected\n", schema->ToString());
    if (batch.num_columns() != schema->num_fields())
      return Status::Invalid("RecordBatch has ", batch.num_columns(), " columns, the schema ",
                             schema->num_fields(), " fields");
    for (int c = 0; c < batch.num_columns(); ++c) {
      const auto& column = batch.column(c);
      if (column == nullptr || !column->type()->Equals(*schema->field(c)->type()) ||
          column->length() != batch.num_rows())
        return Status::Invalid("Column '", schema->field(c)->name(),
                               "' does not match its field's type or the batch length");
      // Visit and AppendValues follow offsets and buffers without checks of their own, so a
      // malformed column has to be turned away here.
      RIVUL_COLUMNAR_RETURN_NOT_OK(column->Validate());
    }
    const int64_t max_rows = props->max_row_group_length();
    // The caller keeps its batch, so the pending list holds a new RecordBatch made from the same
    // columns.
    auto shared = std::make_shared<RecordBatch>(batch.schema(), batch.num_rows(), batch.columns());
    for (int64_t offset = 0; offset < batch.num_rows();) {
      // Takes what still fits in the group. With a limit of 100 and 30 rows pending, a batch of
      // 250 is cut into 70, 100 and 80: two groups are flushed and 80 rows stay pending.
      const int64_t take = std::min(batch.num_rows() - offset, max_rows - pending_rows);
      pending.push_back(offset == 0 && take == batch.num_rows() ? shared : shared->Slice(offset, take));
      pending_rows += take;
      offset += take;
      if (pending_rows >= max_rows) RIVUL_COLUMNAR_RETURN_NOT_OK(FlushRowGroup());
    }
    return Status::OK();
  }

  // Flushes the last, possibly short group and writes the footer. It moves row_groups away, so it
  // can run only once; Close guards it with `closed`.
  Status Finish() {
    RIVUL_COLUMNAR_RETURN_NOT_OK(FlushRowGroup());
    FileMetaData md;
    md.version = 2;
    md.schema = elements;
    md.num_rows = total_rows;
    md.row_groups = std::move(row_groups);
    // An ARROW:schema entry in the caller's metadata is dropped, so the file has at most the one
    // written below, which describes this schema.
    if (schema->metadata() != nullptr)
      for (int64_t i = 0; i < schema->metadata()->size(); ++i)
        if (schema->metadata()->key(i) != "ARROW:schema")
          md.key_value_metadata.push_back({schema->metadata()->key(i), schema->metadata()->value(i)});
    if (arrow_props->store_schema()) {
      // The serialized schema is binary, so it is stored as Base64 text in the key-value metadata.
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto message, ipc::SerializeSchema(*schema, pool));
      md.key_value_metadata.push_back({"ARROW:schema", Base64Encode(message->view())});
    }
    md.created_by = kCreatedBy;
    // Parquet ties the meaning of min and max values to a declared column order, so it is set
    // along with the statistics, for as many columns as there are leaves.
    if (props->statistics_enabled()) md.column_orders = int32_t(leaves.size());
    const std::string footer = EncodeFileMetaData(md);
    RIVUL_COLUMNAR_RETURN_NOT_OK(sink->Write(footer.data(), int64_t(footer.size())));
    // A reader starts at the end of the file: the last 4 bytes are the magic, and the 4 before
    // them give the footer's length, from which it finds the footer's start.
    uint8_t tail[8];
    const uint32_t len = uint32_t(footer.size());
    std::memcpy(tail, &len, 4);
    std::memcpy(tail + 4, kMagic, 4);
    return sink->Write(tail, 8);
  }
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because the unique_ptr needs the complete Impl to delete it. Destruction does not
// finish the file; the caller has to call Close for that.
FileWriter::~FileWriter() = default;

// Null properties or a null pool fall back to the defaults, but a null sink is an error.
Result<std::unique_ptr<FileWriter>> FileWriter::Open(const Schema& schema, MemoryPool* pool,
                                                     std::shared_ptr<io::OutputStream> sink,
                                                     std::shared_ptr<WriterProperties> properties,
                                                     std::shared_ptr<ArrowWriterProperties> arrow_properties) {
  if (sink == nullptr) return Status::Invalid("Parquet writer needs an output stream");
  auto impl = std::make_unique<Impl>();
  impl->schema = std::make_shared<Schema>(schema.fields(), schema.metadata());
  impl->pool = pool != nullptr ? pool : default_memory_pool();
  impl->sink = std::move(sink);
  impl->props = properties != nullptr ? std::move(properties) : default_writer_properties();
  impl->arrow_props = arrow_properties != nullptr ? std::move(arrow_properties) : default_arrow_writer_properties();
  // The schema and the codec are settled before the first write, so an unsupported one leaves the
  // sink untouched.
  RIVUL_COLUMNAR_RETURN_NOT_OK(MakeParquetSchema(schema, &impl->elements, &impl->leaves));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(impl->compressor, Compressor::Make(CodecOf(impl->props->compression()),
                                                                    impl->props->compression_level()));
  // The leading magic. Offsets in the metadata come from the sink's own position, so these 4 bytes
  // are counted in them.
  RIVUL_COLUMNAR_RETURN_NOT_OK(impl->sink->Write(kMagic, 4));
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

// Any error, even a batch whose schema does not match, is kept in `failed` and ends the writer:
// later batches are refused with the same status.
Status FileWriter::WriteRecordBatch(const RecordBatch& batch) {
  Impl& w = *impl_;
  if (!w.failed.ok()) return w.failed;
  if (w.closed) return Status::Invalid("Parquet writer is closed");
  w.failed = w.Append(batch);
  return w.failed;
}

// Writes the footer once; a second call after success does nothing and returns OK. The sink itself
// is not closed here.
Status FileWriter::Close() {
  Impl& w = *impl_;
  if (!w.failed.ok()) return w.failed;
  if (w.closed) return Status::OK();
  w.failed = w.Finish();
  // Set even when Finish failed, but the kept error is tested first, so a repeated Close returns
  // that error again.
  w.closed = true;
  return w.failed;
}

const std::shared_ptr<Schema>& FileWriter::schema() const { return impl_->schema; }

}  // namespace rivul::columnar::parquet::arrow
