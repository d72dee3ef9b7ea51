#!/usr/bin/env bash
# Ingest of a tiled 8192 x 8192 longitude/latitude GeoTIFF (256-pixel tiles,
# RGB, uncompressed) by `tilefeed -q -g` (GDAL reader, placed by its
# georeferencing) side by side with `vips dzsave` of the same file (256-pixel
# JPEG tiles at quality 100, Google layout, no overlap). The two run
# alternately RUNS times (default 5); the medians and their ratio are
# printed, since the machine is shared and absolute times do not carry.
#
# Then, with the same alternation and medians:
# - every core against one: `tilefeed -q -g` of the 16 scenes of
#   bench/mosaic.sh (4096 x 4096 GeoTIFFs, 268 Mpx; generated here when
#   missing) with every core and with --threads 1;
# - against gdal2tiles: `tilefeed -q -g` and `tilepublish` of a 4096 x 4096
#   GeoTIFF of the world against `gdal2tiles.py --processes=N -p geodetic`
#   of it (N: every core; PNG tiles, no viewers).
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

# The 16 scenes of bench/mosaic.sh.
scenes_dir=${BENCH_MOSAIC_DIR:-$root/out/bench-mosaic}/scenes
mkdir -p "$scenes_dir"
sed -n '/<<.PY.$/,/^PY$/p' "$root/bench/mosaic.sh" | sed '1d;$d' >"$work/scenes.py"
/usr/bin/python3 "$work/scenes.py" "$scenes_dir" 4096
scenes=("$scenes_dir"/scene*-4096.tif)
all=() one=()
for i in $(seq "$runs"); do
  rm -rf "$work/run" && mkdir -p "$work/run"
  all+=("$(cd "$work/run" && seconds "$tilefeed" -q -g --store s "${scenes[@]}")")
  rm -rf "$work/run" && mkdir -p "$work/run"
  one+=("$(cd "$work/run" && seconds "$tilefeed" -q --threads 1 -g --store s "${scenes[@]}")")
  echo "run $i: 16 scenes, tilefeed -g every core ${all[-1]} s, --threads 1 ${one[-1]} s"
done
ma=$(median "${all[@]}") mo=$(median "${one[@]}")
echo "median: 16 scenes, every core $ma s, --threads 1 $mo s, speed-up $(echo "scale=2; $mo / $ma" | bc)"

gdal2tiles=$(command -v gdal2tiles.py || command -v gdal2tiles || true)
if [ -z "$gdal2tiles" ]; then
  echo "gdal2tiles not installed (Debian: python3-gdal); skipped"
  exit 0
fi
# A 4096 x 4096 GeoTIFF over the whole world (gdal2tiles -p geodetic fails
# on the small scenes: "Illegal values for buffer size" at their top zoom).
scene=$work/world-4096.tif
if [ ! -f "$scene" ]; then
  "$imagegen" png-rgb 4096 4096 "$work/world-4096.png" >/dev/null
  gdal_translate -q -co TILED=YES -a_srs EPSG:4326 -a_ullr -180 90 180 -90 "$work/world-4096.png" "$scene"
  rm "$work/world-4096.png"
fi
ours=() theirs=()
for i in $(seq "$runs"); do
  rm -rf "$work/run" && mkdir -p "$work/run/www/texture" "$work/run/www/heightfield" "$work/run/hf"
  ours+=("$(cd "$work/run" && seconds sh -c "'$tilefeed' -q -g --store s '$scene' && \
    '$build/tilepublish/tilepublish' / www/ s hf")")
  rm -rf "$work/run" && mkdir -p "$work/run"
  theirs+=("$(seconds "$gdal2tiles" -q --processes="$(nproc)" -p geodetic -w none "$scene" "$work/run/g2t")")
  echo "run $i: $(basename "$scene"), tilefeed -g + tilepublish ${ours[-1]} s, gdal2tiles ${theirs[-1]} s"
done
mu=$(median "${ours[@]}") mt=$(median "${theirs[@]}")
echo "median: tilefeed -g + tilepublish $mu s, gdal2tiles --processes=$(nproc) -p geodetic $mt s, ratio $(echo "scale=3; $mu / $mt" | bc)"
