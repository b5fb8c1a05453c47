#!/usr/bin/env bash
# Over a platform's binder: builds the library, the two-process demo, the cross-process
# tests, the binder behaviour tables and the cross-process benchmark against a platform
# binder build (CMake option CERULIX_BINDER_NDK_DIR), boots Debian's kernel with its binder
# driver in qemu, starts the build's servicemanager there and runs the guest steps
# (guest_steps below), then the device's test set beside a stand-in for the device's
# service, which must keep its names; reports their exit status, every behaviour table row
# and transaction bound beside the host binder's, the benchmark's figures beside their
# targets, the log lines that differ by release, and the boot and run times. Skipped, with
# the reason, where no platform binder build is given or none can be run (exit 77):
#   CERULIX_PLATFORM_BINDER=DIR   a build with lib/libbinder_ndk.so (and what it needs),
#                                 include/android/*.h and bin/servicemanager; its release
#                                 is read as "android-N" from the first line of DIR/RELEASE,
#                                 else from DIR's name (a release not told so runs as
#                                 unknown: the rows that depend on it are left out)
#   /opt/platform-binder/*/       each such build found there, when the variable is unset
#   CERULIX_PLATFORM_BINDER_OPTIONS  compile options for its headers (default: -include of
#                                 include/binder_ndk_glibc_compat.h where the build has one)
#   CERULIX_PLATFORM_AIDL=FILE    the aidl compiler for the interface code (default: the
#                                 build's bin/aidl, else Debian's; from Android 13 the NDK's
#                                 headers need their release's, which the check says)
# The project builds no part of the platform: the build is taken as given. Debian packages
# only: qemu-system-x86 and busybox-static, which this check installs itself when a build
# is given (scripts/setup.sh --platform-binder; too large for every machine), and the
# kernel package, fetched with apt-get download and unpacked, never installed. No KVM: the
# guest runs under TCG.
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
work=$repo/build/realbinder

# The steps the guest runs, in order: `step NAME COMMAND...` each ($build is the build
# tree, $release the build's release number or empty). The host's side reads their names
# from here too.
guest_steps() {
  step demo "$build/examples/demo/cerulix_demo" --duration 8 --no-trace
  step tests ctest --test-dir "$build" -L crossprocess --output-on-failure
  step tests-one-process "$build/tests/crossprocess/cerulix_crossprocess_test"
  step behaviour env CERULIX_PLATFORM_RELEASE="$release" "$build/host/cerulix_binder_behaviour_test"
  step crossprocess-bench "$build/bench/crossprocess/cerulix_crossprocess_bench" \
    --benchmark_out="$out/crossprocess-bench.json" --benchmark_out_format=json
}
# The steps whose logs hold only what the programs and the library write (the behaviour
# tables make the NDK log the refusals they provoke).
log_checked_steps=(demo tests tests-one-process)

# The guest's side: run inside the chroot of the host's / (see the init script below).
if [ "${1:-}" = --guest ]; then
  platform=$2 build=$3 out=$4 release=${5:-}
  export LD_LIBRARY_PATH=$platform/lib HOME=/run TMPDIR=/run
  cut -d' ' -f1 /proc/uptime >"$out/binder-ready-uptime"
  "$platform/bin/servicemanager" >"$out/servicemanager.log" 2>&1 &
  step() {  # name, command...: its output to $out/name.log, its status and time to $out/name.status
    local name=$1 start rc=0
    shift
    start=$(cut -d' ' -f1 /proc/uptime)
    "$@" >"$out/$name.log" 2>&1 || rc=$?
    echo "$rc $start $(cut -d' ' -f1 /proc/uptime)" >"$out/$name.status"
  }
  guest_steps

  # The device's test set as a device runs it, beside its service: a stand-in for the
  # device's service (the reference service's program, registered under the device's names)
  # is up before the test set starts, and the probe asks whether the same process still
  # holds those names and answers, before and after. After the steps above, which take the
  # names themselves.
  "$build/host/cerulix_reference_service" >"$out/device-service.log" 2>&1 &
  device_service=$!
  for ((tries = 0; tries < 600; tries++)); do  # its line says it is registered
    grep -q ' registered ' "$out/device-service.log" && break
    kill -0 "$device_service" 2>/dev/null || break
    sleep 0.1
  done
  wc -l <"$out/servicemanager.log" >"$out/device-service.servicemanager-lines"
  step device-service-before "$build/host/cerulix_reference_probe" "$device_service"
  step device-tests "$build/tests/crossprocess/cerulix_crossprocess_device_test"
  step device-service-after "$build/host/cerulix_reference_probe" "$device_service"
  kill "$device_service" 2>/dev/null || true
  exit 0
