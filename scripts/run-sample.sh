#!/usr/bin/env bash
# The main job on the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
echo "Built the tile-store library in build/; the programs tilefeed and tilepublish are not there yet."
