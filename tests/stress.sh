#!/usr/bin/env bash
# The long form of the concurrency test: 2, 4 and 8 tilefeed processes
# importing into one store at once, with publishes in between, for ROUNDS
# rounds each (default 20). The test command runs one round.
#
#   bash tests/stress.sh [ROUNDS] [BUILD_DIR]
set -euo pipefail
rounds=${1:-20}
build=${2:-build}
cd "$(dirname "$0")/.."
binary=$build/tests/concurrencyTests
[ -x "$binary" ] || { echo "stress: $binary is missing; build $build/ first" >&2; exit 1; }
MAPTREE_STRESS_ROUNDS=$rounds "$binary"
