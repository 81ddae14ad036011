#pragma once

// ANALYZE: one bounded scan of a table through its own row source, counting
// per column the nulls, every distinct value and every numeric value, then the
// statistics options (row_count, ndv_<c>, nulls_<c>, hist_<c>, mcv_<c>) merged
// into the table's catalog entry and written with it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/memory_budget.h"
#include "sql/rows/row.h"

namespace rivul::sql {

class Catalog;

// Default bound on the memory ANALYZE's counts may hold.
inline constexpr std::uint64_t kDefaultAnalyzeMemoryBytes = std::uint64_t{256} << 20;

struct AnalyzeLimits {
  // What the counts may hold, charged to a child of `parent` when it is set.
  std::uint64_t memory_bytes = kDefaultAnalyzeMemoryBytes;
  std::shared_ptr<MemoryBudget> parent;
};

class StatsCollector {
 public:
  struct Col {
    std::unordered_map<std::string, std::uint64_t> counts;
    std::vector<double> values;
    std::uint64_t nulls = 0;
  };

  // Every byte the counts take is acquired from budget first; a refusal
  // fails the row (MemoryLimitExceeded) and marks the collector.
  StatsCollector(std::vector<std::string> columns, std::shared_ptr<MemoryBudget> budget);

  void observe(const Row& row);
  std::map<std::string, std::string> to_with_options() const;
  std::optional<std::string> histogram_csv(const Col& col) const;
  std::optional<std::string> mcv_csv(const Col& col, double rows) const;

  bool hit_memory_bound() const { return hit_memory_bound_; }

  std::vector<std::string> columns;
  std::uint64_t hist_buckets = 64;
  std::uint64_t mcv_limit = 16;
  std::uint64_t rows = 0;
  std::vector<Col> cols;

 private:
  void charge_(std::uint64_t bytes);

  MemoryReservation charged_;
  bool hit_memory_bound_ = false;
};

// Scans the table and merges its statistics into the catalog; columns empty
// means all of them. TranslationError for an unknown, unbounded or failing table.
void analyze_table(Catalog& catalog, const std::string& table, const std::vector<std::string>& columns,
                   const AnalyzeLimits& limits = {});

namespace analyze_detail {

std::string join_doubles(const std::vector<double>& values);

}  // namespace analyze_detail

}  // namespace rivul::sql
