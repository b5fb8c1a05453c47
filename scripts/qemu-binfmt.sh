#!/usr/bin/env bash
# Lets the kernel start the target's executables under qemu-user, for the cross
# configurations' tests that start child processes (the test main's child per test, the
# lifetime tests' proxy programs, death tests).
#   scripts/qemu-binfmt.sh register ARCH     ARCH: aarch64 or arm. Prints one line: what
#                                            it did. Exits 1 if the kernel cannot start
#                                            ARCH's executables afterwards.
#   scripts/qemu-binfmt.sh unregister ARCH   undoes what register did (nothing if it
#                                            used an entry that was there before)
# An entry of its own is named cerulix-qemu-ARCH-$CERULIX_BINFMT_OWNER (the caller's pid
# by default), so that runs at the same time keep theirs; a run that mounted binfmt_misc
# unmounts it once no entry is left.
set -uo pipefail

dir=/proc/sys/fs/binfmt_misc
action=${1:-}
arch=${2:-}
owner=${CERULIX_BINFMT_OWNER:-$PPID}
entry=cerulix-qemu-$arch-$owner
state=${TMPDIR:-/tmp}/cerulix-binfmt-$owner.mounted  # this owner mounted binfmt_misc

# The ELF header of a target executable (class, data, version, type, machine), masked
# as qemu's own binfmt configuration masks it: any OS ABI, executable or shared object.
case "$arch" in
  aarch64) magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00' ;;
  arm) magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00' ;;
  *) echo "usage: scripts/qemu-binfmt.sh register|unregister aarch64|arm" >&2; exit 2 ;;
esac
mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'

# An enabled entry whose interpreter is qemu-ARCH, if there is one.
existing_entry() {
  local e
  for e in "$dir"/*; do
    # Another run's entries go when that run ends.
    case "$(basename "$e")" in register | status | cerulix-qemu-*) continue ;; esac
    [ -f "$e" ] || continue
    if grep -qx enabled "$e" && grep -q "^interpreter .*/qemu-$arch\(-static\)\?$" "$e"; then
      basename "$e"
      return 0
    fi
  done
  return 1
}

register() {
  local qemu
  qemu=$(command -v "qemu-$arch") || { echo "binfmt: no qemu-$arch installed"; return 1; }
  if [ ! -e "$dir/register" ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "binfmt: binfmt_misc is not mounted and this is not root: could not register qemu-$arch"
      return 1
    fi
    if ! mount -t binfmt_misc binfmt_misc "$dir" 2>/dev/null; then
      echo "binfmt: could not mount binfmt_misc at $dir: could not register qemu-$arch"
      return 1
    fi
    : >"$state"
  fi
  local found
  if [ -e "$dir/$entry" ]; then
    echo "binfmt: qemu-$arch already registered by this run as $dir/$entry"
    return 0
  fi
  if found=$(existing_entry); then
    echo "binfmt: qemu-$arch already registered as $dir/$found (used as it is)"
    return 0
  fi
  if ! printf ':%s:M::%s:%s:%s:\n' "$entry" "$magic" "$mask" "$qemu" >"$dir/register" 2>/dev/null; then
    echo "binfmt: could not write to $dir/register (not root?): could not register qemu-$arch"
    return 1
  fi
  echo "binfmt: registered $dir/$entry (interpreter $qemu); removed after the run"
}

unregister() {
  [ -e "$dir/$entry" ] && echo -1 >"$dir/$entry"
  if [ -e "$state" ] && [ -z "$(find "$dir" -mindepth 1 -maxdepth 1 ! -name register ! -name status)" ]; then
    umount "$dir" 2>/dev/null && rm -f "$state"
  fi
  return 0
}

case "$action" in
  register) register ;;
  unregister) unregister ;;
  *) echo "usage: scripts/qemu-binfmt.sh register|unregister aarch64|arm" >&2; exit 2 ;;
esac
