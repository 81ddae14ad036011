#include "columnar/parquet/reader.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "columnar/array.h"
#include "columnar/decimal.h"
#include "columnar/ipc.h"
#include "columnar/parquet/column_reader.h"
#include "columnar/parquet/format.h"
#include "columnar/parquet/schema.h"

namespace rivul::columnar::parquet {
namespace {

// How a leaf's physical values become the Arrow values.
enum class Convert {
  kCopy,
  kBool,
  kBinary,
  kInt32To8,
  kInt32To16,
  kDecimalInt32,
  kDecimalInt64,
  kDecimalBigEndian,
  kDecimalBinary,
};

Result<Convert> ConverterFor(const SchemaElement& leaf, const DataType& type) {
  const Type::type id = type.id();
  switch (*leaf.type) {
    case PhysicalType::BOOLEAN:
      if (id == Type::BOOL) return Convert::kBool;
      break;
    case PhysicalType::BYTE_ARRAY:
      if (id == Type::STRING || id == Type::BINARY) return Convert::kBinary;
      if (id == Type::DECIMAL128) return Convert::kDecimalBinary;
      break;
    case PhysicalType::FIXED_LEN_BYTE_ARRAY:
      if (id == Type::DECIMAL128) return Convert::kDecimalBigEndian;
      if ((id == Type::FIXED_SIZE_BINARY || id == Type::HALF_FLOAT) &&
          type.byte_width() == leaf.type_length.value_or(-1))
        return Convert::kCopy;
      break;
    case PhysicalType::INT32:
      if (id == Type::INT8 || id == Type::UINT8) return Convert::kInt32To8;
      if (id == Type::INT16 || id == Type::UINT16) return Convert::kInt32To16;
      if (id == Type::INT32 || id == Type::UINT32 || id == Type::DATE32 || id == Type::TIME32) return Convert::kCopy;
      if (id == Type::DECIMAL128) return Convert::kDecimalInt32;
      break;
    case PhysicalType::INT64:
      if (id == Type::INT64 || id == Type::UINT64 || id == Type::TIMESTAMP || id == Type::TIME64 ||
          id == Type::DURATION)
        return Convert::kCopy;
      if (id == Type::DECIMAL128) return Convert::kDecimalInt64;
      break;
    case PhysicalType::FLOAT:
      if (id == Type::FLOAT) return Convert::kCopy;
      break;
    case PhysicalType::DOUBLE:
      if (id == Type::DOUBLE) return Convert::kCopy;
      break;
    default: break;
  }
  return Status::NotImplemented("Column '", leaf.name, "' cannot be read as ", type.ToString());
}

// The stored Arrow type where it describes the same values, else the
// Parquet schema's own.
std::shared_ptr<DataType> Merge(const std::shared_ptr<DataType>& stored, const std::shared_ptr<DataType>& inferred) {
  if (stored->id() == Type::LIST && inferred->id() == Type::LIST) {
    const auto& s = static_cast<const ListType&>(*stored).value_field();
    const auto& i = static_cast<const ListType&>(*inferred).value_field();
    return list(field(s->name(), Merge(s->type(), i->type()), i->nullable(), s->metadata()));
  }
  if (stored->Equals(*inferred)) return stored;
  if (stored->id() == Type::TIMESTAMP && inferred->id() == Type::TIMESTAMP &&
      static_cast<const TimestampType&>(*stored).unit() == static_cast<const TimestampType&>(*inferred).unit())
    return stored;
  if (stored->id() == Type::DURATION && inferred->id() == Type::INT64) return stored;
  return inferred;
}

std::shared_ptr<DataType> LeafType(std::shared_ptr<DataType> type) {
  while (type->id() == Type::LIST) type = static_cast<const ListType&>(*type).value_type();
  return type;
}

Status AppendBit(PoolBytes* bits, int64_t* length, bool value) {
  if ((*length & 7) == 0) {
    const uint8_t byte = value ? 1 : 0;
    RIVUL_COLUMNAR_RETURN_NOT_OK(bits->Append(&byte, 1));
  } else if (value) {
    bits->data()[*length >> 3] |= uint8_t(1u << (*length & 7));
  }
  ++*length;
  return Status::OK();
}

// 16-byte little-endian from big-endian two's complement of any width.
Status BigEndianToDecimal(const uint8_t* p, int64_t n, uint8_t* out) {
  if (n == 0) {
    std::memset(out, 0, 16);
    return Status::OK();
  }
  const uint8_t fill = (p[0] & 0x80) ? 0xFF : 0x00;
  if (n > 16) {
    for (int64_t i = 0; i < n - 16; ++i)
      if (p[i] != fill) return Status::Invalid("Decimal value does not fit 128 bits");
    if (((p[n - 16] & 0x80) ? 0xFF : 0x00) != fill) return Status::Invalid("Decimal value does not fit 128 bits");
    p += n - 16;
    n = 16;
  }
  std::memset(out, fill, 16);
  for (int64_t i = 0; i < n; ++i) out[i] = p[n - 1 - i];
  return Status::OK();
}

struct FieldPlan {
  int index = 0;
  std::shared_ptr<Field> field;  // as read
  const FileField* file = nullptr;
  std::vector<std::shared_ptr<DataType>> list_types;  // outermost first
  std::shared_ptr<DataType> leaf_type;
  Convert convert = Convert::kCopy;
};

// Builds one field's arrays, batch by batch, from its leaf column.
class ColumnAssembler {
 public:
  ColumnAssembler(const FieldPlan& plan, std::unique_ptr<LeafReader> leaf, MemoryPool* pool)
      : plan_(plan),
        lv_(plan.file->column.levels),
        leaf_(std::move(leaf)),
        pool_(pool),
        leaf_validity_(pool),
        fixed_(pool),
        binary_(pool) {
    for (size_t k = 0; k < lv_.list_present_def.size(); ++k) lists_.emplace_back(pool);
  }

