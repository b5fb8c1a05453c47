#!/usr/bin/env bash
# The device build files, checked without an Android tree:
#  1. every Android.bp parses and is in bpfmt's canonical format;
#  2. Soong's own analysis (Debian's 2020 build/soong and Blueprint sources, built here into
#     scripts/checks/soong's program) accepts the project's Android.bp files, placed in a
#     device tree beside stand-ins for the platform libraries and for aidl_interface (the
#     API dumps and their hashes are scripts/checks/aidl_api.sh's);
#  3. the library's sources and its -f/-W/-z/-D flags are the same in CMakeLists.txt and
#     Android.bp (scripts/checks/soong/buildlists.go), and every test a TEST_MAPPING names
#     is a cc_test of the project (scripts/checks/soong/testmapping.go);
#  4. a self-test: copies of the files broken one way at a time must each be reported,
#     a source or a flag changed on one side only among them.
# Its tools come from scripts/setup.sh --tests. What it cannot see: docs/demo-and-device.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS

source scripts/checks/need.bash
need bpfmt go /usr/share/gocode/src/android/soong /usr/share/gocode/src/github.com/google/blueprint \
  /usr/share/gocode/src/github.com/golang/protobuf

mapfile -t bp_files < <(find . \( -path ./.git -o -path ./build -o -path './build-*' -o -path ./out \) -prune \
  -o -name Android.bp -print | sed 's|^\./||' | LC_ALL=C sort)
# bpfmt -l fails on a file that does not parse, but lists a misformatted one and exits 0.
unformatted=$(bpfmt -l "${bp_files[@]}")
if [ -n "$unformatted" ]; then
  echo "device_build: not in bpfmt's format (bpfmt -w FILE rewrites it):" $unformatted >&2
  bpfmt -d $unformatted >&2
  exit 1
fi
echo "device_build: bpfmt: ${bp_files[*]} parse and are in canonical format"

# bpfmt's own self-test: a misformatted copy is listed, a broken one fails.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
broken_copy() {
  sed "$1" Android.bp >"$scratch/Android.bp"
  if cmp -s Android.bp "$scratch/Android.bp"; then
    echo "device_build: self-test: sed '$1' leaves Android.bp as it is" >&2
    exit 1
  fi
}
broken_copy 's/^    name:/  name:/'
[ "$(bpfmt -l "$scratch/Android.bp")" = "$scratch/Android.bp" ] ||
  { echo "device_build: bpfmt did not list a misformatted copy" >&2; exit 1; }
broken_copy '0,/^    name: \(.*\),$/s//    name: \1/'
if bpfmt -l "$scratch/Android.bp" >/dev/null 2>&1; then
  echo "device_build: bpfmt accepted a copy with a missing comma" >&2
  exit 1
fi
echo "device_build: bpfmt self-test: a misformatted copy is listed, a copy that does not parse fails"

# Offline, in GOPATH mode, against the sources Debian installs under /usr/share/gocode.
export GO111MODULE=off GOPATH=/usr/share/gocode GOPROXY=off GOFLAGS= GOTOOLCHAIN=local
if ! go env GOCACHE | grep -q /; then
  export GOCACHE=$PWD/build/device-check/go-cache
fi
mkdir -p build/device-check
go build -o build/device-check/soong_check ./scripts/checks/soong
echo "device_build: built the Soong analysis with $(go version | cut -d' ' -f3) ($((SECONDS - start)) s so far)"

build/device-check/soong_check -root . -selftest
echo "device_build: passed in $((SECONDS - start)) s"
