#!/usr/bin/env bash
# End-to-end ingest benchmark of tilefeed.
#
#   bash bench/ingest.sh [BUILD_DIR]     (default: build; run from anywhere)
#
# Generates 4096 x 4096 and 8192 x 8192 RGB landscapes as PNG and as strip
# TIFF (16 rows per strip, uncompressed), ingests each at (0, 0, 1, 1) into a
# fresh store and reports wall time, source megapixels per second, tiles
# written (files in data/ besides index.dat) and peak resident memory.
# Streaming: two PNGs of the same width whose heights differ 16-fold
# (2048 x 512 and 2048 x 8192) should need about the same peak memory.
# Where libvips' command-line tool is installed, the same images also go
# through `vips dzsave` (256-pixel JPEG tiles at quality 100, Google layout,
# no overlap), single-threaded and with libvips' default threads, and the
# ratio of tilefeed's time to each is printed.
#
# Work files go to $BENCH_DIR (default out/bench; about 1 GB at the peak).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
imagegen=$build/tools/imagegen/imagegen
tilefeed=$build/tilefeed/tilefeed
work=${BENCH_DIR:-$root/out/bench}
for program in "$imagegen" "$tilefeed" /usr/bin/time; do
  [ -x "$program" ] || { echo "ingest bench: $program is missing" >&2; exit 1; }
done
mkdir -p "$work"
vips=$(command -v vips || true)

# measure NAME DIR COMMAND...: runs the command in DIR; sets wall (seconds)
# and rss (MiB) from /usr/bin/time.
measure() {
  local dir=$1
  shift
  (cd "$dir" && /usr/bin/time -f "%e %M" -o "$work/time.txt" "$@" >"$work/run.log" 2>&1) || {
    echo "ingest bench: failed: $* (log: $work/run.log)" >&2
    tail -n 5 "$work/run.log" >&2
    exit 1
  }
  read -r wall rsskb <"$work/time.txt"
  rss=$((rsskb / 1024))
}

printf '%-22s %-20s %9s %9s %7s %9s\n' image tool "wall s" "MP/s" tiles "peak MiB"
row() {  # image tool pixels tiles
  local mps
  mps=$(awk -v p="$3" -v t="$wall" 'BEGIN { printf "%.2f", (t > 0 ? p / 1e6 / t : 0) }')
  printf '%-22s %-20s %9.2f %9s %7s %9s\n' "$1" "$2" "$wall" "$mps" "$4" "$rss"
}

ratios=()
for size in 4096 8192; do
  for kind in png tif; do
    image="$work/land-$size.$kind"
    if [ ! -s "$image" ]; then
      if [ "$kind" = png ]; then
        "$imagegen" png-rgb "$size" "$size" "$image"
      else
        "$imagegen" tiff "$size" "$size" 16 "$image"
      fi
    fi
    pixels=$((size * size))
    run="$work/run-$size-$kind"
    rm -rf "$run"
    mkdir -p "$run"
    measure "$run" "$tilefeed" "$image" 0 0 1 1
    ours=$wall
    tiles=$(find "$run/data" -maxdepth 1 -type f ! -name index.dat | wc -l)
    row "$(basename "$image")" tilefeed "$pixels" "$tiles"
    rm -rf "$run"
    if [ -n "$vips" ]; then
      for threads in 1 default; do
        rm -rf "$work/dz" "$work/dz.dzi" "$work/dz_files"
        if [ "$threads" = 1 ]; then
          measure "$work" env VIPS_CONCURRENCY=1 "$vips" dzsave "$image" dz --layout google --tile-size 256 \
            --overlap 0 --suffix '.jpg[Q=100]'
        else
          measure "$work" env -u VIPS_CONCURRENCY "$vips" dzsave "$image" dz --layout google --tile-size 256 \
            --overlap 0 --suffix '.jpg[Q=100]'
        fi
        vtiles=$(find "$work/dz" -name '*.jpg' | wc -l)
        row "$(basename "$image")" "vips dzsave $threads" "$pixels" "$vtiles"
        ratios+=("$(basename "$image"): tilefeed / vips($threads thread$([ "$threads" = 1 ] || echo s)) = $(awk -v a="$ours" -v b="$wall" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')")
        rm -rf "$work/dz"
      done
    fi
  done
done

echo
echo "Streaming: same width, 16 times the height"
for image in wide-2048x512.png wide-2048x8192.png wide-2048x512.tif wide-2048x8192.tif; do
  height=${image#wide-2048x}
  height=${height%.*}
  if [ ! -s "$work/$image" ]; then
    case $image in
      *.png) "$imagegen" png-rgb 2048 "$height" "$work/$image" ;;
      *.tif) "$imagegen" tiff 2048 "$height" 16 "$work/$image" ;;
    esac
  fi
  image=$work/$image
  run="$work/run-stream-$height"
  rm -rf "$run"
  mkdir -p "$run"
  measure "$run" "$tilefeed" "$image" 0 0 1 1
  tiles=$(find "$run/data" -maxdepth 1 -type f ! -name index.dat | wc -l)
  row "$(basename "$image")" tilefeed "$((2048 * height))" "$tiles"
  rm -rf "$run"
done

if [ -n "$vips" ]; then
  echo
  echo "Time ratios (above 1: tilefeed is slower)"
  printf '  %s\n' "${ratios[@]}"
else
  echo
  echo "vips not installed (Debian: libvips-tools); no comparison"
fi
