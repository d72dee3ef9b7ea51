#!/usr/bin/env bash
# Fuzz smoke run: builds build-fuzz/ and runs every libFuzzer harness for a
# few seconds, so that the harnesses stay working (scripts/fuzz.sh for the
# long form).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash scripts/fuzz.sh 5
