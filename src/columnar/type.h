/*
 * Describes the shape of columnar data: what type a column has, how it is named, and how columns
 * line up in a table. A DataType can hold child Fields and each Field holds a DataType, so nested
 * types form a tree, with Schema as the ordered top level. Nodes are held through shared_ptr and
 * the public interface of types, fields and schemas has no setters, so one node can sit in many
 * trees; a change goes through const methods such as WithName or AddField, which hand back another
 * object. Comparison enters through Equals, and types with the same id are then told apart by the
 * virtual EqualsImpl. KeyValueMetadata can be edited while it is being built, but fields and
 * schemas hold it as const.
 */
#pragma once

// Logical types, fields, key-value metadata and schemas.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "columnar/status.h"

namespace rivul::columnar {

// Type ids, numbered as in the columnar format's reference implementation.
struct Type {
  // The int8_t base keeps an id to one byte. The numbers have gaps (20 to 23, 26 to 29, 30 to 32),
  // so a new name must not shift the others, and a table indexed by id needs 37 slots for ids 0 to
  // 36, more than there are names.
  enum type : int8_t {
    NA = 0,
    BOOL = 1,
    UINT8 = 2,
    INT8 = 3,
    UINT16 = 4,
    INT16 = 5,
    UINT32 = 6,
    INT32 = 7,
    UINT64 = 8,
    INT64 = 9,
    HALF_FLOAT = 10,
    FLOAT = 11,
    DOUBLE = 12,
    STRING = 13,
    BINARY = 14,
    FIXED_SIZE_BINARY = 15,
    DATE32 = 16,
    DATE64 = 17,
    TIMESTAMP = 18,
    TIME32 = 19,
    TIME64 = 20,
    DECIMAL128 = 23,
    DECIMAL256 = 24,
    LIST = 25,
    STRUCT = 26,
    DICTIONARY = 29,
    MAP = 30,
    FIXED_SIZE_LIST = 32,
    DURATION = 33,
    LARGE_STRING = 34,
    LARGE_BINARY = 35,
    LARGE_LIST = 36,
  };
};

struct TimeUnit {
  // Each step is 1000 times finer, so the number n stands for 10^(3n) ticks per second: MICRO = 2
  // gives 1,000,000.
  enum type : int8_t { SECOND = 0, MILLI = 1, MICRO = 2, NANO = 3 };
};
// "s", "ms", "us", "ns".
std::string_view TimeUnitToString(TimeUnit::type unit);

// DataType and Field refer to each other, so one must be declared before it is defined. A
// shared_ptr to an incomplete Field may be stored and returned, but not dereferenced; inline
// bodies above the definition of Field therefore cannot call its methods.
class DataType;
class Field;
class KeyValueMetadata;
using FieldVector = std::vector<std::shared_ptr<Field>>;

// Ordered string pairs attached to fields and schemas. Order is kept as
// inserted; equality does not depend on order.
class KeyValueMetadata {
 public:
  KeyValueMetadata() = default;
  // keys and values must have the same length (std::invalid_argument).
  KeyValueMetadata(std::vector<std::string> keys, std::vector<std::string> values);
  // Not explicit, so a braced list of pairs converts straight to metadata. Taking pairs also means
  // that keys and values cannot differ in length here.
  KeyValueMetadata(std::initializer_list<std::pair<std::string, std::string>> pairs);

  void Append(std::string key, std::string value);
  // Replaces the value of the first occurrence of `key`, or appends.
  void Set(std::string key, std::string value);
  // KeyError when absent.
  Result<std::string> Get(std::string_view key) const;
  // Compares with >= 0 because index 0 is a valid hit; only -1 means absent.
  bool Contains(std::string_view key) const { return FindKey(key) >= 0; }
  // Index of the first occurrence, or -1.
  int FindKey(std::string_view key) const;

  int64_t size() const { return int64_t(keys_.size()); }
  // No bounds check here or in value(): i must lie in 0 to size() - 1. A negative i, such as the
  // -1 of a failed FindKey, turns into a huge size_t, so test it first.
  const std::string& key(int64_t i) const { return keys_[size_t(i)]; }
  const std::string& value(int64_t i) const { return values_[size_t(i)]; }
  const std::vector<std::string>& keys() const { return keys_; }
  const std::vector<std::string>& values() const { return values_; }

