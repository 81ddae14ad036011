#!/usr/bin/env bash
# The main job: installs the dependencies, builds the optimised library and
# the example host program (C, linked only to librivul.so), and runs it on a
# small generated file of bids: the bids above a price, converted to euros,
# go to a JSON-lines file and come back as an Arrow C stream it prints.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target rivul rivul_collect_example
echo "built $(readlink -f build/release/librivul.so)"

work=build/release/example-run
mkdir -p "$work"
awk 'BEGIN {
  for (i = 0; i < 40; i++) {
    printf "{\"auction\":%d,\"bidder\":%d,\"price\":%d,\"channel\":\"channel-%d\",\"url\":\"https://example.com/item/%d\",\"date_time\":\"2026-12-17 10:00:%02d.000\",\"extra\":\"\"}\n",
      1000 + i % 7, 2000 + (i * 37) % 101, (i * 977) % 10000, i % 3, i, i % 60
  }
}' > "$work/bids.jsonl"
rm -f "$work/expensive.jsonl"
build/release/examples/rivul_collect_example "$work/bids.jsonl" "$work/expensive.jsonl"
echo "file sink: $(readlink -f "$work/expensive.jsonl") ($(wc -l < "$work/expensive.jsonl") lines)"
