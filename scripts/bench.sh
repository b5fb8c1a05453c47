#!/usr/bin/env bash
# Sets up the machine, builds the benchmarks optimised (the release preset), runs them
# once over the host binder and prints every figure beside its target.
#   scripts/bench.sh                      the whole suite
#   scripts/bench.sh --benchmark_filter=CachePath   extra Google Benchmark flags
# The JSON results go to build/release/bench-results.json and floor-results.json (the host
# binder's to binder-bench-*.json, the cross-process benchmark's to
# crossprocess-bench-results.json). A run of the whole suite also rewrites the results
# blocks of docs/benchmarks.md and its pictures (docs/benchmarks/*.svg), with the
# platform binder's column from the latest scripts/checks/realbinder.sh run where there is one. The exit status tells whether the run worked, never
# whether a target held: the machines are shared and noisy. CERULIX_JOBS sets the build's
# parallel jobs (default: nproc).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh --bench

cmake --preset release >/dev/null
cmake --build --preset release -j "${CERULIX_JOBS:-$(nproc)}" --target cerulix_bench cerulix_floor_bench cerulix_crossprocess_bench

results=build/release/bench-results.json
# Debian builds Google Benchmark without NDEBUG, so its own assertions are compiled in and
# it warns "Library was built as DEBUG" on every run. That is the harness, not this
# project's code (built Release); its checks fall on every figure and on the floor it is
# divided by alike.
echo "bench: the '***WARNING*** Library was built as DEBUG' below is about Debian's build of"
echo "       Google Benchmark (assertions on), not this project's code, which is built Release;"
echo "       the figures are ratios against floors measured in the same run (docs/benchmarks.md)"
build/release/bench/cerulix_bench --benchmark_out="$results" --benchmark_out_format=json "$@"
# The shipped shared library against the floor of its entry points' work.
floor_results=build/release/floor-results.json
rm -f "$floor_results"
build/release/bench/cerulix_floor_bench --benchmark_out="$floor_results" \
  --benchmark_out_format=json "$@"
echo
# With a filter some figures are missing; that alone does not make the run fail. Only a run
# of the whole suite goes into the doc.
doc=docs/benchmarks.md
report_args=(--doc "$doc")
if [ $# -gt 0 ]; then report_args=(--partial); fi
python3 bench/report.py "${report_args[@]}" "$results" "$floor_results"

# The session figures with the service in a process of its own, beside the same figures over
# a platform's binder from the guest of scripts/checks/realbinder.sh, where it ran.
cross_results=build/release/crossprocess-bench-results.json
rm -f "$cross_results"
build/release/bench/crossprocess/cerulix_crossprocess_bench --benchmark_out="$cross_results" \
  --benchmark_out_format=json "$@"
platform_results=$(ls -t build/realbinder/*/logs/crossprocess-bench.json 2>/dev/null | head -n 1 || true)
echo
cross_args=(--doc "$doc" --host "$cross_results")
if [ $# -gt 0 ]; then cross_args=(--partial --host "$cross_results"); fi
if [ -n "$platform_results" ]; then cross_args+=(--platform "$platform_results"); fi
python3 bench/crossprocess_report.py "${cross_args[@]}"
if [ $# -eq 0 ]; then
  # Debian's interpreter, which has Debian's matplotlib.
  /usr/bin/python3 bench/plots.py docs/benchmarks "$results" "$cross_results" $platform_results
fi

# The host binder beside the machine's handoff floors: on every CPU, then pinned to the
# first two this shell may use.
cmake --build --preset release -j "${CERULIX_JOBS:-$(nproc)}" --target cerulix_binder_bench
binder_all=build/release/binder-bench-results.json
binder_two=build/release/binder-bench-2cpus-results.json
two_cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')
build/release/bench/cerulix_binder_bench --benchmark_out="$binder_all" --benchmark_out_format=json
taskset -c "$two_cpus" build/release/bench/cerulix_binder_bench \
  --benchmark_out="$binder_two" --benchmark_out_format=json
echo
binder_args=()
if [ $# -eq 0 ]; then binder_args=(--doc "$doc"); fi
python3 bench/binder_report.py "${binder_args[@]}" "$binder_all" "$binder_two"
