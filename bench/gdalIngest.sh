#!/usr/bin/env bash
# Ingest of a tiled 8192 x 8192 longitude/latitude GeoTIFF (256-pixel tiles,
# RGB, uncompressed) by `tilefeed -q -g` (GDAL reader, placed by its
# georeferencing) side by side with `vips dzsave` of the same file (256-pixel
# JPEG tiles at quality 100, Google layout, no overlap). The two run
# alternately RUNS times (default 5); the medians and their ratio are
# printed, since the machine is shared and absolute times do not carry.
#
#   bash bench/gdalIngest.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
runs=${2:-5}
imagegen=$build/tools/imagegen/imagegen
tilefeed=$build/tilefeed/tilefeed
work=${BENCH_DIR:-$root/out/bench-gdal}
for program in "$imagegen" "$tilefeed" "$(command -v vips)" "$(command -v gdal_translate)"; do
  [ -x "$program" ] || { echo "gdal ingest bench: $program is missing" >&2; exit 1; }
done
mkdir -p "$work"
if [ ! -f "$work/world.tif" ]; then
  "$imagegen" png-rgb 8192 8192 "$work/world.png"
  gdal_translate -q -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 \
    -a_srs EPSG:4326 -a_ullr -180 90 180 -90 "$work/world.png" "$work/world.tif"
  rm "$work/world.png"
fi
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null 2>&1; e=$(date +%s.%N); echo "$e - $s" | bc; }
feed=() dz=()
for i in $(seq "$runs"); do
  rm -rf "$work/run" && mkdir -p "$work/run"
  feed+=("$(cd "$work/run" && seconds "$tilefeed" -q -g ../world.tif)")
  rm -rf "$work/run" && mkdir -p "$work/run"
  dz+=("$(seconds vips dzsave "$work/world.tif" "$work/run/dz" --layout google --tile-size 256 --overlap 0 --suffix .jpg[Q=100])")
  echo "run $i: tilefeed ${feed[-1]} s, vips dzsave ${dz[-1]} s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
mf=$(median "${feed[@]}") md=$(median "${dz[@]}")
echo "median: tilefeed $mf s, vips dzsave $md s, ratio tilefeed/dzsave $(echo "scale=2; $mf / $md" | bc)"
