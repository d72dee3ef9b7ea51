#!/usr/bin/env bash
# Side-by-side ingest benchmark: tilefeed against vips dzsave.
#
#   bash bench/ingest.sh [BUILD_DIR] [SIZES] [RUNS]
#        (defaults: build, "4096 8192 16384", 3 runs of each tool)
#
# For each size, a generated RGB landscape as PNG and as strip TIFF (16 rows
# per strip, uncompressed) is ingested at (0, 0, 1, 1) into a fresh store by
# tilefeed --threads 1 and tilefeed with every core, and tiled by `vips
# dzsave` (256-pixel JPEG tiles at quality 100, Google layout, no overlap)
# with VIPS_CONCURRENCY=1 and with libvips' default threads. The four tools
# run in turn, RUNS rounds (so machine noise hits them alike); the table
# gives each one's median wall time and peak resident memory, and
# tilefeed's time over each vips run (below 1: tilefeed is faster).
# Streaming: two images of the same width whose heights differ 16-fold
# (2048 x 512 and 2048 x 8192, PNG and TIFF), placed at the same ground
# resolution, should need about the same peak memory. Then width: a 65536 x
# 2048 PNG and TIFF (two column stripes), and VRTs of 200,000 x 512 and
# 10^6 x 512 pixels over one 4096 x 512 strip TIFF (GDAL's reader, with
# --no-size-limit since a 1 KB VRT declares far more than its files hold),
# each over the map's whole width: peak memory is bounded whatever the width
# (at most 256 MiB at every core).
#
# DEM ingest: a DEM_SIZE x DEM_SIZE (default 4096) Float32 GeoTIFF in
# longitude/latitude (imagegen's grey landscape scaled by gdal_translate to
# -20 .. 3100 m, 0.001 degree pixels) through tilefeed --height into a fresh
# height store, with every core and with --threads 1; with OLD_TILEFEED set
# to another tilefeed binary (say, one built from an earlier commit), that
# one runs in turn with the new one, round by round. The table gives the
# median wall time, the height tiles made, and the renames (and fsyncs) per
# tile, counted by one more run of each under strace -f -c (when strace is
# installed; strace slows a run, so it is not one of the timed ones).
# SIZES "" and STREAMING=0 leave the DEM part alone: bash bench/ingest.sh
# build "" 3 with STREAMING=0.
#
# Work files go to $BENCH_DIR (default out/bench; about 3 GB at 16384).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
sizes=${2-4096 8192 16384}
runs=${3:-3}
imagegen=$build/tools/imagegen/imagegen
tilefeed=$build/tilefeed/tilefeed
work=${BENCH_DIR:-$root/out/bench}
for program in "$imagegen" "$tilefeed" /usr/bin/time; do
  [ -x "$program" ] || { echo "ingest bench: $program is missing" >&2; exit 1; }
done
mkdir -p "$work"
vips=$(command -v vips || true)
[ -n "$vips" ] || echo "vips not installed (Debian: libvips-tools); tilefeed alone"

# measure DIR COMMAND...: runs the command in DIR; prints "wall rssMiB".
measure() {
  local dir=$1
  shift
  (cd "$dir" && /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1) || {
    echo "ingest bench: failed: $* (log: $work/run.log)" >&2
    tail -n 5 "$work/run.log" >&2
    exit 1
  }
  awk '{ printf "%s %d\n", $1, $2 / 1024 }' "$work/time.txt"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

# run_tool TOOL IMAGE [RECT]: one run of one of the four tools on a fresh
# output; tilefeed places the image at RECT ("0 0 1 1" unless given).
run_tool() {
  local tool=$1 image=$2 rect=${3:-0 0 1 1}
  rm -rf "$work/out"
  mkdir -p "$work/out"
  # shellcheck disable=SC2086  # the rectangle is four words
  case $tool in
    feed1) measure "$work/out" "$tilefeed" --threads 1 "$image" $rect ;;
    feedN) measure "$work/out" "$tilefeed" "$image" $rect ;;
    vips1) measure "$work/out" env VIPS_CONCURRENCY=1 "$vips" dzsave "$image" dz --layout google \
      --tile-size 256 --overlap 0 --suffix '.jpg[Q=100]' ;;
    vipsN) measure "$work/out" env -u VIPS_CONCURRENCY "$vips" dzsave "$image" dz --layout google \
      --tile-size 256 --overlap 0 --suffix '.jpg[Q=100]' ;;
  esac
}

tools="feed1 feedN"
[ -n "$vips" ] && tools="$tools vips1 vipsN"
[ -n "$sizes" ] && printf '%-16s %-22s %9s %9s %9s\n' image tool "median s" "MP/s" "peak MiB"
declare -A name=([feed1]="tilefeed 1 thread" [feedN]="tilefeed $(nproc) threads" [vips1]="vips dzsave 1 thread"
  [vipsN]="vips dzsave default")
