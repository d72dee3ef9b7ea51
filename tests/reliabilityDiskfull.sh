#!/usr/bin/env bash
# Disk-full test of both programs, on size-limited tmpfs mounts (needs the
# right to mount, as root has; skipped with a message otherwise).
#
#   tests/reliabilityDiskfull.sh        (BUILD: build tree, default build/)
#
# Ingest: the store (already holding an earlier image) lies on a tmpfs too
# small for the new image. tilefeed must end with status 1 and name the
# files it could not write on standard error, and no broken internal check
# may fire. With the mount enlarged, the store must open and export
# (tilepublish status 0), and the same import again must end with status 0
# and give the tiles of an import that never ran out of space.
#
# A new store on a file system without room for its root, or without
# inodes for the block files: status 1 and the reports, then with room the
# import gives the tiles of a fresh import.
#
# Publish: the destination lies on a tmpfs too small for the published
# files. tilepublish must end with status 1 and name the files; with the
# mount enlarged, a second publish must end with status 0 and write exactly
# the files of a publish to a roomy destination.
set -uo pipefail

source "$(dirname "$0")/reliabilityTools.sh"
reliability_tools diskfull

work=$(mktemp -d "${TMPDIR:-/tmp}/maptree-diskfull-XXXXXX")
mounts=()
cleanup() {
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
[ -n "${DISKFULL_KEEP:-}" ] && trap 'for m in "${mounts[@]}"; do umount "$m"; done' EXIT

mkdir -p "$work/probe"
if ! mount -t tmpfs -o size=64k tmpfs "$work/probe" 2>/dev/null; then
  echo "diskfull: SKIPPED: this user may not mount a tmpfs here (run as root for the disk-full test)"
  exit 0
fi
umount "$work/probe"

failures=0
fail() {
  echo "diskfull: FAILED: $*"
  failures=$((failures + 1))
}

# Runs a program in directory $1, output in $work/$2.out and $work/$2.err
# (never on the file system that is to fill up); prints the exit status.
run() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && "$@" >"$work/$name.out" 2>"$work/$name.err")
  echo $?
}

no_broken_check() {
  if grep -q "Broken internal check" "$1"; then
    fail "$2: $(grep "Broken internal check" "$1" | head -n 1)"
  fi
}

A_RECT="0.3 0.2 0.5 0.5"
E_RECT="0 0 0.5 0.5"
"$imagegen" png-rgb 2048 2048 "$work/a.png" --seed 7 >/dev/null &&
  "$imagegen" png-rgb 1024 1024 "$work/e.png" --seed 3 >/dev/null ||
  { echo "diskfull: imagegen failed" >&2; exit 1; }
printf 'icon' >"$work/icon.png"

# References: the starting store, and the store after a complete import.
mkdir -p "$work/start" "$work/clean"
# shellcheck disable=SC2086
[ "$(run "$work/start" start "$tilefeed" "$work/e.png" $E_RECT)" = 0 ] || { echo "diskfull: starting store failed" >&2; exit 1; }
cp -a "$work/start/data" "$work/clean/data"
# shellcheck disable=SC2086
[ "$(run "$work/clean" feed "$tilefeed" "$work/a.png" $A_RECT)" = 0 ] || { echo "diskfull: clean import failed" >&2; exit 1; }
start_kb=$(du -sk "$work/start/data" | cut -f1)
clean_kb=$(du -sk "$work/clean/data" | cut -f1)

# ---- Ingest into a store whose file system fills up.
fs=$work/feedfs
mkdir -p "$fs"
# Room for the starting store and about a third of what the import adds.
size_kb=$((start_kb + (clean_kb - start_kb) / 3))
mount -t tmpfs -o size=${size_kb}k tmpfs "$fs" && mounts+=("$fs")
cp -a "$work/start/data" "$fs/data"
# shellcheck disable=SC2086
status=$(run "$fs" full "$tilefeed" "$work/a.png" $A_RECT)
[ "$status" = 1 ] || fail "tilefeed on a full file system ended with status $status, not 1"
grep -q "No space left on device" "$work/full.err" || fail "tilefeed did not report the full file system"
if grep "No space left on device" "$work/full.err" | grep -qv "data/"; then
  fail "tilefeed reports a full file system without naming the store's file: $(grep "No space left on device" "$work/full.err" | grep -v "data/" | head -n 1)"
fi
no_broken_check "$work/full.err" "tilefeed on a full file system"
echo "diskfull: ingest into $size_kb KiB: status $status, $(grep -c "No space left on device" "$work/full.err") reports, first: $(grep -m 1 "No space left on device" "$work/full.err")"