  // Up to max_records records as one array; *records gets their count.
  Status Read(int64_t max_records, std::shared_ptr<ArrayData>* out, int64_t* records) {
    int64_t count = 0;
    for (;;) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool more, leaf_->EnsurePage());
      if (!more) break;
      const int64_t avail = leaf_->page_left();
      if (lv_.max_rep == 0) {
        const int64_t take = std::min(avail, max_records - count);
        if (take == 0) break;
        RIVUL_COLUMNAR_RETURN_NOT_OK(Process(take));
        count += take;
        if (count == max_records) break;
        continue;
      }
      const int16_t* rep = leaf_->rep();
      int64_t take = 0;
      bool full = false;
      for (; take < avail; ++take) {
        if (rep[take] == 0) {
          if (count == max_records) {
            full = true;
            break;
          }
          ++count;
        }
      }
      if (take > 0) RIVUL_COLUMNAR_RETURN_NOT_OK(Process(take));
      if (full) break;
    }
    *records = count;
    return Finish(count, out);
  }

  // Whether entries are left after the row group's rows.
  Result<bool> HasMore() { return leaf_->EnsurePage(); }
  const std::string& path() const { return plan_.file->column.path; }

 private:
  struct ListLevel {
    explicit ListLevel(MemoryPool* pool) : offsets(pool), validity(pool) {}
    PoolBytes offsets;  // int32, one per slot (its start)
    PoolBytes validity;
    int64_t length = 0;
    int64_t nulls = 0;
  };

  Status ReserveValues(int64_t values) {
    if (values == 0 || leaf_->physical() == PhysicalType::BYTE_ARRAY) return Status::OK();
    return fixed_.Resize(fixed_.size() + values * leaf_->width());
  }

