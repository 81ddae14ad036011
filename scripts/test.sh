#!/usr/bin/env bash
# Installs the dependencies, builds every test under the sanitizers and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
# Interop tests talk to independent implementations installed from the npm registry.
if [[ -f tests/interop/package-lock.json ]]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error) \
    || echo "npm ci failed: interop tests will report why they cannot run"
fi

cmake --preset test
cmake --build --preset test -j "$jobs"
# The fuzz targets are built, not run, so that they keep building with clang:
# at -O0 and without instrumenting the engine, which a fuzzing build needs
# and this check does not.
fuzz_status=0
{ cmake --preset fuzz-check && cmake --build --preset fuzz-check -j "$jobs"; } || fuzz_status=$?
[[ $fuzz_status -eq 0 ]] || echo "the fuzz targets did not build; the tests run all the same"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
ctest --preset test -j "$jobs" || status=$?
if [[ $status -ne 0 ]]; then
  # The output of each failed test again, last, where a CI summary shows it.
  logs=build/test/Testing/Temporary
  if [[ -f $logs/LastTestsFailed.log && -f $logs/LastTest.log ]]; then
    while IFS=: read -r _ name; do
      echo "=== output of failed test $name (last 150 lines) ==="
      awk -v want="$name" '
        $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); on = ($0 == want); next }
        on && /^<end of output>$/ { on = 0 }
        on { print }' "$logs/LastTest.log" | tail -n 150
    done < "$logs/LastTestsFailed.log"
  fi
  exit "$status"
fi
exit "$fuzz_status"
