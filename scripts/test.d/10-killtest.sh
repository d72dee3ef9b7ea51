#!/usr/bin/env bash
# Short form of the kill test (tests/killtest.sh; the long form takes a
# number of kill points, e.g. tests/killtest.sh 200).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=build bash tests/killtest.sh 24
