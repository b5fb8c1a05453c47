#!/usr/bin/env bash
# Sets up the machine, then runs CMake's workflow presets (CMakePresets.json): every test
# configuration, then every check (scripts/checks/, the ctest tests of the checks preset).
# Each step's output goes to a log file; the end is a summary of one line per step (what
# ran, pass, FAIL or skip, time), read from ctest's JUnit file, with the paths of the logs,
# also written to build/test-logs/summary.txt. A run changes no tracked file.
#   scripts/test.sh              every step that is not only on request
#   scripts/test.sh NAME...      only these steps, in this order
#   scripts/test.sh --help       the names it knows
# What is left here is what CMake and ctest cannot do: the packages, qemu's binfmt_misc
# entries for the cross configurations, the summary.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# name, kind, run by default, build tree, test preset, what it is: a workflow preset a line.
mapfile -t steps < <(python3 scripts/steps.py list)
# The cross configurations' qemu-user architectures.
declare -A qemu_arch=([arm64]=aarch64 [armv7]=arm)
# Without a binfmt_misc entry for qemu the kernel cannot start a child process of the
# target's: the tests that start one (ctest label child_process) cannot run then.
child_process_label='^child_process$'

logs=build/test-logs
jobs=${CERULIX_JOBS:-$(nproc)}
# cmake --build and ctest take their parallel jobs from these when none are given.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs CTEST_PARALLEL_LEVEL=$jobs
verbose=0

field() {  # NAME FIELD (2: kind, 3: by default, 4: build tree, 5: test preset, 6: what it is)
  local row
  for row in "${steps[@]}"; do
    [ "${row%%$'\t'*}" = "$1" ] && { cut -f "$2" <<<"$row"; return 0; }
  done
  return 1
}
names() {  # [KIND]: the names of that kind run by default, or all names
  local row
  for row in "${steps[@]}"; do
    IFS=$'\t' read -r name kind by_default _ <<<"$row"
    if [ -z "${1:-}" ] || { [ "$kind" = "$1" ] && [ "$by_default" = 1 ]; }; then echo "$name"; fi
  done | tr '\n' ' '
}

usage() {
  cat <<EOF
usage: scripts/test.sh [-v] [NAME...]
With no NAME: every test configuration, then every check (not those only on request).
With NAMEs: those only, in that order. Each is a workflow preset of CMakePresets.json
(cmake --workflow --preset NAME); its output goes to $logs/NAME.log (-v shows it as
it runs too); the summary at the end has one line per step (pass, FAIL, or skip with
the reason) and is also written to $logs/summary.txt. CERULIX_JOBS sets the
parallel jobs of builds and ctest (default: nproc).
EOF
  local row heading
  for heading in "configuration:Configurations (configure, build, ctest; build trees in build/NAME)" \
    "check:Checks (scripts/checks/NAME.sh, ctest -L NAME in build/checks; each builds what it needs)"; do
    printf '\n%s:\n' "${heading#*:}"
    for row in "${steps[@]}"; do
      IFS=$'\t' read -r name kind by_default _ _ what <<<"$row"
      [ "$kind" = "${heading%%:*}" ] || continue
      [ "$by_default" = 1 ] || what+=" (only on request)"
      printf '  %-14s ' "$name"
      fold -s -w 72 <<<"$what" | sed -e 's/ *$//' -e '2,$s/^/                 /'
    done
  done
}

selected=()
for arg in "$@"; do
  case "$arg" in
    -h|--help) usage; exit 0 ;;
    -v|--verbose) verbose=1 ;;
    -*) echo "scripts/test.sh: unknown option $arg" >&2; usage >&2; exit 2 ;;
    *)
      if ! field "$arg" 2 >/dev/null; then
        echo "scripts/test.sh: no configuration or check named '$arg'" >&2
        echo "  names: $(names)" >&2
        exit 2
      fi
      selected+=("$arg")
      ;;
  esac
