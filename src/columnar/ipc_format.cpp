/*
 * Translates between schemas or record batch descriptions and the flatbuffer metadata of IPC
 * messages; bodies and message framing are not touched. Encoding works bottom-up with one builder:
 * strings, child fields and type tables come first, then the table that refers to them, and
 * FinishMessage wraps the header and appends the bytes to the output. Decoding starts at
 * DecodeMessage, which walks the tables top-down through a single Reader that checks offsets,
 * vectors and tables against the input before they are used. Unsupported types fail the message,
 * except in a partial read, where they travel upward as null types and null fields.
 */
#include "columnar/ipc_format.h"

#include <flatbuffers/flatbuffers.h>

#include <algorithm>
#include <bit>
#include <cstring>

// The tables below follow the published description of the columnar IPC
// metadata: field k of a table lives at vtable slot 4 + 2k, unions take two
// slots (type, then value).

namespace rivul::columnar::ipc::internal {

// Field nodes and buffer entries are copied byte for byte between memory and message, and the
// schema is declared little-endian, so a build for a big-endian host has to fail here.
static_assert(std::endian::native == std::endian::little,
              "the IPC code writes and reads host-order little-endian data");

namespace {

namespace fb = ::flatbuffers;

// Field 0 gives 4 and field 3 gives 10; the first four bytes of a vtable hold its own size and the
// table's size.
constexpr fb::voffset_t Slot(int field_id) { return fb::voffset_t(4 + 2 * field_id); }

// Message
constexpr auto kMessageVersion = Slot(0);
constexpr auto kMessageHeaderType = Slot(1);
constexpr auto kMessageHeader = Slot(2);
constexpr auto kMessageBodyLength = Slot(3);
// Schema
constexpr auto kSchemaEndianness = Slot(0);
constexpr auto kSchemaFields = Slot(1);
constexpr auto kSchemaMetadata = Slot(2);
// Field
constexpr auto kFieldName = Slot(0);
constexpr auto kFieldNullable = Slot(1);
constexpr auto kFieldTypeType = Slot(2);
constexpr auto kFieldType = Slot(3);
constexpr auto kFieldDictionary = Slot(4);
constexpr auto kFieldChildren = Slot(5);
constexpr auto kFieldMetadata = Slot(6);
// KeyValue
constexpr auto kKey = Slot(0);
constexpr auto kValue = Slot(1);
// RecordBatch
constexpr auto kBatchLength = Slot(0);
constexpr auto kBatchNodes = Slot(1);
constexpr auto kBatchBuffers = Slot(2);
constexpr auto kBatchCompression = Slot(3);
// Type tables: the first (and second, third) field of each.
constexpr auto kType0 = Slot(0);
// What a slot means depends on the type: kType1 holds the signedness for Int, the zone for
// Timestamp, the bit width for Time and the scale for Decimal.
constexpr auto kType1 = Slot(1);
constexpr auto kType2 = Slot(2);

// Values of the Type union.
enum class FbType : uint8_t {
  kNone = 0,
  kNull = 1,
  kInt = 2,
  kFloatingPoint = 3,
  kBinary = 4,
  kUtf8 = 5,
  kBool = 6,
  kDecimal = 7,
  kDate = 8,
  kTime = 9,
  kTimestamp = 10,
  kInterval = 11,
  kList = 12,
  kStruct = 13,
  kUnion = 14,
  kFixedSizeBinary = 15,
  kFixedSizeList = 16,
  kMap = 17,
  kDuration = 18,
  kLargeBinary = 19,
  kLargeUtf8 = 20,
  kLargeList = 21,
  kRunEndEncoded = 22,
  kBinaryView = 23,
  kUtf8View = 24,
  kListView = 25,
  kLargeListView = 26,
};

constexpr int16_t kPrecisionHalf = 0, kPrecisionSingle = 1, kPrecisionDouble = 2;
constexpr int16_t kDateDay = 0, kDateMillisecond = 1;
constexpr int16_t kEndianLittle = 0;

// Both structs are 16 bytes aligned to 8 on the wire, as in memory here.
struct alignas(8) WireFieldNode {
  int64_t length;
  int64_t null_count;
};
struct alignas(8) WireBuffer {
  int64_t offset;
  int64_t length;
};
static_assert(sizeof(WireFieldNode) == 16 && sizeof(WireBuffer) == 16);

// ------------------------------------------------------------------ encoding

bool Writable(const DataType& type) {
  // A type is writable when its own id is listed and all its children are writable too, so a list
  // of structs with one dictionary column is refused as a whole. An id added here also needs a
  // case in EncodeType.
  switch (type.id()) {
    case Type::NA:
    case Type::BOOL:
    case Type::UINT8:
    case Type::INT8:
    case Type::UINT16:
    case Type::INT16:
    case Type::UINT32:
    case Type::INT32:
    case Type::UINT64:
    case Type::INT64:
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::STRING:
    case Type::BINARY:
    case Type::FIXED_SIZE_BINARY:
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIMESTAMP:
    case Type::TIME32:
    case Type::TIME64:
    case Type::DURATION:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
    case Type::LIST:
    case Type::STRUCT:
    case Type::MAP:
    case Type::FIXED_SIZE_LIST:
      for (const auto& child : type.fields())
        if (!Writable(*child->type())) return false;
      return true;
    default:
      return false;
  }
}

// Returns a null offset for missing or empty metadata, and the callers then leave the slot out;
// such metadata therefore reads back as null, not as an empty map.
fb::Offset<fb::Vector<fb::Offset<fb::Table>>> EncodeMetadata(fb::FlatBufferBuilder& b,
                                                            const KeyValueMetadata* metadata) {
  if (metadata == nullptr || metadata->size() == 0) return 0;
  std::vector<fb::Offset<fb::Table>> pairs;
  pairs.reserve(size_t(metadata->size()));
  for (int64_t i = 0; i < metadata->size(); ++i) {
    // The builder cannot nest objects: both strings must be complete before StartTable opens the
    // pair's table.
    const auto key = b.CreateString(metadata->key(i));
    const auto value = b.CreateString(metadata->value(i));
    const auto start = b.StartTable();
    b.AddOffset(kKey, key);
    b.AddOffset(kValue, value);
    pairs.push_back(fb::Offset<fb::Table>(b.EndTable(start)));
  }
  return b.CreateVector(pairs);
}

// The type's union tag and table (built before the field that refers to it).
std::pair<FbType, fb::Offset<void>> EncodeType(fb::FlatBufferBuilder& b, const DataType& type) {
  FbType tag = FbType::kNone;
  // Strings must be built before the table that refers to them.
  fb::Offset<fb::String> zone = 0;
  // An empty zone is not written at all; DecodeType reads the absent slot back as an empty string,
  // so the two forms agree.
  if (type.id() == Type::TIMESTAMP) {
    const auto& tz = static_cast<const TimestampType&>(type).timezone();
    if (!tz.empty()) zone = b.CreateString(tz);
  }
  // Types without parameters still get an empty table, because DecodeType refuses a field whose
  // type table is missing.
  const auto start = b.StartTable();
  switch (type.id()) {
    case Type::NA: tag = FbType::kNull; break;
    case Type::BOOL: tag = FbType::kBool; break;
    case Type::UINT8:
    case Type::INT8:
    case Type::UINT16:
    case Type::INT16:
    case Type::UINT32:
    case Type::INT32:
    case Type::UINT64:
    case Type::INT64:
      tag = FbType::kInt;
      // The third argument is the default for the slot. The builder would normally drop a value
      // equal to it, but EncodeSchemaMessage forces defaults, so the parameters are stored
      // regardless.
      b.AddElement<int32_t>(kType0, type.bit_width(), 0);
      b.AddElement<uint8_t>(kType1, is_signed_integer(type.id()), 0);
      break;
    case Type::HALF_FLOAT:
    case Type::FLOAT:
    case Type::DOUBLE:
      tag = FbType::kFloatingPoint;
      b.AddElement<int16_t>(kType0,
                            type.id() == Type::HALF_FLOAT ? kPrecisionHalf
                            : type.id() == Type::FLOAT    ? kPrecisionSingle
                                                          : kPrecisionDouble,
                            0);
      break;
    case Type::STRING: tag = FbType::kUtf8; break;
    case Type::BINARY: tag = FbType::kBinary; break;
    case Type::FIXED_SIZE_BINARY:
      tag = FbType::kFixedSizeBinary;
      b.AddElement<int32_t>(kType0, type.byte_width(), 0);
      break;
    case Type::DATE32:
    case Type::DATE64:
      tag = FbType::kDate;
      b.AddElement<int16_t>(kType0, type.id() == Type::DATE32 ? kDateDay : kDateMillisecond,
                            kDateMillisecond);
      break;
    case Type::TIMESTAMP:
      tag = FbType::kTimestamp;
      b.AddElement<int16_t>(kType0, static_cast<const TimestampType&>(type).unit(), 0);
      if (!zone.IsNull()) b.AddOffset(kType1, zone);
      break;
    case Type::TIME32:
    case Type::TIME64:
      tag = FbType::kTime;
      b.AddElement<int16_t>(kType0, static_cast<const TimeUnitType&>(type).unit(), 1);
      b.AddElement<int32_t>(kType1, type.bit_width(), 32);
      break;
    case Type::DURATION:
      tag = FbType::kDuration;
      b.AddElement<int16_t>(kType0, static_cast<const TimeUnitType&>(type).unit(), 1);
      break;
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      tag = FbType::kDecimal;
      const auto& dec = static_cast<const DecimalType&>(type);
      b.AddElement<int32_t>(kType0, dec.precision(), 0);
      b.AddElement<int32_t>(kType1, dec.scale(), 0);
      b.AddElement<int32_t>(kType2, type.bit_width(), 128);
      break;
    }
    case Type::LIST: tag = FbType::kList; break;
    case Type::STRUCT: tag = FbType::kStruct; break;
    case Type::MAP:
      tag = FbType::kMap;
      b.AddElement<uint8_t>(kType0, static_cast<const MapType&>(type).keys_sorted(), 0);
      break;
    case Type::FIXED_SIZE_LIST:
      tag = FbType::kFixedSizeList;
      b.AddElement<int32_t>(kType0, static_cast<const FixedSizeListType&>(type).list_size(), 0);
      break;
    default: break;  // refused by CheckWritable before we get here
  }
  return {tag, fb::Offset<void>(b.EndTable(start))};
}

// Writes one field with its whole subtree, children first, because a flatbuffer table can refer
// only to objects that are already built. The recursion follows the nesting of the type.
fb::Offset<fb::Table> EncodeField(fb::FlatBufferBuilder& b, const Field& field) {
  std::vector<fb::Offset<fb::Table>> children;
  children.reserve(field.type()->fields().size());
  for (const auto& child : field.type()->fields()) children.push_back(EncodeField(b, *child));
  const auto children_vec = b.CreateVector(children);
  const auto name = b.CreateString(field.name());
  const auto metadata = EncodeMetadata(b, field.metadata().get());
  const auto [tag, type_table] = EncodeType(b, *field.type());

  const auto start = b.StartTable();
  b.AddOffset(kFieldName, name);
  b.AddElement<uint8_t>(kFieldNullable, field.nullable(), 0);
  b.AddElement<uint8_t>(kFieldTypeType, uint8_t(tag), 0);
  b.AddOffset(kFieldType, type_table);
  b.AddOffset(kFieldChildren, children_vec);
  if (!metadata.IsNull()) b.AddOffset(kFieldMetadata, metadata);
  return fb::Offset<fb::Table>(b.EndTable(start));
}

// Wraps a finished header table in the Message table and appends the flatbuffer to out, keeping
// what out already holds. The length prefix, the padding to 8 bytes and the body are not written
// here.
void FinishMessage(fb::FlatBufferBuilder& b, MessageType type, fb::Offset<void> header,
                   int64_t body_length, std::string* out) {
  const auto start = b.StartTable();
  b.AddElement<int16_t>(kMessageVersion, kMetadataV5, 0);
  b.AddElement<uint8_t>(kMessageHeaderType, uint8_t(type), 0);
  b.AddOffset(kMessageHeader, header);
  b.AddElement<int64_t>(kMessageBodyLength, body_length, 0);
  b.Finish(fb::Offset<fb::Table>(b.EndTable(start)));
  out->append(reinterpret_cast<const char*>(b.GetBufferPointer()), b.GetSize());
}

}  // namespace

