// Import of types, arrays, record batches and streams from the C data and C
// stream interfaces.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/array.h"
#include "columnar/bit_util.h"
#include "columnar/buffer.h"
#include "columnar/c_data.h"
#include "columnar/record_batch.h"
#include "columnar/type.h"

namespace rivul::columnar {

namespace {

// Releases a C struct taken over by an importer when the import is done
// with it, whatever the outcome.
template <typename Struct>
class Consumed {
 public:
  // The guard has to be built after the null check and before any step that can fail, so that the
  // destructor covers each return path. Release runs after the return value is built, which is why
  // type and field importers must copy names, metadata and error text out of the struct.
  explicit Consumed(Struct* s) : s_(s) {}
  ~Consumed() {
    // A struct that arrives already released is skipped here, so importers can create the guard
    // first and report the released state afterwards.
    if (s_ != nullptr && s_->release != nullptr) s_->release(s_);
  }
  // A copy would hold the same pointer and release the struct a second time.
  Consumed(const Consumed&) = delete;
  Consumed& operator=(const Consumed&) = delete;

 private:
  Struct* s_;
};

// Counts in a C struct are the producer's word: vectors sized from them
// reserve at most this many entries up front and grow with what is really
// there.
constexpr int64_t kReserveLimit = 4096;

// A negative count reserves nothing, 10 reserves 10 and 1,000,000 reserves 4096. The result is a
// hint for the first allocation and does not limit how many entries are read.
size_t Reservation(int64_t count) { return size_t(std::clamp<int64_t>(count, 0, kReserveLimit)); }

// Runs an import step; allocation failures become a status, since nothing
// may leave a Result API as an exception.
template <typename Fn>
auto NoThrow(Fn&& fn) -> decltype(fn()) {
  // The return type is that of fn, so the same wrapper serves Status and Result steps, a Status
  // converting into the Result where needed. Exceptions other than the two caught below still
  // propagate.
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("C data import: allocation failed");
  } catch (const std::length_error& e) {
    // A string or vector asked to grow beyond its max_size throws length_error. That points to a
    // bad length in the input rather than to a lack of memory, hence Invalid.
    return Status::Invalid("C data import: ", e.what());
  }
}

// Takes a C struct over into a new owner; on failure the struct is released
// anyway, as every importer promises.
template <typename Owner, typename Struct>
Result<std::shared_ptr<Owner>> TakeOver(Struct* source) {
  // The owner's constructor copies the struct and marks the source released. make_shared allocates
  // before it runs that constructor, so when the allocation throws, the source is still intact and
  // the handler can release it. An Owner whose constructor could throw after marking the source
  // would break this.
  try {
    return std::make_shared<Owner>(source);
  } catch (const std::bad_alloc&) {
    source->release(source);
    // Marking the struct here keeps the promise to the caller without relying on the producer's
    // callback to have done it.
    source->release = nullptr;
    return Status::OutOfMemory("C data import: allocation failed");
  }
}

// ------------------------------------------------------------------- types

Result<int32_t> ParseInt(std::string_view text, std::string_view format) {
  // from_chars ignores the locale and takes no leading space or plus sign, but it does take a
  // minus, so callers that need a non-negative number check that themselves. The end pointer test
  // refuses trailing text: "12x" parses 12 and then fails because x is left over.
  int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end)
    return Status::Invalid("Invalid format string: '", format, "'");
  return value;
}

// The full format string is passed along just for the error text.
Result<TimeUnit::type> ParseUnit(char c, std::string_view format) {
  switch (c) {
    case 's': return TimeUnit::SECOND;
    case 'm': return TimeUnit::MILLI;
    case 'u': return TimeUnit::MICRO;
    case 'n': return TimeUnit::NANO;
    default: return Status::Invalid("Invalid time unit in format string: '", format, "'");
  }
}

// The encoding is an int32 entry count, then for each entry the key length, key bytes, value
// length and value bytes, with no terminators. A null pointer and a count of zero both give a null
// metadata pointer, so callers see one form of "no metadata".
Result<std::shared_ptr<const KeyValueMetadata>> DecodeMetadata(const char* encoded) {
  if (encoded == nullptr) return std::shared_ptr<const KeyValueMetadata>();
  const char* p = encoded;
  auto get_int32 = [&p]() {
    int32_t v;
    // The integers follow strings of any length and so need not be aligned; memcpy reads them in
    // native byte order without an aligned load.
    std::memcpy(&v, p, sizeof v);
    p += sizeof v;
    return v;
  };
  const int32_t n = get_int32();
  if (n < 0) return Status::Invalid("Invalid metadata in C schema: negative entry count");
  if (n == 0) return std::shared_ptr<const KeyValueMetadata>();
  std::vector<std::string> keys, values;
  keys.reserve(Reservation(n));
  values.reserve(Reservation(n));
  for (int32_t i = 0; i < n; ++i) {
    // Key and value have the same layout, so one pass over the two vectors reads the key first and
    // then the value. The order of the list matters.
    for (auto* out : {&keys, &values}) {
      const int32_t len = get_int32();
      if (len < 0) return Status::Invalid("Invalid metadata in C schema: negative length");
      // The bytes are copied, so the metadata outlives the C schema it came from.
      out->emplace_back(p, size_t(len));
      p += len;
    }
  }
  return std::make_shared<const KeyValueMetadata>(std::move(keys), std::move(values));
}