  Status Process(int64_t entries) {
    const int64_t values_before = present_;
    const int64_t fixed_before = fixed_.size();
    if (lists_.empty()) {
      if (lv_.max_def == 0) {
        present_ += entries;
        slots_ += entries;
      } else {
        const int16_t* def = leaf_->def();
        const int16_t max = lv_.max_def;
        int64_t valid = 0;
        for (int64_t i = 0; i < entries; ++i) valid += def[i] == max;
        if (valid == entries && nulls_ == 0) {
          // No null so far: the bitmap is made at the first one.
          slots_ += entries;
        } else {
          RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeLeafBitmap());
          for (int64_t i = 0; i < entries; ++i)
            RIVUL_COLUMNAR_RETURN_NOT_OK(AppendBit(&leaf_validity_, &slots_, def[i] == max));
        }
        present_ += valid;
        nulls_ += entries - valid;
      }
    } else {
      RIVUL_COLUMNAR_RETURN_NOT_OK(ProcessLists(entries));
    }
    const int64_t values = present_ - values_before;
    RIVUL_COLUMNAR_RETURN_NOT_OK(ReserveValues(values));
    return leaf_->Consume(entries, values, fixed_.data() + fixed_before, &binary_);
  }

  // The leaf bitmap with every slot so far valid, when it is not there yet.
  Status MaterializeLeafBitmap() {
    if (nulls_ > 0 || leaf_validity_.size() > 0 || slots_ == 0) return Status::OK();
    RIVUL_COLUMNAR_RETURN_NOT_OK(leaf_validity_.Resize(bit_util::BytesForBits(slots_)));
    std::memset(leaf_validity_.data(), 0xFF, size_t(leaf_validity_.size()));
    if (slots_ & 7) leaf_validity_.data()[slots_ >> 3] = uint8_t((1u << (slots_ & 7)) - 1);
    return Status::OK();
  }

  Status ProcessLists(int64_t entries) {
    const int16_t* def = leaf_->def();
    const int16_t* rep = leaf_->rep();
    const size_t depth = lists_.size();
    for (int64_t i = 0; i < entries; ++i) {
      const int16_t d = lv_.max_def > 0 ? def[i] : 0;
      const int r = rep[i];
      if (r > open_)
        return Status::Invalid("Column '", path(), "': repetition level ", r, " continues a list that is not open");
      size_t level = size_t(r);
      bool leaf = true;
      for (; level < depth; ++level) {
        ListLevel& ll = lists_[level];
        const int64_t child = level + 1 < depth ? lists_[level + 1].length : slots_;
        if (child > INT32_MAX) return Status::CapacityError("List of more than 2^31 values in a batch");
        const int32_t start = int32_t(child);
        RIVUL_COLUMNAR_RETURN_NOT_OK(ll.offsets.Append(&start, 4));
        const bool present = d >= lv_.list_present_def[level];
        RIVUL_COLUMNAR_RETURN_NOT_OK(AppendBit(&ll.validity, &ll.length, present));
        ll.nulls += !present;
        if (!present || d < lv_.list_element_def[level]) {
          open_ = int(level);
          leaf = false;
          break;
        }
      }
      if (!leaf) continue;
      open_ = int(depth);
      const bool valid = d == lv_.max_def;
      if (!valid && !(lv_.leaf_nullable && d == lv_.max_def - 1))
        return Status::Invalid("Column '", path(), "': definition level ", d, " is not valid at the leaf");
      if (!valid) RIVUL_COLUMNAR_RETURN_NOT_OK(MaterializeLeafBitmap());
      if (!valid || nulls_ > 0) {
        RIVUL_COLUMNAR_RETURN_NOT_OK(AppendBit(&leaf_validity_, &slots_, valid));
      } else {
        ++slots_;
      }
      present_ += valid;
      nulls_ += !valid;
    }
    return Status::OK();
  }

  // The leaf values, one per slot, in the Arrow layout.
  Result<std::shared_ptr<ArrayData>> FinishLeaf() {
    std::shared_ptr<Buffer> validity;
    if (nulls_ > 0) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(validity, leaf_validity_.Finish());
    }
    leaf_validity_.Clear();
    const auto& type = plan_.leaf_type;
    const int64_t n = slots_;
    const bool dense = nulls_ == 0;
    const uint8_t* bits = validity ? validity->data() : nullptr;
    std::vector<std::shared_ptr<Buffer>> buffers{validity};
    switch (plan_.convert) {
      case Convert::kBinary:
      case Convert::kDecimalBinary: {
        const int32_t* lengths = binary_.length_data();
        if (plan_.convert == Convert::kDecimalBinary) {
          PoolBytes out(pool_);
          RIVUL_COLUMNAR_RETURN_NOT_OK(out.Resize(n * 16));
          std::memset(out.data(), 0, size_t(n * 16));
          const uint8_t* data = binary_.data.data();
          int64_t v = 0, pos = 0;
          for (int64_t i = 0; i < n; ++i) {
            if (bits != nullptr && !bit_util::GetBit(bits, i)) continue;
            RIVUL_COLUMNAR_RETURN_NOT_OK(BigEndianToDecimal(data + pos, lengths[v], out.data() + i * 16));
            pos += lengths[v++];
          }
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, out.Finish());
          buffers.push_back(values);
          binary_.data.Clear();
          break;
        }
        if (binary_.data.size() > INT32_MAX)
          return Status::CapacityError("Column '", path(), "': more than 2 GiB of byte arrays in one batch");
        PoolBytes offsets(pool_);
        RIVUL_COLUMNAR_RETURN_NOT_OK(offsets.Resize((n + 1) * 4));
        auto* o = reinterpret_cast<int32_t*>(offsets.data());
        int32_t at = 0;
        int64_t v = 0;
        o[0] = 0;
        for (int64_t i = 0; i < n; ++i) {
          if (bits == nullptr || bit_util::GetBit(bits, i)) at += lengths[v++];
          o[i + 1] = at;
        }
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets_buffer, offsets.Finish());
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, binary_.data.Finish());
        buffers.push_back(offsets_buffer);
        buffers.push_back(data);
        break;
      }
      case Convert::kBool: {
        PoolBytes out(pool_);
        RIVUL_COLUMNAR_RETURN_NOT_OK(out.Resize(bit_util::BytesForBits(n)));
        std::memset(out.data(), 0, size_t(out.size()));
        const uint8_t* src = fixed_.data();
        for (int64_t i = 0, v = 0; i < n; ++i) {
          if (bits != nullptr && !bit_util::GetBit(bits, i)) continue;
          if (src[v++]) bit_util::SetBit(out.data(), i);
        }
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, out.Finish());
        buffers.push_back(values);
        break;
      }
      default: {
        const int32_t in_width = leaf_->width();
        const int32_t out_width = type->byte_width();
        if (plan_.convert == Convert::kCopy && dense) {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, fixed_.Finish());
          buffers.push_back(values);
          break;
        }
        PoolBytes out(pool_);
        RIVUL_COLUMNAR_RETURN_NOT_OK(out.Resize(n * out_width));
        if (!dense) std::memset(out.data(), 0, size_t(n * out_width));
        const uint8_t* src = fixed_.data();
        uint8_t* dst = out.data();
        for (int64_t i = 0, v = 0; i < n; ++i) {
          if (bits != nullptr && !bit_util::GetBit(bits, i)) continue;
          const uint8_t* in = src + v++ * in_width;
          uint8_t* o = dst + i * out_width;
          switch (plan_.convert) {
            case Convert::kCopy: std::memcpy(o, in, size_t(out_width)); break;
            case Convert::kInt32To8: *o = *in; break;
            case Convert::kInt32To16: std::memcpy(o, in, 2); break;
            case Convert::kDecimalInt32:
            case Convert::kDecimalInt64: {
              int64_t x;
              if (in_width == 4) {
                int32_t y;
                std::memcpy(&y, in, 4);
                x = y;
              } else {
                std::memcpy(&x, in, 8);
              }
              const int64_t high = x < 0 ? -1 : 0;
              std::memcpy(o, &x, 8);
              std::memcpy(o + 8, &high, 8);
              break;
            }
            case Convert::kDecimalBigEndian:
              RIVUL_COLUMNAR_RETURN_NOT_OK(BigEndianToDecimal(in, in_width, o));
              break;
            default: break;
          }
        }
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, out.Finish());
        buffers.push_back(values);
        break;
      }
    }
    fixed_.Clear();
    binary_.lengths.Clear();
    binary_.count = 0;
    auto data = ArrayData::Make(type, n, std::move(buffers), nulls_);
    if (type->id() == Type::STRING) RIVUL_COLUMNAR_RETURN_NOT_OK(ValidateArrayDataFull(*data).WithPrefix("Column '", path(), "': "));
    if (type->id() == Type::DECIMAL128) RIVUL_COLUMNAR_RETURN_NOT_OK(ValidateArrayDataFull(*data).WithPrefix("Column '", path(), "': "));
    return data;
  }

  Status Finish(int64_t records, std::shared_ptr<ArrayData>* out) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, FinishLeaf());
    for (size_t k = lists_.size(); k-- > 0;) {
      ListLevel& ll = lists_[k];
      const int32_t end = int32_t(child->length);
      RIVUL_COLUMNAR_RETURN_NOT_OK(ll.offsets.Append(&end, 4));
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto offsets, ll.offsets.Finish());
      std::shared_ptr<Buffer> validity;
      if (ll.nulls > 0) {
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(validity, ll.validity.Finish());
      }
      ll.validity.Clear();
      child = ArrayData::Make(plan_.list_types[k], ll.length, {validity, offsets}, {child}, ll.nulls);
      ll.length = ll.nulls = 0;
    }
    if (child->length != records) return Status::UnknownError("Parquet reader lost count of its records");
    slots_ = present_ = nulls_ = 0;
    open_ = 0;
    *out = std::move(child);
    return Status::OK();
  }

  const FieldPlan& plan_;
  const ColumnLevels& lv_;
  std::unique_ptr<LeafReader> leaf_;
  MemoryPool* pool_;
  std::vector<ListLevel> lists_;
  PoolBytes leaf_validity_;
  int64_t slots_ = 0;
  int64_t nulls_ = 0;
  int64_t present_ = 0;
  PoolBytes fixed_;
  BinaryValues binary_;
  int open_ = 0;  // list levels open after the last entry
};

}  // namespace

}  // namespace rivul::columnar::parquet