// Looks at all fields before anything is encoded. The error names the top-level field, even when
// the type refused is nested inside it.
Status CheckWritable(const Schema& schema) {
  for (const auto& field : schema.fields()) {
    if (!Writable(*field->type()))
      return Status::NotImplemented("IPC: cannot write field '", field->name(), "' of type ",
                                    field->type()->ToString());
  }
  return Status::OK();
}

Status EncodeSchemaMessage(const Schema& schema, std::string* out) {
  RIVUL_COLUMNAR_RETURN_NOT_OK(CheckWritable(schema));
  fb::FlatBufferBuilder b(1024);
  // Keeps values equal to their defaults in the message, such as nullable = false or the unit
  // SECOND of a timestamp, so that readers find them stored explicitly.
  b.ForceDefaults(true);
  std::vector<fb::Offset<fb::Table>> fields;
  fields.reserve(schema.fields().size());
  for (const auto& field : schema.fields()) fields.push_back(EncodeField(b, *field));
  const auto fields_vec = b.CreateVector(fields);
  const auto metadata = EncodeMetadata(b, schema.metadata().get());
  const auto start = b.StartTable();
  b.AddElement<int16_t>(kSchemaEndianness, kEndianLittle, 0);
  b.AddOffset(kSchemaFields, fields_vec);
  if (!metadata.IsNull()) b.AddOffset(kSchemaMetadata, metadata);
  const fb::Offset<void> header(b.EndTable(start));
  FinishMessage(b, MessageType::kSchema, header, 0, out);
  return Status::OK();
}

