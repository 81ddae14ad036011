/*
 * Brings the engine's results and DuckDB's to one row form and describes where they differ.
 * run_and_fold runs a script through the C interface and hands its collect stream to fold, which
 * nets the changelog into sorted rows. compare then reads DuckDB's text by the column kinds fold
 * recorded, sorts it in the same order and merges the two sides. fold_committed does the same
 * netting on the text lines of committed files, and against_parallelism_one holds the engine
 * against itself. Failures travel as text, in Folded::error or the returned string, and an empty
 * text means success.
 */
#include "support/rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "columnar/array.h"
#include "columnar/c_data.h"
#include "columnar/type.h"
#include "rivul/rivul.h"

namespace rivul::nexmark {

namespace {

constexpr double kRelative = 1e-9;
constexpr std::size_t kShownRows = 10;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a civil date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so a leap day falls at its end; January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down: year -1
  // falls in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306 and doe
  // 135080; 4 * 146097 + 135080 - 719468 gives day 0.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "YYYY-MM-DD HH:MM:SS[.fraction]" (or with a T) as epoch milliseconds.
std::optional<std::int64_t> timestamp_text_ms(const std::string& t) {
  static constexpr char kShape[] = "dddd-dd-dd dd:dd:dd";
  // sizeof counts the terminating zero, hence the - 1 here and the i + 1 in the loop: the shape
  // itself is 19 characters.
  if (t.size() < sizeof kShape - 1) return std::nullopt;
  for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
    const bool ok = kShape[i] == 'd' ? is_digit(t[i]) : (t[i] == kShape[i] || (i == 10 && t[i] == 'T'));
    if (!ok) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t n) { return std::stoll(t.substr(at, n)); };
  std::int64_t ms = 0;
  std::size_t at = sizeof kShape - 1;
  if (at < t.size()) {
    if (t[at] != '.' || at + 1 == t.size()) return std::nullopt;
    // The first fraction digit is worth 100 ms and the scale reaches 0 after the third, so finer
    // digits must still be digits but add nothing: ".1239" gives 123.
    std::int64_t scale = 100;
    for (++at; at < t.size(); ++at, scale /= 10) {
      if (!is_digit(t[at])) return std::nullopt;
      ms += (t[at] - '0') * scale;
    }
  }
  const std::int64_t day = days_from_civil(field(0, 4), unsigned(field(5, 2)), unsigned(field(8, 2)));
  return ((day * 24 + field(11, 2)) * 60 + field(14, 2)) * 60000 + field(17, 2) * 1000 + ms;
}

// A decimal's value as one text: no leading zeros, no trailing fraction
// zeros, an exponent applied, no sign on zero. Unchanged when it is no number.
std::string canonical_decimal(const std::string& text) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative || (!text.empty() && text[0] == '+')) ++at;
  std::string digits;
  // The digits are gathered without their point, and this is the index at which it falls. An
  // exponent then only moves the index: "1.50e1" has digits "150" and point 1, moved to 2, which
  // gives "15".
  std::int64_t point = -1;
  for (; at < text.size() && (is_digit(text[at]) || text[at] == '.'); ++at) {
    if (text[at] == '.') {
      if (point >= 0) return text;
      point = static_cast<std::int64_t>(digits.size());
    } else {
      digits += text[at];
    }
  }
  if (digits.empty()) return text;
  if (point < 0) point = static_cast<std::int64_t>(digits.size());
  if (at < text.size()) {
    if (text[at] != 'E' && text[at] != 'e') return text;
    char* end = nullptr;
    const long long exponent = std::strtoll(text.c_str() + at + 1, &end, 10);
    if (*end != '\0') return text;
    point += exponent;
  }
  // Zeros go in front until the whole part has at least one digit: "5e-2" starts with point -1 and
  // becomes "005" with point 1, so "0.05". The loop after it appends zeros when the exponent moves
  // the point past the last digit.
  while (point <= 0) {
    digits.insert(digits.begin(), '0');
    ++point;
  }
  while (static_cast<std::int64_t>(digits.size()) < point) digits += '0';
  std::string whole = digits.substr(0, static_cast<std::size_t>(point));
  std::string fraction = digits.substr(static_cast<std::size_t>(point));
  // For a whole part of zeros the search gives npos, and the minimum then leaves one zero
  // standing.
  whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));
  // With no digit other than zero the search gives npos, and npos + 1 wraps to 0, so the whole
  // fraction goes.
  fraction.erase(fraction.find_last_not_of('0') + 1);
  std::string out = whole + (fraction.empty() ? "" : "." + fraction);
  return negative && out != "0" ? "-" + out : out;
}

