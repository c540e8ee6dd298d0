#!/usr/bin/env bash
# Installs what kestro needs to build and test on a fresh Debian machine, then
# builds it into build/. Safe to run again: it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake make zlib1g-dev libgtest-dev)
# scripts/robustness.sh: clang with its fuzzer and sanitizer runtimes, and
# Python for the differential test.
apt_packages+=(clang-14 libclang-rt-14-dev python3)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
