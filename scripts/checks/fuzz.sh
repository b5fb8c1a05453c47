#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan and UBSan) and runs
# each for a bounded time on a copy of its committed seed corpus. A finding (a
# crash, a sanitizer report, a leak, a broken contract) fails the script; the
# input that caused it and the fuzzer's log are kept in build/fuzz/findings/.
# The temporary work directory is removed in every case.
#   FUZZ_SECONDS   time per fuzzer (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "${CERULIX_JOBS:-$(nproc)}" --target api_sequence_fuzzer parcel_reply_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/cerulix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings=$build/findings
echo "fuzz: work directory $work (removed at the end)"
status=0
runs=()
for fuzzer in api_sequence_fuzzer parcel_reply_fuzzer; do
  corpus="$work/$fuzzer/corpus"
  mkdir -p "$corpus" "$work/$fuzzer/artifacts"
  cp fuzz/corpus/"$fuzzer"/* "$corpus"/
  echo "=== fuzz: $fuzzer for ${seconds} s, seeds: $(ls "$corpus" | wc -l)"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/fuzz/$fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
         -artifact_prefix="$work/$fuzzer/artifacts/" "$corpus" \
         >"$work/$fuzzer/log" 2>&1; then
    rm -rf "${findings:?}/$fuzzer"
    mkdir -p "$findings/$fuzzer"
    cp -r "$work/$fuzzer/artifacts" "$work/$fuzzer/log" "$findings/$fuzzer/"
    echo "fuzz: $fuzzer found a failure; input(s) and log kept in $findings/$fuzzer"
    tail -n 60 "$work/$fuzzer/log"
    status=1
    continue
  fi
  grep -E '^(stat::|Done )' "$work/$fuzzer/log"
  echo "fuzz: $fuzzer corpus now $(ls "$corpus" | wc -l) inputs"
  runs+=("$fuzzer $(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$work/$fuzzer/log")")
done
if [ $status -eq 0 ]; then
  summary=$(printf '%s, ' "${runs[@]}")
  echo "fuzz: no finding; runs in ${seconds} s: ${summary%, }"
fi
exit $status
