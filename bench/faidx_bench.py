#!/usr/bin/env python3
"""Random access: kestro's .fai/.gzi indexes against samtools, pysam,
pyfaidx and pyfastx (each peer measured when it is installed), one run,
tools interleaved round by round.

    python bench/faidx_bench.py                       # full size: a 60 MB genome, 2.5 M reads
    python bench/faidx_bench.py --genome-mb 6 --reads 250000 --sequences 100000   # small

Measured, with the targets of the feature:
  - building the index of the genome, plain and BGZF (kestro faidx vs
    samtools faidx): <= 0.6 of samtools' time;
  - 100,000 random 1 kb regions from Python: plain <= 0.5 of pysam's and of
    pyfaidx's (as_raw=True); BGZF <= 0.1 of pysam's; pyfastx (its index
    build included) for reference;
  - 100,000 reads by name from the FASTQ: <= 0.5 of pyfastx's time, index
    build included and excluded;
  - 10,000 regions on the command line (-r): <= 0.7 of samtools faidx -r;
  - memory: the index of a FASTA of many sequences held in <= 1.5x its .fai.
Python is the interpreter running this script (its kestro and peers).
"""
import argparse
import json
import os
import random
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def make_genome(path, megabases, seed=1):
    rng = random.Random(seed)
    chromosome = 10_000_000
    with open(path, "w") as out:
        left, number = megabases * 1_000_000, 1
        while left > 0:
            n = min(chromosome, left)
            out.write(f">chr{number} synthetic\n")
            # Blocks of random text reused at random offsets: fast to make, not compressible to nothing.
            pool = "".join(rng.choice("ACGT") for _ in range(1 << 16))
            bases = []
            made = 0
            while made < n:
                start = rng.randrange(len(pool) - 6000)
                piece = pool[start:start + min(6000, n - made)]
                if rng.random() < 0.05:
                    piece = piece.lower()
                if rng.random() < 0.02:
                    piece = "N" * len(piece)
                bases.append(piece)
                made += len(piece)
            text = "".join(bases)
            out.write("\n".join(text[i:i + 60] for i in range(0, len(text), 60)))
            out.write("\n")
            left -= n
            number += 1


def make_reads(path, count, seed=2):
    rng = random.Random(seed)
    pool = "".join(rng.choice("ACGT") for _ in range(1 << 16))
    quals = "".join(chr(33 + rng.randrange(2, 41)) for _ in range(1 << 16))
    with open(path, "w") as out:
        for i in range(count):
            a, b = rng.randrange(len(pool) - 150), rng.randrange(len(quals) - 150)
            out.write(f"@read{i} sample=1\n{pool[a:a + 150]}\n+\n{quals[b:b + 150]}\n")


def make_many(path, count, seed=3):
    rng = random.Random(seed)
    with open(path, "w") as out:
        for i in range(count):
            out.write(f">seq{i}\n{''.join(rng.choice('ACGT') for _ in range(rng.randrange(20, 200)))}\n")


