#!/usr/bin/env bash
# The interface is frozen at version 1: its sources must still match the snapshot in
# interface/aidl_api/<name>/1, and the snapshot its .hash, as the device build requires.
set -euo pipefail
cd "$(dirname "$0")/../../interface"
name=vendor.zamvor.hardware.cerulix.scheduling
frozen=aidl_api/$name/1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
aidl --dumpapi --structured --out="$work" -I . vendor/zamvor/hardware/cerulix/scheduling/*.aidl

status=0
for dumped in $(cd "$work" && find . -name '*.aidl' | sort); do
  if [ ! -f "$frozen/$dumped" ]; then
    echo "aidl_api: $dumped is not in version 1" >&2
    status=1
  elif ! diff -u <(sed '/^package /,$!d' "$frozen/$dumped") "$work/$dumped" >&2; then
    echo "aidl_api: $dumped differs from version 1" >&2
    status=1
  fi
done
for kept in $(cd "$frozen" && find . -name '*.aidl' | sort); do
  [ -f "$work/$kept" ] || { echo "aidl_api: $kept of version 1 has no source" >&2; status=1; }
done

hash=$( (cd "$frozen" && find ./ -name "*.aidl" -print0 | LC_ALL=C sort -z | xargs -0 sha1sum && echo latest-version) | sha1sum | cut -d " " -f 1)
if [ "$hash" != "$(cat "$frozen/.hash")" ]; then
  echo "aidl_api: $frozen/.hash does not match the snapshot" >&2
  status=1
fi

if [ $status -ne 0 ]; then
  echo "aidl_api: version 1 is frozen; an interface change is version 2" >&2
  exit 1
fi
echo "aidl_api: sources match frozen version 1"
