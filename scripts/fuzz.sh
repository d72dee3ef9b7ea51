#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer + UndefinedBehavior-
# Sanitizer, in build-fuzz/), makes their seed corpora with the project's own
# generators and runs every harness for the given time, all at once:
#
#   scripts/fuzz.sh [SECONDS] [HARNESS...]     (default 60 s, every harness)
#
# Corpora grow in build-fuzz/corpus/<harness>/ and are kept between runs;
# a crash, leak or sanitizer report leaves its input in
# build-fuzz/artifacts/<harness>/ and makes the script fail. Each harness's
# log is build-fuzz/logs/<harness>.log; the last lines of each are printed
# (executions, coverage, and which internal checks the inputs reached).
#
# The harnesses, their seed directories and memory limits are those that
# fuzz/CMakeLists.txt declares; configuring writes them to
# build-fuzz/fuzz/harnesses.txt, which this script reads.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true

build=build-fuzz
if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMAPTREE_FUZZ=ON -DMAPTREE_BENCH=OFF -DMAPTREE_TESTS=OFF >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" --target fuzzers imagegen -j"$(nproc)" >"$build.build.log" 2>&1 ||
  { tail -n 40 "$build.build.log"; exit 1; }

# One line per harness: name, seed directory below $seeds or "-", memory options.
all=()
declare -A seeds_of memory_of
while read -r name seed memory; do
  [ -n "$name" ] || continue
  all+=("$name")
  seeds_of[$name]=$seed
  memory_of[$name]=$memory
done <"$build/fuzz/harnesses.txt"
if [ $# -gt 0 ]; then harnesses=("$@"); else harnesses=("${all[@]}"); fi
for h in "${harnesses[@]}"; do
  if [ -z "${seeds_of[$h]+set}" ]; then
    echo "fuzz: no harness $h (harnesses: ${all[*]})" >&2
    exit 1
  fi
done

# Seeds: codec streams and small stores from seedgen, image files of every
# kind tilefeed meets from imagegen. Small images keep the inputs short.
seeds=$build/seeds
rm -rf "$seeds"
mkdir -p "$seeds"
"$build/fuzz/seedgen" "$seeds"
imagegen=$build/tools/imagegen/imagegen
mkdir -p "$seeds/pngsource" "$seeds/tiffsource"
for kind in png-rgb png-rgba png-rgb16 png-rgba16 png-trns png-interlaced png-grey png-grey-alpha png-palette; do
  "$imagegen" "$kind" 23 17 "$seeds/pngsource/$kind.png" >/dev/null
done
"$imagegen" png-rgb 40 300 "$seeds/pngsource/bands.png" >/dev/null
cp "$seeds"/pngsource/*.png "$seeds/png/"
i=0
for rows in 1 3 7 whole max; do
  "$imagegen" tiff 21 19 "$rows" "$seeds/tiffsource/strips-$rows.tif" >/dev/null
  i=$((i + 1))
done
"$imagegen" tiff-rgba 21 19 5 "$seeds/tiffsource/rgba.tif" >/dev/null
"$imagegen" tiff 8 300 100 "$seeds/tiffsource/bands.tif" >/dev/null
"$imagegen" tiff-tiled 32 32 16 "$seeds/tiffsource/tiled.tif" >/dev/null

seed_dir() {
  if [ "${seeds_of[$1]}" != - ]; then echo "$seeds/${seeds_of[$1]}"; fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The harnesses keep their scratch files in memory where it is available.
if [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi

pids=()
for h in "${harnesses[@]}"; do
  mkdir -p "$build/corpus/$h" "$build/artifacts/$h" "$build/logs"
  # shellcheck disable=SC2046,SC2086  # (options and the optional seed directory split on purpose)
  "$build/fuzz/$h" -max_total_time="$seconds" -max_len=65536 -timeout=25 ${memory_of[$h]} \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$h/" \
    "$build/corpus/$h" $(seed_dir "$h") >"$build/logs/$h.log" 2>&1 &
  pids+=($!)
done

failed=0
for idx in "${!harnesses[@]}"; do
  h=${harnesses[$idx]}
  if wait "${pids[$idx]}"; then
    result=ok
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  last=$(grep -E '^#[0-9]+' "$build/logs/$h.log" | tail -n 1 || true)
  runs=$(grep -E '^stat::number_of_executed_units' "$build/logs/$h.log" | awk '{print $2}' || true)
  echo "fuzz $h ($seconds s): $result; executions ${runs:-?}; last status: ${last:-none}"
  grep '^fuzz: ' "$build/logs/$h.log" | sed 's/^/    /' || true
  if [ "$result" = FAILED ]; then
    grep -E 'ERROR:|runtime error|SUMMARY|not allowed|Test unit written' "$build/logs/$h.log" | head -n 8 | sed 's/^/    /'
  fi
done
[ "$failed" -eq 0 ]