namespace rivul::columnar::parquet::arrow {

struct FileReader::Impl {
  std::shared_ptr<io::RandomAccessFile> file;
  MemoryPool* pool = nullptr;
  int64_t data_end = 0;  // where the footer starts
  FileMetaData md;
  std::vector<FileField> fields;
  int num_leaves = 0;
  std::shared_ptr<Schema> schema;
  std::vector<FieldPlan> plans;  // per field; unreadable ones without a converter
  std::vector<std::string> unreadable;
  int64_t batch_size = kDefaultBatchSize;

  Status Open();
  Status CheckRowGroups();
  Status BuildSchema();
  // The byte range of a column chunk.
  static void ChunkRange(const ColumnMetaData& m, int64_t* start, int64_t* length) {
    *start = m.data_page_offset;
    if (m.dictionary_page_offset && *m.dictionary_page_offset > 0 && *m.dictionary_page_offset < *start)
      *start = *m.dictionary_page_offset;
    *length = m.total_compressed_size;
  }
};

Status FileReader::Impl::Open() {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t size, file->GetSize());
  if (size < 12) return Status::Invalid("Parquet file of ", size, " bytes is too short");
  uint8_t head[4], tail[8];
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t h, file->ReadAt(0, 4, head));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t t, file->ReadAt(size - 8, 8, tail));
  if (h != 4 || t != 8) return Status::IOError("Parquet file could not be read whole");
  if (std::memcmp(tail + 4, "PARE", 4) == 0)
    return Status::NotImplemented("Parquet files with an encrypted footer are not supported");
  if (std::memcmp(head, kMagic, 4) != 0 || std::memcmp(tail + 4, kMagic, 4) != 0)
    return Status::Invalid("Not a Parquet file: the magic bytes are missing");
  uint32_t footer_len;
  std::memcpy(&footer_len, tail, 4);
  if (int64_t(footer_len) > size - 12)
    return Status::Invalid("Parquet footer of ", footer_len, " bytes is longer than the file of ", size, " bytes");
  data_end = size - 8 - footer_len;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto footer, file->ReadAt(data_end, footer_len));
  if (footer->size() != int64_t(footer_len)) return Status::IOError("Parquet footer could not be read whole");
  RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeFileMetaData(footer->data(), footer->size(), &md)
                                   .WithPrefix("Corrupt Parquet footer: "));
  if (md.encrypted) return Status::NotImplemented("Encrypted Parquet files are not supported");
  RIVUL_COLUMNAR_RETURN_NOT_OK(ReadParquetSchema(md.schema, &fields, &num_leaves));
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckRowGroups());
  return BuildSchema();
}