// Describes a batch body without seeing it, so the caller must pass nodes, buffers and body_length
// that match the body it writes.
void EncodeRecordBatchMessage(int64_t length, const std::vector<FieldNode>& nodes,
                              const std::vector<BufferSpec>& buffers, int64_t body_length,
                              std::string* out) {
  // Each node and buffer takes 16 bytes, so the first allocation grows with the batch: 2 nodes and
  // 5 buffers start at 256 + 112 = 368 bytes.
  fb::FlatBufferBuilder b(256 + 16 * (nodes.size() + buffers.size()));
  b.ForceDefaults(true);
  // The casts below reread the caller's arrays as wire structs. Only the sizes are asserted, so
  // the members must also stay in wire order.
  static_assert(sizeof(FieldNode) == sizeof(WireFieldNode) && sizeof(BufferSpec) == sizeof(WireBuffer));
  const auto nodes_vec = b.CreateVectorOfStructs(
      reinterpret_cast<const WireFieldNode*>(nodes.data()), nodes.size());
  const auto buffers_vec =
      b.CreateVectorOfStructs(reinterpret_cast<const WireBuffer*>(buffers.data()), buffers.size());
  const auto start = b.StartTable();
  b.AddElement<int64_t>(kBatchLength, length, 0);
  b.AddOffset(kBatchNodes, nodes_vec);
  b.AddOffset(kBatchBuffers, buffers_vec);
  const fb::Offset<void> header(b.EndTable(start));
  FinishMessage(b, MessageType::kRecordBatch, header, body_length, out);
}

