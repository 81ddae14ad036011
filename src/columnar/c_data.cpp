// Export of types, arrays, record batches and readers to the C data and C
// stream interfaces.

#include "columnar/c_data.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "columnar/array.h"
#include "columnar/buffer.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace rivul::columnar {

namespace {

// Turns in-memory types, arrays, batches and readers into C structs that a consumer can read
// without copying the array buffers. Export runs recursively: a type becomes a format string plus
// child structs, an array a table of buffer pointers plus child structs, each node owning a
// heap-allocated private object reached through private_data. Work is done in a scratch struct, so
// a failed type, array or batch export leaves the caller's struct untouched. The release callback
// deletes the private object, which releases children and dictionaries still live. A reader
// becomes a set of callbacks that run the same exports for the schema and for each batch.
char UnitChar(TimeUnit::type unit) {
  switch (unit) {
    case TimeUnit::SECOND: return 's';
    case TimeUnit::MILLI: return 'm';
    case TimeUnit::MICRO: return 'u';
    case TimeUnit::NANO: return 'n';
  }
  return '?';
}

// The metadata of a schema or field in the C interface's binary form: an
// int32 pair count, then per pair an int32 key length, the key bytes, an
// int32 value length and the value bytes, all in native byte order.
Result<std::string> EncodeMetadata(const KeyValueMetadata& metadata) {
  std::string out;
  // Narrows to 32 bits without a check of its own, so the range tests on the text length and the
  // pair count must come before each call.
  auto put_int32 = [&out](int64_t v) {
    const int32_t n = static_cast<int32_t>(v);
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
  };
  auto put_text = [&](const std::string& s) -> Status {
    if (s.size() > size_t(std::numeric_limits<int32_t>::max()))
      return Status::Invalid("Metadata entry too long for the C data interface: ", s.size(),
                             " bytes");
    put_int32(int64_t(s.size()));
    out.append(s);
    return Status::OK();
  };
  if (metadata.size() > std::numeric_limits<int32_t>::max())
    return Status::Invalid("Too many metadata entries for the C data interface");
  // Worked size: a single pair "k" to "vv" gives 4 bytes of count, 4 + 1 for the key and 4 + 2 for
  // the value, 15 bytes in all. There are no terminators; a reader walks the block by its lengths
  // alone.
  put_int32(metadata.size());
  for (int64_t i = 0; i < metadata.size(); ++i) {
    RIVUL_COLUMNAR_RETURN_NOT_OK(put_text(metadata.key(i)));
    RIVUL_COLUMNAR_RETURN_NOT_OK(put_text(metadata.value(i)));
  }
  return out;
}

// ------------------------------------------------------------------ schemas

// Everything an exported ArrowSchema points to. The child structs live here
// too; a consumer may move one out (leaving it released), so only children
// still live are released with their parent.
struct SchemaPrivate {
  std::string format;
  std::string name;
  std::string metadata;
  // Decides whether the exported struct gets a metadata pointer or null. It stays false for an
  // empty set of pairs as well as for a missing one.
  bool has_metadata = false;
  std::vector<ArrowSchema> children;
  // The C struct wants an array of pointers, not of structs, so this table points at the elements
  // of children. Resizing children after it is filled would leave the pointers dangling.
  std::vector<ArrowSchema*> child_pointers;
  // Held by value; a null release means the type has no dictionary.
  ArrowSchema dictionary{};

