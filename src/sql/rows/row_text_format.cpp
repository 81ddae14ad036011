/*
 * Turns JSON lines into SQL rows and back by building TextFormat values out of closures: a base
 * format parses and writes one line, and wrapper functions take over its encode and add a step
 * behind its decode. A decoded line passes through parsing, then the swap of decimal numbers for
 * the digits written in the line, then rescaling to the column's scale, then coercion of numeric
 * columns. The check of declared types belongs last, since it accepts a decimal only when it is
 * already at its column's scale. Column maps and name lists sit behind shared pointers to const,
 * so copies of a format share them without changing them.
 */
#include "sql/rows/row_text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "json/json_interned.h"
#include "core/calendar.h"
#include "core/leading_int64.h"
#include "sql/rows/row_json_codec.h"
#include "sql/rows/row_kind.h"
#include "sql/rows/row_schema.h"

namespace rivul::sql {

namespace {

// 2^63 is exact as a double, while the largest int64 is not and would round up to this value.
// Range tests therefore use it as an exclusive upper bound, and its negative as an inclusive lower
// one.
constexpr double kTwoPow63 = 9223372036854775808.0;

// An empty line gives no row without reaching the parser; text the parser refuses gives none
// either.
std::optional<Row> decode_plain(std::string_view line) {
  if (line.empty()) return std::nullopt;
  return config::parse_interned_object(line);
}

// A blank line holds no record and is no fault; any other line the JSON-line
// formats give no row is malformed.
std::string json_line_rejection(std::string_view line) {
  // The empty result means "no fault". A line with other characters gets a non-empty answer even
  // when object_fault finds nothing to say, so a caller can tell a blank line from a malformed
  // one.
  if (line.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  std::string fault = config::object_fault(line);
  return fault.empty() ? std::string("not a JSON object") : fault;
}

// Swaps number cells for the decimal of their source text. Only cells that parsed as an integer or
// a double are replaced, so a string, boolean or null under the same name stays as it is, and so
// does a number whose token dec_parse cannot read.
void apply_number_tokens(Row& row, const std::map<std::string, std::string>& tokens) {
  for (const auto& [name, token] : tokens) {
    auto it = row.find(name);
    if (it == row.end()) continue;
    const std::size_t kind = it->second.kind();
    if (kind != config::JsonValue::int_kind && kind != config::JsonValue::double_kind) continue;
    if (auto d = config::dec_parse(token)) it->second = config::make_dec_value(*d);
  }
}

// On decode: each decimal cell brought to its column's scale, rounded; when
// exact, only where no digit is lost: one that would lose digits keeps its
// own scale, for the declared type to refuse.
void requantise_decoded(Row& row, const DecimalColumns& decimals, bool exact) {
  // Without `exact` rounding is wanted, and the plain requantising does it all.
  if (!exact) return requantise_row_decimals(row, decimals);
  for (const auto& [name, scale] : decimals) {
    auto it = row.find(name);
    if (it == row.end() || it->second.kind() == config::JsonValue::null_kind) continue;
    // The candidate at the column's scale, perhaps rounded. A cell that reads as no decimal is
    // left for a later check to judge.
    const std::optional<config::Decimal> d = row_decimal_for(it->second, scale);
    if (!d) continue;
    // Decimal cells are stored as strings too, so is_dec_cell is asked before the text is parsed
    // as plain digits. A cell still holding a number has no digits to compare with and simply
    // takes the candidate.
    const auto* text = std::get_if<std::string>(&it->second.value);
    const std::optional<config::Decimal> given = config::is_dec_cell(it->second) ? config::as_decimal(it->second)
                                                 : text != nullptr ? config::dec_parse(*text)
                                                                   : std::nullopt;
    // The comparison is by value, not by scale: at scale 2, 1.5 equals 1.50 and is rescaled, while
    // 1.005 differs from any two-digit form and is stored with its own three digits.
    if (given && config::dec_compare(*given, *d) != 0) {
      it->second = config::make_dec_value(*given);
      continue;
    }
    it->second = config::make_dec_value(*d);
  }
}

// decode_taking of the JSON-line formats: the object of a long line is
// parsed where the line lies, its decimal numbers taken from it first.
template <typename Parse>
std::optional<Row> decode_long_line(std::string& line, const DecimalColumns& decimals, bool exact, Parse&& parse) {
  // Shared by the decode_taking closures; `parse` is the only part that differs between the full
  // and the projected format.
  if (line.empty()) return std::nullopt;
  std::map<std::string, std::string> tokens;
  // The tokens are copied out before parsing because `parse` receives the line as mutable text and
  // may use it up; afterwards the original digits could not be relied on.
  if (!decimals.empty()) tokens = config::raw_number_tokens(line, decimals);
  std::optional<Row> row = parse(line);
  if (row && !decimals.empty()) {
    apply_number_tokens(*row, tokens);
    requantise_decoded(*row, decimals, exact);
  }
  return row;
}

std::string encode_plain(const Row& row, config::NonFinite policy) {
  return config::serialize_output(config::JsonValue(to_json_object(row)), policy);
}

// Rows are mostly narrow: their handles are compared one by one before a
// search by text.
constexpr std::size_t kScannedRowWidth = 16;

// Calls `f` at most once for each listed name, on the cell itself, so `f` can replace it in place.
// Names the row lacks are passed over.
template <typename F>
void for_named_cells(Row& row, const std::vector<config::InternedName>& names, F&& f) {
  for (const config::InternedName& name : names) {
    // A row of 16 cells is still scanned; one of 17 goes through find.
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
  // Works on the reduced type, which is never null, so a column without a type needs no special
  // case. If a name is declared twice as a decimal, the later scale wins.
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
    // With no decimal columns both decimal steps are skipped, so the `exact` argument has no
    // effect here.
    return decode_long_line(line, {}, false,
                            [](std::string& text) { return config::parse_interned_object_taking(text); });
  };
  format.rejection = json_line_rejection;
  return format;
}

TextFormat<Row> row_json_text_format_with_decimals(DecimalColumns decimals, config::NonFinite policy, bool exact) {
  if (decimals.empty()) return row_json_text_format(policy);
  // The closures outlive this call and std::function copies what they capture; sharing the map
  // keeps those copies cheap.
  auto shared = std::make_shared<const DecimalColumns>(std::move(decimals));
  TextFormat<Row> format;
  format.decode = [shared, exact](std::string_view line) -> std::optional<Row> {
    auto row = decode_plain(line);
    // An integer past 64 bits in a decimal column is read from its digits.
    if (!row && !line.empty()) {
      // Tried only after the normal parse has failed, so ordinary lines do not pay for it. An
      // empty result means there was nothing to widen, and the line stays without a row.
      if (const std::string widened = config::widened_unfit_integers(line, *shared); !widened.empty()) {
        row = decode_plain(widened);
      }
    }
    if (!row) return row;
    // The digits come from the original line, not from the widened text, and must be in place
    // before rescaling. A double cannot hold 12345678901234567.89; it becomes 12345678901234568,
    // and rescaling that would give 12345678901234568.00.
    ingest_exact_decimals(*row, line, *shared);
    requantise_decoded(*row, *shared, exact);
    return row;
  };
  format.encode = [shared, policy](const Row& row) {
    // The caller's row is const and keeps its cells. Encoding rounds to the declared scale whether
    // or not `exact` was asked for on decode.
    Row copy = row;
    requantise_row_decimals(copy, *shared);
    return encode_plain(copy, policy);
  };
  format.decode_taking = [shared, exact](std::string& line) {
    return decode_long_line(line, *shared, exact,
                            [](std::string& text) { return config::parse_interned_object_taking(text); });
  };
  format.rejection = json_line_rejection;
  return format;
}

// Sorts columns by the type they travel as, not the one declared: an INT8 or INT16 column is
// reduced to utf8 and lands in none of the lists. Names are interned once here so that each row
// can compare handles.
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

namespace {

// kNone is zero and so equals the default of Check::rule; a check that check_of leaves untouched
// is thereby recognised and dropped by the DeclaredCells constructor.
enum Rule : unsigned char { kNone, kInteger, kFloating, kBoolean, kDecimal, kDate, kTimestamp };

// Fraction digits of a second that one tick of the unit stands for; nanoseconds take the default.
int unit_digits(columnar::TimeUnit::type unit) {
  switch (unit) {
    case columnar::TimeUnit::SECOND: return 0;
    case columnar::TimeUnit::MILLI: return 3;
    case columnar::TimeUnit::MICRO: return 6;
    default: return 9;
  }
}

// Reads the declared type itself, not the reduced one, so narrow integers keep their own ranges
// and dates their own rule. A missing type, or one the switch does not list, gives a check with no
// rule.
DeclaredCells::Check check_of(const RowColumn& column) {
  DeclaredCells::Check c;
  c.name = config::InternedName::intern(column.name);
  if (column.type == nullptr) return c;
  const columnar::DataType& type = *column.type;
  const auto integer = [&](std::int64_t min, std::int64_t max, const char* name) {
    c.rule = kInteger;
    c.min = min;
    c.max = max;
    c.type = name;
  };
  switch (type.id()) {
    case columnar::Type::INT8: integer(-128, 127, "TINYINT"); break;
    case columnar::Type::INT16: integer(-32768, 32767, "SMALLINT"); break;
    case columnar::Type::INT32:
      integer(std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), "INTEGER");
      break;
    case columnar::Type::INT64:
      integer(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), "BIGINT");
      break;
    case columnar::Type::FLOAT:
      c.rule = kFloating;
      // Marks that values must also survive narrowing to 32 bits.
      c.single = true;
      c.type = "REAL";
      break;
    case columnar::Type::DOUBLE:
      c.rule = kFloating;
      c.type = "DOUBLE";
      break;
    case columnar::Type::BOOL:
      c.rule = kBoolean;
      c.type = "BOOLEAN";
      break;
    case columnar::Type::DECIMAL128: {
      const auto& d = static_cast<const columnar::Decimal128Type&>(type);
      c.rule = kDecimal;
      c.precision = d.precision();
      c.scale = d.scale();
      c.type = "DECIMAL(" + std::to_string(d.precision()) + "," + std::to_string(d.scale()) + ")";
      break;
    }
    case columnar::Type::DATE32:
      c.rule = kDate;
      c.type = "DATE";
      break;
    case columnar::Type::TIMESTAMP: {
      const auto& t = static_cast<const columnar::TimestampType&>(type);
      c.rule = kTimestamp;
      c.digits = unit_digits(t.unit());
      // The zone changes only the name shown in messages; both kinds are held by the same rule.
      c.type = std::string(t.timezone().empty() ? "TIMESTAMP(" : "TIMESTAMPTZ(") + std::to_string(c.digits) + ")";
      break;
    }
    default: break;
  }
  return c;
}

// True for finite whole numbers in the half-open range. With the 2^63 bounds this is what makes
// the later cast to int64 defined.
bool integral_in(double d, double low, double high_exclusive) {
  return std::isfinite(d) && d == std::trunc(d) && d >= low && d < high_exclusive;
}

// The cell in the declared type's form; false when it cannot be held.
bool hold_cell(config::JsonValue& cell, const DeclaredCells::Check& c) {
  using config::JsonValue;
  // Null passes under every rule; the event-time column's ban on null is enforced separately in
  // DeclaredCells::hold.
  if (cell.kind() == JsonValue::null_kind) return true;
  // Also non-null for a decimal cell, which is why the number branches below ask is_dec_cell
  // before reading it as plain text.
  const std::string* text = std::get_if<std::string>(&cell.value);
  switch (c.rule) {
    case kInteger: {
      std::optional<std::int64_t> v;
      if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
        v = *i;
      } else if (const auto* d = std::get_if<double>(&cell.value)) {
        // 3.0 becomes 3; 3.5, NaN or 1e19 leave `v` empty and the cell is refused.
        if (integral_in(*d, -kTwoPow63, kTwoPow63)) v = static_cast<std::int64_t>(*d);
      } else if (text != nullptr && !config::is_dec_cell(cell)) {
        v = parse_whole_int64(*text);
      }
      // The declared range is applied after conversion, so 300, 300.0 and "300" all fail a
      // TINYINT, whose range is -128 to 127.
      if (!v || *v < c.min || *v > c.max) return false;
      if (!std::holds_alternative<std::int64_t>(cell.value)) cell = JsonValue(*v);
      return true;
    }
    case kFloating: {
      double v = 0;
      if (const auto* i = std::get_if<std::int64_t>(&cell.value)) {
        v = static_cast<double>(*i);
      } else if (const auto* d = std::get_if<double>(&cell.value)) {
        v = *d;
      } else if (text != nullptr && !text->empty() && !config::is_dec_cell(cell)) {
        const char* end = text->data() + text->size();
        // The whole text must be used: "1.5" holds, but "1.5x", "1.5 " and "+1.5" do not, and
        // neither does a number out of a double's range.
        const auto r = std::from_chars(text->data(), end, v);
        if (r.ec != std::errc() || r.ptr != end) return false;
      } else {
        // Booleans, decimal cells and empty text end up here.
        return false;
      }
      if (c.single) {
        const auto narrowed = static_cast<float>(v);
        // A finite value that overflows a float, such as 1e39, is refused, while one that was
        // infinite already passes. Loss of digits is accepted: 0.1 is stored as the double nearest
        // to the float 0.1.
        if (std::isinf(narrowed) && std::isfinite(v)) return false;
        v = static_cast<double>(narrowed);
      }
      cell = JsonValue(v);
      return true;
    }
    case kBoolean:
      if (std::holds_alternative<bool>(cell.value)) return true;
      // Only these exact spellings convert; "TRUE" or the number 1 is refused.
      if (text != nullptr && (*text == "true" || *text == "false")) {
        cell = JsonValue(*text == "true");
        return true;
      }
      return false;
    case kDecimal: {
      // The format brought every cell that reads as a decimal to its scale.
      if (!config::is_dec_cell(cell)) return false;
      const std::optional<config::Decimal> d = config::as_decimal(cell);
      // A decimal that exact decoding left at its own scale is refused here: 1.005 has scale 3 and
      // cannot enter a DECIMAL(10,2). The unscaled value is then tested against the precision.
      return d && d->scale == c.scale && config::dec_wide_fits(config::dec_wide(d->value), c.precision);
    }
    case kDate:
      // An integer is taken as it is, and text is only checked for being a readable date; it stays
      // text.
      if (std::holds_alternative<std::int64_t>(cell.value)) return true;
      return text != nullptr && calendar::parse_date(*text).has_value();
    case kTimestamp: {
      // An integer is kept unchanged, with no conversion from the column's unit.
      if (std::holds_alternative<std::int64_t>(cell.value)) return true;
      if (const auto* d = std::get_if<double>(&cell.value)) {
        if (!integral_in(*d, -kTwoPow63, kTwoPow63)) return false;
        cell = JsonValue(static_cast<std::int64_t>(*d));
        return true;
      }
      if (text == nullptr) return false;
      // The ticks count units of the declared precision, so with 6 digits 1.5 seconds after the
      // epoch is 1500000.
      const std::optional<std::int64_t> ticks = calendar::parse_timestamp_ticks(*text, true, c.digits, false);
      if (!ticks) return false;
      // Times travel as epoch milliseconds; a finer time keeps its text,
      // which the sinks read at the column's precision.
      __int128 ms = *ticks;
      // With 6 digits the divisor is 1000: 1500000 ticks become 1500 ms, while 1500250 leaves a
      // remainder and the cell keeps its text. Returning true there is what lets the finer time
      // through.
      if (c.digits > 3) {
        if (*ticks % calendar::power_of_ten(c.digits - 3) != 0) return true;
        ms = calendar::floor_div(*ticks, calendar::power_of_ten(c.digits - 3));
      } else {
        // Coarser units are scaled up: with 0 digits, 2 ticks become 2000 ms. The product may
        // exceed 64 bits, so it is formed in 128 bits and range-checked before it is narrowed.
        ms *= calendar::power_of_ten(3 - c.digits);
      }
      if (ms < std::numeric_limits<std::int64_t>::min() || ms > std::numeric_limits<std::int64_t>::max()) return false;
      cell = JsonValue(static_cast<std::int64_t>(ms));
      return true;
    }
    default: return true;
  }
}

// The cell as a message shows it.
std::string shown_cell(const config::JsonValue& cell) {
  // A decimal cell's string begins with one marker character before its digits, which is dropped
  // so that the message shows only the number.
  std::string text = config::is_dec_cell(cell) ? cell.get<std::string>().substr(1) : cell.serialize(0);
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return text;
}

}  // namespace