// ------------------------------------------------------------------ decoding

namespace {

Status Corrupt(const char* what) {
  return Status::Invalid("IPC: corrupt message metadata (", what, ")");
}

// Verifying reads over one flatbuffer. Every pointer handed out has been
// checked against the buffer; tables must be opened (Open) before their
// fields are read and closed (Close) afterwards.
class Reader {
 public:
  // The verifier keeps the running depth and table count for the whole message, so one Reader
  // serves one message and must not be reused after a failure.
  Reader(const uint8_t* data, size_t size)
      : base_(data), verifier_(data, size, Options(size)) {}

  // Types this module does not hold decode as null (and the fields that
  // hold them as null fields) instead of failing the message.
  bool partial = false;

  // The root table.
  const fb::Table* Root() { return Follow(base_); }

  // Checks the table's vtable and counts the table against the depth and table limits. Field reads
  // on an unopened table would rely on an unchecked vtable.
  bool Open(const fb::Table* table) { return table->VerifyTableStart(verifier_); }
  // Gives back one level of depth but not the table count. Error paths skip it, since the whole
  // decode is given up then.
  void Close() { verifier_.EndTable(); }

  // Returns false only when a present field reaches outside the buffer or is misaligned; an absent
  // one is fine and gives default_value. The default must be the format's own, as writers may omit
  // values equal to it.
  template <typename T>
  bool Scalar(const fb::Table* table, fb::voffset_t slot, T default_value, T* out) {
    if (!table->VerifyField<T>(verifier_, slot, sizeof(T))) return false;
    *out = table->GetField<T>(slot, default_value);
    return true;
  }

  // The table at `slot`, or null (and true) when absent.
  bool Table(const fb::Table* table, fb::voffset_t slot, const fb::Table** out) {
    const uint8_t* at = table->GetAddressOf(slot);
    *out = at == nullptr ? nullptr : Follow(at);
    // A null *out alone is ambiguous; the return value tells an absent table from a bad offset. A
    // table found here still has to be opened before use.
    return at == nullptr || *out != nullptr;
  }

  // Absent and empty strings both come out empty. The length comes from the stored size, so
  // embedded zero bytes survive.
  bool String(const fb::Table* table, fb::voffset_t slot, std::string* out) {
    const uint8_t* at = table->GetAddressOf(slot);
    if (at == nullptr) {
      out->clear();
      return true;
    }
    const uint8_t* str = Target(at);
    if (str == nullptr || !verifier_.VerifyString(reinterpret_cast<const fb::String*>(str)))
      return false;
    const auto* s = reinterpret_cast<const fb::String*>(str);
    out->assign(s->c_str(), s->size());
    return true;
  }

  // A vector of `elem_size` elements (offsets count as 4): its first element
  // and count; an absent vector is empty.
  bool Vector(const fb::Table* table, fb::voffset_t slot, size_t elem_size,
              const uint8_t** elems, uint32_t* count) {
    const uint8_t* at = table->GetAddressOf(slot);
    *elems = nullptr;
    *count = 0;
    if (at == nullptr) return true;
    const uint8_t* vec = Target(at);
    // Checks that the count and count * elem_size bytes lie inside the buffer. Callers rely on
    // this when they reserve or resize by count: 1000 field nodes, for instance, need 16000 bytes
    // of metadata to be accepted.
    if (vec == nullptr || !verifier_.VerifyVectorOrString(vec, elem_size)) return false;
    *count = fb::ReadScalar<fb::uoffset_t>(vec);
    *elems = vec + sizeof(fb::uoffset_t);
    return true;
  }

  // Element i of a vector of tables.
  const fb::Table* Element(const uint8_t* elems, uint32_t i) {
    return Follow(elems + size_t(i) * sizeof(fb::uoffset_t));
  }

