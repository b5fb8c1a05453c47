#!/usr/bin/env bash
# Sets up the machine, then builds and tests every configuration and runs every extra
# check in scripts/checks/. Each step's output goes to a log file; the end is a summary of
# one line per step (what ran, pass or fail, time) with the paths of the logs.
#   scripts/test.sh              every test configuration, then every check
#   scripts/test.sh NAME...      only these configurations and checks, in this order
#   scripts/test.sh --help       the names it knows
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# name|what it is; the test configurations run when no name is given.
configurations=(
  "default|clang, the device's compiler: build, every test"
  "gcc|GCC: build, every test"
  "asan|AddressSanitizer + UndefinedBehaviorSanitizer: build, every test"
  "tsan|ThreadSanitizer: build, every test"
  "arm64|arm64: clang cross build (cmake/toolchains), every test under qemu-aarch64"
  "armv7|32-bit arm (armhf): clang cross build (cmake/toolchains), every test under qemu-arm"
)
# The cross configurations' qemu-user architectures.
declare -A qemu_arch=([arm64]=aarch64 [armv7]=arm)
# Without a binfmt_misc entry for qemu the kernel cannot start a child process of the
# target's: the tests that start one (the lifetime tests' proxy programs, death tests, and
# the soak, whose test main lists its tests in a child) cannot run then.
child_process_tests='^(LifetimeTest\.|Exit/ThreadsAtExitTest\.|HostBinderMisuseDeathTest\.|soak$)'
# Built only on request: it has no tests (scripts/demo.sh and scripts/bench.sh run from it).
build_only="release|optimised build of the library, the demo and the benchmarks; no tests"

# Every script in scripts/checks/ is a check; the first sentence of its opening comment
# says what it does (up to a line that ends with a colon, before a list).
checks=()
for script in scripts/checks/*.sh; do
  [ -e "$script" ] || continue
  what=$(sed -n '2,/^[^#]/{/^#/!q;s/^# *//p}' "$script" | awk '/:$/ { sub(/:$/, ""); print; exit } { print }' |
    tr '\n' ' ' | sed -E -e 's/([[:alpha:])])\. .*/\1./' -e 's/ *$//')
  checks+=("$(basename "$script" .sh)|$what")
done

logs=build/test-logs
jobs=${CERULIX_JOBS:-$(nproc)}
verbose=0

usage() {
  cat <<EOF
usage: scripts/test.sh [-v] [NAME...]
With no NAME: every test configuration, then every check. With NAMEs: those only,
in that order. Each step's output goes to $logs/NAME.log (-v shows it as it
runs too); the summary at the end has one line per step. CERULIX_JOBS sets the
parallel jobs of builds and ctest (default: nproc).

Configurations (configure, build, ctest; build trees in build/NAME):
EOF
  local row
  for row in "${configurations[@]}" "$build_only"; do
    printf '  %-14s %s\n' "${row%%|*}" "${row#*|}"
  done
  echo
  echo "Checks (scripts/checks/NAME.sh; each builds what it needs):"
  for row in "${checks[@]}"; do
    printf '  %-14s ' "${row%%|*}"
    fold -s -w 72 <<<"${row#*|}" | sed -e 's/ *$//' -e '2,$s/^/                 /'
  done
}

names() {
  local row
  local row out=()
  for row in "$@"; do out+=("${row%%|*}"); done
  echo "${out[*]}"
}

kind_of() {
  local row
  for row in "${configurations[@]}" "$build_only"; do
    [ "${row%%|*}" = "$1" ] && { echo configuration; return; }
  done
  for row in "${checks[@]}"; do
    [ "${row%%|*}" = "$1" ] && { echo check; return; }
  done
  echo unknown
}

selected=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -v|--verbose) verbose=1 ;;
    -*) echo "scripts/test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      if [ "$(kind_of "$arg")" = unknown ]; then
        echo "scripts/test.sh: no configuration or check named '$arg'" >&2
        echo "  configurations: $(names "${configurations[@]}" "$build_only")" >&2
        echo "  checks:         $(names "${checks[@]}")" >&2
        exit 2
      fi
      selected+=("$arg")
      ;;
  esac