  bool Equals(const KeyValueMetadata& other) const;
  // "\n-- metadata --\nkey: value..." as appended to a schema's text.
  std::string ToString() const;
  // Copies both vectors, so the result can be edited without touching the source. This is the way
  // from a shared const block to one that can be changed.
  std::shared_ptr<KeyValueMetadata> Copy() const {
    return std::make_shared<KeyValueMetadata>(*this);
  }

 private:
  // Parallel vectors: keys_[i] belongs to values_[i]. size() looks at keys_ alone, so code that
  // adds or removes an entry must change both, or value(i) would read past the end or return
  // another key's value.
  std::vector<std::string> keys_;
  std::vector<std::string> values_;
};

// The pointer is to const, the form Field and Schema accept, so several of them can share one
// block and none can alter it through this pointer.
std::shared_ptr<const KeyValueMetadata> key_value_metadata(std::vector<std::string> keys,
                                                           std::vector<std::string> values);
std::shared_ptr<const KeyValueMetadata> key_value_metadata(
    std::initializer_list<std::pair<std::string, std::string>> pairs);

// Base of every logical type. Types are immutable and shared.
class DataType {
 public:
  virtual ~DataType() = default;
  // Copying through the base would slice off the parameters of a derived type, such as a
  // timestamp's unit. Pass the shared_ptr around instead.
  DataType(const DataType&) = delete;
  DataType& operator=(const DataType&) = delete;

  // The tag to switch on before a downcast. It matches the static type_id of the concrete class,
  // which lets templates name the same id without an object.
  Type::type id() const { return id_; }
  // The canonical text: "int64", "string", "timestamp[ms, tz=UTC]",
  // "list<item: float>", "decimal128(10, 2)", ...
  virtual std::string ToString(bool show_metadata = false) const = 0;
  // Structural equality. Field metadata only counts with check_metadata;
  // the names of list and map children never count, their nullability does.
  bool Equals(const DataType& other, bool check_metadata = false) const;
  // A null other counts as unequal and is not dereferenced. The object this is called on must
  // still exist, so with two pointers that may be null, check the left one first.
  bool Equals(const std::shared_ptr<DataType>& other, bool check_metadata = false) const {
    return other != nullptr && Equals(*other, check_metadata);
  }

  // Holds child fields only. A DictionaryType keeps its index and value types in members of its
  // own and adds no child, so a walk over fields() does not reach them.
  const FieldVector& fields() const { return children_; }
  int num_fields() const { return int(children_.size()); }
  const std::shared_ptr<Field>& field(int i) const { return children_[size_t(i)]; }

  // Bits per value for fixed-width types (1 for bool, 0 for null), -1 otherwise.
  virtual int bit_width() const { return -1; }
  // Zero and -1 pass through unchanged, so variable-length types still give -1. 128 bits give 16
  // bytes, but the single bit of bool is not positive after division: 1 / 8 is 0, the same answer
  // as for null. Code that sizes buffers has to handle bool through bit_width().
  int byte_width() const {
    const int bits = bit_width();
    return bits > 0 ? bits / 8 : bits;
  }

 protected:
  // Protected, so an id is chosen by a derived class and not by users of the type.
  explicit DataType(Type::type id) : id_(id) {}
  // Called only when ids match.
  virtual bool EqualsImpl(const DataType& other, bool check_metadata) const;

