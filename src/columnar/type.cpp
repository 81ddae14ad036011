#include "columnar/type.h"

#include <algorithm>
#include <numeric>
#include <stdexcept>

namespace rivul::columnar {

std::string_view TimeUnitToString(TimeUnit::type unit) {
  switch (unit) {
    case TimeUnit::SECOND: return "s";
    case TimeUnit::MILLI: return "ms";
    case TimeUnit::MICRO: return "us";
    case TimeUnit::NANO: return "ns";
  }
  return "?";
}

// ---------------------------------------------------------------- metadata

KeyValueMetadata::KeyValueMetadata(std::vector<std::string> keys, std::vector<std::string> values)
    : keys_(std::move(keys)), values_(std::move(values)) {
  if (keys_.size() != values_.size())
    throw std::invalid_argument("KeyValueMetadata: keys and values differ in length");
}

KeyValueMetadata::KeyValueMetadata(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  keys_.reserve(pairs.size());
  values_.reserve(pairs.size());
  for (const auto& [k, v] : pairs) {
    keys_.push_back(k);
    values_.push_back(v);
  }
}

void KeyValueMetadata::Append(std::string key, std::string value) {
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
}

void KeyValueMetadata::Set(std::string key, std::string value) {
  const int i = FindKey(key);
  if (i < 0) {
    Append(std::move(key), std::move(value));
  } else {
    values_[size_t(i)] = std::move(value);
  }
}

Result<std::string> KeyValueMetadata::Get(std::string_view key) const {
  const int i = FindKey(key);
  if (i < 0) return Status::KeyError(key);
  return values_[size_t(i)];
}

int KeyValueMetadata::FindKey(std::string_view key) const {
  for (size_t i = 0; i < keys_.size(); ++i)
    if (keys_[i] == key) return int(i);
  return -1;
}

bool KeyValueMetadata::Equals(const KeyValueMetadata& other) const {
  if (size() != other.size()) return false;
  auto order = [](const KeyValueMetadata& m) {
    std::vector<size_t> idx(m.keys_.size());
    std::iota(idx.begin(), idx.end(), size_t{0});
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      return m.keys_[a] != m.keys_[b] ? m.keys_[a] < m.keys_[b] : m.values_[a] < m.values_[b];
    });
    return idx;
  };
  const auto a = order(*this);
  const auto b = order(other);
  for (size_t i = 0; i < a.size(); ++i) {
    if (keys_[a[i]] != other.keys_[b[i]] || values_[a[i]] != other.values_[b[i]]) return false;
  }
  return true;
}

std::string KeyValueMetadata::ToString() const {
  std::string out = "\n-- metadata --";
  for (size_t i = 0; i < keys_.size(); ++i) {
    out += '\n';
    out += keys_[i];
    out += ": ";
    out += values_[i];
  }
  return out;
}

std::shared_ptr<const KeyValueMetadata> key_value_metadata(std::vector<std::string> keys,
                                                           std::vector<std::string> values) {
  return std::make_shared<KeyValueMetadata>(std::move(keys), std::move(values));
}

std::shared_ptr<const KeyValueMetadata> key_value_metadata(
    std::initializer_list<std::pair<std::string, std::string>> pairs) {
  return std::make_shared<KeyValueMetadata>(pairs);
}

namespace {

bool metadata_equal(const std::shared_ptr<const KeyValueMetadata>& a,
                    const std::shared_ptr<const KeyValueMetadata>& b) {
  const bool a_empty = a == nullptr || a->size() == 0;
  const bool b_empty = b == nullptr || b->size() == 0;
  if (a_empty || b_empty) return a_empty == b_empty;
  return a->Equals(*b);
}

// Child fields compared by type and nullability, ignoring the name.
bool child_equal_ignoring_name(const Field& a, const Field& b, bool check_metadata) {
  if (a.nullable() != b.nullable()) return false;
  if (check_metadata && !metadata_equal(a.metadata(), b.metadata())) return false;
  return a.type()->Equals(*b.type(), check_metadata);
}

}  // namespace

// ------------------------------------------------------------------- types