done
if [ ${#selected[@]} -eq 0 ]; then
  read -r -a selected <<<"$(names "${configurations[@]}" "${checks[@]}")"
fi

scripts/setup.sh || exit 1
mkdir -p "$logs"

# Runs a command into the step's log (and to the terminal with -v).
logged() {
  if [ $verbose -eq 1 ]; then
    "$@" 2>&1 | tee -a "$log"
    return "${PIPESTATUS[0]}"
  fi
  "$@" >>"$log" 2>&1
}

elapsed() {
  local s=$1
  if [ "$s" -ge 60 ]; then printf '%dm%02ds' $((s / 60)) $((s % 60)); else printf '%ds' "$s"; fi
}

# Sets `detail` for a configuration from its log.
run_configuration() {
  local preset=$1
  if ! logged cmake --preset "$preset"; then detail="configure failed"; return 1; fi
  if ! logged cmake --build --preset "$preset" -j "$jobs"; then detail="build failed"; return 1; fi
  if [ "$preset" = "${build_only%%|*}" ]; then detail="built (no tests in this configuration)"; return 0; fi
  local rc=0 ctest_args=() left_out=0 arch=${qemu_arch[$preset]:-}
  if [ -n "$arch" ]; then cross_prepare "$preset" "$arch"; fi
  logged ctest --preset "$preset" -j "$jobs" "${ctest_args[@]}" || rc=$?
  if [ -n "$arch" ]; then cross_finish "$preset" "$arch"; fi
  local total failed skipped
  total=$(sed -nE 's/.*tests? failed out of ([0-9]+).*/\1/p' "$log" | tail -n 1)
  failed=$(sed -nE 's/.* ([0-9]+) tests? failed out of .*/\1/p' "$log" | tail -n 1)
  skipped=$(grep -cE '^[[:space:]]*[0-9]+ - .*\(Skipped\)$' "$log")
  detail="${total:-no} tests${arch:+ under qemu-$arch}, ${failed:-?} failed, $skipped skipped"
  [ "$left_out" -eq 0 ] || detail+=", $left_out not run (no binfmt entry)"
  # ctest shows no reason for a skip; the test's own output in ctest's log has it.
  local last=build/$preset/Testing/Temporary/LastTest.log
  if [ "$skipped" -gt 0 ] && [ -f "$last" ]; then
    while IFS= read -r line; do notes+=("skipped under $preset: $line"); done < <(
      awk '/: Skipped$/ { getline reason; pending = reason; next }
           /^\[  SKIPPED \] [^ ]+ \(/ && pending != "" { print $4 " (" pending ")"; pending = "" }' "$last")
  fi
  while IFS= read -r line; do notes+=("failed under $preset: $line"); done < <(
    sed -n '/The following tests FAILED:/,$p' "$log" | grep -E '^[[:space:]]+[0-9]+ - ' | sed -E 's/^[[:space:]]+//' | head -n 10)
  return $rc
}

# A cross configuration's tests: a binfmt_misc entry for qemu (or, where none can be
# registered, the tests that start a child process left out and named), and the
# store-buffering litmus test, whose result goes into the notes.
cross_prepare() {
  local preset=$1 arch=$2 said
  said=$(scripts/qemu-binfmt.sh register "$arch")
  local registered=$?
  echo "$said" >>"$log"
  notes+=("$preset: $said")
  if [ $registered -ne 0 ]; then
    ctest_args=(-E "$child_process_tests")
    local names
    names=$(ctest --test-dir "build/$preset" -N -R "$child_process_tests" |
      sed -nE 's/^ *Test +#[0-9]+: ([^ ]+).*/\1/p' | tr '\n' ' ')
    left_out=$(wc -w <<<"$names")
    notes+=("$preset: not run, as they start a child process of the target's: ${names% }")
  fi
  local litmus
  litmus=$("qemu-$arch" "build/$preset/tests/litmus/store_buffering_litmus" 2>&1 | tail -n 1)
  echo "$litmus" >>"$log"
  notes+=("$preset: $litmus (qemu-$arch on $(uname -m))")
}

# The entries this run registers are its own (scripts/qemu-binfmt.sh); an interrupted run
# removes them too.
export CERULIX_BINFMT_OWNER=$$
trap 'for a in "${qemu_arch[@]}"; do scripts/qemu-binfmt.sh unregister "$a"; done' EXIT

cross_finish() {
  scripts/qemu-binfmt.sh unregister "$2" >>"$log" 2>&1
}

# Sets `detail` for a check: the last line it printed.
run_check() {
  local rc=0
  logged "scripts/checks/$1.sh" || rc=$?
  detail=$(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | cut -c1-160)
  return $rc
}

rows=()
notes=()
failures=0
started=$SECONDS
for name in "${selected[@]}"; do
  kind=$(kind_of "$name")
  log=$logs/$name.log
  : >"$log"
  if [ "$name" = "${build_only%%|*}" ]; then
    echo "=== $name: configure, build (log: $log)"
  elif [ "$kind" = configuration ]; then
    echo "=== $name: configure, build, test (log: $log)"
  else
    echo "=== check $name (log: $log)"
  fi
  t0=$SECONDS
  detail=""
  if [ "$kind" = configuration ]; then
    run_configuration "$name"
  else
    run_check "$name"
  fi
  rc=$?
  result=pass
  if [ $rc -ne 0 ]; then
    result=FAIL
    failures=$((failures + 1))
    echo "--- $name failed; the end of $log:"
    tail -n 40 "$log"
  fi
  rows+=("$(printf '  %-13s %-13s %-6s %7s  %s' "$kind" "$name" "$result" "$(elapsed $((SECONDS - t0)))" "$detail")")
done

not_run=()
for name in $(names "${configurations[@]}" "${checks[@]}"); do
  [[ " ${selected[*]} " == *" $name "* ]] || not_run+=("$name")
done

echo
echo "Summary (logs in $logs/NAME.log)"
printf '  %-27s %-6s %7s  %s\n' "step" "result" "time" "what ran"
printf '%s\n' "${rows[@]}"
for note in "${notes[@]}"; do echo "  $note"; done
if [ ${#not_run[@]} -gt 0 ]; then
  echo "  not run: ${not_run[*]} (scripts/test.sh with no name runs them all)"
fi
if [ $failures -eq 0 ]; then
  echo "all ${#selected[@]} passed in $(elapsed $((SECONDS - started)))"
  exit 0
fi
echo "$failures of ${#selected[@]} FAILED in $(elapsed $((SECONDS - started)))"
exit 1
