#pragma once

// Rows and seconds of named measurements summed over every iteration, so
// that the ratios a benchmark prints when it ends are those of the whole
// run.

#include <benchmark/benchmark.h>

#include <map>
#include <string>

namespace bench {

struct Totals {
  double rows = 0;
  double seconds = 0;
  double rate() const { return rows / seconds; }
};

inline std::map<std::string, Totals>& RowsPerSecond() {
  static std::map<std::string, Totals> totals;
  return totals;
}

// Sets the iteration's time and rate, and adds both to the totals of `name`.
inline void Report(benchmark::State& state, const std::string& name, double rows, double seconds) {
  state.SetIterationTime(seconds);
  state.counters["rows_per_s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
  Totals& t = RowsPerSecond()[name];
  t.rows += rows;
  t.seconds += seconds;
}

}  // namespace bench
