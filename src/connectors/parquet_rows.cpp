/*
 * Converts batches of SQL rows, whose cells are JSON values, into record batches of a Parquet or
 * Delta file's column types, and reads such record batches back into rows. file_columns pairs each
 * declared SQL type with its file type, and make_parquet_row_batcher binds those columns into the
 * schema, build and parse functions. Writing runs from build_file_batch through build_file_column
 * to append_cell, which descends a tree of builders made by make_builder for the same type.
 * Reading runs through FileBatchReader::parse, which either passes whole columns to the row
 * layout's own batcher or reads slot by slot with a tree of SlotReaders. Nested types recurse on
 * both sides, so a type added to one switch generally needs its counterpart in the others.
 */
#include "connectors/parquet_rows.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "columnar/bit_util.h"
#include "columnar/builder.h"
#include "connectors/connector_params.h"
#include "expr/timestamp_json_path.h"
#include "json/decimal.h"
#include "sql/catalog/type_mapping.h"
#include "sql/rows/row_columnar_batcher.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul::connectors {

namespace {

namespace cell = sql::row_columnar_detail;
namespace calendar = operators::value_expr_detail;
using columnar::ArrayData;
using columnar::DataType;
using columnar::Type;
using config::JsonValue;
using TypePtr = std::shared_ptr<DataType>;

constexpr std::int64_t kMsPerDay = calendar::kMsPerDay;

// Fraction digits of a unit: 0, 3, 6 or 9.
int digits_of(columnar::TimeUnit::type unit) {
  switch (unit) {
    case columnar::TimeUnit::SECOND: return 0;
    case columnar::TimeUnit::MILLI: return 3;
    case columnar::TimeUnit::MICRO: return 6;
    default: return 9;
  }
}

// Only for timestamp and time-of-day types: anything that is not a TIMESTAMP is cast to
// TimeUnitType unchecked.
int unit_digits(const DataType& type) {
  if (type.id() == Type::TIMESTAMP) return digits_of(static_cast<const columnar::TimestampType&>(type).unit());
  return digits_of(static_cast<const columnar::TimeUnitType&>(type).unit());
}

// Tells only whether a zone is named, not which one, so two timestamps in different named zones
// count as alike here.
bool has_zone(const DataType& type) {
  return type.id() == Type::TIMESTAMP && !static_cast<const columnar::TimestampType&>(type).timezone().empty();
}

const TypePtr& element_of(const DataType& list) { return static_cast<const columnar::ListType&>(list).value_type(); }

const columnar::MapType& as_map(const DataType& type) { return static_cast<const columnar::MapType&>(type); }

// A map's or a row's cell: the object, or the object its JSON text spells
// (as a columnar batch carries it); null for anything else.
const JsonValue::Object* object_of(const JsonValue& v, JsonValue& parsed) {
  // The result points either into v or into `parsed`, which the caller supplies as storage, so
  // both must stay alive and unchanged while the object is in use.
  if (const auto* o = std::get_if<JsonValue::Object>(&v.value)) return o;
  const auto* text = std::get_if<std::string>(&v.value);
  if (text == nullptr) return nullptr;
  try {
    parsed = config::parse(*text);
  } catch (const std::exception&) {
    // Text that is not JSON counts as "no object" rather than as an error, and append_cell then
    // writes a null.
    return nullptr;
  }
  // JSON text of another shape, such as "[1]", parses but still gives null here.
  return std::get_if<JsonValue::Object>(&parsed.value);
}

// 10^n for n in 0 to 18.
std::int64_t power_of_ten(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Ticks of `from` fraction digits in `to` digits, rounding toward minus
// infinity; nothing when they do not fit.
std::optional<std::int64_t> rescale_ticks(std::int64_t ticks, int from, int to) {
  if (from == to) return ticks;
  // Flooring keeps times before the epoch in the right coarser tick: -1 microsecond (6 digits)
  // becomes -1 millisecond (3 digits), where plain integer division would give 0.
  if (from > to) {
    const std::int64_t d = power_of_ten(from - to);
    return calendar::floor_div(ticks, d);
  }
  // The product is taken in 128 bits so that the range test sees the true value. 10,000,000,000
  // seconds in nanoseconds is 10^19, above the 64-bit maximum of about 9.22 * 10^18, so the result
  // is empty instead of wrapped.
  const __int128 scaled = static_cast<__int128>(ticks) * power_of_ten(to - from);
  if (scaled < std::numeric_limits<std::int64_t>::min() || scaled > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(scaled);
}

// The row layout's type of an SQL type: how a columnar batch of rows holds
// the column (timestamps and other non-native types as text).
TypePtr layout_type(const TypePtr& sql) {
  // Goes to the row schema's type code and back, so the result is the type that code stands for,
  // which can differ from the declared one.
  return sql::row_schema_type_from_code(sql::row_schema_type_code(sql, sql::RowLayout::text_timestamps),
                                        sql::RowLayout::text_timestamps);
}

// ---------------------------------------------------------------- cells to file

std::optional<std::int64_t> integer_of(const JsonValue& v) {
  // Accepts an integer, a double without a fraction, or plain decimal digits with an optional
  // sign. Everything else gives nothing, which the callers turn into a null cell.
  if (const auto* i = std::get_if<std::int64_t>(&v.value)) return *i;
  if (const auto* d = std::get_if<double>(&v.value)) {
    // The bound lies below 2^63 (about 9.223e18), so the cast cannot overflow. 3.0 gives 3; 3.5,
    // NaN and the infinities give nothing.
    if (std::isfinite(*d) && *d == std::trunc(*d) && std::fabs(*d) < 9.2e18) return static_cast<std::int64_t>(*d);
    return std::nullopt;
  }
  if (const auto* s = std::get_if<std::string>(&v.value)) {
    std::string_view text = *s;
    const bool negative = !text.empty() && text.front() == '-';
    if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
    // Eighteen digits reach at most 999999999999999999, which fits in 64 bits, so the loop below
    // needs no overflow test. Leading zeros count towards the eighteen, and a lone sign is refused
    // because nothing is left after it.
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
      // No blanks, points or exponents: "1.5" and " 7" both give nothing.
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
  }
  return std::nullopt;
}

// A string cell's text, the digits of a decimal cell; nothing for other cells.
std::optional<std::string_view> text_of(const JsonValue& v) {
  // The view points into v's own string, so v must outlive it. A decimal cell holds one marker
  // character before its digits, which is cut off here.
  const auto* s = std::get_if<std::string>(&v.value);
  if (s == nullptr) return std::nullopt;
  return config::is_dec_cell(v) ? std::string_view(*s).substr(1) : std::string_view(*s);
}

// Epoch milliseconds travel as integers: a time inside an expression is one.
std::optional<std::int64_t> timestamp_of(const JsonValue& v, int digits) {
  // Text is settled on this line: if the parser refuses it the result is empty, and it is not
  // tried again as a number of milliseconds.
  if (auto text = text_of(v)) return calendar::parse_timestamp_ticks(*text, true, digits, true);
  // 3 is the digit count of milliseconds. 1500 becomes 1500000 for a microsecond column and 1 for
  // a column of seconds; a value too large for the finer unit gives nothing.
  if (auto ms = integer_of(v)) return rescale_ticks(*ms, 3, digits);
  return std::nullopt;
}

std::optional<std::int64_t> date_of(const JsonValue& v) {
  if (auto text = text_of(v)) return calendar::parse_date(*text);
  // An integer is epoch milliseconds, floored to its day, so -1 falls on day -1 (1969-12-31) and
  // not on day 0. A double is not accepted, unlike in timestamp_of.
  if (v.kind() == JsonValue::int_kind) return calendar::floor_div(v.get<std::int64_t>(), kMsPerDay);
  return std::nullopt;
}

// Returns 0 to 15, or -1 for a character that is no hex digit, which bytes_of uses to give up
// decoding.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "\x" and hex digits are the bytes they spell; any other text its own bytes.
std::string bytes_of(std::string_view text) {
  // The even length guarantees that text[i + 1] exists for every pair. "\x" alone gives an empty
  // byte string, and "\x41" gives the single byte 4 * 16 + 1 = 65.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x' && text.size() % 2 == 0) {
    std::string bytes;
    bytes.reserve((text.size() - 2) / 2);
    for (std::size_t i = 2; i < text.size(); i += 2) {
      const int hi = hex_value(text[i]);
      const int lo = hex_value(text[i + 1]);
      // One bad digit drops the bytes decoded so far and keeps the whole text as it stands, prefix
      // included.
      if (hi < 0 || lo < 0) return std::string(text);
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    return bytes;
  }
  return std::string(text);
}

// Builds a tree of builders shaped like the type. append_cell casts each builder by the same type
// id without a check, so the two switches must change together.
std::unique_ptr<columnar::ArrayBuilder> make_builder(const TypePtr& type) {
  switch (type->id()) {
    case Type::INT8: return std::make_unique<columnar::Int8Builder>();
    case Type::INT16: return std::make_unique<columnar::Int16Builder>();
    case Type::DATE32: return std::make_unique<columnar::Date32Builder>();
    case Type::TIME64: return std::make_unique<columnar::Time64Builder>(type);
    case Type::BINARY: return std::make_unique<columnar::BinaryBuilder>();
    case Type::LIST:
      return std::make_unique<columnar::ListBuilder>(columnar::default_memory_pool(),
                                                     std::shared_ptr<columnar::ArrayBuilder>(make_builder(element_of(*type))),
                                                     type);
    case Type::MAP: {
      const auto& map = as_map(*type);
      std::vector<std::shared_ptr<columnar::ArrayBuilder>> parts;
      parts.emplace_back(make_builder(map.key_type()));
      parts.emplace_back(make_builder(map.item_type()));
      // A map is built as a list of key and value structs, with the map type given to the outer
      // ListBuilder. append_cell relies on this and casts a map's builder to ListBuilder, not to a
      // map builder.
      auto entries = std::make_shared<columnar::StructBuilder>(map.value_type(), columnar::default_memory_pool(),
                                                               std::move(parts));
      return std::make_unique<columnar::ListBuilder>(columnar::default_memory_pool(), std::move(entries), type);
    }
    case Type::STRUCT: {
      std::vector<std::shared_ptr<columnar::ArrayBuilder>> fields;
      for (int f = 0; f < type->num_fields(); ++f) fields.emplace_back(make_builder(type->field(f)->type()));
      return std::make_unique<columnar::StructBuilder>(type, columnar::default_memory_pool(), std::move(fields));
    }
    // Timestamps come through here too, and append_cell casts their builder to TimestampBuilder,
    // so make_cell_builder has to return one for them.
    default: return cell::make_cell_builder(type);
  }
}

// Builder must be the real class of `builder`, since the cast is unchecked. An empty value becomes
// a null slot, not an error.
template <typename Builder, typename Value>
columnar::Status append_or_null(columnar::ArrayBuilder& builder, const std::optional<Value>& value) {
  return value ? static_cast<Builder&>(builder).Append(*value) : builder.AppendNull();
}

// Adds one slot to a builder that make_builder made for the same type; a null pointer stands for a
// cell the row lacks. In the cases spelled out below, a value that does not convert becomes a
// null, and a failed status comes from a builder itself.
columnar::Status append_cell(columnar::ArrayBuilder& builder, const DataType& type, const JsonValue* v) {
  if (v == nullptr || v->kind() == JsonValue::null_kind) return builder.AppendNull();
  switch (type.id()) {
    case Type::INT8:
    case Type::INT16: {
      const bool wide = type.id() == Type::INT16;
      // The lower bound is -max - 1, so for INT8 the value -128 is kept and 128 becomes a null
      // rather than wrapping round in the narrowing cast.
      const std::int64_t max = wide ? std::numeric_limits<std::int16_t>::max() : std::numeric_limits<std::int8_t>::max();
      auto value = integer_of(*v);
      if (!value || *value > max || *value < -max - 1) return builder.AppendNull();
      return wide ? static_cast<columnar::Int16Builder&>(builder).Append(static_cast<std::int16_t>(*value))
                  : static_cast<columnar::Int8Builder&>(builder).Append(static_cast<std::int8_t>(*value));
    }
    case Type::DATE32: {
      auto days = date_of(*v);
      // DATE32 counts days in 32 bits, so a day outside that range is dropped before the cast
      // below could change it.
      if (days && (*days < std::numeric_limits<std::int32_t>::min() || *days > std::numeric_limits<std::int32_t>::max())) {
        days.reset();
      }
      return append_or_null<columnar::Date32Builder>(builder, days ? std::optional<std::int32_t>(std::int32_t(*days))
                                                                   : std::nullopt);
    }
    case Type::TIME64: {
      // Only text is read as a time of day; a number in a TIME column is written as a null.
      const auto text = text_of(*v);
      return append_or_null<columnar::Time64Builder>(
          builder, text ? calendar::parse_time_of_day(*text, unit_digits(type)) : std::nullopt);
    }
    case Type::TIMESTAMP:
      return append_or_null<columnar::TimestampBuilder>(builder, timestamp_of(*v, unit_digits(type)));
    case Type::BINARY: {
      if (const auto text = text_of(*v)) return static_cast<columnar::BinaryBuilder&>(builder).Append(bytes_of(*text));
      // A cell that is not text is not dropped: the bytes of its text form are stored.
      return static_cast<columnar::BinaryBuilder&>(builder).Append(cell::to_utf8(*v));
    }
    case Type::LIST: {
      const JsonValue::Array* elements = std::get_if<JsonValue::Array>(&v->value);
      // Declared outside the branch below because `elements` may point into it until the loop over
      // the elements ends.
      JsonValue parsed;
      // A list that went through a columnar batch as its JSON text.
      if (elements == nullptr) {
        if (const auto* text = std::get_if<std::string>(&v->value)) {
          try {
            // If parsing fails, `parsed` keeps its default value, which holds no array, so the
            // cell ends as a null just below.
            parsed = config::parse(*text);
          } catch (const std::exception&) {
          }
          elements = std::get_if<JsonValue::Array>(&parsed.value);
        }
      }
      if (elements == nullptr) return builder.AppendNull();
      auto& list = static_cast<columnar::ListBuilder&>(builder);
      // Opens the list's slot; the elements appended to the child builder afterwards belong to it.
      // An empty array therefore gives an empty list, not a null.
      RIVUL_COLUMNAR_RETURN_NOT_OK(list.Append());
      const DataType& element = *element_of(type);
      // An element that does not convert becomes a null inside the list, and the rest of the list
      // is kept.
      for (const JsonValue& e : *elements) RIVUL_COLUMNAR_RETURN_NOT_OK(append_cell(*list.value_builder(), element, &e));
      return columnar::Status::OK();
    }
    case Type::MAP: {
      JsonValue parsed;
      const JsonValue::Object* entries = object_of(*v, parsed);
      if (entries == nullptr) return builder.AppendNull();
      // A map's keys travel as the texts of the key values: a number or a
      // truth value as its JSON text. One that is no value of the key type
      // makes the map null, since a key cannot be.
      const DataType& key_type = *as_map(type).key_type();
      std::vector<JsonValue> keys;
      keys.reserve(entries->size());
      // Keys are first tried on a throwaway builder. The real list gets its slot only after every
      // key has passed, because a slot and entries already appended could not be turned back into
      // a null map.
      auto probe = make_builder(as_map(type).key_type());
      for (const auto& [text, value] : *entries) {
        JsonValue key{std::string(text)};
        // For text and binary keys the key stays as it is, so "12" remains the text "12" there,
        // while for a SMALLINT key it is read as the number 12.
        if (key_type.id() != Type::STRING && key_type.id() != Type::BINARY) {
          try {
            JsonValue read = config::parse(text);
            // A key that parses as an object or array, or does not parse at all, stays text and is
            // left to the key type's own conversion. The text "null" reads as a JSON null for such
            // key types and so makes the whole map null.
            if (read.kind() != JsonValue::object_kind && read.kind() != JsonValue::array_kind) key = std::move(read);
          } catch (const std::exception&) {
          }
        }
        RIVUL_COLUMNAR_RETURN_NOT_OK(append_cell(*probe, key_type, &key));
        if (probe->null_count() != 0) return builder.AppendNull();
        keys.push_back(std::move(key));
      }
      auto& list = static_cast<columnar::ListBuilder&>(builder);
      auto& pairs = static_cast<columnar::StructBuilder&>(*list.value_builder());
      RIVUL_COLUMNAR_RETURN_NOT_OK(list.Append());
      const DataType& item_type = *as_map(type).item_type();
      // Both loops walk the same unchanged object, so the order matches and keys[k] belongs to the
      // k-th entry.
      std::size_t k = 0;
      for (const auto& [text, value] : *entries) {
        // Appending to the struct builder opens only the pair itself. Its key and value builders
        // must then each get one slot, or the children's lengths drift apart.
        RIVUL_COLUMNAR_RETURN_NOT_OK(pairs.Append());
        RIVUL_COLUMNAR_RETURN_NOT_OK(append_cell(*pairs.field_builder(0), key_type, &keys[k++]));
        RIVUL_COLUMNAR_RETURN_NOT_OK(append_cell(*pairs.field_builder(1), item_type, &value));
      }
      return columnar::Status::OK();
    }
    case Type::STRUCT: {
      JsonValue parsed;
      const JsonValue::Object* members = object_of(*v, parsed);
      if (members == nullptr) return builder.AppendNull();
      auto& row = static_cast<columnar::StructBuilder&>(builder);
      RIVUL_COLUMNAR_RETURN_NOT_OK(row.Append());
      // Driven by the declared fields, so each child builder gets one slot per row: a missing
      // member is written as a null, and a member the type does not declare is left out.
      for (int f = 0; f < type.num_fields(); ++f) {
        const auto& field = type.field(f);
        const auto member = members->find(field->name());
        RIVUL_COLUMNAR_RETURN_NOT_OK(append_cell(*row.field_builder(f), *field->type(),
                                                 member == members->end() ? nullptr : &member->second));
      }
      return columnar::Status::OK();
    }
    default: return cell::append_json_cell(builder, type, v);
  }
}

// ---------------------------------------------------------------- file to cells

bool slot_null(const ArrayData& d, std::int64_t i) {
  // The validity bitmap is not shifted when an array is sliced, hence d.offset + i. Without a
  // bitmap the slots count as valid, unless the null count equals the length, as in an array of
  // the null type.
  const auto& validity = d.buffers.empty() ? nullptr : d.buffers[0];
  if (validity != nullptr) return !columnar::bit_util::GetBit(validity->data(), d.offset + i);
  return d.null_count.load(std::memory_order_relaxed) == d.length;
}

// GetValues already applies the array's offset, while the offsets it yields are positions in the
// whole data buffer, so nothing is added to `data`. That buffer may be absent, for which an empty
// literal stands in. The view lasts only as long as the array's buffers.
std::string_view binary_view(const ArrayData& d, std::int64_t i) {
  const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
  const char* data = d.buffers[2] ? d.buffers[2]->data_as<char>() : "";
  return std::string_view(data + offsets[i], std::size_t(offsets[i + 1] - offsets[i]));
}

// The inverse of bytes_of. Bytes are taken as unsigned so that b >> 4 stays within 0 to 15: the
// byte 171 gives 10 and 11, written "ab".
std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out.reserve(2 + bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// True where a text column of the file must become a number, an array or an object in the row.
// parse uses it to keep such a column off the columnar path, which would hand the text on unread.
bool reads_text_as_value(const DataType& sql, const DataType& found) {
  return found.id() == Type::STRING && (sql.id() == Type::INT8 || sql.id() == Type::INT16 || sql.id() == Type::LIST ||
                                        sql.id() == Type::MAP || sql.id() == Type::STRUCT);
}

// Text of a type this engine once wrote as text: a number for SMALLINT, the
// elements of a list, the text itself otherwise (or when it does not read).
JsonValue from_text(const DataType& sql, std::string_view text) {
  switch (sql.id()) {
    case Type::INT8:
    case Type::INT16:
      // "42" becomes the number 42, while "abc" leaves the switch and is returned as text.
      if (auto value = integer_of(JsonValue(std::string(text)))) return JsonValue(*value);
      break;
    case Type::LIST:
    case Type::MAP:
    case Type::STRUCT:
      try {
        JsonValue parsed = config::parse(text);
        // The outermost shape has to match the declared type: "{}" in a list column stays text,
        // although it is valid JSON.
        if (parsed.kind() == (sql.id() == Type::LIST ? JsonValue::array_kind : JsonValue::object_kind)) return parsed;
      } catch (const std::exception&) {
      }
      break;
    default: break;
  }
  return JsonValue(std::string(text));
}

// Reads the slots of one array for a column of an SQL type; a list's reader
// holds the reader of its elements, a map's those of its keys and values, a
// struct's one per declared field (by name: a field the file lacks is null,
// one it has besides is not read).
class SlotReader {
 public:
  // Keeps a bare pointer to the SQL type, so that type must outlive the reader; the array is
  // shared and keeps its own buffers alive. The children are chosen by the type found in the file,
  // not by the declared one.
  SlotReader(const DataType& sql, std::shared_ptr<columnar::Array> array) : sql_(&sql), array_(std::move(array)) {
    const ArrayData& d = *array_->data();
    switch (d.type->id()) {
      case Type::LIST: {
        const DataType& element = sql.id() == Type::LIST ? *element_of(sql) : *d.child_data[0]->type;
        elements_.emplace_back(element, columnar::MakeArray(d.child_data[0]));
        break;
      }
      case Type::MAP: {
        const ArrayData& entries = *d.child_data[0];
        // If the declared type is not a map, keys and values are read by the file's own types,
        // which the child data keeps alive.
        const bool declared = sql.id() == Type::MAP;
        // The entries' struct is not sliced with it.
        for (int k = 0; k < 2; ++k) {
          const DataType& part = declared ? (k == 0 ? *as_map(sql).key_type() : *as_map(sql).item_type())
                                          : *entries.child_data[std::size_t(k)]->type;
          elements_.emplace_back(part, columnar::MakeArray(entries.child_data[std::size_t(k)]));
        }
        // The key and value arrays do not know of the entries struct's own offset, so read adds
        // it: with an offset of 2, entry 3 is read from slot 5 of both.
        entries_offset_ = entries.offset;
        break;
      }
      case Type::STRUCT: {
        const bool declared = sql.id() == Type::STRUCT;
        const DataType& shape = declared ? sql : *d.type;
        for (int f = 0; f < shape.num_fields(); ++f) {
          const auto& field = shape.field(f);
          const int found = static_cast<const columnar::StructType&>(*d.type).GetFieldIndex(field->name());
          // names_, present_ and elements_ grow together and share one index per declared field.
          // For a field the file lacks, the reader added is a mere placeholder that keeps them in
          // step; read checks present_ first and gives a null.
          names_.push_back(field->name());
          present_.push_back(found >= 0);
          elements_.emplace_back(*field->type(), columnar::MakeArray(d.child_data[std::size_t(found >= 0 ? found : 0)]));
        }
        break;
      }
      default: break;
    }
  }

  // `i` counts from the start of the array as sliced. The switch goes by the file's type, so one
  // declared column can be read from files of different units or from text.
  JsonValue read(std::int64_t i) const {
    const ArrayData& d = *array_->data();
    if (slot_null(d, i)) return JsonValue();
    switch (d.type->id()) {
      case Type::INT8: return JsonValue(std::int64_t{d.GetValues<std::int8_t>(1)[i]});
      case Type::INT16: return JsonValue(std::int64_t{d.GetValues<std::int16_t>(1)[i]});
      case Type::DATE32: return JsonValue(calendar::format_date(d.GetValues<std::int32_t>(1)[i]));
      case Type::TIME32:
        return JsonValue(calendar::format_time_of_day(d.GetValues<std::int32_t>(1)[i], unit_digits(*d.type)));
      case Type::TIME64:
        return JsonValue(calendar::format_time_of_day(d.GetValues<std::int64_t>(1)[i], unit_digits(*d.type)));
      case Type::TIMESTAMP: {
        // At the declared precision, never finer than the file's.
        const int found = unit_digits(*d.type);
        // A microsecond file read for a TIMESTAMP(3) column floors 1234567 ticks to 1234 and
        // prints three digits; a millisecond file read for a microsecond column still prints
        // three. Since digits never exceeds `found`, rescale_ticks cannot overflow here and the
        // dereference below holds a value.
        const int digits = std::min(found, sql_->id() == Type::TIMESTAMP ? unit_digits(*sql_) : found);
        std::string text =
            calendar::format_timestamp_text(*rescale_ticks(d.GetValues<std::int64_t>(1)[i], found, digits), digits);
        // The suffix follows the declared type, not the file's. A Delta file marks every timestamp
        // as UTC, yet a column declared without a zone reads back without one.
        if (has_zone(*sql_)) text += "+00:00";
        return JsonValue(std::move(text));
      }
      case Type::BINARY: return JsonValue(hex_text(binary_view(d, i)));
      case Type::STRING: return from_text(*sql_, binary_view(d, i));
      case Type::LIST: {
        // The list's own offset is already applied by GetValues, and the values are positions in
        // the child array, so they go to the child reader unchanged.
        const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
        JsonValue::Array out;
        out.reserve(std::size_t(std::max(0, offsets[i + 1] - offsets[i])));
        for (std::int32_t k = offsets[i]; k < offsets[i + 1]; ++k) out.push_back(elements_.front().read(k));
        return JsonValue(std::move(out));
      }
      case Type::MAP: {
        // Keys become the texts a row's map holds them as.
        const std::int32_t* offsets = d.GetValues<std::int32_t>(1);
        JsonValue::Object out;
        for (std::int32_t k = offsets[i]; k < offsets[i + 1]; ++k) {
          const std::int64_t at = entries_offset_ + k;
          JsonValue key = elements_[0].read(at);
          // A number or truth value becomes its JSON text, so the key 12 is held as "12". If two
          // entries give the same text, the later one replaces the earlier.
          std::string text = key.kind() == JsonValue::string_kind ? key.get<std::string>() : key.serialize(0);
          out[std::move(text)] = elements_[1].read(at);
        }
        return JsonValue(std::move(out));
      }
      case Type::STRUCT: {
        JsonValue::Object out;
        for (std::size_t f = 0; f < names_.size(); ++f) {
          // A struct's children are not sliced with it, so the parent's offset is added: slot 2 of
          // a struct with offset 10 reads slot 12 of each child.
          out[names_[f]] = present_[f] ? elements_[f].read(d.offset + i) : JsonValue();
        }
        return JsonValue(std::move(out));
      }
      default: return cell::read_cell(*d.type, *array_, i);
    }
  }

 private:
  // Borrowed, not owned: it points into the caller's declared type, or into an array's type where
  // the shape is not declared.
  const DataType* sql_;
  std::shared_ptr<columnar::Array> array_;
  // One reader for a list, the key's and then the value's for a map, one per declared field for a
  // struct, and none for other types.
  std::vector<SlotReader> elements_;
  std::int64_t entries_offset_ = 0;
  std::vector<std::string> names_;
  std::vector<bool> present_;
};

// ---------------------------------------------------------------- the batcher

std::shared_ptr<columnar::Schema> file_schema(const std::vector<FileColumn>& columns) {
  // Every field is nullable, because append_cell writes a null for a cell that is missing or does
  // not convert.
  columnar::FieldVector fields;
  fields.reserve(columns.size());
  for (const FileColumn& c : columns) fields.push_back(columnar::field(c.name, c.file, true));
  return columnar::schema(std::move(fields));
}

std::shared_ptr<columnar::Array> build_file_column(const FileColumn& column, const Batch<sql::Row>& batch) {
  // A column a columnar batch already holds in the file's type is taken as
  // it is.
  if (batch.arrow && batch.records.empty()) {
    // The types must be equal, units and zones included. Otherwise, or when the batch has no such
    // column, the cells are converted row by row below.
    if (auto array = batch.arrow->GetColumnByName(column.name); array && array->type()->Equals(*column.file)) {
      return array;
    }
  }
  auto builder = make_builder(column.file);
  const auto& records = batch.rows();
  // The status of Reserve is dropped on purpose: it only sizes the builder ahead, and a later
  // append reports its own failure.
  if (column.file->id() != Type::LIST && column.file->id() != Type::MAP && column.file->id() != Type::STRUCT) {
    (void)builder->Reserve(std::int64_t(records.size()));
  }
  // Interned once before the loop, so each row is searched with the same ready key.
  const config::InternedName key = config::InternedName::intern(column.name);
  // Every row of a changelog file names its kind, an insert too.
  if (column.name == sql::kRowKindColumn) {
    auto& kinds = static_cast<columnar::StringBuilder&>(*builder);
    for (const auto& record : records) {
      if (!kinds.Append(sql::row_kind_of(record.value)).ok()) return nullptr;
    }
    auto finished = builder->Finish();
    return finished.ok() ? *finished : nullptr;
  }
  for (const auto& record : records) {
    auto it = record.value.find(key);
    // A row without the column gives a null cell. Only a failing builder ends the column, and the
    // caller then gives up the whole batch.
    if (!append_cell(*builder, *column.file, it == record.value.end() ? nullptr : &it->second).ok()) return nullptr;
  }
  auto finished = builder->Finish();
  return finished.ok() ? *finished : nullptr;
}

// All or nothing: a null pointer is returned as soon as one column fails. `schema` must be the one
// file_schema made from the same columns, since the arrays are matched to it by position.
std::shared_ptr<columnar::RecordBatch> build_file_batch(const std::vector<FileColumn>& columns,
                                                        const std::shared_ptr<columnar::Schema>& schema,
                                                        const Batch<sql::Row>& batch) {
  columnar::ArrayVector arrays;
  arrays.reserve(columns.size());
  for (const FileColumn& c : columns) {
    auto array = build_file_column(c, batch);
    // A column taken over from a columnar batch has not been counted against the rows, so its
    // length is checked along with the built ones.
    if (array == nullptr || array->length() != std::int64_t(batch.size())) return nullptr;
    arrays.push_back(std::move(array));
  }
  return columnar::RecordBatch::Make(schema, std::int64_t(batch.size()), std::move(arrays));
}

// The file's columns as rows. When every column is in the type a columnar
// batch of rows holds it in, the batch travels as columns (behind a null
// event time); otherwise as rows.
struct FileBatchReader {
  // Runs parallel to `layout`: parse uses one index for both, so they must have the same length
  // and order.
  std::vector<FileColumn> columns;
  std::vector<sql::RowColumn> layout;
  ArrowBatcher<sql::Row> layout_batcher;

  // Returns nothing when a column is shorter than the batch, has a type that does not read, or the
  // layout's batcher refuses the columns. Columns of the file that are not in `columns` are
  // ignored.
  std::optional<Batch<sql::Row>> parse(const columnar::RecordBatch& rb) const {
    std::vector<std::pair<const FileColumn*, std::shared_ptr<columnar::Array>>> found;
    found.reserve(columns.size());
    bool as_layout = true;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      auto array = rb.GetColumnByName(columns[c].name);
      // A column the file lacks is no error. Its rows simply have no entry of that name, and the
      // size test further down then rules out the columnar path.
      if (array == nullptr) continue;
      if (array->length() < rb.num_rows()) return std::nullopt;
      if (array->type()->Equals(*columns[c].file) || parquet_row_reads(*columns[c].file, *array->type())) {
        // One column that differs from its layout type sends the whole batch down the row path.
        as_layout = as_layout && array->type()->Equals(*layout[c].type) && !reads_text_as_value(*columns[c].sql, *array->type());
        found.emplace_back(&columns[c], std::move(array));
      } else {
        return std::nullopt;
      }
    }
    if (as_layout && found.size() == columns.size()) {
      // Rows from a file carry no event time, but the layout's batcher is given that column first,
      // so it is filled with nulls.
      auto times = columnar::MakeArrayOfNull(columnar::int64(), rb.num_rows());
      if (!times.ok()) return std::nullopt;
      columnar::FieldVector fields{arrow_event_time_field()};
      columnar::ArrayVector arrays{*times};
      for (auto& [column, array] : found) {
        fields.push_back(columnar::field(column->name, array->type(), true));
        arrays.push_back(array);
      }
      return layout_batcher.parse(
          *columnar::RecordBatch::Make(columnar::schema(std::move(fields)), rb.num_rows(), std::move(arrays)));
    }
    std::vector<std::pair<config::InternedName, SlotReader>> readers;
    readers.reserve(found.size());
    for (auto& [column, array] : found) readers.emplace_back(config::InternedName::intern(column->name), SlotReader(*column->sql, array));
    // Sorted once here, so that every row's entries reach from_entries already in name order.
    std::sort(readers.begin(), readers.end(), [](const auto& a, const auto& b) { return a.first.view() < b.first.view(); });
    Batch<sql::Row>::Rows rows(static_cast<std::size_t>(rb.num_rows()));
    for (std::int64_t i = 0; i < rb.num_rows(); ++i) {
      sql::Row::container_type entries;
      entries.reserve(readers.size());
      // A null slot still yields an entry, holding a JSON null, unlike a column that is absent
      // from the file.
      for (const auto& [name, reader] : readers) entries.emplace_back(name, reader.read(i));
      rows[static_cast<std::size_t>(i)].value = sql::Row::from_entries(std::move(entries));
    }
    return Batch<sql::Row>(std::move(rows));
  }
};

// A table of changelog='true' keeps each row's kind in a last column, as its
// JSON lines do.
void with_row_kind(const plugin::BuildContext& ctx, std::vector<FileColumn>& columns) {
  const auto changelog = ctx.params.find("changelog");
  // The value must be exactly "true"; any other spelling leaves the columns as they are.
  if (changelog == ctx.params.end() || changelog->second != "true") return;
  // A kind column the table declares itself keeps its place and type, and no second one is added.
  const bool declared = std::any_of(columns.begin(), columns.end(),
                                    [](const FileColumn& c) { return c.name == sql::kRowKindColumn; });
  if (!declared) columns.push_back(FileColumn{std::string(sql::kRowKindColumn), columnar::utf8(), columnar::utf8()});
}

}  // namespace

TypePtr file_type_of(const TypePtr& sql, FileTypes types) {
  switch (sql->id()) {
    case Type::BOOL:
    case Type::INT8:
    case Type::INT16:
    case Type::INT32:
    case Type::INT64:
    case Type::FLOAT:
    case Type::DOUBLE:
    case Type::STRING:
    case Type::BINARY:
    case Type::DATE32:
    case Type::DECIMAL128: return sql;
    // In Parquet files a time is stored in microseconds whatever its declared unit; Delta files
    // hold it as text.
    case Type::TIME32:
    case Type::TIME64:
      return types == FileTypes::delta ? columnar::utf8() : columnar::time64(columnar::TimeUnit::MICRO);
    case Type::TIMESTAMP: {
      // For Delta the declared unit and zone are both dropped here. They survive in FileColumn's
      // SQL type, which SlotReader uses for the printed precision and suffix.
      if (types == FileTypes::delta) return columnar::timestamp(columnar::TimeUnit::MICRO, "UTC");
      const auto& ts = static_cast<const columnar::TimestampType&>(*sql);
      // Parquet counts in milliseconds at the coarsest.
      const auto unit = ts.unit() == columnar::TimeUnit::SECOND ? columnar::TimeUnit::MILLI : ts.unit();
      // Any named zone becomes "UTC", while a timestamp without a zone keeps having none.
      return columnar::timestamp(unit, ts.timezone().empty() ? "" : "UTC");
    }
    // The choice of file kind is passed down, so an array of times is a list of microsecond times
    // in Parquet and a list of texts in Delta.
    case Type::LIST: return columnar::list(file_type_of(element_of(*sql), types));
    case Type::MAP:
      return columnar::map(file_type_of(as_map(*sql).key_type(), types), file_type_of(as_map(*sql).item_type(), types));
    case Type::STRUCT: {
      columnar::FieldVector fields;
      for (int f = 0; f < sql->num_fields(); ++f) {
        fields.push_back(columnar::field(sql->field(f)->name(), file_type_of(sql->field(f)->type(), types), true));
      }
      return columnar::struct_(std::move(fields));
    }
    default: return columnar::utf8();
  }
}

// `declared` is a column's file type as file_type_of gives it, not its SQL type. The first switch
// covers columns of a matching kind; whatever breaks out of it is then tested for text in the
// second.
bool parquet_row_reads(const DataType& declared, const DataType& found) {
  if (found.Equals(declared)) return true;
  switch (declared.id()) {
    case Type::TIMESTAMP:
      // The unit is free because SlotReader rescales, but a timestamp with a zone is not accepted
      // for one without, nor the reverse.
      if (found.id() == Type::TIMESTAMP) return has_zone(found) == has_zone(declared);
      break;
    case Type::TIME64: if (found.id() == Type::TIME32 || found.id() == Type::TIME64) return true; break;
    case Type::LIST:
      // The recursion includes the text rule, so a list of strings reads for a declared list of
      // int16.
      if (found.id() == Type::LIST) return parquet_row_reads(*element_of(declared), *element_of(found));
      break;
    case Type::MAP:
      if (found.id() == Type::MAP) {
        return parquet_row_reads(*as_map(declared).key_type(), *as_map(found).key_type()) &&
               parquet_row_reads(*as_map(declared).item_type(), *as_map(found).item_type());
      }
      break;
    case Type::STRUCT:
      // By name: each field both have must read; the others are null or not read.
      if (found.id() == Type::STRUCT) {
        const auto& in_file = static_cast<const columnar::StructType&>(found);
        // A struct that shares no field name with the declared one still reads, with every field
        // null.
        for (int f = 0; f < declared.num_fields(); ++f) {
          const int at = in_file.GetFieldIndex(declared.field(f)->name());
          if (at >= 0 && !parquet_row_reads(*declared.field(f)->type(), *in_file.field(at)->type())) return false;
        }
        return true;
      }
      break;
    default: break;
  }
  // Written as text before these types had columns of their own.
  switch (declared.id()) {
    case Type::INT8:
    case Type::INT16:
    case Type::DATE32:
    case Type::TIME64:
    case Type::TIMESTAMP:
    case Type::BINARY:
    case Type::LIST:
    case Type::MAP:
    case Type::STRUCT: return found.id() == Type::STRING;
    // Numbers are not widened: an INT32 column in the file is refused for a declared INT64 one.
    default: return false;
  }
}

std::vector<FileColumn> file_columns(const plugin::BuildContext& ctx, std::string_view kind, FileTypes types) {
  std::vector<FileColumn> columns;
  // "sql_column_types" wins when both parameters are given. The fallback types come from the row
  // layout with text timestamps, so the file types follow that layout.
  if (!ctx.params.contains("sql_column_types")) {
    for (sql::RowColumn& c : sql::parse_row_schema(string_param(ctx, kind, "schema_columns").value,
                                                   sql::RowLayout::text_timestamps)) {
      TypePtr file = file_type_of(c.type, types);
      columns.push_back(FileColumn{std::move(c.name), c.type, std::move(file)});
    }
    with_row_kind(ctx, columns);
    return columns;
  }
  const std::string text = string_param(ctx, kind, "sql_column_types").value;
  for (const auto& [name, type_text] : sql::named_type_texts(text)) {
    TypePtr sql;
    try {
      sql = sql::stored_type_from_string(type_text);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string(kind) + ": column '" + std::string(name) + "' has the type '" +
                               std::string(type_text) + "', which does not read: " + e.what());
    }
    // Worked out before `sql` is moved into the column, since the move leaves the pointer empty.
    TypePtr file = file_type_of(sql, types);
    columns.push_back(FileColumn{std::string(name), std::move(sql), std::move(file)});
  }
  // Runs after every declared column is in the list, which is what puts an added kind column last.
  with_row_kind(ctx, columns);
  return columns;
}

ArrowBatcher<sql::Row> make_parquet_row_batcher(std::vector<FileColumn> columns) {
  // Shared by the build and parse functions, so the columns and their types, to which SlotReader
  // holds bare pointers, live as long as any copy of the batcher does.
  auto reader = std::make_shared<FileBatchReader>();
  // The layout has to be filled while `columns` is still whole; it is moved into the reader two
  // steps later, and the schema is then made from the reader's copy.
  for (const FileColumn& c : columns) reader->layout.push_back(sql::RowColumn{c.name, layout_type(c.sql)});
  reader->layout_batcher = sql::make_row_columnar_arrow_batcher(reader->layout);
  reader->columns = std::move(columns);
  auto schema = file_schema(reader->columns);
  ArrowBatcher<sql::Row> batcher;
  batcher.schema = [schema] { return schema; };
  batcher.build = [reader, schema](const Batch<sql::Row>& batch) {
    return build_file_batch(reader->columns, schema, batch);
  };
  batcher.parse = [reader](const columnar::RecordBatch& rb) { return reader->parse(rb); };
  return batcher;
}

}  // namespace rivul::connectors