  ~SchemaPrivate() {
    // The destructor body runs before the members are destroyed, so the child structs still exist
    // here. It also cleans up after a half-finished FillSchema: children not yet filled have a
    // null release and are skipped.
    for (ArrowSchema& child : children)
      if (child.release != nullptr) child.release(&child);
    if (dictionary.release != nullptr) dictionary.release(&dictionary);
  }
};

// The null release written at the end marks the struct as released, so a second call on it returns
// at once. The format, name, metadata and child pointers left in the struct dangle from then on.
void ReleaseSchema(ArrowSchema* schema) {
  if (schema == nullptr || schema->release == nullptr) return;
  delete static_cast<SchemaPrivate*>(schema->private_data);
  schema->release = nullptr;
  schema->private_data = nullptr;
}

Status FillSchema(const DataType& type, const std::string& name, bool nullable,
                  const KeyValueMetadata* metadata, ArrowSchema* out);

// Fills `out` from a type; `out` is only written when everything succeeded.
Status FillSchema(const DataType& type, const std::string& name, bool nullable,
                  const KeyValueMetadata* metadata, ArrowSchema* out) {
  // Owned by the unique_ptr until the end, so each early return below frees the strings and any
  // child or dictionary schemas already filled.
  auto priv = std::make_unique<SchemaPrivate>();
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(priv->format, FormatString(type));
  // Both travel as C strings: a NUL byte would silently cut them short.
  if (name.find('\0') != std::string::npos)
    return Status::Invalid("C data export: field name '", std::string_view(name.data(), name.find('\0')),
                           "\\0...' contains a NUL byte");
  // The format can carry free text, since a timestamp's timezone is copied into it. Metadata needs
  // no such test because its entries are length-prefixed.
  if (priv->format.find('\0') != std::string::npos)
    return Status::Invalid("C data export: type ", type.ToString(), " contains a NUL byte");
  priv->name = name;
  if (metadata != nullptr && metadata->size() > 0) {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(priv->metadata, EncodeMetadata(*metadata));
    priv->has_metadata = true;
  }
  int64_t flags = nullable ? ARROW_FLAG_NULLABLE : 0;

  const DataType* children_of = &type;
  // A dictionary type is described in two parts: the struct itself carries the format of the
  // indices, and its dictionary member describes the values. INT8 indices into STRING values give
  // format "c" here and "u" in the dictionary.
  if (type.id() == Type::DICTIONARY) {
    const auto& dict = static_cast<const DictionaryType&>(type);
    if (dict.ordered()) flags |= ARROW_FLAG_DICTIONARY_ORDERED;
    RIVUL_COLUMNAR_RETURN_NOT_OK(
        FillSchema(*dict.value_type(), std::string(), true, nullptr, &priv->dictionary));
    children_of = nullptr;  // the index type has no children
  } else if (type.id() == Type::MAP && static_cast<const MapType&>(type).keys_sorted()) {
    flags |= ARROW_FLAG_MAP_KEYS_SORTED;
  }

  if (children_of != nullptr) {
    const FieldVector& fields = children_of->fields();
    // Sized up front: the pointers below must stay valid.
    priv->children.resize(fields.size());
    // The null release tells the destructor which children were never filled if one of the
    // recursive calls below fails.
    for (auto& child : priv->children) child.release = nullptr;
    for (size_t i = 0; i < fields.size(); ++i) {
      const Field& f = *fields[i];
      RIVUL_COLUMNAR_RETURN_NOT_OK(FillSchema(*f.type(), f.name(), f.nullable(),
                                              f.metadata().get(), &priv->children[i]));
    }
    priv->child_pointers.reserve(fields.size());
    for (auto& child : priv->children) priv->child_pointers.push_back(&child);
  }

  out->format = priv->format.c_str();
  out->name = priv->name.c_str();
  // The encoded block normally contains zero bytes from its int32 fields, so this is not a C
  // string despite the accessor; consumers must read it by its counts.
  out->metadata = priv->has_metadata ? priv->metadata.c_str() : nullptr;
  out->flags = flags;
  out->n_children = int64_t(priv->children.size());
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = priv->dictionary.release != nullptr ? &priv->dictionary : nullptr;
  out->release = &ReleaseSchema;
  // Ownership passes to the struct here, and ReleaseSchema takes it back. This has to stay last,
  // because the assignments above still read through priv.
  out->private_data = priv.release();
  return Status::OK();
}

// Runs an export into a scratch struct, turning allocation failures into a
// status; `out` is written only on success.
template <typename Struct, typename Fn>
Status ExportInto(Struct* out, Fn&& fn) {
  if (out == nullptr) return Status::Invalid("C data export into a null struct");
  // The result can be copied out member by member at the end, because its pointers lead to the
  // heap-allocated private object and never to the scratch struct itself. Copying moves ownership:
  // scratch is then simply dropped without being released.
  Struct scratch{};
  scratch.release = nullptr;
  try {
    // Only std::bad_alloc is turned into a status; any other exception passes through to the
    // caller, with the target struct still unwritten.
    RIVUL_COLUMNAR_RETURN_NOT_OK(fn(&scratch));
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("C data export: allocation failed");
  }
  *out = scratch;
  return Status::OK();
}

// ------------------------------------------------------------------- arrays

// Zeroed, aligned bytes that stand in for buffers the core left out (an
// empty value buffer, the offsets of an empty array): consumers may
// dereference any buffer the layout defines, even when its size is zero.
alignas(64) const uint8_t kZeroBytes[64] = {};

// Groups types by which buffers and how many children their arrays have, which is all FillArray
// needs to know about them.
enum class CLayout { kNull, kFixed, kBinary, kList, kFixedSizeList, kStruct };

// Accepts fewer types than FormatString does: LARGE_LIST, for instance, has a format string but no
// case here, so its schema can be exported while its arrays are refused. A dictionary array counts
// as fixed width because its own buffers hold only the indices.
Result<CLayout> CLayoutOf(const DataType& type) {
  switch (type.id()) {
    case Type::NA: return CLayout::kNull;
    case Type::STRING:
    case Type::BINARY: return CLayout::kBinary;
    case Type::LIST:
    case Type::MAP: return CLayout::kList;
    case Type::FIXED_SIZE_LIST: return CLayout::kFixedSizeList;
    case Type::STRUCT: return CLayout::kStruct;
    case Type::DICTIONARY: return CLayout::kFixed;
    default:
      if (is_fixed_width(type.id())) return CLayout::kFixed;
      return Status::NotImplemented("C data interface: no arrays of type ", type.ToString());
  }
}

// The counts include the validity slot. Binary adds offsets and bytes, a list adds only offsets
// because its elements live in the child, and a fixed-size list or struct has validity alone.
int BufferCount(CLayout layout) {
  switch (layout) {
    case CLayout::kNull: return 0;
    case CLayout::kFixed: return 2;
    case CLayout::kBinary: return 3;
    case CLayout::kList: return 2;
    case CLayout::kFixedSizeList: return 1;
    case CLayout::kStruct: return 1;
  }
  return 0;
}

// Everything an exported ArrowArray points to: shared references to the
// array data (and so its buffers), the buffer pointer table, and the child
// and dictionary structs.
struct ArrayPrivate {
  std::shared_ptr<ArrayData> data;
  // Set only when FillArray has to supply a bitmap that the array data lacks. It is kept here
  // because data does not own it, yet the pointer table refers to it.
  std::shared_ptr<Buffer> made_bitmap;
  // The buffer pointer table, held here: no layout has more than three.
  std::array<const void*, 3> buffers{};
  int n_buffers = 0;
  std::vector<ArrowArray, SmallObjectAllocator<ArrowArray>> children;
  std::vector<ArrowArray*, SmallObjectAllocator<ArrowArray*>> child_pointers;
  // A null release means there is no dictionary, as in SchemaPrivate.
  ArrowArray dictionary{};

