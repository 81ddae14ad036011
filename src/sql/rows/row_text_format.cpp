#include "sql/rows/row_text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "json/json_interned.h"
#include "core/leading_int64.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

namespace {

constexpr double kTwoPow63 = 9223372036854775808.0;

std::optional<Row> decode_plain(std::string_view line) {
  if (line.empty()) return std::nullopt;
  return config::parse_interned_object(line);
}

// A blank line holds no record and is no fault; any other line the JSON-line
// formats give no row is malformed.
std::string json_line_rejection(std::string_view line) {
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  std::string fault = config::object_fault(line);
  return fault.empty() ? std::string("not a JSON object") : fault;
}

void apply_number_tokens(Row& row, const std::map<std::string, std::string>& tokens) {
  for (const auto& [name, token] : tokens) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    const std::size_t kind = it->second.kind();
    if (kind != config::JsonValue::int_kind && kind != config::JsonValue::double_kind) continue;
    if (auto d = config::dec_parse(token)) it->second = config::make_dec_value(*d);
  }
}

// decode_taking of the JSON-line formats: the object of a long line is
// parsed where the line lies, its decimal numbers taken from it first.
template <typename Parse>
std::optional<Row> decode_long_line(std::string& line, const DecimalColumns& decimals, Parse&& parse) {
  if (line.empty()) return std::nullopt;
  std::map<std::string, std::string> tokens;
  if (!decimals.empty()) tokens = config::raw_number_tokens(line, decimals);
  std::optional<Row> row = parse(line);
  if (row && !decimals.empty()) {
    apply_number_tokens(*row, tokens);
    requantise_row_decimals(*row, decimals);
  }
  return row;
}

std::string encode_plain(const Row& row, config::NonFinite policy) {
  return config::serialize_output(config::JsonValue(to_json_object(row)), policy);
}

// Rows are mostly narrow: their handles are compared one by one before a
// search by text.
constexpr std::size_t kScannedRowWidth = 16;

template <typename F>
void for_named_cells(Row& row, const std::vector<config::InternedName>& names, F&& f) {
  for (const config::InternedName& name : names) {
    if (row.size() <= kScannedRowWidth) {
      for (auto& [key, cell] : row) {
        if (key == name) {
          f(cell);
          break;
        }
      }
      continue;
    }
    auto it = row.find(name);
    if (it != row.end()) f(it->second);
  }
}

// The declared decimal columns with their scales.
DecimalColumns decimal_columns_of(const std::vector<RowColumn>& columns) {
  DecimalColumns decimals;
  for (const RowColumn& c : columns) {
    const auto type = reduce_row_type(c.type);
    if (type->id() == columnar::Type::DECIMAL128) {
      decimals[c.name] = static_cast<const columnar::Decimal128Type&>(*type).scale();
    }
  }
  return decimals;
}

}  // namespace

TextFormat<Row> row_json_text_format(config::NonFinite policy) {
  TextFormat<Row> format;
  format.decode = decode_plain;
  format.encode = [policy](const Row& row) { return encode_plain(row, policy); };
  format.decode_taking = [](std::string& line) {
    return decode_long_line(line, {}, [](std::string& text) { return config::parse_interned_object_taking(text); });
  };
  format.rejection = json_line_rejection;
  return format;
}

TextFormat<Row> row_json_text_format_with_decimals(DecimalColumns decimals, config::NonFinite policy) {
  if (decimals.empty()) return row_json_text_format(policy);
  auto shared = std::make_shared<const DecimalColumns>(std::move(decimals));
  TextFormat<Row> format;
  format.decode = [shared](std::string_view line) -> std::optional<Row> {
    auto row = decode_plain(line);
    if (!row) return row;
    ingest_exact_decimals(*row, line, *shared);
    requantise_row_decimals(*row, *shared);
    return row;
  };
  format.encode = [shared, policy](const Row& row) {
    Row copy = row;
    requantise_row_decimals(copy, *shared);
    return encode_plain(copy, policy);
  };
  format.decode_taking = [shared](std::string& line) {
    return decode_long_line(line, *shared, [](std::string& text) { return config::parse_interned_object_taking(text); });
  };
  format.rejection = json_line_rejection;
  return format;
}

DeclaredNumericColumns declared_numeric_columns(const std::vector<RowColumn>& columns) {
  DeclaredNumericColumns out;
  for (const RowColumn& c : columns) {
    const auto type = reduce_row_type(c.type);
    switch (type->id()) {
      case columnar::Type::FLOAT: out.floats.push_back(config::InternedName::intern(c.name)); break;
      case columnar::Type::DOUBLE: out.doubles.push_back(config::InternedName::intern(c.name)); break;
      case columnar::Type::INT32:
      case columnar::Type::INT64: out.integers.push_back(config::InternedName::intern(c.name)); break;
      default: break;
    }
  }
  return out;
}

TextFormat<Row> with_declared_numeric_columns(TextFormat<Row> inner, const std::vector<RowColumn>& columns) {
  auto numeric = std::make_shared<const DeclaredNumericColumns>(declared_numeric_columns(columns));
  if (numeric->floats.empty() && numeric->doubles.empty() && numeric->integers.empty()) return inner;
  const auto coerce = [numeric](std::optional<Row> row) {
    if (row) {
      coerce_row_floats(*row, numeric->floats);
      coerce_row_doubles(*row, numeric->doubles);
      coerce_row_integers(*row, numeric->integers);
    }
    return row;
  };
  TextFormat<Row> format;
  format.encode = inner.encode;
  format.rejection = inner.rejection;
  format.decode = [coerce, decode = std::move(inner.decode)](std::string_view line) { return coerce(decode(line)); };
  if (inner.decode_taking) {
    format.decode_taking = [coerce, decode = std::move(inner.decode_taking)](std::string& line) {
      return coerce(decode(line));
    };
  }
  return format;
}

