#pragma once

// Table statistics and cardinality estimation: the statistics a table declares
// as options (row_count, ndv_<c>, nulls_<c>, hist_<c>, mcv_<c>), the estimate
// of every logical plan node built bottom-up from them, and the selectivity of
// filter predicates. Estimation never fails a statement: anything unreadable
// falls back to a fixed default.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "json/json.h"

namespace rivul::sql {

class LogicalPlan;
struct TableDef;

struct McvEntry {
  std::string value;  // canonical text of the value
  double freq = 0.0;  // share of all rows, nulls included
};

struct ColumnStats {
  double ndv = 0.0;        // distinct non-null values; 0: unknown
  double null_frac = 0.0;  // 0..1
  std::vector<double> hist;  // equi-depth bounds, ascending; empty: none
  std::vector<McvEntry> mcv;  // highest frequency first
};

struct RelStats {
  double rows = 0.0;  // 0: unknown
  std::map<std::string, ColumnStats, std::less<>> columns;

  // A copy of the column's statistics; all zero and empty when it has none.
  ColumnStats column(std::string_view name) const;
};

// The estimate of a plan, its whole subtree estimated anew.
RelStats estimate_stats(const LogicalPlan& plan);

// Every node's estimate below and including plan, each node estimated once.
using StatsMemo = std::unordered_map<const LogicalPlan*, RelStats>;
const RelStats& estimate_stats(const LogicalPlan& plan, StatsMemo& memo);

// The statistics a table declares; rows 0 without a usable row_count.
RelStats table_stats_from(const TableDef& table);

// The plan as an indented tree, each node with its columns and estimated rows;
// a scan of a table without a declared row count says so. Each node is
// estimated once.
std::string explain_with_estimates(const LogicalPlan& plan, int depth = 0);

// Six digits after the point, then trailing zeros and a trailing point removed.
std::string fixed_point_text(double value);

namespace stats_detail {

std::vector<std::string> split(std::string_view text, char separator);
std::vector<double> opt_histogram(const TableDef& table, const std::string& key);
std::vector<McvEntry> opt_mcv(const TableDef& table, const std::string& key);
// A number read from the start of text after leading white space; the longest
// numeric prefix counts and the rest is ignored.
std::optional<double> leading_number(std::string_view text);

}  // namespace stats_detail

namespace cardinality_detail {

double selectivity(const config::JsonValue& predicate, const RelStats& input);
double eq_selectivity(const ColumnStats& column, const std::string& value_text);
std::optional<std::string> lit_canonical(const config::JsonValue& value);
double hist_cdf(const std::vector<double>& bounds, double x);
void merge_join_side(RelStats& join, const RelStats& side, const std::string& alias);
// An estimated row count as shown to users.
std::string fmt_rows(double rows);

}  // namespace cardinality_detail

}  // namespace rivul::sql
