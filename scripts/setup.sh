#!/usr/bin/env bash
# Installs what kestro needs to build and test on a fresh Debian machine, then
# builds it into build/. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake make zlib1g-dev libgtest-dev)
# The kestro command's grep -r: PCRE2.
apt_packages+=(libpcre2-dev)
# scripts/robustness.sh: clang with its fuzzer and sanitizer runtimes, and
# Python for the differential test.
apt_packages+=(clang-14 libclang-rt-14-dev python3)
scripts/apt-install.sh "${apt_packages[@]}"

# The benchmark's Debian peers, for the quick benchmark check among the tests.
bench/setup.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"

# pytest runs the command-line tests (tests/cli) and the Python module's
# (tests/python), which check the package's types with mypy.
for tool in pytest mypy; do
  if ! python3 -c "import $tool" >/dev/null 2>&1; then
    echo "setup: installing $tool"
    python3 -m pip install -q "$tool"
  fi
done

# The Python package kestro, its module _kestro and the kestro command,
# built and installed by pip from pyproject.toml; pip fetches
# scikit-build-core and pybind11 for the build.
python3 -m pip install -q .
