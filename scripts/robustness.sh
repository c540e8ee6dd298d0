#!/usr/bin/env bash
# Robustness checks beyond the normal test suite (which already runs the
# differential test against the model at every read-buffer size):
#  1. the native tests and the differential test built with AddressSanitizer
#     and UndefinedBehaviorSanitizer into build-asan/; every differential job
#     ends with a leak check (open, read to the end, reset, read again, close,
#     for FASTA and FASTQ, plain and gzip files and standard input);
#  2. the kestro command's tests against its ASan and UBSan build;
#  3. under ThreadSanitizer, in build-tsan/: the native tests (the gzip
#     input's worker thread) and the kestro command's threaded cases (stats
#     -j, the progress line, pipes);
#  4. the Python tests (tests/python) against the module built with ASan
#     and UBSan, and its Arrow tests against the module built with
#     ThreadSanitizer (its worker threads), each installed in turn into
#     .venv-sanitizers/;
#  5. short libFuzzer runs of the fuzz targets in fuzz/, built with clang
#     into build-fuzz/ (all at once, KESTRO_FUZZ_SECONDS each, 30 by
#     default).
# Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(( $(nproc) < 2 ? $(nproc) : 2 ))
stage_started=$SECONDS
took() { echo "robustness: ($(( SECONDS - stage_started )) s)"; stage_started=$SECONDS; }

echo "robustness: native and differential tests under ASan and UBSan"
cmake -S . -B build-asan -DKESTRO_SANITIZE=ON -DKESTRO_BUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DKESTRO_DIFFERENTIAL_SEEDS=1-4 >/dev/null
cmake --build build-asan -j "$jobs"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# The small-buffer builds' corpus tests are left to the normal build: their
# standard input grows a few bytes at a time, and under ASan every growth is
# a copy (hours for the corpus).
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" \
  -E 'FailedGrowthEndsTheProcessWithAMessage|test_kestro_tiny[0-9]+\..*Corpus'
# The failed 8 TiB allocation checks its exact message on standard error,
# which ASan would precede with a warning of its own: the sanitizer's output
# goes to files here, and only its warning may be there.
ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:log_path="$scratch/asan" \
  ctest --test-dir build-asan --output-on-failure -R FailedGrowthEndsTheProcessWithAMessage
if cat "$scratch"/asan.* 2>/dev/null | grep -v -e 'WARNING: AddressSanitizer failed to allocate' -e '^$' | grep .; then
  echo "robustness: sanitizer reports above" >&2
  exit 1
fi

took
echo "robustness: the kestro command under ASan and UBSan"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 KESTRO_CLI="$PWD/build-asan/cli/kestro" \
  .venv/bin/python -m pytest -q -n "$jobs" tests/cli

took
echo "robustness: threads under ThreadSanitizer"
cmake -S . -B build-tsan -DKESTRO_SANITIZE_THREADS=ON -DKESTRO_BUILD_EXAMPLES=OFF \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" >/dev/null
cmake --build build-tsan -j "$jobs" --target test_kestro test_kestro_readers kestro_cli kestro_static
# Children of the native tests open handles, and so start workers, after a
# fork of a process with threads (die_after_fork=0). A child that the library
# ends on damage leaves its handle, and its worker, as it was: the tests look
# for workers left behind in /proc themselves (report_thread_leaks=0). The
# 8 TiB allocation is the allocator's business, not the threads'.
TSAN_OPTIONS=die_after_fork=0:report_thread_leaks=0 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R '^test_kestro(_readers)?\.' -E FailedGrowthEndsTheProcessWithAMessage
TSAN_OPTIONS=halt_on_error=1 KESTRO_CLI="$PWD/build-tsan/cli/kestro" \
  .venv/bin/python -m pytest -q -n "$jobs" tests/cli -k "threads or progress or pipe or standard_input or interleave"

