#!/usr/bin/env bash
# The main job: installs the dependencies, builds the optimised library and
# the example host program (C, linked only to librivul.so), and runs it on a
# small generated file of bids and auctions: the bids above a price, converted
# to euros, go to a JSON-lines file and a collect table, the bids per auction
# and tumbling window, the bids joined with their auctions and the bids per
# auction (a GROUP BY) to collect tables, and the program prints each, read
# back as an Arrow C stream (the GROUP BY folded from its changelog).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# The build speaks only when it fails: its lines go to a log, shown then.
mkdir -p build
log=build/run-build.log
if ! { cmake --preset release && cmake --build --preset release -j "$(nproc)" --target rivul rivul_collect_example; } \
    >"$log" 2>&1; then
  cat "$log" >&2
  echo "the build failed (its output above is also in $(readlink -f "$log"))" >&2
  exit 1
fi
echo "built $(readlink -f build/release/librivul.so)"

work=build/release/example-run
mkdir -p "$work"
awk 'BEGIN {
  for (i = 0; i < 40; i++) {
    printf "{\"auction\":%d,\"bidder\":%d,\"price\":%d,\"channel\":\"channel-%d\",\"url\":\"https://example.com/item/%d\",\"date_time\":%.0f,\"extra\":\"\"}\n",
      1000 + i % 7, 2000 + (i * 37) % 101, (i * 977) % 10000, i % 3, i, 1797501600000 + i * 1000
  }
}' > "$work/bids.jsonl"
awk 'BEGIN {
  for (i = 0; i < 7; i++) printf "{\"id\":%d,\"seller\":%d,\"category\":%d}\n", 1000 + i, 3000 + i % 3, 10 + i % 2
}' > "$work/auctions.jsonl"
rm -f "$work/expensive.jsonl"
build/release/examples/rivul_collect_example "$work/bids.jsonl" "$work/auctions.jsonl" "$work/expensive.jsonl"
echo "file sink: $(readlink -f "$work/expensive.jsonl") ($(wc -l < "$work/expensive.jsonl") lines)"