fi
mapfile -t step_names < <(step() { echo "$1"; } && build='' release='' out='' guest_steps)

# Builds that are complete: those named, or those found where a user would put them.
have() { [ -f "$1/lib/libbinder_ndk.so" ] && [ -f "$1/include/android/binder_ibinder.h" ] && [ -x "$1/bin/servicemanager" ]; }
builds=()
if [ -n "${CERULIX_PLATFORM_BINDER:-}" ]; then
  if ! have "$CERULIX_PLATFORM_BINDER"; then
    echo "realbinder: CERULIX_PLATFORM_BINDER=$CERULIX_PLATFORM_BINDER lacks lib/libbinder_ndk.so, include/android/binder_ibinder.h or bin/servicemanager" >&2
    exit 1
  fi
  builds=("$(realpath "$CERULIX_PLATFORM_BINDER")")
else
  for dir in /opt/platform-binder/*/; do
    if have "$dir"; then builds+=("$(realpath "$dir")"); fi
  done
fi
if [ ${#builds[@]} -eq 0 ]; then
  cat <<'EOF'
realbinder: no platform binder build given. The project contains none and builds none: a
platform build of libbinder_ndk.so (with the libraries it needs), its NDK headers and its
servicemanager, for this host's C library, comes from outside. Name it with
CERULIX_PLATFORM_BINDER=DIR or put it in /opt/platform-binder/NAME/ (lib/, include/, bin/).
EOF
  echo "skipped: no platform binder build (CERULIX_PLATFORM_BINDER unset, none in /opt/platform-binder/)"
  exit 77
fi

# The one check that installs packages: the VM, only now that a build is given.
scripts/setup.sh --platform-binder
jobs=${CERULIX_JOBS:-$(nproc)}
mkdir -p "$work"

# The kernel: Debian's, unpacked; its uncompressed image boots through the PVH entry point.
kernel_pkg=$(apt-cache depends linux-image-amd64 | sed -n 's/^ *Depends: \(linux-image-6[^ ]*-amd64\)$/\1-unsigned/p' | head -n 1)
kroot=$work/kernel/$kernel_pkg
if [ ! -f "$kroot/vmlinux" ]; then
  rm -rf "$kroot" && mkdir -p "$kroot"
  (cd "$kroot" && apt-get download "$kernel_pkg" >/dev/null 2>&1 && dpkg-deb -x ./*.deb . && rm -f ./*.deb)
  python3 - "$kroot"/boot/vmlinuz-* "$kroot/vmlinux" <<'PY'
import lzma, sys
image = open(sys.argv[1], "rb").read()
start = image.find(b"\xfd7zXZ\x00")
if start < 0:
    sys.exit("realbinder: the kernel image holds no xz stream")
open(sys.argv[2], "wb").write(lzma.LZMADecompressor(lzma.FORMAT_XZ).decompress(image[start:]))
PY
fi
kver=$(ls "$kroot/lib/modules")
mods=$kroot/lib/modules/$kver/kernel
# In the order of their dependencies (the package has no modules.dep): the 9p share, then
# the binder driver.
modules=(drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev
  drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci net/9p/9pnet net/9p/9pnet_virtio
  fs/netfs/netfs fs/fscache/fscache fs/9p/9p drivers/android/binder_linux)

# The initramfs: busybox, the modules, and an init that mounts the host's / read-only over
# 9p, the check's folder writable at its own path, and runs this script's guest side in a chroot.
initrd=$work/initrd
rm -rf "$initrd" && mkdir -p "$initrd"/{bin,modules,proc,sys,dev,mnt}
cp /bin/busybox "$initrd/bin/busybox"
for m in "${modules[@]}"; do cp "$mods/$m.ko" "$initrd/modules/"; done
cat >"$initrd/init" <<EOF
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t devtmpfs dev /dev
for m in $(for m in "${modules[@]}"; do printf '%s ' "${m##*/}"; done); do
  case \$m in
    binder_linux) insmod /modules/\$m.ko devices=binder,hwbinder,vndbinder ;;
    *) insmod /modules/\$m.ko ;;
  esac