summary=()
for size in $sizes; do
  for kind in png tif; do
    image="$work/land-$size.$kind"
    if [ ! -s "$image" ]; then
      if [ "$kind" = png ]; then
        "$imagegen" png-rgb "$size" "$size" "$image" >/dev/null
      else
        "$imagegen" tiff "$size" "$size" 16 "$image" >/dev/null
      fi
    fi
    declare -A walls=() mibs=() rss=()
    for ((r = 0; r < runs; r++)); do
      for tool in $tools; do
        read -r wall mib < <(run_tool "$tool" "$image")
        walls[$tool]="${walls[$tool]:-} $wall"
        mibs[$tool]="${mibs[$tool]:-} $mib"
      done
    done
    declare -A med=()
    for tool in $tools; do
      med[$tool]=$(printf '%s\n' ${walls[$tool]} | median)
      rss[$tool]=$(printf '%s\n' ${mibs[$tool]} | median)
      mps=$(awk -v p="$((size * size))" -v t="${med[$tool]}" 'BEGIN { printf "%.1f", (t > 0 ? p / 1e6 / t : 0) }')
      printf '%-16s %-22s %9.2f %9s %9s\n' "$(basename "$image")" "${name[$tool]}" "${med[$tool]}" "$mps" "${rss[$tool]}"
    done
    if [ -n "$vips" ]; then
      summary+=("$(basename "$image"): tilefeed 1 / vips 1 = $(awk -v a="${med[feed1]}" -v b="${med[vips1]}" 'BEGIN { printf "%.2f", a / b }'),  tilefeed all / vips default = $(awk -v a="${med[feedN]}" -v b="${med[vipsN]}" 'BEGIN { printf "%.2f", a / b }'),  peak MiB tilefeed all / vips default = $(awk -v a="${rss[feedN]}" -v b="${rss[vipsN]}" 'BEGIN { printf "%.2f", a / b }'),  tilefeed 1 / vips 1 = $(awk -v a="${rss[feed1]}" -v b="${rss[vips1]}" 'BEGIN { printf "%.2f", a / b }')")
    fi
    unset walls mibs rss med
  done
done
rm -rf "$work/out"

if [ "${STREAMING:-1}" = 1 ]; then
echo
echo "Streaming: same width, 16 times the height, at the same ground resolution"
echo "(2048 columns over a quarter of the map's width; peak MiB, median of $runs runs)"
stream_tools=feedN
[ -n "$vips" ] && stream_tools="feedN vipsN"
for image in wide-2048x512.png wide-2048x8192.png wide-2048x512.tif wide-2048x8192.tif; do
  height=${image#wide-2048x}
  height=${height%.*}
  if [ ! -s "$work/$image" ]; then
    case $image in
      *.png) "$imagegen" png-rgb 2048 "$height" "$work/$image" >/dev/null ;;
      *.tif) "$imagegen" tiff 2048 "$height" 16 "$work/$image" >/dev/null ;;
    esac
  fi
  # Square pixels: 8192 pixels to the map's width and to its height.
  rect="0 0 0.25 $(awk -v h="$height" 'BEGIN { printf "%.6f", h / 8192 }')"
  line=$(printf '  %-22s' "$image")
  for tool in $stream_tools; do
    walls="" mibs=""
    for ((r = 0; r < runs; r++)); do
      read -r wall mib < <(run_tool "$tool" "$work/$image" "$rect")
      walls="$walls $wall"
      mibs="$mibs $mib"
    done
    line="$line $(printf '%s %7.2f s %6s MiB' "${name[$tool]}" "$(printf '%s\n' $walls | median)" \
      "$(printf '%s\n' $mibs | median)")"
  done
  echo "$line"
done

echo
echo "Width: peak MiB and seconds, median of $runs runs, every core, the image over the map's width"
for image in wide-65536x2048.png wide-65536x2048.tif vrt-200000x512.vrt vrt-1000000x512.vrt; do
  dims=${image#*-}
  dims=${dims%.*}
  width=${dims%x*}
  height=${dims#*x}
  case $image in
    wide-*.png) [ -s "$work/$image" ] || "$imagegen" png-rgb "$width" "$height" "$work/$image" >/dev/null ;;
    wide-*.tif) [ -s "$work/$image" ] || "$imagegen" tiff "$width" "$height" 16 "$work/$image" >/dev/null ;;
    vrt-*)
      [ -s "$work/vrt-source.tif" ] || "$imagegen" tiff 4096 512 16 "$work/vrt-source.tif" >/dev/null
      {
        echo "<VRTDataset rasterXSize=\"$width\" rasterYSize=\"$height\">"
        for b in 1:Red 2:Green 3:Blue; do
          echo "  <VRTRasterBand dataType=\"Byte\" band=\"${b%:*}\"><ColorInterp>${b#*:}</ColorInterp><SimpleSource>"
          echo "    <SourceFilename relativeToVRT=\"1\">vrt-source.tif</SourceFilename><SourceBand>${b%:*}</SourceBand>"
          echo "    <SrcRect xOff=\"0\" yOff=\"0\" xSize=\"4096\" ySize=\"512\"/>"
          echo "    <DstRect xOff=\"0\" yOff=\"0\" xSize=\"$width\" ySize=\"$height\"/>"
          echo "  </SimpleSource></VRTRasterBand>"
        done
        echo "</VRTDataset>"
      } >"$work/$image"
      ;;
  esac
  rect="0 0 1 $(awk -v w="$width" -v h="$height" 'BEGIN { printf "%.9f", h / w }')"
  walls="" mibs=""
  for ((r = 0; r < runs; r++)); do
    rm -rf "$work/out" && mkdir -p "$work/out"
    case $image in
      # shellcheck disable=SC2086  # the rectangle is four words
      vrt-*) read -r wall mib < <(measure "$work/out" "$tilefeed" -q --no-size-limit "$work/$image" $rect) ;;
      *) read -r wall mib < <(run_tool feedN "$work/$image" "$rect") ;;
    esac
    walls="$walls $wall"
    mibs="$mibs $mib"
  done
  printf '  %-22s tilefeed %s threads %7.2f s %6s MiB\n' "$image" "$(nproc)" "$(printf '%s\n' $walls | median)" \
    "$(printf '%s\n' $mibs | median)"