  // One per exported array of every batch a host reads.
  static void* operator new(size_t bytes) { return small_object_allocate(bytes); }
  // The sized form hands back the same byte count that operator new received, so the allocator can
  // be given the block's size without storing it.
  static void operator delete(void* p, size_t bytes) noexcept { small_object_free(p, bytes); }

  ~ArrayPrivate() {
    // A child the consumer has moved out has a null release and is left alone; its own private
    // object keeps its data alive independently of this parent.
    for (ArrowArray& child : children)
      if (child.release != nullptr) child.release(&child);
    if (dictionary.release != nullptr) dictionary.release(&dictionary);
  }
};

void ReleaseArray(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  delete static_cast<ArrayPrivate*>(array->private_data);
  array->release = nullptr;
  array->private_data = nullptr;
}

// Final step shared by FillArray and ExportRecordBatch; children, dictionary and buffers must be
// complete before the call. The reserve can throw, but it runs before the target is written, and
// priv still frees everything in that case.
void Publish(std::unique_ptr<ArrayPrivate> priv, int64_t length, int64_t null_count,
             int64_t offset, ArrowArray* out) {
  priv->child_pointers.reserve(priv->children.size());
  for (auto& child : priv->children) priv->child_pointers.push_back(&child);
  out->length = length;
  out->null_count = null_count;
  out->offset = offset;
  out->n_buffers = priv->n_buffers;
  out->n_children = int64_t(priv->children.size());
  // Points into the private object itself, so the table is valid only until release. With no
  // buffers the pointer is null.
  out->buffers = priv->n_buffers == 0 ? nullptr : priv->buffers.data();
  out->children = priv->child_pointers.empty() ? nullptr : priv->child_pointers.data();
  out->dictionary = priv->dictionary.release != nullptr ? &priv->dictionary : nullptr;
  out->release = &ReleaseArray;
  // From here the struct owns the private object, so this must follow every read through priv.
  out->private_data = priv.release();
}

// Exports one node and calls itself for children and dictionary. No buffer is copied: the private
// object shares ownership of the array data and the table points straight into it.
Status FillArray(const std::shared_ptr<ArrayData>& data, ArrowArray* out) {
  if (data == nullptr || data->type == nullptr)
    return Status::Invalid("C data export of an array without data or type");
  const DataType& type = *data->type;
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const CLayout layout, CLayoutOf(type));
  const int nbuffers = BufferCount(layout);
  // The null type keeps one (absent) validity slot in memory but has no
  // buffers in the C layout.
  const size_t have = data->buffers.size();
  // The null layout tolerates zero or one slot in memory, while the others must match exactly. The
  // loop below indexes data->buffers up to nbuffers, so a shorter list must be refused first.
  if (layout == CLayout::kNull ? have > 1 : have != size_t(nbuffers))
    return Status::Invalid("C data export: array of type ", type.ToString(), " has ", have,
                           " buffers, expected ", nbuffers);

