#!/usr/bin/env bash
# Publishing speed: ingests an 8192 x 8192 generated image with tilefeed, then
# times tilepublish over that store (with an empty height-field store) and
# runs publishBench over the same tiles, so the wall time of the whole export
# stands next to the time of its quality-80 JPEG decode + encode alone.
#   bench/publish.sh [BUILD_DIR]   (default build/; needs a non-sanitizer build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for p in tools/imagegen/imagegen tilefeed/tilefeed tilepublish/tilepublish bench/publishBench; do
  [ -x "$build/$p" ] || { echo "publish.sh: $build/$p is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/maptree-publish-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

"$build/tools/imagegen/imagegen" png-rgb 8192 8192 earth.png >/dev/null
start=$(date +%s.%N)
"$build/tilefeed/tilefeed" earth.png 0 0 1 1 >ingest.log
ingest=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
tiles=$(find data -maxdepth 1 -regex '.*/[0-9]+' | wc -l)
echo "ingest of 8192 x 8192: ${ingest} s, ${tiles} tiles in the store"

mkdir -p hf
# A publish into an empty destination with one thread and with every core,
# in turn, five rounds; the medians count.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
one=""
all=""
for run in 1 2 3 4 5; do
  for threads in 1 0; do
    rm -rf www
    mkdir -p www/texture www/heightfield
    sync
    start=$(date +%s.%N)
    "$build/tilepublish/tilepublish" --threads "$threads" / www/ data/ hf/ >"publish-$threads.log"
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
    if [ "$threads" = 1 ]; then one="$one $took"; else all="$all $took"; fi
  done
done
cmp -s publish-1.log publish-0.log || echo "tilepublish: output differs between 1 thread and every core" >&2
documents=$(find www/texture -name '*.mxml' | wc -l)
m1=$(printf '%s\n' $one | median)
mall=$(printf '%s\n' $all | median)
echo "tilepublish, median of 5, ${documents} texture documents: 1 thread ${m1} s, $(nproc) threads ${mall} s" \
  "(speed-up $(awk -v a="$m1" -v b="$mall" 'BEGIN { printf "%.1f", a / b }'))"
start=$(date +%s.%N)
"$build/tilepublish/tilepublish" / www/ data/ hf/ >publish.log
took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
echo "tilepublish over the previous run's files: ${took} s"

echo "quality-80 decode + encode alone, same tiles:"
"$build/bench/publishBench" --store="$work/data" 2>/dev/null
