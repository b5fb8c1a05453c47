#!/usr/bin/env bash
# Runs the soak of every configuration that scripts/test.sh built (ctest runs it too,
# but shows its output only on failure), so that its figures are in the log:
# operations, kills, faults injected and what was checked. Any failure fails the
# script. The CERULIX_SOAK_* variables of tests/soak/SoakTest.cpp apply; the seed
# defaults to 2 here, so that this run differs from the one ctest made.
set -euo pipefail
cd "$(dirname "$0")/../.."

status=0
ran=()
for preset in default gcc asan tsan; do
  soak="build/$preset/tests/soak/soak_test"
  [ -x "$soak" ] || continue
  ran+=("$preset")
  echo "=== soak: $preset"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:atexit_sleep_ms=0:suppressions=$PWD/tests/tsan.supp \
       CERULIX_SOAK_SEED=${CERULIX_SOAK_SEED:-2} "$soak" --gtest_brief=1; then
    echo "soak: $preset failed"
    status=1
  fi
done
if [ ${#ran[@]} -eq 0 ]; then
  echo "soak: no configuration built; run scripts/test.sh first"
  exit 1
fi
[ $status -ne 0 ] || echo "soak: passed in ${ran[*]}"
exit $status