// Text shaped like a timestamp becomes epoch milliseconds, the form our_cell gives TIMESTAMP
// columns. Both sides' strings pass through here, so a VARCHAR holding such text is still compared
// like with like.
Cell text_cell(std::string text) {
  if (auto ms = timestamp_text_ms(text)) text = std::to_string(*ms);
  return {Cell::Kind::text, std::move(text), 0};
}

// DuckDB's text of a cell, read as the engine's column is compared.
Cell their_cell(const std::optional<std::string>& text, ColumnKind kind) {
  if (!text) return {};
  switch (kind) {
    // The number decides the comparison; DuckDB's own text is kept for the messages.
    case ColumnKind::real: return {Cell::Kind::real, *text, std::strtod(text->c_str(), nullptr)};
    case ColumnKind::decimal: return {Cell::Kind::text, canonical_decimal(*text), 0};
    case ColumnKind::text: break;
  }
  return text_cell(*text);
}

// The engine's column type decides how both sides are read. Whatever is neither floating point nor
// decimal, integers and times included, is compared as exact text.
ColumnKind kind_of(const columnar::DataType& type) {
  switch (type.id()) {
    case columnar::Type::FLOAT:
    case columnar::Type::DOUBLE: return ColumnKind::real;
    case columnar::Type::DECIMAL128: return ColumnKind::decimal;
    default: return ColumnKind::text;
  }
}

std::int64_t to_ms(std::int64_t value, columnar::TimeUnit::type unit) {
  switch (unit) {
    case columnar::TimeUnit::SECOND: return value * 1000;
    case columnar::TimeUnit::MILLI: return value;
    // Rounds down for times before the epoch too: -1 microsecond divides to 0, and the negative
    // remainder takes it to -1 ms.
    case columnar::TimeUnit::MICRO: return value / 1000 - (value % 1000 < 0);
    case columnar::TimeUnit::NANO: return value / 1000000 - (value % 1000000 < 0);
  }
  return value;
}

Cell our_text(std::string text) { return {Cell::Kind::text, std::move(text), 0}; }

// The cast is unchecked: the caller must have matched type_id() to A first.
template <typename A>
const A& as(const columnar::Array& column) {
  return static_cast<const A&>(column);
}

// The engine's cell r of a column.
Cell our_cell(const columnar::Array& column, std::int64_t r) {
  if (column.IsNull(r)) return {};
  using columnar::Type;
  switch (column.type_id()) {
    case Type::BOOL: return our_text(as<columnar::BooleanArray>(column).Value(r) ? "true" : "false");
    case Type::INT32: return our_text(std::to_string(as<columnar::Int32Array>(column).Value(r)));
    case Type::INT64: return our_text(std::to_string(as<columnar::Int64Array>(column).Value(r)));
    case Type::FLOAT:
    case Type::DOUBLE: {
      const double v = column.type_id() == Type::FLOAT ? as<columnar::FloatArray>(column).Value(r)
                                                       : as<columnar::DoubleArray>(column).Value(r);
      // 17 significant digits tell any two different doubles apart, and the longest such text, 24
      // characters, fits the buffer.
      char text[32];
      std::snprintf(text, sizeof text, "%.17g", v);
      return {Cell::Kind::real, text, v};
    }
    case Type::DECIMAL128: return our_text(canonical_decimal(as<columnar::Decimal128Array>(column).FormatValue(r)));
    case Type::TIMESTAMP: {
      const auto unit = static_cast<const columnar::TimestampType&>(*column.type()).unit();
      return our_text(std::to_string(to_ms(as<columnar::TimestampArray>(column).Value(r), unit)));
    }
    case Type::STRING: return text_cell(as<columnar::StringArray>(column).GetString(r));
    // A type without a case shows up as its name in each non-null cell, so a comparison's message
    // names it.
    default: return our_text("<" + column.type()->ToString() + ">");
  }
}

