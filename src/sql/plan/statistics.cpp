/*
 * Turns the options a table declares into row counts and column statistics, then carries them up a
 * logical plan to estimate what each node puts out. Both estimate_stats overloads give
 * estimate_node a callback that yields child estimates; the memo one stores results by node
 * address, so explain_into can ask again at each level without repeating work. Scans read
 * properties through stats_detail, and filters get their share from
 * cardinality_detail::selectivity. A row count or ndv of zero means unknown and leads to a
 * default. Filters, groupings and joins drop histograms and common values, so a second filter
 * above them works from ndv or fixed shares.
 */
#include "sql/plan/statistics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iomanip>
#include <sstream>

#include "json/decimal.h"
#include "expr/json_value_expr.h"
#include "sql/bind/logical_plan.h"
#include "columnar/type.h"
#include "sql/catalog/catalog_objects.h"
#include "sql/catalog/type_mapping.h"

namespace rivul::sql {

namespace {

// Rows assumed for a relation nothing is known of.
constexpr double kUnknownRows = 1000000.0;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Absent, empty and non-numeric options all give nullopt, while "1000 rows" reads as 1000. The
// sign is not checked here; the callers' `>= 0` tests turn away negative numbers and NaN alike.
std::optional<double> read_option(const TableDef& table, const std::string& key) {
  const auto it = table.properties.find(key);
  if (it == table.properties.end() || it->second.empty()) return std::nullopt;
  return stats_detail::leading_number(it->second);
}

// A column cannot hold more distinct values than there are rows, so with 100 rows an ndv of 500
// becomes 100. With zero rows the ndv becomes 0, which later reads as unknown.
void cap_ndv(RelStats& stats) {
  for (auto& [name, column] : stats.columns) {
    if (column.ndv > 0 && column.ndv > stats.rows) column.ndv = stats.rows;
  }
}

// Histograms and common values describe the rows before an operator removed or regrouped them, so
// they no longer fit its output. The ndv and null share stay as approximations.
void drop_shape(RelStats& stats) {
  for (auto& [name, column] : stats.columns) {
    column.hist.clear();
    column.mcv.clear();
  }
}

// The distinct count a key column contributes to a join or a grouping.
double distinct_or_rows(const RelStats& stats, const std::string& column) {
  // An unknown ndv is taken as one distinct value per row. The result is above zero in every
  // branch, which estimate_join needs because it divides by it.
  const auto it = stats.columns.find(column);
  if (it != stats.columns.end() && it->second.ndv > 0) return it->second.ndv;
  return stats.rows > 0 ? stats.rows : kUnknownRows;
}

// The returned reference is to the caller's scratch, so it lasts as long as scratch does and the
// next call with the same scratch overwrites it. A column without statistics comes back all zero.
const ColumnStats& column_of(const config::JsonValue& predicate, const RelStats& input, ColumnStats& scratch) {
  std::string name;
  if (predicate.contains("col")) name = predicate.at("col").get<std::string>();
  scratch = input.column(name);
  return scratch;
}

// The equality share of a literal, or of the column's distinct count when the
// predicate has no usable literal.
double eq_share(const config::JsonValue& predicate, const ColumnStats& column) {
  // With an ndv of 200 the share is 0.005. The cap matters for a declared ndv below 1, where the
  // quotient would exceed 1.
  double share = column.ndv > 0 ? std::min(1.0 / column.ndv, 1.0) : 0.1;
  if (predicate.contains("literal")) {
    if (auto text = cardinality_detail::lit_canonical(predicate.at("literal"))) {
      share = cardinality_detail::eq_selectivity(column, *text);
    }
  }
  return share;
}

double range_share(const config::JsonValue& predicate, const ColumnStats& column, bool below) {
  constexpr double kDefault = 1.0 / 3.0;
  // At least two bounds are needed to form an interval; hist_cdf divides by the bound count minus
  // one.
  if (column.hist.size() < 2 || !predicate.contains("literal")) return kDefault;
  const auto x = operators::value_expr_detail::numeric_as_double(predicate.at("literal"));
  if (!x) return kDefault;
  const double cdf = cardinality_detail::hist_cdf(column.hist, *x);
  return std::clamp(below ? cdf : 1.0 - cdf, 0.0, 1.0);
}

RelStats estimate_scan(const LogicalScan& scan) {
  RelStats out = scan.table != nullptr ? table_stats_from(*scan.table) : RelStats{};
  // The default is filled in here and not in table_stats_from, so that explain_into can still tell
  // a table without a positive row count. An ndv of 5000000 with no row count is then capped to
  // 1000000 by the next step.
  if (!(out.rows > 0)) out.rows = kUnknownRows;
  cap_ndv(out);
  return out;
}

// With 1000 input rows and a share of 0.005 the result is 5 rows, and an ndv of 200 is cut to 5. A
// predicate that throws while being parsed or evaluated counts as letting half the rows through.
RelStats estimate_filter(const LogicalFilter& filter, const RelStats& input) {
  double share = 0.5;
  try {
    share = std::clamp(cardinality_detail::selectivity(config::parse(filter.predicate), input), 0.0, 1.0);
  } catch (const std::exception&) {
    share = 0.5;
  }
  // A NaN passes through std::clamp, since its comparisons are all false, so it needs its own
  // test.
  if (std::isnan(share)) share = 0.5;
  RelStats out;
  out.rows = share * input.rows;
  out.columns = input.columns;
  drop_shape(out);
  cap_ndv(out);
  return out;
}

// Only an output whose expression has a "col" member inherits statistics, under the output's name.
// Rows are unchanged, so the histogram and common values still hold and are kept.
RelStats estimate_project(const LogicalProject& project, const RelStats& input) {
  RelStats out;
  out.rows = input.rows;
  for (const auto& output : project.outputs) {
    try {
      const auto expr = config::parse(output.expr);
      if (!expr.is<config::JsonValue::Object>() || !expr.contains("col")) {
        // Erasing matters when two outputs share a name: the later one decides, so a computed
        // column removes what an earlier plain reference stored.
        out.columns.erase(output.name);
        continue;
      }
      const auto& ref = expr.at("col").get<std::string>();
      const auto it = input.columns.find(ref);
      if (it == input.columns.end()) {
        out.columns.erase(output.name);
      } else {
        out.columns[output.name] = it->second;
      }
    } catch (const std::exception&) {
      out.columns.erase(output.name);
    }
  }
  return out;
}

RelStats estimate_grouping(const std::vector<std::string>& keys, const std::vector<std::string>& key_outputs,
                           const RelStats& input) {
  RelStats out;
  // Without keys everything falls into a single group, whatever the input size.
  if (keys.empty()) {
    out.rows = 1;
    return out;
  }
  double product = 1;
  for (const auto& key : keys) product *= distinct_or_rows(input, key);
  // The number of key combinations is bounded by the rows: ndv 50 and 40 give 2000 combinations,
  // but 1000 input rows allow only 1000 groups. With an unknown input size the product stands
  // alone.
  out.rows = std::min(input.rows > 0 ? input.rows : product, product);
  const auto& names = key_outputs.empty() ? keys : key_outputs;
  // The two lists are paired by position; the smaller size bounds the index in case the output
  // names do not match the keys in number.
  for (std::size_t i = 0; i < std::min(names.size(), keys.size()); ++i) {
    const auto it = input.columns.find(keys[i]);
    if (it != input.columns.end()) out.columns[names[i]] = it->second;
  }
  drop_shape(out);
  cap_ndv(out);
  return out;
}

RelStats estimate_join(const RelStats& left, const RelStats& right, const std::string& left_key,
                       const std::string& right_key, const std::string& left_alias, const std::string& right_alias) {
  RelStats out;
  // The side with more distinct keys sets the divisor. For 1000 rows with 100 distinct keys joined
  // to 50 rows with 50 distinct keys, the estimate is 1000 * 50 / 100 = 500 rows.
  const double d = std::max(distinct_or_rows(left, left_key), distinct_or_rows(right, right_key));
  out.rows = left.rows * right.rows / d;
  cardinality_detail::merge_join_side(out, left, left_alias);
  cardinality_detail::merge_join_side(out, right, right_alias);
  drop_shape(out);
  cap_ndv(out);
  return out;
}

// Estimates node from its inputs' estimates; `input(i)` yields input i's
// estimate or null for a missing input.
template <typename InputStats>
RelStats estimate_node(const LogicalPlan& node, InputStats&& input) {
  const auto children = node.inputs();
  if (const auto* scan = dynamic_cast<const LogicalScan*>(&node)) return estimate_scan(*scan);
  if (children.empty()) return {};
  // The callbacks dereference children without a check, so a missing child has to end the estimate
  // here, as unknown.
  for (const auto* child : children) {
    if (child == nullptr) return {};
  }
  if (const auto* filter = dynamic_cast<const LogicalFilter*>(&node)) return estimate_filter(*filter, input(0));
  if (const auto* project = dynamic_cast<const LogicalProject*>(&node)) return estimate_project(*project, input(0));
  if (const auto* agg = dynamic_cast<const LogicalAggregate*>(&node)) {
    return estimate_grouping(agg->group_keys, agg->group_key_outputs, input(0));
  }
  // Windows do not enter the estimate: the group count comes from the keys alone.
  if (const auto* agg = dynamic_cast<const LogicalWindowAggregate*>(&node)) {
    return estimate_grouping(agg->group_keys, agg->group_key_outputs, input(0));
  }
  if (const auto* join = dynamic_cast<const LogicalEquiJoin*>(&node)) {
    return estimate_join(input(0), input(1), join->left_key_column, join->right_key_column, join->left_alias,
                         join->right_alias);
  }
  // The time bounds do not enter the estimate either, which is that of an equi-join on the same
  // keys.
  if (const auto* join = dynamic_cast<const LogicalIntervalJoin*>(&node)) {
    return estimate_join(input(0), input(1), join->left_key_column, join->right_key_column, join->left_alias,
                         join->right_alias);
  }
  if (children.size() == 1) return input(0);
  // Both callback forms work with these references: a returned value has its lifetime extended,
  // and a reference into the memo survives the insertions made by the second call, because
  // unordered_map never moves its elements.
  const RelStats& left = input(0);
  const RelStats& right = input(1);
  RelStats out;
  out.rows = left.rows + right.rows;
  out.columns = left.columns;
  // emplace keeps the left input's statistics when both inputs have a column of that name.
  for (const auto& [name, column] : right.columns) out.columns.emplace(name, column);
  return out;
}

}  // namespace

ColumnStats RelStats::column(std::string_view name) const {
  const auto it = columns.find(name);
  return it == columns.end() ? ColumnStats{} : it->second;
}

RelStats estimate_stats(const LogicalPlan& plan) {
  const auto children = plan.inputs();
  return estimate_node(plan, [&](std::size_t i) { return estimate_stats(*children[i]); });
}

// The key is the node's address, so the plan must stay alive and unchanged while the memo is in
// use; otherwise an old entry would answer for a different node.
const RelStats& estimate_stats(const LogicalPlan& plan, StatsMemo& memo) {
  if (const auto it = memo.find(&plan); it != memo.end()) return it->second;
  const auto children = plan.inputs();
  // The explicit return type is needed: a plain lambda would deduce a value and copy every child's
  // statistics.
  RelStats stats = estimate_node(plan, [&](std::size_t i) -> const RelStats& { return estimate_stats(*children[i], memo); });
  return memo.emplace(&plan, std::move(stats)).first->second;
}

RelStats table_stats_from(const TableDef& table) {
  RelStats out;
  if (auto rows = read_option(table, "row_count"); rows && *rows >= 0) out.rows = *rows;
  for (const auto& spec : table.columns) {
    const std::string& c = spec.name;
    ColumnStats column;
    if (auto ndv = read_option(table, "ndv_" + c); ndv && *ndv >= 0) {
      // The cap applies only when a row count is known; otherwise the ndv is kept as declared and
      // estimate_scan caps it later.
      column.ndv = out.rows > 0 && *ndv > out.rows ? out.rows : *ndv;
    }
    if (auto nulls = read_option(table, "nulls_" + c); nulls && *nulls >= 0) column.null_frac = std::min(*nulls, 1.0);
    column.hist = stats_detail::opt_histogram(table, "hist_" + c);
    column.mcv = stats_detail::opt_mcv(table, "mcv_" + c);
    // An entry is stored only when some statistic is usable, so a column missing from the map
    // means that nothing is known of it.
    if (column.ndv != 0 || column.null_frac != 0 || column.hist.size() >= 2 || !column.mcv.empty()) {
      out.columns[c] = std::move(column);
    }
  }
  return out;
}

namespace {

// Writes the node's own line first, then its inputs one level deeper. The estimate for the root
// already fills the memo for the inputs it needs, so the deeper calls mostly look up. The depth
// must not be negative, as it is cast to an unsigned size.
void explain_into(const LogicalPlan& plan, int depth, StatsMemo& memo, std::string& out) {
  out.append(2 * static_cast<std::size_t>(depth), ' ');
  out += plan.kind();
  if (SchemaPtr schema = plan.schema()) {
    out += "  [";
    for (int i = 0; i < schema->num_fields(); ++i) {
      if (i > 0) out += ", ";
      out += schema->field(i)->name();
      out += ' ';
      out += arrow_to_sql_type_string(*schema->field(i)->type());
    }
    out += ']';
  }
  out += "  (rows=";
  out += cardinality_detail::fmt_rows(estimate_stats(plan, memo).rows);
  if (const auto* scan = dynamic_cast<const LogicalScan*>(&plan)) {
    // The table is read again because the node's estimate already has the default in place of a
    // missing count. A declared count of 0 gets the note too.
    if (scan->table == nullptr || !(table_stats_from(*scan->table).rows > 0)) out += ", no declared stats";
  }
  out += ")\n";
  for (const auto* input : plan.inputs()) {
    if (input != nullptr) explain_into(*input, depth + 1, memo, out);
  }
}

}  // namespace

std::string explain_with_estimates(const LogicalPlan& plan, int depth) {
  StatsMemo memo;
  std::string out;
  explain_into(plan, depth, memo, out);
  return out;
}

std::string fixed_point_text(double value) {
  // Large enough for the longest double in this format: a sign, 309 digits, the point and 6
  // decimals make 317 characters.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
  std::string text = ec == std::errc() ? std::string(buf, end) : std::string();
  if (std::isnan(value)) return "nan";
  // The point stops the zero loop, so "100.000000" ends as "100" and not "1". Infinity has no
  // point and is left as it is.
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  // A tiny negative such as -0.0000001 prints as "-0.000000" and is trimmed to "-0".
  if (text == "-0") text = "0";
  return text;
}

namespace stats_detail {

// Pieces lose surrounding blanks and tabs, and empty ones are dropped, so "a, ,b," gives a and b.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

// std::from_chars accepts neither leading white space nor a plus sign, so both are consumed here
// first.
std::optional<double> leading_number(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  bool negate = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negate = text.front() == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ptr == text.data()) return std::nullopt;
  // An out-of-range magnitude reads as infinity or zero, as the C reader does.
  if (ec == std::errc::result_out_of_range) {
    value = 0;
    const std::string_view digits(text.data(), static_cast<std::size_t>(ptr - text.data()));
    // from_chars reports overflow and underflow with the same code and leaves the value alone, so
    // the exponent's sign is consulted: "1e999" becomes infinity and "1e-999" stays 0.
    const auto e = digits.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < digits.size() && digits[e + 1] != '-') value = HUGE_VAL;
  }
  return negate ? -value : value;
}

