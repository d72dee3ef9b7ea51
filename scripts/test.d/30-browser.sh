#!/usr/bin/env bash
# Browser tests of tileview: Debian's chromium driven by playwright-core,
# against maps that build/'s tilefeed and tilepublish make. Exits non-zero
# on any failure; every wait inside is bounded, and the whole stage too.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v chromium >/dev/null 2>&1; then
  echo "30-browser: chromium is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# The build tree whose programs make the test maps (MAPTREE_BUILD, relative
# to the top of the checkout; the test command has built build/).
build="${MAPTREE_BUILD:-build}"
for program in "$build/tilefeed/tilefeed" "$build/tilepublish/tilepublish"; do
  if [ ! -x "$program" ]; then
    echo "30-browser: $program is missing; build $build/ first" >&2
    exit 1
  fi
done

cd tileview
# playwright-core only: it never downloads a browser.
npm ci --no-audit --no-fund --loglevel=error
# Test files named one by one: Node 18 would take every module under test/
# (the support files too) for a test file. One file at a time, so two
# browsers never share the machine; each suite sets its own time limit,
# since Node 18 has no --test-timeout.
MAPTREE_BUILD="$build" timeout --kill-after=10 600 \
  node --test --test-concurrency=1 test/*.test.mjs
