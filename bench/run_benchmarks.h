#pragma once

// The start of every benchmark binary's main().

#include <benchmark/benchmark.h>

namespace bench {

// Runs the benchmarks the command line selects; false, having run none, when
// it holds an argument the library does not know.
inline bool RunBenchmarks(int argc, char** argv) {
  ::benchmark::Initialize(&argc, argv);
  if (::benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  ::benchmark::RunSpecifiedBenchmarks();
  ::benchmark::Shutdown();
  return true;
}

}  // namespace bench