done
chmod 0666 /dev/binder /dev/hwbinder /dev/vndbinder
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose root /mnt
mount -t 9p -o trans=virtio,version=9p2000.L,rw out /mnt\$(cat /proc/cmdline | sed -n 's/.*realbinder.share=\([^ ]*\).*/\1/p')
mount -t proc proc /mnt/proc
mount -t devtmpfs dev /mnt/dev
# The guest writes on a tmpfs at /run; /tmp stays the host's, where the tree may be.
mount -t tmpfs run /mnt/run
args=\$(sed -n 's/.*realbinder.args=\([^ ]*\).*/\1/p' /proc/cmdline | tr ',' ' ')
chroot /mnt /bin/bash $repo/scripts/checks/realbinder.sh --guest \$args
poweroff -f
EOF
chmod +x "$initrd/init"
(cd "$initrd" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz"

# What a release logs beyond the library's own lines, and is no failure: Android 10's
# AServiceManager_checkService logs an ERROR for every missing service (it takes a
# reference on the null binder it returns), under the program's name. A build of unknown
# release may log what any of them does.
declare -A release_lines=(
  [10]='^[^ ]+ E [0-9]{2}-[0-9]{2} [0-9:.]+ +[0-9]+ +[0-9]+ ibinder\.cpp:[0-9]+\] AIBinder_incStrong: on null binder$'
)
any_release_lines=$(IFS='|' && echo "${release_lines[*]}")
# The library's own ERROR lines of a service outage, which the demo and the death test make.
library_lines='^VxScheduling_Client E .*(IVxScheduling service not found|binder call failed|Failed to register|registerConfigListener)'

# The behaviour tables over the host binder, to set beside each build's.
host_build=$work/host
host_rows=$work/host-behaviour.log
echo "realbinder: the behaviour tables over the host binder (build tree: $host_build)"
if ! { cmake -S . -B "$host_build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCERULIX_BUILD_BENCH=OFF -DCERULIX_BUILD_EXAMPLES=OFF &&
       cmake --build "$host_build" -j "$jobs" --target cerulix_binder_behaviour_test; } >"$work/host-build.log" 2>&1; then
  echo "realbinder: the host binder's build failed (log: $work/host-build.log)"
  tail -n 20 "$work/host-build.log"
  exit 1
fi
"$host_build/host/cerulix_binder_behaviour_test" >"$host_rows" 2>&1 || true

# Each row's outcome over the host binder beside the same row's over a build, the bounds
# found over both, then a line of counts. Fails when a row failed over either, ran over
# neither, or the build's run printed no rows.
compare_rows() {  # host log, build log, build's label
  python3 - "$@" <<'PY'
import sys


def rows(path, kind):
    found = {}
    try:
        lines = open(path, errors="replace").read().splitlines()
    except OSError:
        return found
    for line in lines:
        parts = [p.strip() for p in line.split(" | ")]
        if parts[0] == kind and len(parts) >= 3:
            found.setdefault(" | ".join(parts[1:-1]), parts[-1])
    return found


host_path, build_path, label = sys.argv[1:4]
host, build = rows(host_path, "row"), rows(build_path, "row")
bad = not build
counts = dict.fromkeys(("held", "failed", "release", "host", "missing"), 0)
def short(outcome):
    return "host binder only" if "host binder only" in outcome else outcome.split(":")[0]


print(f"  {'host binder':<28} {label:<28} row")
for key in list(host) + [k for k in build if k not in host]:
    h, b = host.get(key, "missing"), build.get(key, "missing")
    print(f"  {short(h):<28} {short(b):<28} {key}")
    if "FAILED" in h or "FAILED" in b:
        counts["failed"] += 1
        bad = True
    elif b.startswith("held"):
        counts["held"] += 1
    elif "host binder only" in b:
        counts["host"] += 1
    elif b.startswith("left out"):
        counts["release"] += 1
        print(f"  {'':<57}  ({b})")
    else:
        counts["missing"] += 1
        bad = True
host_bounds = rows(host_path, "bound")
for name, records in rows(build_path, "bound").items():
    print(f"  the largest {name}: {records} records over {label}, "
          f"{host_bounds.get(name, '?')} over the host binder")
print(f"  rows: {counts['held'] + counts['failed']} ran over {label}, {counts['held']} held, "
      f"{counts['failed']} failed, {counts['release']} left out for the release, "
      f"{counts['host']} host binder only, {counts['missing']} missing")
sys.exit(1 if bad else 0)
PY
}

status=0
ran=0
summary=()
for platform in "${builds[@]}"; do
  name=$(basename "$platform")
  # "android-N" in the first line of RELEASE, else in the folder's name: nothing else tells.
  told=$(head -n 1 "$platform/RELEASE" 2>/dev/null || true)
  api=$(grep -oE 'android-[0-9]+' <<<"$told $name" | head -n 1 | tr -dc 0-9 || true)
  if [ -n "$api" ]; then
    release=android-$api
    expected_by_release=${release_lines[$api]:-'^$'}
  else
    release=$name
    expected_by_release=$any_release_lines
    echo "realbinder: $name ($platform): its release cannot be told (no \"android-N\" in $platform/RELEASE nor in the folder's name): run as of unknown release, the rows that depend on the release left out"
  fi

  # The interface code is generated by the build's release's aidl where one is given.
  aidl=${CERULIX_PLATFORM_AIDL:-} aidl_from=CERULIX_PLATFORM_AIDL
  if [ -z "$aidl" ] && [ -x "$platform/bin/aidl" ]; then aidl=$platform/bin/aidl aidl_from="the build's own"; fi
  if [ -z "$aidl" ]; then aidl=$(command -v aidl || true) aidl_from="Debian's"; fi
  # From Android 13 the NDK's SharedRefBase keeps its operator new private, and Debian's
  # aidl writes `new BpX(binder)`.
  if [ "$aidl_from" = "Debian's" ] && grep -q 'operator new' "$platform/include/android/binder_interface_utils.h"; then
    summary+=("$release: not run: its NDK headers (SharedRefBase's operator new is private, Android 13 on) need its release's aidl compiler and only Debian's is at hand: put it at $platform/bin/aidl or name it with CERULIX_PLATFORM_AIDL")
    echo "realbinder: ${summary[-1]}"
    continue
  fi
  ran=$((ran + 1))
  # The guest writes into this folder only: the build tree (ctest's records) and the logs.
  share=$work/$name
  build=$share/build
  out=$share/logs
  rm -rf "$out" && mkdir -p "$out"
  options=${CERULIX_PLATFORM_BINDER_OPTIONS-}
  if [ -z "$options" ] && [ -f "$platform/include/binder_ndk_glibc_compat.h" ]; then
    options="-include;binder_ndk_glibc_compat.h"
  fi
  echo "realbinder: $release ($platform): building against it, the interface code by $aidl_from aidl ($aidl)"
  if ! cmake -S . -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCERULIX_BINDER_NDK_DIR="$platform" \
      "-DCERULIX_BINDER_NDK_OPTIONS=$options" -DAIDL_EXECUTABLE="$aidl" >"$out/configure.log" 2>&1 ||
     ! cmake --build "$build" -j "$jobs" >"$out/build.log" 2>&1; then
    echo "realbinder: $release: the build failed (logs in $out/)"
    tail -n 20 "$out/build.log" 2>/dev/null || tail -n 20 "$out/configure.log"
    status=1
    summary+=("$release: FAILED: the build against it failed (logs in $out/)")
    continue
  fi

  echo "realbinder: $release: booting $kernel_pkg under qemu (TCG), the binder driver as a module"
  start=$SECONDS
  qemu-system-x86_64 -machine q35 -accel tcg,thread=multi -cpu max -smp 4 -m 2048 \
    -nic none -display none -no-reboot -serial file:"$out/console.log" -monitor none \
    -kernel "$kroot/vmlinux" -initrd "$work/initrd.gz" \
    -append "console=ttyS0 quiet panic=-1 lsm=selinux cryptomgr.notests rdinit=/init realbinder.share=$share realbinder.args=$platform,$build,$out,$api" \
    -fsdev local,id=root,path=/,security_model=none,readonly=on -device virtio-9p-pci,fsdev=root,mount_tag=root \
    -fsdev local,id=out,path="$share",security_model=none -device virtio-9p-pci,fsdev=out,mount_tag=out \
    >"$out/qemu.log" 2>&1 </dev/null || true
  wall=$((SECONDS - start))

  problems=()
  ready=$(cat "$out/binder-ready-uptime" 2>/dev/null || echo "")
  [ -n "$ready" ] || problems+=("the guest never reached /dev/binder (console: $out/console.log)")
  figures=()
  for stepname in "${step_names[@]}"; do
    if [ ! -f "$out/$stepname.status" ]; then
      problems+=("$stepname did not run")
      continue
    fi
    read -r rc from to <"$out/$stepname.status"
    figures+=("$stepname $(awk -v a="$from" -v b="$to" 'BEGIN { printf "%.1f s", b - a }')")
    [ "$rc" = 0 ] || problems+=("$stepname exited with $rc (log: $out/$stepname.log)")
  done
  if [ -f "$out/demo.log" ]; then
    grep -q '^  seen  *the library reconnected after every restart' "$out/demo.log" ||
      problems+=("the demo did not show its expected behaviour")
  fi
  # Every ERROR or FATAL line is the library's own, or one the release is known to add.
  checked_logs=()
  for stepname in "${log_checked_steps[@]}"; do checked_logs+=("$out/$stepname.log"); done
  by_release=$(cat "${checked_logs[@]}" 2>/dev/null | grep -cE "$expected_by_release" || true)
  unexpected=$(cat "${checked_logs[@]}" 2>/dev/null |
    grep -E '^[^ ]+ [EF] [0-9]{2}-[0-9]{2} ' | grep -vE "$library_lines" | grep -vE "$expected_by_release" || true)
  if [ -n "$unexpected" ]; then
    problems+=("$(wc -l <<<"$unexpected") ERROR lines neither the library's nor known for this release")
    echo "$unexpected" | sort | uniq -c | sort -rn | head -n 10
  fi
  # The device's test set beside the stand-in for the device's service: every step passed,
  # and servicemanager replaced no registration meanwhile (Android 10 logs each it replaces;
  # later releases log none, and the probe is what shows it there).
  device_problems=()
  for stepname in device-service-before device-tests device-service-after; do
    if [ ! -f "$out/$stepname.status" ]; then
      device_problems+=("$stepname did not run")
      continue
    fi
    read -r rc from to <"$out/$stepname.status"
    [ "$stepname" != device-tests ] || figures+=("$stepname $(awk -v a="$from" -v b="$to" 'BEGIN { printf "%.1f s", b - a }')")
    [ "$rc" = 0 ] || device_problems+=("$stepname exited with $rc (log: $out/$stepname.log)")
  done
  if [ -f "$out/device-service.servicemanager-lines" ]; then
    overrides=$(tail -n +"$(($(cat "$out/device-service.servicemanager-lines") + 1))" "$out/servicemanager.log" |
      grep -c 'ALREADY REGISTERED' || true)
    [ "$overrides" = 0 ] || device_problems+=("servicemanager replaced $overrides registrations while the stand-in held the device's names")
  fi
  cat "$out"/device-service-{before,after}.log 2>/dev/null || true
  if [ ${#device_problems[@]} -eq 0 ]; then
    echo "realbinder: $release: the device's test set passed beside a stand-in for the device's service, which held its names and answered before and after"
  fi
  problems+=("${device_problems[@]}")

  roundtrip=$(sed -n 's/^  answered by the service  *[0-9]*  *\([0-9.]*\) .*/\1/p' "$out/demo.log" 2>/dev/null | head -n 1)

  echo "realbinder: $release: qemu ran ${wall}s; /dev/binder ready ${ready:-?} s after the kernel started; ${figures[*]}"
  echo "realbinder: $release: acquire answered by the service (one binder round trip and the library): p50 ${roundtrip:-?} us; $by_release log lines that this release adds (matched as such)"
  sed -n '/^Expected behaviour$/,$p' "$out/demo.log" 2>/dev/null || true
  grep -E '^\[  (PASSED|FAILED) |tests passed|tests failed' "$out"/tests*.log 2>/dev/null || true
  echo "realbinder: $release: the behaviour tables and the transaction bounds, beside the host binder's:"
  compare_rows "$host_rows" "$out/behaviour.log" "$release" | tee "$out/behaviour-rows.txt" ||
    problems+=("a behaviour row failed or is missing (rows: $out/behaviour-rows.txt)")
  # The session figures over the kernel's driver beside their targets (and the host binder's
  # of the latest scripts/bench.sh run); a target that does not hold fails nothing.
  bench_args=(--platform "$out/crossprocess-bench.json")
  if [ -f build/release/crossprocess-bench-results.json ]; then
    bench_args+=(--host build/release/crossprocess-bench-results.json)
  fi
  read -r bench_rc _ <"$out/crossprocess-bench.status" 2>/dev/null || bench_rc=missing
  if [ "$bench_rc" != 0 ]; then
    problems+=("the cross-process benchmark exited with $bench_rc (log: $out/crossprocess-bench.log)")
  elif ! python3 bench/crossprocess_report.py "${bench_args[@]}"; then
    problems+=("the cross-process benchmark's figures are incomplete ($out/crossprocess-bench.json)")
  fi
  if [ ${#problems[@]} -eq 0 ]; then
    summary+=("$release: demo, cross-process tests, behaviour tables and bounds pass over the kernel's driver (boot ${ready}s, ${figures[*]})")
  else
    status=1
    summary+=("$release: FAILED: ${problems[*]}")
  fi
done
printf 'realbinder: %s\n' "${summary[@]}"
if [ $ran -eq 0 ]; then
  echo "skipped: no platform binder build could be run (each one's reason above)"
  exit 77
fi
exit $status
