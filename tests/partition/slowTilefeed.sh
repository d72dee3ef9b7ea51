#!/usr/bin/env bash
# Stands in for tilefeed in the cluster test: records its command line in
# $ARGS_LOG, waits a moment (so that a run lasts long enough for a second
# driver to meet it), then runs the real tilefeed.
echo "$*" >> "$ARGS_LOG"
sleep 0.3
exec "$REAL_TILEFEED" "$@"
