/*
 * Translates row schemas between column types and a text such as id:i64;price:dec_10_2, and
 * decides which types a row column keeps. parse_row_schema splits the text with named_type_texts
 * and maps each code to a type; serialize_row_schema goes the other way. Unknown codes and types
 * are no error but become text. The layout decides in both directions whether timestamps stay
 * typed.
 */
#include "sql/rows/row_schema.h"

#include <cctype>
#include <limits>
#include <optional>

namespace rivul::sql {

namespace {

// Leading white space, one sign, then digits up to the first other
// character; at least one digit, and the value must fit 32 bits.
std::optional<std::int32_t> read_int32_prefix(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const std::size_t first = i;
  std::int64_t value = 0;
  // The bound is tested after each digit, so the 64-bit value cannot overflow however long the
  // text is. It allows 2147483648, one above the int32 maximum, because a minus sign may still
  // make that the smallest int32.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (i == first) return std::nullopt;
  if (negative) value = -value;
  // Without a minus sign, 2147483648 is refused only here.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Takes the part after dec_: 10_2 gives precision 10 and scale 2, while 10 (no separator) and 40_2
// (precision too large) give utf8.
std::shared_ptr<columnar::DataType> decimal_from_code(std::string_view rest) {
  const std::size_t cut = rest.find('_');
  if (cut == std::string_view::npos) return columnar::utf8();
  const auto precision = read_int32_prefix(rest.substr(0, cut));
  const auto scale = read_int32_prefix(rest.substr(cut + 1));
  // A decimal128 cannot hold a precision outside 1 to 38; such a code is as
  // unreadable as any other.
  if (!precision || !scale || *precision < 1 || *precision > columnar::Decimal128Type::kMaxPrecision) {
    return columnar::utf8();
  }
  return columnar::decimal128(*precision, *scale);
}

}  // namespace

// Only the exact text 2 selects typed timestamps; every other value falls back to text.
RowLayout row_layout_from_param(std::string_view value) noexcept {
  return value == "2" ? RowLayout::typed_timestamps : RowLayout::text_timestamps;
}

std::string row_schema_type_code(const std::shared_ptr<columnar::DataType>& type, RowLayout layout) {
  if (type == nullptr) return "str";
  switch (type->id()) {
    case columnar::Type::BOOL: return "bool";
    case columnar::Type::INT32: return "i32";
    case columnar::Type::INT64: return "i64";
    case columnar::Type::FLOAT: return "f32";
    case columnar::Type::DOUBLE: return "f64";
    case columnar::Type::DECIMAL128: {
      const auto& d = static_cast<const columnar::Decimal128Type&>(*type);
      return "dec_" + std::to_string(d.precision()) + "_" + std::to_string(d.scale());
    }
    case columnar::Type::LIST: return is_float32_list(*type) ? "list_f32" : "str";
    case columnar::Type::TIMESTAMP:
      if (layout != RowLayout::typed_timestamps) return "str";
      // The code records only that there is a zone, not which one; row_schema_type_from_code gives
      // UTC for it.
      return static_cast<const columnar::TimestampType&>(*type).timezone().empty() ? "ts_ms" : "tstz_ms";
    default: return "str";
  }
}

std::shared_ptr<columnar::DataType> row_schema_type_from_code(std::string_view code, RowLayout layout) {
  if (code == "bool") return columnar::boolean();
  if (code == "i32") return columnar::int32();
  if (code == "i64") return columnar::int64();
  if (code == "f32") return columnar::float32();
  if (code == "f64") return columnar::float64();
  if (code == "list_f32") return columnar::list(columnar::float32());
  if (code == "ts_ms") {
    return layout == RowLayout::typed_timestamps ? columnar::timestamp(columnar::TimeUnit::MILLI) : columnar::utf8();
  }
  if (code == "tstz_ms") {
    return layout == RowLayout::typed_timestamps ? columnar::timestamp(columnar::TimeUnit::MILLI, "UTC")
                                                 : columnar::utf8();
  }
  if (code.starts_with("dec_")) return decimal_from_code(code.substr(4));
  return columnar::utf8();
}

std::string serialize_row_schema(const std::vector<RowColumn>& columns, RowLayout layout) {
  std::string text;
  for (const RowColumn& c : columns) {
    if (!text.empty()) text.push_back(';');
    text.append(c.name).push_back(':');
    text.append(row_schema_type_code(c.type, layout));
  }
  return text;
}

// The views point into text, so the caller must keep its characters alive while using the pairs.
// Pieces without a colon, such as the empty one between two semicolons, are skipped.
std::vector<std::pair<std::string_view, std::string_view>> named_type_texts(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view piece = text.substr(0, end);
    // The last piece needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would not end.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Searching from the right lets a name contain colons: a:b:i64 gives the name a:b and the code
    // i64.
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    pairs.emplace_back(piece.substr(0, colon), piece.substr(colon + 1));
  }
  return pairs;
}

// Names are copied into the columns, so the result does not depend on text.
std::vector<RowColumn> parse_row_schema(std::string_view text, RowLayout layout) {
  std::vector<RowColumn> columns;
  for (const auto& [name, code] : named_type_texts(text)) {
    columns.push_back(RowColumn{std::string(name), row_schema_type_from_code(code, layout)});
  }
  return columns;
}

bool is_float32_list(const columnar::DataType& type) {
  if (type.id() != columnar::Type::LIST) return false;
  const auto& value = static_cast<const columnar::ListType&>(type).value_type();
  return value != nullptr && value->id() == columnar::Type::FLOAT;
}

// Decides what reduce_row_type keeps. A timestamp of another unit than milliseconds, or a list of
// anything but float32, is not native and becomes text.
bool is_native_row_type(const columnar::DataType& type) {
  switch (type.id()) {
    case columnar::Type::BOOL:
    case columnar::Type::INT32:
    case columnar::Type::INT64:
    case columnar::Type::FLOAT:
    case columnar::Type::DOUBLE:
    case columnar::Type::STRING:
    case columnar::Type::DECIMAL128:
      return true;
    case columnar::Type::TIMESTAMP:
      return static_cast<const columnar::TimestampType&>(type).unit() == columnar::TimeUnit::MILLI;
    case columnar::Type::LIST:
      return is_float32_list(type);
    default:
      return false;
  }
}

// Reducing twice changes nothing, as utf8 is itself native. A missing type also gives utf8, so the
// result is never null.
std::shared_ptr<columnar::DataType> reduce_row_type(const std::shared_ptr<columnar::DataType>& type) {
  return type != nullptr && is_native_row_type(*type) ? type : columnar::utf8();
}

// Empty names are dropped, so a,,b gives a and b, and a trailing comma adds nothing. Spaces are
// kept as part of a name.
std::vector<std::string> projection_from_csv(std::string_view text) {
  std::vector<std::string> names;
  while (!text.empty()) {
    const std::size_t end = text.find(',');
    if (end != 0) names.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return names;
}

}  // namespace rivul::sql