// Declared early because types and fields recurse into each other: a nested type reads its
// children as fields, and each field reads its own type.
Result<std::shared_ptr<Field>> FieldOf(const ArrowSchema& s);

// Builds one field per child in order. Whether a child has been released is checked further down,
// in TypeOf, so a child that was moved out of its parent makes the whole import fail.
Result<FieldVector> ChildFields(const ArrowSchema& s) {
  // A type's fields are counted in an int.
  if (s.n_children < 0 || s.n_children > INT32_MAX || (s.n_children > 0 && s.children == nullptr))
    return Status::Invalid("C schema '", s.format, "' has an invalid child list of ", s.n_children,
                           " children");
  FieldVector fields;
  fields.reserve(Reservation(s.n_children));
  for (int64_t i = 0; i < s.n_children; ++i) {
    if (s.children[i] == nullptr) return Status::Invalid("C schema child ", i, " is null");
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto f, FieldOf(*s.children[i]));
    fields.push_back(std::move(f));
  }
  return fields;
}

// Lists and maps accept exactly one child. The check comes after all children are converted, so an
// error inside a child is reported ahead of a wrong count.
Result<std::shared_ptr<Field>> OnlyChild(const ArrowSchema& s, std::string_view format) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(FieldVector fields, ChildFields(s));
  if (fields.size() != 1)
    return Status::Invalid("C schema of format '", format, "' must have exactly one child, has ",
                           fields.size());
  return fields[0];
}

