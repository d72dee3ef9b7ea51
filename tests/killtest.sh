#!/usr/bin/env bash
# Kill test of tilefeed: a store must survive a SIGKILL at any moment of an
# ingest.
#
#   tests/killtest.sh [POINTS] [JOBS] [png|tiff]
#                    (defaults: 24 points, one job per core, a PNG source)
#
# Environment: BUILD (build tree with tilefeed, tilepublish, imagegen and
# reliabilitytiles; default build/), KILLTEST_SEED (seed of the kill moments;
# default 1), TMPDIR (where the work directory goes).
#
# Set-up: an earlier image E (1024 x 1024 at 0 0 0.5 0.5) is ingested into a
# starting store; a clean reference is that store plus a complete ingest of
# A (2048 x 2048 at 0.3 0.2 0.5 0.5, eight bands of 256 rows, overlapping E
# and with edges that cut through tiles, so that new tiles are partly seeded
# from E's; as a TIFF, strips of 3 rows make bands of 258). The clean
# ingest's duration is measured.
#
# Each kill point, in its own directory and in parallel with the others:
# a fresh copy of the starting store; tilefeed of A, SIGKILLed after a delay
# (the points are spread evenly over the run, each at a random moment in its
# share); then
#   1. every tile of E is still there, each pixel within JPEG tolerance of E's
#      or of the clean run's (reliabilitytiles kept);
#   2. on a copy of the killed store, tilefeed of another image C and
#      tilepublish of the store both end with status 0;
#   3. the import is run again and killed at another moment, and the earlier
#      image is still intact; then a complete re-run ends with status 0 and
#      gives the clean run's tiles within tolerance (reliabilitytiles same);
#   4. a tilepublish of the clean store, killed at a random moment and run
#      again into the same destination, writes exactly the files of a
#      publish that was never killed;
#   and no run prints "Broken internal check".
# Prints one line per point and "kill points tried: N, failed: M"; exits 1
# when a point failed.
set -uo pipefail

points=${1:-24}
jobs=${2:-$(nproc)}
format=${3:-png}
case $format in png | tiff) ;; *) echo "killtest: format must be png or tiff" >&2; exit 2 ;; esac
source "$(dirname "$0")/reliabilityTools.sh"
reliability_tools killtest

