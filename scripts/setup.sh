#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: installs only what is missing, and says what.
#   scripts/setup.sh              the packages of the build and the tests
#   scripts/setup.sh PACKAGE...   these packages instead (a check's own tools)
set -euo pipefail

packages=(
  clang cmake ninja-build python3
  aidl android-libbase-dev android-libcutils-dev android-liblog-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libclang-rt-14-dev   # sanitizer and libFuzzer runtimes
  pkgconf              # the package check builds a consumer with pkg-config
  clang-format         # the format check (Debian 12's is clang-format 14)
)
if [ $# -gt 0 ]; then
  packages=("$@")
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
# Other installs on the machine hold dpkg's lock for a while: wait for it instead of failing.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get "${lock[@]}" install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: done"