// The type a schema's format string and children describe, without the
// dictionary.
Result<std::shared_ptr<DataType>> StorageTypeOf(const ArrowSchema& s) {
  // Formats are tried from the single letters to the parameterised and nested ones. Malformed
  // parameters of a known format give Invalid, while a format that matches no branch ends in
  // NotImplemented.
  if (s.format == nullptr) return Status::Invalid("C schema without a format string");
  // The view points into the C schema, which the importer's guard keeps alive until the type has
  // been built.
  const std::string_view f(s.format);
  auto unsupported = [&]() {
    return Status::NotImplemented("Unsupported or invalid format string: '", f, "'");
  };
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return null();
      case 'b': return boolean();
      case 'c': return int8();
      case 'C': return uint8();
      case 's': return int16();
      case 'S': return uint16();
      case 'i': return int32();
      case 'I': return uint32();
      case 'l': return int64();
      case 'L': return uint64();
      case 'e': return float16();
      case 'f': return float32();
      case 'g': return float64();
      case 'u': return utf8();
      case 'z': return binary();
      case 'U': return large_utf8();
      case 'Z': return large_binary();
      default: return unsupported();
    }
  }
  if (f.starts_with("d:")) {
    // d:precision,scale[,bit width]
    std::string_view rest = f.substr(2);
    // For "d:10,2,256" the loop yields "10" and "2" and the push after it adds "256". Without the
    // third part the width stays at 128. An empty part, as in "d:10,", is kept and then refused by
    // ParseInt.
    std::vector<std::string_view> parts;
    for (size_t pos; (pos = rest.find(',')) != std::string_view::npos; rest.remove_prefix(pos + 1))
      parts.push_back(rest.substr(0, pos));
    parts.push_back(rest);
    if (parts.size() < 2 || parts.size() > 3)
      return Status::Invalid("Invalid format string: '", f, "'");
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t precision, ParseInt(parts[0], f));
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t scale, ParseInt(parts[1], f));
    int32_t width = 128;
    if (parts.size() == 3) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(width, ParseInt(parts[2], f));
    }
    // Precision and scale are passed on unchecked; the result of Make is returned as it is,
    // including a failure.
    if (width == 128) return Decimal128Type::Make(precision, scale);
    if (width == 256) return Decimal256Type::Make(precision, scale);
    return Status::NotImplemented("Decimals of bit width ", width, " are not supported: '", f,
                                  "'");
  }
  if (f.starts_with("w:")) {
    // The upper limit is 268435455 bytes, the largest width whose bit count still fits in an
    // int32.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t width, ParseInt(f.substr(2), f));
    // Width 0 is a valid (if empty) type; widths are kept in bits as an int.
    if (width < 0 || width > INT32_MAX / 8) return Status::Invalid("Invalid format string: '", f, "'");
    return fixed_size_binary(width);
  }
  // The unit is the third character and the zone is what follows the colon: "tsu:UTC" gives
  // microseconds in "UTC". "tsu:" is also valid and gives an empty zone string.
  if (f.starts_with("ts") && f.size() >= 4 && f[3] == ':') {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const TimeUnit::type unit, ParseUnit(f[2], f));
    return timestamp(unit, std::string(f.substr(4)));
  }
  // The size test guarantees that f[2] exists for the two unit lookups below. Three-letter formats
  // that match nothing here fall through to the nested formats and end as unsupported.
  if (f.size() == 3) {
    if (f == "tdD") return date32();
    if (f == "tdm") return date64();
    if (f.starts_with("tt")) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const TimeUnit::type unit, ParseUnit(f[2], f));
      // Seconds and milliseconds map to the 32-bit time type, microseconds and nanoseconds to the
      // 64-bit one. This choice fixes the value width that the array import later expects.
      return unit == TimeUnit::SECOND || unit == TimeUnit::MILLI ? time32(unit) : time64(unit);
    }
    if (f.starts_with("tD")) {
      RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const TimeUnit::type unit, ParseUnit(f[2], f));
      return duration(unit);
    }
  }
  if (f == "+l") {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, OnlyChild(s, f));
    return list(std::move(child));
  }
  if (f == "+L") {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, OnlyChild(s, f));
    return large_list(std::move(child));
  }
  if (f.starts_with("+w:")) {
    // The list size follows the colon at index 3, so "+w:16" gives 16. Zero is accepted.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int32_t size, ParseInt(f.substr(3), f));
    if (size < 0) return Status::Invalid("Invalid format string: '", f, "'");
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, OnlyChild(s, f));
    return fixed_size_list(std::move(child), size);
  }
  if (f == "+s") {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(FieldVector fields, ChildFields(s));
    return struct_(std::move(fields));
  }
  // A map's child is a struct of key and value. MapType is built from these two fields alone, so
  // the name, nullability and metadata of the struct field itself are not carried over.
  if (f == "+m") {
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto entries, OnlyChild(s, f));
    if (entries->type()->id() != Type::STRUCT || entries->type()->num_fields() != 2)
      return Status::Invalid("C schema of a map must have a struct child with two fields, got ",
                             entries->type()->ToString());
    const bool sorted = (s.flags & ARROW_FLAG_MAP_KEYS_SORTED) != 0;
    return std::shared_ptr<DataType>(std::make_shared<MapType>(
        entries->type()->field(0), entries->type()->field(1), sorted));
  }
  return unsupported();
}

// For a dictionary-encoded schema the format describes the indices and the dictionary member
// describes the values: format "i" with a dictionary of format "u" gives a dictionary type from
// int32 to utf8. Values go through TypeOf again, so they may be nested or dictionary-encoded
// themselves.
Result<std::shared_ptr<DataType>> TypeOf(const ArrowSchema& s) {
  if (s.release == nullptr) return Status::Invalid("Cannot import a released ArrowSchema");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto type, StorageTypeOf(s));
  if (s.dictionary == nullptr) return type;
  if (!is_integer(type->id()))
    return Status::Invalid("Dictionary indices must be integers, got format '", s.format, "'");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, TypeOf(*s.dictionary));
  // The ordered flag is read from the index schema, not from the schema of the dictionary values.
  return dictionary(std::move(type), std::move(values),
                    (s.flags & ARROW_FLAG_DICTIONARY_ORDERED) != 0);
}

// A null name becomes an empty string. Nullability comes from the schema's flags, so a schema with
// no flags set gives a non-nullable field.
Result<std::shared_ptr<Field>> FieldOf(const ArrowSchema& s) {
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto type, TypeOf(s));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto metadata, DecodeMetadata(s.metadata));
  return field(s.name != nullptr ? std::string(s.name) : std::string(), std::move(type),
               (s.flags & ARROW_FLAG_NULLABLE) != 0, std::move(metadata));
}

