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
#     -j, the progress line, pipes), beside 1 and 2;
#  4. the Python tests (tests/python) against the module built with ASan
#     and UBSan, and its Arrow tests against the module built with
#     ThreadSanitizer (its worker threads), each installed in turn into
#     .venv-sanitizers/;
#  5. short libFuzzer runs of the fuzz targets in fuzz/, built with clang
#     into build-fuzz/ (all at once, KESTRO_FUZZ_SECONDS each, 30 by
#     default).
# The builds are scripts/robustness-builds.sh's, which runs beside the
# stages and ahead of them: each stage waits for its build. scripts/test.sh
# starts it before its own first stage and names its status directory in
# KESTRO_ROBUSTNESS_BUILDS; run alone, this script starts it.
# Fails on the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(scripts/jobs.sh)
stage_started=$SECONDS
took() { echo "robustness: ($(( SECONDS - stage_started )) s)"; stage_started=$SECONDS; }

scratch=$(mktemp -d)
builder=""
tsan_stage=""
finish() {
  [ -z "$builder" ] || kill -- -"$builder" 2>/dev/null || true
  [ -z "$tsan_stage" ] || kill -- -"$tsan_stage" 2>/dev/null || true
  rm -rf "$scratch"
}
trap finish EXIT
builds=${KESTRO_ROBUSTNESS_BUILDS-}
if [ -z "$builds" ]; then
  builds=build-robustness
  builder=$(scripts/robustness-builds.sh --start "$builds")
fi
# Waits for a build of scripts/robustness-builds.sh; its failure shows its
# output and fails here.
built() {
  local waited=$SECONDS
  until [ -e "$builds/$1.done" ]; do
    if [ -e "$builds/failed" ]; then
      tail -n 60 "$builds/log" >&2
      echo "robustness: the $1 build FAILED (all of its output: $builds/log)" >&2
      exit 1
    fi
    sleep 0.5
  done
  echo "robustness: the $1 build is ready (waited $(( SECONDS - waited )) s)"
}

# Fails on the reports the sanitizers left in directory $1 ($2: whose).
fail_on_reports() {
  if ls "$1"/* >/dev/null 2>&1; then
    cat "$1"/* >&2
    echo "robustness: $2 above" >&2
    exit 1
  fi
}

echo "robustness: threads under ThreadSanitizer (beside the ASan stages: it mostly waits)"
built tsan
# Children of the native tests open handles, and so start workers, after a
# fork of a process with threads (die_after_fork=0). A child that the library
# ends on damage leaves its handle, and its worker, as it was: the tests look
# for workers left behind in /proc themselves (report_thread_leaks=0). The
# 8 TiB allocation is the allocator's business, not the threads'.
# A process that ends with threads still running (the pool's idle workers
# live on for 2 s) sleeps a second under ThreadSanitizer first, so that
# races with its ending show (atexit_sleep_ms): these runs mostly wait. So
# they take four jobs a core (at most one per 3 GiB of memory: the ASan
# stages beside take theirs), the native suites and the command's cases
# at once, and run beside the ASan stages below; their output is shown,
# and their failure fails, after them.
waiting_jobs=$(scripts/jobs.sh 4 3)
set -m  # its own process group, ended with this script
(
  stage_started=$SECONDS
  TSAN_OPTIONS=die_after_fork=0:report_thread_leaks=0 \
    ctest --test-dir build-tsan --output-on-failure -j "$waiting_jobs" -R '^test_kestro(_readers|_parts)?\.' \
    -E FailedGrowthEndsTheProcessWithAMessage >"$scratch/tsan-native.log" 2>&1 &
  native=$!
  status=0
  TSAN_OPTIONS=halt_on_error=1 KESTRO_CLI="$PWD/build-tsan/cli/kestro" \
    .venv/bin/python -m pytest -q -n "$waiting_jobs" -p no:cacheprovider --basetemp="$scratch/tsan-cli" tests/cli \
    -k "threads or parts or progress or pipe or standard_input or interleave" >"$scratch/tsan-cli.log" 2>&1 || status=$?
  wait "$native" || status=$?
  cat "$scratch/tsan-native.log" "$scratch/tsan-cli.log"
  [ "$status" -eq 0 ] || exit "$status"
  echo "robustness: threads under ThreadSanitizer passed ($(( SECONDS - stage_started )) s)"
) >"$scratch/tsan.log" 2>&1 &
tsan_stage=$!
set +m

echo "robustness: native and differential tests under ASan and UBSan"
built asan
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
took
echo "robustness: threads under ThreadSanitizer, which ran beside"
status=0
wait "$tsan_stage" || status=$?
cat "$scratch/tsan.log"
if [ "$status" -ne 0 ]; then
  echo "robustness: the ThreadSanitizer stage FAILED (status $status)" >&2
  exit 1
fi

took
echo "robustness: Python tests under ASan and UBSan"
# The module built with the sanitizers (robustness-builds.sh) installed into
# a virtual environment of its own, which the ThreadSanitizer build below
# takes over. The interpreter is not
# sanitized: the ASan runtime is preloaded (with the C++ runtime, which the
# interpreter does not load itself, so that ASan finds the functions it wraps
# for C++ exceptions), and Python's own allocator is bypassed so that ASan
# sees every block. The tests include objects still alive when the
# interpreter ends.
built python-asan
sanitized_module() {
  .venv-sanitizers/bin/python -m pip install -q --force-reinstall --no-deps "$1"/wheel/kestro-*.whl
}
sanitized_module build-python-asan
# pytest holds standard error during each test, and child processes have
# their own: the sanitizers' reports go to files, any one of which fails.
mkdir "$scratch/python-sanitizers"
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  PYTHONMALLOC=malloc KESTRO_SANITIZED=1 \
  ASAN_OPTIONS=detect_leaks=1:log_path="$scratch/python-sanitizers/asan" \
  UBSAN_OPTIONS=print_stacktrace=1:log_path="$scratch/python-sanitizers/ubsan" \
  .venv-sanitizers/bin/python -m pytest -q -n "$jobs" -p no:cacheprovider tests/python
fail_on_reports "$scratch/python-sanitizers" "sanitizer reports from the Python tests"

took
echo "robustness: the Python module's worker threads under ThreadSanitizer"
# Arrow batches of whole files read in parts by worker threads, and handed
# to pyarrow's threads through the C stream (pyarrow's own; the other
# consumers' threads are not instrumented, and leave).
.venv-sanitizers/bin/python -m pip uninstall -q -y polars duckdb
built python-tsan
sanitized_module build-python-tsan
mkdir "$scratch/python-tsan"
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" TSAN_OPTIONS=log_path="$scratch/python-tsan/tsan" \
  .venv-sanitizers/bin/python -m pytest -q -n "$jobs" -p no:cacheprovider tests/python/test_arrow.py \
  tests/python/test_splits.py
fail_on_reports "$scratch/python-tsan" "ThreadSanitizer reports from the Python tests"

took
echo "robustness: fuzz smoke runs"
built fuzz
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
