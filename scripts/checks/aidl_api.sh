#!/usr/bin/env bash
# The interface's API dumps, checked as the device build checks them: the sources must match
# the current/ dump in interface/aidl_api/<name>/current and, while interface/Android.bp says
# `frozen: true`, the latest frozen version; every frozen version's snapshot must match its
# .hash. A self-test then checks copies of interface/ broken one way each, which must fail.
#   scripts/checks/aidl_api.sh                   check
#   scripts/checks/aidl_api.sh --update-current  rewrite current/ from the sources, as the
#                                                device build's <name>-update-api does
#   AIDL_API_DIR=DIR                             check DIR instead of interface/ (no self-test)
set -euo pipefail
self=$(realpath "$0")
cd "${AIDL_API_DIR:-$(dirname "$0")/../../interface}"
name=vendor.zamvor.hardware.cerulix.scheduling
api=aidl_api/$name

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Debian's aidl (Android 10) does not know @VintfStability: it dumps copies without it, and
# the annotation goes back into the dump where a device's aidl writes it, on the line
# before the declaration.
sources=$(find vendor -name '*.aidl' | LC_ALL=C sort)
for f in $sources; do
  mkdir -p "$work/src/$(dirname "$f")"
  sed '/^@VintfStability$/d' "$f" >"$work/src/$f"
done
(cd "$work/src" && aidl --dumpapi --structured --out="$work/raw" -I . $sources)
for f in $sources; do
  mkdir -p "$work/dump/$(dirname "$f")"
  if grep -q '^@VintfStability$' "$f"; then
    sed -E '0,/^(oneway )?(interface|parcelable|enum|union) /s//@VintfStability\n&/' "$work/raw/$f" >"$work/dump/$f"
  else
    cp "$work/raw/$f" "$work/dump/$f"
  fi
done

versions=$(find "$api" -mindepth 1 -maxdepth 1 -type d -regex '.*/[0-9]+' -printf '%f\n' | sort -n)
latest=$(echo "$versions" | tail -1)

aidl_files() { (cd "$1" && find . -name '*.aidl' | LC_ALL=C sort); }

if [ "${1:-}" = "--update-current" ]; then
  # The device's dumps open with a header that Debian's aidl does not write; keep it.
  header=/dev/null
  if [ -n "$latest" ]; then
    first=$(aidl_files "$api/$latest" | head -1)
    sed '/^package /,$d' "$api/$latest/$first" >"$work/header"
    header=$work/header
  fi
  rm -rf "$api/current"
  for f in $(aidl_files "$work/dump"); do
    mkdir -p "$(dirname "$api/current/$f")"
    cat "$header" "$work/dump/$f" >"$api/current/$f"
  done
  echo "aidl_api: wrote $api/current from the sources"
  exit 0
fi

status=0
fail() { echo "aidl_api: $*" >&2; status=1; }

# The sources' dump against the snapshot in $1, whose files may open with the device's header.
compare_with() {
  local dir=$1 label=$2
  if [ ! -d "$dir" ]; then
    fail "$dir does not exist: the device build needs the $label dump"
    return
  fi
  for f in $(aidl_files "$work/dump"); do
    if [ ! -f "$dir/$f" ]; then
      fail "$f is not in $label"
    elif ! diff -u <(sed '/^package /,$!d' "$dir/$f") "$work/dump/$f" >&2; then
      fail "$f differs from $label"
    fi
  done
  for f in $(aidl_files "$dir"); do
    [ -f "$work/dump/$f" ] || fail "$f of $label has no source"
  done
}

# As the device build computes it: the snapshot's files and the previous version's number
# ("latest-version" for version 1).
snapshot_hash() {
  local version=$1 previous=latest-version
  [ "$version" -gt 1 ] && previous=$((version - 1))
  (cd "$api/$version" && find ./ -name "*.aidl" -print0 | LC_ALL=C sort -z | xargs -0 sha1sum && echo "$previous") |
    sha1sum | cut -d " " -f 1
}

compare_with "$api/current" "current/"
for version in $versions; do
  if [ ! -f "$api/$version/.hash" ]; then
    fail "$api/$version/.hash is missing"
  elif [ "$(snapshot_hash "$version")" != "$(tail -1 "$api/$version/.hash")" ]; then
    fail "$api/$version/.hash does not match the snapshot: a frozen version must not change"
  fi
done

frozen=no
if grep -Eq '^\s*frozen: true,' Android.bp; then
  frozen=yes
  if [ -z "$latest" ]; then
    fail "Android.bp says frozen: true, but $api holds no frozen version"
  else
    compare_with "$api/$latest" "version $latest"
  fi
fi

if [ $status -ne 0 ]; then
  if [ $frozen = yes ]; then
    echo "aidl_api: version $latest is frozen; an interface change is version $((latest + 1)) (docs/demo-and-device.md)" >&2
  fi
  exit 1
fi
if [ $frozen = yes ]; then
  said="sources match current/ and frozen version $latest; hashes of version(s) $(echo $versions) match"
else
  said="sources match current/ (frozen: false: version $((${latest:-0} + 1)) is in development); hashes of version(s) $(echo $versions) match"
fi
[ -z "${AIDL_API_DIR:-}" ] || { echo "aidl_api: $said"; exit 0; }

# The self-test: a copy broken by a command (run in the copy) must fail saying what.
broken() {  # WHAT EXPECTED-MESSAGE COMMAND...
  local what=$1 want=$2 said_there
  shift 2
  rm -rf "$work/copy" && cp -r . "$work/copy"
  (cd "$work/copy" && "$@")
  if said_there=$(AIDL_API_DIR=$work/copy "$self" 2>&1); then
    echo "aidl_api: self-test FAILED: a copy with $what passed" >&2
    exit 1
  elif ! grep -q -- "$want" <<<"$said_there"; then
    echo "aidl_api: self-test FAILED: a copy with $what did not say '$want':" "$said_there" >&2
    exit 1
  fi
}
one=$api/${latest:-1}/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.aidl
current=$api/current/vendor/zamvor/hardware/cerulix/scheduling/IVxScheduling.aidl
added='s/^interface IVxScheduling {$/&\n  void addedAfterFreezing();/'
broken "a changed frozen snapshot" "does not match the snapshot" sed -i "$added" "$one"
broken "no .hash" ".hash is missing" rm "$api/${latest:-1}/.hash"
broken "current/ unlike the sources" "differs from current/" sed -i "$added" "$current"
broken "no current/" "does not exist" rm -r "$api/current"
echo "aidl_api: $said; self-test: a changed snapshot, a missing .hash, a changed or missing current/ each fail"
