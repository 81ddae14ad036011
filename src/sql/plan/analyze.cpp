/*
 * Scans a bounded table once through its own row source and turns what passes by into the text
 * options the catalog keeps as statistics. analyze_table resolves the table, builds its source and
 * feeds the rows to one StatsCollector, whose observe fills nulls, counts and values per column
 * while charge_ reserves their memory ahead of them. After the scan, to_with_options renders those
 * totals through histogram_csv and mcv_csv, and the catalog merge comes last. The refusals all
 * come before that merge, so a table that is refused keeps the statistics it had.
 */
#include "sql/plan/analyze.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "cluster/operator_registry.h"
#include "json/decimal.h"
#include "expr/json_value_expr.h"
#include "sql/catalog/catalog.h"
#include "sql/front/errors.h"
#include "sql/plan/connector_bindings.h"
#include "sql/plan/statistics.h"
#include "sql_ops/basic/row_scan.h"

namespace rivul::sql {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw TranslationError(message, 0); }

// What one distinct value costs in the counts: its text and the map node.
std::uint64_t entry_bytes(const std::string& text) { return text.size() + 64; }

}  // namespace

// cols is sized from the member columns, which works because columns is declared before it and so
// is filled first. The two stay parallel: cols[i] belongs to columns[i].
StatsCollector::StatsCollector(std::vector<std::string> names, std::shared_ptr<MemoryBudget> budget)
    : columns(std::move(names)), cols(columns.size()), charged_(std::move(budget), MemoryCategory::State, 0) {}

// Grows the one reservation by bytes, before the caller allocates them; without a budget nothing
// is counted. The flag is set ahead of the rethrow so that analyze_table can tell a memory stop
// from another scan failure.
void StatsCollector::charge_(std::uint64_t bytes) {
  if (charged_.budget() == nullptr) return;
  try {
    charged_.resize(charged_.bytes() + bytes);
  } catch (const MemoryLimitExceeded&) {
    hit_memory_bound_ = true;
    throw;
  }
}

void StatsCollector::observe(const Row& row) {
  ++rows;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    Col& col = cols[i];
    const auto it = row.find(columns[i]);
    // A cell the row lacks and a cell holding JSON null count alike as null, and reach neither
    // counts nor values.
    if (it == row.end() || it->second.kind() == config::JsonValue::null_kind) {
      ++col.nulls;
      continue;
    }
    const config::JsonValue& cell = it->second;
    // Distinct values are told apart by their canonical text. A cell without one adds nothing to
    // counts, but can still be a number for the histogram below.
    if (auto text = cardinality_detail::lit_canonical(cell)) {
      if (const auto found = col.counts.find(*text); found != col.counts.end()) {
        ++found->second;
      } else {
        // A repeated value costs nothing more; a new one is charged before it is stored, so a
        // refusal leaves the map as it was. The text abc costs 3 + 64 = 67 bytes.
        charge_(entry_bytes(*text));
        col.counts.emplace(std::move(*text), 1);
      }
    }
    // Booleans count as distinct values but stay out of the histogram.
    if (cell.is<bool>()) continue;
    if (const auto number = operators::value_expr_detail::numeric_as_double(cell)) {
      // The vector is grown by hand so that the growth can be charged first: 16 doubles at the
      // start, then 16 more to reach 32, then 32 more to reach 64. Left to push_back, the growth
      // would go uncharged.
      if (col.values.size() == col.values.capacity()) {
        const std::size_t grown = std::max<std::size_t>(16, col.values.capacity() * 2);
        charge_((grown - col.values.capacity()) * sizeof(double));
        col.values.reserve(grown);
      }
      col.values.push_back(*number);
    }
  }
}

// Sorts a copy of the values and takes bounds at evenly spaced ranks, so the buckets hold about
// equally many values, however wide they are. Fewer than two values give no histogram.
std::optional<std::string> StatsCollector::histogram_csv(const Col& col) const {
  const std::size_t n = col.values.size();
  if (n < 2) return std::nullopt;
  std::vector<double> sorted = col.values;
  std::sort(sorted.begin(), sorted.end());
  // At most n - 1 buckets, so that neighbouring bounds come from different ranks. With 64 allowed,
  // 5 values give 4 buckets and each value is a bound; 129 values give 64 buckets with bounds at
  // ranks 0, 2, 4 and so on up to 128.
  const std::uint64_t buckets = std::min<std::uint64_t>(n - 1, hist_buckets);
  std::vector<double> bounds;
  bounds.reserve(buckets + 1);
  for (std::uint64_t i = 0; i <= buckets; ++i) {
    const double at = static_cast<double>(n - 1) * static_cast<double>(i) / static_cast<double>(buckets);
    bounds.push_back(sorted[std::min(static_cast<std::size_t>(at), n - 1)]);
  }
  return analyze_detail::join_doubles(bounds);
}