// The children are read directly instead of through TypeOf, so the release check is repeated here.
// The root's name and flags are not looked at; its metadata becomes the schema metadata.
Result<std::shared_ptr<Schema>> SchemaOf(const ArrowSchema& s) {
  if (s.release == nullptr) return Status::Invalid("Cannot import a released ArrowSchema");
  if (s.format == nullptr || std::string_view(s.format) != "+s")
    return Status::Invalid("Cannot import a schema from a C schema of format '",
                           s.format != nullptr ? s.format : "", "': a struct ('+s') is needed");
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(FieldVector fields, ChildFields(s));
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto metadata, DecodeMetadata(s.metadata));
  return schema(std::move(fields), std::move(metadata));
}

// ------------------------------------------------------------------ arrays

// The moved-in root of an imported array; releasing it frees the whole tree.
struct ImportedArray {
  // The C structs of children and the dictionary are reached through this copy and are not
  // released one by one; the producer's callback on the root takes care of them.
  ArrowArray array;
  // The C interface lets a struct be moved by a plain copy followed by clearing the source's
  // release. From then on the caller's struct reads as released and this object alone carries the
  // duty to release.
  explicit ImportedArray(ArrowArray* source) : array(*source) { source->release = nullptr; }
  ~ImportedArray() {
    if (array.release != nullptr) array.release(&array);
  }
  // A copy would carry the same callback and private data and release the tree twice.
  ImportedArray(const ImportedArray&) = delete;
  ImportedArray& operator=(const ImportedArray&) = delete;
};

// Producer memory, kept alive by a reference to the imported root.
class ImportedBuffer final : public Buffer {
 public:
  ImportedBuffer(const void* data, int64_t size, std::shared_ptr<ImportedArray> owner)
      : Buffer(static_cast<const uint8_t*>(data), size), owner_(std::move(owner)) {}

 private:
  // The same owner is shared by each buffer wrapped from one import, so a single surviving buffer
  // of one column keeps the memory of the whole imported tree alive.
  std::shared_ptr<ImportedArray> owner_;
};

// Walks the C array and the type in parallel and builds the matching ArrayData tree, wrapping the
// producer's pointers without copying values. In each case Expect has to run first, since the
// later steps index the buffer and child lists without checking them again.
class ArrayImporter {
 public:
  explicit ArrayImporter(std::shared_ptr<ImportedArray> owner) : owner_(std::move(owner)) {}

