#!/usr/bin/env bash
# The partitioned store on hosts that are network namespaces (a scheduler,
# a driver and three workers, each in its own, on one bridge; the store's
# file system shared as a cluster shares NFS): a worker cut off by nftables
# while it holds a partition's ingest, its build run late after the next
# run, and dropped by the fence. Skips, saying so, where namespaces cannot
# be made (not root, no CAP_NET_ADMIN). Debian's python3 with
# python3-distributed and python3-gdal; iproute2 and nftables.
set -euo pipefail
cd "$(dirname "$0")/../.."
timeout 300 /usr/bin/python3 tests/partition/netnsTest.py build
