#!/usr/bin/env bash
# Inputs per second of a fuzz target as built from this tree and as built from another
# commit, side by side: both are built with their own tree's fuzz preset and run with its
# fuzz check's libFuzzer options (fuzz/libfuzzer.options, if it has one), in
# turns on the same CPUs for the same time, from an empty corpus and from each tree's
# committed seed corpus, and the medians of the turns are printed with their ratio.
#   scripts/fuzz-throughput.sh COMMIT [FUZZER]
#   FUZZ_SECONDS  time of one turn (default 30)   FUZZ_TURNS  turns of each (default 3)
#   FUZZ_CPUS     the CPUs both run on (default 13,14)
set -euo pipefail
cd "$(dirname "$0")/.."

commit=${1:?usage: $0 COMMIT [FUZZER]}
fuzzer=${2:-api_sequence_fuzzer}
seconds=${FUZZ_SECONDS:-30}
turns=${FUZZ_TURNS:-3}
cpus=${FUZZ_CPUS:-13,14}
jobs=${CERULIX_JOBS:-$(nproc)}

base=build/fuzz-throughput
rm -rf "$base/src"
mkdir -p "$base/src"
git archive "$commit" | tar -x -C "$base/src"
(cd "$base/src" && cmake --preset fuzz -B ../other >/dev/null &&
  cmake --build ../other -j "$jobs" --target "$fuzzer" >/dev/null)
cmake --preset fuzz -B build/fuzz >/dev/null
cmake --build build/fuzz -j "$jobs" --target "$fuzzer" >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/cerulix-throughput.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Each tree's fuzzer runs with the libFuzzer options that tree's fuzz check gives it.
options_of() { [ -f "$1/fuzz/libfuzzer.options" ] && cat "$1/fuzz/libfuzzer.options" || true; }
mapfile -t other_options < <(options_of "$base/src")
mapfile -t this_options < <(options_of .)

# One turn: prints the inputs per second.
turn() {  # BINARY SEED_DIRECTORY_OR_EMPTY OPTION...
  rm -rf "$work/corpus" && mkdir -p "$work/corpus"
  [ -n "$2" ] && cp "$2"/* "$work/corpus"/
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 taskset -c "$cpus" "$1" "${@:3}" \
    -max_total_time="$seconds" -print_final_stats=1 "$work/corpus" 2>&1 |
    sed -nE 's/^stat::average_exec_per_sec: *([0-9]+)/\1/p'
}
median() { tr ' ' '\n' | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "$fuzzer, $turns turns of $seconds s each on CPUs $cpus, $(date -u '+%F %H:%M UTC'), load $(cut -d' ' -f1 /proc/loadavg)"
for seeds in empty committed; do
  other=() this=()
  for _ in $(seq "$turns"); do
    other+=("$(turn "$base/other/fuzz/$fuzzer" "$([ $seeds = committed ] && echo "$base/src/fuzz/corpus/$fuzzer")" "${other_options[@]}")")
    this+=("$(turn "build/fuzz/fuzz/$fuzzer" "$([ $seeds = committed ] && echo "fuzz/corpus/$fuzzer")" "${this_options[@]}")")
  done
  o=$(echo "${other[*]}" | median)
  t=$(echo "${this[*]}" | median)
  echo "from the $seeds corpus: $commit ${o}/s (${other[*]}), this tree ${t}/s (${this[*]}), ratio $(awk -v a="$t" -v b="$o" 'BEGIN { printf "%.1f", a / b }')"
done
