#!/usr/bin/env bash
# Peak memory and wall time of tilefeed on wide images, which the PNG and
# strip-TIFF readers insert in column stripes of 32768 columns:
#
#   bash bench/wideIngest.sh [BUILD_DIR] [WIDTH] [RUNS]
#        (defaults: build, 200000, 3 runs)
#
# A generated landscape of WIDTH x 512 pixels as PNG, as strip TIFF (16 rows
# per strip, uncompressed) and as interlaced PNG, and one of 32768 x 512 (the
# widest image read in one pass) as PNG and strip TIFF, each ingested with
# `tilefeed image x y w h` (every core) into a fresh store at square pixels
# over 0.8 of the world's width. The table gives the median wall time and
# peak resident memory of RUNS runs taken in turn: the wide PNG and TIFF
# should need about the memory of the 32768-pixel ones (the interlaced PNG
# holds its whole decoded image besides), and take about as many times as
# long to read as they have stripes.
#
# Work files go to $BENCH_DIR (default out/bench-wide; about 0.4 GB at
# 200000 columns).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
width=${2:-200000}
runs=${3:-3}
imagegen=$build/tools/imagegen/imagegen
tilefeed=$build/tilefeed/tilefeed
work=${BENCH_DIR:-$root/out/bench-wide}
for program in "$imagegen" "$tilefeed" /usr/bin/time; do
  [ -x "$program" ] || { echo "wide ingest bench: $program is missing" >&2; exit 1; }
done
mkdir -p "$work"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# The images: name, generator arguments.
images=(
  "wide.png:png-rgb $width 512"
  "wide.tif:tiff $width 512 16"
  "wide-interlaced.png:png-interlaced $width 512"
  "one-pass.png:png-rgb 32768 512"
  "one-pass.tif:tiff 32768 512 16"
)
for entry in "${images[@]}"; do
  name=${entry%%:*}
  # shellcheck disable=SC2086  # the generator's arguments are words
  [ -f "$work/$name" ] || "$imagegen" ${entry#*:} "$work/$name" >/dev/null
done

declare -A times memory
for ((round = 0; round < runs; ++round)); do
  for entry in "${images[@]}"; do
    name=${entry%%:*}
    columns=$(echo "${entry#*:}" | awk '{ print $2 }')
    # Square pixels: 0.8 of the world across, 0.8 x 512 / columns down.
    h=$(awk -v c="$columns" 'BEGIN { printf "%.9f", 0.8 * 512 / c }')
    rm -rf "$work/out"
    mkdir -p "$work/out"
    (cd "$work/out" && /usr/bin/time -f "%e %M" -o "$work/time.txt" "$tilefeed" "../$name" 0.05 0.4 0.8 "$h" \
      >"$work/run.log" 2>&1) || {
      echo "wide ingest bench: tilefeed failed on $name (log: $work/run.log)" >&2
      exit 1
    }
    read -r t m <"$work/time.txt"
    times[$name]+="$t "
    memory[$name]+="$((m / 1000)) "
  done
done
printf "%-22s %10s %12s\n" image "wall s" "peak MB"
for entry in "${images[@]}"; do
  name=${entry%%:*}
  printf "%-22s %10s %12s\n" "$name" "$(echo "${times[$name]}" | tr ' ' '\n' | grep . | median)" \
    "$(echo "${memory[$name]}" | tr ' ' '\n' | grep . | median)"
done
rm -rf "$work/out"