bool DataType::Equals(const DataType& other, bool check_metadata) const {
  if (this == &other) return true;
  if (id_ != other.id_) return false;
  return EqualsImpl(other, check_metadata);
}

bool DataType::EqualsImpl(const DataType&, bool) const { return true; }

bool operator==(const DataType& a, const DataType& b) { return a.Equals(b); }

namespace detail {
std::string SimpleTypeName(Type::type id) {
  switch (id) {
    case Type::NA: return "null";
    case Type::BOOL: return "bool";
    case Type::UINT8: return "uint8";
    case Type::INT8: return "int8";
    case Type::UINT16: return "uint16";
    case Type::INT16: return "int16";
    case Type::UINT32: return "uint32";
    case Type::INT32: return "int32";
    case Type::UINT64: return "uint64";
    case Type::INT64: return "int64";
    case Type::HALF_FLOAT: return "halffloat";
    case Type::FLOAT: return "float";
    case Type::DOUBLE: return "double";
    case Type::STRING: return "string";
    case Type::BINARY: return "binary";
    case Type::DATE32: return "date32[day]";
    case Type::DATE64: return "date64[ms]";
    case Type::LARGE_STRING: return "large_string";
    case Type::LARGE_BINARY: return "large_binary";
    default: return "?";
  }
}
}  // namespace detail

std::string FixedSizeBinaryType::ToString(bool) const {
  return "fixed_size_binary[" + std::to_string(byte_width_) + "]";
}

bool FixedSizeBinaryType::EqualsImpl(const DataType& other, bool) const {
  return byte_width_ == static_cast<const FixedSizeBinaryType&>(other).byte_width_;
}

std::string TimestampType::ToString(bool) const {
  std::string out = "timestamp[";
  out += TimeUnitToString(unit_);
  if (!timezone_.empty()) {
    out += ", tz=";
    out += timezone_;
  }
  out += ']';
  return out;
}

bool TimestampType::EqualsImpl(const DataType& other, bool) const {
  const auto& o = static_cast<const TimestampType&>(other);
  return unit_ == o.unit_ && timezone_ == o.timezone_;
}

std::string TimeUnitType::ToString(bool) const {
  const char* prefix = id_ == Type::TIME32 ? "time32[" : id_ == Type::TIME64 ? "time64[" : "duration[";
  return std::string(prefix) + std::string(TimeUnitToString(unit_)) + "]";
}

bool TimeUnitType::EqualsImpl(const DataType& other, bool) const {
  return unit_ == static_cast<const TimeUnitType&>(other).unit_;
}

std::string DecimalType::ToString(bool) const {
  return std::string(id_ == Type::DECIMAL128 ? "decimal128(" : "decimal256(") +
         std::to_string(precision_) + ", " + std::to_string(scale_) + ")";
}

bool DecimalType::EqualsImpl(const DataType& other, bool) const {
  const auto& o = static_cast<const DecimalType&>(other);
  return precision_ == o.precision_ && scale_ == o.scale_;
}

Result<std::shared_ptr<DataType>> Decimal128Type::Make(int32_t precision, int32_t scale) {
  if (precision < 1 || precision > kMaxPrecision)
    return Status::Invalid("Decimal precision out of range [1, 38]: ", precision);
  return std::shared_ptr<DataType>(std::make_shared<Decimal128Type>(precision, scale));
}

Result<std::shared_ptr<DataType>> Decimal256Type::Make(int32_t precision, int32_t scale) {
  if (precision < 1 || precision > kMaxPrecision)
    return Status::Invalid("Decimal precision out of range [1, 76]: ", precision);
  return std::shared_ptr<DataType>(std::make_shared<Decimal256Type>(precision, scale));
}

ListType::ListType(std::shared_ptr<Field> value_field) : DataType(Type::LIST) {
  children_ = {std::move(value_field)};
}
ListType::ListType(std::shared_ptr<DataType> value_type)
    : ListType(std::make_shared<Field>("item", std::move(value_type))) {}

const std::shared_ptr<DataType>& ListType::value_type() const { return children_[0]->type(); }