 private:
  static fb::Verifier::Options Options(size_t size) {
    // A message of 800 bytes may open 800 / 8 + 64 = 164 tables; the constant part gives tiny
    // messages at least 64.
    fb::Verifier::Options options;
    // Message and schema take two levels, each nested field one more, and the innermost type table
    // the last, so fields can nest 61 deep. This also bounds the recursion of DecodeField.
    options.max_depth = 64;
    // A table takes at least 8 bytes (its vtable offset and one reference
    // to it); more visits than that means tables are shared to inflate the
    // work, which a writer never does.
    options.max_tables = fb::uoffset_t(size / 8 + 64);
    options.check_alignment = true;
    return options;
  }

  // Where the offset stored at `at` points, or null when it leaves the buffer.
  const uint8_t* Target(const uint8_t* at) {
    // VerifyOffset gives 0 when the offset lies outside the buffer, is zero or points outside.
    // Only the first byte of the target is covered; Open, VerifyString or VerifyVectorOrString
    // must check the rest.
    const fb::uoffset_t o = verifier_.VerifyOffset(size_t(at - base_));
    return o == 0 ? nullptr : at + o;
  }
  const fb::Table* Follow(const uint8_t* at) {
    return reinterpret_cast<const fb::Table*>(Target(at));
  }

  // Not owned: the message bytes must stay in place while the Reader and the tables it handed out
  // are in use.
  const uint8_t* base_;
  fb::Verifier verifier_;
};

// Reads the optional vector of KeyValue tables at `slot`.
Status DecodeMetadata(Reader& r, const fb::Table* table, fb::voffset_t slot,
                      std::shared_ptr<const KeyValueMetadata>* out) {
  const uint8_t* elems;
  uint32_t count;
  if (!r.Vector(table, slot, sizeof(fb::uoffset_t), &elems, &count)) return Corrupt("metadata");
  // out stays as it was, so callers that pass a null pointer get null for both absent and empty
  // metadata.
  if (count == 0) return Status::OK();
  std::vector<std::string> keys, values;
  keys.reserve(count);
  values.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const fb::Table* kv = r.Element(elems, i);
    if (kv == nullptr || !r.Open(kv)) return Corrupt("metadata entry");
    std::string key, value;
    if (!r.String(kv, kKey, &key) || !r.String(kv, kValue, &value))
      return Corrupt("metadata entry");
    r.Close();
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  }
  *out = std::make_shared<KeyValueMetadata>(std::move(keys), std::move(values));
  return Status::OK();
}

Result<TimeUnit::type> DecodeTimeUnit(int16_t unit) {
  if (unit < TimeUnit::SECOND || unit > TimeUnit::NANO)
    return Status::Invalid("IPC: unknown time unit ", unit);
  return TimeUnit::type(unit);
}

Status ExpectChildren(const std::string& name, const char* what, const FieldVector& children,
                      size_t n) {
  if (children.size() != n)
    return Status::Invalid("IPC: field '", name, "' of type ", what, " has ", children.size(),
                           " children, expected ", n);
  return Status::OK();
}