  Type::type id_;
  // Filled by the constructors of nested types and left empty by the rest. The list-like classes
  // read children_[0] with no check, so their constructors must put a child there.
  FieldVector children_;
};

// Compares the types themselves. Applying == to two shared_ptr<DataType> compares addresses
// instead, so two separately built but equal timestamp types would differ; dereference them or use
// Equals.
bool operator==(const DataType& a, const DataType& b);

namespace detail {
std::string SimpleTypeName(Type::type id);
}  // namespace detail

// Produces a complete final class for a type without parameters. c_type is the C++ type of one
// value and type_id the compile-time tag. ToString ignores its flag, since there are no child
// fields whose metadata could be shown. No EqualsImpl is needed, as a matching id leaves nothing
// more to compare.
#define RIVUL_COLUMNAR_SIMPLE_TYPE(NAME, ID, CTYPE, BITS)                                  \
  class NAME final : public DataType {                                                     \
   public:                                                                                 \
    using c_type = CTYPE;                                                                  \
    static constexpr Type::type type_id = Type::ID;                                        \
    NAME() : DataType(Type::ID) {}                                                         \
    int bit_width() const override { return BITS; }                                        \
    std::string ToString(bool = false) const override { return detail::SimpleTypeName(Type::ID); } \
  };

// The width is given beside the C++ type because they can disagree: BooleanType has c_type bool
// but 1 bit per value, so sizeof(c_type) * 8 is no substitute for bit_width(). Nor does c_type
// identify a type: HalfFloatType and UInt16Type share uint16_t, and Date32Type and Int32Type share
// int32_t. Dispatch on type_id.
RIVUL_COLUMNAR_SIMPLE_TYPE(BooleanType, BOOL, bool, 1)
RIVUL_COLUMNAR_SIMPLE_TYPE(Int8Type, INT8, int8_t, 8)
RIVUL_COLUMNAR_SIMPLE_TYPE(Int16Type, INT16, int16_t, 16)
RIVUL_COLUMNAR_SIMPLE_TYPE(Int32Type, INT32, int32_t, 32)
RIVUL_COLUMNAR_SIMPLE_TYPE(Int64Type, INT64, int64_t, 64)
RIVUL_COLUMNAR_SIMPLE_TYPE(UInt8Type, UINT8, uint8_t, 8)
RIVUL_COLUMNAR_SIMPLE_TYPE(UInt16Type, UINT16, uint16_t, 16)
RIVUL_COLUMNAR_SIMPLE_TYPE(UInt32Type, UINT32, uint32_t, 32)
RIVUL_COLUMNAR_SIMPLE_TYPE(UInt64Type, UINT64, uint64_t, 64)
RIVUL_COLUMNAR_SIMPLE_TYPE(HalfFloatType, HALF_FLOAT, uint16_t, 16)
RIVUL_COLUMNAR_SIMPLE_TYPE(FloatType, FLOAT, float, 32)
RIVUL_COLUMNAR_SIMPLE_TYPE(DoubleType, DOUBLE, double, 64)
RIVUL_COLUMNAR_SIMPLE_TYPE(Date32Type, DATE32, int32_t, 32)
RIVUL_COLUMNAR_SIMPLE_TYPE(Date64Type, DATE64, int64_t, 64)
#undef RIVUL_COLUMNAR_SIMPLE_TYPE

class NullType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::NA;
  NullType() : DataType(Type::NA) {}
  // Zero rather than the inherited -1: a null column has a known width of nothing, while -1 means
  // that the width is not fixed.
  int bit_width() const override { return 0; }
  std::string ToString(bool = false) const override { return "null"; }
};

// Variable-length bytes with 32-bit offsets (binary) and its UTF-8 form.
class BinaryType : public DataType {
 public:
  using offset_type = int32_t;
  static constexpr Type::type type_id = Type::BINARY;
  BinaryType() : DataType(Type::BINARY) {}
  // Uses id_, not type_id, so a StringType, which inherits this method, prints its own name.
  std::string ToString(bool = false) const override { return detail::SimpleTypeName(id_); }

 protected:
  // Lets StringType pass its own id while staying usable as a BinaryType. Code holding a
  // BinaryType reference must call id() to tell them apart, since BinaryType::type_id is BINARY
  // whatever the object is.
  explicit BinaryType(Type::type id) : DataType(id) {}
};

class StringType final : public BinaryType {
 public:
  static constexpr Type::type type_id = Type::STRING;
  StringType() : BinaryType(Type::STRING) {}
};

// The 64-bit offset forms exist as types only (for naming foreign columns).
class LargeBinaryType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::LARGE_BINARY;
  LargeBinaryType() : DataType(Type::LARGE_BINARY) {}
  std::string ToString(bool = false) const override { return "large_binary"; }
};

// Derives from DataType directly, so unlike StringType it cannot be cast to BinaryType, whose
// offset_type is 32 bits wide.
class LargeStringType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::LARGE_STRING;
  LargeStringType() : DataType(Type::LARGE_STRING) {}
  std::string ToString(bool = false) const override { return "large_string"; }
};