  Result<std::shared_ptr<ArrayData>> Import(const ArrowArray& c,
                                            const std::shared_ptr<DataType>& type) {
    if (c.release == nullptr) return Status::Invalid("Cannot import a released ArrowArray");
    // A null count of -1 means that the producer has not counted; anything lower has no meaning.
    if (c.length < 0 || c.offset < 0 || c.null_count < -1)
      return Status::Invalid("ArrowArray of type ", type->ToString(),
                             " has a negative length or offset, or an invalid null count");
    // This check keeps offset + length within int64 for all the size computations that follow,
    // here and in the helpers.
    if (c.length > INT64_MAX - c.offset)
      return Status::Invalid("ArrowArray offset + length overflows");
    const Type::type id = type->id();
    // Buffers are wrapped from their start, since the offset is kept in the ArrayData rather than
    // added to the pointer. They must therefore cover offset + length entries: offset 2 and length
    // 8 need 10 entries, not 8.
    const int64_t end = c.offset + c.length;

    if (id == Type::NA) {
      RIVUL_COLUMNAR_RETURN_NOT_OK(Expect(c, *type, 0, 0));
      // Null arrays have no C buffers, yet the ArrayData gets one empty validity slot. The null
      // count is set to the length whatever the producer reported.
      return ArrayData::Make(type, c.length, {nullptr}, c.length, c.offset);
    }

    auto data = std::make_shared<ArrayData>();
    data->type = type;
    data->length = c.length;
    data->offset = c.offset;
    switch (id) {
      case Type::STRING:
      case Type::BINARY: {
        // The C interface passes three buffers in a fixed order: validity, offsets, values. The
        // pushes below must keep that order because ArrayData buffers are addressed by position.
        RIVUL_COLUMNAR_RETURN_NOT_OK(Expect(c, *type, 3, 0));
        RIVUL_COLUMNAR_RETURN_NOT_OK(Validity(c, *data));
        std::shared_ptr<Buffer> offsets;
        // The C struct carries no buffer sizes, so the size of the values comes from the last
        // offset in use.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(const int64_t data_size, Offsets(c, *type, &offsets));
        data->buffers.push_back(std::move(offsets));
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, Wrap(c, 2, data_size, *type));
        data->buffers.push_back(std::move(values));
        break;
      }
      case Type::LIST:
      case Type::MAP: {
        RIVUL_COLUMNAR_RETURN_NOT_OK(Expect(c, *type, 2, 1));
        RIVUL_COLUMNAR_RETURN_NOT_OK(Validity(c, *data));
        std::shared_ptr<Buffer> offsets;
        // The extent of the values is checked against the child by validation.
        RIVUL_COLUMNAR_RETURN_NOT_OK(Offsets(c, *type, &offsets));
        data->buffers.push_back(std::move(offsets));
        // The child keeps its own offset and length; the parent's offset selects entries in the
        // offsets buffer and does not apply to the child directly.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child, Import(*c.children[0], type->field(0)->type()));
        data->child_data.push_back(std::move(child));
        break;
      }
      case Type::FIXED_SIZE_LIST:
      case Type::STRUCT: {
        // A fixed-size list has one child, holding the items of all its slots, and differs from a
        // struct here just in that count.
        const int64_t nchildren = id == Type::STRUCT ? type->num_fields() : 1;
        RIVUL_COLUMNAR_RETURN_NOT_OK(Expect(c, *type, 1, nchildren));
        RIVUL_COLUMNAR_RETURN_NOT_OK(Validity(c, *data));
        for (int64_t i = 0; i < nchildren; ++i) {
          RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto child,
                                         Import(*c.children[i], type->field(int(i))->type()));
          data->child_data.push_back(std::move(child));
        }
        break;
      }
      case Type::DICTIONARY: {
        const auto& dict = static_cast<const DictionaryType&>(*type);
        // The buffers are validity and indices. The dictionary is a separate member of the C
        // struct and does not count as a child.
        RIVUL_COLUMNAR_RETURN_NOT_OK(Expect(c, *type, 2, 0));
        if (c.dictionary == nullptr)
          return Status::Invalid("ArrowArray of type ", type->ToString(), " has no dictionary");
        RIVUL_COLUMNAR_RETURN_NOT_OK(Validity(c, *data));
        int64_t size;
        // With int16 indices, offset 2 and length 8 the size is 10 * 2 = 20 bytes.
        if (!bit_util::CheckedMultiply(end, dict.index_type()->byte_width(), &size))
          return TooLong(c, *type);
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto indices, Wrap(c, 1, size, *type));
        data->buffers.push_back(std::move(indices));
        // The dictionary is imported as an array in its own right, with its own offset and length,
        // and shares the same owner.
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(data->dictionary, Import(*c.dictionary, dict.value_type()));
        break;
      }
      default: {
        if (!is_fixed_width(id))
          return Status::NotImplemented("C data interface: no arrays of type ", type->ToString());
        RIVUL_COLUMNAR_RETURN_NOT_OK(Expect(c, *type, 2, 0));
        RIVUL_COLUMNAR_RETURN_NOT_OK(Validity(c, *data));
        const int bits = type->bit_width();
        // Start with the size of a bit-packed buffer, which is right for one-bit values: 10
        // entries take 2 bytes. Wider types replace it with entries times bytes per value, so 10
        // entries of 32 bits take 40 bytes.
        int64_t size = bit_util::BytesForBits(end);
        if (bits != 1 && !bit_util::CheckedMultiply(end, bits / 8, &size)) return TooLong(c, *type);
        RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto values, Wrap(c, 1, size, *type));
        data->buffers.push_back(std::move(values));
        break;
      }
    }
    return data;
  }

 private:
  static Status TooLong(const ArrowArray& c, const DataType& type) {
    return Status::Invalid("ArrowArray of type ", type.ToString(), ", offset ", c.offset,
                           " and length ", c.length, ": the size of its buffers overflows");
  }

  // Compares the shape of the C struct with what the type needs. After it returns OK,
  // buffers[0..nbuffers-1] and children[0..nchildren-1] may be indexed, though a buffer pointer
  // itself may still be null.
  static Status Expect(const ArrowArray& c, const DataType& type, int64_t nbuffers,
                       int64_t nchildren) {
    if (c.n_buffers != nbuffers)
      return Status::Invalid("Expected ", nbuffers, " buffers for imported type ",
                             type.ToString(), ", ArrowArray struct has ", c.n_buffers);
    if (nbuffers > 0 && c.buffers == nullptr)
      return Status::Invalid("ArrowArray of type ", type.ToString(), " has no buffer list");
    if (c.n_children != nchildren)
      return Status::Invalid("Expected ", nchildren, " children for imported type ",
                             type.ToString(), ", ArrowArray struct has ", c.n_children);
    for (int64_t i = 0; i < nchildren; ++i) {
      if (c.children == nullptr || c.children[i] == nullptr)
        return Status::Invalid("ArrowArray of type ", type.ToString(), " lacks child ", i);
    }
    // A stray dictionary suggests that the type and the array do not belong together; reading the
    // indices as plain values would give wrong data without an error.
    if (type.id() != Type::DICTIONARY && c.dictionary != nullptr)
      return Status::Invalid("ArrowArray of type ", type.ToString(),
                             " has a dictionary but its type is not dictionary-encoded");
    return Status::OK();
  }

  // Wraps buffer i of `size` bytes; a null pointer is only accepted for an
  // empty buffer, and then gives no buffer.
  Result<std::shared_ptr<Buffer>> Wrap(const ArrowArray& c, int i, int64_t size,
                                       const DataType& type) {
    // The int i must be below the buffer count that Expect confirmed.
    const void* p = c.buffers[i];
    if (p == nullptr) {
      if (size > 0)
        return Status::Invalid("ArrowArray of type ", type.ToString(), " lacks buffer #", i);
      return std::shared_ptr<Buffer>();
    }
    return std::shared_ptr<Buffer>(std::make_shared<ImportedBuffer>(p, size, owner_));
  }

  // The validity bitmap is only taken when the producer reports nulls (or
  // an unknown count); no bitmap means no nulls.
  Status Validity(const ArrowArray& c, ArrayData& data) {
    const void* p = c.buffers[0];
    // With a reported count of zero a bitmap is dropped even if present. A missing bitmap settles
    // an unknown count at zero, but contradicts a positive one and is refused.
    if (c.null_count == 0 || p == nullptr) {
      if (c.null_count > 0)
        return Status::Invalid("ArrowArray of type ", data.type->ToString(), " has ",
                               c.null_count, " nulls but no validity bitmap");
      data.null_count = 0;
      data.buffers.push_back(nullptr);
      return Status::OK();
    }
    data.null_count = c.null_count;  // -1 stays unknown
    // The bitmap is sized from bit 0 through offset + length, in line with the offset being kept
    // apart from the pointer.
    data.buffers.push_back(std::make_shared<ImportedBuffer>(
        p, bit_util::BytesForBits(c.offset + c.length), owner_));
    return Status::OK();
  }

  // Wraps the 32-bit offsets; gives the last offset in use (the extent of
  // the values they address).
  Result<int64_t> Offsets(const ArrowArray& c, const DataType& type,
                          std::shared_ptr<Buffer>* out) {
    const auto* p = static_cast<const int32_t*>(c.buffers[1]);
    // A missing offsets buffer is tolerated for an empty array; the extent is then zero, so the
    // values buffer may be null as well.
    if (p == nullptr) {
      if (c.length > 0)
        return Status::Invalid("ArrowArray of type ", type.ToString(), " lacks its offsets");
      *out = nullptr;
      return int64_t{0};
    }
    int64_t size;
    // There is one more offset than there are entries. Offset 2 and length 3 need 6 offsets, or 24
    // bytes, of which entries 2 to 5 are in use.
    if (!bit_util::CheckedAdd(c.offset + c.length, 1, &size) ||
        !bit_util::CheckedMultiply(size, int64_t(sizeof(int32_t)), &size))
      return TooLong(c, type);
    *out = std::make_shared<ImportedBuffer>(p, size, owner_);
    // With no entries in use, no offset is read and the values are taken to be empty.
    if (c.length == 0) return int64_t{0};
    // Just the two ends are compared here. The extent is the last offset, not the difference,
    // because offsets count from the start of the values: a range of 10..25 needs 25 bytes.
    const int32_t first = p[c.offset];
    const int32_t last = p[c.offset + c.length];
    if (first < 0 || last < first)
      return Status::Invalid("ArrowArray of type ", type.ToString(), " has invalid offsets ",
                             first, "..", last);
    return int64_t{last};
  }

  std::shared_ptr<ImportedArray> owner_;
};

