#!/usr/bin/env python3
"""Times many gzip handles open at once in one process: kestro against dnaio.

    python3 bench/fanout_bench.py                # 1,000 files, 2.5 M reads, 3 rounds
    python3 bench/fanout_bench.py --quick        # 100 files, 50,000 reads, 1 round

The three cases, each a whole process of its own, interleaved round by
round (kestro, then its peer), medians of the rounds:

1. writers: FILES gzip outputs opened at once from Python (`kestro.open(path,
   "w")` at the default level; `dnaio.open(path, mode="w",
   compression_level=6, open_threads=0)`), then WRITE records written to
   them round-robin (record i to output i % FILES), read from a plain FASTQ
   file by the same library, then all closed;
2. demux: READS short reads fanned out into one BGZF output per sample by
   the barcode at the end of the header's comment (`1:N:0:ACGTACGT+TTGGCCAA`,
   384 samples, about 2% of the reads with a barcode of none of them):
   `kestro demux --barcodes TABLE` against the same loop written with dnaio
   (a dict from barcode to the sample's writer, the rest to one unmatched
   file) at dnaio's default level (1), and with --dnaio-level6 also at level
   6 (kestro's default level for FASTQ; some 100 s of CPU a round on the
   full data, which is why it is asked for);
3. readers: FILES gzip inputs (`gzip -6` members, made by Python's zlib at
   level 6) opened at once and read round-robin, one record from each in
   turn, until all end (a k-way merge), counting records and bases.

Each process is timed by its wall time and CPU time (user + system) and its
peak RSS (wait4's ru_maxrss). Threads: the Python children read `Threads:`
of /proc/self/status after all handles are open, after all records are
written (before closing) and, when reading, every 50 passes; this script
also reads /proc/PID/status of every child every 10 ms, which catches
threads that end between those moments and the command's; the most seen
either way is reported. Every child's soft RLIMIT_NOFILE is raised to the
hard limit before it starts (1,000 open files need about 1,100
descriptors). The outputs of the first round are checked: each writer's
record count and bytes, each sample's record count against the generated
data's, the readers' counts of records and bases.

The data are made once under --data (default /dev/shm/kestro-fanout-bench):
the short reads of ../shared/bench/gen_data.py with their comments rewritten
(fixed seed), the barcode table, and the readers' gzip files. dnaio comes from
a virtual environment beside the data (made on the first run), or from
--dnaio-python. The medians go to FANOUT_RESULTS.md and fanout_results.json
in --output (default: bench/ for a full run, the data directory for --quick),
and the table to standard output. The exit status is 1 when an output or a
count is wrong; no time is judged in the status.
"""
import argparse
import gzip
import json
import os
import platform
import random
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
KESTRO = os.environ.get("KESTRO_CLI", str(REPO / "build" / "cli" / "kestro"))
SAMPLES = 384
UNMATCHED_SHARE = 0.02
SEED = 20261217
WRITE_PER_FILE = 600
READ_PER_FILE = 2500
# 1,000 files at once, plus the interpreter's own and the standard streams.
DESCRIPTORS_NEEDED = 1100

# Shared by the Python children: the thread count of the process.
PRELUDE = """
import json, sys, time
def threads():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
"""

WRITERS = {
    "kestro": """
import kestro
def open_writer(path):
    return kestro.open(path, mode="w")
def open_reader(path):
    return kestro.open(path)
# The size of the library's worker pool, where it has one.
pool = getattr(kestro, "worker_threads", None)
pool = pool() if callable(pool) else pool
""",
    "dnaio": """
import dnaio
def open_writer(path):
    return dnaio.open(path, mode="w", compression_level=6, open_threads=0)
def open_reader(path):
    return dnaio.open(path, open_threads=0)
pool = None
""",
}

# argv: source FASTQ, output directory, files, records per file.
WRITERS_LOOP = """
source, outdir, files, per_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
start = time.perf_counter()
writers = [open_writer(f"{outdir}/w{i:04d}.fq.gz") for i in range(files)]
samples = [threads()]
total = files * per_file
written = 0
with open_reader(source) as reads:
    for record in reads:
        if written == total:
            break
        writers[written % files].write(record)
        written += 1
samples.append(threads())
for writer in writers:
    writer.close()
print(json.dumps({"seconds": time.perf_counter() - start, "threads": samples, "pool": pool, "records": written}))
"""

