#!/usr/bin/env bash
# Prints how many jobs the robustness builds and sanitized test runs take at
# once: PER_CORE (1 unless given) per core, and at most one per GIB_PER_JOB
# (2 unless given) of available memory, at least one. A sanitized compile
# or test process takes up to about 1 GiB; ThreadSanitizer's stage, which
# runs beside the ASan stages and their builds, asks for 3.
#
#   scripts/jobs.sh [PER_CORE [GIB_PER_JOB]]
set -euo pipefail
per_core=${1-1}
gib_per_job=${2-2}
jobs=$(( $(nproc) * per_core ))
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
if [ -n "$available_kib" ]; then
  by_memory=$(( available_kib / (gib_per_job * 1024 * 1024) ))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
