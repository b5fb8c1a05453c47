#!/usr/bin/env bash
# The installed package: installs the default build into a temporary prefix, builds the
# C consumer in examples/consumer against it through find_package and through
# pkg-config, and runs both builds.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${CERULIX_BUILD_DIR:-build/default}  # the build scripts/test.sh configures

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset default >/dev/null
fi
cmake --build "$build" --target cerulix_scheduling_client >/dev/null

if ! command -v pkg-config >/dev/null; then
  echo "package: installing pkgconf"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends pkgconf >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "package: installed into $prefix"

echo "package: consumer built with find_package(cerulix_scheduling_client)"
cmake -S "$root/examples/consumer" -B "$work/with-cmake" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/cerulix_consumer"

echo "package: consumer built with pkg-config"
pc=$(find "$prefix" -name cerulix_scheduling_client.pc -print -quit)
[ -n "$pc" ] || { echo "package: no pkg-config file installed" >&2; exit 1; }
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
libdir=$(pkg-config --variable=libdir cerulix_scheduling_client)
# shellcheck disable=SC2046  # the flags are meant to split
clang -std=c11 -Wall -Wextra -Werror -pedantic $(pkg-config --cflags cerulix_scheduling_client) \
  "$root/examples/consumer/consumer.c" -o "$work/consumer-pkg-config" \
  $(pkg-config --libs cerulix_scheduling_client) -Wl,-rpath,"$libdir"
"$work/consumer-pkg-config"
echo "package: ok"