// A strict order in which equal-within-tolerance rows lie next to each other.
int compare_cells(const Cell& a, const Cell& b) {
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  // Reals are ordered exactly here. A tolerance would not be transitive and so could not order a
  // sort or a map; it is applied only in within_tolerance.
  if (a.kind == Cell::Kind::real) return a.real < b.real ? -1 : (b.real < a.real ? 1 : 0);
  return a.text.compare(b.text) < 0 ? -1 : (a.text == b.text ? 0 : 1);
}

bool less(const Row& a, const Row& b) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (const int c = compare_cells(a[i], b[i]); c != 0) return c < 0;
  }
  return a.size() < b.size();
}

bool within_tolerance(const Cell& a, const Cell& b) {
  if (a.kind != Cell::Kind::real || b.kind != Cell::Kind::real) return compare_cells(a, b) == 0;
  // Also settles equal infinities, whose difference is not a number. The tolerance below is purely
  // relative, so zero matches nothing but zero.
  if (a.real == b.real) return true;
  return std::fabs(a.real - b.real) <= kRelative * std::max(std::fabs(a.real), std::fabs(b.real));
}

bool same(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!within_tolerance(a[i], b[i])) return false;
  }
  return true;
}

std::string describe(const Row& row) {
  std::string out = "(";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += ", ";
    out += row[i].kind == Cell::Kind::null ? "NULL" : row[i].text;
  }
  return out + ")";
}

// Keys fold's map by exact values: a retraction must carry the very double that was inserted,
// since one off in the last digit is another key.
struct RowLess {
  bool operator()(const Row& a, const Row& b) const { return less(a, b); }
};

// The line without its "__row_kind" member; the kind goes to *kind
// ("insert" when the line has none).
std::string without_row_kind(std::string line, std::string* kind) {
  // The member is found by plain text search, not by parsing, so it must be written exactly like
  // this, without spaces.
  static const std::string kKey = "\"__row_kind\":\"";
  *kind = "insert";
  const std::size_t at = line.find(kKey);
  if (at == std::string::npos) return line;
  const std::size_t end = line.find('"', at + kKey.size());
  if (end == std::string::npos) return line;
  *kind = line.substr(at + kKey.size(), end - at - kKey.size());
  std::size_t from = at;
  std::size_t to = end + 1;
  // Exactly one neighbouring comma goes with the member: the one after it, or the one before when
  // it comes last, so {"a":1,"__row_kind":"delete"} leaves {"a":1}.
  if (to < line.size() && line[to] == ',') ++to;
  else if (from > 0 && line[from - 1] == ',') --from;
  line.erase(from, to - from);
  return line;
}

}  // namespace