TextFormat<Row> row_json_text_format_for_columns(const std::vector<RowColumn>& columns) {
  DecimalColumns decimals = decimal_columns_of(columns);
  return with_declared_numeric_columns(row_json_text_format_with_decimals(std::move(decimals), config::NonFinite::null),
                                       columns);
}

TextFormat<Row> row_json_text_format_projected(DecimalColumns decimals, std::vector<std::string> columns) {
  if (columns.empty()) return row_json_text_format_with_decimals(std::move(decimals), config::NonFinite::null);
  columns.emplace_back(kRowKindColumn);
  auto wanted = std::make_shared<const std::vector<std::string>>(std::move(columns));
  auto shared = std::make_shared<const DecimalColumns>(decimals);
  TextFormat<Row> format;
  format.encode = row_json_text_format_with_decimals(std::move(decimals), config::NonFinite::null).encode;
  format.decode = [wanted, shared](std::string_view line) -> std::optional<Row> {
    if (line.empty()) return std::nullopt;
    std::optional<Row> parsed = config::parse_interned_object(line, *wanted);
    if (!parsed) return std::nullopt;
    Row row = std::move(*parsed);
    if (!shared->empty()) {
      ingest_exact_decimals(row, line, *shared);
      requantise_row_decimals(row, *shared);
    }
    return row;
  };
  format.decode_taking = [wanted, shared](std::string& line) {
    return decode_long_line(line, *shared,
                            [&](std::string& text) { return config::parse_interned_object_taking(text, *wanted); });
  };
  format.rejection = json_line_rejection;
  return format;
}

TextFormat<Row> row_json_text_format_for_columns_projected(const std::vector<RowColumn>& columns,
                                                           const std::vector<std::string>& projected) {
  if (projected.empty()) return row_json_text_format_for_columns(columns);
  DecimalColumns decimals = decimal_columns_of(columns);
  return with_declared_numeric_columns(row_json_text_format_projected(std::move(decimals), projected), columns);
}

DecimalColumns parse_decimal_columns(const std::string& text) {
  DecimalColumns out;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string_view piece(text.data() + begin, comma - begin);
    begin = comma + 1;
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::optional<std::int64_t> scale = parse_leading_int64(piece.substr(colon + 1));
    if (!scale || *scale < std::numeric_limits<int>::min() || *scale > std::numeric_limits<int>::max()) continue;
    out[std::string(piece.substr(0, colon))] = static_cast<int>(*scale);
  }
  return out;
}

void coerce_row_floats(Row& row, const std::vector<config::InternedName>& names) {
  for_named_cells(row, names, [](config::JsonValue& cell) {
    if (const auto* d = std::get_if<double>(&cell.value)) {
      cell = config::JsonValue(double(static_cast<float>(*d)));
    } else if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
      cell = config::JsonValue(double(static_cast<float>(static_cast<double>(*i))));
    }
  });
}

void coerce_row_doubles(Row& row, const std::vector<config::InternedName>& names) {
  for_named_cells(row, names, [](config::JsonValue& cell) {
    if (const auto* i = std::get_if<std::int64_t>(&cell.value)) cell = config::JsonValue(static_cast<double>(*i));
  });
}

void coerce_row_integers(Row& row, const std::vector<config::InternedName>& names) {
  for_named_cells(row, names, [](config::JsonValue& cell) {
    const auto* d = std::get_if<double>(&cell.value);
    if (d != nullptr && std::isfinite(*d) && *d == std::trunc(*d) && *d >= -kTwoPow63 && *d < kTwoPow63) {
      cell = config::JsonValue(static_cast<std::int64_t>(*d));
    }
  });
}

void ingest_exact_decimals(Row& row, std::string_view line, const DecimalColumns& decimals) {
  if (decimals.empty()) return;
  apply_number_tokens(row, config::raw_number_tokens(line, decimals));
}

void requantise_row_decimals(Row& row, const DecimalColumns& decimals) {
  for (const auto& [name, scale] : decimals) {
    auto it = row.find(name);
    if (it == row.end() || it->second.kind() == config::JsonValue::null_kind) continue;
    if (auto d = row_decimal_for(it->second, scale)) it->second = config::make_dec_value(*d);
  }
}

std::optional<config::Decimal> row_decimal_for(const config::JsonValue& cell, int scale) {
  std::optional<config::Decimal> parsed;
  if (const auto* s = std::get_if<std::string>(&cell.value)) {
    parsed = config::dec_parse(*s);
  } else if (cell.kind() == config::JsonValue::double_kind || cell.kind() == config::JsonValue::int_kind) {
    const double v = cell.as_number();
    char buf[65];
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed);
    // Longer than 64 characters (or not finite): no decimal.
    if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    parsed = config::dec_parse(std::string_view(buf, std::size_t(r.ptr - buf)));
  }
  if (!parsed) return std::nullopt;
  return config::dec_rescale(*parsed, scale < 0 ? 0 : scale);
}

}  // namespace rivul::sql