Status FileReader::Impl::CheckRowGroups() {
  for (size_t g = 0; g < md.row_groups.size(); ++g) {
    const RowGroup& rg = md.row_groups[g];
    if (rg.num_rows < 0) return Status::Invalid("Row group ", g, " has a negative row count");
    if (int(rg.columns.size()) != num_leaves)
      return Status::Invalid("Row group ", g, " has ", rg.columns.size(), " column chunks for ", num_leaves,
                             " columns");
    for (const FileField& f : fields) {
      if (!f.unreadable.empty()) continue;
      const ColumnChunk& c = rg.columns[size_t(f.first_leaf)];
      if (c.encrypted) return Status::NotImplemented("Encrypted Parquet columns are not supported");
      if (c.file_path) return Status::NotImplemented("Column chunks in other files are not supported");
      if (!c.meta_data) return Status::Invalid("Row group ", g, ": column '", f.column.path, "' has no metadata");
      const ColumnMetaData& m = *c.meta_data;
      if (m.type != *f.column.element.type)
        return Status::Invalid("Row group ", g, ": column '", f.column.path, "' has physical type ", int(m.type),
                               " where the schema says ", int(*f.column.element.type));
      int64_t start, length;
      ChunkRange(m, &start, &length);
      if (start < 4 || length < 0 || start > data_end || length > data_end - start)
        return Status::Invalid("Row group ", g, ": column '", f.column.path, "' claims bytes [", start, ", ",
                               start, " + ", length, ") outside the file's data");
    }
  }
  return Status::OK();
}

