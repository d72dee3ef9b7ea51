#!/usr/bin/env bash
# The open-format exports beside the described export: ingests the 8192 x
# 8192 generated image as bench/publish.sh does (and, for the terrain
# format, a 2048 x 1024 DEM of the world with tilefeed --height: an 8192^2
# one takes tilefeed many minutes), then times tilepublish's
# described export and each --format over that store at every core, in
# turn, three rounds; medians, and each format's ratio to the described
# export.
#   bench/publishFormats.sh [BUILD_DIR]   (default build/; a non-sanitizer build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for p in tools/imagegen/imagegen tilefeed/tilefeed tilepublish/tilepublish; do
  [ -x "$build/$p" ] || { echo "publishFormats.sh: $build/$p is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/maptree-formats-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
"$build/tools/imagegen/imagegen" png-rgb 8192 8192 earth.png >/dev/null
"$build/tilefeed/tilefeed" earth.png 0 0 1 1 >/dev/null
mkdir -p hf
# The DEM: a smooth 16-bit surface over the whole world, by GDAL.
/usr/bin/python3 - <<'PY'
import numpy as np
from osgeo import gdal
w, h = 2048, 1024
d = gdal.GetDriverByName("GTiff").Create("dem.tif", w, h, 1, gdal.GDT_UInt16)
d.SetGeoTransform((-180, 360 / w, 0, 90, 0, -180 / h))
d.SetProjection("EPSG:4326")
x = np.arange(w)[None, :]
y = np.arange(h)[:, None]
d.GetRasterBand(1).WriteArray((1000 + 800 * np.sin(x / 75.0) * np.cos(y / 50.0)).astype(np.uint16))
d = None
PY
"$build/tilefeed/tilefeed" -q --height --store heights dem.tif >/dev/null
echo "stores: $(find data -maxdepth 1 -regex '.*/[0-9]+' | wc -l) texture tiles," \
  "$(find heights -maxdepth 1 -regex '.*/[0-9]+' | wc -l) height tiles of the 2048 x 1024 DEM (terrain reads those)"

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
declare -A times
kinds="described gpkg xyz mbtiles pmtiles terrain"
for run in 1 2 3; do
  for kind in $kinds; do
    rm -rf www out.gpkg out.mbtiles out.pmtiles xyz terrain
    mkdir -p www/texture www/heightfield
    sync
    start=$(date +%s.%N)
    case $kind in
      described) "$build/tilepublish/tilepublish" / www/ data/ hf/ >/dev/null ;;
      xyz) "$build/tilepublish/tilepublish" --format xyz xyz data >/dev/null ;;
      terrain) "$build/tilepublish/tilepublish" --format terrain terrain heights >/dev/null ;;
      *) "$build/tilepublish/tilepublish" --format "$kind" "out.$kind" data >/dev/null ;;
    esac
    took=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { printf "%.3f", b - a }')
    times[$kind]="${times[$kind]:-} $took"
  done
done
base=$(printf '%s\n' ${times[described]} | median)
for kind in $kinds; do
  m=$(printf '%s\n' ${times[$kind]} | median)
  echo "$kind: median of 3 ${m} s, $(awk -v a="$m" -v b="$base" 'BEGIN { printf "%.2f", a / b }') x the described export"
done