  auto priv = std::make_unique<ArrayPrivate>();
  priv->data = data;
  // For the null type every value is null by definition, so the count is the length and no bitmap
  // is consulted.
  const int64_t null_count = layout == CLayout::kNull ? data->length : data->GetNullCount();

  // Guards the fixed table of three before the loop writes into it; a new layout with more buffers
  // must enlarge the table too.
  if (nbuffers > int(priv->buffers.size()))
    return Status::Invalid("C data export: a layout of ", nbuffers, " buffers");
  priv->n_buffers = nbuffers;
  for (int i = 0; i < nbuffers; ++i) {
    const auto& buffer = data->buffers[size_t(i)];
    // Slot 0, the validity bitmap, is left null when absent, which means no nulls. Later slots get
    // the zero bytes instead, so an empty list array still offers a readable first offset of 0.
    if (buffer != nullptr && buffer->data() != nullptr) {
      priv->buffers[size_t(i)] = buffer->data();
    } else if (i > 0) {
      priv->buffers[size_t(i)] = kZeroBytes;
    }
  }
  // Nulls without a bitmap (every value null): consumers need the bitmap.
  if (nbuffers > 0 && priv->buffers[0] == nullptr && null_count > 0) {
    // Sized for offset plus length because consumers apply the offset to the bitmap as well: with
    // offset 3 and length 5, bits 3 to 7 are read, so 8 bits are needed.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(priv->made_bitmap,
                                   AllocateEmptyBitmap(data->offset + data->length));
    priv->buffers[0] = priv->made_bitmap->data();
  }

  size_t nchildren = 0;
  switch (layout) {
    case CLayout::kList:
    case CLayout::kFixedSizeList: nchildren = 1; break;
    case CLayout::kStruct: nchildren = size_t(type.num_fields()); break;
    default: break;
  }
  // The recursion below indexes child_data up to this count, and a consumer expects as many
  // children as the schema announces.
  if (data->child_data.size() != nchildren)
    return Status::Invalid("C data export: array of type ", type.ToString(), " has ",
                           data->child_data.size(), " children, expected ", nchildren);
  priv->children.resize(nchildren);
  for (auto& child : priv->children) child.release = nullptr;
  // Children go out whole, with their own offset and length. This node's offset is not applied to
  // them; the consumer combines the two.
  for (size_t i = 0; i < nchildren; ++i)
    RIVUL_COLUMNAR_RETURN_NOT_OK(FillArray(data->child_data[i], &priv->children[i]));

  // The values become a separate array struct beside the index buffers, matching the dictionary
  // member that FillSchema adds to the schema.
  if (type.id() == Type::DICTIONARY) {
    if (data->dictionary == nullptr)
      return Status::Invalid("C data export: dictionary array without a dictionary");
    RIVUL_COLUMNAR_RETURN_NOT_OK(FillArray(data->dictionary, &priv->dictionary));
  }

  Publish(std::move(priv), data->length, null_count, data->offset, out);
  return Status::OK();
}