std::string ListType::ToString(bool show_metadata) const {
  return "list<" + value_field()->ToString(show_metadata) + ">";
}

bool ListType::EqualsImpl(const DataType& other, bool check_metadata) const {
  return child_equal_ignoring_name(*value_field(),
                                   *static_cast<const ListType&>(other).value_field(),
                                   check_metadata);
}

LargeListType::LargeListType(std::shared_ptr<Field> value_field) : DataType(Type::LARGE_LIST) {
  children_ = {std::move(value_field)};
}

const std::shared_ptr<DataType>& LargeListType::value_type() const {
  return children_[0]->type();
}

std::string LargeListType::ToString(bool show_metadata) const {
  return "large_list<" + value_field()->ToString(show_metadata) + ">";
}

bool LargeListType::EqualsImpl(const DataType& other, bool check_metadata) const {
  return child_equal_ignoring_name(*value_field(),
                                   *static_cast<const LargeListType&>(other).value_field(),
                                   check_metadata);
}

FixedSizeListType::FixedSizeListType(std::shared_ptr<Field> value_field, int32_t list_size)
    : DataType(Type::FIXED_SIZE_LIST), list_size_(list_size) {
  children_ = {std::move(value_field)};
}

const std::shared_ptr<DataType>& FixedSizeListType::value_type() const {
  return children_[0]->type();
}

std::string FixedSizeListType::ToString(bool show_metadata) const {
  return "fixed_size_list<" + value_field()->ToString(show_metadata) + ">[" +
         std::to_string(list_size_) + "]";
}

bool FixedSizeListType::EqualsImpl(const DataType& other, bool check_metadata) const {
  const auto& o = static_cast<const FixedSizeListType&>(other);
  return list_size_ == o.list_size_ &&
         child_equal_ignoring_name(*value_field(), *o.value_field(), check_metadata);
}

StructType::StructType(FieldVector fields) : DataType(Type::STRUCT) {
  children_ = std::move(fields);
}

int StructType::GetFieldIndex(std::string_view name) const {
  int found = -1;
  for (size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->name() != name) continue;
    if (found >= 0) return -1;
    found = int(i);
  }
  return found;
}

std::shared_ptr<Field> StructType::GetFieldByName(std::string_view name) const {
  const int i = GetFieldIndex(name);
  return i < 0 ? nullptr : children_[size_t(i)];
}

std::string StructType::ToString(bool show_metadata) const {
  std::string out = "struct<";
  for (size_t i = 0; i < children_.size(); ++i) {
    if (i > 0) out += ", ";
    out += children_[i]->ToString(show_metadata);
  }
  out += '>';
  return out;
}

bool StructType::EqualsImpl(const DataType& other, bool check_metadata) const {
  const auto& o = static_cast<const StructType&>(other);
  if (children_.size() != o.children_.size()) return false;
  for (size_t i = 0; i < children_.size(); ++i)
    if (!children_[i]->Equals(*o.children_[i], check_metadata)) return false;
  return true;
}

MapType::MapType(std::shared_ptr<Field> key_field, std::shared_ptr<Field> item_field,
                 bool keys_sorted)
    : DataType(Type::MAP), keys_sorted_(keys_sorted) {
  auto entries = std::make_shared<StructType>(FieldVector{std::move(key_field), std::move(item_field)});
  children_ = {std::make_shared<Field>("entries", std::move(entries), false)};
}

MapType::MapType(std::shared_ptr<DataType> key_type, std::shared_ptr<DataType> item_type,
                 bool keys_sorted)
    : MapType(std::make_shared<Field>("key", std::move(key_type), false),
              std::make_shared<Field>("value", std::move(item_type)), keys_sorted) {}

const std::shared_ptr<DataType>& MapType::value_type() const { return children_[0]->type(); }
const std::shared_ptr<Field>& MapType::key_field() const { return value_type()->field(0); }
const std::shared_ptr<Field>& MapType::item_field() const { return value_type()->field(1); }
const std::shared_ptr<DataType>& MapType::key_type() const { return key_field()->type(); }
const std::shared_ptr<DataType>& MapType::item_type() const { return item_field()->type(); }

