#!/usr/bin/env bash
# Prints how many jobs the robustness builds and sanitized test runs take at
# once: PER_CORE (1 unless given) per core, and at most one per 2 GiB of
# available memory (a sanitized compile or test process takes up to about
# 1 GiB), at least one.
#
#   scripts/jobs.sh [PER_CORE]
set -euo pipefail
per_core=${1-1}
jobs=$(( $(nproc) * per_core ))
available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null || true)
if [ -n "$available_kib" ]; then
  by_memory=$(( available_kib / (2 * 1024 * 1024) ))
  [ "$by_memory" -lt "$jobs" ] && jobs=$by_memory
fi
[ "$jobs" -ge 1 ] || jobs=1
echo "$jobs"
