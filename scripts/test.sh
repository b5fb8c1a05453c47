#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: the default (clang)
# build, and the sanitizer builds that exist as presets.
#   scripts/test.sh            every configuration
#   scripts/test.sh default    one configuration (default, gcc, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

configs=("$@")
if [ ${#configs[@]} -eq 0 ]; then
  configs=(default gcc asan tsan)
fi

jobs=$(nproc)
for preset in "${configs[@]}"; do
  echo "=== ${preset}: configure, build, test"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Extra checks that other parts of the project add (the installed package,
# the soak, the fuzzers): each is a script of its own under scripts/checks/.
if [ $# -eq 0 ] && [ -d scripts/checks ]; then
  for check in scripts/checks/*.sh; do
    [ -e "$check" ] || continue
    echo "=== $(basename "$check" .sh)"
    "$check"
  done
fi