work=$(mktemp -d "${TMPDIR:-/tmp}/maptree-killtest-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a program in directory $1 with its output in $1/$2.log; fails when
# the status is not 0 or a broken internal check was printed.
run_ok() {
  local dir=$1 name=$2
  shift 2
  (cd "$dir" && "$@" >"$name.log" 2>&1)
  local status=$?
  if [ $status -ne 0 ]; then
    echo "$name ended with status $status: $(tail -n 3 "$dir/$name.log" | tr '\n' ' ')"
    return 1
  fi
  if grep -q "Broken internal check" "$dir/$name.log"; then
    echo "$name: $(grep "Broken internal check" "$dir/$name.log" | head -n 1)"
    return 1
  fi
  return 0
}

A_RECT="0.3 0.2 0.5 0.5"
E_RECT="0 0 0.5 0.5"
C_RECT="0.6 0.6 0.25 0.25"

if [ "$format" = tiff ]; then
  source_a=$work/a.tif
  "$imagegen" tiff 2048 2048 3 "$source_a" --seed 7 >/dev/null || { echo "killtest: imagegen failed" >&2; exit 1; }
else
  source_a=$work/a.png
  "$imagegen" png-rgb 2048 2048 "$source_a" --seed 7 >/dev/null || { echo "killtest: imagegen failed" >&2; exit 1; }
fi
"$imagegen" png-rgb 1024 1024 "$work/e.png" --seed 3 >/dev/null &&
  "$imagegen" png-rgb 512 512 "$work/c.png" --seed 5 >/dev/null ||
  { echo "killtest: imagegen failed" >&2; exit 1; }
printf 'icon' >"$work/icon.png"

mkdir -p "$work/start" "$work/clean"
# shellcheck disable=SC2086
run_ok "$work/start" feed "$tilefeed" "$work/e.png" $E_RECT || { echo "killtest: starting store failed" >&2; exit 1; }
cp -a "$work/start/data" "$work/clean/data"
t0=$(date +%s%N)
# shellcheck disable=SC2086
run_ok "$work/clean" feed "$tilefeed" "$source_a" $A_RECT || { echo "killtest: clean import failed" >&2; exit 1; }
t1=$(date +%s%N)
duration_us=$(( (t1 - t0) / 1000 ))
# Under the parallel load the runs take longer than the clean one alone:
# the kill moments cover 1.2 times its duration, and a run that ends before
# its kill counts as a point that completed (it is checked all the same).
span_us=$(( duration_us * 6 / 5 ))
# The comparison must see the new image: the starting store is not the clean one.
if "$tiles" same "$work/start/data" "$work/clean/data" >/dev/null 2>&1; then
  echo "killtest: reliabilitytiles finds no difference between the starting and the clean store" >&2
  exit 1
fi
# The reference publish of the clean store, and its duration.
mkdir -p "$work/refpub/texture" "$work/refpub/heightfield" "$work/refhf"
t0=$(date +%s%N)
(cd "$work" && "$tilepublish" "http://maps.example/earth/" refpub/ clean/data refhf/ icon.png >refpub.log 2>&1) ||
  { echo "killtest: reference publish failed" >&2; exit 1; }
t1=$(date +%s%N)
publish_span_us=$(( (t1 - t0) / 1000 * 6 / 5 ))
echo "killtest: clean import of 2048 x 2048 ($format) took $((duration_us / 1000)) ms; $points kill points over $((span_us / 1000)) ms, $jobs at a time; publish of the clean store: $((publish_span_us * 5 / 6000)) ms"

# Runs a program in directory $1 with its output in $1/$2.log, sends it
# SIGKILL after $3 microseconds and prints how it ended: "killed", or
# "completed" when it was done before (status 0), or "status N".
run_killed() {
  local dir=$1 name=$2 delay_us=$3
  shift 3
  (cd "$dir" && exec "$@" >"$name.log" 2>&1) &
  local pid=$!
  sleep "$(printf '%d.%06d' $((delay_us / 1000000)) $((delay_us % 1000000)))"
  kill -KILL "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  local status=$?
  case $status in
    137) echo killed ;;
    0) echo completed ;;
    *) echo "status $status" ;;
  esac
}