// ------------------------------------------------------------------ streams

struct StreamPrivate {
  std::shared_ptr<RecordBatchReader> reader;
  // Text behind the pointer returned by StreamGetLastError. Each Report call rewrites it, so that
  // pointer lasts only until the next get_schema or get_next call, or the stream's release.
  std::string last_error;

  // Turns a status into the callback's return code. Success clears the old text, so an error is
  // reported only for the most recent call.
  int Report(const Status& status) {
    if (status.ok()) {
      last_error.clear();
      return 0;
    }
    last_error = status.ToString();
    return ErrnoFromStatus(status);
  }
};

StreamPrivate* PrivateOf(ArrowArrayStream* stream) {
  return static_cast<StreamPrivate*>(stream->private_data);
}

// Callbacks are C functions: nothing may escape them as an exception.
template <typename Fn>
int Guarded(StreamPrivate* p, Fn&& fn) {
  try {
    return p->Report(fn());
  } catch (const std::bad_alloc&) {
    return p->Report(Status::OutOfMemory("C stream: allocation failed"));
  } catch (const std::exception& e) {
    return p->Report(Status::UnknownError("C stream: ", e.what()));
  } catch (...) {
    return p->Report(Status::UnknownError("C stream: unknown exception"));
  }
}

// Asks the reader afresh on every call and exports a new struct each time, which the consumer
// releases separately from the stream.
int StreamGetSchema(ArrowArrayStream* stream, ArrowSchema* out) {
  StreamPrivate* p = PrivateOf(stream);
  return Guarded(p, [&]() -> Status {
    const std::shared_ptr<Schema> schema = p->reader->schema();
    if (schema == nullptr) return Status::Invalid("C stream: the reader has no schema");
    return ExportSchema(*schema, out);
  });
}

int StreamGetNext(ArrowArrayStream* stream, ArrowArray* out) {
  StreamPrivate* p = PrivateOf(stream);
  return Guarded(p, [&]() -> Status {
    std::shared_ptr<RecordBatch> batch;
    // A null batch with an OK status is the end of the stream. The callback then returns 0, so a
    // consumer must look at the array's release pointer to tell the end from a batch.
    RIVUL_COLUMNAR_RETURN_NOT_OK(p->reader->ReadNext(&batch));
    if (batch == nullptr) {
      // End of stream: a released array.
      std::memset(out, 0, sizeof *out);
      out->release = nullptr;
      return Status::OK();
    }
    // The exported arrays share ownership of their data, so they remain usable after the stream or
    // its reader is gone.
    return ExportRecordBatch(*batch, out);
  });
}

// Returns null when the last call succeeded or none has been made yet. The text still belongs to
// the stream and must not be freed by the consumer.
const char* StreamGetLastError(ArrowArrayStream* stream) {
  const StreamPrivate* p = PrivateOf(stream);
  return p->last_error.empty() ? nullptr : p->last_error.c_str();
}

// Drops the stream's reference to the reader; the reader itself lives on if someone else still
// shares it. The null release makes a repeated call do nothing.
void StreamRelease(ArrowArrayStream* stream) {
  if (stream == nullptr || stream->release == nullptr) return;
  delete PrivateOf(stream);
  stream->release = nullptr;
  stream->private_data = nullptr;
}

}  // namespace

