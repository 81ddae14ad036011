#pragma once

// The JSON-line text format of SQL rows (one JSON object per line) with the
// exact-decimal and numeric handling of declared columns.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decimal.h"
#include "json/json.h"
#include "core/text_format.h"
#include "sql/rows/row.h"

namespace rivul::sql {

// Column name to decimal scale.
using DecimalColumns = std::map<std::string, int>;

struct DeclaredNumericColumns {
  std::vector<config::InternedName> floats;
  std::vector<config::InternedName> doubles;
  std::vector<config::InternedName> integers;  // int32 and int64
};

// Decode: an empty line, text that is not a JSON object, or invalid UTF-8
// give no row; members become columns as parsed. Encode: the row's object
// with decimals bare and non-finite doubles by the policy.
TextFormat<Row> row_json_text_format(config::NonFinite policy);
// With decimal columns, decoding takes their numbers digit for digit from
// the line and brings them to the declared scale; encoding requantises a copy.
// With `exact`, a decimal its scale would round keeps its digits and scale,
// for the declared type to refuse (with_declared_column_types).
TextFormat<Row> row_json_text_format_with_decimals(DecimalColumns decimals, config::NonFinite policy,
                                                   bool exact = false);
// Decoding converts only the members `columns` names and `__row_kind` (the
// others are skipped unbuilt), then takes the decimal columns exactly as
// above; encoding is row_json_text_format_with_decimals with non-finite
// doubles as null. An empty column list gives that format itself.
TextFormat<Row> row_json_text_format_projected(DecimalColumns decimals, std::vector<std::string> columns,
                                               bool exact = false);
// The inner format, whose decode then coerces declared float, double and
// integer columns; the inner format itself when none is declared. What it
// cannot coerce it keeps.
TextFormat<Row> with_declared_numeric_columns(TextFormat<Row> inner, const std::vector<RowColumn>& columns);
// The inner format, whose decode then makes every cell of a declared column
// hold its type (DeclaredCells): a line whose row a cell fails gives no row,
// and its rejection says which cell. The inner format itself when no
// declared type asks anything of its cells.
class DeclaredCells;
TextFormat<Row> with_declared_column_types(TextFormat<Row> inner, std::shared_ptr<const DeclaredCells> declared);

// What the cells of declared columns must hold. A cell its column's type
// cannot hold without loss fails the row; a lossless form converts: an
// integral double or the whole text of a number in range into an integer
// column, a number or the text of one into a float column, "true" and
// "false" into a boolean one, a timestamp's text (a ' ' or 'T' before the
// time, a zone suffix read as UTC) into its epoch milliseconds. Null always
// holds, but not in the event-time column, which must hold a time.
class DeclaredCells {
 public:
  DeclaredCells(const std::vector<RowColumn>& columns, std::string event_time_column);
  bool empty() const noexcept { return checks_.empty() && event_time_.empty(); }
  // Empty when every cell holds, after the conversions; else why not.
  std::string hold(Row& row) const;
  // Whether a columnar decoder may take a column's values of these kinds as
  // its layout type has them: where this check converts or refuses what the
  // layout type would keep, the rows decide.
  bool defers_text(std::string_view column) const;
  bool defers_integers(std::string_view column) const;
  bool defers_null(std::string_view column) const { return column == event_time_; }

  struct Check {
    config::InternedName name;
    std::string type;  // as SQL names it, for messages
    unsigned char rule = 0;
    std::int64_t min = 0, max = 0;  // integers
    bool single = false;            // a 32-bit float
    int precision = 0, scale = 0;   // decimals
    int digits = 3;                 // timestamps: fraction digits of the declared precision
  };

 private:
  std::vector<Check> checks_;
  std::string event_time_;
};
// The format of a declared row schema: its decimal columns at their scales,
// non-finite doubles written as null, its numeric columns coerced
// (with_declared_numeric_columns).
TextFormat<Row> row_json_text_format_for_columns(const std::vector<RowColumn>& columns);
// As above; with projected names, decoding then keeps only those columns and
// `__row_kind`.
TextFormat<Row> row_json_text_format_for_columns_projected(const std::vector<RowColumn>& columns,
                                                           const std::vector<std::string>& projected);

// The "decimal_columns" parameter: entries name:scale separated by ','. The
// last ':' of an entry separates the name (kept as written) from the scale,
// read as a leading integer; entries without ':' or a readable scale are
// skipped; a name given twice takes its last scale.
DecimalColumns parse_decimal_columns(const std::string& text);

DeclaredNumericColumns declared_numeric_columns(const std::vector<RowColumn>& columns);
void coerce_row_floats(Row& row, const std::vector<config::InternedName>& names);
void coerce_row_doubles(Row& row, const std::vector<config::InternedName>& names);
void coerce_row_integers(Row& row, const std::vector<config::InternedName>& names);
// Number cells of decimal columns become the exact decimal of their text in
// the line.
void ingest_exact_decimals(Row& row, std::string_view line, const DecimalColumns& decimals);
// Every cell of a decimal column that reads as a decimal becomes one at the
// column's scale; other cells stay.
void requantise_row_decimals(Row& row, const DecimalColumns& decimals);
std::optional<config::Decimal> row_decimal_for(const config::JsonValue& cell, int scale);

}  // namespace rivul::sql