Status FileReader::Impl::BuildSchema() {
  std::shared_ptr<Schema> stored;
  int stored_at = -1;
  for (size_t i = 0; i < md.key_value_metadata.size(); ++i) {
    const KeyValue& kv = md.key_value_metadata[i];
    if (kv.key != "ARROW:schema" || !kv.value) continue;
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const std::string bytes, Base64Decode(*kv.value));
    io::BufferReader in(bytes);
    auto decoded = ipc::ReadSchema(&in);
    if (!decoded.ok())
      return Status::Invalid("The file's ARROW:schema cannot be decoded: ", decoded.status().message());
    stored = *decoded;
    stored_at = int(i);
    break;
  }
  if (stored != nullptr && stored->num_fields() != int(fields.size()))
    return Status::Invalid("The file's ARROW:schema has ", stored->num_fields(), " fields, its Parquet schema ",
                           fields.size());
  FieldVector out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const FileField& f = fields[i];
    std::shared_ptr<Field> result = f.field;
    if (stored != nullptr) {
      const auto& s = stored->field(int(i));
      result = field(f.field->name(), Merge(s->type(), f.field->type()), f.field->nullable(), s->metadata());
    }
    FieldPlan plan;
    plan.index = int(i);
    plan.field = result;
    plan.file = &f;
    if (f.unreadable.empty()) {
      for (auto t = result->type(); t->id() == Type::LIST; t = static_cast<const ListType&>(*t).value_type())
        plan.list_types.push_back(t);
      plan.leaf_type = LeafType(result->type());
      auto convert = ConverterFor(f.column.element, *plan.leaf_type);
      if (!convert.ok()) return convert.status();
      plan.convert = *convert;
    }
    plans.push_back(std::move(plan));
    out.push_back(result);
  }
  // Schema metadata: the stored schema's, then the file's other pairs.
  auto metadata = std::make_shared<KeyValueMetadata>();
  if (stored != nullptr && stored->metadata() != nullptr) *metadata = *stored->metadata();
  for (size_t i = 0; i < md.key_value_metadata.size(); ++i) {
    const KeyValue& kv = md.key_value_metadata[i];
    if (int(i) == stored_at || kv.key == "ARROW:schema" || metadata->Contains(kv.key)) continue;
    metadata->Append(kv.key, kv.value.value_or(""));
  }
  schema = std::make_shared<Schema>(std::move(out), metadata->size() > 0 ? metadata : nullptr);
  return Status::OK();
}

