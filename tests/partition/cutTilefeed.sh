#!/usr/bin/env bash
# Stands in for tilefeed in the network-namespace test. The first ingest of
# the partition named in $CUT_PARTITION marks $CUT_DIR/claimed with the
# host ($CUT_HOST) it runs on, and then behaves as a host cut off from the
# cluster, its file server included: its I/O stalls until the test has cut
# the link ($CUT_DIR/cut) and the link is back (the scheduler at
# $CUT_SCHEDULER answers again), and only then does its build run, late.
# That build runs in a session of its own, as the cut-off host's process
# would go on whatever becomes of the worker; its status goes to
# $CUT_DIR/late.status, its standard error to $CUT_DIR/late.err. Every other
# call, the retry elsewhere included, is the real tilefeed.
if [[ " $* " == *" --partition $CUT_PARTITION "* ]] && mkdir "$CUT_DIR/claimed" 2>/dev/null; then
  echo "$CUT_HOST" > "$CUT_DIR/claimed/host"
  setsid bash -c '
    until [ -e "$CUT_DIR/cut" ]; do sleep 0.05; done
    until timeout 1 bash -c "exec 3<>/dev/tcp/${CUT_SCHEDULER%:*}/${CUT_SCHEDULER##*:}" 2>/dev/null; do
      sleep 0.2
    done
    "$REAL_TILEFEED" "$@" 2> "$CUT_DIR/late.err"
    echo $? > "$CUT_DIR/late.status.tmp" && mv "$CUT_DIR/late.status.tmp" "$CUT_DIR/late.status"
  ' late "$@" </dev/null >/dev/null 2>&1 &
  echo $! > "$CUT_DIR/late.pid"
  wait $!
  exit 1
fi
exec "$REAL_TILEFEED" "$@"
