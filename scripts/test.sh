#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees and runs
# every test in both, then the extra stages in scripts/test.d/ in name order.
# Any failure or sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

scripts/build.sh build
ctest --test-dir build --output-on-failure -j"$(nproc)"

# AddressSanitizer + UndefinedBehaviorSanitizer: every report aborts the
# process (no recovery), so a report shows up as a failing test.
scripts/build.sh build-asan -DMAPTREE_SANITIZE=ON -DMAPTREE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

# Further stages (kill test, fuzz smoke run, browser tests); each exits
# non-zero on failure.
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