Result<std::shared_ptr<ArrayData>> ImportData(ArrowArray* array,
                                              const std::shared_ptr<DataType>& type) {
  // These two cases return before anything is taken over, as there is nothing to release.
  if (array == nullptr) return Status::Invalid("Cannot import a null ArrowArray");
  if (array->release == nullptr) return Status::Invalid("Cannot import a released ArrowArray");
  // Taken over first, so that it is released whatever happens next.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto owner, TakeOver<ImportedArray>(array));
  if (type == nullptr) return Status::Invalid("C data import needs a type");
  return NoThrow([&]() -> Result<std::shared_ptr<ArrayData>> {
    // The wrapped buffers hold references to owner. If the import fails, or if it wraps no buffer
    // at all, as for a null array, the last reference goes away on return and the producer's
    // memory is released then.
    ArrayImporter importer(owner);
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, importer.Import(owner->array, type));
    // The importer checks the shape of the C struct; this pass checks the finished ArrayData, such
    // as list offsets against the length of their child.
    RIVUL_COLUMNAR_RETURN_NOT_OK(ValidateArrayData(*data));
    return data;
  });
}

// ----------------------------------------------------------------- streams

Status StatusFromErrno(int code, const char* last_error, std::string_view what) {
  // The text is copied at once because the producer's pointer is valid just until the next call on
  // the stream. Without a text, the message is made from the callback name and strerror.
  std::string message = last_error != nullptr && *last_error != '\0'
                            ? std::string(last_error)
                            : std::string(what) + " failed: " + std::strerror(code);
  // A producer of this library hands out the status text ("Invalid: ..."):
  // its code is taken back from there, so that the code is named once.
  for (int8_t c = 1; c <= int8_t(StatusCode::SerializationError); ++c) {
    const std::string_view name = Status::CodeAsString(StatusCode(c));
    // The message must start with the code's name, then ": ", then at least one more character.
    // "Invalid: bad width" yields code Invalid and text "bad width". A recognised prefix wins over
    // the errno value.
    if (message.size() > name.size() + 2 && message.compare(0, name.size(), name) == 0 &&
        message.compare(name.size(), 2, ": ") == 0)
      return Status(StatusCode(c), message.substr(name.size() + 2));
  }
  // Reached for messages without a known prefix. The three mapped codes mirror those that the
  // exporter returns, and any other errno becomes an IOError.
  switch (code) {
    case EINVAL: return Status::Invalid(std::move(message));
    case ENOMEM: return Status::OutOfMemory(std::move(message));
    case ENOSYS: return Status::NotImplemented(std::move(message));
    default: return Status::IOError(std::move(message));
  }
}