class FixedSizeBinaryType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::FIXED_SIZE_BINARY;
  explicit FixedSizeBinaryType(int32_t byte_width)
      : DataType(Type::FIXED_SIZE_BINARY), byte_width_(byte_width) {}
  // The width is stored in bytes and reported in bits, so byte_width() divides it back: 16 becomes
  // 128, then 16 again. A width of 0 reports 0, like null.
  int bit_width() const override { return byte_width_ * 8; }
  std::string ToString(bool = false) const override;

 protected:
  // Two types with this id can still differ in width, so the id alone does not settle equality.
  // Because the ids already match on entry, other can be cast to this class.
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;

 private:
  int32_t byte_width_;
};

// Values are 64-bit counts of the unit, so the unit sets the range: an int64_t spans about 292
// years each way in nanoseconds and about 292,000 in microseconds. The unit has no default here,
// unlike in the time and duration classes.
class TimestampType final : public DataType {
 public:
  using c_type = int64_t;
  static constexpr Type::type type_id = Type::TIMESTAMP;
  explicit TimestampType(TimeUnit::type unit, std::string timezone = {})
      : DataType(Type::TIMESTAMP), unit_(unit), timezone_(std::move(timezone)) {}
  TimeUnit::type unit() const { return unit_; }
  const std::string& timezone() const { return timezone_; }
  int bit_width() const override { return 64; }
  std::string ToString(bool = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;

 private:
  TimeUnit::type unit_;
  std::string timezone_;
};

// time32 (s, ms), time64 (us, ns) and duration share one shape.
class TimeUnitType : public DataType {
 public:
  TimeUnit::type unit() const { return unit_; }
  std::string ToString(bool = false) const override;

 protected:
  // Stores the unit as given, without checking that it suits the id. The caller must pick a unit
  // that belongs to the class.
  TimeUnitType(Type::type id, TimeUnit::type unit) : DataType(id), unit_(unit) {}
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;
  TimeUnit::type unit_;
};

// Seconds and milliseconds suit 32 bits because a day has 86,400,000 ms, well below the int32_t
// limit of 2,147,483,647. The same day is 86,400,000,000 us, which is why the finer units belong
// to Time64Type.
class Time32Type final : public TimeUnitType {
 public:
  using c_type = int32_t;
  static constexpr Type::type type_id = Type::TIME32;
  explicit Time32Type(TimeUnit::type unit = TimeUnit::MILLI) : TimeUnitType(Type::TIME32, unit) {}
  int bit_width() const override { return 32; }
};

class Time64Type final : public TimeUnitType {
 public:
  using c_type = int64_t;
  static constexpr Type::type type_id = Type::TIME64;
  explicit Time64Type(TimeUnit::type unit = TimeUnit::NANO) : TimeUnitType(Type::TIME64, unit) {}
  int bit_width() const override { return 64; }
};

// Uses 64 bits for every unit, so the unit need not be split over two classes as it is for time of
// day.
class DurationType final : public TimeUnitType {
 public:
  using c_type = int64_t;
  static constexpr Type::type type_id = Type::DURATION;
  explicit DurationType(TimeUnit::type unit = TimeUnit::MILLI)
      : TimeUnitType(Type::DURATION, unit) {}
  int bit_width() const override { return 64; }
};

// Scale is the number of decimal digits after the point: with scale 2 the stored integer 12345
// reads as 123.45. Precision counts all digits, so decimal(10, 2) leaves 8 before the point.
class DecimalType : public DataType {
 public:
  int32_t precision() const { return precision_; }
  int32_t scale() const { return scale_; }
  std::string ToString(bool = false) const override;

