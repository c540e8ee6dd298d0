#!/usr/bin/env bash
# Runs every test suite on what this tree builds now (after
# scripts/setup.sh --tests); fails on the first suite that fails.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The native build and its tests: the GoogleTest suites, the differential
# test, the installed package used from C and C++, the quick benchmark check.
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The native tests again on a library that inflates gzip input with zlib
# instead of ISA-L: the same text and the same messages for the same damage.
cmake -S . -B build-zlib -DKESTRO_WITH_ISAL=OFF -DKESTRO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-zlib -j "$jobs" --target test_kestro
ctest --test-dir build-zlib --output-on-failure -j "$jobs" -R '^test_kestro\.'

# The Python module and the kestro command as users get them: the
# self-contained wheel, checked in a fresh virtual environment, then
# installed into .venv in place of whatever was there.
wheel=$(scripts/build-wheel.sh)
.venv/bin/python tests/wheel/check_wheel.py "$wheel"
.venv/bin/python -m pip install -q --no-deps --force-reinstall "$wheel"
.venv/bin/python -c 'import sys, _kestro
assert _kestro.__file__.startswith(sys.prefix), "_kestro imported from " + _kestro.__file__'

# pytest (pyproject.toml's testpaths): the command's end-to-end tests
# (build/cli/kestro, or $KESTRO_CLI) and the module's tests.
.venv/bin/python -m pytest -q

# Sanitizer builds, leak checks and fuzz smoke runs.
scripts/robustness.sh