std::vector<double> opt_histogram(const TableDef& table, const std::string& key) {
  const auto it = table.properties.find(key);
  if (it == table.properties.end() || it->second.empty()) return {};
  std::vector<double> bounds;
  for (const auto& piece : split(it->second, ',')) {
    const auto number = leading_number(piece);
    // One unreadable bound discards the whole histogram, since each interval stands for an equal
    // share of the rows and a missing bound would shift the others.
    if (!number) return {};
    bounds.push_back(*number);
  }
  if (bounds.size() < 2) return {};
  std::sort(bounds.begin(), bounds.end());
  return bounds;
}

std::vector<McvEntry> opt_mcv(const TableDef& table, const std::string& key) {
  const auto it = table.properties.find(key);
  if (it == table.properties.end() || it->second.empty()) return {};
  std::vector<McvEntry> entries;
  for (const auto& piece : split(it->second, ',')) {
    // The last colon separates value from frequency, so the value may contain colons: "10:30:0.2"
    // is the value "10:30" with 0.2. A bad entry is skipped and the rest stay valid.
    const std::size_t colon = piece.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == piece.size()) continue;
    const auto freq = leading_number(std::string_view(piece).substr(colon + 1));
    if (!freq || std::isnan(*freq) || *freq < 0 || *freq > 1) continue;
    entries.push_back({piece.substr(0, colon), *freq});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const McvEntry& a, const McvEntry& b) { return a.freq > b.freq; });
  return entries;
}

}  // namespace stats_detail

