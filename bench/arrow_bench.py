#!/usr/bin/env python3
"""Times building an Arrow table of FASTQ records inside the process, for
kestro and the libraries that read FASTQ into Arrow, and reading the
benchmark files on a Dask cluster of two worker processes.

    python3 bench/arrow_bench.py                 # the full data; bench/ARROW_RESULTS.md
    python3 bench/arrow_bench.py --quick         # small data; results under bench-data/quick

Table cases, each in a process of its own, interleaved round by round after
a warm-up round: `pyarrow.table(kestro.read_arrow(path))` (worker threads:
one per core; and with threads=1), oxbow (`from_fastq(path).dataset()
.to_table()`), biobear (`read_fastq_file(path).to_arrow()`), polars-bio
(`read_fastq(path).to_arrow()`) and a dnaio loop that touches every record's
name, sequence and qualities. The time inside the process starts after the
imports (pyarrow's costs every tool the same) and ends with the table; the
whole process's wall time and peak RSS are given beside it. Every case's
record and base counts must match the data's MANIFEST.

Dask cases: each FASTQ and FASTA file of the data read through a
distributed.LocalCluster (two worker processes, one thread each, loopback),
counting records and bases, against the same counts from one process
(`kestro.read_arrow`); both must equal what `kestro stats` prints. The
cluster's start-up is timed on its own.

The data and the virtualenv are bench/run.py's (bench-data/), made by the
shared bench/harness.py; the peers this needs beyond run.py's are installed
into that virtualenv.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent
sys.path.insert(0, str(BENCH))
import harness  # noqa: E402  (data, virtualenv, versions)

TABLE_INPUTS = ["short.fq", "short.fq.gz"]
DASK_INPUTS = ["short.fq", "short.fq.gz", "long.fq", "genome.fa", "genome.fa.gz"]
ARROW_PEERS = ["pyarrow", "pandas", "dask[dataframe]", "distributed", "oxbow", "biobear", "polars-bio"]
CASES = ["kestro", "kestro threads=1", "oxbow", "biobear", "polars-bio", "dnaio"]
# kestro's table against a peer's, in-process time and CPU time: (peer, key,
# at most); the dnaio loop on the plain file only.
TARGETS = [("oxbow", "median", 0.30), ("oxbow", "cpu", 0.60), ("dnaio", "median", 0.35)]


# ---------------------------------------------------------------------------
# In the measured process

def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def case_main(name, path):
    """Runs one table case; prints seconds and CPU seconds (after the
    imports), rows and bases."""
    import pyarrow
    import pyarrow.compute

    # pyarrow.table() imports pandas the first time it runs (to tell a pandas
    # frame from other data): an import, paid here before the clock starts.
    pyarrow.table({"warm-up": [0]})
    if name.startswith("kestro"):
        import kestro

        threads = 1 if name.endswith("threads=1") else None
        start, cpu = time.perf_counter(), cpu_seconds()
        table = pyarrow.table(kestro.read_arrow(path, threads=threads))
    elif name == "oxbow":
        import oxbow

        start, cpu = time.perf_counter(), cpu_seconds()
        table = oxbow.from_fastq(path).dataset().to_table()
    elif name == "biobear":
        import biobear

        session = biobear.connect()
        start, cpu = time.perf_counter(), cpu_seconds()
        table = session.read_fastq_file(path).to_arrow()
    elif name == "polars-bio":
        import polars_bio

        start, cpu = time.perf_counter(), cpu_seconds()
        table = polars_bio.read_fastq(path).to_arrow()
    elif name == "dnaio":
        import dnaio

        start, cpu = time.perf_counter(), cpu_seconds()
        rows = bases = 0
        with dnaio.open(path) as f:
            for r in f:
                r.name
                rows += 1
                bases += len(r.sequence)
                r.qualities
        seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu
        print(json.dumps({"seconds": seconds, "cpu": cpu, "rows": rows, "bases": bases}))
        return
    else:
        sys.exit(f"unknown case {name}")
    seconds, cpu = time.perf_counter() - start, cpu_seconds() - cpu
    bases = pyarrow.compute.sum(pyarrow.compute.binary_length(table.column("sequence"))).as_py() or 0
    print(json.dumps({"seconds": seconds, "cpu": cpu, "rows": table.num_rows, "bases": bases}))


def dask_main(paths, rounds):
    """Starts a two-process LocalCluster, then times, interleaved, each file
    read through it and read in this process; prints one JSON line."""
    import dask
    import distributed
    import pyarrow
    import pyarrow.compute

    import kestro
    import kestro.dask

    def single(path):
        table = pyarrow.table(kestro.read_arrow(path))
        bases = pyarrow.compute.sum(pyarrow.compute.binary_length(table.column("sequence"))).as_py() or 0
        return table.num_rows, bases

    def clustered(path):
        fasta = path.endswith((".fa", ".fa.gz"))
        frame = (kestro.dask.read_fasta if fasta else kestro.dask.read_fastq)(path, target_bytes=64 << 20)
        rows, bases = dask.compute(frame.name.count(), frame.sequence.str.len().sum())
        return int(rows), int(bases)

    start = time.perf_counter()
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=":0") as cluster, distributed.Client(cluster):
        startup = time.perf_counter() - start
        results = {path: {"single": [], "cluster": []} for path in paths}
        for _ in range(rounds + 1):  # the first round warms up and is not kept
            for path in paths:
                for how, reader in (("single", single), ("cluster", clustered)):
                    begin = time.perf_counter()
                    counts = reader(path)
                    results[path][how].append((time.perf_counter() - begin, counts))
    for path in results:
        for how in results[path]:
            results[path][how] = results[path][how][1:]
    print(json.dumps({"startup": startup, "results": results}))


# ---------------------------------------------------------------------------
# Outside the measured process

def timed(argv):
    """(wall seconds, peak RSS KiB, stdout) of a process."""
    rss_file = Path(os.environ.get("TMPDIR", "/tmp")) / f"arrow-bench-rss-{os.getpid()}"
    start = time.perf_counter()
    result = subprocess.run([harness.TIME, "-f", "%M", "-o", str(rss_file)] + argv, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if result.returncode != 0:
        raise harness.BenchFailure(" / ".join(result.stderr.strip().splitlines()[-3:]))
    rss = int(rss_file.read_text().split()[-1])
    rss_file.unlink()
    return wall, rss, result.stdout


def stats_counts(kestro_command, path):
    """Records and bases of a file as `kestro stats --tsv` prints them."""
    out = subprocess.run([kestro_command, "stats", "--tsv", path], capture_output=True, text=True, check=True)
    header, row = out.stdout.strip().splitlines()[:2]
    fields = dict(zip(header.split("\t"), row.split("\t")))
    return int(fields["records"]), int(fields["bases"])


def ensure_peers(venv, notes):
    stamp = venv / "arrow-peers-installed"
    if not stamp.exists():
        harness.log("arrow bench: installing the Arrow peers into the virtualenv")
        for peer in ARROW_PEERS:
            ok, tail = harness.pip(venv, "install", "--upgrade", peer)
            if not ok:
                notes.append(f"{peer} failed to install from PyPI: {' / '.join(tail)}")
        stamp.write_text(time.strftime("%Y-%m-%d %H:%M:%S\n"))
    available = {}
    for case, module in (("oxbow", "oxbow"), ("biobear", "biobear"), ("polars-bio", "polars_bio"),
                         ("dnaio", "dnaio"), ("kestro", "kestro.arrow"), ("dask", "distributed")):
        available[case] = harness.module_available(venv, module)
        if not available[case]:
            notes.append(f"{module} cannot be imported in the virtualenv: its cases are skipped")
    return available


def median_row(name, samples):
    seconds = [s[0] for s in samples]
    walls = [s[1] for s in samples]
    return {"name": name, "median": statistics.median(seconds), "min": min(seconds), "max": max(seconds),
            "cpu": statistics.median(s[3] for s in samples), "wall": statistics.median(walls),
            "rss_mb": max(s[2] for s in samples) / 1024, "rounds": len(samples)}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--case", nargs=2, metavar=("NAME", "PATH"), help=argparse.SUPPRESS)
    parser.add_argument("--dask-case", nargs="+", metavar="PATH", help=argparse.SUPPRESS)
    parser.add_argument("--quick", action="store_true", help="small data (bench/run.py --quick's)")
    parser.add_argument("--data", type=Path, default=harness.REPO / "bench-data")
    parser.add_argument("--rounds", type=int, default=None, help="timed rounds (default 5, quick 3)")
    parser.add_argument("--output", type=Path, default=None)
    parser.add_argument("--gen", help="path of gen_data.py")
    parser.add_argument("--no-dask", action="store_true", help="leave out the Dask cases")
    parser.add_argument("--short-reads", type=int, help="data with this many short reads (bench/run.py's)")
    parser.add_argument("--cases", help="comma-separated names of the table cases to time (others left out)")
    args = parser.parse_args(argv)
    if args.case:
        return case_main(*args.case)
    if args.dask_case:
        return dask_main(args.dask_case, args.rounds or 3)
    rounds = args.rounds or (3 if args.quick else 5)
    data_dir = harness.short_reads_dir(args.data, args.quick, args.short_reads)
    output_dir = args.output or (data_dir if args.quick else BENCH)
    venv = args.data / "venv"
    notes = []
    manifest = harness.ensure_data(data_dir, harness.find_generator(args.gen), args.quick, args.short_reads)
    harness.ensure_venv(venv, False, harness.REPO, notes)
    available = ensure_peers(venv, notes)
    python = str(venv / "bin" / "python")
    me = str(Path(__file__).resolve())
    report = {"date": time.strftime("%Y-%m-%d %H:%M"), "revision": harness.git_revision(),
              "load_before": " ".join(f"{x:.2f}" for x in os.getloadavg()), "tables": {}, "failures": []}

    for name in TABLE_INPUTS:
        path = str(data_dir / name)
        want = (manifest[name]["records"], manifest[name]["seq_bytes"])
        cases = [c for c in CASES if available.get(c.split()[0], False)]
        if args.cases:
            cases = [c for c in cases if c in args.cases.split(",")]
        samples = {c: [] for c in cases}
        failed = {}
        for round_number in range(rounds + 1):  # round 0 warms up and checks
            harness.log(f"arrow bench: {name}: round {round_number} of {rounds}")
            shift = round_number % len(cases)
            for case in cases[shift:] + cases[:shift]:
                if case in failed:
                    continue
                try:
                    wall, rss, out = timed([python, me, "--case", case, path])
                    result = json.loads(out.strip().splitlines()[-1])
                    if (result["rows"], result["bases"]) != want:
                        raise harness.BenchFailure(f"read {result['rows']} records and {result['bases']} bases, "
                                               f"the MANIFEST says {want}")
                except (harness.BenchFailure, ValueError) as failure:
                    failed[case] = str(failure)
                    report["failures"].append(f"{case} on {name}: {failure}")
                    continue
                if round_number > 0:
                    samples[case].append((result["seconds"], wall, rss, result["cpu"]))
        report["tables"][name] = [median_row(c, samples[c]) for c in cases if samples[c]]

    if not args.no_dask and available.get("dask") and available.get("kestro"):
        paths = [str(data_dir / n) for n in DASK_INPUTS if (data_dir / n).exists()]
        kestro_command = str(venv / "bin" / "kestro")
        expected = {p: stats_counts(kestro_command, p) for p in paths}
        harness.log("arrow bench: Dask cluster of two worker processes")
        _, _, out = timed([python, me, "--dask-case"] + paths + ["--rounds", str(rounds)])
        result = json.loads(out.strip().splitlines()[-1])
        report["dask"] = {"startup": result["startup"], "files": {}}
        for path, hows in result["results"].items():
            row = {}
            for how, runs in hows.items():
                counts = {tuple(c) for _, c in runs}
                if counts != {expected[path]}:
                    report["failures"].append(f"Dask {how} read of {path}: {counts}, kestro stats: {expected[path]}")
                row[how] = statistics.median(s for s, _ in runs)
            report["dask"]["files"][Path(path).name] = row
    report["load_after"] = " ".join(f"{x:.2f}" for x in os.getloadavg())
    report["versions"] = harness.python_versions(venv)
    for extra in ("pyarrow", "oxbow", "biobear", "polars-bio", "dask", "distributed", "pandas"):
        found = subprocess.run([python, "-c", f"import importlib.metadata as m; print(m.version({extra!r}))"],
                               capture_output=True, text=True)
        if found.returncode == 0:
            report["versions"][extra] = found.stdout.strip()
    write_report(output_dir / "ARROW_RESULTS.md", report, rounds, notes, args.quick)
    (output_dir / "arrow_results.json").write_text(json.dumps(report, indent=1))
    harness.log(f"arrow bench: wrote {output_dir / 'ARROW_RESULTS.md'}")
    return 1 if report["failures"] else 0


def write_report(path, report, rounds, notes, quick):
    out = ["# Arrow tables and Dask: kestro and its peers\n",
           f"Run of `python3 bench/arrow_bench.py{' --quick' if quick else ''}` on {report['date']}, kestro "
           f"`{report['revision']}`; {rounds} rounds after a warm-up round that checks every case's counts. "
           f"Load average before / after: {report['load_before']} / {report['load_after']} (the machine is "
           "shared: only ratios within one run mean anything).\n",
           "In-process seconds run from after the imports to the finished `pyarrow.Table` (for dnaio, to the "
           "end of the loop); the whole process (start-up and imports included) and its peak RSS beside. "
           "Ratios are of medians.\n"]
    targets = []
    for name, rows in report["tables"].items():
        by_name = {r["name"]: r for r in rows}
        out.append(f"## Building the table of {name}\n")
        out.append("| case | in-process median s | min | max | CPU s | whole process s | peak RSS MB | / oxbow "
                   "| CPU / oxbow | / dnaio | CPU / dnaio |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in rows:
            def ratio(peer, key="median"):
                other = by_name.get(peer)
                return f"{r[key] / other[key]:.2f}" if other and other[key] > 0 else "–"
            out.append(f"| {r['name']} | {r['median']:.3f} | {r['min']:.3f} | {r['max']:.3f} | {r['cpu']:.3f} | "
                       f"{r['wall']:.3f} | {r['rss_mb']:.0f} | {ratio('oxbow')} | {ratio('oxbow', 'cpu')} | "
                       f"{ratio('dnaio')} | "
                       f"{ratio('dnaio', 'cpu')} |")
        out.append("")
        mine = by_name.get("kestro")
        for peer, key, wanted in TARGETS:
            if peer == "dnaio" and name != "short.fq":
                continue
            other = by_name.get(peer)
            what = f"kestro / {peer} on {name}, {'CPU' if key == 'cpu' else 'in-process'} time"
            if mine and other:
                value = mine[key] / other[key]
                targets.append((what, f"{value:.2f}", f"≤ {wanted}", value <= wanted))
            else:
                targets.append((what, "not measured", f"≤ {wanted}", None))
    if "dask" in report:
        out.append("## Reading through a two-worker LocalCluster\n")
        out.append(f"Cluster start-up: {report['dask']['startup']:.2f} s (not in the times below). Records and "
                   "bases counted in the workers (`read_fastq`/`read_fasta`, 64 MiB splits) and in one process "
                   "(`read_arrow`, worker threads); both equal `kestro stats` (else listed under failures).\n")
        out.append("| file | one process s | cluster s | cluster / one process |")
        out.append("|---|---:|---:|---:|")
        for name, row in report["dask"]["files"].items():
            out.append(f"| {name} | {row['single']:.3f} | {row['cluster']:.3f} | "
                       f"{row['cluster'] / row['single']:.2f} |")
        out.append("")
    out.append("## Targets\n")
    out.append("| target | measured | wanted | met |")
    out.append("|---|---:|---:|---|")
    for what, value, wanted, met in targets:
        out.append(f"| {what} | {value} | {wanted} | "
                   f"{'yes' if met else ('not measured' if met is None else '**no**')} |")
    out.append("")
    out.append("## Versions\n")
    out.extend(f"- {k}: {v}" for k, v in sorted(report["versions"].items()))
    out.append("")
    if report["failures"]:
        out.append("## Failures\n")
        out.extend(f"- **{f}**" for f in report["failures"])
        out.append("")
    if notes:
        out.append("## Notes\n")
        out.extend(f"- {n}" for n in notes)
        out.append("")
    path.write_text("\n".join(out))


if __name__ == "__main__":
    sys.exit(main())