// Holds the moved-in stream until its end, Close or destruction, whichever comes first. Init must
// succeed before the first ReadNext, which needs the schema to interpret the arrays.
class ImportedStreamReader final : public RecordBatchReader {
 public:
  // Callbacks receive the address of this copy, not of the caller's struct, which is marked
  // released and may go away.
  explicit ImportedStreamReader(ArrowArrayStream* source) : stream_(*source) {
    source->release = nullptr;
  }
  ~ImportedStreamReader() override { ReleaseStream(); }

  Status Init() {
    // Starts out released, so that the import reports an error if the producer returns 0 without
    // filling the struct in.
    ArrowSchema c_schema{};
    c_schema.release = nullptr;
    const int rc = stream_.get_schema(&stream_, &c_schema);
    if (rc != 0)
      return NoThrow([&] { return StatusFromErrno(rc, stream_.get_last_error(&stream_), "get_schema"); });
    // ImportSchema takes over the local struct and releases it on success and failure alike, so no
    // cleanup is needed here.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(schema_, ImportSchema(&c_schema));
    return Status::OK();
  }

  std::shared_ptr<Schema> schema() const override { return schema_; }

  Status ReadNext(std::shared_ptr<RecordBatch>* batch) override {
    // The caller's pointer is cleared first, so after an error or at the end it does not still
    // hold the previous batch.
    batch->reset();
    // Once the stream has been released, by reaching its end or through Close, further calls
    // report the end again with an OK status and a null batch, without touching the producer.
    if (stream_.release == nullptr) return Status::OK();
    ArrowArray c_array{};
    c_array.release = nullptr;
    const int rc = stream_.get_next(&stream_, &c_array);
    if (rc != 0)
      return NoThrow([&] { return StatusFromErrno(rc, stream_.get_last_error(&stream_), "get_next"); });
    if (c_array.release == nullptr) {
      // End of stream: let the producer go at once.
      ReleaseStream();
      return Status::OK();
    }
    // Each batch is checked against the schema read by Init. A failed import leaves the stream
    // held, and the array has been consumed either way.
    RIVUL_COLUMNAR_ASSIGN_OR_RAISE(*batch, ImportRecordBatch(&c_array, schema_));
    return Status::OK();
  }

  Status Close() override {
    ReleaseStream();
    return Status::OK();
  }

 private:
  // May be called repeatedly: Close, the end of the stream and the destructor all come here, and
  // clearing release makes later calls do nothing. Batches already handed out have their own owner
  // and do not depend on the stream struct.
  void ReleaseStream() {
    if (stream_.release != nullptr) stream_.release(&stream_);
    stream_.release = nullptr;
  }

  ArrowArrayStream stream_;
  std::shared_ptr<Schema> schema_;
};

}  // namespace

