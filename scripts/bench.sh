#!/usr/bin/env bash
# Builds the optimised preset and runs the benchmarks (all, or those named).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
shopt -s nullglob
for b in build/release/bench/bench_*; do
  name=$(basename "$b")
  if (($#)) && [[ ! " $* " =~ " ${name#bench_} " ]]; then continue; fi
  echo "== $name"
  "$b" --benchmark_min_time=0.2
done
