#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan and UBSan) and runs
# each for a bounded time on a copy of its committed seed corpus. A finding (a
# crash, a sanitizer report, a leak, a broken contract) fails the script; the
# input that caused it is left in the work directory named in the log.
#   FUZZ_SECONDS   time per fuzzer (default 60)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target api_sequence_fuzzer parcel_reply_fuzzer

work=$(mktemp -d "${TMPDIR:-/tmp}/cerulix-fuzz.XXXXXX")
echo "fuzz: work directory $work"
status=0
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
    echo "fuzz: $fuzzer found a failure; input(s) in $work/$fuzzer/artifacts"
    tail -n 60 "$work/$fuzzer/log"
    status=1
    continue
  fi
  grep -E '^(stat::|Done )' "$work/$fuzzer/log"
  echo "fuzz: $fuzzer corpus now $(ls "$corpus" | wc -l) inputs"
done
exit $status
