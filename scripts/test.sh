#!/usr/bin/env bash
# Runs every test suite of the project; fails on the first suite that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure -j "$(nproc)"

# Sanitizer builds, leak checks and fuzz smoke runs.
scripts/robustness.sh
