#!/usr/bin/env bash
# Disk-full test of tilefeed and tilepublish on small tmpfs mounts (skipped
# with a message where mounting is not allowed).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build bash tests/reliabilityDiskfull.sh
