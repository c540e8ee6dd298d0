#!/usr/bin/env bash
# Runs every test suite of the project; fails on the first suite that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ctest --test-dir build --output-on-failure -j "$(nproc)"

# End-to-end tests of the kestro command (built at build/cli/kestro, or
# $KESTRO_CLI).
python3 -m pytest -q tests/cli

# The Python module as scripts/setup.sh installed it.
python3 -m pytest -q tests/python

# Sanitizer builds, leak checks and fuzz smoke runs.
scripts/robustness.sh