done
rm -rf "$work/out"
fi

# The DEM ingest.
dem_size=${DEM_SIZE:-4096}
dem=$work/dem-$dem_size.tif
if command -v gdal_translate >/dev/null; then
  if [ ! -s "$dem" ]; then
    "$imagegen" png-grey "$dem_size" "$dem_size" "$work/dem-grey.png" >/dev/null
    east=$(awk -v n="$dem_size" 'BEGIN { printf "%.6f", 8 + n * 0.001 }')
    south=$(awk -v n="$dem_size" 'BEGIN { printf "%.6f", 47.6 - n * 0.001 }')
    gdal_translate -q -ot Float32 -scale 0 255 -20 3100 -a_srs EPSG:4326 -a_ullr 8 47.6 "$east" "$south" \
      "$work/dem-grey.png" "$dem"
    rm -f "$work/dem-grey.png"
  fi
  declare -A dem_cmd=([demN]="$tilefeed --height" [dem1]="$tilefeed --threads 1 --height")
  dem_tools="demN dem1"
  declare -A dem_name=([demN]="tilefeed all cores" [dem1]="tilefeed 1 thread")
  if [ -n "${OLD_TILEFEED:-}" ]; then
    dem_cmd[oldN]="$OLD_TILEFEED --height"
    dem_name[oldN]="OLD_TILEFEED"
    dem_tools="oldN $dem_tools"
  fi
  echo
  echo "DEM ingest: $(basename "$dem"), Float32, tilefeed --height (median of $runs runs)"
  printf '  %-20s %9s %8s %13s %12s\n' tool "median s" tiles "renames/tile" "fsyncs/tile"
  declare -A dem_walls=()
  for ((r = 0; r < runs; r++)); do
    for tool in $dem_tools; do
      rm -rf "$work/out" && mkdir -p "$work/out"
      # shellcheck disable=SC2086  # the command and its options are words
      read -r wall _ < <(measure "$work/out" ${dem_cmd[$tool]} "$dem")
      dem_walls[$tool]="${dem_walls[$tool]:-} $wall"
    done
  done
  for tool in $dem_tools; do
    rm -rf "$work/out" && mkdir -p "$work/out"
    per_tile="-"
    per_sync="-"
    if command -v strace >/dev/null; then
      # shellcheck disable=SC2086
      (cd "$work/out" && strace -f -c -o "$work/strace.txt" -e trace=rename,renameat,renameat2,fsync,fdatasync \
        ${dem_cmd[$tool]} "$dem" >/dev/null 2>&1)
      tiles=$(find "$work/out/heightdata" -maxdepth 1 -regex '.*/[0-9]+' | wc -l)
      renames=$(awk '$NF ~ /^rename/ { n += $4 } END { print n + 0 }' \
        "$work/strace.txt")
      syncs=$(awk '$NF ~ /sync$/ { n += $4 } END { print n + 0 }' \
        "$work/strace.txt")
      per_tile=$(awk -v a="$renames" -v t="$tiles" 'BEGIN { printf "%.3f", t ? a / t : 0 }')
      per_sync=$(awk -v a="$syncs" -v t="$tiles" 'BEGIN { printf "%.3f", t ? a / t : 0 }')
    else
      # shellcheck disable=SC2086
      (cd "$work/out" && ${dem_cmd[$tool]} "$dem" >/dev/null 2>&1)
      tiles=$(find "$work/out/heightdata" -maxdepth 1 -regex '.*/[0-9]+' | wc -l)
    fi
    printf '  %-20s %9.2f %8s %13s %12s\n' "${dem_name[$tool]}" "$(printf '%s\n' ${dem_walls[$tool]} | median)" \
      "$tiles" "$per_tile" "$per_sync"
  done
  rm -rf "$work/out"
else
  echo
  echo "gdal_translate not installed (Debian: gdal-bin): no DEM ingest"
fi

if [ ${#summary[@]} -gt 0 ]; then
  echo
  echo "Ratios of medians (below 1: tilefeed is faster or smaller)"
  printf '  %s\n' "${summary[@]}"
fi