// Turns a union tag and its table into a type, given the children already decoded. A null result
// without an error means a type this module cannot hold, which happens only when r.partial is set;
// DecodeField turns it into a null field. Types that wrap a null child become null too, so the gap
// climbs to the top-level field.
Result<std::shared_ptr<DataType>> DecodeType(Reader& r, const std::string& name, FbType tag,
                                             const fb::Table* t, FieldVector children) {
  if (tag == FbType::kNone) return Status::Invalid("IPC: field '", name, "' has no type");
  if (t == nullptr) return Status::Invalid("IPC: field '", name, "' has no type table");
  if (!r.Open(t)) return Corrupt("type");
  std::shared_ptr<DataType> type;
  auto leaf = [&](const char* what) -> Status {
    return ExpectChildren(name, what, children, 0);
  };
  switch (tag) {
    case FbType::kNull:
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("null"));
      type = null();
      break;
    case FbType::kBool:
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("bool"));
      type = boolean();
      break;
    case FbType::kInt: {
      int32_t bits = 0;
      uint8_t is_signed = 0;
      if (!r.Scalar<int32_t>(t, kType0, 0, &bits) || !r.Scalar<uint8_t>(t, kType1, 0, &is_signed))
        return Corrupt("Int");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("int"));
      switch (bits) {
        case 8: type = is_signed ? int8() : uint8(); break;
        case 16: type = is_signed ? int16() : uint16(); break;
        case 32: type = is_signed ? int32() : uint32(); break;
        case 64: type = is_signed ? int64() : uint64(); break;
        default: return Status::Invalid("IPC: integer of ", bits, " bits");
      }
      break;
    }
    case FbType::kFloatingPoint: {
      int16_t precision = 0;
      if (!r.Scalar<int16_t>(t, kType0, 0, &precision)) return Corrupt("FloatingPoint");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("floating point"));
      switch (precision) {
        case kPrecisionHalf: type = float16(); break;
        case kPrecisionSingle: type = float32(); break;
        case kPrecisionDouble: type = float64(); break;
        default: return Status::Invalid("IPC: unknown floating point precision ", precision);
      }
      break;
    }
    case FbType::kUtf8:
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("utf8"));
      type = utf8();
      break;
    case FbType::kBinary:
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("binary"));
      type = binary();
      break;
    case FbType::kFixedSizeBinary: {
      // The largest width accepted is INT32_MAX / 8 = 268435455 bytes, whose bit count still fits
      // an int32.
      int32_t width = 0;
      if (!r.Scalar<int32_t>(t, kType0, 0, &width)) return Corrupt("FixedSizeBinary");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("fixed_size_binary"));
      // Widths are kept in bits as an int elsewhere.
      if (width < 0 || width > INT32_MAX / 8)
        return Status::Invalid("IPC: fixed_size_binary width ", width);
      type = fixed_size_binary(width);
      break;
    }
    case FbType::kDate: {
      // An absent unit means milliseconds, not the zero value, so a message for date32 has to
      // store its unit.
      int16_t unit = kDateMillisecond;
      if (!r.Scalar<int16_t>(t, kType0, kDateMillisecond, &unit)) return Corrupt("Date");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("date"));
      if (unit == kDateDay) {
        type = date32();
      } else if (unit == kDateMillisecond) {
        type = date64();
      } else {
        return Status::Invalid("IPC: unknown date unit ", unit);
      }
      break;
    }
    case FbType::kTime: {
      int16_t unit = TimeUnit::MILLI;
      int32_t bits = 32;
      if (!r.Scalar<int16_t>(t, kType0, TimeUnit::MILLI, &unit) ||
          !r.Scalar<int32_t>(t, kType1, 32, &bits))
        return Corrupt("Time");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("time"));
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const auto u, DecodeTimeUnit(unit));
      // Unit and width must agree: microseconds with 32 bits are refused, and with 64 bits they
      // give time64. An absent width means 32, so it has to be stored for the finer units.
      const bool is32 = u == TimeUnit::SECOND || u == TimeUnit::MILLI;
      if (bits != (is32 ? 32 : 64))
        return Status::Invalid("IPC: time in ", TimeUnitToString(u), " of ", bits, " bits");
      type = is32 ? time32(u) : time64(u);
      break;
    }
    case FbType::kTimestamp: {
      int16_t unit = TimeUnit::SECOND;
      std::string zone;
      if (!r.Scalar<int16_t>(t, kType0, TimeUnit::SECOND, &unit) || !r.String(t, kType1, &zone))
        return Corrupt("Timestamp");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("timestamp"));
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const auto u, DecodeTimeUnit(unit));
      type = timestamp(u, std::move(zone));
      break;
    }
    case FbType::kDuration: {
      int16_t unit = TimeUnit::MILLI;
      if (!r.Scalar<int16_t>(t, kType0, TimeUnit::MILLI, &unit)) return Corrupt("Duration");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("duration"));
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const auto u, DecodeTimeUnit(unit));
      type = duration(u);
      break;
    }
    case FbType::kDecimal: {
      // A width of 128 is assumed when absent, for writers that omit the default. Make decides on
      // precision and scale, and its error is passed on.
      int32_t precision = 0, scale = 0, bits = 128;
      if (!r.Scalar<int32_t>(t, kType0, 0, &precision) ||
          !r.Scalar<int32_t>(t, kType1, 0, &scale) || !r.Scalar<int32_t>(t, kType2, 128, &bits))
        return Corrupt("Decimal");
      RIVUL_COLUMNAR_RETURN_NOT_OK(leaf("decimal"));
      if (bits == 128) {
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(type, Decimal128Type::Make(precision, scale));
      } else if (bits == 256) {
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(type, Decimal256Type::Make(precision, scale));
      } else {
        if (!r.partial) return Status::NotImplemented("IPC: decimal of ", bits, " bits");
        type = nullptr;
      }
      break;
    }
    case FbType::kList:
      RIVUL_COLUMNAR_RETURN_NOT_OK(ExpectChildren(name, "list", children, 1));
      if (children[0] != nullptr) type = list(std::move(children[0]));
      break;
    case FbType::kFixedSizeList: {
      int32_t size = 0;
      if (!r.Scalar<int32_t>(t, kType0, 0, &size)) return Corrupt("FixedSizeList");
      RIVUL_COLUMNAR_RETURN_NOT_OK(ExpectChildren(name, "fixed_size_list", children, 1));
      if (size < 0) return Status::Invalid("IPC: fixed_size_list of size ", size);
      if (children[0] != nullptr) type = fixed_size_list(std::move(children[0]), size);
      break;
    }
    case FbType::kStruct:
      // Any number of children is accepted, even 0. One null child leaves the whole struct null,
      // because a struct without that column would misdescribe the data.
      if (std::find(children.begin(), children.end(), nullptr) == children.end()) type = struct_(std::move(children));
      break;
    case FbType::kMap: {
      uint8_t sorted = 0;
      if (!r.Scalar<uint8_t>(t, kType0, 0, &sorted)) return Corrupt("Map");
      RIVUL_COLUMNAR_RETURN_NOT_OK(ExpectChildren(name, "map", children, 1));
      // Must come before the child is dereferenced below; the null type then passes up as it does
      // for a list.
      if (children[0] == nullptr) break;
      const auto& entries = children[0]->type();
      if (entries->id() != Type::STRUCT || entries->num_fields() != 2)
        return Status::Invalid("IPC: map field '", name,
                               "' must have a struct child of two fields, got ",
                               entries->ToString());
      if (entries->field(0)->nullable())
        return Status::Invalid("IPC: map field '", name, "' has nullable keys");
      // Only the type of the key is passed on, without its field name and metadata; the value goes
      // in as a whole field.
      type = map(entries->field(0)->type(), entries->field(1), sorted != 0);
      break;
    }
    case FbType::kInterval:
    case FbType::kUnion:
    case FbType::kLargeBinary:
    case FbType::kLargeUtf8:
    case FbType::kLargeList:
    case FbType::kRunEndEncoded:
    case FbType::kBinaryView:
    case FbType::kUtf8View:
    case FbType::kListView:
    case FbType::kLargeListView:
      if (!r.partial)
        return Status::NotImplemented("IPC: field '", name, "' has a type (", int(tag), ") that is not supported");
      break;
    // Tags outside the enumeration fail even a partial read, unlike the known but unsupported ones
    // above.
    default:
      return Status::Invalid("IPC: field '", name, "' has unknown type ", int(tag));
  }
  // Reached on all successful paths, including those that leave type null, so that the depth stays
  // balanced.
  r.Close();
  return type;
}

