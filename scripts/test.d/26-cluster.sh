#!/usr/bin/env bash
# The partitioned store on a cluster of separate processes, as a shared one
# is used: a dask-scheduler and three dask-worker processes on 127.0.0.1
# (started and stopped by the test), two stores built at once, two drivers
# on one store, a worker killed, a moved scene, a DEM. Debian's python3 with
# python3-distributed and python3-gdal.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 600 /usr/bin/python3 tests/partition/clusterTest.py build