namespace {

class ParquetBatchReader final : public RecordBatchReader {
 public:
  ParquetBatchReader(std::shared_ptr<FileReader::Impl> impl, std::vector<int> row_groups, std::vector<int> columns)
      : impl_(std::move(impl)), row_groups_(std::move(row_groups)), columns_(std::move(columns)) {
    FieldVector fields;
    for (int c : columns_) fields.push_back(impl_->plans[size_t(c)].field);
    schema_ = std::make_shared<Schema>(std::move(fields), impl_->schema->metadata());
    batch_size_ = impl_->batch_size;
  }

  std::shared_ptr<Schema> schema() const override { return schema_; }

  Status ReadNext(std::shared_ptr<RecordBatch>* batch) override {
    if (!failed_.ok()) return failed_;
    failed_ = Next(batch);
    if (!failed_.ok()) batch->reset();
    return failed_;
  }

 private:
  Status StartRowGroup(int g) {
    const RowGroup& rg = impl_->md.row_groups[size_t(g)];
    current_ = g;
    rows_left_ = rg.num_rows;
    assemblers_.clear();
    for (int c : columns_) {
      const FieldPlan& plan = impl_->plans[size_t(c)];
      const ColumnMetaData& m = *rg.columns[size_t(plan.file->first_leaf)].meta_data;
      int64_t start, length;
      FileReader::Impl::ChunkRange(m, &start, &length);
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto bytes, impl_->file->ReadAt(start, length));
      if (bytes->size() != length)
        return Status::IOError("Column '", plan.file->column.path, "': the file ends inside its column chunk");
      assemblers_.push_back(std::make_unique<ColumnAssembler>(
          plan, std::make_unique<LeafReader>(plan.file->column, m, std::move(bytes), impl_->pool), impl_->pool));
    }
    return Status::OK();
  }