std::string MapType::ToString(bool show_metadata) const {
  // Non-standard child names are shown after the type in quotes.
  auto name_note = [](const Field& f, std::string_view standard) {
    return f.name() == standard ? std::string() : " ('" + f.name() + "')";
  };
  std::string out = "map<";
  out += key_type()->ToString(show_metadata) + name_note(*key_field(), "key");
  out += ", ";
  out += item_type()->ToString(show_metadata) + name_note(*item_field(), "value");
  if (keys_sorted_) out += ", keys_sorted";
  out += name_note(*value_field(), "entries");
  out += '>';
  return out;
}

bool MapType::EqualsImpl(const DataType& other, bool check_metadata) const {
  const auto& o = static_cast<const MapType&>(other);
  return keys_sorted_ == o.keys_sorted_ &&
         child_equal_ignoring_name(*key_field(), *o.key_field(), check_metadata) &&
         child_equal_ignoring_name(*item_field(), *o.item_field(), check_metadata);
}

std::string DictionaryType::ToString(bool show_metadata) const {
  return "dictionary<values=" + value_type_->ToString(show_metadata) +
         ", indices=" + index_type_->ToString(show_metadata) +
         ", ordered=" + (ordered_ ? "1" : "0") + ">";
}

bool DictionaryType::EqualsImpl(const DataType& other, bool check_metadata) const {
  const auto& o = static_cast<const DictionaryType&>(other);
  return ordered_ == o.ordered_ && index_type_->Equals(*o.index_type_, check_metadata) &&
         value_type_->Equals(*o.value_type_, check_metadata);
}

// --------------------------------------------------------------- factories

#define RIVUL_COLUMNAR_SINGLETON(FN, CLASS)                         \
  const std::shared_ptr<DataType>& FN() {                           \
    static const std::shared_ptr<DataType> t = std::make_shared<CLASS>(); \
    return t;                                                       \
  }
RIVUL_COLUMNAR_SINGLETON(null, NullType)
RIVUL_COLUMNAR_SINGLETON(boolean, BooleanType)
RIVUL_COLUMNAR_SINGLETON(int8, Int8Type)
RIVUL_COLUMNAR_SINGLETON(int16, Int16Type)
RIVUL_COLUMNAR_SINGLETON(int32, Int32Type)
RIVUL_COLUMNAR_SINGLETON(int64, Int64Type)
RIVUL_COLUMNAR_SINGLETON(uint8, UInt8Type)
RIVUL_COLUMNAR_SINGLETON(uint16, UInt16Type)
RIVUL_COLUMNAR_SINGLETON(uint32, UInt32Type)
RIVUL_COLUMNAR_SINGLETON(uint64, UInt64Type)
RIVUL_COLUMNAR_SINGLETON(float16, HalfFloatType)
RIVUL_COLUMNAR_SINGLETON(float32, FloatType)
RIVUL_COLUMNAR_SINGLETON(float64, DoubleType)
RIVUL_COLUMNAR_SINGLETON(utf8, StringType)
RIVUL_COLUMNAR_SINGLETON(binary, BinaryType)
RIVUL_COLUMNAR_SINGLETON(large_utf8, LargeStringType)
RIVUL_COLUMNAR_SINGLETON(large_binary, LargeBinaryType)
RIVUL_COLUMNAR_SINGLETON(date32, Date32Type)
RIVUL_COLUMNAR_SINGLETON(date64, Date64Type)
#undef RIVUL_COLUMNAR_SINGLETON

