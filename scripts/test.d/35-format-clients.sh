#!/usr/bin/env bash
# tilepublish's open-format exports in the clients users open them with,
# from npm: OpenLayers and MapLibre (with pmtiles) in Debian's chromium
# driven by playwright-core, the pmtiles reader and CesiumJS's terrain
# provider in Node, against exports that build/'s programs make. Every wait
# inside is bounded, and the whole stage too.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v chromium >/dev/null 2>&1; then
  echo "35-format-clients: chromium is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
build="${MAPTREE_BUILD:-build}"
for program in "$build/tilefeed/tilefeed" "$build/tilepublish/tilepublish"; do
  if [ ! -x "$program" ]; then
    echo "35-format-clients: $program is missing; build $build/ first" >&2
    exit 1
  fi
done

# The tests borrow tileview's browser and server support, and its
# playwright-core.
(cd tileview && npm ci --no-audit --no-fund --loglevel=error)
cd tests/formats/browser
npm ci --no-audit --no-fund --loglevel=error
MAPTREE_BUILD="$build" timeout --kill-after=10 300 \
  node --test --test-concurrency=1 ./*.test.mjs