namespace cardinality_detail {

// The text is compared byte for byte with McvEntry::value, so equal numbers must come out alike:
// the integer 42 and the double 42.0 both give "42". A value that is not a string, boolean or
// number has no text.
std::optional<std::string> lit_canonical(const config::JsonValue& value) {
  if (const auto* s = std::get_if<std::string>(&value.value)) {
    if (!s->empty() && (*s)[0] == config::kDecimalTag) return s->substr(1);
    return *s;
  }
  if (const auto* b = std::get_if<bool>(&value.value)) return std::string(*b ? "true" : "false");
  double x = 0;
  if (const auto* d = std::get_if<double>(&value.value)) {
    x = *d;
  } else if (const auto* i = std::get_if<std::int64_t>(&value.value)) {
    x = static_cast<double>(*i);
  } else {
    return std::nullopt;
  }
  // The limit lies below 2^53, so a whole double under it is exact and fits the integer cast.
  if (std::isfinite(x) && std::fabs(x) < 9e15 && x == std::trunc(x)) {
    return std::to_string(static_cast<std::int64_t>(x));
  }
  return fixed_point_text(x);
}

// Assumes at least two ascending bounds, each interval holding the same share of rows. For bounds
// 0, 10, 20, 40 and x = 15, one full interval plus half of the next gives (1 + 0.5) / 3 = 0.5.
double hist_cdf(const std::vector<double>& bounds, double x) {
  const std::size_t n = bounds.size();
  if (x <= bounds.front()) return 0;
  if (x >= bounds.back()) return 1;
  // An x strictly between the outer bounds gives an index from 1 to n - 1, so both neighbours
  // exist. upper_bound also steps past repeated bounds, counting their intervals as below x.
  const std::size_t i = static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), x) - bounds.begin());
  const std::size_t lo = i - 1;
  const double width = bounds[i] - bounds[lo];
  const double frac = width > 0 ? (x - bounds[lo]) / width : 0;
  return (static_cast<double>(lo) + frac) / static_cast<double>(n - 1);
}