// Columns whose type asks nothing are left out, so `empty` can tell when wrapping a format would
// be pointless. The event-time column is held by name and need not be among the declared ones.
DeclaredCells::DeclaredCells(const std::vector<RowColumn>& columns, std::string event_time_column)
    : event_time_(std::move(event_time_column)) {
  for (const RowColumn& column : columns) {
    Check c = check_of(column);
    if (c.rule != kNone) checks_.push_back(std::move(c));
  }
}

// Converts in place and stops at the first cell that fails, so on a non-empty result earlier cells
// may already be converted and the row should be dropped. A declared column absent from the row is
// not a failure.
std::string DeclaredCells::hold(Row& row) const {
  for (const Check& c : checks_) {
    auto it = row.find(c.name);
    if (it == row.end() || hold_cell(it->second, c)) continue;
    // hold_cell refuses before it assigns, so the message shows the value as it was decoded.
    return "column '" + std::string(c.name.view()) + "' holds " + shown_cell(it->second) + ", which " + c.type +
           " cannot hold";
  }
  // Runs after the type checks, which let null and missing cells pass.
  if (!event_time_.empty()) {
    auto it = row.find(event_time_);
    if (it == row.end()) return "the event-time column '" + event_time_ + "' is missing";
    if (it->second.kind() == config::JsonValue::null_kind) {
      return "the event-time column '" + event_time_ + "' holds null";
    }
  }
  return {};
}