mount -o remount,size=$((clean_kb * 2 + 4096))k "$fs"
mkdir -p "$work/pub1/texture" "$work/pub1/heightfield" "$work/hf1"
status=$(run "$work" publish1 "$tilepublish" "http://maps.example/earth/" pub1/ "$fs/data" hf1/ "$work/icon.png")
[ "$status" = 0 ] || fail "tilepublish of the store that ran full ended with status $status: $(tail -n 2 "$work/publish1.err")"
no_broken_check "$work/publish1.err" "tilepublish of the store that ran full"
# shellcheck disable=SC2086
status=$(run "$fs" again "$tilefeed" "$work/a.png" $A_RECT)
[ "$status" = 0 ] || fail "the same import with space again ended with status $status: $(tail -n 2 "$work/again.err")"
no_broken_check "$work/again.err" "the same import with space again"
"$tiles" same "$work/clean/data" "$fs/data" >/dev/null 2>"$work/same.err" ||
  fail "the import after the full file system differs from a clean one: $(head -n 3 "$work/same.err" | tr '\n' ' ')"

# ---- A new store on a file system without room for its root, and one that
# runs out of inodes (the temporary block files cannot be created).
mkdir -p "$work/fresh"
# shellcheck disable=SC2086
[ "$(run "$work/fresh" fresh "$tilefeed" "$work/a.png" $A_RECT)" = 0 ] || { echo "diskfull: fresh import failed" >&2; exit 1; }
for limit in "size=4k" "size=16m,nr_inodes=12"; do
  fs2=$work/newfs-${limit%%,*}
  mkdir -p "$fs2"
  mount -t tmpfs -o "$limit" tmpfs "$fs2" && mounts+=("$fs2")
  if [ "$limit" = "size=4k" ]; then head -c 4096 /dev/zero >"$fs2/filler" 2>/dev/null; fi
  # shellcheck disable=SC2086
  status=$(run "$fs2" newfull "$tilefeed" "$work/a.png" $A_RECT)
  [ "$status" = 1 ] || fail "tilefeed into a new store with $limit ended with status $status, not 1"
  grep -q "No space left on device" "$work/newfull.err" || fail "tilefeed with $limit did not report the full file system"
  no_broken_check "$work/newfull.err" "tilefeed into a new store with $limit"
  rm -f "$fs2/filler"
  mount -o remount,size=$((clean_kb * 2 + 4096))k,nr_inodes=100000 "$fs2"
  # shellcheck disable=SC2086
  status=$(run "$fs2" newagain "$tilefeed" "$work/a.png" $A_RECT)
  [ "$status" = 0 ] || fail "tilefeed into that store with room again ended with status $status: $(tail -n 2 "$work/newagain.err")"
  no_broken_check "$work/newagain.err" "tilefeed into that store with room again"
  "$tiles" same "$work/fresh/data" "$fs2/data" >/dev/null 2>"$work/same.err" ||
    fail "the store that started full differs from a fresh import: $(head -n 3 "$work/same.err" | tr '\n' ' ')"
  echo "diskfull: new store with $limit: $(grep -c "No space left on device" "$work/newfull.err") reports, then status $status with room"
done

# ---- Publish into a destination that fills up.
mkdir -p "$work/roomy/texture" "$work/roomy/heightfield" "$work/hf"
status=$(run "$work" roomy "$tilepublish" "http://maps.example/earth/" roomy/ "$work/clean/data" hf/ "$work/icon.png")
[ "$status" = 0 ] || { echo "diskfull: reference publish failed with status $status" >&2; exit 1; }
pub_kb=$(du -sk "$work/roomy" | cut -f1)
dest=$work/pubfs
mkdir -p "$dest"
mount -t tmpfs -o size=$((pub_kb / 3))k tmpfs "$dest" && mounts+=("$dest")
mkdir -p "$dest/texture" "$dest/heightfield"
status=$(run "$work" pubfull "$tilepublish" "http://maps.example/earth/" "$dest/" "$work/clean/data" hf/ "$work/icon.png")
[ "$status" = 1 ] || fail "tilepublish to a full destination ended with status $status, not 1"
grep -q "No space left on device" "$work/pubfull.err" || fail "tilepublish did not report the full destination"
if grep "No space left on device" "$work/pubfull.err" | grep -qv "$dest/"; then
  fail "tilepublish reports a full destination without naming the file: $(grep "No space left on device" "$work/pubfull.err" | grep -v "$dest/" | head -n 1)"
fi
no_broken_check "$work/pubfull.err" "tilepublish to a full destination"
echo "diskfull: publish into $((pub_kb / 3)) KiB: status $status, $(grep -c "No space left on device" "$work/pubfull.err") reports, first: $(grep -m 1 "No space left on device" "$work/pubfull.err")"

mount -o remount,size=$((pub_kb * 2 + 4096))k "$dest"
status=$(run "$work" pubagain "$tilepublish" "http://maps.example/earth/" "$dest/" "$work/clean/data" hf/ "$work/icon.png")
[ "$status" = 0 ] || fail "tilepublish with space again ended with status $status: $(tail -n 2 "$work/pubagain.err")"
diff -r "$work/roomy" "$dest" >"$work/pubdiff.txt" 2>&1 ||
  fail "the publish after the full destination differs from the reference: $(head -n 3 "$work/pubdiff.txt" | tr '\n' ' ')"

if [ "$failures" -eq 0 ]; then
  echo "diskfull: both programs passed"
  exit 0
fi
echo "diskfull: $failures failures"
exit 1
