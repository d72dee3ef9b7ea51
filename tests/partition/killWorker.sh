#!/usr/bin/env bash
# Stands in for tilefeed in the partition test: the first ingest of the
# partition named in $KILL_PARTITION starts the real tilefeed, lets it work
# a moment, then kills the Dask worker process that runs the task (this
# script's parent) and tilefeed with it, leaving a half-built partition. Every
# other call, the retry included, is the real tilefeed.
real=$REAL_TILEFEED
if [[ " $* " == *" --partition $KILL_PARTITION "* ]] && mkdir "$KILL_MARK" 2>/dev/null; then
  "$real" "$@" &
  sleep 0.05
  kill -9 "$PPID" $!
  exit 1
fi
exec "$real" "$@"