 protected:
  DecimalType(Type::type id, int32_t precision, int32_t scale)
      : DataType(id), precision_(precision), scale_(scale) {}
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;
  int32_t precision_;
  int32_t scale_;
};

// 16-byte little-endian two's complement values.
class Decimal128Type final : public DecimalType {
 public:
  static constexpr Type::type type_id = Type::DECIMAL128;
  // 38 is the largest digit count that fits in full: a signed 128-bit integer ends near 1.7 *
  // 10^38, so 38 nines fit and 39 do not.
  static constexpr int32_t kMaxPrecision = 38;
  // Unchecked; Make validates 1 <= precision <= 38.
  Decimal128Type(int32_t precision, int32_t scale)
      : DecimalType(Type::DECIMAL128, precision, scale) {}
  // Use this for a precision that comes from input, since the Result can carry the error back to
  // the caller.
  static Result<std::shared_ptr<DataType>> Make(int32_t precision, int32_t scale);
  int bit_width() const override { return 128; }
};

class Decimal256Type final : public DecimalType {
 public:
  static constexpr Type::type type_id = Type::DECIMAL256;
  // Same reasoning with 256 bits: the limit is near 5.8 * 10^76, so 76 nines fit and 77 do not.
  static constexpr int32_t kMaxPrecision = 76;
  Decimal256Type(int32_t precision, int32_t scale)
      : DecimalType(Type::DECIMAL256, precision, scale) {}
  static Result<std::shared_ptr<DataType>> Make(int32_t precision, int32_t scale);
  int bit_width() const override { return 256; }
};

// list<item: T>: one child field, 32-bit offsets.
class ListType final : public DataType {
 public:
  using offset_type = int32_t;
  static constexpr Type::type type_id = Type::LIST;
  // Takes the child as a Field, which keeps its name, nullability and metadata. The overload below
  // takes a bare type, which carries none of these.
  explicit ListType(std::shared_ptr<Field> value_field);
  explicit ListType(std::shared_ptr<DataType> value_type);
  const std::shared_ptr<Field>& value_field() const { return children_[0]; }
  // Only declared here because it has to look inside the child Field, which is still incomplete at
  // this point.
  const std::shared_ptr<DataType>& value_type() const;
  std::string ToString(bool show_metadata = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;
};

// Not related to ListType by inheritance, so a cast or switch case for LIST does not cover it.
class LargeListType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::LARGE_LIST;
  explicit LargeListType(std::shared_ptr<Field> value_field);
  const std::shared_ptr<Field>& value_field() const { return children_[0]; }
  const std::shared_ptr<DataType>& value_type() const;
  std::string ToString(bool show_metadata = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;
};

// bit_width() is not overridden and stays -1, although each value has the same number of items.
// Generic code that relies on bit_width() therefore treats it as not fixed-width.
class FixedSizeListType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::FIXED_SIZE_LIST;
  FixedSizeListType(std::shared_ptr<Field> value_field, int32_t list_size);
  const std::shared_ptr<Field>& value_field() const { return children_[0]; }
  const std::shared_ptr<DataType>& value_type() const;
  int32_t list_size() const { return list_size_; }
  std::string ToString(bool show_metadata = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;

 private:
  // Kept outside children_, so comparing the child fields alone would miss it: lists of 3 and of 4
  // floats have equal children but are different types.
  int32_t list_size_;
};

class StructType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::STRUCT;
  // Children keep the order given, and names may repeat. Position is the sure way to reach a
  // child, as a repeated name cannot be looked up with GetFieldIndex.
  explicit StructType(FieldVector fields);
  // -1 when absent or duplicated.
  int GetFieldIndex(std::string_view name) const;
  std::shared_ptr<Field> GetFieldByName(std::string_view name) const;
  std::string ToString(bool show_metadata = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;
};

// map<K, V>: a list of struct<key: K not null, value: V> entries.
class MapType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::MAP;
  MapType(std::shared_ptr<Field> key_field, std::shared_ptr<Field> item_field,
          bool keys_sorted = false);
  MapType(std::shared_ptr<DataType> key_type, std::shared_ptr<DataType> item_type,
          bool keys_sorted = false);
  const std::shared_ptr<Field>& value_field() const { return children_[0]; }  // "entries"
  const std::shared_ptr<DataType>& value_type() const;
  // Key and item sit two levels down: the map's child is the entries field, and that field's
  // struct type holds them. Walking fields() on the map meets the entries first.
  const std::shared_ptr<Field>& key_field() const;
  const std::shared_ptr<Field>& item_field() const;
  const std::shared_ptr<DataType>& key_type() const;
  const std::shared_ptr<DataType>& item_type() const;
  // A type holds no values, so this records what the builder of the type declared and says nothing
  // about any check of the data.
  bool keys_sorted() const { return keys_sorted_; }
  std::string ToString(bool show_metadata = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;

 private:
  bool keys_sorted_;
};

class DictionaryType final : public DataType {
 public:
  static constexpr Type::type type_id = Type::DICTIONARY;
  // Keeps both types as passed. index_type must not be null, because bit_width() dereferences it.
  DictionaryType(std::shared_ptr<DataType> index_type, std::shared_ptr<DataType> value_type,
                 bool ordered = false)
      : DataType(Type::DICTIONARY),
        index_type_(std::move(index_type)),
        value_type_(std::move(value_type)),
        ordered_(ordered) {}
  const std::shared_ptr<DataType>& index_type() const { return index_type_; }
  const std::shared_ptr<DataType>& value_type() const { return value_type_; }
  bool ordered() const { return ordered_; }
  // A column of this type stores indices, so the width is that of the index: int16 indices into
  // strings give 16, although the string type itself gives -1.
  int bit_width() const override { return index_type_->bit_width(); }
  std::string ToString(bool show_metadata = false) const override;

