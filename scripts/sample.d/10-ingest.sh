#!/usr/bin/env bash
# The ingest stage of the main job: makes the bundled sample image (a
# procedurally generated 4096 x 2048 RGB landscape, the same pixels on every
# machine) in out/sample/, and ingests it with tilefeed into a fresh store
# in out/data/, and its elevation model into out/heightdata/. The sample
# covers the middle band of the world square, (0, 0.25) to (1, 0.75), so
# that its pixels are square: 4096 per world unit
# both ways, 16 tiles across at the finest level. tilefeed's per-tile console
# output goes to out/tilefeed.log. Optional argument: the build directory
# (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-build}
if [ ! -d "$build" ]; then
  echo "10-ingest: no build directory $build; build the project first (scripts/build.sh build)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
imagegen=$build/tools/imagegen/imagegen
tilefeed=$build/tilefeed/tilefeed
for program in "$imagegen" "$tilefeed"; do
  if [ ! -x "$program" ]; then
    echo "10-ingest: $program is missing; build the project first (scripts/build.sh build)" >&2
    exit 1
  fi
done

mkdir -p out/sample
echo "10-ingest: generating out/sample/sample.png (4096 x 2048)"
"$imagegen" png-rgb 4096 2048 out/sample/sample.png

# A fresh store every time: tilefeed adds to whatever data/ holds.
rm -rf out/data
echo "10-ingest: tilefeed sample/sample.png 0 0.25 1 0.5 (in out/, log in out/tilefeed.log)"
if ! (cd out && "$tilefeed" sample/sample.png 0 0.25 1 0.5 >tilefeed.log 2>&1); then
  echo "10-ingest: tilefeed failed; the end of out/tilefeed.log:" >&2
  tail -n 20 out/tilefeed.log >&2
  exit 1
fi
blocks=$(find out/data -maxdepth 1 -type f ! -name index.dat | wc -l)
echo "10-ingest: tile store in $(pwd)/out/data ($blocks tiles)"

# The matching elevation model: the sample's green channel (its landscape
# shading) at a quarter of the resolution, 0..255 spread over 0..6000 m, as
# a GeoTIFF over the same longitudes and latitudes (-180..180, 45..-45), so
# that the published globe shows relief where the sample has land.
echo "10-ingest: deriving out/sample/dem.tif (1024 x 512, metres) and ingesting it into out/heightdata/"
gdal_translate -q -b 2 -ot UInt16 -scale 0 255 0 6000 -outsize 1024 512 -r average \
  -a_srs EPSG:4326 -a_ullr -180 45 180 -45 out/sample/sample.png out/sample/dem.tif
rm -rf out/heightdata
if ! (cd out && "$tilefeed" -q --height sample/dem.tif >tilefeed-height.log 2>&1); then
  echo "10-ingest: tilefeed --height failed; the end of out/tilefeed-height.log:" >&2
  tail -n 20 out/tilefeed-height.log >&2
  exit 1
fi
heights=$(find out/heightdata -maxdepth 1 -type f ! -name index.dat | wc -l)
echo "10-ingest: height-field store in $(pwd)/out/heightdata ($heights tiles)"