def timed(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def remove_index(path):
    for suffix in (".fai", ".gzi", ".fxi"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def python_case(code, *args, timeout=None):
    """Runs a timing snippet in a fresh interpreter; its printed seconds
    (infinity when it ran out of time)."""
    try:
        out = subprocess.run([sys.executable, "-c", code, *map(str, args)], check=True, capture_output=True,
                             text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return float("inf")
    return float(out.stdout.strip().splitlines()[-1])


REGIONS_CODE = r"""
import random, sys, time
path, tool, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
names = [l.split("\t")[0] for l in open(path + ".fai")]
lengths = [int(l.split("\t")[1]) for l in open(path + ".fai")]
rng = random.Random(9)
regions = []
for _ in range(count):
    i = rng.randrange(len(names))
    s = rng.randrange(lengths[i] - 1000)
    regions.append((names[i], s, s + 1000))
start = time.perf_counter()
if tool == "kestro":
    import kestro
    fa = kestro.Fasta(path)
    for n, s, e in regions: fa.fetch(n, s, e)
elif tool == "kestro-slice":
    import kestro
    fa = kestro.Fasta(path)
    for n, s, e in regions: fa[n][s:e]
elif tool == "pysam":
    import pysam
    fa = pysam.FastaFile(path)
    for n, s, e in regions: fa.fetch(n, s, e)
elif tool == "pyfaidx":
    import pyfaidx
    fa = pyfaidx.Fasta(path, as_raw=True)
    for n, s, e in regions: fa[n][s:e]
elif tool == "pyfastx":
    import pyfastx
    fa = pyfastx.Fasta(path)
    for n, s, e in regions: fa.fetch(n, (s + 1, e))
print(time.perf_counter() - start)
"""

READS_CODE = r"""
import random, sys, time, os
path, tool, count, total, build = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
rng = random.Random(7)
names = ["read%d" % rng.randrange(total) for _ in range(count)]
if build:
    for suffix in (".fai", ".fxi"):
        if os.path.exists(path + suffix): os.remove(path + suffix)
start = time.perf_counter()
if tool == "kestro":
    import kestro
    fq = kestro.Fastq(path)
    for n in names: fq[n]
elif tool == "pyfastx":
    import pyfastx
    fq = pyfastx.Fastq(path)
    for n in names:
        r = fq[n]; r.seq; r.qual
print(time.perf_counter() - start)
"""

MEMORY_CODE = r"""
import sys, resource
def rss():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()
import kestro
path = sys.argv[1]
before = rss()
fa = kestro.Fasta(path)
print(rss() - before)
"""


def have(module):
    return subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--genome-mb", type=int, default=60)
    parser.add_argument("--reads", type=int, default=2_500_000)
    parser.add_argument("--sequences", type=int, default=1_000_000)
    parser.add_argument("--regions", type=int, default=100_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kestro", default=os.path.join(ROOT, "build", "cli", "kestro"))
    parser.add_argument("--data", default=os.path.join(ROOT, "build", "faidx-bench-data"))
    parser.add_argument("--output", default=None, help="write the figures as JSON here")
    parser.add_argument("--peer-timeout", type=float, default=120,
                        help="seconds a peer's region case may take (inf is reported past it)")
    args = parser.parse_args()
    samtools = shutil.which("samtools")
    os.makedirs(args.data, exist_ok=True)
    genome = os.path.join(args.data, f"genome{args.genome_mb}.fa")
    reads = os.path.join(args.data, f"reads{args.reads}.fq")
    many = os.path.join(args.data, f"many{args.sequences}.fa")
    if not os.path.exists(genome):
        make_genome(genome, args.genome_mb)
    bgzf = genome + ".gz"
    if not os.path.exists(bgzf):
        subprocess.run([args.kestro, "seq", "-w", "60", "-o", bgzf, genome], check=True)
    if not os.path.exists(reads):
        make_reads(reads, args.reads)
    if not os.path.exists(many):
        make_many(many, args.sequences)
    results = {}

    def report(key, seconds, target=None, against=None):
        results[key] = seconds
        line = f"{key:<44} {seconds:8.3f}"
        if target is not None and against in results and results[against] > 0:
            ratio = seconds / results[against]
            line += f"   {ratio:5.2f} of {against} (target <= {target}: {'met' if ratio <= target else 'MISSED'})"
        print(line, flush=True)

    # Index builds, tools interleaved, best of the rounds.
    for label, path in (("plain", genome), ("BGZF", bgzf)):
        best = {"kestro": float("inf"), "samtools": float("inf")}
        for _ in range(args.rounds):
            for tool in best:
                if tool == "samtools" and not samtools:
                    continue
                remove_index(path)
                command = [args.kestro, "faidx", path] if tool == "kestro" else [samtools, "faidx", path]
                best[tool] = min(best[tool], timed(command))
        if samtools:
            report(f"index build {label}: samtools faidx", best["samtools"])
        report(f"index build {label}: kestro faidx", best["kestro"], 0.6, f"index build {label}: samtools faidx")
    for path in (genome, bgzf):
        remove_index(path)
        subprocess.run([args.kestro, "faidx", path], check=True)

    # Regions from Python.
    peers = [tool for tool, module in (("pysam", "pysam"), ("pyfaidx", "pyfaidx"), ("pyfastx", "pyfastx"))
             if have(module)]
    for label, path in (("plain", genome), ("BGZF", bgzf)):
        tools = ["kestro", "kestro-slice"] + [p for p in peers if not (p == "pyfaidx" and label == "BGZF")]
        best = {tool: float("inf") for tool in tools}
        for _ in range(args.rounds if label == "plain" else 1):
            for tool in tools:
                if tool == "pyfastx":
                    for suffix in (".fxi",):
                        if os.path.exists(path + suffix):
                            os.remove(path + suffix)
                best[tool] = min(best[tool], python_case(REGIONS_CODE, path, tool, args.regions,
                                                         timeout=args.peer_timeout))
        for tool in tools:
            if tool.startswith("kestro"):
                continue
            report(f"{args.regions} regions {label}: {tool}", best[tool])
        for tool in ("kestro", "kestro-slice"):
            key = f"{args.regions} regions {label}: {tool}"
            results[key] = best[tool]
            if label == "plain":
                report(key, best[tool], 0.5, f"{args.regions} regions plain: pysam")
                if "pyfaidx" in peers:
                    report(key, best[tool], 0.5, f"{args.regions} regions plain: pyfaidx")
            else:
                report(key, best[tool], 0.1, f"{args.regions} regions BGZF: pysam")

    # Reads by name.
    fetches = min(100_000, args.reads)
    for build in (True, False):
        label = "with index build" if build else "index built"
        tools = ["pyfastx", "kestro"] if "pyfastx" in peers else ["kestro"]
        for tool in tools:
            if not build:
                python_case(READS_CODE, reads, tool, 1, args.reads, "0")  # the index is there
            key = f"{fetches} reads by name ({label}): {tool}"
            seconds = python_case(READS_CODE, reads, tool, fetches, args.reads, "1" if build else "0")
            report(key, seconds, 0.5 if tool == "kestro" else None,
                   f"{fetches} reads by name ({label}): pyfastx")

    # Regions on the command line.
    region_file = os.path.join(args.data, "regions.txt")
    rng = random.Random(4)
    lengths = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(genome + ".fai")]
    with open(region_file, "w") as out:
        for _ in range(10_000):
            name, length = rng.choice(lengths)
            start = rng.randrange(1, length - 1000)
            out.write(f"{name}:{start}-{start + 999}\n")
    best = {"samtools": float("inf"), "kestro": float("inf")}
    for _ in range(args.rounds):
        if samtools:
            best["samtools"] = min(best["samtools"], timed([samtools, "faidx", "-r", region_file, genome]))
        best["kestro"] = min(best["kestro"], timed([args.kestro, "faidx", "-r", region_file, genome]))
    if samtools:
        report("10000 regions -r: samtools faidx", best["samtools"])
    report("10000 regions -r: kestro faidx", best["kestro"], 0.7, "10000 regions -r: samtools faidx")

    # Memory of an index of many sequences, against its .fai text.
    remove_index(many)
    subprocess.run([args.kestro, "faidx", many], check=True)
    held = python_case(MEMORY_CODE, many)
    fai = os.path.getsize(many + ".fai")
    results["memory: index bytes held"] = held
    results["memory: .fai bytes"] = fai
    print(f"memory: {args.sequences} sequences: {held / 1e6:.1f} MB held for a {fai / 1e6:.1f} MB .fai "
          f"({held / fai:.2f}x, target <= 1.5x: {'met' if held <= 1.5 * fai else 'MISSED'})")
    if args.output:
        with open(args.output, "w") as out:
            json.dump(results, out, indent=1)


if __name__ == "__main__":
    main()
