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
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --preset test -j "$jobs"