std::shared_ptr<DataType> fixed_size_binary(int32_t byte_width) {
  return std::make_shared<FixedSizeBinaryType>(byte_width);
}
std::shared_ptr<DataType> time32(TimeUnit::type unit) { return std::make_shared<Time32Type>(unit); }
std::shared_ptr<DataType> time64(TimeUnit::type unit) { return std::make_shared<Time64Type>(unit); }
std::shared_ptr<DataType> duration(TimeUnit::type unit) {
  return std::make_shared<DurationType>(unit);
}
std::shared_ptr<DataType> timestamp(TimeUnit::type unit, std::string timezone) {
  return std::make_shared<TimestampType>(unit, std::move(timezone));
}
std::shared_ptr<DataType> decimal128(int32_t precision, int32_t scale) {
  return std::make_shared<Decimal128Type>(precision, scale);
}
std::shared_ptr<DataType> decimal256(int32_t precision, int32_t scale) {
  return std::make_shared<Decimal256Type>(precision, scale);
}
std::shared_ptr<DataType> list(std::shared_ptr<Field> value_field) {
  return std::make_shared<ListType>(std::move(value_field));
}
std::shared_ptr<DataType> list(std::shared_ptr<DataType> value_type) {
  return std::make_shared<ListType>(std::move(value_type));
}
std::shared_ptr<DataType> large_list(std::shared_ptr<DataType> value_type) {
  return std::make_shared<LargeListType>(std::make_shared<Field>("item", std::move(value_type)));
}
std::shared_ptr<DataType> large_list(std::shared_ptr<Field> value_field) {
  return std::make_shared<LargeListType>(std::move(value_field));
}
std::shared_ptr<DataType> fixed_size_list(std::shared_ptr<DataType> value_type, int32_t size) {
  return std::make_shared<FixedSizeListType>(std::make_shared<Field>("item", std::move(value_type)),
                                             size);
}
std::shared_ptr<DataType> fixed_size_list(std::shared_ptr<Field> value_field, int32_t size) {
  return std::make_shared<FixedSizeListType>(std::move(value_field), size);
}
std::shared_ptr<DataType> map(std::shared_ptr<DataType> key_type,
                              std::shared_ptr<DataType> item_type, bool keys_sorted) {
  return std::make_shared<MapType>(std::move(key_type), std::move(item_type), keys_sorted);
}
std::shared_ptr<DataType> map(std::shared_ptr<DataType> key_type,
                              std::shared_ptr<Field> item_field, bool keys_sorted) {
  return std::make_shared<MapType>(std::make_shared<Field>("key", std::move(key_type), false),
                                   std::move(item_field), keys_sorted);
}
std::shared_ptr<DataType> struct_(FieldVector fields) {
  return std::make_shared<StructType>(std::move(fields));
}
std::shared_ptr<DataType> dictionary(std::shared_ptr<DataType> index_type,
                                     std::shared_ptr<DataType> value_type, bool ordered) {
  return std::make_shared<DictionaryType>(std::move(index_type), std::move(value_type), ordered);
}

bool is_signed_integer(Type::type id) {
  return id == Type::INT8 || id == Type::INT16 || id == Type::INT32 || id == Type::INT64;
}
bool is_unsigned_integer(Type::type id) {
  return id == Type::UINT8 || id == Type::UINT16 || id == Type::UINT32 || id == Type::UINT64;
}
bool is_integer(Type::type id) { return is_signed_integer(id) || is_unsigned_integer(id); }
bool is_floating(Type::type id) {
  return id == Type::HALF_FLOAT || id == Type::FLOAT || id == Type::DOUBLE;
}
bool is_fixed_width(Type::type id) {
  switch (id) {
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
    case Type::FIXED_SIZE_BINARY:
    case Type::DATE32:
    case Type::DATE64:
    case Type::TIMESTAMP:
    case Type::TIME32:
    case Type::TIME64:
    case Type::DURATION:
    case Type::DECIMAL128:
    case Type::DECIMAL256:
      return true;
    default:
      return false;
  }
}

// ------------------------------------------------------------------ fields

std::shared_ptr<Field> Field::WithMetadata(std::shared_ptr<const KeyValueMetadata> metadata) const {
  return std::make_shared<Field>(name_, type_, nullable_, std::move(metadata));
}
std::shared_ptr<Field> Field::RemoveMetadata() const {
  return std::make_shared<Field>(name_, type_, nullable_);
}
std::shared_ptr<Field> Field::WithName(std::string name) const {
  return std::make_shared<Field>(std::move(name), type_, nullable_, metadata_);
}
std::shared_ptr<Field> Field::WithType(std::shared_ptr<DataType> type) const {
  return std::make_shared<Field>(name_, std::move(type), nullable_, metadata_);
}
std::shared_ptr<Field> Field::WithNullable(bool nullable) const {
  return std::make_shared<Field>(name_, type_, nullable, metadata_);
}