READERS_LOOP = """
paths = sys.argv[1:]
start = time.perf_counter()
readers = [open_reader(path) for path in paths]
samples = [threads()]
live = [iter(reader) for reader in readers]
records = bases = passes = 0
while live:
    still = []
    for reads in live:
        record = next(reads, None)
        if record is not None:
            records += 1
            bases += len(record.sequence)
            still.append(reads)
    live = still
    passes += 1
    if passes % 50 == 1:
        samples.append(threads())
samples.append(threads())
for reader in readers:
    reader.close()
print(json.dumps({"seconds": time.perf_counter() - start, "threads": samples, "pool": pool, "records": records,
                  "bases": bases}))
"""

# argv: input FASTQ, barcode table, output directory, level (or "default").
DEMUX_DNAIO = """
import dnaio
source, table_path, outdir, level = sys.argv[1:5]
options = {} if level == "default" else {"compression_level": int(level)}
start = time.perf_counter()
samples = {}
with open(table_path) as table:
    for line in table:
        fields = line.split()
        if fields and not fields[0].startswith("#"):
            samples[fields[0]] = fields[1]
writers = {name: dnaio.open(f"{outdir}/{name}.fq.gz", mode="w", open_threads=0, **options)
           for name in sorted(set(samples.values()))}
by_barcode = {barcode: writers[name] for barcode, name in samples.items()}
unmatched = dnaio.open(f"{outdir}/unmatched.fq.gz", mode="w", open_threads=0, **options)
find = by_barcode.get
with dnaio.open(source, open_threads=0) as reads:
    for record in reads:
        comment = record.comment
        (find(comment.rpartition(":")[2], unmatched) if comment else unmatched).write(record)
peak = threads()
for writer in writers.values():
    writer.close()
unmatched.close()
print(json.dumps({"seconds": time.perf_counter() - start, "threads": [peak], "pool": None}))
"""