std::optional<std::string> StatsCollector::mcv_csv(const Col& col, double total) const {
  std::vector<std::pair<const std::string*, std::uint64_t>> pairs;
  pairs.reserve(col.counts.size());
  for (const auto& [text, count] : col.counts) pairs.emplace_back(&text, count);
  // Ties are broken by text, because the order of the hash map would otherwise decide which values
  // are listed. The pointers stay valid as counts is not changed here.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : *a.first < *b.first;
  });
  std::string out;
  std::uint64_t written = 0;
  for (const auto& [text, count] : pairs) {
    if (written == mcv_limit) break;
    // Both characters separate entries in the output, so a value containing one cannot be written.
    // It takes up no place: the next most frequent value moves in.
    if (text->find_first_of(",:") != std::string::npos) continue;
    if (written > 0) out += ',';
    out += *text;
    out += ':';
    // The share is of all rows, nulls included: 3 occurrences in 12 rows give 0.25.
    out += fixed_point_text(static_cast<double>(count) / total);
    ++written;
  }
  if (written == 0) return std::nullopt;
  return out;
}

std::map<std::string, std::string> StatsCollector::to_with_options() const {
  std::map<std::string, std::string> out;
  // An empty table gives an empty map, which analyze_table takes as nothing to merge.
  if (rows == 0) return out;
  const double total = static_cast<double>(rows);
  out["row_count"] = std::to_string(rows);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& c = columns[i];
    const Col& col = cols[i];
    out["ndv_" + c] = std::to_string(col.counts.size());
    if (col.nulls > 0) out["nulls_" + c] = fixed_point_text(static_cast<double>(col.nulls) / total);
    if (auto hist = histogram_csv(col)) out["hist_" + c] = std::move(*hist);
    if (auto mcv = mcv_csv(col, total)) out["mcv_" + c] = std::move(*mcv);
  }
  return out;
}

void analyze_table(Catalog& catalog, const std::string& name, const std::vector<std::string>& columns,
                   const AnalyzeLimits& limits) {
  const TableDef* table = catalog.get_table(name);
  if (table == nullptr) refuse("ANALYZE: unknown table '" + name + "'");
  const ScanSourceSpec spec = row_scan_source_spec(*table);
  const auto factory = cluster::OperatorRegistry::default_instance().find_source(spec.kind, "row");
  if (!factory) {
    refuse("ANALYZE: source factory '" + spec.kind + "' is not registered (is the connector implementation linked?)");
  }
  // The source is built as subtask 0 of 1, so that one instance reads the whole table.
  cluster::OperatorBuildContext ctx;
  ctx.params = std::map<std::string, std::string>(spec.params.begin(), spec.params.end());
  ctx.subtask_index = 0;
  ctx.parallelism = 1;
  std::shared_ptr<void> source = factory->build(ctx);
  if (!source) refuse("ANALYZE: '" + spec.kind + "' did not build a Row source");
  // Tested before the scan starts, since a scan of an unbounded stream would not end.
  if (!is_bounded_row_source(source)) refuse("ANALYZE requires a bounded table; '" + name + "' is an unbounded stream");

  std::vector<std::string> names = columns;
  if (names.empty()) {
    for (const auto& c : table->columns) names.push_back(c.name);
  }
  auto budget = std::make_shared<MemoryBudget>(limits.memory_bytes, "analyze " + name, limits.parent);
  auto collector = std::make_shared<StatsCollector>(std::move(names), budget);

  const auto failure = run_row_scan(
      std::move(source), [collector](const Row& row) { collector->observe(row); }, "analyze_stats_sink");
  // Tested ahead of failure: a refused reservation fails the scan as well, and this message tells
  // the user what to do about it.
  if (collector->hit_memory_bound()) {
    refuse("ANALYZE of '" + name + "' stopped: counting its columns needs more than its memory bound of " +
           std::to_string(limits.memory_bytes) + " bytes; analyze fewer columns at a time");
  }
  if (failure) refuse("ANALYZE scan of '" + name + "' failed in " + failure->first + ": " + failure->second);
  const auto options = collector->to_with_options();
  if (options.empty()) return;
  catalog.merge_table_stats(name, PropertyMap(options.begin(), options.end()));
}

namespace analyze_detail {

std::string join_doubles(const std::vector<double>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += fixed_point_text(values[i]);
  }
  return out;
}

}  // namespace analyze_detail

}  // namespace rivul::sql
