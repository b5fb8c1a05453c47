#!/usr/bin/env bash
# Installs the Debian packages that are missing, and says which.
#   scripts/setup.sh              what the build needs: the library, the demo, the benchmarks
#   scripts/setup.sh --tests      that and what the tests add: GoogleTest, the sanitizer
#                                 runtimes, the tools of the checks, the cross configurations
#   scripts/setup.sh PACKAGE...   these packages instead (a check's own tools)
#   --list                        (first) print the packages of that choice and install nothing
set -euo pipefail

list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi

packages=(
  clang cmake ninja-build python3
  aidl android-libbase-dev android-libcutils-dev android-liblog-dev
  libbenchmark-dev
)
if [ "${1:-}" = --tests ]; then
  shift
  packages+=(
    libgtest-dev libgmock-dev
    libclang-rt-14-dev   # sanitizer and libFuzzer runtimes
    pkgconf              # the package check builds a consumer with pkg-config
    clang-format         # the format check (Debian 12's is clang-format 14)
  )
  # The cross configurations (arm64, armv7): Debian's cross toolchains, qemu-user to run the
  # tests, and the target's copies of the libraries (multiarch, beside the host's).
  for arch in arm64 armhf; do
    packages+=(crossbuild-essential-$arch)
    for p in android-libbase-dev android-libcutils-dev android-liblog-dev libgtest-dev libgmock-dev; do
      packages+=("$p:$arch")
    done
  done
  packages+=(qemu-user)
fi
if [ $# -gt 0 ]; then
  packages=("$@")
fi
if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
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

echo "setup: installing ${missing[*]}"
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
$sudo "${apt_get[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