class Run:
    """One whole process: wall and CPU seconds, peak RSS in MB, the most
    threads seen (by the child itself when it reports them, else polled
    from /proc) and what the child printed."""

    def __init__(self, argv):
        self.argv = argv
        self.wall = self.cpu = self.rss_mb = 0.0
        self.threads = 0
        self.report = {}


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY or soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def polled_threads(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(argv):
    """Runs argv to its end; its rusage comes from wait4 in a thread of
    this process while the main thread polls its thread count."""
    result = Run(argv)
    start = time.perf_counter()
    # Files, not pipes: nothing is read until the child has ended.
    stdout, stderr = tempfile.TemporaryFile(), tempfile.TemporaryFile()
    child = subprocess.Popen(argv, stdout=stdout, stderr=stderr, preexec_fn=raise_descriptor_limit)
    ended = {}

    def reap():
        _, status, usage = os.wait4(child.pid, 0)
        ended["wall"] = time.perf_counter() - start
        ended["status"], ended["usage"] = status, usage

    reaper = threading.Thread(target=reap)
    reaper.start()
    polled = 0
    while reaper.is_alive():
        polled = max(polled, polled_threads(child.pid))
        time.sleep(0.01)
    reaper.join()
    child.returncode = os.waitstatus_to_exitcode(ended["status"])
    stdout.seek(0)
    stderr.seek(0)
    out, err = stdout.read(), stderr.read()
    stdout.close()
    stderr.close()
    if child.returncode != 0:
        raise BenchFailure(f"{Path(argv[0]).name} ended with status {child.returncode}: "
                           f"{err.decode(errors='replace').strip()[-2000:]}")
    usage = ended["usage"]
    result.wall = ended["wall"]
    result.cpu = usage.ru_utime + usage.ru_stime
    result.rss_mb = usage.ru_maxrss / 1024
    lines = out.decode().strip().splitlines()
    if lines and lines[-1].startswith("{"):
        result.report = json.loads(lines[-1])
    # The child's own samples at the moments that matter, and this
    # process's polls, which also catch threads that end between them
    # (a gzip reader's worker ends at the end of its file).
    result.threads = max((result.report.get("threads") or []) + [polled])
    return result


class BenchFailure(Exception):
    pass


def dual_barcodes(rng, count):
    """count distinct barcodes of 8 + 8 bases, written Illumina's way."""
    barcodes = set()
    while len(barcodes) < count:
        barcodes.add("".join(rng.choice("ACGT") for _ in range(8)) + "+" +
                     "".join(rng.choice("ACGT") for _ in range(8)))
    return sorted(barcodes)


def prepare(data, reads, generator):
    """The demultiplexing input, its table and its expected counts, made
    once; returns the manifest."""
    data.mkdir(parents=True, exist_ok=True)
    manifest_path = data / "manifest.json"
    if manifest_path.exists():
        return json.loads(manifest_path.read_text())
    if not generator.is_file():
        raise BenchFailure(f"{generator}: the data generator is not there (give it with --gen)")
    made = data / "gen"
    subprocess.run([sys.executable, str(generator), "--outdir", str(made), "--only", "a", "--no-gzip",
                    "--short-reads", str(reads)], check=True, stdout=subprocess.DEVNULL)
    rng = random.Random(SEED)
    barcodes = dual_barcodes(rng, SAMPLES + 200)
    table, strangers = barcodes[:SAMPLES], barcodes[SAMPLES:]
    names = {barcode: f"S{i + 1:03d}" for i, barcode in enumerate(table)}
    with open(data / "barcodes.tsv", "w") as out:
        out.write("# barcode\tsample\n")
        for barcode in table:
            out.write(f"{barcode}\t{names[barcode]}\n")
    counts = {name: 0 for name in names.values()}
    counts["unmatched"] = 0
    records = bases = 0
    with open(made / "short.fq", "rb") as source, open(data / "demux.fq", "wb") as out:
        while True:
            header = source.readline()
            if not header:
                break
            sequence, plus, quality = source.readline(), source.readline(), source.readline()
            if rng.random() < UNMATCHED_SHARE:
                barcode = rng.choice(strangers)
                counts["unmatched"] += 1
            else:
                barcode = table[rng.randrange(SAMPLES)]
                counts[names[barcode]] += 1
            name = header.split(None, 1)[0]
            out.write(b"%s 1:N:0:%s\n%s%s%s" % (name, barcode.encode(), sequence, plus, quality))
            records += 1
            bases += len(sequence) - 1
    shutil.rmtree(made)
    manifest = {"reads": records, "bases": bases, "samples": counts, "bytes": (data / "demux.fq").stat().st_size}
    manifest_path.write_text(json.dumps(manifest, indent=1) + "\n")
    return manifest


def prepare_readers(data, files, per_file):
    """files gzip files of per_file records each, the demultiplexing
    input's first records in order, compressed by zlib at level 6 (one gzip
    member, as `gzip -6` makes); made once. Returns their paths and the
    records and bases they hold."""
    where = data / f"readers-{files}x{per_file}"
    done = where / "counts.json"
    paths = [where / f"r{i:04d}.fq.gz" for i in range(files)]
    if done.exists():
        return paths, json.loads(done.read_text())
    where.mkdir(parents=True, exist_ok=True)
    records = bases = 0
    with open(data / "demux.fq", "rb") as source:
        for path in paths:
            lines = [source.readline() for _ in range(4 * per_file)]
            if not lines[-1]:
                raise BenchFailure(f"{data / 'demux.fq'} holds fewer than {files * per_file} records")
            bases += sum(len(line) - 1 for line in lines[1::4])
            records += per_file
            path.write_bytes(gzip.compress(b"".join(lines), compresslevel=6, mtime=0))
    counts = {"records": records, "bases": bases}
    done.write_text(json.dumps(counts) + "\n")
    return paths, counts


def dnaio_python(args):
    if args.dnaio_python:
        return args.dnaio_python
    venv = args.data / "venv"
    if not (venv / "bin" / "python").exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "dnaio"], check=True)
    return str(venv / "bin" / "python")


