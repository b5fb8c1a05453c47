#!/usr/bin/env bash
# Sets up the machine, builds the benchmarks optimised (the release preset), runs them
# once over the host binder and prints every figure beside its target.
#   scripts/bench.sh                      the whole suite
#   scripts/bench.sh --benchmark_filter=CachePath   extra Google Benchmark flags
# The JSON results go to build/release/bench-results.json and floor-results.json. The exit
# status tells whether the run worked, never whether a target held: the machines are shared
# and noisy.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target cerulix_bench cerulix_floor_bench

results=build/release/bench-results.json
build/release/bench/cerulix_bench --benchmark_out="$results" --benchmark_out_format=json "$@"
# The shipped shared library against the floor of its entry points' work.
floor_results=build/release/floor-results.json
rm -f "$floor_results"
build/release/bench/cerulix_floor_bench --benchmark_out="$floor_results" \
  --benchmark_out_format=json "$@"
echo
# With a filter some figures are missing; that alone does not make the run fail.
report_args=()
if [ $# -gt 0 ]; then report_args+=(--partial); fi
python3 bench/report.py "${report_args[@]}" "$results" "$floor_results"