done
full=0
if [ ${#selected[@]} -eq 0 ]; then
  full=1
  read -r -a selected <<<"$(names configuration) $(names check)"
fi

scripts/setup.sh --tests || exit 1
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

# The entries this run registers are its own (scripts/qemu-binfmt.sh); an interrupted run
# removes them too.
export CERULIX_BINFMT_OWNER=$$
trap 'for a in "${qemu_arch[@]}"; do scripts/qemu-binfmt.sh unregister "$a"; done' EXIT

# Runs the workflow preset $name and sets `detail`, `skipped` (a check that skipped itself)
# and the notes from its JUnit file.
run_step() {
  local kind=$1 arch=${qemu_arch[$name]:-} test_preset junit said rc=0
  test_preset=$(field "$name" 5)
  junit=build/$(field "$name" 4)/junit-$test_preset.xml
  rm -f "$junit"
  local exclude=""
  if [ -n "$arch" ]; then
    said=$(scripts/qemu-binfmt.sh register "$arch") || exclude=$child_process_label
    echo "$said" >>"$log"
    notes+=("$name: $said")
  fi
  CERULIX_CTEST_EXCLUDE_LABEL=$exclude logged cmake --workflow --preset "$name" || rc=$?
  if [ -f "$junit" ]; then
    mapfile -t said < <(python3 scripts/steps.py summary "$junit" "$kind" "$name" "$arch")
    [ "${said[0]%%$'\t'*}" != skip ] || skipped=1
    detail=${said[0]#*$'\t'}
    notes+=("${said[@]:1}")
    printf '%s\n' "${said[@]:1}" >>"$log"
  elif [ "$test_preset" = - ] && [ $rc -eq 0 ]; then
    detail="built (no tests in this configuration)"
  else
    # cmake --workflow names each step as it starts it.
    detail=$(sed -nE 's/^Executing workflow step [0-9]+ of [0-9]+: ([a-z]+) preset.*/\1 failed/p' "$log" | tail -n 1)
  fi
  if [ -n "$arch" ]; then
    if [ -n "$exclude" ] && [ -f "$junit" ]; then
      local left_out
      left_out=$(ctest --test-dir "build/$name" -N -L "$exclude" | sed -nE 's/^ *Test +#[0-9]+: ([^ ]+).*/\1/p' | tr '\n' ' ')
      detail+=", $(wc -w <<<"$left_out") not run (no binfmt entry)"
      notes+=("$name: not run, as they start a child process of the target's: ${left_out% }")
    fi
    scripts/qemu-binfmt.sh unregister "$arch" >>"$log" 2>&1
  fi
  return $rc
}

rows=()
notes=()
passed=0
failures=0
skips=0
started=$SECONDS
for name in "${selected[@]}"; do
  kind=$(field "$name" 2)
  log=$logs/$name.log
  : >"$log"
  if [ "$kind" = check ]; then
    echo "=== check $name (log: $log)"
  elif [ "$(field "$name" 5)" = - ]; then
    echo "=== $name: configure, build (log: $log)"
  else
    echo "=== $name: configure, build, test (log: $log)"
  fi
  t0=$SECONDS
  detail=""
  skipped=0
  run_step "$kind"
  rc=$?
  if [ $rc -ne 0 ]; then
    result=FAIL
    failures=$((failures + 1))
    echo "--- $name failed; the end of $log:"
    tail -n 40 "$log"
  elif [ $skipped -eq 1 ]; then
    result=skip
    skips=$((skips + 1))
  else
    result=pass
    passed=$((passed + 1))
  fi
  rows+=("$(printf '  %-13s %-13s %-6s %7s  %s' "$kind" "$name" "$result" "$(elapsed $((SECONDS - t0)))" "$detail")")
done

not_run=()
for name in $(names configuration) $(names check); do
  [[ " ${selected[*]} " == *" $name "* ]] || not_run+=("$name")
done

summary() {
  echo "Summary (logs in $logs/NAME.log)"
  printf '  %-27s %-6s %7s  %s\n' "step" "result" "time" "what ran"
  printf '%s\n' "${rows[@]}"
  for note in "${notes[@]}"; do echo "  $note"; done
  if [ ${#not_run[@]} -gt 0 ]; then
    echo "  not run: ${not_run[*]} (scripts/test.sh with no name runs them all)"
  fi
  echo "$passed passed, $failures failed, $skips skipped in $(elapsed $((SECONDS - started)))"
}
echo
summary
# The summary is kept in the build tree, with the run that produced it; that of the latest
# full run also apart.
{ echo "From scripts/test.sh${*:+ $*} of $(date -u '+%F %H:%M UTC') on $(nproc) CPUs ($(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)), commit $(git describe --always --dirty 2>/dev/null || echo '(no git)'), load average $(cut -d' ' -f1-3 /proc/loadavg) at the end:"
  summary; } >"$logs/summary.txt"
[ $full -eq 0 ] || cp "$logs/summary.txt" "$logs/full-run-summary.txt"
[ $failures -eq 0 ] || exit 1
exit 0
