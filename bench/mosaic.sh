#!/usr/bin/env bash
# Scaling of scripts/mosaic.py on a cluster of separate processes: 16
# generated scenes (a 4 x 4 field of SCENE x SCENE px GeoTIFFs, default 4096:
# 268 Mpx in all, straddling partition borders) built at level LEVEL
# (default 5: 49 partitions; at 4 the largest partition's ingest and publish
# alone are a sixth of one worker's run) by a dask-scheduler and W
# single-thread dask-worker processes, each pinned to a core of its own
# (taskset), for W in WORKERS (default "1 2 4 8"), with mosaic.py's
# MOSAIC_OPTIONS (default --resident: each worker forks its builds from a
# tilefeed --serve, GDAL loaded once); then the same scenes in one store by
# one process on one thread (tilefeed -g, then tilepublish), for the work
# partitioning adds. ROUNDS times (default 3) in turn, so that a change of
# the machine's load meets every configuration; medians are printed, the
# ratios as medians of each round's own. Prints
# wall times, the speed-up and efficiency against one worker, the one-store
# time, and the work: the CPU time (user + system) of the programs the
# workers ran (read from each worker's reaped children in /proc before it
# stops; the workers run without a nanny so that they are the programs'
# parents, and the driver ends the tilefeed servers, reaping them, before
# it ends) against the one store's. The machine is shared, so run it when
# it is quiet and read the ratios, not the seconds; the CPU times are the
# steadier ones.
#
#   bash bench/mosaic.sh [BUILD_DIR]   (SCENE=..., WORKERS="...", LEVEL=K, ROUNDS=N, SCENE_DIR=DIR,
#                                       MOSAIC_OPTIONS="..." in the environment)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
scene=${SCENE:-4096}
workers=${WORKERS:-"1 2 4 8"}
level=${LEVEL:-5}
rounds=${ROUNDS:-3}
options=${MOSAIC_OPTIONS---resident}
work=${BENCH_DIR:-$root/out/bench-mosaic}
scene_dir=${SCENE_DIR:-$work/scenes}
python=/usr/bin/python3
for program in "$build/tilefeed/tilefeed" "$build/tilepublish/tilepublish" "$(command -v dask-scheduler)" \
               "$(command -v dask-worker)" "$(command -v taskset)"; do
  [ -x "$program" ] || { echo "mosaic bench: $program is missing" >&2; exit 1; }