took
echo "robustness: Python tests under ASan and UBSan"
# The module built with the sanitizers (KESTRO_PYTHON_SANITIZE, g++ to match
# the runtime preloaded below) into a virtual environment of its own, which
# the ThreadSanitizer build below takes over. The interpreter is not
# sanitized: the ASan runtime is preloaded (with the C++ runtime, which the
# interpreter does not load itself, so that ASan finds the functions it wraps
# for C++ exceptions), and Python's own allocator is bypassed so that ASan
# sees every block. The tests include objects still alive when the
# interpreter ends.
# scripts/setup.sh --tests makes it; made here when missing.
[ -x .venv-sanitizers/bin/python ] || python3 -m venv .venv-sanitizers
.venv-sanitizers/bin/python -m pip install -q -r scripts/sanitizers-requirements.txt
# Debug at -O1 with symbols: reports need names (pybind11 strips a Release
# module), and -O1 compiles faster than RelWithDebInfo's -O2. The library
# in it is the one the native stages built with the same sanitizer ($3).
sanitized_module() {
  CXX=g++ CMAKE_BUILD_PARALLEL_LEVEL="$jobs" .venv-sanitizers/bin/python -m pip install -q --no-build-isolation \
    --force-reinstall --no-deps -C cmake.define."$1"=ON -C cmake.build-type=Debug \
    -C cmake.define.CMAKE_CXX_FLAGS_DEBUG="-O1 -g" -C cmake.define.KESTRO_PYTHON_LIBRARY="$PWD/$3" \
    -C install.strip=false -C build-dir="$2" .
}
sanitized_module KESTRO_PYTHON_SANITIZE build-python-asan build-asan/libkestro.a
# pytest holds standard error during each test, and child processes have
# their own: the sanitizers' reports go to files, any one of which fails.
mkdir "$scratch/python-sanitizers"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  PYTHONMALLOC=malloc KESTRO_SANITIZED=1 \
  ASAN_OPTIONS=detect_leaks=1:log_path="$scratch/python-sanitizers/asan" \
  UBSAN_OPTIONS=print_stacktrace=1:log_path="$scratch/python-sanitizers/ubsan" \
  .venv-sanitizers/bin/python -m pytest -q -n "$jobs" -p no:cacheprovider tests/python
if ls "$scratch"/python-sanitizers/* >/dev/null 2>&1; then
  cat "$scratch"/python-sanitizers/* >&2
  echo "robustness: sanitizer reports from the Python tests above" >&2
  exit 1
fi

took
echo "robustness: the Python module's worker threads under ThreadSanitizer"
# Arrow batches of whole files read in parts by worker threads, and handed
# to pyarrow's threads through the C stream (pyarrow's own; the other
# consumers' threads are not instrumented, and leave).
.venv-sanitizers/bin/python -m pip uninstall -q -y polars duckdb
sanitized_module KESTRO_PYTHON_SANITIZE_THREADS build-python-tsan build-tsan/libkestro.a
mkdir "$scratch/python-tsan"
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" TSAN_OPTIONS=log_path="$scratch/python-tsan/tsan" \
  .venv-sanitizers/bin/python -m pytest -q -n "$jobs" -p no:cacheprovider tests/python/test_arrow.py \
  tests/python/test_splits.py
if ls "$scratch"/python-tsan/* >/dev/null 2>&1; then
  cat "$scratch"/python-tsan/* >&2
  echo "robustness: ThreadSanitizer reports from the Python tests above" >&2
  exit 1
fi

took
echo "robustness: fuzz smoke runs"
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DKESTRO_FUZZ=ON -DBUILD_TESTING=OFF \
  -DKESTRO_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_read fuzz_read_small fuzz_write
# The three targets at once, each for KESTRO_FUZZ_SECONDS (30 by default).
targets=(fuzz_read fuzz_read_small fuzz_write)
pids=()
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}; seeds=${seeds%_small}
  mkdir -p "$scratch/$target"
  build-fuzz/fuzz/$target -max_total_time="${KESTRO_FUZZ_SECONDS:-30}" -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="$scratch/$target-" -print_final_stats=1 "$scratch/$target" "$seeds" \
    >"$scratch/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  status=0
  wait "${pids[$i]}" || status=$?
  echo "robustness: $target: $(grep -E '^Done' "$scratch/$target.log" || echo "status $status")"
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$scratch/$target.log" >&2
    echo "robustness: $target FAILED (status $status); the failing input is shown above" >&2
    failed=1
  fi
done
[ "$failed" -eq 0 ] || exit 1
took
echo "robustness: sanitizer tests, thread sanitizer tests, differential test, Python tests under the sanitizers and fuzz smoke runs passed"