// Declared early because DecodeField and DecodeFields call each other.
Result<FieldVector> DecodeFields(Reader& r, const fb::Table* t, fb::voffset_t slot, const char* what);

// Decodes one field and its subtree. The children come first because DecodeType builds nested
// types from them, and the field's table stays open meanwhile, so each level of nesting counts
// against the depth limit.
Result<std::shared_ptr<Field>> DecodeField(Reader& r, const fb::Table* t) {
  if (t == nullptr || !r.Open(t)) return Corrupt("field");
  std::string name;
  uint8_t nullable = 0;
  uint8_t tag = 0;
  const fb::Table* type_table = nullptr;
  const fb::Table* dictionary = nullptr;
  if (!r.String(t, kFieldName, &name) || !r.Scalar<uint8_t>(t, kFieldNullable, 0, &nullable) ||
      !r.Scalar<uint8_t>(t, kFieldTypeType, 0, &tag) || !r.Table(t, kFieldType, &type_table) ||
      !r.Table(t, kFieldDictionary, &dictionary))
    return Corrupt("field");
  // Detected by presence alone; the dictionary table is never opened. In a partial read the field
  // simply goes on with the type from its type table.
  if (dictionary != nullptr && !r.partial)
    return Status::NotImplemented("IPC: dictionary-encoded field '", name, "' is not supported");

  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(FieldVector children, DecodeFields(r, t, kFieldChildren, "field children"));
  std::shared_ptr<const KeyValueMetadata> metadata;
  RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeMetadata(r, t, kFieldMetadata, &metadata));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(
      auto type, DecodeType(r, name, FbType(tag), type_table, std::move(children)));
  r.Close();
  // Only in a partial read: a type this module does not hold. A dictionary-
  // encoded field stands for its values.
  if (type == nullptr) return std::shared_ptr<Field>();
  return field(std::move(name), std::move(type), nullable != 0, std::move(metadata));
}

// The fields listed in one vector slot of a table (a schema, or a nested type).
Result<FieldVector> DecodeFields(Reader& r, const fb::Table* t, fb::voffset_t slot, const char* what) {
  const uint8_t* elems;
  uint32_t count;
  if (!r.Vector(t, slot, sizeof(fb::uoffset_t), &elems, &count)) return Corrupt(what);
  FieldVector fields;
  fields.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    // An offset that leaves the buffer makes Element return null, which DecodeField reports as
    // corrupt. Null fields from a partial read are kept in place, so positions match the message.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto f, DecodeField(r, r.Element(elems, i)));
    fields.push_back(std::move(f));
  }
  return fields;
}