// The limit is the largest int32, so the integer part is true for TINYINT and SMALLINT only;
// INTEGER and BIGINT are not deferred. A column with no check gives false.
bool DeclaredCells::defers_text(std::string_view column) const {
  for (const Check& c : checks_) {
    if (c.name.view() != column) continue;
    return c.rule == kDate || c.rule == kTimestamp || (c.rule == kInteger && c.max < 2147483647);
  }
  return false;
}

bool DeclaredCells::defers_integers(std::string_view column) const {
  for (const Check& c : checks_) {
    // Narrow integer columns need their range checked here, because a wider layout type would keep
    // a value such as 300 in a TINYINT.
    if (c.name.view() == column) return c.rule == kInteger && c.max < 2147483647;
  }
  return false;
}

TextFormat<Row> with_declared_numeric_columns(TextFormat<Row> inner, const std::vector<RowColumn>& columns) {
  auto numeric = std::make_shared<const DeclaredNumericColumns>(declared_numeric_columns(columns));
  // Returning the inner format itself spares each row the walk over three empty lists.
  if (numeric->floats.empty() && numeric->doubles.empty() && numeric->integers.empty()) return inner;
  // A missing row passes straight through, so the inner format's refusal of a line is kept.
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
  // decode_taking is optional: it is wrapped only when the inner format has one, otherwise an
  // empty function would be called.
  if (inner.decode_taking) {
    format.decode_taking = [coerce, decode = std::move(inner.decode_taking)](std::string& line) {
      return coerce(decode(line));
    };
  }
  return format;
}

