#!/usr/bin/env bash
# Builds what scripts/robustness.sh tests, in the order its stages need it:
#   tsan    build-tsan/: the native suites, the command and the library,
#           with ThreadSanitizer
#   asan    build-asan/: everything, with ASan and UBSan
#   python-asan, python-tsan
#           the Python module's wheel with each sanitizer (the library
#           linked whole from build-asan/ or build-tsan/), for
#           .venv-sanitizers/, which is made first when missing
#   fuzz    build-fuzz/: the libFuzzer targets, with clang
# Each finished step leaves STATUS/NAME.done; a failure leaves STATUS/failed
# and ends the builds; their output goes to STATUS/log.
#
#   scripts/robustness-builds.sh --start STATUS
#
# starts them in the background, in a process group of their own (its id is
# printed, for kill -- -ID), at low priority: scripts/test.sh starts them
# before its first stage, so that the builds take the cores the tests leave
# idle (while they wait on their children, pipes and sleeps), and
# scripts/robustness.sh waits for each step. scripts/setup.sh --tests starts
# them too, for the cores its last pip install leaves idle; a later start
# ends those and goes on from where they stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1-}" = --start ] && [ $# -eq 2 ]; then
  # The builds started earlier on this status (scripts/setup.sh starts them)
  # end first: two builders would write into the same trees. The builds
  # started here go on where those stopped.
  earlier=$(cat "$2/builder" 2>/dev/null || true)
  if [ -n "$earlier" ] && grep -qs robustness-builds.sh "/proc/$earlier/cmdline"; then
    kill -- -"$earlier" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 -- -"$earlier" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- -"$earlier" 2>/dev/null || true
  fi
  # A status left by an earlier run must not be read as this run's.
  rm -rf "$2"
  mkdir -p "$2"
  # SCHED_IDLE: a core that runs only these builds counts as idle for the
  # tests, which wake on it at once (at nice 19 alone, two tests that
  # wake often share one core while the builds keep the other). Not
  # setsid: a session of its own would be a scheduling group of its own
  # (autogroup), given half the cores whatever its priority.
  set -m
  chrt --idle 0 nice -n 19 "$PWD/scripts/robustness-builds.sh" "$2" </dev/null >/dev/null 2>&1 &
  echo $! >"$2/builder"
  echo $!
  exit 0
fi
[ $# -eq 1 ] && [ -d "$1" ] || { echo "usage: scripts/robustness-builds.sh --start STATUS" >&2; exit 2; }
status=$1
exec >"$status/log" 2>&1
trap '[ -e "$status/all.done" ] || touch "$status/failed"' EXIT
jobs=$(scripts/jobs.sh)
step() { echo "robustness-builds: $1 built ($(( SECONDS )) s)"; touch "$status/$1.done"; }

# -O1 with line tables (KESTRO_SANITIZE_DEBUG, -g1 by default): the reports'
# stack traces name functions, files and lines. ThreadSanitizer's build
# first: its stage mostly waits, and runs beside the ASan stages.
cmake -S . -B build-tsan -DKESTRO_SANITIZE_THREADS=ON -DKESTRO_BUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1"
cmake --build build-tsan -j "$jobs" --target test_kestro test_kestro_readers test_kestro_parts kestro_cli kestro_static
step tsan

cmake -S . -B build-asan -DKESTRO_SANITIZE=ON -DKESTRO_BUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1" -DKESTRO_DIFFERENTIAL_SEEDS=1-4
cmake --build build-asan -j "$jobs"
step asan

# The module built with the sanitizers (KESTRO_PYTHON_SANITIZE, g++ to match
# the runtime robustness.sh preloads), at -O1 with line tables: reports need
# names (pybind11 strips a Release module), and -O1 compiles faster than
# RelWithDebInfo's -O2. The library in it is the one built above with the
# same sanitizer ($3). scripts/setup.sh --tests makes the environment; made
# here when missing.
[ -x .venv-sanitizers/bin/python ] || python3 -m venv .venv-sanitizers
.venv-sanitizers/bin/python -m pip install -q -r scripts/sanitizers-requirements.txt
sanitized_wheel() {
  rm -rf "$2/wheel"
  CXX=g++ CMAKE_BUILD_PARALLEL_LEVEL="$jobs" .venv-sanitizers/bin/python -m pip wheel -q --no-build-isolation \
    --no-deps -C cmake.define."$1"=ON -C cmake.build-type=Debug -C cmake.define.CMAKE_CXX_FLAGS_DEBUG="-O1" \
    -C cmake.define.KESTRO_PYTHON_LIBRARY="$PWD/$3" -C install.strip=false -C build-dir="$2" -w "$2/wheel" .
}
sanitized_wheel KESTRO_PYTHON_SANITIZE build-python-asan build-asan/libkestro.a
step python-asan
sanitized_wheel KESTRO_PYTHON_SANITIZE_THREADS build-python-tsan build-tsan/libkestro.a
step python-tsan

CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DKESTRO_FUZZ=ON -DBUILD_TESTING=OFF \
  -DKESTRO_BUILD_EXAMPLES=OFF
cmake --build build-fuzz -j "$jobs" --target fuzz_read fuzz_read_small fuzz_write
step fuzz
touch "$status/all.done"