done
mkdir -p "$scene_dir"
"$python" - "$scene_dir" "$scene" <<'PY'
import os, sys
import numpy as np
from osgeo import gdal, osr
out, size = sys.argv[1], int(sys.argv[2])
# Scenes of 1/32 of the unit square's width, 3/64 apart from x = y = 0.3:
# each lies across one or two level-4 borders (every 1/16) per axis.
per_unit = size * 32
srs = osr.SpatialReference()
srs.ImportFromEPSG(4326)
for k in range(16):
    path = os.path.join(out, "scene%02d-%d.tif" % (k, size))
    if os.path.exists(path):
        continue
    col = int((0.3 + (k % 4) * 3 / 64) * per_unit)
    row = int((0.3 + (k // 4) * 3 / 64) * per_unit)
    ds = gdal.GetDriverByName("GTiff").Create(path, size, size, 3, gdal.GDT_Byte, ["TILED=YES"])
    dx, dy = 360.0 / per_unit, 180.0 / per_unit
    ds.SetGeoTransform([-180 + col * dx, dx, 0, 90 - row * dy, 0, -dy])
    ds.SetProjection(srs.ExportToWkt())
    rng = np.random.default_rng(k)
    yy, xx = np.mgrid[0:size, 0:size]
    for b in range(3):
        a = (xx * (b + 1) // 7 + yy * (3 - b) // 5 + k * 40 + rng.integers(0, 24, size=(size, size))) % 256
        ds.GetRasterBand(b + 1).WriteArray(a.astype(np.uint8))
    ds = None
PY
scenes=("$scene_dir"/scene*-"$scene".tif)
now() { date +%s.%N; }
pids=()
# Stops what this script started, by pid: a worker that has not ended 10 s
# after SIGTERM (one without a nanny now and then hangs in its close) is
# killed.
stop() {
  local p i
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for i in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap stop EXIT
declare -A wall work
# The CPU seconds of the reaped children of the processes given (fields 16
# and 17 of /proc/PID/stat, after the command name, which may hold blanks).
# FIELDS: which of the two (default both, "15" for the system time alone).
children_cpu() {
  local total=0 pid fields
  for pid in "$@"; do
    fields=$(sed 's/^.*) //' "/proc/$pid/stat")
    total=$((total + $(echo "$fields" | awk -v which="${FIELDS:-14 15}" \
      '{n = split(which, f, " "); t = 0; for (i = 1; i <= n; i++) t += $f[i]; print t}')))
  done
  echo "scale=2; $total / $(getconf CLK_TCK)" | bc
}
# One run of W workers: its wall time and work in wall[W,ROUND] and work[W,ROUND].
run_workers() {
  local w=$1 round=$2 i address start system
  rm -rf "$work/run" && mkdir -p "$work/run"
  dask-scheduler --host 127.0.0.1 --port 0 --no-dashboard --scheduler-file "$work/run/scheduler.json" \
    >"$work/run/cluster.log" 2>&1 & pids+=($!)
  until [ -s "$work/run/scheduler.json" ]; do sleep 0.1; done
  address=$("$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))["address"])' "$work/run/scheduler.json")
  workerpids=()
  for i in $(seq 0 $((w - 1))); do
    taskset -c "$i" dask-worker "$address" --host 127.0.0.1 --nthreads 1 --no-dashboard --no-nanny \
      --local-directory "$work/run/w$i" >>"$work/run/cluster.log" 2>&1 & pids+=($!) workerpids+=($!)
  done
  "$python" -c 'import sys; from distributed import Client; Client(sys.argv[1]).wait_for_workers(int(sys.argv[2]))' \
    "$address" "$w"
  start=$(now)
  # shellcheck disable=SC2086 # the options are words
  "$python" "$root/scripts/mosaic.py" -q --scheduler "$address" --store "$work/run/store" --www "$work/run/www" \
    --level "$level" $options --tilefeed "$build/tilefeed/tilefeed" --tilepublish "$build/tilepublish/tilepublish" \
    "${scenes[@]}" >"$work/run/mosaic.out"
  wall[$w,$round]=$(echo "$(now) - $start" | bc)
  work[$w,$round]=$(children_cpu "${workerpids[@]}")
  system=$(FIELDS=15 children_cpu "${workerpids[@]}")
  partitions=$(grep -c '^built ' "$work/run/mosaic.out")
  echo "  round $round, $w workers: ${wall[$w,$round]} s, work ${work[$w,$round]} s CPU ($system s system)"
  stop
}
# One store on one thread: onewall[ROUND] and onework[ROUND].
run_one() {
  local round=$1 start
  rm -rf "$work/one" && mkdir -p "$work/one/www/texture" "$work/one/www/heightfield" "$work/one/hf"
  start=$(now)
  taskset -c 0 /usr/bin/time -f "%U %S" -o "$work/one/feed.cpu" "$build/tilefeed/tilefeed" -q --threads 1 -g \
    --store "$work/one/store" "${scenes[@]}" >/dev/null
  taskset -c 0 /usr/bin/time -f "%U %S" -o "$work/one/publish.cpu" "$build/tilepublish/tilepublish" --threads 1 / \
    "$work/one/www/" "$work/one/store" "$work/one/hf" >/dev/null
  onewall[$round]=$(echo "$(now) - $start" | bc)
  onework[$round]=$(cat "$work/one/feed.cpu" "$work/one/publish.cpu" | awk '{t += $1 + $2} END {print t}')
  echo "  round $round, one store: ${onewall[$round]} s, work ${onework[$round]} s CPU" \
    "($(cat "$work/one/feed.cpu" "$work/one/publish.cpu" | awk '{t += $2} END {print t}') s system)"
}
# The median of the numbers given.
median() { printf "%s\n" "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
declare -A wall work
declare -a onewall onework
partitions=0
echo "mosaic bench: load $(cut -d' ' -f1-3 /proc/loadavg) at the start"
# Every other round in the reverse order, so that a machine growing busier
# or quieter during the run does not favour the configurations that come
# first.
reversed=$(echo $workers | tr ' ' '\n' | tac | tr '\n' ' ')
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then
    for w in $workers; do run_workers "$w" "$round"; done
    run_one "$round"
  else
    run_one "$round"
    for w in $reversed; do run_workers "$w" "$round"; done
  fi
done
first=$(echo $workers | cut -d' ' -f1)
# Medians of the times, and of each round's own ratios (the speed-up
# against that round's first configuration, the work against that round's
# one store), which a change of load between rounds moves less.
declare -A medwall medwork medspeed medratio
for w in $workers; do
  medwall[$w]=$(median $(for r in $(seq 1 "$rounds"); do echo "${wall[$w,$r]}"; done))
  medwork[$w]=$(median $(for r in $(seq 1 "$rounds"); do echo "${work[$w,$r]}"; done))
  medspeed[$w]=$(median $(for r in $(seq 1 "$rounds"); do echo "${wall[$first,$r]} / ${wall[$w,$r]}" | bc -l; done))
  medratio[$w]=$(median $(for r in $(seq 1 "$rounds"); do echo "${work[$w,$r]} / ${onework[$r]}" | bc -l; done))
done
one=$(median "${onewall[@]}")
onecpu=$(median "${onework[@]}")
printf "mosaic bench: %d scenes of %d x %d px, level %d, %d partitions, options \"%s\", medians of %d rounds; load %s at the end\n" \
  "${#scenes[@]}" "$scene" "$scene" "$level" "$partitions" "$options" "$rounds" "$(cut -d' ' -f1-3 /proc/loadavg)"
for w in $workers; do
  printf "  %2d single-thread workers: %7.2f s  speed-up %5.2f  efficiency %3.0f %%  work %6.2f s CPU (%.2f of one store)\n" \
    "$w" "${medwall[$w]}" "${medspeed[$w]}" "$(echo "100 * ${medspeed[$w]} / $w * $first" | bc -l)" "${medwork[$w]}" \
    "${medratio[$w]}"
done
printf "  one store, one thread:    %7.2f s  (one worker against it: %.2f)  work %6.2f s CPU\n" "$one" \
  "$(echo "${medwall[$first]} / $one" | bc -l)" "$onecpu"