  Status FinishRowGroup() {
    for (auto& a : assemblers_) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const bool more, a->HasMore());
      if (more)
        return Status::Invalid("Row group ", current_, ": column '", a->path(), "' holds more than its ",
                               impl_->md.row_groups[size_t(current_)].num_rows, " rows");
    }
    assemblers_.clear();
    current_ = -1;
    return Status::OK();
  }

  Status Next(std::shared_ptr<RecordBatch>* batch) {
    while (rows_left_ == 0) {
      if (current_ >= 0) RIVUL_COLUMNAR_RETURN_NOT_OK(FinishRowGroup());
      if (next_ == row_groups_.size()) {
        batch->reset();
        return Status::OK();
      }
      RIVUL_COLUMNAR_RETURN_NOT_OK(StartRowGroup(row_groups_[next_++]));
    }
    const int64_t n = std::min(batch_size_, rows_left_);
    std::vector<std::shared_ptr<ArrayData>> arrays;
    for (auto& a : assemblers_) {
      std::shared_ptr<ArrayData> data;
      int64_t got = 0;
      RIVUL_COLUMNAR_RETURN_NOT_OK(a->Read(n, &data, &got));
      if (got != n)
        return Status::Invalid("Row group ", current_, ": column '", a->path(), "' ends before its ",
                               impl_->md.row_groups[size_t(current_)].num_rows, " rows");
      arrays.push_back(std::move(data));
    }
    rows_left_ -= n;
    *batch = RecordBatch::Make(schema_, n, arrays);
    return Status::OK();
  }

  std::shared_ptr<FileReader::Impl> impl_;
  std::vector<int> row_groups_;
  std::vector<int> columns_;
  std::shared_ptr<Schema> schema_;
  int64_t batch_size_;
  size_t next_ = 0;
  int current_ = -1;
  int64_t rows_left_ = 0;
  std::vector<std::unique_ptr<ColumnAssembler>> assemblers_;
  Status failed_;
};

}  // namespace

FileReader::FileReader(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

Status FileReader::GetSchema(std::shared_ptr<Schema>* out) const {
  *out = impl_->schema;
  return Status::OK();
}

int FileReader::num_row_groups() const { return int(impl_->md.row_groups.size()); }

int64_t FileReader::num_rows() const {
  int64_t n = 0;
  for (const auto& rg : impl_->md.row_groups) n += rg.num_rows;
  return n;
}

int64_t FileReader::batch_size() const { return impl_->batch_size; }
void FileReader::set_batch_size(int64_t rows) { impl_->batch_size = std::max<int64_t>(1, rows); }

Result<std::unique_ptr<RecordBatchReader>> FileReader::GetRecordBatchReader(const std::vector<int>& row_groups) {
  std::vector<int> all(impl_->fields.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = int(i);
  return GetRecordBatchReader(row_groups, all);
}

Result<std::unique_ptr<RecordBatchReader>> FileReader::GetRecordBatchReader(const std::vector<int>& row_groups,
                                                                            const std::vector<int>& column_indices) {
  for (int g : row_groups)
    if (g < 0 || g >= num_row_groups())
      return Status::Invalid("Row group index ", g, " is out of range: the file has ", num_row_groups());
  std::set<int> seen;
  for (int c : column_indices) {
    if (c < 0 || c >= int(impl_->fields.size()))
      return Status::Invalid("Column index ", c, " is out of range: the file has ", impl_->fields.size(), " columns");
    if (!seen.insert(c).second) return Status::Invalid("Column index ", c, " is given twice");
    const FileField& f = impl_->fields[size_t(c)];
    if (!f.unreadable.empty()) return Status::NotImplemented(f.unreadable);
  }
  return std::unique_ptr<RecordBatchReader>(new ParquetBatchReader(impl_, row_groups, column_indices));
}

Result<std::unique_ptr<FileReader>> OpenFile(std::shared_ptr<io::RandomAccessFile> file, MemoryPool* pool) {
  if (file == nullptr) return Status::Invalid("OpenFile needs a file");
  auto impl = std::make_shared<FileReader::Impl>();
  impl->file = std::move(file);
  impl->pool = pool != nullptr ? pool : default_memory_pool();
  RIVUL_COLUMNAR_RETURN_NOT_OK(impl->Open());
  return std::unique_ptr<FileReader>(new FileReader(std::move(impl)));
}

}  // namespace rivul::columnar::parquet::arrow