def demux_built():
    try:
        return subprocess.run([KESTRO, "demux", "--help"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0
    except OSError:
        return False


def fresh(directory):
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    return directory


def check_writers(outdir, files, per_file, source):
    """Each output holds per_file records, and all of them together the
    source's first files * per_file records, byte for byte in total size."""
    expected = 0
    with open(source, "rb") as f:
        for _ in range(4 * files * per_file):
            expected += len(f.readline())
    total = 0
    for i in range(files):
        text = gzip.decompress((outdir / f"w{i:04d}.fq.gz").read_bytes())
        lines = text.count(b"\n")
        if lines != 4 * per_file:
            raise BenchFailure(f"{outdir}/w{i:04d}.fq.gz: {lines // 4} records, not {per_file}")
        total += len(text)
    if total != expected:
        raise BenchFailure(f"{outdir}: {total} bytes of FASTQ written, not {expected}")


def check_demux(outdir, counts):
    """A file per sample with the sample's records (a sample without any may
    have an empty file or none), and no other file."""
    found = {path.name for path in outdir.iterdir()}
    wanted = {f"{name}.fq.gz" for name, count in counts.items() if count}
    allowed = {f"{name}.fq.gz" for name in counts}
    if not wanted <= found <= allowed:
        raise BenchFailure(f"{outdir}: outputs {sorted(found - allowed)[:5]} not expected, "
                           f"{sorted(wanted - found)[:5]} missing")
    for name, count in counts.items():
        if f"{name}.fq.gz" in found:
            lines = gzip.decompress((outdir / f"{name}.fq.gz").read_bytes()).count(b"\n")
            if lines != 4 * count:
                raise BenchFailure(f"{outdir}/{name}.fq.gz: {lines // 4} records, not {count}")


def ratio(ours, theirs):
    return ours / theirs if ours is not None and theirs else None


def describe(value, digits=2):
    return "n/a" if value is None else f"{value:.{digits}f}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="100 files, 50,000 reads, 1 round")
    parser.add_argument("--files", type=int, help="handles open at once (1,000; --quick 100)")
    parser.add_argument("--reads", type=int, help="reads to demultiplex (2,500,000; --quick 50,000)")
    parser.add_argument("--rounds", type=int, help="rounds (3; --quick 1)")
    parser.add_argument("--cases", default="writers,demux,readers", help="which cases, comma-separated")
    parser.add_argument("--data", type=Path, default=Path("/dev/shm/kestro-fanout-bench"))
    parser.add_argument("--gen", type=Path, help="gen_data.py (default ../shared/bench/gen_data.py)")
    parser.add_argument("--python", default=str(REPO / ".venv" / "bin" / "python"),
                        help="the Python with kestro installed")
    parser.add_argument("--dnaio-python", help="a Python with dnaio installed (default: a venv beside the data)")
    parser.add_argument("--dnaio-level6", action="store_true",
                        help="demultiplex with dnaio at level 6 too (kestro's default level)")
    parser.add_argument("--before", type=Path, default=REPO / "bench" / "fanout_results.json",
                        help="results whose kestro without a pool the writers' memory is judged against "
                             "(default: the committed bench/fanout_results.json)")
    parser.add_argument("--output", type=Path, help="where the report goes (bench/; --quick: the data directory)")
    args = parser.parse_args(argv)
    files = args.files or (100 if args.quick else 1000)
    reads = args.reads or (50_000 if args.quick else 2_500_000)
    rounds = args.rounds or (1 if args.quick else 3)
    write_per_file = WRITE_PER_FILE if not args.quick else 500
    read_per_file = READ_PER_FILE if not args.quick else 500
    cases = set(args.cases.split(","))
    if files * max(write_per_file, read_per_file) > reads:
        parser.error(f"{files} files of {max(write_per_file, read_per_file)} records need that many reads at least")
    generator = args.gen or next((p for p in (REPO.parent / "shared/bench/gen_data.py",
                                              Path("/work/shared/bench/gen_data.py")) if p.is_file()),
                                 REPO.parent / "shared/bench/gen_data.py")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < files + 100:
        sys.exit(f"fanout_bench: the hard limit of open files is {hard}; {files} files need {files + 100}")
    data = args.data / str(reads)
    output = args.output or (data if args.quick else REPO / "bench")
    try:
        manifest = prepare(data, reads, generator)
        reader_paths, reader_counts = prepare_readers(data, files, read_per_file)
    except BenchFailure as failure:
        sys.exit(f"fanout_bench: {failure}")
    peer = dnaio_python(args)
    source = data / "demux.fq"
    table = data / "barcodes.tsv"
    out = data / "out"
    have_demux = demux_built()

    # (case, tool) -> argv, or a reason it is not run.
    plan = {}
    if "writers" in cases:
        for tool, python in (("kestro", args.python), ("dnaio", peer)):
            plan["writers", tool] = [python, "-c", PRELUDE + WRITERS[tool] + WRITERS_LOOP, str(source),
                                     str(out / f"writers-{tool}"), str(files), str(write_per_file)]
    if "demux" in cases:
        plan["demux", "kestro"] = ([KESTRO, "demux", "-q", "-O", str(out / "demux-kestro"), "--barcodes", str(table),
                                    str(source)] if have_demux else "not built")
        # At dnaio's default level (1), the same work as the peer's loop.
        plan["demux", "kestro -l 1"] = ([KESTRO, "demux", "-q", "-l", "1", "-O", str(out / "demux-kestro -l 1"),
                                         "--barcodes", str(table), str(source)] if have_demux else "not built")
        plan["demux", "dnaio"] = [peer, "-c", PRELUDE + DEMUX_DNAIO, str(source), str(table),
                                  str(out / "demux-dnaio"), "default"]
        if args.dnaio_level6:
            plan["demux", "dnaio -6"] = [peer, "-c", PRELUDE + DEMUX_DNAIO, str(source), str(table),
                                         str(out / "demux-dnaio -6"), "6"]
    if "readers" in cases:
        for tool, python in (("kestro", args.python), ("dnaio", peer)):
            plan["readers", tool] = [python, "-c", PRELUDE + WRITERS[tool] + READERS_LOOP,
                                     *map(str, reader_paths)]

    runs = {key: [] for key, argv in plan.items() if not isinstance(argv, str)}
    failures = []
    for round_number in range(rounds):
        for (case, tool), argv in plan.items():
            if isinstance(argv, str) or (case, tool) in {tuple(f[:2]) for f in failures}:
                continue
            target = out / f"{case}-{tool}"
            if case != "readers":
                fresh(target)
            try:
                result = run(argv)
                if round_number == 0:
                    if case == "writers":
                        check_writers(target, files, write_per_file, source)
                    elif case == "demux":
                        check_demux(target, manifest["samples"])
                    else:
                        got = (result.report.get("records"), result.report.get("bases"))
                        if got != (reader_counts["records"], reader_counts["bases"]):
                            raise BenchFailure(f"read {got[0]} records and {got[1]} bases, not "
                                               f"{reader_counts['records']} and {reader_counts['bases']}")
            except BenchFailure as failure:
                failures.append((case, tool, str(failure)))
                print(f"fanout_bench: {case}, {tool}: FAILED: {failure}", file=sys.stderr)
                continue
            finally:
                if case != "readers":
                    shutil.rmtree(target, ignore_errors=True)
            runs[case, tool].append(result)
            print(f"fanout_bench: round {round_number + 1}, {case}, {tool}: {result.wall:.2f} s wall, "
                  f"{result.cpu:.2f} s CPU, {result.rss_mb:.0f} MB, {result.threads} threads", file=sys.stderr)
    shutil.rmtree(out, ignore_errors=True)

    rows = {}
    for key, results in runs.items():
        if results:
            pools = {r.report.get("pool") for r in results}
            rows[key] = {"case": key[0], "tool": key[1], "rounds": len(results),
                         "wall_s": statistics.median(r.wall for r in results),
                         "cpu_s": statistics.median(r.cpu for r in results),
                         "peak_rss_mb": max(r.rss_mb for r in results),
                         "threads": max(r.threads for r in results),
                         "pool": pools.pop() if len(pools) == 1 else None,
                         "walls": [r.wall for r in results], "cpus": [r.cpu for r in results]}
    report = write_report(output, args, files, reads, rounds, write_per_file, read_per_file, manifest, plan, rows,
                          failures)
    print(report)
    return 1 if failures else 0


def judge(rows, plan, baseline):
    """The targets as (case, what, kestro, peer, ratio, wanted, met);
    met is None when a side was not measured."""
    def row(case, tool):
        return rows.get((case, tool))

    def value(case, tool, field):
        found = row(case, tool)
        return found[field] if found else None

    out = []
    for case in ("writers", "readers"):
        if (case, "kestro") not in plan:
            continue
        pool = value(case, "kestro", "pool")
        threads = value(case, "kestro", "threads")
        wanted = f"<= pool + 1 ({pool + 1})" if pool is not None else "<= pool + 1"
        out.append((case, "threads", threads, value(case, "dnaio", "threads"), None, wanted,
                    None if pool is None or threads is None else threads <= pool + 1))
        time_line = 0.5 if case == "writers" else 0.8
        ours, theirs = value(case, "kestro", "wall_s"), value(case, "dnaio", "wall_s")
        r = ratio(ours, theirs)
        out.append((case, "wall s", ours, theirs, r, f"<= {time_line} of dnaio's", None if r is None else
                    r <= time_line))
        out.append((case, "CPU s", value(case, "kestro", "cpu_s"), value(case, "dnaio", "cpu_s"),
                    ratio(value(case, "kestro", "cpu_s"), value(case, "dnaio", "cpu_s")), "(reported)", None))
        if case == "writers":
            ours, theirs = value(case, "kestro", "peak_rss_mb"), value(case, "dnaio", "peak_rss_mb")
            r = ratio(ours, theirs)
            out.append((case, "peak RSS MB", ours, theirs, r, "<= dnaio's", None if r is None else r <= 1))
            before = (baseline or {}).get("peak_rss_mb")
            pool = value(case, "kestro", "pool")
            out.append((case, "peak RSS MB / before", ours, before, ratio(ours, before),
                        "<= 0.5 of the per-handle-threads kestro's",
                        None if pool is None or ratio(ours, before) is None else ratio(ours, before) <= 0.5))
    if ("demux", "kestro") in plan:
        # Judged at the same level as the peer's default (1); kestro's own
        # default (6, smaller files) reported beside it.
        ours, theirs = value("demux", "kestro -l 1", "wall_s"), value("demux", "dnaio", "wall_s")
        r = ratio(ours, theirs)
        out.append(("demux", "wall s, both at level 1", ours, theirs, r, "<= 0.5 of dnaio's (default level)",
                    None if r is None else r <= 0.5))
        ours = value("demux", "kestro", "wall_s")
        out.append(("demux", "wall s, kestro at its default level 6", ours, theirs, ratio(ours, theirs), "(reported)",
                    None))
        if ("demux", "dnaio -6") in plan:
            six = value("demux", "dnaio -6", "wall_s")
            out.append(("demux", "wall s, dnaio at level 6", ours, six, ratio(ours, six), "(reported)", None))
        out.append(("demux", "CPU s", value("demux", "kestro", "cpu_s"), value("demux", "dnaio", "cpu_s"),
                    ratio(value("demux", "kestro", "cpu_s"), value("demux", "dnaio", "cpu_s")), "(reported)", None))
        ours = value("demux", "kestro", "peak_rss_mb")
        out.append(("demux", "peak RSS MB", ours, value("demux", "dnaio", "peak_rss_mb"),
                    ratio(ours, value("demux", "dnaio", "peak_rss_mb")), "<= 256 MB",
                    None if ours is None else ours <= 256))
        out.append(("demux", "threads", value("demux", "kestro", "threads"), value("demux", "dnaio", "threads"), None,
                    "(reported)", None))
    return out


def git_describe():
    try:
        return subprocess.run(["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True,
                              text=True).stdout.strip()
    except OSError:
        return "?"


def write_report(output, args, files, reads, rounds, write_per_file, read_per_file, manifest, plan, rows, failures):
    """FANOUT_RESULTS.md and fanout_results.json in output; returns the Markdown."""
    output.mkdir(parents=True, exist_ok=True)
    # The writers' peak RSS of kestro with a thread or more per handle (no
    # pool): the "before" the pooled writers are judged against, taken from
    # --before (by default the committed results), or from this run when it
    # has none for this many files.
    baseline = None
    if args.before.exists():
        try:
            baseline = json.loads(args.before.read_text()).get("before")
        except ValueError:
            baseline = None
    if baseline and baseline.get("files") != files:
        baseline = None
    current = rows.get(("writers", "kestro"))
    if current and current["pool"] is None and baseline is None:
        baseline = {"peak_rss_mb": current["peak_rss_mb"], "files": files, "commit": git_describe()}
    targets = judge(rows, plan, baseline)
    load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    lines = [f"# Many gzip handles in one process: kestro against dnaio\n",
             f"Run of `python3 bench/fanout_bench.py{' --quick' if args.quick else ''}` on "
             f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC, kestro `{git_describe()}`; "
             f"{files} files at once, {reads:,} reads to demultiplex ({manifest['bytes'] / 1e6:.0f} MB of FASTQ, "
             f"{SAMPLES} samples, {manifest['samples']['unmatched']:,} reads unmatched); {rounds} round(s), "
             f"whole processes, interleaved, medians; peak RSS and threads the most of any round. "
             f"{platform.machine()}, {os.cpu_count()} cores, load average after the run {load} (the machine is "
             f"shared: only ratios within one run mean anything). Every child's soft limit of open files is "
             f"raised to its hard limit ({resource.getrlimit(resource.RLIMIT_NOFILE)[1]}).\n",
             "- writers: " + f"{files} gzip outputs open at once, {write_per_file} records each written "
             "round-robin, then closed; kestro at its default level, dnaio at level 6.",
             "- demux: `kestro demux --barcodes` (at its default level) against a dnaio loop at dnaio's default "
             "level (1)" + (", and at level 6." if ("demux", "dnaio -6") in plan else "."),
             f"- readers: {files} gzip files (zlib level 6, one member each) of {read_per_file} records, read "
             f"one record from each in turn to the end.\n",
             "| case | tool | wall s | CPU s | peak RSS MB | threads | pool |",
             "|---|---|---:|---:|---:|---:|---:|"]
    for (case, tool), argv in plan.items():
        row = rows.get((case, tool))
        if row:
            lines.append(f"| {case} | {tool} | {row['wall_s']:.2f} | {row['cpu_s']:.2f} | {row['peak_rss_mb']:.0f} "
                         f"| {row['threads']} | {describe(row['pool'], 0)} |")
        else:
            reason = argv if isinstance(argv, str) else "failed"
            lines.append(f"| {case} | {tool} | {reason} | | | | |")
    lines += ["", "| case | measure | kestro | peer | ratio | target | met? |", "|---|---|---:|---:|---:|---|---|"]
    for case, what, ours, theirs, r, wanted, met in targets:
        digits = 0 if "threads" in what or "RSS" in what else 2
        lines.append(f"| {case} | {what} | {describe(ours, digits)} | {describe(theirs, digits)} | {describe(r)} | "
                     f"{wanted} | {'n/a' if met is None else ('yes' if met else 'no')} |")
    lines += ["", "Where the time and the memory go: `bench/NOTES.md`, \"Many gzip handles in one process\"."]
    if failures:
        lines += ["", "Failed:", ""] + [f"- {case}, {tool}: {why}" for case, tool, why in failures]
    text = "\n".join(lines) + "\n"
    (output / "FANOUT_RESULTS.md").write_text(text)
    (output / "fanout_results.json").write_text(json.dumps(
        {"files": files, "reads": reads, "rounds": rounds, "write_per_file": write_per_file,
         "read_per_file": read_per_file, "demux_input_bytes": manifest["bytes"], "before": baseline,
         "results": list(rows.values()),
         "targets": [dict(zip(("case", "measure", "kestro", "peer", "ratio", "target", "met"), t)) for t in targets],
         "failures": [list(f) for f in failures]}, indent=1) + "\n")
    return text


if __name__ == "__main__":
    sys.exit(main())