 protected:
  bool EqualsImpl(const DataType& other, bool check_metadata) const override;

 private:
  std::shared_ptr<DataType> index_type_;
  std::shared_ptr<DataType> value_type_;
  bool ordered_;
};

// Factories. Types without parameters are shared singletons.
const std::shared_ptr<DataType>& null();
// Returns a reference to the shared pointer, so a call does not touch the reference count; copy
// the pointer to keep a share of ownership.
const std::shared_ptr<DataType>& boolean();
const std::shared_ptr<DataType>& int8();
const std::shared_ptr<DataType>& int16();
const std::shared_ptr<DataType>& int32();
const std::shared_ptr<DataType>& int64();
const std::shared_ptr<DataType>& uint8();
const std::shared_ptr<DataType>& uint16();
const std::shared_ptr<DataType>& uint32();
const std::shared_ptr<DataType>& uint64();
const std::shared_ptr<DataType>& float16();
const std::shared_ptr<DataType>& float32();
const std::shared_ptr<DataType>& float64();
const std::shared_ptr<DataType>& utf8();
const std::shared_ptr<DataType>& binary();
const std::shared_ptr<DataType>& large_utf8();
const std::shared_ptr<DataType>& large_binary();
const std::shared_ptr<DataType>& date32();
const std::shared_ptr<DataType>& date64();
std::shared_ptr<DataType> fixed_size_binary(int32_t byte_width);
std::shared_ptr<DataType> time32(TimeUnit::type unit);
std::shared_ptr<DataType> time64(TimeUnit::type unit);
std::shared_ptr<DataType> duration(TimeUnit::type unit);
std::shared_ptr<DataType> timestamp(TimeUnit::type unit, std::string timezone = {});
// Returns a plain pointer, with no Result to carry an error. Where the precision may be out of
// range, Decimal128Type::Make is the route that can report it.
std::shared_ptr<DataType> decimal128(int32_t precision, int32_t scale);
std::shared_ptr<DataType> decimal256(int32_t precision, int32_t scale);
std::shared_ptr<DataType> list(std::shared_ptr<Field> value_field);
// Child field "item", nullable.
std::shared_ptr<DataType> list(std::shared_ptr<DataType> value_type);
std::shared_ptr<DataType> large_list(std::shared_ptr<DataType> value_type);
std::shared_ptr<DataType> large_list(std::shared_ptr<Field> value_field);
std::shared_ptr<DataType> fixed_size_list(std::shared_ptr<DataType> value_type, int32_t size);
std::shared_ptr<DataType> fixed_size_list(std::shared_ptr<Field> value_field, int32_t size);
std::shared_ptr<DataType> map(std::shared_ptr<DataType> key_type,
                              std::shared_ptr<DataType> item_type, bool keys_sorted = false);
// Takes the item as a Field for when its name, nullability or metadata matter. The key remains a
// bare type in both overloads, as map keys are not nullable.
std::shared_ptr<DataType> map(std::shared_ptr<DataType> key_type,
                              std::shared_ptr<Field> item_field, bool keys_sorted = false);
// The trailing underscore is needed because struct is a C++ keyword.
std::shared_ptr<DataType> struct_(FieldVector fields);
std::shared_ptr<DataType> dictionary(std::shared_ptr<DataType> index_type,
                                     std::shared_ptr<DataType> value_type, bool ordered = false);

// Type-id classes, for switches and casts.
bool is_integer(Type::type id);
bool is_signed_integer(Type::type id);
bool is_unsigned_integer(Type::type id);
bool is_floating(Type::type id);
// Types whose values are fixed-width in one data buffer (bool included).
bool is_fixed_width(Type::type id);

class Field {
 public:
  Field(std::string name, std::shared_ptr<DataType> type, bool nullable = true,
        std::shared_ptr<const KeyValueMetadata> metadata = nullptr)
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}

