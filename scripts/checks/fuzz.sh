#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang, ASan and UBSan) and runs each for a
# bounded time on a copy of its committed seed corpus, then checks that the run reached
# every function of client/ and tracing/ that one thread can reach. A finding (a crash, a
# sanitizer report, a leak, a broken contract) fails the script; the input that caused it
# and the fuzzer's log are kept in build/fuzz/findings/. The coverage step replays
# api_sequence_fuzzer's corpus after the run in a build with llvm's source coverage
# (build/fuzz-coverage) and fails naming each function that was not run, unless
# scripts/checks/fuzz_unreached.txt lists it with the reason no input can reach it. Its
# self-test replays the committed corpus with the services' records capped at 4 in all
# (CERULIX_FUZZ_RECORD_BUDGET=4; a merge reserves for the records it holds plus those it
# gets, which a kept push may bring twice, so at most 8), so that no cache grows an
# index, and expects the step to fail naming the index's functions. The temporary work
# directory is removed in every case. The sanitizers' options are the fuzz test preset's
# (CMakePresets.json): `ctest --preset fuzz` or `cmake --workflow --preset fuzz` runs it.
#   FUZZ_SECONDS     time per fuzzer (default 60)
#   --refresh-corpus after a run without finding, merge (libFuzzer's -merge=1) what the
#                    run found into fuzz/corpus/<fuzzer>/: the inputs that bring features
#                    the committed ones lack are added, those there are kept; e.g.
#                    FUZZ_SECONDS=900 scripts/checks/fuzz.sh --refresh-corpus
set -euo pipefail
cd "$(dirname "$0")/../.."

refresh=0
for arg in "$@"; do
  case "$arg" in
    --refresh-corpus) refresh=1 ;;
    *) echo "usage: $0 [--refresh-corpus]" >&2; exit 2 ;;
  esac
done

seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
coverage_build=${FUZZ_COVERAGE_BUILD_DIR:-build/fuzz-coverage}
jobs=${CERULIX_JOBS:-$(nproc)}
fuzzers=(api_sequence_fuzzer parcel_reply_fuzzer)
# libFuzzer's options for every run, one a line (the time of each input scales its share of
# the mutations, so that the few inputs with lists of tens of thousands do not take most).
mapfile -t options < fuzz/libfuzzer.options

source scripts/checks/need.bash
need llvm-profdata-14 llvm-cov-14
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target "${fuzzers[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/cerulix-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
findings=$build/findings
echo "fuzz: work directory $work (removed at the end)"
status=0
runs=()
for fuzzer in "${fuzzers[@]}"; do
  corpus="$work/$fuzzer/corpus"
  mkdir -p "$corpus" "$work/$fuzzer/artifacts"
  cp fuzz/corpus/"$fuzzer"/* "$corpus"/
  echo "=== fuzz: $fuzzer for ${seconds} s, seeds: $(ls "$corpus" | wc -l)"
  started=$SECONDS
  if ! "$build/fuzz/$fuzzer" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
         -artifact_prefix="$work/$fuzzer/artifacts/" "$corpus" \
         >"$work/$fuzzer/log" 2>&1; then
    rm -rf "${findings:?}/$fuzzer"
    mkdir -p "$findings/$fuzzer"
    cp -r "$work/$fuzzer/artifacts" "$work/$fuzzer/log" "$findings/$fuzzer/"
    echo "fuzz: $fuzzer found a failure after $((SECONDS - started)) s; input(s) and log kept in $findings/$fuzzer"
    tail -n 60 "$work/$fuzzer/log"
    status=1
    continue
  fi
  grep -E '^(stat::|Done )' "$work/$fuzzer/log"
  echo "fuzz: $fuzzer corpus now $(ls "$corpus" | wc -l) inputs"
  runs+=("$fuzzer $(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$work/$fuzzer/log")")
done
[ $status -eq 0 ] || exit $status

# The coverage step: replays a corpus in the coverage build and checks the functions run.
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake --preset default -B "$coverage_build" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
  -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-instr-generate \
  -DCERULIX_BUILD_BENCH=OFF -DCERULIX_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$coverage_build" -j "$jobs" --target api_sequence_fuzzer
coverage() {  # NAME CORPUS [VARIABLE=VALUE...]: 0 when every reachable function ran
  local name=$1 corpus=$2 out="$work/coverage-$1"
  shift 2
  mkdir -p "$out"
  env "$@" LLVM_PROFILE_FILE="$out/%p.profraw" \
    "$coverage_build/fuzz/api_sequence_fuzzer" "$corpus" >"$out/replay.log" 2>&1 ||
    { echo "coverage: the replay failed"; tail -n 30 "$out/replay.log"; return 2; }
  llvm-profdata-14 merge -sparse -o "$out/merged.profdata" "$out"/*.profraw
  llvm-cov-14 export -format=text -instr-profile "$out/merged.profdata" \
    "$coverage_build/fuzz/api_sequence_fuzzer" >"$out/export.json" 2>/dev/null
  python3 scripts/checks/fuzz_coverage.py "$out/export.json" scripts/checks/fuzz_unreached.txt \
    "$PWD" client tracing
}
echo "=== fuzz: coverage of api_sequence_fuzzer's corpus after the run"
coverage run "$work/api_sequence_fuzzer/corpus" || status=1

echo "=== fuzz: coverage self-test: the committed corpus, at most 4 records sent per input"
self_test=$(coverage self-test fuzz/corpus/api_sequence_fuzzer CERULIX_FUZZ_RECORD_BUDGET=4 2>&1) &&
  self_rc=0 || self_rc=$?
missed=$(grep 'FAILED, not run' <<<"$self_test" || true)
echo "${missed:-$self_test}"
for index_function in CacheRecords::Probe CacheRecords::Home CacheRecords::Reindex CacheRecords::Insert; do
  if [ "$self_rc" -ne 1 ] || ! grep -q "[ ,]$index_function\(,\|$\)" <<<"$missed"; then
    echo "fuzz: coverage self-test FAILED: the step did not fail naming $index_function"
    status=1
  fi
done
[ $status -eq 0 ] && echo "fuzz: coverage self-test passed: the step fails naming the index's functions"
[ $status -eq 0 ] || exit $status

if [ $refresh -eq 1 ]; then
  for fuzzer in "${fuzzers[@]}"; do
    before=$(ls fuzz/corpus/"$fuzzer" | wc -l)
    "$build/fuzz/$fuzzer" -merge=1 fuzz/corpus/"$fuzzer" "$work/$fuzzer/corpus" \
      >"$work/$fuzzer/merge.log" 2>&1
    echo "fuzz: fuzz/corpus/$fuzzer refreshed: $before inputs, now $(ls fuzz/corpus/"$fuzzer" | wc -l)"
  done
fi

summary=$(printf '%s, ' "${runs[@]}")
echo "fuzz: no finding, coverage complete; runs in ${seconds} s: ${summary%, }"