Result<std::string> FormatString(const DataType& type) {
  switch (type.id()) {
    case Type::NA: return std::string("n");
    case Type::BOOL: return std::string("b");
    case Type::INT8: return std::string("c");
    case Type::UINT8: return std::string("C");
    case Type::INT16: return std::string("s");
    case Type::UINT16: return std::string("S");
    case Type::INT32: return std::string("i");
    case Type::UINT32: return std::string("I");
    case Type::INT64: return std::string("l");
    case Type::UINT64: return std::string("L");
    case Type::HALF_FLOAT: return std::string("e");
    case Type::FLOAT: return std::string("f");
    case Type::DOUBLE: return std::string("g");
    case Type::STRING: return std::string("u");
    case Type::BINARY: return std::string("z");
    case Type::LARGE_STRING: return std::string("U");
    case Type::LARGE_BINARY: return std::string("Z");
    case Type::FIXED_SIZE_BINARY:
      return "w:" + std::to_string(type.byte_width());
    case Type::DATE32: return std::string("tdD");
    case Type::DATE64: return std::string("tdm");
    case Type::TIME32:
    case Type::TIME64: {
      const TimeUnit::type unit = static_cast<const TimeUnitType&>(type).unit();
      const bool is32 = type.id() == Type::TIME32;
      // Only 32-bit times may use seconds or milliseconds, and only 64-bit times the finer units.
      // TIME32 with MICRO compares true with false and is refused; TIME64 with NANO compares false
      // with false and yields "ttn".
      if (is32 != (unit == TimeUnit::SECOND || unit == TimeUnit::MILLI))
        return Status::Invalid("C data interface: ", type.ToString(), " has an invalid unit");
      return std::string("tt") + UnitChar(unit);
    }
    case Type::TIMESTAMP: {
      const auto& ts = static_cast<const TimestampType&>(type);
      // The colon is written even without a timezone: microseconds give "tsu:", and with UTC
      // "tsu:UTC".
      return std::string("ts") + UnitChar(ts.unit()) + ":" + ts.timezone();
    }
    case Type::DURATION:
      return std::string("tD") + UnitChar(static_cast<const DurationType&>(type).unit());
    case Type::DECIMAL128:
    case Type::DECIMAL256: {
      const auto& dec = static_cast<const DecimalType&>(type);
      // Precision 10 and scale 2 give "d:10,2"; the 256-bit type adds its width, "d:10,2,256",
      // while 128 bits is the default and is left out.
      std::string s = "d:" + std::to_string(dec.precision()) + "," + std::to_string(dec.scale());
      if (type.id() == Type::DECIMAL256) s += ",256";
      return s;
    }
    case Type::LIST: return std::string("+l");
    case Type::LARGE_LIST: return std::string("+L");
    case Type::FIXED_SIZE_LIST:
      return "+w:" + std::to_string(static_cast<const FixedSizeListType&>(type).list_size());
    case Type::STRUCT: return std::string("+s");
    case Type::MAP: return std::string("+m");
    // Gives only the index format. The value type cannot be seen in this string; FillSchema puts
    // it in the dictionary member.
    case Type::DICTIONARY: {
      const auto& index = *static_cast<const DictionaryType&>(type).index_type();
      if (!is_integer(index.id()))
        return Status::Invalid("C data interface: dictionary indices must be integers, got ",
                               index.ToString());
      return FormatString(index);
    }
  }
  return Status::NotImplemented("C data interface: no format string for type ", type.ToString());
}

// A bare type has no field around it, so it goes out with an empty name, nullable and without
// metadata.
Status ExportType(const DataType& type, ArrowSchema* out) {
  return ExportInto(out, [&](ArrowSchema* s) {
    return FillSchema(type, std::string(), true, nullptr, s);
  });
}

Status ExportField(const Field& field, ArrowSchema* out) {
  return ExportInto(out, [&](ArrowSchema* s) {
    if (field.type() == nullptr) return Status::Invalid("C data export of a field without type");
    return FillSchema(*field.type(), field.name(), field.nullable(), field.metadata().get(), s);
  });
}