TextFormat<Row> with_declared_column_types(TextFormat<Row> inner, std::shared_ptr<const DeclaredCells> declared) {
  if (declared == nullptr || declared->empty()) return inner;
  // The reason is discarded here and worked out again by `rejection`, which gets only the line.
  const auto hold = [declared](std::optional<Row> row) {
    if (row && !declared->hold(*row).empty()) row.reset();
    return row;
  };
  TextFormat<Row> format;
  format.encode = inner.encode;
  format.decodes_anywhere = inner.decodes_anywhere;
  // A line whose row a cell fails is malformed, and says which cell.
  format.rejection = [declared, decode = inner.decode, rejection = inner.rejection](std::string_view line) {
    // Decodes the line a second time to tell the two failures apart: no row means the inner
    // format's own fault, a row means a cell did not hold. This closure needs its own copy of the
    // inner decode, taken before that function is moved into the new decode below.
    std::optional<Row> row = decode(line);
    if (!row) return rejection ? rejection(line) : std::string("the line holds no record");
    return declared->hold(*row);
  };
  // No decode_taking: a long line whose row a cell fails must stay whole for
  // its rejection and its report.
  format.decode = [hold, decode = std::move(inner.decode)](std::string_view line) { return hold(decode(line)); };
  return format;
}

TextFormat<Row> row_json_text_format_for_columns(const std::vector<RowColumn>& columns) {
  DecimalColumns decimals = decimal_columns_of(columns);
  // `exact` is left at its default, so decimals with too many digits are rounded rather than
  // refused.
  return with_declared_numeric_columns(row_json_text_format_with_decimals(std::move(decimals), config::NonFinite::null),
                                       columns);
}

