#!/usr/bin/env bash
# The installed package: runs the README's pkg-config block as it is written (install the
# default build into a prefix, build the C consumer in examples/consumer with the flags
# pkg-config gives, run it), then builds and runs the same consumer through find_package.
# The prefix is a temporary directory; the README block sets PREFIX itself, so its first
# line is left out.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=build/default  # the build the README block installs

source scripts/checks/need.bash
need pkg-config

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target cerulix_scheduling_client >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

# The first ```sh block of the README's package section.
block=$(awk '/^## Using the host package/ { section = 1; next }
             section && /^## / { exit }
             section && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' README.md)
first=$(head -n 1 <<<"$block")
if [[ "$first" != PREFIX=* ]]; then
  echo "package: the README's package section has no sh block that starts by setting PREFIX" >&2
  exit 1
fi
echo "package: the README's block, with PREFIX=$prefix:"
tail -n +2 <<<"$block" | sed 's/^/  $ /'
if ! PREFIX=$prefix bash -euo pipefail -c "$(tail -n +2 <<<"$block")" </dev/null; then
  echo "package: the README's block failed" >&2
  exit 1
fi

echo "package: consumer built with find_package(cerulix_scheduling_client)"
cmake -S "$root/examples/consumer" -B "$work/with-cmake" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/cerulix_consumer"
echo "package: ok, the consumer ran built with pkg-config (the README's block) and find_package"