Status ExportSchema(const Schema& schema, ArrowSchema* out) {
  return ExportInto(out, [&](ArrowSchema* s) {
    // A schema travels as one non-nullable struct type whose children are the columns, with the
    // schema's metadata on the top node. The temporary may die on return because FillSchema copies
    // every string it exports.
    const StructType as_struct(schema.fields());
    return FillSchema(as_struct, std::string(), false, schema.metadata().get(), s);
  });
}

Status ExportArray(const Array& array, ArrowArray* out, ArrowSchema* out_schema) {
  ArrowSchema schema{};
  schema.release = nullptr;
  // The schema is built first into a local, so neither output is written until both exports have
  // succeeded. A failure here leaves nothing to release.
  if (out_schema != nullptr) RIVUL_COLUMNAR_RETURN_NOT_OK(ExportType(*array.type(), &schema));
  Status st = ExportInto(out, [&](ArrowArray* a) { return FillArray(array.data(), a); });
  if (!st.ok()) {
    // The finished schema has not reached the caller, so it must be released here or it would
    // leak. Without a requested schema its release is null and the call does nothing.
    ReleaseSchema(&schema);
    return st;
  }
  if (out_schema != nullptr) *out_schema = schema;
  return Status::OK();
}

Status ExportRecordBatch(const RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  // A consumer reads each column by its field's type: a column of another
  // type, or with buffers shorter than its length, would be read past its end.
  RIVUL_COLUMNAR_RETURN_NOT_OK(batch.Validate().WithPrefix("C data export: "));
  ArrowSchema schema{};
  schema.release = nullptr;
  if (out_schema != nullptr) RIVUL_COLUMNAR_RETURN_NOT_OK(ExportSchema(*batch.schema(), &schema));
  Status st = ExportInto(out, [&](ArrowArray* a) -> Status {
    auto priv = std::make_unique<ArrayPrivate>();
    // The validity slot stays null in the table, which agrees with the null count of 0 passed to
    // Publish. Nulls exist only inside the columns.
    priv->n_buffers = 1;  // a struct without nulls
    const int n = batch.num_columns();
    priv->children.resize(size_t(n));
    for (auto& child : priv->children) child.release = nullptr;
    for (int i = 0; i < n; ++i)
      RIVUL_COLUMNAR_RETURN_NOT_OK(FillArray(batch.column(i)->data(), &priv->children[size_t(i)]));
    // The struct itself has offset 0; a sliced column keeps its own offset in its child struct.
    Publish(std::move(priv), batch.num_rows(), 0, 0, a);
    return Status::OK();
  });
  if (!st.ok()) {
    ReleaseSchema(&schema);
    return st;
  }
  if (out_schema != nullptr) *out_schema = schema;
  return Status::OK();
}

Status ExportRecordBatchReader(std::shared_ptr<RecordBatchReader> reader, ArrowArrayStream* out) {
  if (reader == nullptr) return Status::Invalid("C stream export of a null reader");
  if (out == nullptr) return Status::Invalid("C stream export into a null struct");
  StreamPrivate* priv;
  try {
    // The stream takes over the caller's reference to the reader. This is the only step that
    // allocates, so the struct is written only after it has succeeded.
    priv = new StreamPrivate{std::move(reader), {}};
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("C stream export: allocation failed");
  }
  out->get_schema = &StreamGetSchema;
  out->get_next = &StreamGetNext;
  out->get_last_error = &StreamGetLastError;
  out->release = &StreamRelease;
  out->private_data = priv;
  return Status::OK();
}

// The stream callbacks return this value, and 0 means success to a C consumer. The default
// therefore maps every code without its own case to EINVAL, so no failure can look like success.
int ErrnoFromStatus(const Status& status) {
  switch (status.code()) {
    case StatusCode::OK: return 0;
    case StatusCode::IOError: return EIO;
    case StatusCode::NotImplemented: return ENOSYS;
    case StatusCode::OutOfMemory: return ENOMEM;
    default: return EINVAL;
  }
}

}  // namespace rivul::columnar
