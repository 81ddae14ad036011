#!/usr/bin/env bash
# Installs the dependencies, builds every test and fuzz target under the
# sanitizers and runs them.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Temporary files on a memory file system when the machine has room there:
# the tests create, sync and remove many small files (checkpoints, committed
# output, spilled state), and the compilers write their assembly to it. The
# plugins the tests load are copied there, so it must allow executables.
shm_kib=$(df -Pk /dev/shm 2>/dev/null | awk 'NR == 2 {print $4}' || true)
shm_options=$(awk '$2 == "/dev/shm" {options = $4} END {print options}' /proc/mounts 2>/dev/null || true)
if [[ -z ${TMPDIR:-} && -w /dev/shm && ${shm_kib:-0} -ge $((4 * 1024 * 1024)) && ,$shm_options, != *,noexec,* ]]; then
  TMPDIR=$(mktemp -d /dev/shm/rivul-test-XXXXXX)
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
fi

jobs=$(nproc)
# Interop tests talk to independent implementations installed from the npm registry.
if [[ -f tests/interop/package-lock.json ]]; then
  (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error) \
    || echo "npm ci failed: interop tests will report why they cannot run"
fi

# Everything is built, so each folder's files go to as few units as memory
# allows: a unit emits the templates its files share once (an edit
# recompiles its whole unit, so `cmake --preset test` keeps eight to a unit).
units=(-DRIVUL_ENGINE_UNIT_FILES=32 -DRIVUL_TEST_UNIT_FILES=64)
# No debug information: the sanitizers' reports name the functions from the
# symbol tables (and the undefined-behaviour checks their lines), and writing
# and linking line tables was a twenty-fifth of the build.
flags=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og")
# The compiler collects its garbage once its heap passes 1 GiB instead of
# 128 MiB: a unit compiles in a tenth less time and takes up to 450 MiB more
# (the largest still under 3 GiB). The engine's stack frames are not made
# ready to outlive their calls: the address sanitizer looks for a use after
# return only when ASAN_OPTIONS sets detect_stack_use_after_return=1, and
# making them ready was about 3% of the engine's compile time.
use_after_return=0
[[ ${ASAN_OPTIONS:-} != *detect_stack_use_after_return=1* ]] || use_after_return=1
flags+=("-DCMAKE_CXX_FLAGS=--param=ggc-min-heapsize=1048576 --param=asan-use-after-return=$use_after_return")
# Without the undefined-behaviour checks of pointer arithmetic and object
# sizes, whose faults the address sanitizer reports at the access (see
# CMakeLists.txt): a seventh less compile time of the engine's largest units.
flags+=("-DRIVUL_SANITIZE_POINTER_CHECKS=OFF")
# A large unit takes up to 3 GiB to compile: no more compilers at once than
# the memory holds.
build_jobs=$jobs
avail_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || echo 0)
mem_jobs=$((avail_kib / (3 * 1024 * 1024)))
((mem_jobs >= 1)) || mem_jobs=1
((build_jobs <= mem_jobs)) || build_jobs=$mem_jobs

cmake --preset test "${units[@]}" "${flags[@]}"
cmake --build --preset test -j "$build_jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
# One test more than there are cores: the long suites, started first, mostly
# wait on timers and child processes, and left two cores a third idle for the
# first minute.
ctest --preset test -j "$((jobs + 1))" || status=$?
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
