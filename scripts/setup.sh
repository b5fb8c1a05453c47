#!/usr/bin/env bash
# Installs the Debian packages that are missing, and says which; apt's own output goes to
# build/setup.log, which it names when apt fails.
#   scripts/setup.sh                   what the build needs: the library, the demo, the benchmarks
#   scripts/setup.sh --bench           that and what scripts/bench.sh adds: matplotlib for the pictures
#   scripts/setup.sh --tests           that and what every test and check needs: GoogleTest, the
#                                      sanitizer runtimes, the checks' tools, the cross
#                                      configurations
#   scripts/setup.sh --platform-binder what the realbinder check adds when it is given a platform
#                                      binder build: the VM (installed by the check itself then)
#   --list                             print the packages of that choice and install nothing;
#                                      with --tests, the platform binder's follow (every
#                                      package a test or check uses)
set -euo pipefail
cd "$(dirname "$0")/.."

list=0
choice=""
for arg in "$@"; do
  case "$arg" in
    --list) list=1 ;;
    --tests|--bench|--platform-binder) choice=$arg ;;
    *) echo "usage: scripts/setup.sh [--tests | --bench | --platform-binder] [--list]" >&2; exit 2 ;;
  esac
done

packages=(
  clang cmake ninja-build python3
  aidl android-libbase-dev android-libcutils-dev android-liblog-dev
  libbenchmark-dev
)
tests=(
  libgtest-dev libgmock-dev
  libclang-rt-14-dev   # sanitizer and libFuzzer runtimes
  llvm-14              # the fuzz check's coverage step: llvm-profdata-14, llvm-cov-14
  pkgconf              # the package check builds a consumer with pkg-config
  clang-format         # the format check (Debian 12's is clang-format 14)
  # The device build check: bpfmt, Go, and the Soong and Blueprint sources it builds against.
  blueprint-tools golang-go golang-android-soong-dev golang-github-google-blueprint-dev
  golang-github-golang-protobuf-1-3-dev
)
# The cross configurations (arm64, armv7): Debian's cross toolchains, qemu-user to run the
# tests, and the target's copies of the libraries (multiarch, beside the host's).
for arch in arm64 armhf; do
  tests+=(crossbuild-essential-$arch)
  for p in android-libbase-dev android-libcutils-dev android-liblog-dev libgtest-dev libgmock-dev; do
    tests+=("$p:$arch")
  done
done
tests+=(qemu-user)
# The realbinder check's guest: a VM and the busybox of its initramfs (the kernel is
# unpacked from its package, never installed).
platform_binder=(qemu-system-x86 busybox-static)

listed=()
case "$choice" in
  --bench) packages+=(python3-matplotlib) ;;
  --tests) packages+=("${tests[@]}"); listed=("${platform_binder[@]}") ;;
  --platform-binder) packages=("${platform_binder[@]}") ;;
esac
if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}" "${listed[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

log=$PWD/build/setup.log
mkdir -p build
: >"$log"
echo "setup: installing ${missing[*]} (apt's output: $log)"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
# A package of another architecture (name:arch) needs that architecture in dpkg.
for p in "${missing[@]}"; do
  arch=${p##*:}
  [ "$arch" != "$p" ] || continue
  if [ "$arch" != "$(dpkg --print-architecture)" ] && ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    echo "setup: adding the foreign architecture $arch (dpkg --add-architecture $arch)"
    $sudo dpkg --add-architecture "$arch"
  fi
done
# Other installs may hold dpkg's lock: wait for it.
apt_get=(apt-get -o DPkg::Lock::Timeout=900)
if ! { $sudo "${apt_get[@]}" update &&
       $sudo env DEBIAN_FRONTEND=noninteractive "${apt_get[@]}" install -y --no-install-recommends "${missing[@]}"; } >>"$log" 2>&1; then
  echo "setup: apt-get failed; its output is in $log:" >&2
  grep -E '^(E|W): ' "$log" | tail -n 10 | sed 's/^/  /' >&2
  exit 1
fi
echo "setup: done"
