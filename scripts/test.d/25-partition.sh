#!/usr/bin/env bash
# The partitioned-store test: a mosaic built by scripts/mosaic.py on a
# LocalCluster of worker processes (one killed during an ingest) against the
# same images in one store, then one image added later, and a mosaic of
# elevation images (--dem) against one height store. Debian's python3,
# which has python3-distributed and python3-gdal.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 600 /usr/bin/python3 tests/partition/partitionTest.py build
