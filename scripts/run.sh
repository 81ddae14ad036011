#!/usr/bin/env bash
# The main job: installs the dependencies and builds the optimised library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target rivul
echo "built $(readlink -f build/release/librivul.so)"
