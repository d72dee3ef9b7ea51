#!/usr/bin/env bash
# Installs what is missing, builds the normal and the sanitizer trees and runs
# every test in both, builds a GCC Release tree and a clang tree (build only),
# then runs the extra stages in scripts/test.d/ in name order. Every tree is
# built with warnings as errors (MAPTREE_WERROR). Any failure, warning or
# sanitizer report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

scripts/build.sh build -DMAPTREE_WERROR=ON
ctest --test-dir build --output-on-failure -j"$(nproc)"

# AddressSanitizer + UndefinedBehaviorSanitizer: every report aborts the
# process (no recovery), so a report shows up as a failing test.
scripts/build.sh build-asan -DMAPTREE_WERROR=ON -DMAPTREE_SANITIZE=ON -DMAPTREE_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j"$(nproc)"

# Built the way users build, so that their builds stay free of warnings too:
# GCC in Release, whose optimiser finds warnings the other builds do not (it
# found -Warray-bounds), and clang, with its own set of warnings, in Debug,
# the one build type without NDEBUG. Both trees are only built; their tests
# are the ones above.
scripts/build.sh build-release -DMAPTREE_WERROR=ON -DCMAKE_BUILD_TYPE=Release
CC=clang CXX=clang++ scripts/build.sh build-clang -DMAPTREE_WERROR=ON -DCMAKE_BUILD_TYPE=Debug

# Further stages (kill test, fuzz smoke run, browser tests); each exits
# non-zero on failure.
for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  echo "== $stage"
  bash "$stage"
done