TextFormat<Row> row_json_text_format_projected(DecimalColumns decimals, std::vector<std::string> columns, bool exact) {
  if (columns.empty()) return row_json_text_format_with_decimals(std::move(decimals), config::NonFinite::null, exact);
  // The row kind is added to the wanted names so that projection cannot drop it.
  columns.emplace_back(kRowKindColumn);
  auto wanted = std::make_shared<const std::vector<std::string>>(std::move(columns));
  // Copied, not moved, because the map is moved into the encoder's format just below.
  auto shared = std::make_shared<const DecimalColumns>(decimals);
  TextFormat<Row> format;
  // Only the encode of this temporary format is kept. It writes whatever columns the row has,
  // without regard to the projection.
  format.encode = row_json_text_format_with_decimals(std::move(decimals), config::NonFinite::null).encode;
  format.decode = [wanted, shared, exact](std::string_view line) -> std::optional<Row> {
    if (line.empty()) return std::nullopt;
    std::optional<Row> parsed = config::parse_interned_object(line, *wanted);
    if (!parsed && !shared->empty()) {
      if (const std::string widened = config::widened_unfit_integers(line, *shared); !widened.empty()) {
        parsed = config::parse_interned_object(widened, *wanted);
      }
    }
    if (!parsed) return std::nullopt;
    Row row = std::move(*parsed);
    // A decimal column outside the projection is absent from the row, and both steps skip names
    // they do not find.
    if (!shared->empty()) {
      ingest_exact_decimals(row, line, *shared);
      requantise_decoded(row, *shared, exact);
    }
    return row;
  };
  format.decode_taking = [wanted, shared, exact](std::string& line) {
    return decode_long_line(line, *shared, exact,
                            [&](std::string& text) { return config::parse_interned_object_taking(text, *wanted); });
  };
  format.rejection = json_line_rejection;
  return format;
}