// Fills a PartialSchema in both modes; outside a partial read no entry is null, and DecodeMessage
// then turns it into a Schema.
Status DecodeSchema(Reader& r, const fb::Table* t, PartialSchema* out) {
  if (!r.Open(t)) return Corrupt("schema");
  int16_t endianness = kEndianLittle;
  if (!r.Scalar<int16_t>(t, kSchemaEndianness, kEndianLittle, &endianness))
    return Corrupt("schema");
  if (endianness != kEndianLittle)
    return Status::NotImplemented("IPC: big-endian streams are not supported");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(out->fields, DecodeFields(r, t, kSchemaFields, "schema fields"));
  RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeMetadata(r, t, kSchemaMetadata, &out->metadata));
  r.Close();
  return Status::OK();
}

// Copies out the row count, field nodes and buffer entries. The vectors are checked against the
// message, but the values inside them are passed on as read, so the code that applies them to a
// body must compare them with the schema and that body.
Status DecodeRecordBatch(Reader& r, const fb::Table* t, RecordBatchMeta* out) {
  if (!r.Open(t)) return Corrupt("record batch");
  const fb::Table* compression = nullptr;
  if (!r.Scalar<int64_t>(t, kBatchLength, 0, &out->length) ||
      !r.Table(t, kBatchCompression, &compression))
    return Corrupt("record batch");
  // Presence alone decides, since uncompressed bodies leave the slot out; the table is never
  // opened.
  if (compression != nullptr)
    return Status::NotImplemented("IPC: compressed record batch bodies are not supported");
  if (out->length < 0) return Status::Invalid("IPC: negative record batch length");

  const uint8_t* elems;
  uint32_t count;
  if (!r.Vector(t, kBatchNodes, sizeof(WireFieldNode), &elems, &count))
    return Corrupt("field nodes");
  out->nodes.resize(count);
  // Copied rather than cast in place, because elems may not be aligned for int64. The test keeps
  // memcpy away from the null elems of an absent vector.
  if (count > 0) std::memcpy(out->nodes.data(), elems, size_t(count) * sizeof(FieldNode));
  if (!r.Vector(t, kBatchBuffers, sizeof(WireBuffer), &elems, &count))
    return Corrupt("buffers");
  out->buffers.resize(count);
  if (count > 0) std::memcpy(out->buffers.data(), elems, size_t(count) * sizeof(BufferSpec));
  r.Close();
  return Status::OK();
}

}  // namespace

// Decodes one message without its framing: data starts at the flatbuffer's root offset. Depending
// on the kind, the header ends up in out->schema, out->partial or out->batch. On an error out may
// be partly filled and should not be used.
Status DecodeMessage(const uint8_t* data, int64_t size, DecodedMessage* out, bool partial_schema) {
  // Fewer than 8 bytes cannot hold a root offset and a table. The upper limit is the largest
  // buffer flatbuffers supports and must hold before the verifier is built.
  if (size < 8 || size >= int64_t(FLATBUFFERS_MAX_BUFFER_SIZE))
    return Status::Invalid("IPC: message metadata of ", size, " bytes");
  Reader r(data, size_t(size));
  r.partial = partial_schema;
  const fb::Table* message = r.Root();
  if (message == nullptr || !r.Open(message)) return Corrupt("message");
  uint8_t type = 0;
  const fb::Table* header = nullptr;
  if (!r.Scalar<int16_t>(message, kMessageVersion, 0, &out->version) ||
      !r.Scalar<uint8_t>(message, kMessageHeaderType, 0, &type) ||
      !r.Table(message, kMessageHeader, &header) ||
      !r.Scalar<int64_t>(message, kMessageBodyLength, 0, &out->body_length))
    return Corrupt("message");
  // Stored versions count from 0, so the error texts add 1 to give the V number.
  if (out->version < kMetadataV4)
    return Status::NotImplemented("IPC: metadata version ", out->version + 1,
                                  " is too old (V4 or later is read)");
  if (out->version > kMetadataV5)
    return Status::NotImplemented("IPC: unknown metadata version ", out->version + 1);
  if (out->body_length < 0) return Status::Invalid("IPC: negative message body length");
  out->type = MessageType(type);
  // Only the two kinds decoded here need a header; for other kinds the caller gets the type and
  // body length.
  if (header == nullptr && (out->type == MessageType::kSchema ||
                            out->type == MessageType::kRecordBatch))
    return Status::Invalid("IPC: message without a header");
  switch (out->type) {
    case MessageType::kSchema: {
      RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeSchema(r, header, &out->partial));
      if (!partial_schema) {
        // The partial form is only a stepping stone here; it is emptied after the move so that
        // out->schema alone holds the result.
        out->schema = schema(std::move(out->partial.fields), std::move(out->partial.metadata));
        out->partial = {};
      }
      break;
    }
    case MessageType::kRecordBatch:
      RIVUL_COLUMNAR_RETURN_NOT_OK(DecodeRecordBatch(r, header, &out->batch));
      break;
    default: break;  // the caller decides what other messages mean
  }
  r.Close();
  return Status::OK();
}

}  // namespace rivul::columnar::ipc::internal
