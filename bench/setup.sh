#!/usr/bin/env bash
# Installs the Debian packages the benchmark needs besides kestro's own build
# dependencies (scripts/setup.sh): the native peers seqtk, seqkit and kseq.h
# (libhts-dev), igzip (isal), GNU time for peak RSS, and venv support. The
# Python peers are installed by bench/run.py into its own virtualenv.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake make zlib1g-dev seqtk seqkit libhts-dev isal time gzip coreutils)
# kestro qc's peers (bench/qc_bench.py).
apt_packages+=(fastqc fastp)
python3 -m venv --help >/dev/null 2>&1 || apt_packages+=(python3-venv)
scripts/apt-install.sh "${apt_packages[@]}"