killpoint() {
  local i=$1 delay_us=$2 second_us=$3 publish_us=$4
  local dir=$work/k$i
  mkdir -p "$dir/run" "$dir/other/pub/texture" "$dir/other/pub/heightfield" "$dir/other/hf" \
    "$dir/pubkill/pub/texture" "$dir/pubkill/pub/heightfield"
  cp -a "$work/start/data" "$dir/run/data"
  local faults=() how out
  # shellcheck disable=SC2086
  how=$(run_killed "$dir/run" killed "$delay_us" "$tilefeed" "$source_a" $A_RECT)
  case $how in killed | completed) ;; *) faults+=("killed run ended with $how") ;; esac
  if grep -q "Broken internal check" "$dir/run/killed.log"; then faults+=("killed run broke a check"); fi

  # 1. The earlier image is intact.
  out=$("$tiles" kept "$work/start/data" "$dir/run/data" "$work/clean/data" 2>&1 >/dev/null) ||
    faults+=("earlier image damaged: $(echo "$out" | head -n 3 | tr '\n' ' ')")
  # 2. Another ingest and a publish of the killed store succeed.
  cp -a "$dir/run/data" "$dir/other/data"
  # shellcheck disable=SC2086
  out=$(run_ok "$dir/other" feedc "$tilefeed" "$work/c.png" $C_RECT) || faults+=("$out")
  out=$(run_ok "$dir/other" publish "$tilepublish" "http://maps.example/earth/" pub/ data/ hf/ "$work/icon.png") ||
    faults+=("$out")
  # 3. The re-run is killed too, at another moment: a store that went through
  # two kills still keeps the earlier image ...
  local again
  # shellcheck disable=SC2086
  again=$(run_killed "$dir/run" killed2 "$second_us" "$tilefeed" "$source_a" $A_RECT)
  case $again in killed | completed) ;; *) faults+=("second killed run ended with $again") ;; esac
  if grep -q "Broken internal check" "$dir/run/killed2.log"; then faults+=("second killed run broke a check"); fi
  out=$("$tiles" kept "$work/start/data" "$dir/run/data" "$work/clean/data" 2>&1 >/dev/null) ||
    faults+=("earlier image damaged after the second kill: $(echo "$out" | head -n 3 | tr '\n' ' ')")
  # ... and a complete re-run gives the clean run's tiles.
  # shellcheck disable=SC2086
  out=$(run_ok "$dir/run" rerun "$tilefeed" "$source_a" $A_RECT) || faults+=("$out")
  out=$("$tiles" same "$work/clean/data" "$dir/run/data" 2>&1 >/dev/null) ||
    faults+=("re-run differs from the clean run: $(echo "$out" | head -n 3 | tr '\n' ' ')")
  # 4. A publish killed part-way and run again writes the reference files.
  cp -a "$work/refhf" "$dir/pubkill/hf"
  local pubhow
  pubhow=$(run_killed "$dir/pubkill" publish "$publish_us" "$tilepublish" "http://maps.example/earth/" pub/ \
    "$work/clean/data" hf/ "$work/icon.png")
  case $pubhow in killed | completed) ;; *) faults+=("killed publish ended with $pubhow") ;; esac
  out=$(run_ok "$dir/pubkill" republish "$tilepublish" "http://maps.example/earth/" pub/ "$work/clean/data" hf/ \
    "$work/icon.png") || faults+=("$out")
  diff -r "$work/refpub" "$dir/pubkill/pub" >"$dir/pubdiff.txt" 2>&1 ||
    faults+=("publish after a killed publish differs: $(head -n 2 "$dir/pubdiff.txt" | tr '\n' ' ')")

  local report=$work/report.$i
  local label="point $i at $((delay_us / 1000)) ms ($how), again at $((second_us / 1000)) ms ($again), publish at $((publish_us / 1000)) ms ($pubhow)"
  if [ ${#faults[@]} -eq 0 ]; then
    echo "$label: ok" >"$report"
    rm -rf "$dir"
  else
    local f
    echo "$label: FAILED" >"$report"
    for f in "${faults[@]}"; do echo "  $f" >>"$report"; done
    # The work directory goes at exit; KILLTEST_KEEP names a place to keep
    # the failed point's directories.
    if [ -n "${KILLTEST_KEEP:-}" ]; then
      mkdir -p "$KILLTEST_KEEP" && cp -a "$dir" "$KILLTEST_KEEP/k$i"
    fi
  fi
}
export -f killpoint run_ok run_killed
export work tilefeed tilepublish tiles source_a A_RECT C_RECT

RANDOM=${KILLTEST_SEED:-1}
random_fraction() { echo $(( (RANDOM * 32768 + RANDOM) % 1000000 )); }
for ((i = 0; i < points; i++)); do
  # The first kill of point i falls at a random moment within the i-th of
  # points equal shares of the run; the second kill and the publish's kill
  # anywhere in their runs.
  first=$(( span_us * i / points + span_us * $(random_fraction) / points / 1000000 ))
  second=$(( span_us * $(random_fraction) / 1000000 ))
  publish=$(( publish_span_us * $(random_fraction) / 1000000 ))
  echo "$i $first $second $publish"
done | xargs -P "$jobs" -n 4 bash -c 'killpoint "$0" "$1" "$2" "$3"'

results=$work/results.txt
for ((i = 0; i < points; i++)); do
  cat "$work/report.$i" 2>/dev/null || echo "point $i: no report: FAILED"
done >"$results"
grep -v ': ok$' "$results" || true
tried=$(grep -c '^point ' "$results" || true)
failed=$(grep -c 'FAILED$' "$results" || true)
echo "killtest: first kills: $(grep -c '^point [0-9]* at [0-9]* ms (killed)' "$results" || true) runs killed, $(grep -c '^point [0-9]* at [0-9]* ms (completed)' "$results" || true) completed first; publishes killed: $(grep -c 'publish at [0-9]* ms (killed)' "$results" || true)"
echo "kill points tried: $tried, failed: $failed"
[ "$failed" -eq 0 ] && [ "$tried" -eq "$points" ]