TextFormat<Row> row_json_text_format_for_columns_projected(const std::vector<RowColumn>& columns,
                                                           const std::vector<std::string>& projected) {
  if (projected.empty()) return row_json_text_format_for_columns(columns);
  DecimalColumns decimals = decimal_columns_of(columns);
  // Coercion is set up for all declared columns, not just the projected ones; those that decoding
  // left out are skipped row by row.
  return with_declared_numeric_columns(row_json_text_format_projected(std::move(decimals), projected), columns);
}

DecimalColumns parse_decimal_columns(const std::string& text) {
  DecimalColumns out;
  std::size_t begin = 0;
  // For "a:2,b:c:4" the first piece gives a=2 and the second, split at its last ':', gives
  // "b:c"=4; `begin` then becomes 10, past the size of 9, and the loop ends. Empty text makes one
  // pass over an empty piece, which has no ':'.
  while (begin <= text.size()) {
    const std::size_t comma = std::min(text.find(',', begin), text.size());
    const std::string_view piece(text.data() + begin, comma - begin);
    begin = comma + 1;
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string_view::npos) continue;
    const std::optional<std::int64_t> scale = parse_leading_int64(piece.substr(colon + 1));
    // Checked before narrowing to int. A negative scale is stored as given and treated as 0 by
    // row_decimal_for.
    if (!scale || *scale < std::numeric_limits<int>::min() || *scale > std::numeric_limits<int>::max()) continue;
    out[std::string(piece.substr(0, colon))] = static_cast<int>(*scale);
  }
  return out;
}

