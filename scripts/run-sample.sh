#!/usr/bin/env bash
# The main job on the bundled sample: build, then the stages in
# scripts/sample.d/ in name order (make the sample, ingest, publish, serve).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build
ran=0
for stage in scripts/sample.d/*.sh; do
  [ -e "$stage" ] || continue
  bash "$stage"
  ran=1
done
if [ "$ran" -eq 0 ]; then
  echo "Built the tile-store library in build/; the programs tilefeed and tilepublish are not there yet."
fi