Result<std::shared_ptr<DataType>> ImportType(ArrowSchema* schema) {
  if (schema == nullptr) return Status::Invalid("Cannot import a null ArrowSchema");
  // Placed after the null check and ahead of the parsing, so the schema is released on success and
  // on each parse error.
  Consumed<ArrowSchema> guard(schema);
  return NoThrow([&] { return TypeOf(*schema); });
}

Result<std::shared_ptr<Field>> ImportField(ArrowSchema* schema) {
  if (schema == nullptr) return Status::Invalid("Cannot import a null ArrowSchema");
  Consumed<ArrowSchema> guard(schema);
  if (schema->release == nullptr) return Status::Invalid("Cannot import a released ArrowSchema");
  return NoThrow([&] { return FieldOf(*schema); });
}

Result<std::shared_ptr<Schema>> ImportSchema(ArrowSchema* schema) {
  if (schema == nullptr) return Status::Invalid("Cannot import a null ArrowSchema");
  Consumed<ArrowSchema> guard(schema);
  return NoThrow([&] { return SchemaOf(*schema); });
}

Result<std::shared_ptr<Array>> ImportArray(ArrowArray* array, std::shared_ptr<DataType> type) {
  // The producer's array is taken over inside ImportData. From there on the buffers in data keep
  // it alive, so a failure in MakeArray needs no explicit release.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, ImportData(array, type));
  return NoThrow([&]() -> Result<std::shared_ptr<Array>> { return MakeArray(std::move(data)); });
}

Result<std::shared_ptr<Array>> ImportArray(ArrowArray* array, ArrowSchema* type) {
  auto imported_type = ImportType(type);
  if (!imported_type.ok()) {
    // The array has not been taken over yet when the type fails, so it is released here to keep
    // the promise that both structs are consumed.
    if (array != nullptr && array->release != nullptr) array->release(array);
    return imported_type.status();
  }
  return ImportArray(array, std::move(imported_type).ValueUnsafe());
}

Result<std::shared_ptr<RecordBatch>> ImportRecordBatch(ArrowArray* array,
                                                       std::shared_ptr<Schema> schema) {
  if (schema == nullptr) {
    // Like a failed type import above, this return happens before ImportData takes the array over.
    if (array != nullptr && array->release != nullptr) array->release(array);
    return Status::Invalid("C data import of a record batch needs a schema");
  }
  // A record batch travels as a struct array, so the schema's fields are wrapped into a struct
  // type and the general array import does the rest.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto data, ImportData(array, struct_(schema->fields())));
  // A record batch has no row-level validity, so null rows of the struct could not be represented.
  // An unknown count is resolved by GetNullCount first.
  if (data->GetNullCount() != 0)
    return Status::Invalid("Cannot import a struct array with top-level nulls as a record batch");
  return NoThrow([&]() -> Result<std::shared_ptr<RecordBatch>> {
    std::vector<std::shared_ptr<ArrayData>> columns;
    columns.reserve(data->child_data.size());
    for (const auto& child : data->child_data) {
      // Struct children are addressed through the parent's offset.
      if (data->offset != 0 || child->length != data->length) {
        // With a parent offset of 2 and length of 3 over children of length 8, each column becomes
        // Slice(2, 3). A child longer than the parent is also cut, because the columns must match
        // the batch's row count.
        columns.push_back(child->Slice(data->offset, data->length));
      } else {
        columns.push_back(child);
      }
    }
    return RecordBatch::Make(std::move(schema), data->length, columns);
  });
}

Result<std::shared_ptr<RecordBatch>> ImportRecordBatch(ArrowArray* array, ArrowSchema* schema) {
  // The schema goes first because the array cannot be interpreted without it; on failure the array
  // is released here, as it has not been taken over.
  auto imported_schema = ImportSchema(schema);
  if (!imported_schema.ok()) {
    if (array != nullptr && array->release != nullptr) array->release(array);
    return imported_schema.status();
  }
  return ImportRecordBatch(array, std::move(imported_schema).ValueUnsafe());
}

Result<std::shared_ptr<RecordBatchReader>> ImportRecordBatchReader(ArrowArrayStream* stream) {
  if (stream == nullptr) return Status::Invalid("Cannot import a null ArrowArrayStream");
  if (stream->release == nullptr)
    return Status::Invalid("Cannot import a released ArrowArrayStream");
  // After this the reader owns the stream. If Init fails, the reader is destroyed on return and
  // its destructor releases the stream.
  RIVUL_COLUMNAR_ASSIGN_OR_RAISE(auto reader, TakeOver<ImportedStreamReader>(stream));
  RIVUL_COLUMNAR_RETURN_NOT_OK(NoThrow([&] { return reader->Init(); }));
  return std::shared_ptr<RecordBatchReader>(std::move(reader));
}

}  // namespace rivul::columnar