void coerce_row_floats(Row& row, const std::vector<config::InternedName>& names) {
  for_named_cells(row, names, [](config::JsonValue& cell) {
    if (const auto* d = std::get_if<double>(&cell.value)) {
      // The round trip through float leaves the value a 32-bit column would hold, still stored as
      // a double. Text and decimal cells are not touched.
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
    // Only a conversion without loss is made: 5.0 becomes 5, while 5.5, NaN and 2^63 stay doubles.
    if (d != nullptr && std::isfinite(*d) && *d == std::trunc(*d) && *d >= -kTwoPow63 && *d < kTwoPow63) {
      cell = config::JsonValue(static_cast<std::int64_t>(*d));
    }
  });
}

void ingest_exact_decimals(Row& row, std::string_view line, const DecimalColumns& decimals) {
  // Spares the scan of the line when no column needs its digits.
  if (decimals.empty()) return;
  apply_number_tokens(row, config::raw_number_tokens(line, decimals));
}

void requantise_row_decimals(Row& row, const DecimalColumns& decimals) {
  for (const auto& [name, scale] : decimals) {
    auto it = row.find(name);
    if (it == row.end() || it->second.kind() == config::JsonValue::null_kind) continue;
    // A cell that gives no decimal is kept, not cleared, so nothing is lost for a later type check
    // or for output.
    if (auto d = row_decimal_for(it->second, scale)) it->second = config::make_dec_value(*d);
  }
}

// Text is parsed from its characters, but a number goes through a double first. That is why
// decoding swaps numbers for their source digits before asking for this.
std::optional<config::Decimal> row_decimal_for(const config::JsonValue& cell, int scale) {
  std::optional<config::Decimal> parsed;
  if (const auto* s = std::get_if<std::string>(&cell.value)) {
    parsed = config::dec_parse(*s);
  } else if (cell.kind() == config::JsonValue::double_kind || cell.kind() == config::JsonValue::int_kind) {
    const double v = cell.as_number();
    char buf[65];
    // Fixed notation without a precision writes the shortest digits that read back as the same
    // double, so 0.1 gives "0.1" and not its long binary expansion. Infinity and NaN are also
    // written without an error code, hence the separate finiteness test.
    const auto r = std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::fixed);
    // Longer than 64 characters (or not finite): no decimal.
    if (r.ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    parsed = config::dec_parse(std::string_view(buf, std::size_t(r.ptr - buf)));
  }
  // Unreadable text, booleans and null have nothing to rescale.
  if (!parsed) return std::nullopt;
  return config::dec_rescale(*parsed, scale < 0 ? 0 : scale);
}

}  // namespace rivul::sql
