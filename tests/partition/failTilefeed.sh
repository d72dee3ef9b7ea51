#!/usr/bin/env bash
# Stands in for tilefeed in the cluster test: the build of the partition
# named in $FAIL_PARTITION fails (as a full disk would fail it); every other
# call is the real tilefeed.
if [[ " $* " == *" --partition $FAIL_PARTITION "* ]]; then
  echo "tilefeed: block write error: No space left on device" >&2
  exit 1
fi
exec "$REAL_TILEFEED" "$@"
