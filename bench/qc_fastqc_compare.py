#!/usr/bin/env python3
"""Compares the figures of `kestro qc` with FastQC's where the two define
them the same way, module by module of the two fastqc_data.txt files, on
reads generated as bench/qc_bench.py makes them (150 bp) and on the same
reads cut to 75 bp and to random lengths of 20-100 bp. FastQC runs with --nogroup, so that its positions are
one each, as kestro's are up to 100; positions past 100 (kestro's bins of
ten) are left out of the per-position comparisons.

    python3 bench/qc_fastqc_compare.py [--reads N]

For each module it prints the largest difference between the two files'
values (0 where they are equal; the files print 4 decimals) and how many
rows each has, and for GC the reads each tool's counts add up to.
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import qc_bench  # noqa: E402

MODULES = ["Per base sequence quality", "Per sequence quality scores", "Per base sequence content",
           "Per sequence GC content", "Per base N content", "Sequence Length Distribution"]


def modules(path):
    """{module name: {first column: [the other columns as floats]}}."""
    out, current = {}, None
    for line in Path(path).read_text().splitlines():
        if line.startswith(">>END_MODULE"):
            current = None
        elif line.startswith(">>"):
            name = line[2:].split("\t")[0]
            current = out.setdefault(name, {}) if name in MODULES else None
        elif current is not None and line and not line.startswith("#"):
            key, *values = line.split("\t")
            current[key] = [float(v) for v in values]
    return out


def compare(kestro, fastqc):
    rows = []
    for name in MODULES:
        ours, theirs = kestro.get(name, {}), fastqc.get(name, {})
        shared = [k for k in ours if k in theirs and not ("-" in k and name.startswith("Per base"))]
        largest = max((abs(a - b) for k in shared for a, b in zip(ours[k], theirs[k])), default=float("nan"))
        missing = sorted(set(ours) ^ set(theirs), key=lambda k: float(k.split("-")[0]))
        rows.append((name, len(ours), len(theirs), len(shared), largest, missing[:6]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=20_000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="qc_compare.") as work:
        long_path, short_path, mixed_path = f"{work}/reads150.fq", f"{work}/reads75.fq", f"{work}/mixed.fq"
        qc_bench.short_reads(long_path, args.reads)
        rng = random.Random(3)
        with open(long_path, "rb") as f, open(short_path, "wb") as short, open(mixed_path, "wb") as mixed:
            for i, line in enumerate(f):
                if i % 4 == 0:
                    cut = rng.randint(20, 100)
                short.write(line if i % 2 == 0 else line[:75] + b"\n")
                mixed.write(line if i % 2 == 0 else line[:cut] + b"\n")
        for path in (long_path, short_path, mixed_path):
            name = os.path.basename(path)[:-3]
            subprocess.run(["fastqc", "-q", "-t", "1", "--nogroup", "--extract", "-o", work, path], check=True)
            subprocess.run([qc_bench.KESTRO, "qc", "-q", "-o", work, path], check=True)
            rows = compare(modules(f"{work}/{name}_qc/fastqc_data.txt"),
                           modules(f"{work}/{name}_fastqc/fastqc_data.txt"))
            print(f"\n{name} ({args.reads} reads)\n")
            print("| module | kestro rows | FastQC rows | compared | largest difference | rows in one only |")
            print("|---|---:|---:|---:|---:|---|")
            for module, ours, theirs, shared, largest, missing in rows:
                print(f"| {module} | {ours} | {theirs} | {shared} | {largest:.4g} | {', '.join(missing)} |")
            gc = [sum(v[0] for v in m["Per sequence GC content"].values()) for m in
                  (modules(f"{work}/{name}_qc/fastqc_data.txt"), modules(f"{work}/{name}_fastqc/fastqc_data.txt"))]
            print(f"\nGC counts add up to {gc[0]:.1f} reads (kestro) and {gc[1]:.1f} (FastQC)")


if __name__ == "__main__":
    main()