// A listed value answers with its own frequency; any other shares what the list leaves over. With
// ndv 100 and listed frequencies 0.3 and 0.2, an unlisted value gets 0.5 / 98, about 0.005.
double eq_selectivity(const ColumnStats& column, const std::string& value_text) {
  double sum = 0;
  for (const auto& entry : column.mcv) {
    if (entry.value == value_text) return std::clamp(entry.freq, 0.0, 1.0);
    sum += entry.freq;
  }
  const double rest = std::max(1.0 - std::min(sum, 1.0), 0.0);
  double share = 0;
  if (column.ndv > 0) {
    // The floor of 1 keeps the divisor positive when the list has as many entries as the ndv, or
    // more.
    share = rest / std::max(column.ndv - static_cast<double>(column.mcv.size()), 1.0);
  } else {
    share = column.mcv.empty() ? 0.1 : rest * 0.1;
  }
  return std::min(share, 1.0);
}

double selectivity(const config::JsonValue& predicate, const RelStats& input) {
  if (!predicate.is<config::JsonValue::Object>() || !predicate.contains("op")) return 0.5;
  const std::string& op = predicate.at("op").get<std::string>();
  ColumnStats scratch;
  if (op == "and") {
    // Conditions are treated as independent, so shares of 0.1 and 0.5 combine to 0.05. For "or"
    // the misses are multiplied instead: 1 - 0.9 * 0.5 = 0.55.
    double product = 1;
    for (const auto& arg : predicate.at("args").get<config::JsonValue::Array>()) product *= selectivity(arg, input);
    return product;
  }
  if (op == "or") {
    double miss = 1;
    for (const auto& arg : predicate.at("args").get<config::JsonValue::Array>()) miss *= 1 - selectivity(arg, input);
    return 1 - miss;
  }
  if (op == "not") return 1 - selectivity(predicate.at("arg"), input);
  if (op == "eq") return eq_share(predicate, column_of(predicate, input, scratch));
  if (op == "ne") return std::max(1 - eq_share(predicate, column_of(predicate, input, scratch)), 0.0);
  if (op == "lt" || op == "le") return range_share(predicate, column_of(predicate, input, scratch), true);
  if (op == "gt" || op == "ge") return range_share(predicate, column_of(predicate, input, scratch), false);
  if (op == "is_null") return column_of(predicate, input, scratch).null_frac;
  if (op == "is_not_null") return 1 - column_of(predicate, input, scratch).null_frac;
  if (op == "like") return 0.1;
  if (op == "in") {
    const ColumnStats& column = column_of(predicate, input, scratch);
    const double fallback = column.ndv > 0 ? 1 / column.ndv : 0.1;
    if (!predicate.contains("values") || !predicate.at("values").is<config::JsonValue::Array>()) {
      return std::min(fallback, 1.0);
    }
    // Each listed value adds its equality share, repeated values included, so the sum is capped at
    // 1. An element without canonical text adds the uniform share.
    double sum = 0;
    for (const auto& value : predicate.at("values").get<config::JsonValue::Array>()) {
      const auto text = lit_canonical(value);
      sum += text ? eq_selectivity(column, *text) : fallback;
    }
    return std::min(sum, 1.0);
  }
  return 0.5;
}

// With alias "o" the column "id" becomes "o_id". Assignment replaces an existing entry, so in
// estimate_join the right side wins when names coincide.
void merge_join_side(RelStats& join, const RelStats& side, const std::string& alias) {
  for (const auto& [name, column] : side.columns) {
    join.columns[alias.empty() ? name : alias + "_" + name] = column;
  }
}

std::string fmt_rows(double rows) {
  if (std::isnan(rows) || rows < 0) rows = 0;
  // The limit keeps the rounded value within the integer range; 2500000000000000 prints as
  // "2.50e+15".
  if (rows < 1e15) return std::to_string(static_cast<std::int64_t>(std::round(rows)));
  std::ostringstream out;
  out << std::scientific << std::setprecision(2) << rows;
  return out.str();
}

}  // namespace cardinality_detail

}  // namespace rivul::sql