  const std::string& name() const { return name_; }
  const std::shared_ptr<DataType>& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const std::shared_ptr<const KeyValueMetadata>& metadata() const { return metadata_; }
  // Treats missing and empty metadata alike, and tests for null before calling size(). metadata()
  // itself may return null, so check here before dereferencing it.
  bool HasMetadata() const { return metadata_ != nullptr && metadata_->size() > 0; }

  // This and the next four methods are const and return a separate Field. A Field may be shared by
  // several schemas and nested types, so changing it in place would alter all of them.
  std::shared_ptr<Field> WithMetadata(std::shared_ptr<const KeyValueMetadata> metadata) const;
  std::shared_ptr<Field> RemoveMetadata() const;
  std::shared_ptr<Field> WithName(std::string name) const;
  std::shared_ptr<Field> WithType(std::shared_ptr<DataType> type) const;
  std::shared_ptr<Field> WithNullable(bool nullable) const;

  // Name, type and nullability; metadata only with check_metadata.
  bool Equals(const Field& other, bool check_metadata = false) const;
  bool Equals(const std::shared_ptr<Field>& other, bool check_metadata = false) const {
    return other != nullptr && Equals(*other, check_metadata);
  }
  // "name: type", plus " not null" when not nullable.
  std::string ToString(bool show_metadata = false) const;

 private:
  std::string name_;
  std::shared_ptr<DataType> type_;
  bool nullable_;
  std::shared_ptr<const KeyValueMetadata> metadata_;
};

// Inside DataType, its subclasses and Schema, the member field(int) hides this function. Code
// there must write columnar::field(...) to reach it.
std::shared_ptr<Field> field(std::string name, std::shared_ptr<DataType> type,
                             bool nullable = true,
                             std::shared_ptr<const KeyValueMetadata> metadata = nullptr);

class Schema {
 public:
  explicit Schema(FieldVector fields, std::shared_ptr<const KeyValueMetadata> metadata = nullptr)
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  int num_fields() const { return int(fields_.size()); }
  // Not bounds-checked, so a -1 from GetFieldIndex must be caught before it is passed here.
  const std::shared_ptr<Field>& field(int i) const { return fields_[size_t(i)]; }
  const FieldVector& fields() const { return fields_; }
  std::vector<std::string> field_names() const;

  // -1 when no field or more than one field has the name.
  int GetFieldIndex(std::string_view name) const;
  // Tells apart the two cases that GetFieldIndex merges into -1. For columns a, b, a, the name "a"
  // gives 0 and 2, while an absent name gives an empty vector.
  std::vector<int> GetAllFieldIndices(std::string_view name) const;
  // Null when no field or more than one field has the name.
  std::shared_ptr<Field> GetFieldByName(std::string_view name) const;

  const std::shared_ptr<const KeyValueMetadata>& metadata() const { return metadata_; }
  bool HasMetadata() const { return metadata_ != nullptr && metadata_->size() > 0; }
  std::shared_ptr<Schema> WithMetadata(std::shared_ptr<const KeyValueMetadata> metadata) const;
  std::shared_ptr<Schema> RemoveMetadata() const;

  // These three edits leave this schema as it is and return another. Positions can move: after
  // RemoveField(0) the column once at 1 is at 0, so indices taken from the old schema must be
  // looked up again.
  Result<std::shared_ptr<Schema>> AddField(int i, std::shared_ptr<Field> field) const;
  Result<std::shared_ptr<Schema>> SetField(int i, std::shared_ptr<Field> field) const;
  Result<std::shared_ptr<Schema>> RemoveField(int i) const;

  // Fields (names, types, nullability) in order; schema and field metadata
  // only with check_metadata.
  bool Equals(const Schema& other, bool check_metadata = false) const;
  bool Equals(const std::shared_ptr<Schema>& other, bool check_metadata = false) const {
    return other != nullptr && Equals(*other, check_metadata);
  }
  // One field per line ("name: type[ not null]"), joined by "\n".
  std::string ToString(bool show_metadata = false) const;

 private:
  // Copying a Schema copies these pointers, not the fields, so both copies refer to the same Field
  // objects.
  FieldVector fields_;
  std::shared_ptr<const KeyValueMetadata> metadata_;
};

std::shared_ptr<Schema> schema(FieldVector fields,
                               std::shared_ptr<const KeyValueMetadata> metadata = nullptr);

}  // namespace rivul::columnar