bool Field::Equals(const Field& other, bool check_metadata) const {
  if (this == &other) return true;
  if (name_ != other.name_ || nullable_ != other.nullable_) return false;
  if (check_metadata && !metadata_equal(metadata_, other.metadata_)) return false;
  return type_->Equals(*other.type_, check_metadata);
}

std::string Field::ToString(bool show_metadata) const {
  std::string out = name_ + ": " + type_->ToString(show_metadata);
  if (!nullable_) out += " not null";
  if (show_metadata && HasMetadata()) out += metadata_->ToString();
  return out;
}

std::shared_ptr<Field> field(std::string name, std::shared_ptr<DataType> type, bool nullable,
                             std::shared_ptr<const KeyValueMetadata> metadata) {
  return std::make_shared<Field>(std::move(name), std::move(type), nullable, std::move(metadata));
}

// ----------------------------------------------------------------- schemas

std::vector<std::string> Schema::field_names() const {
  std::vector<std::string> names;
  names.reserve(fields_.size());
  for (const auto& f : fields_) names.push_back(f->name());
  return names;
}

int Schema::GetFieldIndex(std::string_view name) const {
  int found = -1;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() != name) continue;
    if (found >= 0) return -1;
    found = int(i);
  }
  return found;
}

std::vector<int> Schema::GetAllFieldIndices(std::string_view name) const {
  std::vector<int> out;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i]->name() == name) out.push_back(int(i));
  return out;
}

std::shared_ptr<Field> Schema::GetFieldByName(std::string_view name) const {
  const int i = GetFieldIndex(name);
  return i < 0 ? nullptr : fields_[size_t(i)];
}

std::shared_ptr<Schema> Schema::WithMetadata(
    std::shared_ptr<const KeyValueMetadata> metadata) const {
  return std::make_shared<Schema>(fields_, std::move(metadata));
}

std::shared_ptr<Schema> Schema::RemoveMetadata() const {
  return std::make_shared<Schema>(fields_);
}

Result<std::shared_ptr<Schema>> Schema::AddField(int i, std::shared_ptr<Field> field) const {
  if (i < 0 || i > num_fields())
    return Status::Invalid("Invalid column index to add field: ", i);
  FieldVector fields = fields_;
  fields.insert(fields.begin() + i, std::move(field));
  return std::make_shared<Schema>(std::move(fields), metadata_);
}

Result<std::shared_ptr<Schema>> Schema::SetField(int i, std::shared_ptr<Field> field) const {
  if (i < 0 || i >= num_fields())
    return Status::Invalid("Invalid column index to set field: ", i);
  FieldVector fields = fields_;
  fields[size_t(i)] = std::move(field);
  return std::make_shared<Schema>(std::move(fields), metadata_);
}

Result<std::shared_ptr<Schema>> Schema::RemoveField(int i) const {
  if (i < 0 || i >= num_fields())
    return Status::Invalid("Invalid column index to remove field: ", i);
  FieldVector fields = fields_;
  fields.erase(fields.begin() + i);
  return std::make_shared<Schema>(std::move(fields), metadata_);
}

bool Schema::Equals(const Schema& other, bool check_metadata) const {
  if (this == &other) return true;
  if (fields_.size() != other.fields_.size()) return false;
  if (check_metadata && !metadata_equal(metadata_, other.metadata_)) return false;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (!fields_[i]->Equals(*other.fields_[i], check_metadata)) return false;
  return true;
}

std::string Schema::ToString(bool show_metadata) const {
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i > 0) out += '\n';
    out += fields_[i]->ToString(show_metadata);
  }
  if (show_metadata && HasMetadata()) out += metadata_->ToString();
  return out;
}

std::shared_ptr<Schema> schema(FieldVector fields,
                               std::shared_ptr<const KeyValueMetadata> metadata) {
  return std::make_shared<Schema>(std::move(fields), std::move(metadata));
}

}  // namespace rivul::columnar
