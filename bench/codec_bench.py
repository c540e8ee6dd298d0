#!/usr/bin/env python3
"""Times kestro on zstd, xz and bzip2 against the codecs' own tools and
dnaio, and kestro's zstd writer against `zstd -3 -T2` and `gzip -6`.

    python3 bench/codec_bench.py                    # 600,000 reads, 5 rounds
    python3 bench/codec_bench.py --reads 2500000 --rounds 9

Reading: the C API's read loop (build/bench/kestro_count count) against
`TOOL -dc > /dev/null`, and a `kestro.open` loop against a `dnaio.open`
loop, each in a process of its own. Writing: `kestro seq --zstd -@ 2`
against `zstd -3 -T2` on the same FASTQ text, and `gzip -6` for the
default level's promise (smaller output, at least 5 times gzip's speed).
Whole processes, interleaved, medians of wall and CPU time (children's
user + system). dnaio (with zstandard) is installed into a virtual
environment beside the data on the first run. The medians go to standard
output as a Markdown table and to bench/codec_results.json.
"""
import argparse
import json
import os
import platform
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
GENERATOR = REPO.parent / "shared" / "bench" / "gen_data.py"
KESTRO = os.environ.get("KESTRO_CLI", str(REPO / "build" / "cli" / "kestro"))
COUNT = str(REPO / "build" / "bench" / "kestro_count")

PY_KESTRO = """
import sys, kestro
n = 0
with kestro.open(sys.argv[1]) as reads:
    for r in reads:
        n += len(r.sequence)
print(n)
"""
PY_DNAIO = """
import sys, dnaio
n = 0
with dnaio.open(sys.argv[1], open_threads=0) as reads:
    for r in reads:
        n += len(r.sequence)
print(n)
"""


def timed(argv, stdout=subprocess.DEVNULL, stdin=None):
    """Wall and CPU seconds of one whole process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(argv, stdout=stdout, stdin=stdin, check=True)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def shell(command):
    return ["sh", "-c", command]


def prepare(data, reads, venv):
    data.mkdir(parents=True, exist_ok=True)
    fq = data / "short.fq"
    if not fq.exists():
        subprocess.run([sys.executable, str(GENERATOR), "--outdir", str(data), "--only", "a", "--no-gzip",
                        "--short-reads", str(reads)], check=True)
    made = {"zstd": data / "short.fq.zst", "xz": data / "short.fq.xz", "bzip2": data / "short.fq.bz2"}
    commands = {"zstd": f"zstd -3 -q -c {fq}", "xz": f"xz -1 -T1 -c {fq}", "bzip2": f"bzip2 -9 -c {fq}"}
    for codec, path in made.items():
        if not path.exists():
            with open(path, "wb") as out:
                subprocess.run(shell(commands[codec]), stdout=out, check=True)
    if not (venv / "bin" / "python").exists():
        subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True)
        subprocess.run([str(venv / "bin" / "python"), "-m", "pip", "install", "-q", "dnaio", "zstandard"],
                       check=True)
    return fq, made


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reads", type=int, default=600_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--data", type=Path, default=Path("/dev/shm/kestro-codec-bench"))
    parser.add_argument("--python", default=str(REPO / ".venv" / "bin" / "python"),
                        help="the Python with kestro installed")
    args = parser.parse_args()
    data = args.data / str(args.reads)
    venv = args.data / "venv"
    fq, compressed = prepare(data, args.reads, venv)
    tools = {"zstd": "zstd -dc", "xz": "xz -dc", "bzip2": "bzip2 -dc"}
    cases = {}
    for codec, path in compressed.items():
        cases[f"read {codec}", "kestro (C API loop)"] = [COUNT, "count", str(path)]
        cases[f"read {codec}", f"{tools[codec]} > /dev/null"] = shell(f"{tools[codec]} {path} > /dev/null")
        cases[f"read {codec}, Python", "kestro.open"] = [args.python, "-c", PY_KESTRO, str(path)]
        cases[f"read {codec}, Python", "dnaio.open"] = [str(venv / "bin" / "python"), "-c", PY_DNAIO, str(path)]
    out = data / "written"
    cases["write zstd", "kestro seq --zstd -@ 2"] = shell(f"{KESTRO} seq -q --zstd -@ 2 {fq} > {out}.kestro.zst")
    cases["write zstd", "zstd -3 -T2"] = shell(f"zstd -3 -T2 -q -c {fq} > {out}.zstd.zst")
    cases["write zstd", "gzip -6"] = shell(f"gzip -6 -c {fq} > {out}.gz")
    times = {case: [] for case in cases}
    for _ in range(args.rounds):
        for case, argv in cases.items():
            times[case].append(timed(argv))
    sizes = {"kestro seq --zstd -@ 2": os.path.getsize(f"{out}.kestro.zst"),
             "zstd -3 -T2": os.path.getsize(f"{out}.zstd.zst"), "gzip -6": os.path.getsize(f"{out}.gz")}
    text_mb = fq.stat().st_size / 1e6
    print(f"# kestro on zstd, xz and bzip2 ({args.reads} reads, {text_mb:.0f} MB of FASTQ; "
          f"{args.rounds} rounds; {platform.machine()}, {os.cpu_count()} cores)\n")
    print("| case | tool | median wall s | median CPU s | kestro / tool (wall) | (CPU) | output MB |")
    print("|---|---|---:|---:|---:|---:|---:|")
    results = []
    groups = {}
    for (group, tool), runs in times.items():
        groups.setdefault(group, []).append((tool, statistics.median(w for w, _ in runs),
                                             statistics.median(c for _, c in runs)))
    for group, rows in groups.items():
        base_wall, base_cpu = rows[0][1], rows[0][2]
        for tool, wall, cpu in rows:
            size = sizes.get(tool)
            print(f"| {group} | {tool} | {wall:.2f} | {cpu:.2f} | {base_wall / wall:.3f} | {base_cpu / cpu:.3f} | "
                  f"{size / 1e6:.1f} |" if size else
                  f"| {group} | {tool} | {wall:.2f} | {cpu:.2f} | {base_wall / wall:.3f} | {base_cpu / cpu:.3f} | |")
            results.append({"case": group, "tool": tool, "wall": wall, "cpu": cpu, "bytes": size})
    (REPO / "bench" / "codec_results.json").write_text(json.dumps(
        {"reads": args.reads, "rounds": args.rounds, "text_bytes": fq.stat().st_size, "results": results},
        indent=1) + "\n")


if __name__ == "__main__":
    main()