Folded fold(columnar::RecordBatchReader& reader) {
  Folded out;
  const auto schema = reader.schema();
  // A changelog is known only by its first column's name. That column is left out of names, kinds
  // and rows, so the rest line up with DuckDB's columns.
  const bool changelog = schema->num_fields() > 0 && schema->field(0)->name() == "row_kind";
  const int first = changelog ? 1 : 0;
  for (int c = first; c < schema->num_fields(); ++c) {
    out.names.push_back(schema->field(c)->name());
    out.kinds.push_back(kind_of(*schema->field(c)->type()));
  }
  std::map<Row, std::int64_t, RowLess> counts;
  for (;;) {
    auto next = reader.Next();
    if (!next.ok()) {
      out.error = "the stream failed: " + next.status().ToString();
      return out;
    }
    const auto batch = *next;
    if (!batch) break;
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      Row row;
      row.reserve(static_cast<std::size_t>(batch->num_columns() - first));
      for (int c = first; c < batch->num_columns(); ++c) row.push_back(our_cell(*batch->column(c), r));
      std::int64_t change = 1;
      if (changelog) {
        const Cell kind = our_cell(*batch->column(0), r);
        if (kind.text == "update_before" || kind.text == "delete") {
          change = -1;
          ++out.retractions;
        } else if (kind.text != "insert" && kind.text != "update_after") {
          out.error = "row of unknown kind '" + kind.text + "': " + describe(row);
          return out;
        }
      }
      // Checked after each row, so a retraction must come later in the stream than the row it
      // takes away. A count back at 0 stays in the map and yields no row below.
      if ((counts[row] += change) < 0) {
        out.error = "a retraction of a row that is not there: " + describe(row);
        return out;
      }
    }
  }
  // The map's order leaves the rows sorted by less, which compare's merge relies on; a row counted
  // n times is written n times.
  for (auto& [row, count] : counts) {
    for (std::int64_t i = 0; i < count; ++i) out.rows.push_back(row);
  }
  return out;
}

std::string compare(const Folded& ours, const Table& theirs) {
  std::vector<Row> reference;
  reference.reserve(theirs.size());
  for (const auto& cells : theirs) {
    if (cells.size() != ours.kinds.size()) {
      return "DuckDB's answer has " + std::to_string(cells.size()) + " columns, ours " +
             std::to_string(ours.kinds.size());
    }
    Row row;
    row.reserve(cells.size());
    for (std::size_t c = 0; c < cells.size(); ++c) row.push_back(their_cell(cells[c], ours.kinds[c]));
    reference.push_back(std::move(row));
  }
  std::sort(reference.begin(), reference.end(), less);

  std::vector<const Row*> only_ours;
  std::vector<const Row*> only_theirs;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ours.rows.size() || j < reference.size()) {
    // Tolerant equality is tried before the order, since two matching reals may still differ in
    // their last digits. Each match uses up one row on both sides, so duplicates count: a row
    // twice here and once in DuckDB's answer leaves one only here.
    if (i < ours.rows.size() && j < reference.size() && same(ours.rows[i], reference[j])) {
      ++i;
      ++j;
    } else if (j == reference.size() || (i < ours.rows.size() && less(ours.rows[i], reference[j]))) {
      only_ours.push_back(&ours.rows[i++]);
    } else {
      only_theirs.push_back(&reference[j++]);
    }
  }
  if (only_ours.empty() && only_theirs.empty()) return "";

  std::string names;
  for (const auto& name : ours.names) names += (names.empty() ? "" : ", ") + name;
  std::string out = "columns (" + names + "): " + std::to_string(ours.rows.size()) + " rows here, " +
                    std::to_string(reference.size()) + " in DuckDB's answer; " + std::to_string(only_ours.size()) +
                    " only here, " + std::to_string(only_theirs.size()) + " only in DuckDB's answer\n";
  const auto list = [&](const char* title, const std::vector<const Row*>& rows) {
    if (rows.empty()) return;
    out += title;
    for (std::size_t k = 0; k < std::min(rows.size(), kShownRows); ++k) out += "  " + describe(*rows[k]) + "\n";
    if (rows.size() > kShownRows) out += "  ... and " + std::to_string(rows.size() - kShownRows) + " more\n";
  };
  list("only here:\n", only_ours);
  list("only in DuckDB's answer:\n", only_theirs);
  return out;
}

