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
# A first publish into an empty destination, three times (the best counts);
# then once over the files of the previous run, which truncates and
# rewrites each of them.
best=""
for run in 1 2 3; do
  rm -rf www
  mkdir -p www/texture www/heightfield
  sync
  start=$(date +%s.%N)
  "$build/tilepublish/tilepublish" / www/ data/ hf/ >publish.log
  took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
  echo "tilepublish into an empty destination, run $run: ${took} s"
  if [ -z "$best" ] || awk -v t="$took" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$took; fi
done
documents=$(find www/texture -name '*.mxml' | wc -l)
echo "tilepublish best of 3: ${best} s for ${documents} texture documents," \
  "$(awk -v n="$documents" -v t="$best" 'BEGIN { printf "%.0f", n / t }') tiles/s"
start=$(date +%s.%N)
"$build/tilepublish/tilepublish" / www/ data/ hf/ >publish.log
took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
echo "tilepublish over the previous run's files: ${took} s"

echo "quality-80 decode + encode alone, same tiles:"
"$build/bench/publishBench" --store="$work/data" 2>/dev/null
