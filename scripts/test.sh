#!/usr/bin/env bash
# Runs every test suite on what this tree builds now (after
# scripts/setup.sh --tests); fails on the first suite that fails. Each stage
# says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
started=$SECONDS
stage_started=$SECONDS
stage() {
  echo "test: ${1} ($(( SECONDS - stage_started )) s; $(( SECONDS - started )) s in all)"
  stage_started=$SECONDS
}

# The sanitized builds of the robustness checks (the last stage) start now,
# at low priority: they take the cores the stages before leave idle, and
# are ready sooner (scripts/robustness-builds.sh).
export KESTRO_ROBUSTNESS_BUILDS=build-robustness
robustness_builds=$(scripts/robustness-builds.sh --start "$KESTRO_ROBUSTNESS_BUILDS")
trap 'kill -- -"$robustness_builds" 2>/dev/null || true' EXIT

# The native build and its tests: the GoogleTest suites (the core suites
# also on a library that inflates gzip input with zlib instead of ISA-L),
# the differential test (in two halves, one per core), the installed package
# used from C and C++.
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
stage "native build and tests"

# The benchmark harness on small data, native cases only and one round, on
# the programs just built: every case must still read the right counts; no
# time is judged. It skips (77) without the data generator beside the tree,
# which CI (KESTRO_REQUIRE_CORPUS) does not allow.
status=0
python3 bench/run.py --quick --no-python --rounds 1 --native-build build \
  --data build/bench-data --output build/bench-quick >build/bench-quick.log 2>&1 || status=$?
if [ "$status" -eq 77 ] && [ -z "${KESTRO_REQUIRE_CORPUS-}" ]; then
  echo "test: the quick benchmark check is skipped: $(tail -n 1 build/bench-quick.log)"
elif [ "$status" -ne 0 ]; then
  tail -n 40 build/bench-quick.log >&2
  echo "test: the quick benchmark check FAILED (status $status)" >&2
  exit 1
fi
stage "quick benchmark check"

# The Python module and the kestro command as users get them: the
# self-contained wheel, checked in a fresh virtual environment, then
# installed into .venv in place of whatever was there.
wheel=$(scripts/build-wheel.sh)
.venv/bin/python tests/wheel/check_wheel.py "$wheel"
.venv/bin/python -m pip install -q --no-deps --force-reinstall "$wheel"
.venv/bin/python -c 'import sys, _kestro
assert _kestro.__file__.startswith(sys.prefix), "_kestro imported from " + _kestro.__file__'
stage "wheel"

# The documentation, built from the sources it describes: the site with
# warnings as errors (the Python reference from the tree's docstrings and the
# wheel's _kestro, the C reference from lib/kestro.h, every command's help
# from build/cli/kestro or $KESTRO_CLI), then every Python example of its
# pages and docstrings run as doctests on data/. The second build reuses the
# first's parsed pages (-d); -E reads them all afresh each run.
.venv/bin/python -m sphinx -W --keep-going -q -E -d build/docs/doctrees -b html docs build/docs/html
.venv/bin/python -m sphinx -W --keep-going -q -d build/docs/doctrees -b doctest docs build/docs/doctest
# A doctest build that finds no example passes: this one must have run some.
grep -qE '^ +[1-9][0-9]* tests$' build/docs/doctest/output.txt \
  || { echo "test: the documentation's doctest build ran no example" >&2; exit 1; }
stage "documentation"

# pytest (pyproject.toml's testpaths): the command's end-to-end tests
# (build/cli/kestro, or $KESTRO_CLI) and the module's tests, spread over the
# cores (pytest-xdist); a test's xdist_group keeps its group on one worker
# (the Spark tests: one JVM, not one per worker).
.venv/bin/python -m pytest -q -n "$jobs" --dist loadgroup
stage "command and Python tests"

# Sanitizer builds, leak checks and fuzz smoke runs.
scripts/robustness.sh
stage "robustness checks"