Folded run_and_fold(const std::string& script, const std::string& table, int parallelism, std::int64_t timeout_ms) {
  Folded failed;
  rivul_engine_options options = RIVUL_ENGINE_OPTIONS_INIT;
  options.parallelism = parallelism;
  // Closes the engine on every return, and only after fold has read the stream, because the reader
  // is declared later and so destroyed first.
  std::unique_ptr<rivul_engine, void (*)(rivul_engine*)> engine(rivul_engine_open(&options), rivul_engine_close);
  if (engine == nullptr) {
    failed.error = rivul_open_error();
    return failed;
  }
  if (rivul_exec(engine.get(), script.c_str()) != 0) {
    failed.error = rivul_last_error(engine.get());
    return failed;
  }
  // Only job 0 is waited for, so a script must start exactly one.
  if (rivul_job_count(engine.get()) != 1) {
    failed.error = "the script started " + std::to_string(rivul_job_count(engine.get())) + " jobs";
    return failed;
  }
  if (rivul_job_wait(engine.get(), rivul_job_id_at(engine.get(), 0), timeout_ms) != 0) {
    failed.error = rivul_last_error(engine.get());
    return failed;
  }
  ArrowArrayStream stream{};
  if (rivul_collect_stream(engine.get(), table.c_str(), &stream) != 0) {
    failed.error = rivul_last_error(engine.get());
    return failed;
  }
  auto reader = columnar::ImportRecordBatchReader(&stream);
  if (!reader.ok()) {
    failed.error = reader.status().ToString();
    return failed;
  }
  return fold(**reader);
}

std::string fold_committed(const std::filesystem::path& output, const std::filesystem::path& net) {
  std::map<std::string, long> counts;
  std::error_code ec;
  // With the error code a missing directory gives an empty loop instead of an exception, and is
  // reported after it.
  for (const auto& entry : std::filesystem::directory_iterator(output / "committed", ec)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      std::string kind;
      std::string row = without_row_kind(line, &kind);
      // The files come in no set order, so a deletion may be read before its insertion; counts are
      // therefore judged only once all are read.
      counts[row] += kind == "update_before" || kind == "delete" ? -1 : 1;
    }
  }
  if (ec) return "no committed files in " + output.string() + ": " + ec.message();
  // Opened before the counts are checked: the net file is complete only when the returned text is
  // empty.
  std::ofstream out(net);
  for (const auto& [row, count] : counts) {
    if (count < 0) return "the changelog takes away a row it never added: " + row;
    for (long i = 0; i < count; ++i) out << row << '\n';
  }
  return "";
}

std::string against_parallelism_one(const std::string& script, const std::string& table, std::size_t least_rows,
                                    std::int64_t timeout_ms) {
  // Rows are compared as exact text here, without the tolerance compare allows. Their order is
  // fold's, so the order of arrival plays no part.
  const auto rendered = [](const Folded& folded) {
    std::vector<std::string> out;
    for (const Row& row : folded.rows) {
      std::string text;
      for (const Cell& cell : row) text += (cell.kind == Cell::Kind::null ? "null" : cell.text) + " ";
      out.push_back(text);
    }
    return out;
  };
  const Folded one = run_and_fold(script, table, 1, timeout_ms);
  if (!one.error.empty()) return "at parallelism 1: " + one.error;
  // Without a least count, a query that gave no rows at every parallelism would pass as equal.
  if (one.rows.size() < least_rows) return "at parallelism 1: " + std::to_string(one.rows.size()) + " rows";
  const std::vector<std::string> ones = rendered(one);
  for (const int parallelism : {2, 4}) {
    const std::string at = "at parallelism " + std::to_string(parallelism) + ": ";
    const Folded many = run_and_fold(script, table, parallelism, timeout_ms);
    if (!many.error.empty()) return at + many.error;
    const std::vector<std::string> manys = rendered(many);
    if (manys == ones) continue;
    std::size_t k = 0;
    while (k < manys.size() && k < ones.size() && manys[k] == ones[k]) ++k;
    // k is the first row that differs, or the end of the shorter list, where the missing side is
    // shown as "none".
    return at + std::to_string(manys.size()) + " rows against " + std::to_string(ones.size()) + ", the first apart: " +
           (k < manys.size() ? manys[k] : "none") + "| " + (k < ones.size() ? ones[k] : "none");
  }
  return "";
}

}  // namespace rivul::nexmark
